// qel::WeakRef: the link gives its target while somebody holds it and nothing once the last
// holder has let it go, from any thread, and outlives the target. Targets have qel::Object as
// a virtual base, as the streams that make such links do.
#include "libqel/core/qel_weak_ref.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "qel/qel_smartptr.h"

namespace {

using qel::SmartPtr;
using qel::WeakRef;

constexpr int kWhole = 0x5eed;

class Target : public virtual qel::Object {
 public:
  explicit Target(std::atomic<int>* destroyed) : destroyed_(destroyed) {}
  ~Target() override {
    if (link_) link_->cut();
    whole_ = 0;
    ++*destroyed_;
  }
  // REQUIRES: held.
  const SmartPtr<WeakRef<Target>>& link() {
    if (!link_) link_ = new WeakRef<Target>(this);
    return link_;
  }
  int whole() const { return whole_.load(); }

 private:
  std::atomic<int>* destroyed_;
  std::atomic<int> whole_{kWhole};
  SmartPtr<WeakRef<Target>> link_;
};

// A target whose own destructor takes a while before its base's cuts the link: meanwhile its
// count is 0 and its type changes under it.
class SlowTarget : public Target {
 public:
  using Target::Target;
  ~SlowTarget() override {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    while (std::chrono::steady_clock::now() < until) {
    }
  }
};

TEST(WeakRefTest, GivesTheTargetWhileItIsHeldAndNothingOnceItIsGone) {
  std::atomic<int> destroyed{0};
  SmartPtr<WeakRef<Target>> link;
  {
    SmartPtr<Target> target(new Target(&destroyed));
    link = target->link();
    SmartPtr<Target> locked = link->lock();
    EXPECT_EQ(locked.get(), target.get());
    EXPECT_EQ(target->__get_ref_count(), 2);
    target = nullptr;
    // The lock is a holder like any other.
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(locked->whole(), kWhole);
  }
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_FALSE(link->lock());
  EXPECT_EQ(link->__get_ref_count(), 1);
}

// While one thread lets targets go, another locks their links as fast as it can: every lock
// gives a whole target or nothing, each target is destroyed once, on whichever thread lets it
// go last, and nothing reaches a target whose destructors have begun.
TEST(WeakRefTest, LocksOnAnotherThreadMeetTheTargetWholeOrNotAtAll) {
  const int kRounds = 300;
  std::atomic<int> destroyed{0};
  std::atomic<int> broken{0};
  for (int round = 0; round < kRounds; ++round) {
    SmartPtr<Target> target(new SlowTarget(&destroyed));
    SmartPtr<WeakRef<Target>> link(target->link());
    std::atomic<bool> started{false};
    std::thread locker([&] {
      for (;;) {
        SmartPtr<Target> t = link->lock();
        started = true;
        if (!t) return;
        if (t->whole() != kWhole) ++broken;
      }
    });
    while (!started.load()) {
    }
    target = nullptr;
    locker.join();
    EXPECT_FALSE(link->lock());
  }
  EXPECT_EQ(destroyed.load(), kRounds);
  EXPECT_EQ(broken.load(), 0);
}

}  // namespace
