// QueuePastCap: a reactor whose thread is held up in a task while more tasks wait in its queue
// than the queue takes (an ordinary task is refused), until the test lets it go. For the tests of
// what a program asks of a busy reactor from another thread. Any thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "qel/qel_reactor.h"
#include "support/gate.h"

namespace vexo_test {

class QueuePastCap {
 public:
  // Holds reactor's thread, then queues kFilled empty tasks behind the hold; each counts itself
  // in ran() when it runs. The gates and the count are shared with the tasks, which may still be
  // running when this goes.
  static constexpr int kFilled = 100001;
  explicit QueuePastCap(const qel::SmartPtr<qel::Reactor>& reactor) {
    auto holding = std::make_shared<Gate>();
    auto gate = gate_;
    EXPECT_EQ(reactor->delegate(false, "hold", [gate, holding] {
      holding->open();
      gate->wait(std::chrono::seconds(120));
    }),
              0);
    EXPECT_TRUE(holding->wait());
    auto ran = ran_;
    for (int i = 0; i < kFilled; ++i) EXPECT_EQ(reactor->delegate(false, "fill", [ran] { ++*ran; }), 0);
    EXPECT_EQ(reactor->delegate(false, "refused", [] {}), -1) << "the queue is not past its cap";
  }
  ~QueuePastCap() { let_go(); }
  QueuePastCap(const QueuePastCap&) = delete;
  QueuePastCap& operator=(const QueuePastCap&) = delete;

  // The reactor's thread goes on with what waits.
  void let_go() { gate_->open(); }
  // The filling tasks that have run.
  int ran() const { return *ran_; }

 private:
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<std::atomic<int>> ran_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace vexo_test
