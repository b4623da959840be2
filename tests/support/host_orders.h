// The orders in which a program ends its hosting of one child: its host's stop, its reactor's
// stop and its letting go of the host, the process and the reactor, with no pause between them.
// For tests of what the program has back afterwards, at once: its SIGCHLD setting (its handler
// called for its own children, or SIG_IGN), no zombie, no reactor or process object, its
// descriptors. The scenario sets SIGCHLD for the whole process: run it in a forked child
// (vexo_test::run_in_child), one scenario per child. One thread.
#pragma once

#include <string>

namespace vexo_test {

enum class HostOrder {
  // On the reactor's thread, the child has exited (the reactor has not seen the exit yet); then
  // the host stops, the host and the process are let go and the reactor stops.
  kExitedThenStops,
  // The host stops while the child runs, which takes 100 ms to end after SIGTERM; then the host
  // and the process are let go and the reactor stops.
  kSlowExitThenStops,
  // The reactor stops while the child runs; then the host stops.
  kReactorStoppedFirst,
  // The reactor stops while the child runs (taking 100 ms to end after SIGTERM); then the
  // reactor, the host and the process are let go, the host never stopped.
  kReleasedWithoutStop,
};

// The program's SIGCHLD setting around the hosting.
enum class SigchldSetting { kHandler, kIgnore };

const char* hostOrderName(HostOrder order);
const char* sigchldSettingName(SigchldSetting setting);

// Sets SIGCHLD as setting; hosts helper (the process-hosting tests' child program, steered by
// its QEL_HELPER_* environment) as the one VM of a started host on a reactor of its own; ends the
// hosting in order; lets go of the reactor; then checks at once, with gtest assertions, that
// SIGCHLD's action is the program's, that no child of the process is left (running or a
// zombie), that no Reactor or Process object is left, that the descriptors open before are
// open again and no other, and finally that a child the program forks itself reaches the
// program's handler (under SIG_IGN: is reaped by the kernel).
void runHostOrder(HostOrder order, SigchldSetting setting, const std::string& helper);

}  // namespace vexo_test
