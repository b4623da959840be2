/*
 * Checks the locks, semaphore and counter from qel_sync.h in two ways. Some tests step through
 * states on one thread, using try_acquire to see whether a lock or count is free. Others let
 * several threads contend over plain variables and compare the final value with the exact expected
 * one, so a lost update or an overlap shows up as a mismatch.
 */
#include "qel/qel_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(MutexTest, RecursiveHolderMustReleaseTwiceBeforeAnotherThreadGetsIt) {
  qel::Mutex m;
  m.acquire();
  EXPECT_TRUE(m.try_acquire());
  std::atomic<bool> other_got{false};
  // The holder can always take the lock again, so the probe needs a thread of its own; the join
  // makes its result readable afterwards.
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
  // A plain long, protected by the guard alone: 8 threads of 10000 increments must give exactly
  // 80000.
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
          // The value is nonzero only while the write lock is held, so a reader that sees 1
          // overlapped the writer.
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
  // Not atomic: the release after the write and the acquire before the read are what order the
  // two.
  int payload = 0;
  std::thread t([&] {
    payload = 42;
    s.release();
  });
  s.acquire();
  EXPECT_EQ(payload, 42);
  t.join();
}

// A waiter first polls, then sleeps, depending on how long its recent waits took: releases that
// come at once and releases that come after a pause must each end exactly one acquire, whichever
// way the waiter was waiting.
TEST(SemaphoreTest, PingPongWithShortAndLongWaitsLosesNoCount) {
  qel::Semaphore ping(0), pong(0);
  std::atomic<int> turn{0};
  const int kRounds = 600;
  std::thread peer([&] {
    for (int i = 0; i < kRounds; ++i) {
      ping.acquire();
      // Odd values come from the main thread and even ones from the peer: round 0 uses 1 then 2,
      // round 1 uses 3 then 4.
      EXPECT_EQ(turn.load(), 2 * i + 1);
      turn.store(2 * i + 2);
      // Every 50th answer comes late enough that the waiter has given up polling.
      if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      pong.release();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    turn.store(2 * i + 1);
    ping.release();
    pong.acquire();
    ASSERT_EQ(turn.load(), 2 * i + 2);
  }
  peer.join();
  // A leftover count would mean that one release had satisfied two acquires.
  EXPECT_FALSE(ping.try_acquire());
  EXPECT_FALSE(pong.try_acquire());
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
  // A second guard on the same object would hang here if the first really held a non-recursive
  // lock.
  qel::Guard<qel::MutexNull> b(m);
  SUCCEED();
}

}  // namespace
