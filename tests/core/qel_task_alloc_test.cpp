// The recycling allocator of delegated tasks: blocks freed on one thread come back to another,
// every size keeps its whole extent, exiting threads give their blocks back, and a fork while
// other threads use the allocator leaves it usable in the child.
#include <gtest/gtest.h>

#include <string.h>

#include <array>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "qel/qel_log.h"
#include "qel/qel_task.h"
#include "qel/qel_task_queue.h"
#include "qel/qel_tss.h"
#include "support/child_process.h"
#include "support/gate.h"

namespace {

using qel::task_alloc;
using qel::task_free;

// Allocates n blocks of size on a thread of its own.
std::vector<void*> alloc_on_thread(size_t n, size_t size) {
  std::vector<void*> blocks;
  std::thread([&] {
    for (size_t i = 0; i < n; ++i) blocks.push_back(task_alloc(size));
  }).join();
  return blocks;
}

void free_on_thread(const std::vector<void*>& blocks, size_t size) {
  std::thread([&] {
    for (void* p : blocks) task_free(p, size);
  }).join();
}

TEST(TaskAllocTest, BlocksFreedOnOneThreadAreReusedByAnother) {
  // A producer allocates, a worker frees, and the exiting threads give their blocks back: the
  // next producer is served from those blocks instead of new memory.
  const size_t kSize = 120;
  const size_t kCount = 1024;
  std::vector<void*> first = alloc_on_thread(kCount, kSize);
  free_on_thread(first, kSize);
  std::vector<void*> second = alloc_on_thread(kCount, kSize);
  std::set<void*> before(first.begin(), first.end());
  size_t reused = 0;
  for (void* p : second) reused += before.count(p);
  EXPECT_GE(reused, kCount / 2);
  free_on_thread(second, kSize);
}

TEST(TaskAllocTest, EverySizeKeepsItsWholeExtentAcrossThreads) {
  // Sizes at and around each class edge and beyond the pooled range; each block is filled
  // whole, freed on another thread, and handed out again while its neighbours are still full.
  const size_t sizes[] = {1, 31, 32, 33, 64, 96, 128, 200, 255, 256, 257, 1000, 4096};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    std::vector<void*> blocks = alloc_on_thread(300, size);
    for (size_t i = 0; i < blocks.size(); ++i) memset(blocks[i], static_cast<int>(i & 0xff), size);
    std::vector<void*> half(blocks.begin(), blocks.begin() + 150);
    free_on_thread(half, size);
    std::vector<void*> again = alloc_on_thread(150, size);
    for (void* p : again) memset(p, 0xab, size);
    for (size_t i = 150; i < blocks.size(); ++i) {
      const unsigned char* b = static_cast<const unsigned char*>(blocks[i]);
      for (size_t k = 0; k < size; ++k) ASSERT_EQ(b[k], static_cast<unsigned char>(i & 0xff));
    }
    std::vector<void*> rest(blocks.begin() + 150, blocks.end());
    free_on_thread(rest, size);
    free_on_thread(again, size);
  }
}

TEST(TaskAllocTest, ForkWhileOtherThreadsAllocateLeavesTheChildUsable) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's own runtime may hang a child forked while other threads run.
  GTEST_SKIP() << "fork of a multi-threaded process under ThreadSanitizer";
#endif
  // Once both busy threads have primed, they only exchange recycled blocks and never call the
  // process allocator, so a fork cannot catch them holding one of its locks (a sanitizer's
  // allocator is not fork-safe); only the task allocator's own locks are at stake. A thread calls
  // malloc only when its own lists and the shared stacks are all empty, which needs every block
  // elsewhere: at most 199 + 200 held by the two threads and 64 + 63 in the other's lists. The
  // blocks primed here are more than that, and recycled blocks never go back to malloc.
  const int kHeld = 200;
  const int kPrimed = 600;
  std::atomic<bool> stop{false};
  std::atomic<int> warm{0};
  std::vector<std::thread> busy;
  for (int t = 0; t < 2; ++t)
    busy.emplace_back([&] {
      std::vector<void*> blocks;
      blocks.reserve(kPrimed);
      for (int i = 0; i < kPrimed; ++i) blocks.push_back(task_alloc(64));
      for (void* p : blocks) task_free(p, 64);
      blocks.clear();
      ++warm;
      while (!stop.load()) {
        for (int i = 0; i < kHeld; ++i) blocks.push_back(task_alloc(64));
        for (void* p : blocks) task_free(p, 64);
        blocks.clear();
      }
    });
  while (warm.load() < 2) std::this_thread::yield();
  for (int round = 0; round < 5; ++round) {
    int status = vexo_test::run_in_child(
        [] {
          // Enough blocks to pass through the shared stacks in both directions; kept on the stack,
          // so the child calls malloc only where the task allocator itself needs more blocks.
          void* blocks[1000];
          for (void*& p : blocks) p = task_alloc(64);
          for (void* p : blocks) task_free(p, 64);
          for (void*& p : blocks) p = task_alloc(64);
          for (void* p : blocks) task_free(p, 64);
        },
        20);
    EXPECT_EQ(status, 0);
  }
  stop.store(true);
  for (auto& t : busy) t.join();
}

// Counts the callables destroyed, to show each task is freed once whatever its size.
struct Tally {
  std::atomic<int> ran{0};
  std::atomic<int> destroyed{0};
};

template <size_t N>
struct Payload {
  Tally* tally;
  std::array<char, N> bytes;
  explicit Payload(Tally* t) : tally(t) { bytes.fill(static_cast<char>(N & 0x7f)); }
  Payload(Payload&& o) noexcept : tally(o.tally), bytes(o.bytes) { o.tally = nullptr; }
  ~Payload() {
    if (tally) tally->destroyed.fetch_add(1);
  }
};

TEST(TaskAllocTest, TasksOfEverySizeFromManyProducersRunAndDieOnce) {
  qlg_setlevel(3);
  qel::SmartPtr<qel::Scheduler> sched(new qel::Scheduler);
  ASSERT_EQ(sched->active(2), 0);
  qel::SmartPtr<qel::TaskQueue> queue(new qel::TaskQueue(sched, 10, "alloc"));
  Tally tally;
  const int kPerProducer = 3000;
  const int kProducers = 4;
  std::vector<std::thread> producers;
  for (int t = 0; t < kProducers; ++t)
    producers.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) {
        int ret;
        switch (i % 3) {
          case 0: {
            Payload<8> p(&tally);
            ret = queue->delegate(false, "small", [p = std::move(p)] {
              if (p.bytes[0] == 8) p.tally->ran.fetch_add(1);
            });
            break;
          }
          case 1: {
            Payload<150> p(&tally);
            ret = queue->delegate(false, "medium", [p = std::move(p)] {
              if (p.bytes[149] == 150 - 128) p.tally->ran.fetch_add(1);
            });
            break;
          }
          default: {
            Payload<600> p(&tally);
            ret = queue->delegate(false, "large", [p = std::move(p)] {
              if (p.bytes[599] == 600 % 128) p.tally->ran.fetch_add(1);
            });
            break;
          }
        }
        ASSERT_EQ(ret, 0);
      }
      qel::Tss::releaseGlobal();
    });
  for (auto& t : producers) t.join();
  ASSERT_EQ(queue->delegate(true, "drain", [] {}), 0);
  EXPECT_EQ(tally.ran.load(), kPerProducer * kProducers);
  EXPECT_EQ(tally.destroyed.load(), kPerProducer * kProducers);
  sched->stop();
  qel::Tss::releaseGlobal();
}

// A callable whose captures need more than the usual alignment keeps it inside its task.
TEST(TaskAllocTest, AnOverAlignedCallableRunsAtItsAlignment) {
  qlg_setlevel(3);
  qel::SmartPtr<qel::Scheduler> sched(new qel::Scheduler);
  ASSERT_EQ(sched->active(1), 0);
  qel::SmartPtr<qel::TaskQueue> queue(new qel::TaskQueue(sched, 10, "aligned"));
  struct alignas(128) Wide {
    char bytes[128] = {};
  };
  for (int i = 0; i < 20; ++i) {
    Wide wide;
    uintptr_t seen = 1;
    ASSERT_EQ(queue->delegate(true, "wide", [wide, &seen] { seen = reinterpret_cast<uintptr_t>(&wide); }), 0);
    EXPECT_EQ(seen % 128, 0u) << i;
  }
  sched->stop();
  qel::Tss::releaseGlobal();
}

}  // namespace
