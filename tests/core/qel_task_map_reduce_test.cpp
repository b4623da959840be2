// Tests of qel::TaskMapReduce over task queues on a running scheduler: which workers run a map
// step and in which order they are handed out, the reduce step's count, and refusals.
#include "qel/qel_task_map_reduce.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "qel/qel_task_queue.h"
#include "support/wait_for.h"

namespace {

using qel::SmartPtr;
using qel::TaskQueue;

// A queue that records the order in which tasks are handed to it.
class RecordingQueue : public TaskQueue {
 public:
  RecordingQueue(const SmartPtr<qel::Scheduler>& s, int index, std::vector<int>* handed, std::mutex* mu)
      : TaskQueue(s, 10, nullptr), index_(index), handed_(handed), mu_(mu) {}
  int delegateTask(const SmartPtr<qel::Task>& task) override {
    {
      std::lock_guard<std::mutex> lock(*mu_);
      handed_->push_back(index_);
    }
    // As a queue whose scheduler has no worker left.
    if (refuse) return -1;
    return TaskQueue::delegateTask(task);
  }
  std::atomic<bool> refuse{false};

 private:
  int index_;
  std::vector<int>* handed_;
  std::mutex* mu_;
};

class TaskMapReduceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sched_ = new qel::Scheduler;
    ASSERT_EQ(sched_->active(4), 0);
    for (int i = 0; i < 16; ++i) queues_[i] = new RecordingQueue(sched_, i, &handed_, &mu_);
  }
  void TearDown() override { sched_->stop(); }

  SmartPtr<qel::Scheduler> sched_;
  SmartPtr<RecordingQueue> queues_[16];
  std::mutex mu_;
  std::vector<int> handed_;  // under mu_
};

// What one mapReduce call did: the map steps as they ran, the lists they were given, and the
// reduce step (how often, with which count, after how many map steps).
struct Observed {
  std::mutex mu;  // guards mapped and lists
  std::vector<int> mapped;
  std::vector<std::vector<int>> lists;
  std::atomic<int> reduced{0};
  std::atomic<size_t> reduce_count{0};
  std::atomic<int> maps_before_reduce{-1};

  qel::TaskMapReduce<RecordingQueue>::map_fn map() {
    return [this](int i, const std::vector<int>& list) {
      std::lock_guard<std::mutex> lock(mu);
      mapped.push_back(i);
      lists.push_back(list);
    };
  }
  qel::TaskMapReduce<RecordingQueue>::reduce_fn reduce() {
    return [this](size_t n) {
      {
        std::lock_guard<std::mutex> lock(mu);
        maps_before_reduce = static_cast<int>(mapped.size());
      }
      reduce_count = n;
      ++reduced;
    };
  }
};

struct Case {
  std::vector<int> indices;
  std::vector<int> workers;  // expected, in hand-over order
};

TEST_F(TaskMapReduceTest, EachWorkerOfTheListMapsOnceThenOneReduce) {
  const Case cases[] = {{{3, 3, 3}, {3}}, {{0, 15, 7, 0}, {0, 7, 15}}, {{5}, {5}}};
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      handed_.clear();
    }
    Observed seen;
    SmartPtr<qel::TaskMapReduce<RecordingQueue>> mr(
        new qel::TaskMapReduce<RecordingQueue>(queues_, 16, std::vector<int>(c.indices)));
    ASSERT_EQ(mr->mapReduce(seen.map(), seen.reduce()), 0);
    mr = nullptr;
    ASSERT_TRUE(vexo_test::waitFor([&] { return seen.reduced.load() == 1; }));
    std::lock_guard<std::mutex> lock(seen.mu);
    EXPECT_EQ(seen.reduce_count.load(), c.workers.size());
    EXPECT_EQ(seen.maps_before_reduce.load(), static_cast<int>(c.workers.size()));
    std::vector<int> sorted = seen.mapped;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, c.workers);
    for (const auto& l : seen.lists) EXPECT_EQ(l, c.indices);
    std::lock_guard<std::mutex> hl(mu_);
    EXPECT_EQ(handed_, c.workers);
  }
  EXPECT_EQ(std::count(handed_.begin(), handed_.end(), -1), 0);
}

// A worker that refuses its map step counts as done: the others map, and the reduce step, whose
// caller waits for it, still runs once, after them.
TEST_F(TaskMapReduceTest, AWorkerThatRefusesStillLetsTheReduceStepRunOnce) {
  queues_[4]->refuse = true;
  Observed seen;
  SmartPtr<qel::TaskMapReduce<RecordingQueue>> mr(
      new qel::TaskMapReduce<RecordingQueue>(queues_, 16, std::vector<int>{9, 4, 1}));
  ASSERT_EQ(mr->mapReduce(seen.map(), seen.reduce()), 0);
  mr = nullptr;
  ASSERT_TRUE(vexo_test::waitFor([&] { return seen.reduced.load() == 1; }));
  std::lock_guard<std::mutex> lock(seen.mu);
  std::sort(seen.mapped.begin(), seen.mapped.end());
  EXPECT_EQ(seen.mapped, std::vector<int>({1, 9}));
  EXPECT_EQ(seen.maps_before_reduce.load(), 2);
  EXPECT_EQ(seen.reduce_count.load(), 3u);
  EXPECT_EQ(seen.reduced.load(), 1);
}

TEST_F(TaskMapReduceTest, RefusesWithoutHandingOutAnything) {
  const std::vector<std::vector<int>> refused = {{16}, {}, {2, -1}, {0, 16, 3}};
  for (const auto& indices : refused) {
    bool ran = false;
    SmartPtr<qel::TaskMapReduce<RecordingQueue>> mr(
        new qel::TaskMapReduce<RecordingQueue>(queues_, 16, std::vector<int>(indices)));
    EXPECT_EQ(mr->mapReduce([&](int, const std::vector<int>&) { ran = true; }, [&](size_t) { ran = true; }),
              static_cast<int>(0x8101000E));
    EXPECT_FALSE(ran);
  }
  SmartPtr<qel::TaskMapReduce<RecordingQueue>> none(new qel::TaskMapReduce<RecordingQueue>(nullptr, 16, {1}));
  EXPECT_EQ(none->mapReduce([](int, const std::vector<int>&) {}, [](size_t) {}), static_cast<int>(0x8101000E));
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_TRUE(handed_.empty());
}

}  // namespace
