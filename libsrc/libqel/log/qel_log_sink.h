// The tap of routed lines, the test capture's hook: after the sinks, every line that passed the
// level filter reaches the tap, whatever the process logger, remote logger or callback do.
// Private to the library and its tests; any thread.
#pragma once

#include <stddef.h>

#include <functional>

namespace qel {

using LogLineReceiver = std::function<void(unsigned level, const char* line, size_t len)>;

// Installs (or, with an empty function, removes) the receiver of every routed line; it is called
// under the tap's mutex, so it must not install another receiver.
void qlg_set_line_receiver(LogLineReceiver receiver);

}  // namespace qel
