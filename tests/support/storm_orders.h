// A Storm broker with one registered client, stopped and let go together with its reactor and
// its scheduler in a given order, many rounds over: what the rounds leave behind (objects,
// descriptors, the port), for tests of the broker's life and the lifetime tables that cover
// several objects. The scenario runs on the calling (test) thread; the broker runs on a reactor
// thread and scheduler workers of its own in each round.
#pragma once

#include <string>

namespace vexo_test {

// The order in which a round lets go of a broker that serves one registered client. "Let go"
// drops the program's last reference to the broker without calling its stop. In every order the
// program drops its references to all three at the end of the round.
enum class StormStopOrder {
  kBrokerReactorScheduler,  // broker stop, reactor stop, scheduler stop
  kBrokerSchedulerReactor,  // broker stop, scheduler stop, reactor stop
  kReactorThenBrokerStop,   // reactor stop, broker stop, scheduler stop
  kReactorThenBrokerLetGo,  // reactor stop, broker let go, scheduler stop
  kBrokerLetGoThenReactor,  // broker let go (its reactor runs), reactor stop, scheduler stop
};

// A short name of the order, for test names and failure messages.
const char* storm_stop_order_name(StormStopOrder order);

// What the rounds of one order left.
struct StormStopOutcome {
  int rounds = 0;  // rounds run: the rounds stop at the first one that fails a check
  // Rounds in which, when the broker's stop (or the release of the program's last reference to
  // it) returned, its timers were not all closed (its shards' sweeps, its connection's check).
  int timers_after_stop = 0;
  int port_held = 0;     // rounds after whose steps a new listener could not take the port at once
  int client_open = 0;   // rounds after whose steps the client's connection was still open
  bool last_port_refused = false;  // a new broker could not listen on the last round's port
  // Left alive, or open, once the rounds are over (waited for within a generous bound).
  long cores = 0, shards = 0, children = 0, reactors = 0, sockets = 0, timers = 0;
  long descriptors = 0;
  std::string open_descriptors;  // the process's descriptors, when some were left

  bool clean() const;
  // One line of every count, and the descriptors when some were left.
  std::string describe() const;
};

// Runs rounds rounds of order: a new reactor (started), scheduler (2 workers) and broker
// listening on a free loopback port, one raw client registered on it; each worker is then busy
// with a task of the program that ends once the broker's port is free, so that the broker's
// shards wait for a worker when it stops, as on a busy machine; then the order's three steps,
// in which the broker's stop, or its release, must return with its timers closed; then the port
// must be free at once and the client's connection closed; the program drops everything.
// Records failed expectations of the set-up with GoogleTest. Test thread.
StormStopOutcome run_storm_stop_order(StormStopOrder order, int rounds);

}  // namespace vexo_test
