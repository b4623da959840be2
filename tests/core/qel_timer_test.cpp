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
#include "qel/qel_time.h"
#include "support/gate.h"

namespace {

using vexo_test::Gate;

using qel::Reactor;
using qel::SmartPtr;
using qel::TaskQueue;
using qel::Timer;

const auto kBound = std::chrono::seconds(20);

// Expiry times (ms) and threads, readable from the test thread.
class Fires {
 public:
  void add() {
    std::lock_guard<std::mutex> lk(m_);
    ticks_.push_back(qel_tick());
    tids_.push_back(qel_thread_id());
    cv_.notify_all();
  }
  bool wait_for_count(size_t n) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, kBound, [&] { return ticks_.size() >= n; });
  }
  size_t count() {
    std::lock_guard<std::mutex> lk(m_);
    return ticks_.size();
  }
  std::vector<uint64_t> ticks() {
    std::lock_guard<std::mutex> lk(m_);
    return ticks_;
  }
  std::vector<long> tids() {
    std::lock_guard<std::mutex> lk(m_);
    return tids_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<uint64_t> ticks_;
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
  uint64_t started = qel_tick();
  ASSERT_EQ(t->start([&] { fires.add(); }, false), 0);
  ASSERT_TRUE(fires.wait_for_count(1));
  EXPECT_GE(fires.ticks()[0] - started, 49u);
  EXPECT_EQ(fires.tids()[0], reactor_tid_);
  t->cancel();  // already stopped: nothing to do
  let_time_pass(150);
  EXPECT_EQ(fires.count(), 1u);
}

TEST_F(TimerTest, RepeatingTimerFiresEveryPeriodUntilCancelledFromAnotherThread) {
  Fires fires;
  SmartPtr<Timer> t(new Timer(reactor_, SmartPtr<TaskQueue>(), 100, true));
  ASSERT_EQ(t->start([&] { fires.add(); }, false), 0);
  ASSERT_TRUE(fires.wait_for_count(3));
  t->cancel();
  sync_reactor();  // the "cancel" task has run: no expiry after this
  size_t after_cancel = fires.count();
  auto ticks = fires.ticks();
  for (size_t i = 1; i < 3; ++i) EXPECT_GE(ticks[i] - ticks[i - 1], 90u) << i;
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
