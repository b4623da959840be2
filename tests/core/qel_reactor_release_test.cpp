// A reactor let go with its handles still open: the release closes them through their owners
// (their layers hear on_close on the releasing thread), whatever the order of stop and let-go and
// whatever thread lets go last, leaving no object, descriptor or port behind; what the program
// kept stays safe to call. Runs on the loop in place while it is stopped.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel/qel_handler.h"
#include "qel/qel_log.h"
#include "qel/qel_process.h"
#include "qel/qel_reactor.h"
#include "qel/qel_timer.h"
#include "qel/qel_tss.h"
#include "libqel/core/qel_reactor_internal.h"
#include "support/descriptors.h"
#include "support/gate.h"
#include "support/loop_handles.h"
#include "support/object_counts.h"
#include "support/queue_past_cap.h"
#include "support/stream_recorder.h"
#include "support/wait_for.h"

namespace {

using qel::Reactor;
using qel::SmartPtr;
using qel::reactor_detail::runOnLoop;
using vexo_test::live_objects;
using vexo_test::waitFor;

using vexo_test::CountedReactor;
using vexo_test::Handles;
using vexo_test::Heard;
using vexo_test::Layer;
using vexo_test::port_free;

const char* const kReactors = vexo_test::kCountedReactors;
const char* const kLayers = vexo_test::kCountedLayers;
const int kBoundMs = 20000;

struct Baseline {
  Baseline()
      : reactors(live_objects(kReactors)),
        layers(live_objects(kLayers)),
        sockets(live_objects("Socket")),
        timers(live_objects("Timer")),
        signals(live_objects("Signal")),
        descriptors(vexo_test::open_descriptor_count()) {}
  // Whether everything made since is gone.
  bool restored() const {
    return live_objects(kReactors) == reactors && live_objects(kLayers) == layers &&
           live_objects("Socket") == sockets && live_objects("Timer") == timers &&
           live_objects("Signal") == signals && vexo_test::open_descriptor_count() == descriptors;
  }
  std::string left() const {
    return "reactors " + std::to_string(live_objects(kReactors) - reactors) + ", layers " +
           std::to_string(live_objects(kLayers) - layers) + ", sockets " +
           std::to_string(live_objects("Socket") - sockets) + ", timers " +
           std::to_string(live_objects("Timer") - timers) + ", signals " +
           std::to_string(live_objects("Signal") - signals) + ", descriptors:\n" + vexo_test::open_descriptors();
  }
  long reactors, layers, sockets, timers, signals;
  size_t descriptors;
};

class ReactorReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qlg_setlevel(3);
    // The first round opens what the process keeps once opened (libuv's signal pipe, pools).
    warm();
  }
  static void warm() {
    SmartPtr<Reactor> r(new Reactor("warm"));
    ASSERT_EQ(r->start(false), 0);
    Handles h;
    ASSERT_EQ(runOnLoop(*r, [&] { h.open(r.get()); }), 0);
    ASSERT_TRUE(waitFor([&] { return h.tcp_open(); }, kBoundMs));
    r->stop();
    h.drop();
  }
};

enum class Order {
  kStoppedThenAllLetGo,       // streams left open, the reactor stopped, then everything let go
  kLetGoWhileStreamsHeld,     // the reactor let go while stopped, its streams still held, then let go
  kNeverStarted,              // everything made on the stopped loop, then let go
  kLetGoOnAnotherThread,      // stopped on this thread, let go on another one
  kStoppedFromItsOwnThread,   // stopped by a task on its loop, then everything let go
};

// Every order of stop and let-go frees the reactor and all it had open, round after round. Each
// stream's layer hears on_close exactly once: at the release, on the releasing thread, which is
// the reactor thread meanwhile (in the row stopped from its own loop, on whichever thread lets go
// last: the test's, or the loop's own at its end).
TEST_F(ReactorReleaseTest, AReactorLetGoWithHandlesOpenIsFreedWithThemInEveryOrder) {
  const struct Row {
    const char* name;
    Order order;
  } rows[] = {
      {"streams left open, reactor stopped, everything let go", Order::kStoppedThenAllLetGo},
      {"reactor let go while stopped, streams still held, then let go", Order::kLetGoWhileStreamsHeld},
      {"reactor never started", Order::kNeverStarted},
      {"reactor let go on another thread than the one that stopped it", Order::kLetGoOnAnotherThread},
      {"reactor stopped from its own thread, then everything let go", Order::kStoppedFromItsOwnThread},
  };
  const int kRounds = 100;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Baseline before;
    for (int round = 0; round < kRounds; ++round) {
      SmartPtr<Reactor> r(new CountedReactor());
      Handles h;
      if (row.order == Order::kNeverStarted) {
        // In place: the loop is run here until both ends of the connection are open.
        ASSERT_EQ(runOnLoop(*r, [&] {
          h.open(r.get());
          const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
          while (!h.tcp_open() && std::chrono::steady_clock::now() < end) uv_run(r->loop_t(), UV_RUN_ONCE);
        }),
                  0);
        ASSERT_FALSE(r->isStart());
      } else {
        ASSERT_EQ(r->start(false), 0);
        ASSERT_EQ(runOnLoop(*r, [&] { h.open(r.get()); }), 0);
      }
      ASSERT_TRUE(waitFor([&] { return h.tcp_open(); }, kBoundMs)) << "round " << round;
      const unsigned short port = h.port;
      long releaser = qel_thread_id();
      switch (row.order) {
        case Order::kStoppedThenAllLetGo:
          r->stop();
          h.drop();
          r = nullptr;
          break;
        case Order::kLetGoWhileStreamsHeld: {
          r->stop();
          r = nullptr;
          for (auto& heard : h.heard) ASSERT_EQ(heard->closes, 1) << "round " << round;
          ASSERT_TRUE(port_free(port));
          // What the program kept stays safe to call: writes are refused, closes do nothing.
          qel::RefBlock block = vexo_test::text_block("late");
          EXPECT_EQ(h.connected->write(block, qel::IStream::ISTREAM_WRITEOPT_DEFAULT), -1);
          block = vexo_test::text_block("late");
          EXPECT_EQ(h.pipes[0]->write(block, qel::IStream::ISTREAM_WRITEOPT_DEFAULT), -1);
          h.accepted->close();
          h.acceptor->close();
          h.timer->cancel();
          EXPECT_EQ(h.timer->start([] {}, true), -1);
          // A holder made from what the loop keeps brings neither the loop back nor a second
          // release: the reactor refuses to run, and is freed once, with the last of them.
          SmartPtr<Reactor> copy = h.connected->reactor();
          EXPECT_EQ(copy->start(false), -1);
          EXPECT_EQ(runOnLoop(*copy, [] {}), -1);
          EXPECT_EQ(copy->delegateCompletion("late", [] {}), -1);
          copy = nullptr;
          EXPECT_EQ(live_objects(kReactors) - before.reactors, 1);
          h.drop();
          break;
        }
        case Order::kNeverStarted:
          h.drop();
          r = nullptr;
          break;
        case Order::kLetGoOnAnotherThread: {
          r->stop();
          std::thread other([&] {
            releaser = qel_thread_id();
            h.drop();
            r = nullptr;
            qel::Tss::releaseGlobal();
          });
          other.join();
          break;
        }
        case Order::kStoppedFromItsOwnThread: {
          Reactor* raw = r.get();
          ASSERT_EQ(r->delegate(false, "stop", [raw] { raw->stop(); }), 0);
          ASSERT_TRUE(waitFor([&] { return !r->isStart(); }, kBoundMs));
          releaser = 0;
          h.drop();
          r = nullptr;
          break;
        }
      }
      ASSERT_TRUE(waitFor([&] { return live_objects(kReactors) == before.reactors; }, kBoundMs))
          << "round " << round << ": " << before.left();
      for (auto& heard : h.heard) {
        ASSERT_EQ(heard->closes, 1) << "round " << round;
        EXPECT_TRUE(heard->close_on_loop);
        if (releaser != 0) {
          EXPECT_EQ(heard->close_tid, releaser);
        }
      }
      ASSERT_TRUE(port_free(port)) << "round " << round;
    }
    EXPECT_TRUE(waitFor([&] { return before.restored(); }, kBoundMs)) << before.left();
  }
}

// The last outside holder may let go while other threads make and drop holders from a pointer
// the loop keeps: whichever thread's drop is the last outside one releases the reactor, exactly
// once, and the reactor goes once with the last of its holders.
TEST_F(ReactorReleaseTest, HoldersMadeFromWhatTheLoopKeepsRaceNoSecondRelease) {
  const Baseline before;
  for (int round = 0; round < 100; ++round) {
    SmartPtr<Reactor> r(new CountedReactor());
    ASSERT_EQ(r->start(false), 0);
    auto heard = std::make_shared<Heard>();
    SmartPtr<qel::Pipe> pipe;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_EQ(runOnLoop(*r, [&] {
      pipe = new qel::Pipe(r, 16);
      pipe->link(SmartPtr<qel::IStream>(new Layer(r, heard)));
      pipe->open(fds[0]);
    }),
              0);
    r->stop();
    std::atomic<bool> done{false};
    std::vector<std::thread> copiers;
    for (int i = 0; i < 3; ++i)
      copiers.emplace_back([&] {
        while (!done) SmartPtr<Reactor> copy(pipe->reactor());
        qel::Tss::releaseGlobal();
      });
    r = nullptr;
    ASSERT_TRUE(waitFor([&] { return heard->closes.load() == 1; }, kBoundMs)) << "round " << round;
    done = true;
    for (auto& t : copiers) t.join();
    EXPECT_TRUE(heard->close_on_loop);
    EXPECT_EQ(live_objects(kReactors) - before.reactors, 1);
    pipe = nullptr;
    close(fds[1]);
    ASSERT_EQ(live_objects(kReactors), before.reactors) << "round " << round;
  }
  EXPECT_TRUE(waitFor([&] { return before.restored(); }, kBoundMs)) << before.left();
}

// Tasks waiting in the reactor's queue are no outside holders of it.
TEST_F(ReactorReleaseTest, QueuedTasksDoNotHoldTheReactor) {
  SmartPtr<Reactor> r(new Reactor("queued"));
  ASSERT_EQ(r->start(false), 0);
  vexo_test::Gate gate, holding;
  ASSERT_EQ(r->delegate(false, "hold", [&] {
    holding.open();
    gate.wait();
  }),
            0);
  ASSERT_TRUE(holding.wait());
  const int64_t holders = r->__get_ref_count();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(r->delegate(false, "queued", [] {}), 0);
  EXPECT_EQ(r->__get_ref_count(), holders);
  gate.open();
  r->stop();
}

// A run on the loop: in place on the calling thread while the loop is stopped (the thread is the
// reactor's meanwhile, other threads' tasks are refused, and the close callbacks of what the run
// closed have come when it returns), on the loop's thread while it runs.
TEST_F(ReactorReleaseTest, RunOnLoopRunsInPlaceWhileStoppedAndOnTheLoopThreadWhileRunning) {
  SmartPtr<Reactor> r(new Reactor("run on loop"));
  const long me = qel_thread_id();
  for (const char* phase : {"never started", "stopped after a run"}) {
    SCOPED_TRACE(phase);
    long ran_on = 0;
    unsigned long reactor_thread = 0;
    int others = -9;
    bool own_ran = false;
    auto heard = std::make_shared<Heard>();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    EXPECT_EQ(runOnLoop(*r, [&] {
      ran_on = qel_thread_id();
      reactor_thread = r->thread_id();
      std::thread other([&] {
        others = r->delegate(false, "other", [] {});
        qel::Tss::releaseGlobal();
      });
      other.join();
      EXPECT_EQ(r->delegate(false, "own", [&] { own_ran = true; }), 0);
      SmartPtr<qel::Pipe> pipe(new qel::Pipe(r, 16));
      pipe->link(SmartPtr<qel::IStream>(new Layer(r, heard)));
      pipe->open(fds[0]);
      pipe->close();
    }),
              0);
    close(fds[1]);
    EXPECT_EQ(ran_on, me);
    EXPECT_EQ(reactor_thread, static_cast<unsigned long>(me));
    EXPECT_EQ(others, -1);
    EXPECT_TRUE(own_ran);
    EXPECT_EQ(heard->closes, 1) << "the close callback had not come";
    EXPECT_TRUE(heard->close_on_loop);
    EXPECT_EQ(r->thread_id(), 0u);
    EXPECT_FALSE(r->isStart());

    ASSERT_EQ(r->start(false), 0);
    long loop_thread = 0;
    ASSERT_EQ(r->delegate(true, "where", [&] { loop_thread = qel_thread_id(); }), 0);
    EXPECT_EQ(runOnLoop(*r, [&] { ran_on = qel_thread_id(); }), 0);
    EXPECT_EQ(ran_on, loop_thread);
    EXPECT_NE(ran_on, me);
    r->stop();
  }

  // A start from another thread waits until the run in place has ended.
  vexo_test::Gate starting;
  std::atomic<bool> started_during_run{false};
  std::thread starter;
  EXPECT_EQ(runOnLoop(*r, [&] {
    starter = std::thread([&] {
      starting.open();
      EXPECT_EQ(r->start(false), 0);
      qel::Tss::releaseGlobal();
    });
    ASSERT_TRUE(starting.wait());
    started_during_run = waitFor([&] { return r->isStart(); }, 100);
  }),
            0);
  starter.join();
  EXPECT_FALSE(started_during_run);
  EXPECT_TRUE(r->isStart());
  r->stop();
}

// A run on the loop from another thread while more tasks wait than the queue takes (the loop held
// up in a long task): an ordinary task is refused, the run is not; it waits its turn behind them.
TEST_F(ReactorReleaseTest, RunOnLoopWaitsItsTurnBehindAQueuePastItsCap) {
  SmartPtr<Reactor> r(new Reactor("past the cap"));
  ASSERT_EQ(r->start(false), 0);
  vexo_test::QueuePastCap held(r);
  std::atomic<long> runner{0};
  std::atomic<bool> returned{false};
  int ret = -9;
  int filled_before = -1;
  std::thread other([&] {
    runner = qel_thread_id();
    ret = runOnLoop(*r, [&] { filled_before = held.ran(); });
    returned = true;
    qel::Tss::releaseGlobal();
  });
  // The run waits in the queue (its thread sleeps), or came back refused.
  EXPECT_TRUE(waitFor([&] { return returned || (runner != 0 && vexo_test::thread_sleeping(runner)); }, kBoundMs));
  held.let_go();
  other.join();
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(filled_before, held.kFilled) << "the run went ahead of the tasks that waited";
  EXPECT_TRUE(waitFor([&] { return held.ran() == held.kFilled; }, kBoundMs));
  r->stop();
}

// A run in place on the stopped loop sees through the one-shot timers it arms, and those their
// expiries arm in turn, on the calling thread, before it returns: what it started is done as on a
// running loop. A repeating timer is the loop's own work from then on and does not hold the run.
TEST_F(ReactorReleaseTest, ARunInPlaceFiresTheOneShotTimersItArmsBeforeItReturns) {
  SmartPtr<Reactor> r(new Reactor("timers in place"));
  const long me = qel_thread_id();
  for (const char* phase : {"never started", "stopped after a run"}) {
    SCOPED_TRACE(phase);
    std::vector<std::string> fired;  // this thread's: in place, the timers fire here
    SmartPtr<qel::Timer> once, repeating;
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_EQ(runOnLoop(*r, [&] {
      once = r->scheduleTimer(SmartPtr<qel::TaskQueue>(), 50, false, [&](qel::Timer*) {
        fired.push_back(qel_thread_id() == me ? "timer" : "timer elsewhere");
        r->delegate_delay(vexo_test::fn_task("delayed", [&] {
                            fired.push_back(qel_thread_id() == me ? "delayed" : "delayed elsewhere");
                          }),
                          50);
      });
      repeating = r->scheduleTimer(SmartPtr<qel::TaskQueue>(), 60000, true, [](qel::Timer*) {});
    }),
              0);
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_EQ(fired, (std::vector<std::string>{"timer", "delayed"}));
    EXPECT_LT(took, std::chrono::seconds(30)) << "the repeating timer held the run";
    ASSERT_EQ(runOnLoop(*r, [&] {
      repeating->cancel();
      once->cancel();
    }),
              0);
    ASSERT_EQ(r->start(false), 0);
    ASSERT_EQ(r->delegate(true, "ran", [] {}), 0);
    r->stop();
  }
}

}  // namespace
