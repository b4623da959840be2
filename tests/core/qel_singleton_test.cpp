/*
 * Checks the one shared instance behind qel::Singleton: creation when threads race, the reference
 * count of an Object-derived instance, replacement through setInstance and deletion by a holder.
 * The instance outlives a single call, so each test uses a type of its own and starts from an
 * empty pointer.
 */
#include "qel/qel_singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "qel/qel_counter.h"
#include "qel/qel_smartptr.h"

namespace {

std::atomic<int> plain_constructed{0};
struct PlainType {
  PlainType() {
    ++plain_constructed;
    // Widen the window in which concurrent first calls race.
    std::this_thread::yield();
  }
};

TEST(SingletonTest, ConcurrentFirstCallsConstructOnce) {
  std::vector<std::thread> threads;
  // Start barrier: each thread adds one and spins until the count is 8, so the first calls to
  // instance() come close together.
  std::atomic<int> go{0};
  PlainType* seen[8] = {};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      ++go;
      while (go.load() < 8) {
      }
      seen[i] = (qel::Singleton<PlainType, qel::Mutex>::instance());
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(plain_constructed.load(), 1);
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ((qel::Singleton<PlainType, qel::Mutex>::instance()), seen[0]);
}

struct CountedType : public qel::Object {};

TEST(SingletonTest, ObjectInstanceKeepsAnExtraReference) {
  CountedType* p = (qel::Singleton<CountedType, qel::Mutex>::instance());
  EXPECT_EQ(p->__get_ref_count(), 1);
  {
    // The count goes from 1 to 2 and back to 1, not 0, so a temporary SmartPtr cannot destroy the
    // instance.
    qel::SmartPtr<CountedType> holder(p);
    EXPECT_EQ(p->__get_ref_count(), 2);
  }
  EXPECT_EQ(p->__get_ref_count(), 1);
  EXPECT_EQ((qel::Singleton<CountedType, qel::Mutex>::instance()), p);
}

struct SetType {
  int v = 0;
};

TEST(SingletonTest, SetInstanceOverwritesWithoutTouchingTheOld) {
  SetType a, b;
  qel::Singleton<SetType, qel::MutexNull>::setInstance(&a);
  EXPECT_EQ((qel::Singleton<SetType, qel::MutexNull>::instance()), &a);
  qel::Singleton<SetType, qel::MutexNull>::setInstance(&b);
  EXPECT_EQ((qel::Singleton<SetType, qel::MutexNull>::instance()), &b);
  // a and b live on the stack; clearing the pointer keeps it from dangling after the test.
  qel::Singleton<SetType, qel::MutexNull>::setInstance(nullptr);
}

struct HeldType {
  static int destroyed;
  ~HeldType() { ++destroyed; }
};
int HeldType::destroyed = 0;
// The body is empty, so the deletion comes from the base's destructor.
struct HeldHolder : qel::Singleton<HeldType, qel::Mutex> {};

TEST(SingletonTest, HolderDeletesTheInstanceAndClearsThePointer) {
  HeldType* first;
  {
    HeldHolder holder;
    first = (qel::Singleton<HeldType, qel::Mutex>::instance());
    ASSERT_NE(first, nullptr);
  }
  EXPECT_EQ(HeldType::destroyed, 1);
  // The next request makes a new instance.
  HeldType* second = (qel::Singleton<HeldType, qel::Mutex>::instance());
  // Not compared with first, because the allocator may reuse that address.
  EXPECT_NE(second, nullptr);
  // Deletes second when the test ends.
  HeldHolder cleanup;
}

}  // namespace
