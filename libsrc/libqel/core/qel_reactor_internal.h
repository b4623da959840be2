// The library's own calls on a qel::Reactor, for the owners of loop handles that must act on the
// loop whether it runs or not (a broker closing its listener, a process host ending its
// children); not for linked programs. Any thread, as each call says.
#pragma once

#include <functional>

#include "qel/qel_reactor.h"

namespace qel {
namespace reactor_detail {

// Runs f "on the loop" of reactor now, and returns once f has run:
// - from the reactor thread (or from inside a run in place): at once;
// - while the loop runs (or is starting or ending) on another thread: as a waited task there,
//   which the queue takes however many tasks wait (a waiting thread adds one at most): the run
//   waits its turn behind them, as the library's own steps must not be refused;
// - while the loop is stopped: in place, on the calling thread, which is the reactor thread
//   meanwhile (thread_id() is its id, what it hands the reactor runs at once, handles may be
//   made, started and closed); then the calling thread runs the loop, as its own thread would,
//   until the one-shot timers f armed (a qel::Timer, a delayed task, and those their expiries
//   arm in turn) have fired or been cancelled, every other LoopStepHold has been given back, and
//   the close callbacks of what was closed have run; whatever else is due on the loop runs
//   meanwhile. A repeating timer f armed is the loop's own work from then on: it does not hold
//   the run. Other threads' tasks are refused meanwhile, as on a stopped loop; a start() waits
//   for the run to end, and a run waits for a start under way: the loop is never driven by two
//   threads at once.
// 0 when f ran; -1 when it did not: the reactor was released (its loop is gone); a negative libuv
// code when the wake-up failed. What f throws is logged and swallowed.
// REQUIRES: f neither starts nor stops the reactor, and does not wait for another thread that
// calls runOnLoop on it. Any thread.
int runOnLoop(Reactor& reactor, const std::function<void()>& f);

// A step on a reactor's loop that a run in place sees through: while any hold is taken, a run in
// place drives the stopped loop after its f until every one is given back (see runOnLoop). A
// hold belongs to a step that ends in a timer's expiry (a grace, a one-shot timer): held with no
// timer armed, the run would wait for nothing, and gives up with an assertion line. On a running
// loop a hold changes nothing. One owner; the owner keeps the reactor alive while it holds, and
// takes and gives back on the thread that drives the loop. Gives back as it goes.
class LoopStepHold {
 public:
  LoopStepHold() = default;
  ~LoopStepHold() { giveBack(); }
  LoopStepHold(const LoopStepHold&) = delete;
  LoopStepHold& operator=(const LoopStepHold&) = delete;

  // Takes the hold on reactor; nothing when already held.
  void take(Reactor* reactor);
  // Takes it only when the calling thread runs a run in place on reactor (what it arms belongs to
  // that run); nothing otherwise, or when already held.
  void takeInPlace(Reactor* reactor);
  // Nothing when not held.
  void giveBack();

 private:
  Reactor* reactor_ = nullptr;  // while held
};

}  // namespace reactor_detail
}  // namespace qel
