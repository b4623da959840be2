// The syslog backend of the process logger: identity, priority mapping and one send per line.
// Any thread (the C library serialises syslog calls).
#pragma once

namespace qel {

// openlog(identity, LOG_PID, LOG_DAEMON); nothing for a null identity.
void linux_syslog_init(const char* identity);
void linux_syslog_uninit();
// Sends text at the priority of level: 1 debug, 2 info, 3 warning, 4 error, any other critical.
void linux_syslog(const char* text, unsigned level);

}  // namespace qel
