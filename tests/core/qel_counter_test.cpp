/*
 * Checks the named object counters and the process-wide monitor that lists them. A counter
 * registers its name with the monitor and adds to a created and a destroyed total, either directly
 * or through proxies that count their own construction and destruction; the tests then read the
 * totals back as rows. Totals stay in the monitor after their counters are gone, so each test uses
 * names of its own to start from zero.
 */
#include "qel/qel_counter.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// The template arguments choose the instance: another mutex type would name a different singleton
// with its own registry.
qel::ObjectMonitor* monitor() { return qel::Singleton<qel::ObjectMonitor, qel::MutexNull>::instance(); }

qel::ObjectMonitor::object_stat row(const char* name) {
  // The vector must start empty, because get_objects returns the size of the whole vector and not
  // the number of matches. If the name is missing, at(0) throws instead of reading past the end.
  std::vector<qel::ObjectMonitor::object_stat> rows;
  EXPECT_EQ(monitor()->get_objects(name, rows), 1);
  return rows.at(0);
}

TEST(ObjectCounterTest, CountersOfOneNameShareOnePairAndOutliveTheCounter) {
  {
    qel::ObjectCounter a("counter_test_shared");
    qel::ObjectCounter b("counter_test_shared");
    a.inc_ref();
    b.inc_ref();
    b.dec_ref();
  }
  auto r = row("counter_test_shared");
  EXPECT_STREQ(r.name, "counter_test_shared");
  EXPECT_EQ(r.created, 2u);
  EXPECT_EQ(r.destroyed, 1u);
  qel::ObjectCounter later("counter_test_shared");
  later.inc_ref();
  // The new counter continues the old pair: two from the first scope and one more give 3.
  EXPECT_EQ(row("counter_test_shared").created, 3u);
}

TEST(ObjectCounterTest, ProxiesCountCopiesButNotAssignments) {
  qel::ObjectCounter c1("counter_test_proxy1");
  qel::ObjectCounter c2("counter_test_proxy2");
  {
    qel::ObjectCounterProxy p1(c1);
    qel::ObjectCounterProxy p2(c2);
    qel::ObjectCounterProxy copy(p1);
    EXPECT_EQ(row("counter_test_proxy1").created, 2u);
    // Only construction and destruction count, so the assignment must leave p2 tied to c2, or the
    // destroyed totals below would no longer match the created ones.
    p2 = p1;  // p2 keeps counting on c2
    EXPECT_EQ(row("counter_test_proxy1").created, 2u);
    EXPECT_EQ(row("counter_test_proxy2").created, 1u);
  }
  EXPECT_EQ(row("counter_test_proxy1").destroyed, 2u);
  EXPECT_EQ(row("counter_test_proxy2").destroyed, 1u);
}

TEST(ObjectCounterTest, ListingIsInNameOrderAndAppends) {
  qel::ObjectCounter b("counter_test_order_b");
  qel::ObjectCounter a("counter_test_order_a");
  // One blank row stands in front to show that rows are appended. The unknown name below adds
  // nothing, and the 1 returned is this row.
  std::vector<qel::ObjectMonitor::object_stat> rows(1);
  EXPECT_EQ(monitor()->get_objects("counter_test_never_registered", rows), 1);
  int n = monitor()->get_objects(nullptr, rows);
  EXPECT_EQ(n, static_cast<int>(rows.size()));
  int ia = -1, ib = -1;
  for (size_t i = 1; i < rows.size(); ++i) {
    if (std::string(rows[i].name) == "counter_test_order_a") ia = static_cast<int>(i);
    if (std::string(rows[i].name) == "counter_test_order_b") ib = static_cast<int>(i);
    // The comparison starts with the second listed row, since rows[0] is the blank one. The strict
    // less-than also rules out a name listed twice.
    if (i > 1) {
      EXPECT_LT(std::string(rows[i - 1].name), std::string(rows[i].name));
    }
  }
  EXPECT_GE(ia, 0);
  EXPECT_LT(ia, ib);
}

TEST(ObjectCounterTest, RowsFormatAsStatusLines) {
  qel::ObjectCounter c("counter_test_wide");
  qel::AtomicLong* created = nullptr;
  qel::AtomicLong* destroyed = nullptr;
  // Registering a known name hands out pointers to the existing pair, so created follows what c
  // counts afterwards.
  monitor()->register_object("counter_test_wide", created, destroyed);
  for (int i = 0; i < 3; ++i) c.inc_ref();
  c.dec_ref();
  auto r = row("counter_test_wide");
  char line[128];
  snprintf(line, sizeof(line), "stat: %s +%d -%d = %d", r.name, static_cast<int>(r.created),
           static_cast<int>(r.destroyed), static_cast<int>(r.created - r.destroyed));
  EXPECT_STREQ(line, "stat: counter_test_wide +3 -1 = 2");
  EXPECT_EQ(created->value(), 3);
}

TEST(ObjectCounterTest, CountingFromManyThreadsLosesNothing) {
  qel::ObjectCounter c("counter_test_threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&c] {
      for (int i = 0; i < 10000; ++i) {
        // Each proxy lives for one pass and so adds one to both totals: 8 threads * 10000 passes =
        // 80000.
        qel::ObjectCounterProxy p(c);
      }
    });
  for (auto& t : threads) t.join();
  auto r = row("counter_test_threads");
  EXPECT_EQ(r.created, 80000u);
  EXPECT_EQ(r.destroyed, 80000u);
}

}  // namespace
