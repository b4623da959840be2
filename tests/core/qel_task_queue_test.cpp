// Serial task queues on their own scheduler instances.
#include "qel/qel_task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qel/qel_log.h"
#include "qel/qel_process.h"
#include "qel/qel_tss.h"
#include "support/gate.h"
#include "support/log_capture.h"

namespace {

using vexo_test::Gate;
using vexo_test::Journal;

using qel::SmartPtr;
using qel::Task;
using qel::TaskQueue;

// Upper limit for the polling loops below, so a broken queue fails a test instead of hanging it.
const auto kBound = std::chrono::seconds(10);

using vexo_test::fn_task;

// What ran, in order, across threads.
class TaskQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qlg_setlevel(0);
    // The scheduler starts without workers; each test calls active() with the number it needs, or
    // leaves it out to see a hand-over refused.
    sched_ = new qel::Scheduler;
  }
  void TearDown() override { sched_->stop(); }

  // Holds the single worker until the returned gate opens.
  void block_worker(Gate& gate) {
    // Returning only after the task has started guarantees that the worker is occupied, so
    // whatever is submitted next piles up in a known order. The caller's gate must outlive the
    // task.
    Gate started;
    ASSERT_EQ(sched_->performExclusive(fn_task("gate", [&] {
      started.open();
      gate.wait();
    }), 0), 0);
    ASSERT_TRUE(started.wait());
  }
  // Waits until everything submitted to the shared FIFO before this call has been taken.
  void drain() {
    // With a single worker, earlier entries have also finished by then. A queue that yields after
    // a full batch goes behind this task, so its later turns are not covered.
    Gate done;
    ASSERT_EQ(sched_->perform(fn_task("drain", [&] { done.open(); })), 0);
    ASSERT_TRUE(done.wait());
  }

  SmartPtr<qel::Scheduler> sched_;
};

// The number of tasks a queue may run per turn, how many are delegated to it, how many go straight
// to the scheduler, and the journal expected from the mix.
struct BatchCase {
  unsigned batch;
  int tasks;
  int foreign;
  std::vector<std::string> expected;
};

// The upper end is excluded: seq("T", 0, 3) gives T0, T1, T2.
std::vector<std::string> seq(const char* prefix, int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i < to; ++i) v.push_back(prefix + std::to_string(i));
  return v;
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> v;
  for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

class TaskQueueBatchTest : public TaskQueueTest, public ::testing::WithParamInterface<BatchCase> {};

// One gated worker: the queue's first turn and the foreign tasks wait in the shared FIFO; after
// each batch the queue goes to the back of it.
TEST_P(TaskQueueBatchTest, TurnsRunABatchThenYieldToOtherWork) {
  const BatchCase& c = GetParam();
  ASSERT_EQ(sched_->active(1), 0);
  SmartPtr<TaskQueue> q(new TaskQueue(sched_, c.batch, "batched"));
  Journal journal;
  Gate gate;
  // The worker is held before anything is delegated, so the whole FIFO order is fixed before the
  // first task runs.
  block_worker(gate);
  // The first delegate hands the queue over, which puts its turn ahead of the foreign tasks; the
  // later ones join the same waiting turn.
  for (int i = 0; i < c.tasks; ++i)
    ASSERT_EQ(q->delegate(false, "step", [&journal, i] { journal.add("T" + std::to_string(i)); }), 0);
  for (int i = 0; i < c.foreign; ++i)
    ASSERT_EQ(sched_->perform(fn_task("foreign", [&journal, i] { journal.add("X" + std::to_string(i)); })), 0);
  EXPECT_EQ(q->try_queue_length(), c.tasks);
  gate.open();
  auto deadline = std::chrono::steady_clock::now() + kBound;
  // Polls the journal because a single drain could overtake a queue that has just yielded. The
  // drain afterwards lets the last turn end before length and name are read.
  while (journal.entries().size() < c.expected.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  drain();
  EXPECT_EQ(journal.entries(), c.expected);
  EXPECT_EQ(q->try_queue_length(), 0);
  EXPECT_STREQ(q->name(), "step");  // named after the last task it ran
}

// With batch 10 and 25 tasks, T0 to T9 run, the queue goes behind X0, and then T10 to T24 follow
// in two turns with nothing left between them. With batch 1 both foreign tasks pass after T0. In
// the last case the batch size equals the task count, so one turn empties the queue.
INSTANTIATE_TEST_SUITE_P(
    Batches, TaskQueueBatchTest,
    ::testing::Values(BatchCase{10, 25, 1, concat({seq("T", 0, 10), {"X0"}, seq("T", 10, 25)})},
                      BatchCase{1, 3, 2, {"T0", "X0", "X1", "T1", "T2"}},
                      BatchCase{10, 10, 1, concat({seq("T", 0, 10), {"X0"}})}));

TEST_F(TaskQueueTest, ProducersOnManyThreadsKeepTheirOrderAndTasksNeverOverlap) {
  // Two workers are needed to make an overlap possible at all; with one, the check could not fail.
  ASSERT_EQ(sched_->active(2), 0);
  SmartPtr<TaskQueue> q(new TaskQueue(sched_, 10, nullptr));
  EXPECT_STREQ(q->name(), "TaskQueue");
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::vector<int> last(4, -1);  // written only by the queue's tasks, which never overlap
  std::atomic<int> out_of_order{0};
  std::atomic<int> done{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < 2000; ++i)
        EXPECT_EQ(q->delegate(false, "ordered", [&, p, i] {
          // fetch_add returns the earlier value, so anything but 0 means another task of this
          // queue is still inside.
          if (running.fetch_add(1) != 0) ++overlaps;
          // Order is checked per producer only, since the interleaving between producers is
          // arbitrary. The initial -1 makes task 0 fit the same test.
          if (last[p] != i - 1) ++out_of_order;
          last[p] = i;
          running.fetch_sub(1);
          ++done;
        }), 0);
      qel::Tss::releaseGlobal();
    });
  for (auto& t : producers) t.join();
  // A waited delegate queues behind everything delegated before it.
  int seen = -1;
  // Waiting makes it valid to capture the plain local by reference and read it next; 4 producers
  // of 2000 tasks give 8000.
  ASSERT_EQ(q->delegate(true, "check", [&] { seen = done.load(); }), 0);
  EXPECT_EQ(seen, 8000);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(out_of_order.load(), 0);
}

TEST_F(TaskQueueTest, WaitedDelegateSeesTheTaskEffectsAndRunsOnAWorker) {
  ASSERT_EQ(sched_->active(2), 0);
  SmartPtr<TaskQueue> q(new TaskQueue(sched_, 10, "waited"));
  long ran_on = 0;
  std::string result = "unset";
  ASSERT_EQ(q->delegate(true, "fill", [&] {
    ran_on = qel_thread_id();
    result = "filled";
  }), 0);
  EXPECT_EQ(result, "filled");
  EXPECT_NE(ran_on, qel_thread_id());
}

// A queue whose scheduler has no worker refuses the task instead of keeping it for ever, and
// hands itself over again once the scheduler can take it.
TEST_F(TaskQueueTest, RefusedHandOverIsReportedAndDoesNotStallTheQueue) {
  SmartPtr<TaskQueue> q(new TaskQueue(sched_, 10, "refused"));
  bool ran = false;
  EXPECT_EQ(q->delegate(true, "lost", [&] { ran = true; }), -1);  // returns at once
  EXPECT_EQ(q->delegate(false, "lost", [&] { ran = true; }), -1);
  EXPECT_FALSE(ran);
  EXPECT_EQ(q->try_queue_length(), 0);
  ASSERT_EQ(sched_->active(1), 0);
  // Succeeds only if the refused attempts did not leave the queue believing that a turn is still
  // pending.
  ASSERT_EQ(q->delegate(true, "works", [&] { ran = true; }), 0);
  EXPECT_TRUE(ran);
}

// The scheduler stops while the queue still has tasks after a full batch: the queue cannot hand
// itself over, and the next delegate after a restart takes the left-over tasks along.
TEST_F(TaskQueueTest, TasksLeftByAStoppedSchedulerRunOnTheNextDelegate) {
  ASSERT_EQ(sched_->active(1), 0);
  // A batch of 1 ends the turn after "first", so "second" needs a new hand-over, which the stopped
  // scheduler refuses.
  SmartPtr<TaskQueue> q(new TaskQueue(sched_, 1, "leftover"));
  Journal journal;
  Gate gate, first_started;
  ASSERT_EQ(q->delegate(false, "first", [&] {
    journal.add("first");
    first_started.open();
    gate.wait();
  }), 0);
  ASSERT_EQ(q->delegate(false, "second", [&] { journal.add("second"); }), 0);
  ASSERT_TRUE(first_started.wait());
  // stop() waits for the worker, which waits for the gate, so calling it on this thread would
  // deadlock.
  std::thread stopper([&] { sched_->stop(); });
  // stop() empties the worker list before it waits for the worker to end.
  auto deadline = std::chrono::steady_clock::now() + kBound;
  // The gate must stay shut until the worker list is empty; opened earlier, the queue could still
  // hand itself over and run "second".
  while (sched_->isActive() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  gate.open();
  stopper.join();
  EXPECT_EQ(journal.entries(), std::vector<std::string>({"first"}));
  EXPECT_EQ(q->try_queue_length(), 1);
  ASSERT_EQ(sched_->active(1), 0);
  // The left-over task keeps its place in front: "second" runs before "third", each in its own
  // turn.
  ASSERT_EQ(q->delegate(true, "third", [&] { journal.add("third"); }), 0);
  EXPECT_EQ(journal.entries(), std::vector<std::string>({"first", "second", "third"}));
}

TEST_F(TaskQueueTest, PausedQueueAcceptsButRunsNothingUntilResumed) {
  ASSERT_EQ(sched_->active(1), 0);
  SmartPtr<TaskQueue> q(new TaskQueue(sched_, 10, "paused"));
  EXPECT_EQ(q->resume(), 0);  // not paused: nothing handed over
  q->pause();
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(q->delegate(false, "held", [&] { ++ran; }), 0);
  drain();  // a turn handed over before this would have run first
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(q->try_queue_length(), 3);
  EXPECT_EQ(q->resume(), 0);
  // Queued behind the three held tasks, so its return proves that they have run.
  ASSERT_EQ(q->delegate(true, "after", [] {}), 0);
  EXPECT_EQ(ran.load(), 3);
}

TEST_F(TaskQueueTest, PauseEndsARunningTurnAtTheNextTaskBoundary) {
  ASSERT_EQ(sched_->active(1), 0);
  SmartPtr<TaskQueue> q(new TaskQueue(sched_, 10, "pausing"));
  Gate gate, started;
  std::atomic<int> ran{0};
  q->delegate(false, "first", [&] {
    started.open();
    gate.wait();
  });
  for (int i = 0; i < 4; ++i) q->delegate(false, "rest", [&] { ++ran; });
  ASSERT_TRUE(started.wait());
  // Pausing must come before the gate opens. The batch of 10 would otherwise let the same turn go
  // on through the four remaining tasks.
  q->pause();
  gate.open();
  drain();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(q->try_queue_length(), 4);
  EXPECT_EQ(q->resume(), 0);
  q->delegate(true, "sync", [] {});
  EXPECT_EQ(ran.load(), 4);
}

// Released objects record the thread that destroyed them.
class Released : public qel::Object {
 public:
  Released(std::atomic<int>* dead, std::atomic<long>* tid) : dead_(dead), tid_(tid) {}
  ~Released() override {
    // The thread id is stored before the count goes up, so a reader who sees the new count also
    // finds an id.
    tid_->store(qel_thread_id());
    ++*dead_;
  }

 private:
  std::atomic<int>* dead_;
  std::atomic<long>* tid_;
};

TEST_F(TaskQueueTest, IdleQueueStartsAReleaseTurnAtTheTenthObjectOnly) {
  ASSERT_EQ(sched_->active(1), 0);
  SmartPtr<TaskQueue> q(new TaskQueue(sched_, 10, "release"));
  std::atomic<int> dead{0};
  std::atomic<long> tid{0};
  // The return value is the number of objects now waiting, this one included; the first nine start
  // no turn.
  for (int i = 1; i <= 9; ++i) EXPECT_EQ(q->delegateRelease(new Released(&dead, &tid)), i);
  drain();
  EXPECT_EQ(dead.load(), 0);
  Gate gate;
  block_worker(gate);
  EXPECT_EQ(q->delegateRelease(new Released(&dead, &tid)), 10);
  // Added while the turn started by the tenth object is still held behind the gate, so that turn
  // frees all 11.
  EXPECT_EQ(q->delegateRelease(new Released(&dead, &tid)), 11);
  gate.open();
  drain();
  EXPECT_EQ(dead.load(), 11);
  EXPECT_NE(tid.load(), qel_thread_id());
  // A task delegated right after a release turn is handed over runs once, in its own order.
  std::atomic<int> ran{0};
  Gate gate2;
  block_worker(gate2);
  // Ten more objects reach the threshold again and bring the total to 21.
  for (int i = 1; i <= 10; ++i) q->delegateRelease(new Released(&dead, &tid));
  q->delegate(false, "after_release", [&] { ++ran; });
  gate2.open();
  ASSERT_EQ(q->delegate(true, "sync", [] {}), 0);
  // Lets any surplus turn finish too, so that a task run twice would show in the count.
  drain();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(dead.load(), 21);
}

TEST_F(TaskQueueTest, ExceptionsOfPlainTasksAreLoggedAndTheTurnGoesOn) {
  ASSERT_EQ(sched_->active(1), 0);
  SmartPtr<TaskQueue> q(new TaskQueue(sched_, 10, "throwing"));
  vexo_test::LogCapture cap;
  // A standard exception is logged with the task's name and its what() text; any other thrown type
  // gets a fixed text after the name.
  q->delegateTask(fn_task("parse", [] { throw std::runtime_error("bad digit"); }));
  q->delegateTask(fn_task("odd", [] { throw 1; }));
  bool after = false;
  // Waiting for a later task ensures that both throwing tasks are done and logged before the
  // capture is searched.
  ASSERT_EQ(q->delegate(true, "after", [&] { after = true; }), 0);
  EXPECT_TRUE(after);
  EXPECT_EQ(cap.count("{call}\t" + vexo_test::assertion_text("libsrc/libqel/core/qel_task_queue", 62,
                                                             "parse exception:bad digit")),
            1u);
  EXPECT_EQ(cap.count("{call}\t" + vexo_test::assertion_text("libsrc/libqel/core/qel_task_queue", 66,
                                                             "odd unknow exception")),
            1u);
}

TEST_F(TaskQueueTest, AttachMovesWaitingTasksAndForwardsLaterOnes) {
  ASSERT_EQ(sched_->active(1), 0);
  SmartPtr<TaskQueue> q(new TaskQueue(sched_, 10, "source"));
  SmartPtr<TaskQueue> proxy(new TaskQueue(sched_, 10, "proxy"));
  SmartPtr<TaskQueue> other(new TaskQueue(sched_, 10, "other"));
  Journal journal;
  // Keeps "a" and "b" waiting in the source, so that attach has something to move.
  q->pause();
  q->delegate(false, "a", [&] { journal.add("a"); });
  q->delegate(false, "b", [&] { journal.add("b"); });
  q->attach(proxy);
  EXPECT_EQ(q->try_queue_length(), 0);
  vexo_test::LogCapture cap;
  q->attach(other);  // the first proxy stays
  EXPECT_EQ(cap.count("{attach}\t" + vexo_test::assertion_text("libsrc/libqel/core/qel_task_queue", 156,
                                                               "proxy_ptr_ == 0")),
            1u);
  // Delegated to the source but run by the proxy, which is not paused, behind the two moved tasks.
  ASSERT_EQ(q->delegate(true, "c", [&] { journal.add("c"); }), 0);
  EXPECT_EQ(journal.entries(), std::vector<std::string>({"a", "b", "c"}));
  // A queue takes the name of the last task it ran, which shows that "c" ran on the proxy.
  EXPECT_STREQ(proxy->name(), "c");
}

TEST_F(TaskQueueTest, QueueLivesUntilItsPendingTasksHaveRun) {
  ASSERT_EQ(sched_->active(1), 0);
  Gate gate;
  block_worker(gate);
  std::atomic<int> ran{0};
  {
    SmartPtr<TaskQueue> q(new TaskQueue(sched_, 10, "orphan"));
    // The test's only reference ends with this scope, so the pending turn has to keep the queue
    // alive. Five tasks fit in one batch of 10, which is why a single drain suffices.
    for (int i = 0; i < 5; ++i) q->delegate(false, "late", [&] { ++ran; });
  }
  gate.open();
  drain();
  EXPECT_EQ(ran.load(), 5);
}

TEST_F(TaskQueueTest, DestroyingAQueueDropsPlainTasksWithoutRunningThem) {
  std::atomic<int> ran{0};
  std::atomic<int> dead{0};
  std::atomic<long> tid{0};
  {
    SmartPtr<TaskQueue> q(new TaskQueue(sched_, 10, "dropped"));
    // No worker was started and the queue is paused, so only its destruction at the end of the
    // scope can dispose of the two entries: the task is dropped unrun, the released object is
    // still deleted.
    q->pause();
    q->delegateTask(fn_task("never", [&] { ++ran; }));
    q->delegateRelease(new Released(&dead, &tid));
  }
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(dead.load(), 1);
}

}  // namespace
