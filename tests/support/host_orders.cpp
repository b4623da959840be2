/*
 * Hosts one helper child from start to end and compares the process before and after. Object and
 * descriptor counts are taken first, the switch ends the hosting in the order asked for, and the
 * checks follow with no wait, so whatever the library gives back must be back by then. Work that
 * touches the process object while the reactor runs goes through on_loop. The signal helpers read
 * and set the real action with sigaction, and program_sigchlds is the one variable shared with the
 * signal handler.
 */
#include "support/host_orders.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include "qel/qel_log.h"
#include "qel/qel_reactor.h"
#include "qel/qel_subprocess.h"
#include "support/descriptors.h"
#include "support/object_counts.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace vexo_test {

namespace {

using qel::Reactor;
using qel::SmartPtr;
using Handler = void (*)(int);

// The kernel may run the handler on any thread that does not block SIGCHLD, in the middle of other
// code, so the count is atomic.
std::atomic<int> program_sigchlds{0};
void program_sigchld_handler(int) { ++program_sigchlds; }

// A null new action makes sigaction only report the present one, so asking changes nothing.
Handler handler_of(int signum) {
  struct sigaction now;
  sigaction(signum, nullptr, &now);
  return now.sa_handler;
}

void set_handler(int signum, Handler handler) {
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // SA_RESTART lets many blocking calls that the handler interrupts go on by themselves rather
  // than fail with EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(signum, &action, nullptr);
}

// Gives the handler as text, so that a failed comparison prints which setting was found instead of
// an address.
std::string name_of(Handler h) {
  if (h == SIG_DFL) return "SIG_DFL";
  if (h == SIG_IGN) return "SIG_IGN";
  if (h == &program_sigchld_handler) return "the program's handler";
  return "another handler";
}

// False once pid has ended (a zombie, or reaped).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // The state letter follows the command name, which stands in parentheses and may itself hold
  // spaces and parentheses, so the last ')' is the one to look for. In "12 (a) b) Z 1" the
  // character two past it is 'Z', a zombie.
  const size_t end = text.rfind(')');
  return end != std::string::npos && end + 2 < text.size() && text[end + 2] != 'Z';
}

// Signal 0 is not delivered, it only asks whether the pid exists. A zombie still exists, so ESRCH
// means that the child has been reaped as well.
bool gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

template <class F>
void on_loop(const SmartPtr<Reactor>& reactor, F f) {
  // Callers pass lambdas that write to their locals and read them on the next line, so this has to
  // wait until f has run.
  ASSERT_EQ(reactor->delegate(true, "host_orders", f), 0);
}

}  // namespace

const char* hostOrderName(HostOrder order) {
  switch (order) {
    case HostOrder::kExitedThenStops:
      return "exited_then_stops";
    case HostOrder::kSlowExitThenStops:
      return "slow_exit_then_stops";
    case HostOrder::kReactorStoppedFirst:
      return "reactor_stopped_first";
    case HostOrder::kReleasedWithoutStop:
      return "released_without_stop";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

const char* sigchldSettingName(SigchldSetting setting) {
  return setting == SigchldSetting::kHandler ? "handler" : "ignored";
}

void runHostOrder(HostOrder order, SigchldSetting setting, const std::string& helper) {
  const Handler program = setting == SigchldSetting::kHandler ? &program_sigchld_handler : SIG_IGN;
  // The setting is in place before any reactor of the scenario starts, since it is what the
  // library must find and later put back.
  set_handler(SIGCHLD, program);
  {
    // What the process opens once for good (libuv's signal pipe) is open before the baseline.
    SmartPtr<Reactor> warm(new Reactor("host-orders-warm"));
    ASSERT_EQ(warm->start(false), 0);
    warm->stop();
  }
  TempDir dir;
  // The baseline is taken with the warm-up reactor released and the temporary folder made, so
  // neither shows up as a difference at the end.
  const long reactors = live_objects("Reactor");
  const long processes = live_objects("Process");
  const size_t descriptors = open_descriptor_count();
  const std::string descriptors_before = open_descriptors();

  SmartPtr<Reactor> reactor(new Reactor("host-orders"));
  ASSERT_EQ(reactor->start(false), 0);
  ASSERT_TRUE(waitFor([&] { return reactor->thread_id() != 0; }));
  qel::SubProcessHost::HostContext context;
  context.dbfile = dir.file("subvm.db");
  SmartPtr<qel::SubProcessHost> host(
      new qel::SubProcessHost(SmartPtr<qel::qvm::VirtualMachineStub>(), reactor, context));
  ASSERT_EQ(host->start(), 0);

  qdp_base::qvm_t vm;
  vm.vmname = "ordered";
  vm.vmtype = "test";
  // The pid keeps the ids of scenarios run in different children apart.
  vm.vmguid = "qeltest-order-" + std::to_string(getpid());
  auto add_env = [&vm](const char* name, const char* value) {
    qdp_base::nspair_t pair;
    pair.name = name;
    pair.value = value;
    vm.env.push_back(pair);
  };
  const bool exits_alone = order == HostOrder::kExitedThenStops;
  // Only kExitedThenStops wants the child to end by itself, after 200 ms. In the other orders it
  // would hold for 60 s, far longer than the scenario needs, so it is still running when the
  // hosting ends.
  add_env("QEL_HELPER_HOLD_MS", exits_alone ? "200" : "60000");
  if (!exits_alone) add_env("QEL_HELPER_TERM_MS", "100");
  const std::string ready = dir.file("ready");
  add_env("QEL_HELPER_READY", ready.c_str());
  SmartPtr<qel::Process> process = host->createSubProcess(vm, false, qel::RefBlock());
  ASSERT_TRUE(process);
  pid_t pid = 0;
  on_loop(reactor, [&] {
    process->processInfo().exepath = helper;
    // An exit is not followed by a restart while the scenario runs.
    process->processInfo().delayed = 3600;
  });
  ASSERT_EQ(host->invoke(process), 0);
  on_loop(reactor, [&] { pid = static_cast<pid_t>(process->pid()); });
  ASSERT_GT(pid, 0);
  // The child takes its time to end from here on.
  ASSERT_TRUE(waitFor([&ready] { return access(ready.c_str(), F_OK) == 0; }));
  // Read while the child is hosted: had the library never replaced the program's handler, finding
  // that handler at the end would prove nothing.
  const Handler during = handler_of(SIGCHLD);
  EXPECT_NE(during, program) << "the hosting needs the library's own handler";

  switch (order) {
    case HostOrder::kExitedThenStops:
      // A program working on its reactor's thread (a service's reactor) learns there that the
      // child has ended, before the reactor has seen the exit, and ends the hosting at once.
      ASSERT_EQ(reactor->delegate(false, "host_orders_end", [&host, &process, &reactor, pid] {
        // Waiting here blocks the loop, so the reactor cannot handle the exit before host->stop()
        // runs. A zombie already counts as ended for running(), so the wait does not depend on the
        // child being reaped.
        EXPECT_TRUE(waitFor([pid] { return !running(pid); }));
        host->stop();
        host = nullptr;
        process = nullptr;
        reactor->stop();
      }), 0);
      reactor->stop();
      break;
    case HostOrder::kSlowExitThenStops:
      host->stop();
      host = nullptr;
      process = nullptr;
      reactor->stop();
      break;
    case HostOrder::kReactorStoppedFirst:
      reactor->stop();
      host->stop();
      host = nullptr;
      process = nullptr;
      break;
    case HostOrder::kReleasedWithoutStop:
      reactor->stop();
      // The local reference to the reactor goes before those to the host and the process, so these
      // two are released after the reactor has stopped and with no help from this function.
      reactor = nullptr;
      host = nullptr;
      process = nullptr;
      break;
  }
  reactor = nullptr;

  // Compared by name for a readable failure. No waitFor is used on this or the checks below: a
  // late clean-up counts as a failure.
  EXPECT_EQ(name_of(handler_of(SIGCHLD)), name_of(program)) << "SIGCHLD after the hosting ended";
  EXPECT_EQ(zombie_children(), 0) << "the hosted child is left a zombie";
  EXPECT_EQ(child_processes(), 0) << "the hosted child is left running";
  EXPECT_EQ(live_objects("Reactor"), reactors) << "the reactor is kept";
  EXPECT_EQ(live_objects("Process"), processes) << "the process is kept";
  EXPECT_EQ(open_descriptor_count(), descriptors) << "before:\n"
                                                  << descriptors_before << "after:\n"
                                                  << open_descriptors();

  // Clears what the hosted child's exit may have added, so that the wait below can be met only by
  // a SIGCHLD that comes from here on.
  program_sigchlds = 0;
  const pid_t own = fork();
  // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
  // otherwise run or be written twice. The 7 is checked below.
  if (own == 0) _exit(7);
  ASSERT_GT(own, 0);
  if (setting == SigchldSetting::kIgnore) {
    // With SIGCHLD ignored the kernel reaps the child as it ends, leaving no status to collect, so
    // the pid's disappearance is the sign.
    EXPECT_TRUE(waitFor([own] { return gone(own); })) << "the program's own child is left a zombie";
  } else {
    EXPECT_TRUE(waitFor([] { return program_sigchlds.load() >= 1; })) << "the program's handler was not called";
    // The program's handler only counts, so the child stays a zombie with its status until this
    // waitpid. Getting the 7 shows that nothing else reaped it first.
    int status = 0;
    EXPECT_EQ(waitpid(own, &status, 0), own);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
  }
}

}  // namespace vexo_test
