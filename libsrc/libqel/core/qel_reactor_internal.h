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
//   made, started and closed); then the loop is run without waiting until the close callbacks
//   of what f closed (and of what those close) have run, which runs whatever else is due on the
//   loop as well. Other threads' tasks are refused meanwhile, as on a stopped loop; a start()
//   waits for the run to end, and a run waits for a start under way: the loop is never driven by
//   two threads at once.
// 0 when f ran; -1 when it did not: the reactor was released (its loop is gone); a negative libuv
// code when the wake-up failed. What f throws is logged and swallowed.
// REQUIRES: f neither starts nor stops the reactor, and does not wait for another thread that
// calls runOnLoop on it. Any thread.
int runOnLoop(Reactor& reactor, const std::function<void()>& f);

}  // namespace reactor_detail
}  // namespace qel
