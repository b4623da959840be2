// Lifetimes of the objects a program stops and lets go in its own order: a broker with a
// registered client, a reactor with streams still open, a host with a running child, a process
// the program made with its host, and a child's link to its host's socket. Each row
// takes one order of stop and release among the objects, round after round; afterwards the
// library's object counters, the process's descriptors and the ports show nothing left, SIGCHLD is
// as the program set it (its own handler, set before anything starts, which then still hears the
// program's own children; a host row runs each round in a forked child that sets its handler or
// SIG_IGN and checks it there), and no child is left unreaped. Each row runs as a ctest entry of
// its own, in a process of its own, since it looks at process-wide state.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "libqel/core/qel_reactor_internal.h"
#include "libqel/core/qel_subprocess_internal.h"
#include "qel/qel_handler.h"
#include "qel/qel_log.h"
#include "qel/qel_process.h"
#include "qel/qel_reactor.h"
#include "qel/qel_subprocess.h"
#include "qel/qel_tss.h"
#include "support/child_process.h"
#include "support/descriptors.h"
#include "support/host_orders.h"
#include "support/loop_handles.h"
#include "support/object_counts.h"
#include "support/storm_orders.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

using qel::Reactor;
using qel::SmartPtr;
using qel::reactor_detail::runOnLoop;
using vexo_test::live_objects;
using vexo_test::waitFor;

const int kBoundMs = 20000;

std::atomic<int> program_sigchlds{0};
void program_sigchld_handler(int) { ++program_sigchlds; }

void (*sigchld_handler())(int) {
  struct sigaction now;
  sigaction(SIGCHLD, nullptr, &now);
  return now.sa_handler;
}

// The objects a row may leave behind, counted by the library under these names.
const char* const kCounted[] = {"Reactor",    "Process",      "Socket",     "Timer",
                                "Signal",     "Storm::Pimpl", "StormQueue", "StormChild",
                                "StormWriter", vexo_test::kCountedReactors, vexo_test::kCountedLayers};

struct Snapshot {
  Snapshot() : descriptors(vexo_test::open_descriptor_count()) {
    for (const char* name : kCounted) counts.push_back(live_objects(name));
  }
  bool restored() const {
    for (size_t i = 0; i < counts.size(); ++i)
      if (live_objects(kCounted[i]) != counts[i]) return false;
    return vexo_test::open_descriptor_count() == descriptors && vexo_test::child_processes() == 0;
  }
  std::string left() const {
    std::string s;
    for (size_t i = 0; i < counts.size(); ++i) s += std::string(kCounted[i]) + " " + std::to_string(live_objects(kCounted[i]) - counts[i]) + ", ";
    return s + "children " + std::to_string(vexo_test::child_processes()) + ", descriptors:\n" +
           vexo_test::open_descriptors();
  }
  std::vector<long> counts;
  size_t descriptors;
};

// The reactor with its streams left open (vexo_test::Handles), in the orders a program may stop
// and let go of it.
enum class ReactorOrder {
  kStopThenLetGo,         // reactor stopped, then the reactor and every stream let go
  kLetGoBeforeStreams,    // reactor stopped and let go while the program still holds its streams
  kNeverStarted,          // everything opened on the loop run in place, then let go
  kLetGoOnAnotherThread,  // stopped here, the last holders let go on another thread
  kStoppedFromItsLoop,    // a task on its own loop stops it, then everything let go
};

void reactor_round(ReactorOrder order) {
  SmartPtr<Reactor> r(new vexo_test::CountedReactor("lifetime"));
  vexo_test::Handles h;
  if (order == ReactorOrder::kNeverStarted) {
    ASSERT_EQ(runOnLoop(*r, [&] {
      h.open(r.get());
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
      while (!h.tcp_open() && std::chrono::steady_clock::now() < end) uv_run(r->loop_t(), UV_RUN_ONCE);
    }),
              0);
  } else {
    ASSERT_EQ(r->start(false), 0);
    ASSERT_EQ(runOnLoop(*r, [&] { h.open(r.get()); }), 0);
  }
  ASSERT_TRUE(waitFor([&] { return h.tcp_open(); }, kBoundMs));
  const unsigned short port = h.port;
  switch (order) {
    case ReactorOrder::kStopThenLetGo:
    case ReactorOrder::kNeverStarted:
      r->stop();
      h.drop();
      r = nullptr;
      break;
    case ReactorOrder::kLetGoBeforeStreams:
      r->stop();
      r = nullptr;
      h.drop();
      break;
    case ReactorOrder::kLetGoOnAnotherThread: {
      r->stop();
      std::thread other([&] {
        h.drop();
        r = nullptr;
        qel::Tss::releaseGlobal();
      });
      other.join();
      break;
    }
    case ReactorOrder::kStoppedFromItsLoop: {
      Reactor* raw = r.get();
      ASSERT_EQ(r->delegate(false, "stop", [raw] { raw->stop(); }), 0);
      ASSERT_TRUE(waitFor([&] { return !r->isStart(); }, kBoundMs));
      h.drop();
      r = nullptr;
      break;
    }
  }
  // Every stream heard its close once, at the release.
  for (auto& heard : h.heard) EXPECT_EQ(heard->closes, 1);
  EXPECT_TRUE(vexo_test::port_free(port));
}

// A child's link to its host's socket (qel::SubProcess with the program's callbacks), open to a
// listener on the same reactor, in the orders a program may stop and let go of the reactor: the
// link is one more thing the loop keeps open. The release closes it: the closed callback runs
// once, and nothing is left.
void link_round(ReactorOrder order) {
  static std::atomic<int> made{0};
  const std::string name = "qeltest-lifetime-link-" + std::to_string(getpid()) + "-" + std::to_string(++made);
  SmartPtr<Reactor> r(new vexo_test::CountedReactor("lifetime-link"));
  SmartPtr<qel::PipeAcceptor> acceptor;
  auto host_heard = std::make_shared<vexo_test::Heard>();
  auto listen = [&] {
    Reactor* raw = r.get();
    acceptor = new qel::PipeAcceptor(
        r,
        [raw, host_heard]() -> qel::Pipe* {
          SmartPtr<Reactor> loop(raw);
          qel::Pipe* pipe = new qel::Pipe(loop, 16);
          pipe->link(SmartPtr<qel::IStream>(new vexo_test::Layer(loop, host_heard)));
          return pipe;
        },
        false);
    ASSERT_EQ(acceptor->listen(qel::_toPipeName(name).c_str()), 0);
  };
  SmartPtr<qel::SubProcess> link(new qel::SubProcess(r));
  auto opened = std::make_shared<std::atomic<int>>(0);
  auto closed = std::make_shared<std::atomic<int>>(0);
  auto connected = [&] { return opened->load() == 1 && host_heard->opens.load() == 1; };
  auto connect = [&] {
    return link->connectProcess(
        name, [opened](qel::SubProcess*) { ++*opened; }, [closed](qel::SubProcess*) { ++*closed; },
        [](qel::SubProcess*, const qel::qdp::qdp_head&, const qel::RefBlock&, const qel::Any&) {});
  };
  if (order == ReactorOrder::kNeverStarted) {
    ASSERT_EQ(runOnLoop(*r, [&] {
      listen();
      ASSERT_EQ(connect(), 0);
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
      while (!connected() && std::chrono::steady_clock::now() < end) uv_run(r->loop_t(), UV_RUN_ONCE);
    }),
              0);
  } else {
    ASSERT_EQ(r->start(false), 0);
    ASSERT_EQ(runOnLoop(*r, [&] { listen(); }), 0);
    ASSERT_EQ(connect(), 0);
  }
  ASSERT_TRUE(waitFor(connected, kBoundMs));
  auto drop = [&] {
    acceptor = nullptr;
    link = nullptr;
  };
  switch (order) {
    case ReactorOrder::kStopThenLetGo:
    case ReactorOrder::kNeverStarted:
      r->stop();
      drop();
      r = nullptr;
      break;
    case ReactorOrder::kLetGoBeforeStreams:
      r->stop();
      r = nullptr;
      drop();
      break;
    case ReactorOrder::kLetGoOnAnotherThread: {
      r->stop();
      std::thread other([&] {
        drop();
        r = nullptr;
        qel::Tss::releaseGlobal();
      });
      other.join();
      break;
    }
    case ReactorOrder::kStoppedFromItsLoop: {
      Reactor* raw = r.get();
      ASSERT_EQ(r->delegate(false, "stop", [raw] { raw->stop(); }), 0);
      ASSERT_TRUE(waitFor([&] { return !r->isStart(); }, kBoundMs));
      drop();
      r = nullptr;
      break;
    }
  }
  EXPECT_EQ(closed->load(), 1) << "the link's closed callback";
  EXPECT_EQ(host_heard->closes.load(), 1) << "the host's end of the link";
}

// The orders in which a program lets go of a process it made with its host, of the host and of
// the reactor (stopped first): the first letter goes first.
enum class MadeOrder { kProcessHostReactor, kProcessReactorHost, kHostProcessReactor, kHostReactorProcess,
                       kReactorProcessHost, kReactorHostProcess };

// A process the program made with its (unstarted) host, as the project's test support does,
// hosting a child that runs, or that has ended unseen by the library (the program set its own
// SIGCHLD handler while hosting, which took the library's place). The reactor is stopped, then
// the process, the host and the reactor are let go in order. The child's exit is recorded once,
// at the release, whichever goes last; nothing reaches the host once it has gone.
void made_process_round(MadeOrder order, bool exit_unseen) {
  static std::atomic<int> made{0};
  vexo_test::TempDir dir;
  SmartPtr<Reactor> reactor(new vexo_test::CountedReactor("lifetime-made"));
  ASSERT_EQ(reactor->start(false), 0);
  qel::SubProcessHost::HostContext context;
  context.dbfile = dir.file("subvm.db");
  SmartPtr<qel::SubProcessHost> host(
      new qel::SubProcessHost(SmartPtr<qel::qvm::VirtualMachineStub>(), reactor, context));
  ASSERT_EQ(runOnLoop(*reactor, [&] { host->impl()->_createDatabase(); }), 0);

  qel::Process::ProcessInfo info;
  info.vmname = "made";
  info.vmtype = "test";
  info.vmguid = "qeltest-made-" + std::to_string(getpid()) + "-" + std::to_string(++made);
  info.exepath = QEL_PROCESS_HELPER;
  const std::string ready = dir.file("ready");
  for (const auto& entry :
       {std::make_pair("QEL_HELPER_HOLD_MS", "60000"), std::make_pair("QEL_HELPER_READY", ready.c_str())}) {
    qdp_base::nspair_t pair;
    pair.name = entry.first;
    pair.value = entry.second;
    info.env.push_back(pair);
  }
  auto exits = std::make_shared<std::atomic<int>>(0);
  SmartPtr<qel::Process> process(new qel::Process(host.get(), info, false, [exits](int) { ++*exits; }));
  ASSERT_EQ(process->startProcess(), 0);
  pid_t pid = 0;
  ASSERT_EQ(runOnLoop(*reactor, [&] { pid = static_cast<pid_t>(process->pid()); }), 0);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitFor([&ready] { return access(ready.c_str(), F_OK) == 0; }, kBoundMs));
  if (exit_unseen) {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = &program_sigchld_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ASSERT_EQ(sigaction(SIGCHLD, &action, nullptr), 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(waitFor([pid] { return vexo_test::zombie_children() == 1; }, kBoundMs));
  }
  reactor->stop();
  EXPECT_EQ(exits->load(), 0);

  const char* steps = "";
  switch (order) {
    case MadeOrder::kProcessHostReactor: steps = "phr"; break;
    case MadeOrder::kProcessReactorHost: steps = "prh"; break;
    case MadeOrder::kHostProcessReactor: steps = "hpr"; break;
    case MadeOrder::kHostReactorProcess: steps = "hrp"; break;
    case MadeOrder::kReactorProcessHost: steps = "rph"; break;
    case MadeOrder::kReactorHostProcess: steps = "rhp"; break;
  }
  for (const char* step = steps; *step; ++step) {
    if (*step == 'p') process = nullptr;
    if (*step == 'h') host = nullptr;
    if (*step == 'r') reactor = nullptr;
  }
  EXPECT_EQ(exits->load(), 1) << "the child's exit, recorded once";
  EXPECT_EQ(vexo_test::child_processes(), 0) << "the child is left";
}

// The host with a running child, ended in one order. The order sets SIGCHLD for the process it
// runs in, and checks what the program has back there: a forked child of this process each time.
void host_round(vexo_test::HostOrder order, vexo_test::SigchldSetting setting) {
  const int rc = vexo_test::run_in_child([order, setting] {
    qlg_setlevel(3);
    vexo_test::runHostOrder(order, setting, QEL_PROCESS_HELPER);
  });
  EXPECT_EQ(rc, 0) << vexo_test::hostOrderName(order) << ", " << vexo_test::sigchldSettingName(setting);
}

// The broker with one registered client, stopped and let go with its reactor and scheduler in one
// order, rounds times (vexo_test::run_storm_stop_order checks each round's port and client).
void broker_rounds(vexo_test::StormStopOrder order, int rounds) {
  const vexo_test::StormStopOutcome outcome = vexo_test::run_storm_stop_order(order, rounds);
  EXPECT_TRUE(outcome.clean()) << vexo_test::storm_stop_order_name(order) << ": " << outcome.describe();
}

struct Row {
  const char* name;
  int rounds;
  std::function<void()> round;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class Lifetime : public ::testing::TestWithParam<Row> {};

TEST_P(Lifetime, LeavesNothing) {
  const Row& row = GetParam();
  qlg_setlevel(3);
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = &program_sigchld_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ASSERT_EQ(sigaction(SIGCHLD, &action, nullptr), 0);

  // The first round opens what the process keeps once opened (libuv's signal pipe, pools).
  row.round();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_TRUE(waitFor([] { return vexo_test::child_processes() == 0; }, kBoundMs));
  const Snapshot before;
  for (int i = 0; i < row.rounds; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    row.round();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // SIGCHLD is the program's as soon as the round has let go of everything.
    ASSERT_EQ(sigchld_handler(), &program_sigchld_handler);
  }
  EXPECT_TRUE(waitFor([&] { return before.restored(); }, kBoundMs)) << before.left();
  EXPECT_EQ(vexo_test::zombie_children(), 0);

  // The program's handler hears its own child, which the program reaps itself.
  const int heard = program_sigchlds.load();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(0);
  EXPECT_TRUE(waitFor([&] { return program_sigchlds.load() > heard; }, kBoundMs));
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, Lifetime,
    ::testing::Values(
        Row{"reactor_stop_then_let_go", 50, [] { reactor_round(ReactorOrder::kStopThenLetGo); }},
        Row{"reactor_let_go_before_streams", 50, [] { reactor_round(ReactorOrder::kLetGoBeforeStreams); }},
        Row{"reactor_never_started", 50, [] { reactor_round(ReactorOrder::kNeverStarted); }},
        Row{"reactor_let_go_on_another_thread", 50, [] { reactor_round(ReactorOrder::kLetGoOnAnotherThread); }},
        Row{"reactor_stopped_from_its_loop", 50, [] { reactor_round(ReactorOrder::kStoppedFromItsLoop); }},
        Row{"broker_then_reactor_then_scheduler", 2,
            [] { broker_rounds(vexo_test::StormStopOrder::kBrokerReactorScheduler, 10); }},
        Row{"broker_then_scheduler_then_reactor", 2,
            [] { broker_rounds(vexo_test::StormStopOrder::kBrokerSchedulerReactor, 10); }},
        Row{"broker_reactor_first_then_broker_stop", 2,
            [] { broker_rounds(vexo_test::StormStopOrder::kReactorThenBrokerStop, 10); }},
        Row{"broker_reactor_first_then_broker_let_go", 2,
            [] { broker_rounds(vexo_test::StormStopOrder::kReactorThenBrokerLetGo, 10); }},
        Row{"broker_let_go_without_stop_then_reactor", 2,
            [] { broker_rounds(vexo_test::StormStopOrder::kBrokerLetGoThenReactor, 10); }},
        Row{"host_child_exited_then_host_and_reactor_stop", 3,
            [] { host_round(vexo_test::HostOrder::kExitedThenStops, vexo_test::SigchldSetting::kHandler); }},
        Row{"host_stop_with_a_slow_child_then_reactor_stop", 3,
            [] { host_round(vexo_test::HostOrder::kSlowExitThenStops, vexo_test::SigchldSetting::kIgnore); }},
        Row{"host_reactor_stop_then_host_stop", 3,
            [] { host_round(vexo_test::HostOrder::kReactorStoppedFirst, vexo_test::SigchldSetting::kHandler); }},
        Row{"host_released_without_stop", 3,
            [] { host_round(vexo_test::HostOrder::kReleasedWithoutStop, vexo_test::SigchldSetting::kIgnore); }},
        Row{"made_process_let_go_process_host_reactor_running", 3,
            [] { made_process_round(MadeOrder::kProcessHostReactor, false); }},
        Row{"made_process_let_go_process_host_reactor_exit_unseen", 3,
            [] { made_process_round(MadeOrder::kProcessHostReactor, true); }},
        Row{"made_process_let_go_process_reactor_host_running", 3,
            [] { made_process_round(MadeOrder::kProcessReactorHost, false); }},
        Row{"made_process_let_go_process_reactor_host_exit_unseen", 3,
            [] { made_process_round(MadeOrder::kProcessReactorHost, true); }},
        Row{"made_process_let_go_host_process_reactor_running", 3,
            [] { made_process_round(MadeOrder::kHostProcessReactor, false); }},
        Row{"made_process_let_go_host_process_reactor_exit_unseen", 3,
            [] { made_process_round(MadeOrder::kHostProcessReactor, true); }},
        Row{"made_process_let_go_host_reactor_process_running", 3,
            [] { made_process_round(MadeOrder::kHostReactorProcess, false); }},
        Row{"made_process_let_go_host_reactor_process_exit_unseen", 3,
            [] { made_process_round(MadeOrder::kHostReactorProcess, true); }},
        Row{"made_process_let_go_reactor_process_host_running", 3,
            [] { made_process_round(MadeOrder::kReactorProcessHost, false); }},
        Row{"made_process_let_go_reactor_process_host_exit_unseen", 3,
            [] { made_process_round(MadeOrder::kReactorProcessHost, true); }},
        Row{"made_process_let_go_reactor_host_process_running", 3,
            [] { made_process_round(MadeOrder::kReactorHostProcess, false); }},
        Row{"made_process_let_go_reactor_host_process_exit_unseen", 3,
            [] { made_process_round(MadeOrder::kReactorHostProcess, true); }},
        Row{"link_stop_then_let_go", 20, [] { link_round(ReactorOrder::kStopThenLetGo); }},
        Row{"link_let_go_before_streams", 20, [] { link_round(ReactorOrder::kLetGoBeforeStreams); }},
        Row{"link_never_started", 20, [] { link_round(ReactorOrder::kNeverStarted); }},
        Row{"link_let_go_on_another_thread", 20, [] { link_round(ReactorOrder::kLetGoOnAnotherThread); }},
        Row{"link_stopped_from_its_loop", 20, [] { link_round(ReactorOrder::kStoppedFromItsLoop); }}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
