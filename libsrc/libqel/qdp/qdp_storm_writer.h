// The Storm broker's copy writer: writes what connections are owed (the copies of published
// packets, and the answers queued behind them) in slices on the broker's reactor, so that no
// request holds the loop, and no reader is handed more than its transport takes. All calls on the
// broker's reactor thread.
#pragma once

#include <stdint.h>

#include <chrono>
#include <deque>
#include <vector>

#include "qel/qel_counter.h"
#include "qel/qel_reactor.h"
#include "qel/qel_smartptr.h"
#include "qel/qel_timer.h"

namespace qel {
namespace qdp {

class StormChild;

// Serves the connections that owe (StormChild::oweCopies, and what is written behind) round
// robin: each in turn is given up to COPIES_PER_PASS copies, while its transport holds at most
// StormChild::WRITE_AHEAD bytes; one whose transport holds more waits, alone, until the kernel took
// enough. A slice ends after TURN_BUDGET_MSEC of writing; what is left is served in a later loop
// turn, so the loop polls its sockets in between. While anything is left or waits, a repeating
// timer of RETRY_MSEC serves it (the transport says nothing when it drains). Owned by the
// broker's core; a connection listed here is held by it until served, closed or forgotten.
class StormWriter : public Object {
 public:
  typedef std::chrono::steady_clock Clock;
  static constexpr uint32_t COPIES_PER_PASS = 16;
  static constexpr int TURN_BUDGET_MSEC = 10;
  static constexpr unsigned RETRY_MSEC = 1;

  explicit StormWriter(const SmartPtr<Reactor>& reactor);
  virtual ~StormWriter();

  // child owes now: it is served from the next slice on. Nothing when listed already.
  void enlist(StormChild* child);
  // child closed: it is served no more.
  void forget(StormChild* child);
  // The broker stops: every connection is forgotten and the timer closed, so that nothing of the
  // writer is left on the loop.
  void stop();
  // A hand-back that began at start may write copies at once, without owing them first: the
  // last slice did not run out of time (its continuation is due first) and this hand-back's own
  // writing is within the budget.
  bool atOnce(Clock::time_point start) const;
  // A slice now, counting the budget from start (the hand-back's own writing is part of it),
  // unless the last one ran out of time, so that several hand-backs in one loop turn write for
  // about one budget at most.
  void serve(Clock::time_point start);

 private:
  enum class Listed : uint8_t { kNone, kReady, kWaiting };
  friend class StormChild;  // keeps the connection's Listed mark

  // One slice from start: the ready connections round robin, within the time budget.
  void slice(Clock::time_point start);
  // The timer's expiry: waiting connections whose transports drained are ready again; a slice.
  void retry();
  // Runs the timer while something is left or waits; stops it otherwise.
  void armOrIdle();

  ObjectCounterProxy counter_;
  LoopRef reactor_;
  std::deque<SmartPtr<StormChild>> ready_;     // owe and their transports take more
  std::vector<SmartPtr<StormChild>> waiting_;  // owe, their transports past WRITE_AHEAD
  bool behind_ = false;    // the last slice ran out of time with connections still ready
  bool slicing_ = false;   // a slice runs: a write that closes a connection does not start another
  SmartPtr<Timer> timer_;  // running while behind_ or waiting_ is non-empty; its expiry holds this
};

}  // namespace qdp
}  // namespace qel
