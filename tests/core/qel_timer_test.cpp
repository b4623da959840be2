// Timers on a reactor, delivered on the reactor thread or to a task queue.
#include "qel/qel_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "qel/qel_log.h"
#include "qel/qel_process.h"
#include "qel/qel_tss.h"
#include "support/elapsed.h"
#include "support/gate.h"

namespace {

using vexo_test::Clock;
using vexo_test::Gate;

using qel::Reactor;
using qel::SmartPtr;
using qel::TaskQueue;
using qel::Timer;

const auto kBound = std::chrono::seconds(20);

// Expiry times and threads, readable from the test thread. An expiry on the reactor thread also
// notes the moment from which a repeating timer's next period counts.
class Fires {
 public:
  void add(uv_loop_t* loop = nullptr) {
    const Clock::time_point at = Clock::now();
    const Clock::time_point origin = loop ? vexo_test::loop_time_origin(loop) : at;
    std::lock_guard<std::mutex> lk(m_);
    ats_.push_back(at);
    origins_.push_back(origin);
    tids_.push_back(qel_thread_id());
    cv_.notify_all();
  }
  bool wait_for_count(size_t n) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, kBound, [&] { return ats_.size() >= n; });
  }
  size_t count() {
    std::lock_guard<std::mutex> lk(m_);
    return ats_.size();
  }
  std::vector<Clock::time_point> ats() {
    std::lock_guard<std::mutex> lk(m_);
    return ats_;
  }
  std::vector<Clock::time_point> origins() {
    std::lock_guard<std::mutex> lk(m_);
    return origins_;
  }
  std::vector<long> tids() {
    std::lock_guard<std::mutex> lk(m_);
    return tids_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> ats_;
  std::vector<Clock::time_point> origins_;
  std::vector<long> tids_;
};

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qlg_setlevel(3);
    reactor_ = new Reactor("timers");
    ASSERT_EQ(reactor_->start(false), 0);
    ASSERT_EQ(reactor_->delegate(true, "tid", [this] { reactor_tid_ = qel_thread_id(); }), 0);
  }
  void TearDown() override {
    reactor_->stop();
    if (sched_) sched_->stop();
  }
  // Returns once the reactor has run everything delegated to it before.
  void sync_reactor() { ASSERT_EQ(reactor_->delegate(true, "sync", [] {}), 0); }
  // A moment no later than the one from which a timer armed after this call counts its delay.
  Clock::time_point loop_origin() {
    Clock::time_point origin = Clock::now();
    EXPECT_EQ(reactor_->delegate(true, "origin", [&] { origin = vexo_test::loop_time_origin(reactor_->loop_t()); }), 0);
    return origin;
  }
  // Waits a while for something that must not happen, measured by a one-shot timer.
  void let_time_pass(unsigned ms) {
    Gate passed;
    SmartPtr<Timer> sentinel(new Timer(reactor_, SmartPtr<TaskQueue>(), ms, false));
    sentinel->start([&] { passed.open(); }, false);
    ASSERT_TRUE(passed.wait());
  }

  SmartPtr<Reactor> reactor_;
  SmartPtr<qel::Scheduler> sched_;
  long reactor_tid_ = 0;
};

TEST_F(TimerTest, OneShotFiresOnceOnTheReactorAfterItsDelay) {
  Fires fires;
  SmartPtr<Timer> t(new Timer(reactor_, SmartPtr<TaskQueue>(), 50, false));
  EXPECT_EQ(t->getMilliSecondSpan(), 50u);
  // The delay counts from the loop time the reactor cached, not from this thread's call.
  const Clock::time_point origin = loop_origin();
  ASSERT_EQ(t->start([&] { fires.add(); }, false), 0);
  ASSERT_TRUE(fires.wait_for_count(1));
  EXPECT_GE(fires.ats()[0] - origin, std::chrono::milliseconds(50));
  EXPECT_EQ(fires.tids()[0], reactor_tid_);
  t->cancel();  // already stopped: nothing to do
  let_time_pass(150);
  EXPECT_EQ(fires.count(), 1u);
}

TEST_F(TimerTest, RepeatingTimerFiresEveryPeriodUntilCancelledFromAnotherThread) {
  Fires fires;
  SmartPtr<Timer> t(new Timer(reactor_, SmartPtr<TaskQueue>(), 100, true));
  ASSERT_EQ(t->start([&] { fires.add(reactor_->loop_t()); }, false), 0);
  ASSERT_TRUE(fires.wait_for_count(3));
  t->cancel();
  sync_reactor();  // the "cancel" task has run: no expiry after this
  size_t after_cancel = fires.count();
  // Each period counts from the loop time of the expiry before it, which may lag that expiry.
  auto ats = fires.ats();
  auto origins = fires.origins();
  for (size_t i = 1; i < 3; ++i) EXPECT_GE(ats[i] - origins[i - 1], std::chrono::milliseconds(100)) << i;
  for (long tid : fires.tids()) EXPECT_EQ(tid, reactor_tid_);
  let_time_pass(250);
  EXPECT_EQ(fires.count(), after_cancel);
}

TEST_F(TimerTest, ZeroPeriodRepeatingTimerFiresOnceThenStaysSilent) {
  Fires fires;
  SmartPtr<Timer> t(new Timer(reactor_, SmartPtr<TaskQueue>(), 0, true));
  ASSERT_EQ(t->start([&] { fires.add(); }, false), 0);
  ASSERT_TRUE(fires.wait_for_count(1));
  let_time_pass(100);
  EXPECT_EQ(fires.count(), 1u);
  t->cancel();
  sync_reactor();
}

TEST_F(TimerTest, StartOnAReactorThatIsNotStartedArmsNothing) {
  SmartPtr<Reactor> idle(new Reactor("idle"));
  std::atomic<int> fired{0};
  SmartPtr<Timer> t(new Timer(idle, SmartPtr<TaskQueue>(), 10, true));
  EXPECT_EQ(t->start([&] { ++fired; }, false), -1);
  t->cancel();
  EXPECT_EQ(fired.load(), 0);
}

// Counts the expiries that reach the doozer on the reactor thread and those handled.
class CountingDoozer : public qel::TimerDoozer {
 public:
  explicit CountingDoozer(bool single) : TimerDoozer(single) {}
  bool will_trigger() override {
    ++expiries;
    return TimerDoozer::will_trigger();
  }
  void handle_timeout() override {
    ++handled;
    tid = qel_thread_id();
  }
  std::atomic<int> expiries{0};
  std::atomic<int> handled{0};
  std::atomic<long> tid{0};
};

struct QueueCase {
  bool single;
  const char* label;
};

class TimerQueueTest : public TimerTest, public ::testing::WithParamInterface<QueueCase> {};

// The queue is blocked for at least five expiries of a 100 ms timer: a single doozer lets one
// of them wait there, any other doozer queues every one.
TEST_P(TimerQueueTest, BlockedQueueReceivesOnePendingExpiryOnlyForASingleDoozer) {
  sched_ = new qel::Scheduler;
  ASSERT_EQ(sched_->active(1), 0);
  SmartPtr<TaskQueue> q(new TaskQueue(sched_, 10, "timed"));
  Gate gate, blocked;
  q->delegate(false, "block", [&] {
    blocked.open();
    gate.wait();
  });
  ASSERT_TRUE(blocked.wait());
  SmartPtr<CountingDoozer> doozer(new CountingDoozer(GetParam().single));
  SmartPtr<Timer> t(new Timer(reactor_, q, 100, true));
  ASSERT_EQ(t->start(SmartPtr<qel::TimerDoozer>(doozer.get())), 0);
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (doozer->expiries.load() < 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  t->cancel();
  sync_reactor();
  int expiries = doozer->expiries.load();
  ASSERT_GE(expiries, 5);
  gate.open();
  ASSERT_EQ(q->delegate(true, "sync", [] {}), 0);
  EXPECT_EQ(doozer->handled.load(), GetParam().single ? 1 : expiries);
  EXPECT_NE(doozer->tid.load(), reactor_tid_);
}

INSTANTIATE_TEST_SUITE_P(Doozers, TimerQueueTest,
                         ::testing::Values(QueueCase{true, "single"}, QueueCase{false, "every"}),
                         [](const ::testing::TestParamInfo<QueueCase>& i) { return std::string(i.param.label); });

TEST_F(TimerTest, SingleDoozerQueuesAgainOnceThePendingExpiryHasStarted) {
  sched_ = new qel::Scheduler;
  ASSERT_EQ(sched_->active(1), 0);
  SmartPtr<TaskQueue> q(new TaskQueue(sched_, 10, "timed"));
  Fires fires;
  SmartPtr<Timer> t(new Timer(reactor_, q, 30, true));
  ASSERT_EQ(t->start([&] { fires.add(); }, true), 0);
  ASSERT_TRUE(fires.wait_for_count(4));
  t->cancel();
  sync_reactor();
  q->delegate(true, "sync", [] {});
  for (long tid : fires.tids()) EXPECT_NE(tid, reactor_tid_);
}

TEST_F(TimerTest, ScheduledTimerPassesItselfAndLivesUntilCancelled) {
  Fires fires;
  Timer* seen = nullptr;
  SmartPtr<Timer> t = reactor_->scheduleTimer(SmartPtr<TaskQueue>(), 20, true, [&](Timer* timer) {
    seen = timer;
    fires.add();
    if (fires.count() == 3) timer->cancel();
  });
  ASSERT_TRUE(fires.wait_for_count(3));
  sync_reactor();
  EXPECT_EQ(seen, t.get());
  t = nullptr;  // the doozer held the timer until the cancellation
  let_time_pass(100);
  EXPECT_EQ(fires.count(), 3u);
}

TEST_F(TimerTest, FiredOneShotScheduledTimerLetsGoOfItsFunction) {
  struct Witness {
    explicit Witness(std::atomic<int>* n) : live(n) { ++*live; }
    Witness(const Witness& o) : live(o.live) { ++*live; }
    ~Witness() { --*live; }
    std::atomic<int>* live;
  };
  std::atomic<int> live{0};
  Fires fires;
  {
    Witness w(&live);
    reactor_->scheduleTimer(SmartPtr<TaskQueue>(), 10, false, [&fires, w](Timer*) { fires.add(); });
  }
  ASSERT_TRUE(fires.wait_for_count(1));
  sync_reactor();
  EXPECT_EQ(live.load(), 0);
}

// Open, not closing, timer handles on the reactor's loop; counted on the reactor thread.
int open_timer_handles(const SmartPtr<Reactor>& reactor) {
  int open = -1;
  EXPECT_EQ(reactor->delegate(true, "count timers", [&] {
    open = 0;
    uv_walk(
        reactor->loop_t(),
        [](uv_handle_t* h, void* arg) {
          if (h->type == UV_TIMER && !uv_is_closing(h)) ++*static_cast<int*>(arg);
        },
        &open);
  }),
            0);
  return open;
}

// Threads that cancel their timers at once while the reactor is stopped (a broker's shards at a
// daemon's end) leave the loop to the thread that runs it: none of those timers fires again, and
// once the reactor runs again their handles are closed there.
TEST_F(TimerTest, TimersCancelledTogetherOnAStoppedReactorStayStoppedAndCloseWhenItRunsAgain) {
  const int kTimers = 16;
  const int baseline = open_timer_handles(reactor_);
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> fired{0};
    std::vector<SmartPtr<Timer>> timers;
    for (int i = 0; i < kTimers; ++i) {
      timers.emplace_back(new Timer(reactor_, SmartPtr<TaskQueue>(), 5, true));
      ASSERT_EQ(timers.back()->start([&] { ++fired; }, false), 0);
    }
    ASSERT_EQ(open_timer_handles(reactor_), baseline + kTimers);
    ASSERT_EQ(reactor_->stop(), 0);
    const int before = fired.load();
    Gate go;
    std::vector<std::thread> threads;
    for (int i = 0; i < kTimers; ++i)
      threads.emplace_back([&, i] {
        go.wait();
        timers[i]->cancel();
        qel::Tss::releaseGlobal();
      });
    go.open();
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(reactor_->start(false), 0);
    let_time_pass(30);  // several periods
    EXPECT_EQ(fired.load(), before) << "round " << round;
    EXPECT_EQ(open_timer_handles(reactor_), baseline) << "round " << round;
  }
}

TEST_F(TimerTest, CancelBeforeTheStartTaskRanArmsNothing) {
  Fires fires;
  Gate gate, blocked;
  reactor_->delegate(false, "block", [&] {
    blocked.open();
    gate.wait();
  });
  ASSERT_TRUE(blocked.wait());
  SmartPtr<Timer> t(new Timer(reactor_, SmartPtr<TaskQueue>(), 10, true));
  ASSERT_EQ(t->start([&] { fires.add(); }, false), 0);
  t->cancel();
  gate.open();
  sync_reactor();
  let_time_pass(60);
  EXPECT_EQ(fires.count(), 0u);
}

}  // namespace
