// The reactor: states, task intake and its limit, re-entrant drains, delayed tasks, stops, the
// in-place epilogue.
#include "qel/qel_reactor.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qel/qel_handler.h"
#include "qel/qel_log.h"
#include "qel/qel_process.h"
#include "qel/qel_timer.h"
#include "qel/qel_tss.h"
#include "support/descriptors.h"
#include "support/elapsed.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/object_counts.h"
#include "support/poll_read.h"
#include "support/stream_recorder.h"

namespace {

using vexo_test::Gate;
using vexo_test::Journal;

using qel::Reactor;
using qel::SmartPtr;

const auto kBound = std::chrono::seconds(20);

// Counts its hooks; onReactorStart may be held or made to fail.
class HookedReactor : public Reactor {
 public:
  explicit HookedReactor(const char* name) : Reactor(name) {}
  int onReactorStart() override {
    ++starts;
    if (hold_start) start_gate.wait();
    return fail_start ? -1 : 0;
  }
  void onReactorStop() override {
    ++stops;
    if (on_stop) on_stop();
  }

  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  bool hold_start = false;
  bool fail_start = false;
  Gate start_gate;
  std::function<void()> on_stop;  // set before the start
};

// The node above a stream: notes whether the close reached it on a thread its reactor still
// counted as its own.
class CloseWitness : public qel::IStream {
 public:
  explicit CloseWitness(Reactor* reactor) : reactor_(reactor) {}
  void on_close() override {
    const unsigned long tid = reactor_->thread_id();
    on_reactor_thread = tid != 0 && tid == static_cast<unsigned long>(qel_thread_id());
    ++closes;
    qel::IStream::on_close();
  }

  std::atomic<int> closes{0};
  std::atomic<bool> on_reactor_thread{false};

 private:
  Reactor* reactor_;  // outlives the stream
};

class ReactorTest : public ::testing::Test {
 protected:
  void SetUp() override { qlg_setlevel(0); }
};

long run_on(Reactor* r) {
  long tid = 0;
  EXPECT_EQ(r->delegate(true, "where", [&] { tid = qel_thread_id(); }), 0);
  return tid;
}

TEST_F(ReactorTest, IdleReactorRefusesSilentlyAndRunsNothing) {
  SmartPtr<HookedReactor> r(new HookedReactor(nullptr));
  EXPECT_EQ(r->name(), "Reactor");
  EXPECT_FALSE(r->isStart());
  EXPECT_EQ(r->thread_id(), 0u);
  vexo_test::LogCapture cap;
  bool ran = false;
  EXPECT_EQ(r->delegate(true, "never", [&] { ran = true; }), -1);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(cap.lines().empty());
  EXPECT_EQ(r->stop(), 0);
  EXPECT_EQ(r->setThreadPriority(0), -1);
}

TEST_F(ReactorTest, StopFromAnotherThreadRunsEveryQueuedTaskThenEndsTheThread) {
  SmartPtr<HookedReactor> r(new HookedReactor("Worker-R"));
  vexo_test::LogCapture cap;
  ASSERT_EQ(r->start(false), 0);
  EXPECT_TRUE(r->isStart());
  long tid = run_on(r.get());
  EXPECT_NE(tid, qel_thread_id());
  EXPECT_EQ(r->thread_id(), static_cast<unsigned long>(tid));
  EXPECT_EQ(r->start(false), -1);
  EXPECT_EQ(cap.count("{start}\t{libsrc/libqel/core/qel_reactor:"), 1u);
  EXPECT_EQ(cap.count("assertion failed for 'started'"), 1u);
  Gate gate;
  std::atomic<int> ran{0};
  r->delegate(false, "hold", [&] { gate.wait(); });
  for (int i = 0; i < 100; ++i) r->delegate(false, "queued", [&] { ++ran; });
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    gate.open();
  });
  EXPECT_EQ(r->stop(), 0);
  opener.join();
  EXPECT_EQ(ran.load(), 100);
  EXPECT_EQ(r->starts.load(), 1);
  EXPECT_EQ(r->stops.load(), 1);
  EXPECT_FALSE(r->isStart());
  EXPECT_EQ(r->thread_id(), 0u);
  EXPECT_EQ(cap.count("Thread.start|Worker-R|"), 1u);
  EXPECT_EQ(cap.count("Thread.end|" + std::to_string(tid) + "|"), 1u);
  char oid[32];
  snprintf(oid, sizeof(oid), "{loop}\t%lx|", static_cast<unsigned long>(r->__get_oid()));
  EXPECT_EQ(cap.count(oid), 1u);
  EXPECT_EQ(r->delegate(false, "late", [] {}), -1);
  // A stopped reactor starts again.
  ASSERT_EQ(r->start(false), 0);
  EXPECT_NE(run_on(r.get()), 0);
  EXPECT_EQ(r->stop(), 0);
  EXPECT_EQ(r->stops.load(), 2);
}

TEST_F(ReactorTest, StopFromTheReactorThreadReturnsAtOnceAndTheQueueDrainsFirst) {
  SmartPtr<HookedReactor> r(new HookedReactor("self-stop"));
  ASSERT_EQ(r->start(false), 0);
  vexo_test::LogCapture cap;
  Journal journal;
  Gate stopped;
  r->delegate(false, "stopper", [&] {
    EXPECT_EQ(r->stop(), 0);
    journal.add("stop returned");
    stopped.open();
  });
  r->delegate(false, "after", [&] { journal.add("after"); });
  ASSERT_TRUE(stopped.wait());
  EXPECT_EQ(r->stop(), 0);  // joins the ended thread
  EXPECT_EQ(journal.entries(), std::vector<std::string>({"stop returned", "after"}));
  EXPECT_EQ(r->stops.load(), 1);
  EXPECT_FALSE(r->isStart());
  EXPECT_EQ(cap.count("{stop}\treactor stop requested from its own thread; async stop"), 1u);
}

TEST_F(ReactorTest, InPlaceReactorRunsOnTheCallersThread) {
  SmartPtr<HookedReactor> r(new HookedReactor("inplace"));
  long loop_tid = 0;
  int loop_result = -5;
  std::thread owner([&] {
    ASSERT_EQ(r->start(true), 0);
    loop_tid = qel_thread_id();
    loop_result = r->startLoop();
    r->terminate();
    qel::Tss::releaseGlobal();
  });
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (r->thread_id() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  long tid = run_on(r.get());
  // Stopping from a task: the loop ends, then the owner runs the epilogue.
  r->delegate(false, "stop", [&] { r->stop(); });
  owner.join();
  EXPECT_EQ(tid, loop_tid);
  EXPECT_GE(loop_result, 0);  // uv_run's result: the wake-up handle is still open
  EXPECT_EQ(r->stops.load(), 1);
  EXPECT_FALSE(r->isStart());
  EXPECT_EQ(r->thread_id(), 0u);
}

// Nobody runs an in-place loop after its epilogue, so the epilogue finishes what was due when the
// loop ended, on the thread that is still the reactor's. Here a write waits for room in the
// socket when the loop ends, with a second block and the close request queued behind it; the
// peer makes room while onReactorStop runs. The epilogue then completes the write, which starts
// the second block, which is followed by the close: all without a failed thread check, and the
// close reaches the node above before terminate returns.
TEST_F(ReactorTest, InPlaceEpilogueFinishesDueWritesOnTheReactorThread) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // The sending side is filled up first: the stream's first write finds no room.
  ASSERT_EQ(fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
  const std::string filler(4096, 'f');
  size_t filled = 0;
  for (;;) {
    const ssize_t put = ::write(fds[0], filler.data(), filler.size());
    if (put <= 0) break;
    filled += static_cast<size_t>(put);
  }
  ASSERT_EQ(errno, EAGAIN);

  SmartPtr<HookedReactor> r(new HookedReactor("epilogue"));
  SmartPtr<qel::Pipe> pipe(new qel::Pipe(SmartPtr<Reactor>(r.get()), 0));
  SmartPtr<CloseWitness> witness(new CloseWitness(r.get()));
  pipe->link(SmartPtr<qel::IStream>(witness.get()));
  Gate loop_ended, room_made;
  r->on_stop = [&] {
    loop_ended.open();
    room_made.wait();
  };
  vexo_test::LogCapture cap;
  std::thread owner([&] {
    ASSERT_EQ(r->start(true), 0);
    r->startLoop();
    r->terminate();
    qel::Tss::releaseGlobal();
  });
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (r->thread_id() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int results[3] = {-9, -9, -9};
  EXPECT_EQ(r->delegate(false, "write, then stop", [&] {
    if (pipe->open(fds[0]) != 0) return;
    const char* texts[3] = {"first;", "second;", ""};
    for (int i = 0; i < 3; ++i) {
      qel::RefBlock block = vexo_test::text_block(texts[i]);
      results[i] = pipe->write(block, qel::IStream::ISTREAM_WRITEOPT_DEFAULT);
    }
    r->stop();
  }),
            0);

  ASSERT_TRUE(loop_ended.wait());
  std::string got;
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (got.size() < filled && vexo_test::poll_read(fds[1], &got, end) > 0) {
  }
  ASSERT_EQ(got.size(), filled);
  room_made.open();
  owner.join();
  EXPECT_EQ(results[0], 1);  // with the system, waiting for room
  EXPECT_EQ(results[1], 0);  // queued behind it
  EXPECT_EQ(results[2], 0);  // the close request, queued last
  EXPECT_EQ(r->stops.load(), 1);
  EXPECT_EQ(witness->closes.load(), 1);
  EXPECT_TRUE(witness->on_reactor_thread.load());
  EXPECT_EQ(r->thread_id(), 0u);  // let go once the epilogue is done
  for (const std::string& line : cap.lines()) EXPECT_EQ(line.find("assertion failed"), std::string::npos) << line;
  got.clear();
  ssize_t n;
  while ((n = vexo_test::poll_read(fds[1], &got, end)) > 0) {
  }
  EXPECT_EQ(n, 0);  // the end of the stream
  EXPECT_EQ(got, "first;second;");
  close(fds[1]);
}

// While an in-place reactor runs its last passes, another thread's work on it is handed to the
// reactor thread instead of running beside a pass on the loop. Here the close callback of a handle
// closed in onReactorStop (it runs in the last pass) has another thread delegate a task and
// cancel a repeating timer: the reactor reads as started, the task runs on the reactor thread
// before terminate() returns, and the timer's handle is closed there too, so that nothing holds
// the reactor once the test lets go of it.
TEST_F(ReactorTest, InPlaceLastPassTakesOtherThreadsWorkOnItsOwnThread) {
  std::atomic<bool> freed{false};
  struct Reactor_ : HookedReactor {
    explicit Reactor_(std::atomic<bool>* freed) : HookedReactor("last pass"), freed_(freed) {}
    ~Reactor_() override { freed_->store(true); }
    std::atomic<bool>* freed_;
  };
  SmartPtr<Reactor_> r(new Reactor_(&freed));
  SmartPtr<qel::Timer> timer(new qel::Timer(SmartPtr<Reactor>(r.get()), SmartPtr<qel::TaskQueue>(), 3600 * 1000, true));

  struct LastPass {
    std::function<void()> run;
    uv_idle_t handle;
  };
  LastPass last;
  std::atomic<bool> started_seen{false};
  std::atomic<int> delegated{-9};
  std::atomic<long> task_tid{0};
  last.run = [&] {
    std::thread other([&] {
      started_seen = r->isStart();
      delegated = r->delegate(false, "late", [&] { task_tid = qel_thread_id(); });
      timer->cancel();
      qel::Tss::releaseGlobal();
    });
    other.join();
  };
  r->on_stop = [&] {
    last.handle.data = &last;
    uv_idle_init(r->loop_t(), &last.handle);
    uv_close(reinterpret_cast<uv_handle_t*>(&last.handle),
             [](uv_handle_t* h) { static_cast<LastPass*>(h->data)->run(); });
  };

  vexo_test::LogCapture cap;
  long loop_tid = 0;
  bool task_ran_before_return = false;
  std::thread owner([&] {
    ASSERT_EQ(r->start(true), 0);
    loop_tid = qel_thread_id();
    r->startLoop();
    r->terminate();
    task_ran_before_return = task_tid.load() != 0;
    qel::Tss::releaseGlobal();
  });
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (r->thread_id() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(timer->start([] {}, true), 0);
  r->delegate(false, "stop", [&] { r->stop(); });
  owner.join();

  EXPECT_TRUE(started_seen.load());
  EXPECT_EQ(delegated.load(), 0);
  EXPECT_TRUE(task_ran_before_return);
  EXPECT_EQ(task_tid.load(), loop_tid);
  EXPECT_FALSE(r->isStart());
  for (const std::string& line : cap.lines()) EXPECT_EQ(line.find("assertion failed"), std::string::npos) << line;
  timer = nullptr;
  r = nullptr;
  EXPECT_TRUE(freed.load());  // the timer's handle was closed and let go of the reactor
}

TEST_F(ReactorTest, FailedOnReactorStartStopsOrderlyAndRunsWhatWasQueued) {
  SmartPtr<HookedReactor> r(new HookedReactor("failing"));
  r->hold_start = true;
  r->fail_start = true;
  vexo_test::LogCapture cap;
  ASSERT_EQ(r->start(false), 0);
  bool ran = false;
  EXPECT_EQ(r->delegate(false, "early", [&] { ran = true; }), 0);
  r->start_gate.open();
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (r->isStart() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(r->stop(), 0);  // joins the thread
  EXPECT_TRUE(ran);
  EXPECT_EQ(r->stops.load(), 1);
  EXPECT_FALSE(r->isStart());
  EXPECT_EQ(cap.count("{loop}\treactor 'failing' onReactorStart failed, event loop not started"), 1u);
}

TEST_F(ReactorTest, TaskPostedOnTheReactorThreadRunsBeforeTheCallReturnsAfterEarlierOnes) {
  SmartPtr<Reactor> r(new Reactor("reentrant"));
  ASSERT_EQ(r->start(false), 0);
  Journal journal;
  Gate gate, holding;
  Gate done;
  r->delegate(false, "outer", [&] {
    holding.open();
    gate.wait();
    journal.add("outer before");
    int value = 0;
    EXPECT_EQ(r->delegate(true, "inner", [&] {
      journal.add("inner");
      value = 7;
    }), 0);
    EXPECT_EQ(value, 7);
    journal.add("outer after");
    done.open();
  });
  ASSERT_TRUE(holding.wait());
  r->delegate(false, "earlier", [&] { journal.add("earlier"); });
  gate.open();
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(journal.entries(), std::vector<std::string>({"outer before", "earlier", "inner", "outer after"}));
  r->stop();
}

TEST_F(ReactorTest, RefusesTheTaskBeyondOneHundredThousandWaiting) {
  SmartPtr<Reactor> r(new Reactor("bounded"));
  ASSERT_EQ(r->start(false), 0);
  long tid = run_on(r.get());
  Gate gate, holding;
  r->delegate(false, "block", [&] {
    holding.open();
    gate.wait();
  });
  ASSERT_TRUE(holding.wait());
  std::vector<int> order;
  order.reserve(100001);
  vexo_test::LogCapture cap;
  for (int i = 0; i < 100001; ++i) ASSERT_EQ(r->delegate(false, "fill", [&order, i] { order.push_back(i); }), 0);
  EXPECT_EQ(r->delegate(false, "overflow", [] {}), -1);
  // The completion of work handed to another thread is taken all the same, behind the rest.
  EXPECT_EQ(r->delegateCompletion("completion", [&order] { order.push_back(100001); }), 0);
  EXPECT_EQ(cap.count("[F]"), 1u);
  EXPECT_EQ(cap.count("{delegateTask}\treactor:" + std::to_string(tid) + " task:overflow size > 100000\n"), 1u);
  gate.open();
  // The queue is still full right after the gate opens; wait until it has room again.
  int sync = -1;
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (sync != 0 && std::chrono::steady_clock::now() < deadline) {
    sync = r->delegate(true, "sync", [] {});
    if (sync != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(sync, 0);
  ASSERT_EQ(order.size(), 100002u);
  for (int i = 0; i < 100002; ++i)
    if (order[i] != i) FAIL() << "out of order at " << i;
  r->stop();
}

// A completion handed over while the loop is stopped is not refused, which would leave its owner
// waiting for ever: it runs on the reactor thread once the loop starts again, before what is
// handed over after the start. An ordinary task is still refused meanwhile.
TEST_F(ReactorTest, ACompletionHandedToAStoppedLoopRunsAtItsNextStart) {
  SmartPtr<Reactor> r(new Reactor("restarted"));
  ASSERT_EQ(r->start(false), 0);
  run_on(r.get());
  r->stop();
  std::mutex m;
  std::vector<std::string> order;  // under m
  long ran_on = 0;                 // under m
  auto add = [&](const char* what) {
    std::lock_guard<std::mutex> lk(m);
    order.push_back(what);
    if (std::string(what) == "completion") ran_on = static_cast<long>(qel_thread_id());
  };
  EXPECT_EQ(r->delegateCompletion("completion", [&] { add("completion"); }), 0);
  EXPECT_EQ(r->delegate(false, "refused", [&] { add("refused"); }), -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    std::lock_guard<std::mutex> lk(m);
    EXPECT_TRUE(order.empty());
  }
  ASSERT_EQ(r->start(false), 0);
  ASSERT_EQ(r->delegate(true, "after", [&] { add("after"); }), 0);
  {
    std::lock_guard<std::mutex> lk(m);
    EXPECT_EQ(order, std::vector<std::string>({"completion", "after"}));
    EXPECT_EQ(static_cast<unsigned long>(ran_on), r->thread_id());
  }
  r->stop();
}

const char kCountedReactors[] = "qel_reactor_test_reactor";
const char kCountedPayloads[] = "qel_reactor_test_payload";

// A reactor counted while it lives.
class CountedReactor : public Reactor {
 public:
  CountedReactor() : Reactor("counted"), counter_(counter()) {}

 private:
  static qel::ObjectCounter& counter() {
    static qel::ObjectCounter c(kCountedReactors);
    return c;
  }
  qel::ObjectCounterProxy counter_;
};

// What a completion holds, counted while it lives.
class Payload : public qel::Object {
 public:
  Payload() : counter_(counter()) {}

 private:
  static qel::ObjectCounter& counter() {
    static qel::ObjectCounter c(kCountedPayloads);
    return c;
  }
  qel::ObjectCounterProxy counter_;
};

// A reactor whose owner lets it go while its loop is stopped is freed, with every descriptor
// of its loop, also while a completion handed to it waits for a start that never comes: the
// completion is dropped unrun, and what it holds with it. A completion that runs before the
// stop, or at one more start, leaves nothing either.
TEST_F(ReactorTest, AStoppedReactorLetGoWithACompletionWaitingIsFreedWithWhatTheCompletionHolds) {
  enum class When { kWhileStopped, kBeforeTheStop, kWhileStoppedThenOneMoreStart };
  const struct Case {
    const char* name;
    When when;
    bool runs;
  } cases[] = {
      {"handed over while stopped", When::kWhileStopped, false},
      {"handed over before the stop", When::kBeforeTheStop, true},
      {"handed over while stopped, then one more start and stop", When::kWhileStoppedThenOneMoreStart, true},
  };
  const int kReactors = 40;
  qlg_setlevel(3);
  {
    SmartPtr<Reactor> warm(new Reactor("warm"));
    warm->start(false);
    warm->stop();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t descriptors = vexo_test::open_descriptor_count();
    const long reactors = vexo_test::live_objects(kCountedReactors);
    const long payloads = vexo_test::live_objects(kCountedPayloads);
    std::atomic<int> ran{0};
    for (int i = 0; i < kReactors; ++i) {
      SmartPtr<Reactor> r(new CountedReactor());
      ASSERT_EQ(r->start(false), 0);
      ASSERT_EQ(r->delegate(true, "touch", [] {}), 0);
      SmartPtr<Payload> payload(new Payload);
      auto completion = [payload, &ran] { ++ran; };
      if (c.when == When::kBeforeTheStop) {
        ASSERT_EQ(r->delegateCompletion("completion", completion), 0);
      }
      ASSERT_EQ(r->stop(), 0);
      if (c.when != When::kBeforeTheStop) {
        ASSERT_EQ(r->delegateCompletion("completion", completion), 0);
      }
      if (c.when == When::kWhileStoppedThenOneMoreStart) {
        ASSERT_EQ(r->start(false), 0);
        ASSERT_EQ(r->delegate(true, "touch", [] {}), 0);
        ASSERT_EQ(r->stop(), 0);
      }
    }
    EXPECT_EQ(ran.load(), c.runs ? kReactors : 0);
    EXPECT_EQ(vexo_test::live_objects(kCountedReactors) - reactors, 0) << "reactors left";
    EXPECT_EQ(vexo_test::live_objects(kCountedPayloads) - payloads, 0) << "payloads left";
    EXPECT_EQ(vexo_test::open_descriptor_count(), descriptors) << vexo_test::open_descriptors();
  }
}

// What must not outlive the loop runs on the reactor thread when it is asked to end, unless it
// was dropped; nothing is kept once the loop ends.
TEST_F(ReactorTest, StopHooksRunOnceWhenTheLoopIsAskedToEnd) {
  SmartPtr<Reactor> r(new Reactor("hooked"));
  ASSERT_EQ(r->start(false), 0);
  const long tid = run_on(r.get());
  std::atomic<long> ran_on{0};
  std::atomic<int> runs{0}, dropped_runs{0};
  uint64_t kept = 0, dropped = 0;
  ASSERT_EQ(r->delegate(true, "hook", [&] {
    kept = r->addStopHook([&] {
      ran_on = qel_thread_id();
      ++runs;
    });
    dropped = r->addStopHook([&] { ++dropped_runs; });
    r->dropStopHook(dropped);
  }), 0);
  EXPECT_NE(kept, 0u);
  EXPECT_NE(dropped, kept);
  r->stop();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ran_on.load(), tid);
  EXPECT_EQ(dropped_runs.load(), 0);
  // A loop that is not running keeps nothing.
  ASSERT_EQ(r->start(false), 0);
  uint64_t late = 1;
  ASSERT_EQ(r->delegate(true, "stopping", [&] {
    r->stop();
    late = r->addStopHook([&] { ++runs; });
  }), 0);
  r->stop();
  EXPECT_EQ(late, 0u);
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(ReactorTest, ExceptionsOfTasksAreLoggedAndTheLoopGoesOn) {
  SmartPtr<Reactor> r(new Reactor("throwing"));
  ASSERT_EQ(r->start(false), 0);
  vexo_test::LogCapture cap;
  class Throwing : public qel::Task {
   public:
    explicit Throwing(bool standard) : Task("throwing"), standard_(standard) {}
    void call() override {
      if (standard_) throw std::runtime_error("loop task broke");
      throw 5;
    }
    bool standard_;
  };
  r->delegateTask(SmartPtr<qel::Task>(new Throwing(true)));
  r->delegateTask(SmartPtr<qel::Task>(new Throwing(false)));
  bool after = false;
  ASSERT_EQ(r->delegate(true, "after", [&] { after = true; }), 0);
  EXPECT_TRUE(after);
  EXPECT_EQ(cap.count("{delegate_work}\t{libsrc/libqel/core/qel_reactor:"), 2u);
  EXPECT_EQ(cap.count("assertion failed for 'loop task broke'"), 1u);
  EXPECT_EQ(cap.count("assertion failed for 'unknown exception'"), 1u);
  r->stop();
}

TEST_F(ReactorTest, TaskOverTwoHundredMillisecondsIsReportedAsSlow) {
  SmartPtr<Reactor> r(new Reactor("profiled"));
  ASSERT_EQ(r->start(false), 0);
  vexo_test::LogCapture cap;
  ASSERT_EQ(r->delegate(true, "brisk", [] {}), 0);
  ASSERT_EQ(r->delegate(true, "sleepy", [] { std::this_thread::sleep_for(std::chrono::milliseconds(250)); }), 0);
  ASSERT_EQ(r->delegate(true, "after", [] {}), 0);  // the probe reports when the task's call ends
  EXPECT_EQ(cap.count("slow operation|0|brisk|"), 0u);
  EXPECT_EQ(cap.count("slow operation|0|sleepy|"), 1u);
  r->stop();
}

TEST_F(ReactorTest, DelayedTaskRunsOnceLaterOnTheReactorThreadAndFreesItsContext) {
  SmartPtr<Reactor> r(new Reactor("delay"));
  EXPECT_EQ(r->delegate_delay(SmartPtr<qel::Task>(), 50), -1);  // not started
  ASSERT_EQ(r->start(false), 0);
  long tid = run_on(r.get());
  vexo_test::LogCapture cap;
  std::atomic<int> runs{0};
  std::atomic<long> ran_on{0};
  vexo_test::Clock::time_point ran_at;
  Gate fired;
  class Fn : public qel::Task {
   public:
    explicit Fn(std::function<void()> f) : Task("delayed"), f_(std::move(f)) {}
    void call() override { f_(); }
    std::function<void()> f_;
  };
  // The delay counts from the loop time the reactor cached when it armed the timer, which is no
  // earlier than the origin taken on the reactor before the call.
  vexo_test::Clock::time_point origin;
  ASSERT_EQ(r->delegate(true, "origin", [&] { origin = vexo_test::loop_time_origin(r->loop_t()); }), 0);
  ASSERT_EQ(r->delegate_delay(SmartPtr<qel::Task>(new Fn([&] {
    ++runs;
    ran_on = qel_thread_id();
    ran_at = vexo_test::Clock::now();  // read by the test thread after fired opened
    fired.open();
  })), 50), 0);
  ASSERT_TRUE(fired.wait());
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (cap.count("{~TaskTimerContext}\t(tick:") == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(cap.count("{~TaskTimerContext}\t(tick:"), 1u);
  EXPECT_EQ(cap.count("{cbTimerClose}\tref:1 handle_queue:"), 1u);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ran_on.load(), tid);
  EXPECT_GE(ran_at - origin, std::chrono::milliseconds(50));
  r->stop();
}

TEST_F(ReactorTest, ReleasedObjectsDieOnTheReactorThread) {
  SmartPtr<Reactor> r(new Reactor("release"));
  ASSERT_EQ(r->start(false), 0);
  long tid = run_on(r.get());
  struct Dying : qel::Object {
    explicit Dying(std::atomic<long>* t) : where(t) {}
    ~Dying() override { where->store(qel_thread_id()); }
    std::atomic<long>* where;
  };
  std::atomic<long> where{0};
  EXPECT_EQ(r->delegateRelease(new Dying(&where)), 1);
  EXPECT_EQ(where.load(), 0);
  run_on(r.get());
  EXPECT_EQ(where.load(), tid);
  r->stop();
}

TEST_F(ReactorTest, RequestBlocksComeFromTheReactorsOwnPool) {
  SmartPtr<Reactor> r(new Reactor("alloc"));
  vexo_test::LogCapture cap;
  r->qfree(nullptr);
  EXPECT_EQ(cap.count("{qfree}\t{libsrc/libqel/core/qel_reactor:"), 1u);
  EXPECT_EQ(cap.count("assertion failed for 'req_alloc_ != 0'"), 1u);
  ASSERT_EQ(r->start(false), 0);
  ASSERT_EQ(r->delegate(true, "alloc", [&] {
    void* a = r->alloc(352);
    void* b = r->alloc(352);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    memset(a, 0xab, 352);
    r->qfree(a);
    r->qfree(b);
  }), 0);
  EXPECT_EQ(cap.count("must call in same thread"), 0u);
  void* c = r->alloc(352);  // off the reactor thread: logged, still served
  EXPECT_EQ(cap.count("assertion failed for 'must call in same thread'"), 1u);
  r->delegate(true, "free", [&] { r->qfree(c); });
  r->stop();
}

int open_descriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

TEST_F(ReactorTest, RepeatedStartAndStopLeaksNoDescriptor) {
  qlg_setlevel(3);
  {
    SmartPtr<Reactor> warm(new Reactor("warm"));
    warm->start(false);
    warm->stop();
  }
  int before = open_descriptors();
  for (int i = 0; i < 200; ++i) {
    SmartPtr<Reactor> r(new Reactor("cycle"));
    ASSERT_EQ(r->start(false), 0);
    ASSERT_EQ(r->delegate(true, "touch", [] {}), 0);
    ASSERT_EQ(r->stop(), 0);
  }
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
