// Tasks, waited and unwaited delegation, and the worker pool.
#include "qel/qel_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <unistd.h>

#include "qel/qel_log.h"
#include "qel/qel_process.h"
#include "qel/qel_tss.h"
#include "support/elapsed.h"
#include "support/gate.h"
#include "support/log_capture.h"

namespace {

using vexo_test::Gate;

using qel::SmartPtr;
using qel::Task;

const auto kBound = std::chrono::seconds(10);

// An executor with one thread of its own; it refuses every task while `refuse` is set.
class ThreadExecutor : public qel::TaskDelegator {
 public:
  ThreadExecutor() : thread_([this] { run(); }) {}
  ~ThreadExecutor() override { shutdown(); }

  int delegateTask(const SmartPtr<Task>& task) override {
    if (refuse) return -1;
    std::lock_guard<std::mutex> lk(m_);
    tasks_.push_back(task);
    cv_.notify_all();
    return 0;
  }
  int delegateRelease(qel::Object*) override { return 0; }
  void shutdown() {
    {
      std::lock_guard<std::mutex> lk(m_);
      done_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }
  long thread_tid() const { return tid_.load(); }

  std::atomic<bool> refuse{false};
  Gate hold;  // the thread starts taking tasks once this is open
  std::atomic<bool> holding{false};

 private:
  void run() {
    tid_ = qel_thread_id();
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
      cv_.wait(lk, [this] { return done_ || !tasks_.empty(); });
      if (tasks_.empty()) break;
      SmartPtr<Task> t = tasks_.front();
      tasks_.pop_front();
      lk.unlock();
      if (holding) hold.wait();
      t->call();
      t = nullptr;
      lk.lock();
    }
    lk.unlock();
    qel::Tss::releaseGlobal();
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<SmartPtr<Task>> tasks_;
  bool done_ = false;
  std::atomic<long> tid_{0};
  std::thread thread_;
};

// Counts its live copies, so the test sees when the callable is destroyed.
struct Tracked {
  explicit Tracked(std::atomic<int>* live) : live_(live) { ++*live_; }
  Tracked(const Tracked& o) : live_(o.live_) { ++*live_; }
  Tracked(Tracked&& o) : live_(o.live_) { ++*live_; }
  ~Tracked() { --*live_; }
  std::atomic<int>* live_;
};

class DelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qlg_setlevel(0);
    exec_ = new ThreadExecutor;
  }
  void TearDown() override {
    exec_->shutdown();
    exec_ = nullptr;
  }
  SmartPtr<ThreadExecutor> exec_;
};

TEST_F(DelegateTest, WaitedDelegateReturnsAfterTheCallableRanOnTheExecutor) {
  exec_->holding = true;
  std::thread opener([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    exec_->hold.open();
  });
  long ran_on = 0;
  int value = 0;
  int ret = exec_->delegate(true, "compute", [&] {
    ran_on = qel_thread_id();
    value = 42;
  });
  opener.join();
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(value, 42);
  EXPECT_EQ(ran_on, exec_->thread_tid());
  // The borrowed semaphore is back in the pool, not signalled.
  qel::Tss::global_t* g = qel::Tss::getGlobal(true);
  ASSERT_FALSE(g->semaphores_.empty());
  EXPECT_FALSE(g->semaphores_.back()->try_acquire());
  size_t pooled = g->semaphores_.size();
  exec_->delegate(true, "again", [] {});
  EXPECT_EQ(g->semaphores_.size(), pooled);
}

TEST_F(DelegateTest, UnwaitedDelegateReturnsOnceAcceptedAndTheTaskKeepsTheExecutor) {
  exec_->holding = true;
  std::atomic<bool> ran{false};
  std::atomic<int> live{0};
  Tracked tracked(&live);
  qel::TaskDelegator* raw = exec_.get();
  int64_t refs_before = raw->__get_ref_count();
  EXPECT_EQ(exec_->delegate(false, "later", [&ran, tracked] { ran = true; }), 0);
  EXPECT_FALSE(ran);
  EXPECT_EQ(raw->__get_ref_count(), refs_before + 1);  // the queued task holds the executor
  EXPECT_EQ(live.load(), 2);
  exec_->hold.open();
  exec_->shutdown();
  EXPECT_TRUE(ran);
  EXPECT_EQ(live.load(), 1);  // destroyed with the task after its run
  EXPECT_EQ(raw->__get_ref_count(), refs_before);
}

TEST_F(DelegateTest, RefusedDelegateRunsNothingAndDestroysTheCallableBeforeReturning) {
  exec_->refuse = true;
  for (bool sync : {false, true}) {
    std::atomic<int> live{0};
    bool ran = false;
    {
      Tracked tracked(&live);
      EXPECT_EQ(exec_->delegate(sync, "refused", [&ran, tracked] { ran = true; }), -1);
      EXPECT_EQ(live.load(), 1) << "sync=" << sync;
    }
    EXPECT_FALSE(ran);
  }
}

TEST_F(DelegateTest, NullNameBecomesDelegateTask) {
  exec_->refuse = true;
  SmartPtr<Task> t(new qel::TaskDelegator::Fr_task<std::function<void()>>(nullptr, exec_.get(), nullptr, [] {}));
  EXPECT_STREQ(t->name(), "delegateTask");
  SmartPtr<Task> named(new qel::TaskDelegator::Fr_task<std::function<void()>>("mine", exec_.get(), nullptr, [] {}));
  EXPECT_STREQ(named->name(), "mine");
}

struct ThrowCase {
  const char* label;
  std::function<void()> body;
  std::string line;
};

TEST_F(DelegateTest, ExceptionsAreLoggedAndTheWaitingCallerStillWakes) {
  const std::vector<ThrowCase> cases = {
      {"bad_cast", [] { throw std::bad_cast(); }, "{call}\tjob bad_cast exception:std::bad_cast\n"},
      {"standard", [] { throw std::runtime_error("went wrong"); },
       "{call}\t" + vexo_test::assertion_text("include/qel/qel_task", 184, "went wrong") + "\n"},
      {"other", [] { throw 7; },
       "{call}\t" + vexo_test::assertion_text("include/qel/qel_task", 186, "unknow exception") + "\n"},
  };
  for (const auto& c : cases) {
    vexo_test::LogCapture cap;
    bool after = false;
    EXPECT_EQ(exec_->delegate(true, "job", [&] {
      c.body();
      after = true;
    }), 0) << c.label;
    EXPECT_FALSE(after);
    ASSERT_EQ(cap.lines().size(), 1u) << c.label;
    const std::string got = cap.lines()[0];
    EXPECT_EQ(got.substr(got.size() - c.line.size()), c.line) << c.label;
  }
  vexo_test::LogCapture cap;
  exec_->delegate(true, "job", [] { throw std::bad_cast(); });
  EXPECT_EQ(cap.count("[E]"), 1u);
}

// ---------------------------------------------------------------------------------------------
// The worker pool.

using vexo_test::fn_task;

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qlg_setlevel(0);
    sched_ = new qel::Scheduler;
  }
  void TearDown() override { sched_->stop(); }

  // Runs f on worker w and waits for it.
  void on_worker(int w, std::function<void()> f) {
    Gate done;
    ASSERT_EQ(sched_->performExclusive(fn_task("probe", [&] {
      f();
      done.open();
    }), w), 0);
    ASSERT_TRUE(done.wait());
  }

  SmartPtr<qel::Scheduler> sched_;
};

TEST_F(SchedulerTest, RefusesWithoutWorkersNullTasksAndBadIndexes) {
  auto noop = fn_task("noop", [] {});
  EXPECT_EQ(sched_->perform(noop, -1), -1);
  EXPECT_EQ(sched_->performExclusive(noop, 0), -1);
  EXPECT_FALSE(sched_->isActive());
  ASSERT_EQ(sched_->active(2), 0);
  EXPECT_EQ(sched_->active(2), -1);  // a running pool is not activated again
  EXPECT_EQ(sched_->getWorkerCount(), 2);
  EXPECT_TRUE(sched_->isActive());
  const int bad[] = {2, -2, 7};
  for (int i : bad) {
    EXPECT_EQ(sched_->perform(noop, i), -1) << i;
    EXPECT_EQ(sched_->performExclusive(noop, i), -1) << i;
  }
  EXPECT_EQ(sched_->performExclusive(noop, -1), -1);
  EXPECT_EQ(sched_->perform(SmartPtr<Task>(), -1), -1);
  EXPECT_EQ(sched_->performExclusive(SmartPtr<Task>(), 0), -1);
  sched_->stop();
  EXPECT_FALSE(sched_->isActive());
  EXPECT_EQ(sched_->getWorkerCount(), 0);
  EXPECT_EQ(sched_->perform(noop, -1), -1);
}

TEST_F(SchedulerTest, SharedFifoIsTakenInSubmissionOrder) {
  ASSERT_EQ(sched_->active(1), 0);
  std::mutex m;
  std::vector<int> order;
  Gate gate;
  ASSERT_EQ(sched_->performExclusive(fn_task("gate", [&] { gate.wait(); }), 0), 0);
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(sched_->perform(fn_task("step", [&m, &order, i] {
      std::lock_guard<std::mutex> lk(m);
      order.push_back(i);
    }), i % 2 ? 0 : -1), 0);
  gate.open();
  Gate done;
  ASSERT_EQ(sched_->perform(fn_task("done", [&] { done.open(); })), 0);
  ASSERT_TRUE(done.wait());
  std::lock_guard<std::mutex> lk(m);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST_F(SchedulerTest, ManyProducersOnTwoWorkersRunEveryTaskOnce) {
  ASSERT_EQ(sched_->active(2), 0);
  std::atomic<int> runs{0};
  std::vector<std::atomic<int>> seen(4000);
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(sched_->perform(fn_task("count", [&, k = p * 1000 + i] {
          ++seen[k];
          ++runs;
        })), 0);
      qel::Tss::releaseGlobal();
    });
  for (auto& t : producers) t.join();
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (runs.load() < 4000 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(runs.load(), 4000);
  for (auto& s : seen) EXPECT_EQ(s.load(), 1);
}

// An idle worker polls for a moment before it sleeps, depending on how long it usually stays
// idle. Work that arrives at once, work that arrives after it fell asleep, and a stop that
// arrives while it polls must each reach it.
TEST_F(SchedulerTest, WorkArrivingWhileAWorkerPollsOrSleepsRunsAndStopEndsAPollingWorker) {
  ASSERT_EQ(sched_->active(2), 0);
  std::atomic<int> runs{0};
  for (int i = 0; i < 300; ++i) {
    Gate done;
    ASSERT_EQ(sched_->perform(fn_task("step", [&] {
      ++runs;
      done.open();
    })), 0);
    ASSERT_TRUE(done.wait()) << i;
    if (i % 60 == 59) std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  EXPECT_EQ(runs.load(), 300);
  // The workers have just gone idle and poll: the stop's null tasks still end them.
  sched_->stop();
  EXPECT_EQ(sched_->getWorkerCount(), 0);
}

TEST_F(SchedulerTest, PrivateFifoRunsInOrderOnItsOwnWorker) {
  ASSERT_EQ(sched_->active(2), 0);
  long tid1 = 0;
  on_worker(1, [&] { tid1 = qel_thread_id(); });
  std::mutex m;
  std::vector<std::pair<int, long>> runs;
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(sched_->performExclusive(fn_task("mine", [&m, &runs, i] {
      std::lock_guard<std::mutex> lk(m);
      runs.emplace_back(i, qel_thread_id());
    }), 1), 0);
  on_worker(1, [] {});
  ASSERT_EQ(runs.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(runs[i].first, i);
    EXPECT_EQ(runs[i].second, tid1);
  }
}

TEST_F(SchedulerTest, ThrowingTaskIsLoggedAndTheWorkerGoesOn) {
  ASSERT_EQ(sched_->active(1), 0);
  vexo_test::LogCapture cap;
  sched_->performExclusive(fn_task("boomtask", [] { throw std::runtime_error("bad input"); }), 0);
  sched_->performExclusive(fn_task("oddtask", [] { throw 3; }), 0);
  bool next_ran = false;
  on_worker(0, [&] { next_ran = true; });
  EXPECT_TRUE(next_ran);
  EXPECT_EQ(cap.count("{onThreadStart}\t{libsrc/libqel/core/qel_task:"), 2u);
  EXPECT_EQ(cap.count("assertion failed for 'boomtask exception:bad input'"), 1u);
  EXPECT_EQ(cap.count("assertion failed for 'oddtask unknow exception'"), 1u);
  EXPECT_EQ(cap.count("[F]"), 2u);
}

// What a worker counts for a task lies between what the task itself took and what the test saw
// from handing it over until the task queued behind it ran, each widened by the tick's coarseness.
// A 50 ms task may pass 100 ms on a loaded machine, and its line is then due: only a run that the
// test saw end within the bound shows that a short task writes none, so the short task is run again
// until one does.
TEST_F(SchedulerTest, LongTaskLineOnlyPastOneHundredMilliseconds) {
  using vexo_test::Clock;
  using vexo_test::ms_between;
  ASSERT_EQ(sched_->active(1), 0);
  const long step = static_cast<long>(vexo_test::tick_step().count());
  vexo_test::LogCapture cap;
  bool shown_short = false;
  const auto give_up = Clock::now() + kBound;
  while (!shown_short && Clock::now() < give_up) {
    cap.clear();
    const Clock::time_point handed = Clock::now();
    ASSERT_EQ(sched_->performExclusive(fn_task("brief", [] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }), 0), 0);
    on_worker(0, [] {});  // the brief task's line, if any, is written before this one runs
    const long seen = ms_between(handed, Clock::now());
    EXPECT_LE(cap.count("longtask|brief|"), 1u);
    if (seen + step <= 100) {
      EXPECT_EQ(cap.count("longtask|brief|"), 0u) << "taken at most " << seen << " ms";
      shown_short = true;
    }
  }
  EXPECT_TRUE(shown_short) << "no 50 ms task ran within 100 ms";

  cap.clear();
  Clock::time_point began, ended;
  const Clock::time_point handed = Clock::now();
  ASSERT_EQ(sched_->performExclusive(fn_task("slowpoke", [&] {
    began = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ended = Clock::now();
  }), 0), 0);
  on_worker(0, [] {});
  const long seen = ms_between(handed, Clock::now());
  const long took = ms_between(began, ended);
  const std::string head = "{onThreadStart}\tlongtask|slowpoke|";
  ASSERT_EQ(cap.count(head), 1u);
  for (const std::string& line : cap.lines()) {
    const size_t at = line.find(head);
    if (at == std::string::npos) continue;
    EXPECT_NE(line.find("[I]"), std::string::npos) << line;
    const long logged = std::stol(line.substr(at + head.size()));
    EXPECT_GE(logged, took - step) << line;
    EXPECT_LE(logged, seen + step) << line;
  }
}

TEST_F(SchedulerTest, PrintCurrentTasksNamesATaskRunningOverOneSecond) {
  ASSERT_EQ(sched_->active(2), 0);
  long tid0 = 0;
  on_worker(0, [&] { tid0 = qel_thread_id(); });
  vexo_test::LogCapture cap;
  Gate gate, started;
  sched_->performExclusive(fn_task("stuck", [&] {
    started.open();
    gate.wait();
  }), 0);
  ASSERT_TRUE(started.wait());
  EXPECT_EQ(sched_->printCurrentTasks(), 0);
  EXPECT_EQ(cap.count("{printCurrentTasks}"), 0u);
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (cap.count("{printCurrentTasks}") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sched_->printCurrentTasks();
  }
  gate.open();
  sched_->stop();  // the stuck task has left the gates before they go
  EXPECT_EQ(cap.count("{printCurrentTasks}\tlongtask|" + std::to_string(tid0) + "|stuck|"), 1u);
}

TEST_F(SchedulerTest, StopRunsWhatWasQueuedAheadAndEndsTheWorkers) {
  ASSERT_EQ(sched_->active(2), 0);
  std::atomic<int> ran{0};
  Gate gate;
  sched_->performExclusive(fn_task("gate", [&] { gate.wait(); }), 0);
  for (int i = 0; i < 5; ++i) sched_->performExclusive(fn_task("ahead", [&] { ++ran; }), 0);
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.open();
  });
  sched_->stop();
  opener.join();
  EXPECT_EQ(ran.load(), 5);
  EXPECT_FALSE(sched_->isActive());
  EXPECT_EQ(sched_->getWorkerCount(), 0);
}

// ---------------------------------------------------------------------------------------------
// A worker busy for long while the others are free: what waits in the shared FIFO is taken by
// the free ones, whichever worker its wake went to. Rows: the number of workers.

class SchedulerBusyWorkerTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    qlg_setlevel(3);
    sched_ = new qel::Scheduler;
    ASSERT_EQ(sched_->active(GetParam()), 0);
  }
  void TearDown() override { sched_->stop(); }

  SmartPtr<qel::Scheduler> sched_;
};

// Worker 0 is held by the test throughout; the others are busy only while the 40 tasks are
// posted, so that the wakes of the 40 go to every worker in rotation, worker 0 included.
TEST_P(SchedulerBusyWorkerTest, TasksPostedWhileAllAreBusyRunOnTheFreeWorkersWhileOneStaysBusy) {
  const int workers = GetParam();
  vexo_test::HeldWorkers busy, brief;
  ASSERT_TRUE(busy.hold(*sched_, 0, 1));
  ASSERT_TRUE(brief.hold(*sched_, 1, workers - 1));
  vexo_test::Countdown ran(40);
  std::mutex m;
  std::vector<int> order;
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(sched_->perform(fn_task("short", [&, i] {
      {
        std::lock_guard<std::mutex> lk(m);
        order.push_back(i);
      }
      ran.done();
    })), 0);
  brief.release();
  if (workers > 1) {
    EXPECT_TRUE(ran.wait(kBound)) << ran.left() << " of 40 tasks waited for the busy worker while "
                                  << workers - 1 << " were free";
    // Posted on a pool whose other workers have nothing to do.
    Gate later;
    ASSERT_EQ(sched_->perform(fn_task("later", [&] { later.open(); })), 0);
    EXPECT_TRUE(later.wait(kBound)) << "a task posted later waited for the busy worker";
  }
  busy.release();
  ASSERT_TRUE(ran.wait());
  if (workers == 1) {
    std::lock_guard<std::mutex> lk(m);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(order[i], i);
  }
}

// Tasks posted for worker 0 by name while it is held, each once the one before has run: their
// wakes go to it, and the free workers, idle by then, take the tasks meanwhile.
TEST_P(SchedulerBusyWorkerTest, TasksPostedForABusyWorkerRunOnTheFreeOnes) {
  const int workers = GetParam();
  vexo_test::HeldWorkers busy;
  ASSERT_TRUE(busy.hold(*sched_, 0, 1));
  std::vector<std::unique_ptr<Gate>> ran;
  for (int i = 0; i < 10; ++i) ran.emplace_back(new Gate);
  int posted = 0;
  bool waited = false;
  while (posted < 10 && !waited) {
    Gate* mine = ran[posted++].get();
    ASSERT_EQ(sched_->perform(fn_task("named", [mine] { mine->open(); }), 0), 0);
    waited = workers > 1 && !mine->wait(kBound);
  }
  EXPECT_FALSE(waited) << "task " << posted - 1 << " waited for the busy worker it was posted for while "
                       << workers - 1 << " were free";
  busy.release();
  for (int i = 0; i < 10; ++i) {
    if (i >= posted) {
      Gate* mine = ran[i].get();
      ASSERT_EQ(sched_->perform(fn_task("named", [mine] { mine->open(); }), 0), 0);
    }
    ASSERT_TRUE(ran[i]->wait()) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Workers, SchedulerBusyWorkerTest, ::testing::Values(1, 2, 4),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

// A task that posts 40 tasks and waits for them: a share of their wakes goes to its own worker,
// which does not come back to them before the task ends. Needs a second worker.
class SchedulerWaitingTaskTest : public SchedulerBusyWorkerTest {};

TEST_P(SchedulerWaitingTaskTest, ATaskThatWaitsForFortyTasksItPostedFinishes) {
  vexo_test::Countdown ran(40);
  Gate finished;
  std::atomic<int> not_run{-1};  // when the waiter gave up or saw them all
  ASSERT_EQ(sched_->perform(fn_task("waiter", [&] {
    for (int i = 0; i < 40; ++i) EXPECT_EQ(sched_->perform(fn_task("short", [&] { ran.done(); })), 0);
    ran.wait(kBound);
    not_run = ran.left();
    finished.open();
  })), 0);
  ASSERT_TRUE(finished.wait());
  EXPECT_EQ(not_run.load(), 0) << "of the 40 tasks, waited for by the task that posted them";
  ASSERT_TRUE(ran.wait());
}

INSTANTIATE_TEST_SUITE_P(Workers, SchedulerWaitingTaskTest, ::testing::Values(2, 4),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

// A task that hands itself back while it runs, as a queue does at the end of its turn.
class HandsItselfBack : public qel::Task {
 public:
  HandsItselfBack(qel::Scheduler* sched, Gate* again) : qel::Task("handback"), sched_(sched), again_(again) {}
  void call() override {
    if (runs_++ == 0) EXPECT_EQ(sched_->perform(SmartPtr<Task>(this), -1), 0);
    else again_->open();
  }

 private:
  qel::Scheduler* sched_;
  Gate* again_;
  int runs_ = 0;  // the runs never overlap: the second is handed over by the first
};

// The worker that runs the task has a long task of its own queued next; its other worker is
// free and runs the task handed back.
TEST_F(SchedulerTest, ATaskHandedBackByItsWorkerDoesNotWaitBehindThatWorkersNextTask) {
  ASSERT_EQ(sched_->active(2), 0);
  vexo_test::HeldWorkers first;
  ASSERT_TRUE(first.hold(*sched_, 0, 1));
  Gate again, next_may_end, next_ended;
  // Its first run is on worker 0, whichever worker a wake would reach first.
  ASSERT_EQ(sched_->performExclusive(SmartPtr<Task>(new HandsItselfBack(sched_.get(), &again)), 0), 0);
  // Queued on worker 0 behind the task: worker 0 takes both at once.
  ASSERT_EQ(sched_->performExclusive(fn_task("next", [&] {
    next_may_end.wait();
    next_ended.open();
  }), 0), 0);
  first.release();
  EXPECT_TRUE(again.wait(kBound)) << "the task handed back waited for its worker's next task";
  next_may_end.open();
  // The gates live on this stack: the worker's task is done with them before they go.
  ASSERT_TRUE(next_ended.wait());
}

// A task may stop its own pool, or drop the last reference to it; the pool must neither wait for
// the worker running that task nor reach into freed state once the task returns. Tasks queued
// behind it (private ones and wakes for shared ones) are in the same batch.
TEST(SchedulerSelfStopTest, ATaskStopsOrReleasesItsOwnSchedulerAndItsWorkerEnds) {
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "last reference dropped on the worker" : "stop() called on the worker");
    SmartPtr<qel::Scheduler> sched(new qel::Scheduler);
    ASSERT_EQ(sched->active(2), 0);
    Gate hold, finished;
    std::atomic<long> tid{0};
    ASSERT_EQ(sched->performExclusive(fn_task("hold", [&] { hold.wait(); }), 0), 0);
    SmartPtr<qel::Scheduler> carried = sched;
    ASSERT_EQ(sched->performExclusive(fn_task("stopper", [&, carried]() mutable {
      tid = qel_thread_id();
      if (release) carried = nullptr;
      else carried->stop();
      finished.open();
    }), 0), 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(sched->perform(fn_task("behind", [] {}), 0), 0);
    carried = nullptr;
    if (release) sched = nullptr;
    hold.open();
    ASSERT_TRUE(finished.wait());
    const std::string entry = "/proc/self/task/" + std::to_string(tid.load());
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (access(entry.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_NE(access(entry.c_str(), F_OK), 0) << "the worker thread is still running";
    if (sched) {
      EXPECT_FALSE(sched->isActive());
      sched->stop();
    }
  }
}

}  // namespace
