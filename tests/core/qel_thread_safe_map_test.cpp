/*
 * Exercises the map through its two calls, insert and query, and judges them by return code and
 * out-parameter together. A miss is -1 and a hit 0 for query; insert gives 0 for a new key and 1
 * for one already there. The last test relies on that 0 to count which thread added a key.
 */
#include "qel/qel_thread_safe_map.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(ThreadSafeMapTest, QueryAndInsertReportPresenceAndKeepOrReplace) {
  qel::ThreadSafeMap<std::string, int> map;
  int out = 42;
  EXPECT_EQ(map.query("a", out), -1);
  EXPECT_EQ(out, 42);  // untouched on a miss

  int old = -1;
  EXPECT_EQ(map.insert("a", 1, old, false), 0);
  EXPECT_EQ(old, -1);  // nothing to report for a new key
  EXPECT_EQ(map.query("a", out), 0);
  EXPECT_EQ(out, 1);

  EXPECT_EQ(map.insert("a", 2, old, false), 1);
  EXPECT_EQ(old, 1);
  EXPECT_EQ(map.query("a", out), 0);
  EXPECT_EQ(out, 1);  // kept without replace

  // The old value is still 1 because the insert of 2 had left it in place; this call hands back 1
  // and stores 3.
  EXPECT_EQ(map.insert("a", 3, old, true), 1);
  EXPECT_EQ(old, 1);
  EXPECT_EQ(map.query("a", out), 0);
  EXPECT_EQ(out, 3);
}

TEST(ThreadSafeMapTest, WorksWithTheNullLockForOneThread) {
  qel::ThreadSafeMap<int, std::string, qel::MutexNull> map;
  std::string old;
  EXPECT_EQ(map.insert(7, "x", old, false), 0);
  std::string out;
  EXPECT_EQ(map.query(7, out), 0);
  EXPECT_EQ(out, "x");
}

// Each key is claimed by exactly one of the racing inserters; readers never see a torn value.
TEST(ThreadSafeMapTest, ConcurrentInsertersClaimEachKeyOnce) {
  qel::ThreadSafeMap<int, std::string> map;
  const int kThreads = 4;
  const int kKeys = 500;
  std::vector<int> won(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        std::string old;
        // A thread writes its own slot of won and the sum is taken after the joins, so the
        // counters need no lock.
        if (map.insert(k, "t" + std::to_string(t), old, false) == 0) ++won[t];
        std::string seen;
        ASSERT_EQ(map.query(k, seen), 0);
        // Four threads give the values t0 to t3, two characters each; a thread number of 10 would
        // break this check.
        ASSERT_EQ(seen.size(), 2u);
        ASSERT_EQ(seen[0], 't');
      }
    });
  }
  for (auto& th : threads) th.join();
  int total = 0;
  for (int w : won) total += w;
  EXPECT_EQ(total, kKeys);
}

}  // namespace
