#include "qel/qel_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(MutexTest, RecursiveHolderMustReleaseTwiceBeforeAnotherThreadGetsIt) {
  qel::Mutex m;
  m.acquire();
  EXPECT_TRUE(m.try_acquire());
  std::atomic<bool> other_got{false};
  auto try_other = [&] { std::thread t([&] {
                           if (m.try_acquire()) {
                             other_got = true;
                             m.release();
                           }
                         });
                         t.join(); };
  try_other();
  EXPECT_FALSE(other_got);
  m.release();
  try_other();
  EXPECT_FALSE(other_got);
  m.release();
  try_other();
  EXPECT_TRUE(other_got);
}

TEST(MutexTest, GuardSerialisesIncrements) {
  qel::Mutex m;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        qel::Guard<qel::Mutex> g(m);
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
}

TEST(MutexReadWriteTest, WriterExcludesReaders) {
  qel::MutexReadWrite rw;
  int value = 0;
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t == 0) {
          qel::GuardWrite<qel::MutexReadWrite> g(rw);
          value = 1;
          value = 0;
        } else {
          qel::GuardRead<qel::MutexReadWrite> g(rw);
          if (value != 0) bad = true;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad);
}

TEST(SemaphoreTest, CountsReleasesAndTries) {
  qel::Semaphore s(0);
  EXPECT_FALSE(s.try_acquire());
  s.release();
  EXPECT_TRUE(s.try_acquire());
  EXPECT_FALSE(s.try_acquire());
  // A release before the matching acquire is kept.
  s.release();
  s.acquire();
  EXPECT_FALSE(s.try_acquire());
}

TEST(SemaphoreTest, WakesAWaiterOnAnotherThread) {
  qel::Semaphore s(0);
  int payload = 0;
  std::thread t([&] {
    payload = 42;
    s.release();
  });
  s.acquire();
  EXPECT_EQ(payload, 42);
  t.join();
}

TEST(AtomicLongTest, IncrementsFromManyThreadsLoseNothing) {
  qel::AtomicLong n(5);
  EXPECT_EQ(++n, 6);
  EXPECT_EQ(n.value(), 6);
  EXPECT_EQ(--n, 5);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) ++n;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(n.value(), 80005);
}

TEST(MutexNullTest, GuardHasNoEffect) {
  qel::MutexNull m;
  qel::Guard<qel::MutexNull> a(m);
  qel::Guard<qel::MutexNull> b(m);
  SUCCEED();
}

}  // namespace
