// Bounded waits and loopback helpers shared by the tests; any thread.
#pragma once

#include <stdint.h>

#include <functional>

namespace vexo_test {

// Polls pred every 10 ms until it holds or timeout_ms pass; the result of the last try.
bool waitFor(const std::function<bool()>& pred, int timeout_ms = 15000);

// A port on 127.0.0.1 on which nothing listens (bound once by the kernel, then released).
uint16_t closedLoopbackPort();

}  // namespace vexo_test
