// The syslog backend of the process logger. Any thread.
#include "libqel/log/qel_syslog.h"

#include <syslog.h>

namespace qel {

namespace {
int priority_of(unsigned level) {
  switch (level) {
    case 1: return LOG_DEBUG;
    case 2: return LOG_INFO;
    case 3: return LOG_WARNING;
    case 4: return LOG_ERR;
    default: return LOG_CRIT;
  }
}
}  // namespace

void linux_syslog_init(const char* identity) {
  if (identity) openlog(identity, LOG_PID, LOG_DAEMON);
}

void linux_syslog_uninit() { closelog(); }

void linux_syslog(const char* text, unsigned level) { syslog(LOG_DAEMON | priority_of(level), "%s", text); }

}  // namespace qel
