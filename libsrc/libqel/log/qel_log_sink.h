// Where formatted lines go until the file, syslog and remote sinks exist: standard error, and
// one line receiver (the tests' capture). Any thread.
#pragma once

#include <stddef.h>

#include <functional>

namespace qel {

using LogLineReceiver = std::function<void(unsigned level, const char* line, size_t len)>;

// Installs (or, with an empty function, removes) the receiver of every formatted line.
void qlg_set_line_receiver(LogLineReceiver receiver);

}  // namespace qel
