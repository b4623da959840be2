/*
 * Checks the block of state that qel::Tss keeps for each thread, and the slots that hold one
 * object per thread. A block is made on request and lasts until the thread releases it; meanwhile
 * it hands out object ids, records the current task delegator and pools semaphores. Tests that
 * depend on a block's beginning or end run in threads of their own, while the others use the block
 * of the thread that runs the tests.
 */
#include "qel/qel_tss.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "qel/qel_object.h"
#include "support/log_capture.h"

namespace {

class Plain : public qel::Object {};

TEST(TssTest, BlockIsMadeOnlyWhenAskedAndHandsOutIdsInItsOwnRange) {
  // A new thread has no block yet, which the test's own thread could not promise.
  std::thread t([] {
    EXPECT_EQ(qel::Tss::getGlobal(false), nullptr);
    qel::Tss::global_t* g = qel::Tss::getGlobal(true);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(qel::Tss::getGlobal(false), g);
    int64_t base = g->oid_;
    // The low 48 bits start at zero and count the ids, while the bits above hold the sequence
    // number, so blocks with different sequences hand out separate ranges.
    EXPECT_EQ(base & ((int64_t(1) << 48) - 1), 0);
    EXPECT_GT(base, 0);
    EXPECT_EQ(g->next_oid(), base + 1);
    EXPECT_EQ(g->next_oid(), base + 2);
    qel::Tss::releaseGlobal();
    EXPECT_EQ(qel::Tss::getGlobal(false), nullptr);
    // A fresh block takes a new sequence.
    qel::Tss::global_t* again = qel::Tss::getGlobal(true);
    EXPECT_GT(again->oid_, base);
    qel::Tss::releaseGlobal();
  });
  t.join();
}

TEST(TssTest, ThreadsNeverShareObjectIds) {
  // Each thread fills its own set, so no lock is needed. A set of 1000 shows no repeat within a
  // thread, and a union of 4000 shows none between threads.
  std::set<int64_t> ids[4];
  std::thread threads[4];
  for (int i = 0; i < 4; ++i)
    threads[i] = std::thread([&ids, i] {
      for (int k = 0; k < 1000; ++k) {
        Plain p;
        ids[i].insert(p.__get_oid());
      }
      qel::Tss::releaseGlobal();
    });
  for (auto& t : threads) t.join();
  std::set<int64_t> all;
  for (auto& s : ids) {
    EXPECT_EQ(s.size(), 1000u);
    all.insert(s.begin(), s.end());
  }
  EXPECT_EQ(all.size(), 4000u);
}

TEST(TssTest, NestedDelegatorScopesLeaveNoneBehind) {
  // Made-up addresses that are only stored and compared, never dereferenced here.
  auto* outer = reinterpret_cast<qel::TaskDelegator*>(0x1000);
  auto* inner = reinterpret_cast<qel::TaskDelegator*>(0x2000);
  qel::Tss::global_t* g = qel::Tss::getGlobal(true);
  {
    qel::Tss::qel_env_task_delegator a(outer);
    EXPECT_EQ(g->current_delegator_, outer);
    {
      qel::Tss::qel_env_task_delegator b(inner);
      EXPECT_EQ(g->current_delegator_, inner);
    }
    // The end of the inner scope clears the delegator; it does not bring back the outer one.
    EXPECT_EQ(g->current_delegator_, nullptr);
  }
  EXPECT_EQ(g->current_delegator_, nullptr);
}

TEST(TssTest, SemaphorePoolIsLastInFirstOut) {
  qel::Tss::global_t* g = qel::Tss::getGlobal(true);
  qel::Semaphore* a = g->get_semaphore();
  qel::Semaphore* b = g->get_semaphore();
  EXPECT_NE(a, b);
  g->return_semaphore(a);
  g->return_semaphore(b);
  // The semaphore b went back last, so it comes out first.
  EXPECT_EQ(g->get_semaphore(), b);
  g->return_semaphore(b);
  {
    qel::Tss::qel_global_semaphore loan;
    EXPECT_EQ(loan.get(), b);
    EXPECT_FALSE(loan.get()->try_acquire());
  }
}

TEST(TssTest, ReturningASignalledSemaphoreIsLoggedAndCleaned) {
  vexo_test::LogCapture capture;
  qel::Tss::global_t* g = qel::Tss::getGlobal(true);
  qel::Semaphore* s = g->get_semaphore();
  // Leaves one permit behind, so that the return below meets a semaphore that is not clean.
  s->release();
  g->return_semaphore(s);
  EXPECT_EQ(capture.count("assertion failed for 'semaphore should be cleaned'"), 1u);
  EXPECT_EQ(capture.count("{libsrc/libqel/core/qel_tss:"), 1u);
  qel::Semaphore* again = g->get_semaphore();
  EXPECT_EQ(again, s);
  EXPECT_FALSE(again->try_acquire());
  g->return_semaphore(again);
}

TEST(TssTest, SlotHoldsAReferenceUntilReplaced) {
  Plain* obj = new Plain;
  // The test's own reference keeps the object alive after the slot has gone, so its count can
  // still be read.
  obj->__addref();
  {
    qel::Tss slot;
    EXPECT_EQ(slot.ts_object(), nullptr);
    EXPECT_EQ(slot.ts_object(obj), nullptr);
    EXPECT_EQ(obj->__get_ref_count(), 2);
    EXPECT_EQ(slot.ts_object(), obj);
  }
  // The slot's destructor dropped the reference it held for this thread.
  EXPECT_EQ(obj->__get_ref_count(), 1);
  obj->__decref();
}

}  // namespace
