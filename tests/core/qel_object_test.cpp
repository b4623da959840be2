#include "qel/qel_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "qel/qel_allocator.h"
#include "qel/qel_smartptr.h"
#include "qel/qel_task.h"

namespace {

struct Tracked : public qel::Object {
  explicit Tracked(int* destroyed) : destroyed_(destroyed) {}
  Tracked(const Tracked& o) : qel::Object(o), destroyed_(o.destroyed_) {}
  Tracked& operator=(const Tracked& o) {
    qel::Object::operator=(o);
    return *this;
  }
  ~Tracked() override { ++*destroyed_; }
  int* destroyed_;
};

TEST(ObjectTest, CountsOfNewObjectsAndCopies) {
  int destroyed = 0;
  Tracked* a = new Tracked(&destroyed);
  EXPECT_EQ(a->__get_ref_count(), 0);
  Tracked copy(*a);
  EXPECT_EQ(copy.__get_ref_count(), 1);
  EXPECT_NE(copy.__get_oid(), a->__get_oid());
  // A copy is never destroyed by a holder: taking and dropping a reference returns it to 1.
  copy.__addref();
  copy.__decref();
  EXPECT_EQ(destroyed, 0);
  a->__addref();
  a->__addref();
  a->__decref();
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(a->__get_ref_count(), 1);
  a->__decref();
  EXPECT_EQ(destroyed, 1);
}

TEST(ObjectTest, ConsecutiveIdsOnOneThread) {
  int d = 0;
  Tracked a(&d), b(&d);
  EXPECT_EQ(b.__get_oid(), a.__get_oid() + 1);
  EXPECT_TRUE(a.__isvalid());
}

TEST(ObjectTest, AssignmentKeepsTargetCountAndId) {
  int d = 0;
  Tracked a(&d);
  qel::SmartPtr<Tracked> b(new Tracked(&d));
  int64_t id = b->__get_oid();
  *b = a;
  EXPECT_EQ(b->__get_oid(), id);
  EXPECT_EQ(b->__get_ref_count(), 1);
}

// A minimal allocator that records the blocks given back.
class RecordingAllocator : public qel::Allocator {
 public:
  size_t getTotalSize() const override { return 0; }
  void getStat(std::vector<qel::AllocStat>&) const override {}
  size_t getCapacity(void*) const override { return 0; }
  void* alloc(size_t n, size_t*) override { return ::operator new(n); }
  void qfree(void* p) override {
    freed.push_back(p);
    ::operator delete(p);
  }
  void* realloc(void*, size_t, size_t*) override { return nullptr; }
  int getAllocatorType() const override { return 0; }
  std::vector<void*> freed;
};

TEST(ObjectTest, ReleaseThroughAllocatorDestructsInPlaceAndFreesTheAddress) {
  RecordingAllocator allocator;
  int destroyed = 0;
  void* mem = allocator.alloc(sizeof(Tracked), nullptr);
  Tracked* t = new (mem) Tracked(&destroyed);
  t->__set_allocator(&allocator);
  t->__addref();
  t->__decref();
  EXPECT_EQ(destroyed, 1);
  ASSERT_EQ(allocator.freed.size(), 1u);
  EXPECT_EQ(allocator.freed[0], mem);

  // A copy never inherits the allocator.
  void* mem2 = allocator.alloc(sizeof(Tracked), nullptr);
  Tracked* src = new (mem2) Tracked(&destroyed);
  src->__set_allocator(&allocator);
  Tracked* copy = new Tracked(*src);
  copy->__decref();  // from 1 to 0: deleted, not given to the allocator
  EXPECT_EQ(allocator.freed.size(), 1u);
  src->__addref();
  src->__decref();
  EXPECT_EQ(allocator.freed.size(), 2u);
}

TEST(ObjectTest, CountIsExactUnderConcurrentHolders) {
  int destroyed = 0;
  qel::SmartPtr<Tracked> p(new Tracked(&destroyed));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&p] {
      for (int k = 0; k < 5000; ++k) {
        qel::SmartPtr<Tracked> copy(p);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(p->__get_ref_count(), 1);
  p = nullptr;
  EXPECT_EQ(destroyed, 1);
}

// An object its own machinery also holds (inner holders), armed to tell a delegator when its
// outside holders are all gone. The delegator notes what it saw and gives the reference it was
// handed back at once, as a reactor does after its release.
class OutsideRelease : public qel::TaskDelegator {
 public:
  int delegateTask(const qel::SmartPtr<qel::Task>&) override { return -1; }
  int delegateRelease(qel::Object* obj) override {
    ++told;
    outside_seen = obj->__get_ref_count();
    inner_seen = obj->__get_inner_count();
    obj->__decref_inner();
    return 0;
  }
  std::atomic<int> told{0};
  int64_t outside_seen = -1;
  int64_t inner_seen = -1;
};

TEST(ObjectTest, AnArmedObjectIsToldOnceOfItsLastOutsideHolderAndGoesWithTheLastHolderOfEitherKind) {
  OutsideRelease delegator;
  int destroyed = 0;
  Tracked* t = new Tracked(&destroyed);
  t->__set_outside_release(&delegator);
  t->__addref_inner();
  {
    qel::SmartPtr<Tracked> p(t);
    qel::SmartPtr<Tracked> q(p);
    EXPECT_EQ(t->__get_ref_count(), 2);
    EXPECT_EQ(t->__get_inner_count(), 1);
    q = nullptr;
    EXPECT_EQ(delegator.told, 0);
  }
  // The last outside holder's reference became an inner one, which the delegator got.
  EXPECT_EQ(delegator.told, 1);
  EXPECT_EQ(delegator.outside_seen, 0);
  EXPECT_EQ(delegator.inner_seen, 2);
  EXPECT_EQ(t->__get_inner_count(), 1);
  // A holder made afterwards from the pointer an inner holder keeps is an ordinary one.
  { qel::SmartPtr<Tracked> again(t); }
  EXPECT_EQ(delegator.told, 1);
  EXPECT_EQ(destroyed, 0);
  t->__decref_inner();
  EXPECT_EQ(destroyed, 1);

  // Without inner holders it goes when the delegator gives its reference back.
  Tracked* alone = new Tracked(&destroyed);
  alone->__set_outside_release(&delegator);
  { qel::SmartPtr<Tracked> p(alone); }
  EXPECT_EQ(delegator.told, 2);
  EXPECT_EQ(destroyed, 2);

  // An outside holder that comes back outlives the last inner one.
  Tracked* back = new Tracked(&destroyed);
  back->__set_outside_release(&delegator);
  back->__addref_inner();
  { qel::SmartPtr<Tracked> p(back); }
  qel::SmartPtr<Tracked> late(back);
  back->__decref_inner();
  EXPECT_EQ(destroyed, 2);
  late = nullptr;
  EXPECT_EQ(destroyed, 3);
  EXPECT_EQ(delegator.told, 3);
}

// Threads that make and drop holders from a pointer an inner holder keeps, while the last
// original outside holder lets go: the delegator is told exactly once, whoever's drop it is, and
// the object goes exactly once, with the inner holder.
TEST(ObjectTest, HoldersRacingTheLastOutsideDropTellOnceAndDisposeOnce) {
  for (int round = 0; round < 200; ++round) {
    OutsideRelease delegator;
    int destroyed = 0;
    Tracked* t = new Tracked(&destroyed);
    t->__set_outside_release(&delegator);
    t->__addref_inner();
    qel::SmartPtr<Tracked> p(t);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([t, &go] {
        while (!go) {
        }
        for (int k = 0; k < 200; ++k) qel::SmartPtr<Tracked> copy(t);
      });
    go = true;
    p = nullptr;
    for (auto& th : threads) th.join();
    ASSERT_EQ(delegator.told, 1) << "round " << round;
    ASSERT_EQ(destroyed, 0);
    t->__decref_inner();
    ASSERT_EQ(destroyed, 1);
  }
}

// Smart pointers.

struct Base : public qel::Object {
  explicit Base(int* d) : d_(d) {}
  ~Base() override { ++*d_; }
  int* d_;
};
struct Derived : public Base {
  using Base::Base;
};
struct Other : public qel::Object {};

TEST(SmartPtrTest, LifeOfOneReference) {
  qel::SmartPtr<Base> empty(nullptr);
  EXPECT_TRUE(empty == static_cast<Base*>(nullptr));
  int d = 0;
  {
    qel::SmartPtr<Base> p(new Base(&d));
    EXPECT_EQ(p->__get_ref_count(), 1);
    {
      qel::SmartPtr<Base> copy(p);
      EXPECT_EQ(p->__get_ref_count(), 2);
    }
    EXPECT_EQ(p->__get_ref_count(), 1);
    qel::SmartPtr<Base> moved(std::move(p));
    EXPECT_TRUE(p == static_cast<Base*>(nullptr));
    EXPECT_EQ(moved->__get_ref_count(), 1);
    EXPECT_EQ(d, 0);
  }
  EXPECT_EQ(d, 1);
}

TEST(SmartPtrTest, SelfAssignmentAndSameObjectChangeNoCount) {
  int d = 0;
  qel::SmartPtr<Base> p(new Base(&d));
  qel::SmartPtr<Base>& alias = p;
  p = alias;
  EXPECT_EQ(p->__get_ref_count(), 1);
  p = p.get();
  EXPECT_EQ(p->__get_ref_count(), 1);
  qel::SmartPtr<Base> q(p);
  p = std::move(q);  // same object: both keep it
  EXPECT_TRUE(q == p.get());
  EXPECT_EQ(p->__get_ref_count(), 2);
  EXPECT_EQ(d, 0);
}

TEST(SmartPtrTest, ReplacingTheLastReferenceDisposesOfTheOldObjectAfterStoringTheNew) {
  int d = 0;
  qel::SmartPtr<Base> p(new Base(&d));
  Base* second = new Base(&d);
  p = second;
  EXPECT_EQ(d, 1);
  EXPECT_TRUE(p == second);
  EXPECT_EQ(second->__get_ref_count(), 1);
}

TEST(SmartPtrTest, CastsUpDownAndRefused) {
  int d = 0;
  qel::SmartPtr<Base> base(new Derived(&d));
  auto derived = qel::SmartPtr<Derived>::__dynamic_cast(base);
  ASSERT_TRUE(derived != static_cast<Derived*>(nullptr));
  EXPECT_EQ(base->__get_ref_count(), 2);
  auto up = qel::SmartPtr<qel::Object>::__dynamic_cast(derived);
  EXPECT_EQ(base->__get_ref_count(), 3);
  auto wrong = qel::SmartPtr<Other>::__dynamic_cast(base);
  EXPECT_TRUE(wrong == static_cast<Other*>(nullptr));
  EXPECT_EQ(base->__get_ref_count(), 3);
  auto from_raw = qel::SmartPtr<Derived>::__dynamic_cast(static_cast<qel::Object*>(up.get()));
  EXPECT_EQ(base->__get_ref_count(), 4);
  auto none = qel::SmartPtr<Derived>::__dynamic_cast(static_cast<qel::Object*>(nullptr));
  EXPECT_TRUE(none == static_cast<Derived*>(nullptr));
}

TEST(SmartPtrTest, OrdersByAddress) {
  int d = 0;
  qel::SmartPtr<Base> a(new Base(&d)), b(new Base(&d));
  qel::SmartPtr<Base> e1, e2;
  EXPECT_TRUE(e1 == e2);
  EXPECT_FALSE(e1 < e2);
  EXPECT_NE(a < b, b < a);
  EXPECT_EQ(a < b, reinterpret_cast<uintptr_t>(a.get()) < reinterpret_cast<uintptr_t>(b.get()));
}

struct Record {
  int id = 7;
  std::vector<int> values;
};

TEST(ObjectWrapperTest, HoldsOneDefaultValueUnderACount) {
  qel::SmartPtr<qel::ObjectWrapper<Record>> w(new qel::ObjectWrapper<Record>);
  EXPECT_EQ(w->get_reference().id, 7);
  EXPECT_TRUE(w->get_reference().values.empty());
  w->get_reference().values.push_back(3);
  // A holder through the base sees the same value.
  qel::SmartPtr<qel::Object> base(w.get());
  EXPECT_EQ(w->__get_ref_count(), 2);
  const qel::ObjectWrapper<Record>& view = *w;
  EXPECT_EQ(view.get_reference().values, std::vector<int>{3});
}

}  // namespace
