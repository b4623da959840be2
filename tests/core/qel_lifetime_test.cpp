// Lifetimes of the objects a program stops and lets go in its own order: a broker with a
// registered client, a reactor with streams still open, and a host with a running child. Each row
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
#include "qel/qel_log.h"
#include "qel/qel_process.h"
#include "qel/qel_reactor.h"
#include "qel/qel_tss.h"
#include "support/child_process.h"
#include "support/descriptors.h"
#include "support/host_orders.h"
#include "support/loop_handles.h"
#include "support/object_counts.h"
#include "support/storm_orders.h"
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
            [] { host_round(vexo_test::HostOrder::kReleasedWithoutStop, vexo_test::SigchldSetting::kIgnore); }}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
