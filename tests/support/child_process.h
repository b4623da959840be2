// Runs a test body in a forked child, for tests that change process-wide state for good (the
// remote logger, namespaces, limits). The child's gtest failures are printed by the child; the
// parent sees its exit status.
#pragma once

#include <functional>

namespace vexo_test {

// Forks, runs body in the child and ends the child with 0 when no gtest assertion failed in it,
// else 1. Returns the child's exit status, or -1 when it did not exit normally within
// timeout_seconds (it is then killed). term_signal, when given, receives the signal that ended
// the child (SIGKILL after the time-out), or 0 when it exited.
int run_in_child(const std::function<void()>& body, int timeout_seconds = 60, int* term_signal = nullptr);

}  // namespace vexo_test
