// QueuePastCap: a reactor whose thread is held up in a task while more tasks wait in its queue
// than the queue takes (an ordinary task is refused), until the test lets it go. For the tests of
// what a program asks of a busy reactor from another thread. Any thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "qel/qel_reactor.h"
#include "support/gate.h"

namespace vexo_test {

class QueuePastCap {
 public:
  // Holds reactor's thread, then queues 100001 empty tasks behind the hold.
  // The gates are shared with the hold, which may still be leaving them when this goes.
  explicit QueuePastCap(const qel::SmartPtr<qel::Reactor>& reactor) {
    auto holding = std::make_shared<Gate>();
    auto gate = gate_;
    EXPECT_EQ(reactor->delegate(false, "hold", [gate, holding] {
      holding->open();
      gate->wait(std::chrono::seconds(120));
    }),
              0);
    EXPECT_TRUE(holding->wait());
    for (int i = 0; i < 100001; ++i) EXPECT_EQ(reactor->delegate(false, "fill", [] {}), 0);
    EXPECT_EQ(reactor->delegate(false, "refused", [] {}), -1) << "the queue is not past its cap";
  }
  ~QueuePastCap() { let_go(); }
  QueuePastCap(const QueuePastCap&) = delete;
  QueuePastCap& operator=(const QueuePastCap&) = delete;

  // The reactor's thread goes on with what waits.
  void let_go() { gate_->open(); }

 private:
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

}  // namespace vexo_test
