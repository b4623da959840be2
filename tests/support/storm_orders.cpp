// Rounds of a broker with one registered client, let go with its reactor and scheduler in a
// given order; test thread.
#include "support/storm_orders.h"

#include <atomic>
#include <functional>
#include <memory>

#include "qel/qel_counter.h"
#include "qel/qel_reactor.h"
#include "qel/qel_task.h"
#include "support/descriptors.h"
#include "support/loop_handles.h"
#include "support/object_counts.h"
#include "support/storm_wire.h"
#include "support/wait_for.h"

namespace vexo_test {

namespace {

const char* const kReactors = kCountedReactors;
// Bound of the wait for what a round let go to be gone.
const int kGoneMs = 30000;
// The workers of each round's scheduler.
const int kWorkers = 2;

// A reactor started and stopped once: what the process opens once and keeps (libuv's signal
// pipe, say) is open before the counts are taken.
void warm() {
  SmartPtr<qel::Reactor> reactor(new qel::Reactor("storm-order-warm"));
  if (reactor->start(false) == 0) {
    waitFor([&] { return reactor->isStart(); });
    reactor->stop();
  }
}

struct Counts {
  Counts()
      : cores(live_objects("Storm::Pimpl")),
        shards(live_objects("StormQueue")),
        children(live_objects("StormChild")),
        reactors(live_objects(kReactors)),
        sockets(live_objects("Socket")),
        timers(live_objects("Timer")),
        descriptors(static_cast<long>(open_descriptor_count())) {}
  long cores, shards, children, reactors, sockets, timers, descriptors;
};

// Occupies each of the scheduler's workers with a task that ends once nothing listens on port:
// when the broker stops, its shards' queues wait for a worker, as on a busy machine, until the
// stop has closed the broker's listener. True once every worker is occupied.
bool occupy_workers(qel::Scheduler& sched, int workers, uint16_t port) {
  auto entered = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < workers; ++i) {
    std::function<void()> busy = [entered, port] {
      ++*entered;
      waitFor([port] { return port_free(port); });
    };
    typedef qel::TaskDelegator::Fr_task<std::function<void()>> Busy;
    if (sched.performExclusive(SmartPtr<qel::Task>(new Busy("storm-order-busy", nullptr, nullptr, std::move(busy))),
                               i) < 0)
      return false;
  }
  return waitFor([&] { return entered->load() == workers; });
}

// A new broker on a new reactor can listen on port.
bool broker_listens(uint16_t port) {
  SmartPtr<qel::Reactor> reactor(new CountedReactor("storm-order"));
  if (reactor->start(false) != 0 || !waitFor([&] { return reactor->isStart(); })) return false;
  SmartPtr<qel::Scheduler> sched(new qel::Scheduler);
  sched->active(1);
  SmartPtr<Storm> storm(new Storm(reactor, sched, kShardId, qel::Any(0), nullptr, nullptr));
  const bool ok = storm->listen("127.0.0.1", port) >= 0;
  storm->stop();
  storm = nullptr;
  reactor->stop();
  sched->stop();
  return ok;
}

}  // namespace

const char* storm_stop_order_name(StormStopOrder order) {
  switch (order) {
    case StormStopOrder::kBrokerReactorScheduler:
      return "BrokerReactorScheduler";
    case StormStopOrder::kBrokerSchedulerReactor:
      return "BrokerSchedulerReactor";
    case StormStopOrder::kReactorThenBrokerStop:
      return "ReactorThenBrokerStop";
    case StormStopOrder::kReactorThenBrokerLetGo:
      return "ReactorThenBrokerLetGo";
    case StormStopOrder::kBrokerLetGoThenReactor:
      return "BrokerLetGoThenReactor";
  }
  return "?";
}

bool StormStopOutcome::clean() const {
  return timers_after_stop == 0 && port_held == 0 && client_open == 0 && !last_port_refused && cores == 0 &&
         shards == 0 && children == 0 && reactors == 0 && sockets == 0 && timers == 0 && descriptors <= 0;
}

std::string StormStopOutcome::describe() const {
  std::string s = "rounds " + std::to_string(rounds) + ", timers after stop " + std::to_string(timers_after_stop) +
                  ", port held " + std::to_string(port_held) + ", client open " + std::to_string(client_open) +
                  (last_port_refused ? ", a new broker was refused the port" : "") + "; left: cores " +
                  std::to_string(cores) + ", shards " + std::to_string(shards) + ", children " +
                  std::to_string(children) + ", reactors " + std::to_string(reactors) + ", sockets " +
                  std::to_string(sockets) + ", timers " + std::to_string(timers) + ", descriptors " +
                  std::to_string(descriptors);
  if (!open_descriptors.empty()) s += "\n" + open_descriptors;
  return s;
}

StormStopOutcome run_storm_stop_order(StormStopOrder order, int rounds) {
  warm();
  const Counts before;
  StormStopOutcome out;
  uint16_t port = 0;
  for (int round = 0; round < rounds; ++round) {
    ++out.rounds;
    SmartPtr<qel::Reactor> reactor(new CountedReactor("storm-order"));
    EXPECT_EQ(reactor->start(false), 0);
    EXPECT_TRUE(waitFor([&] { return reactor->isStart(); }));
    SmartPtr<qel::Scheduler> sched(new qel::Scheduler);
    EXPECT_EQ(sched->active(kWorkers), 0);
    const long timers = live_objects("Timer");
    SmartPtr<Storm> storm(new Storm(reactor, sched, kShardId, qel::Any(0), nullptr, nullptr));
    port = closedLoopbackPort();
    EXPECT_GE(storm->listen("127.0.0.1", port), 0);
    int64_t id = 0;
    std::unique_ptr<Wire> client = registered_wire(port, "order-client", &id);
    EXPECT_NE(id, 0);
    EXPECT_TRUE(occupy_workers(*sched, kWorkers, port));
    // When the broker's stop, or the release of its last reference, returns, its timers are
    // closed: its shards' sweeps, its connection's check, its writer's. The one timer that may
    // remain is the closed connection's socket's own, while it waits for its peer's end.
    auto timers_closed = [&] {
      if (live_objects("Timer") - timers > 1) ++out.timers_after_stop;
    };
    auto stop = [&] {
      storm->stop();
      timers_closed();
    };
    auto let_go = [&] {
      storm = nullptr;
      timers_closed();
    };
    switch (order) {
      case StormStopOrder::kBrokerReactorScheduler:
        stop();
        reactor->stop();
        sched->stop();
        break;
      case StormStopOrder::kBrokerSchedulerReactor:
        stop();
        sched->stop();
        reactor->stop();
        break;
      case StormStopOrder::kReactorThenBrokerStop:
        reactor->stop();
        stop();
        sched->stop();
        break;
      case StormStopOrder::kReactorThenBrokerLetGo:
        reactor->stop();
        let_go();
        sched->stop();
        break;
      case StormStopOrder::kBrokerLetGoThenReactor:
        let_go();
        reactor->stop();
        sched->stop();
        break;
    }
    // Checked while the program still holds what it did not let go: the broker's stop, or the
    // release of its last reference, has freed the port and closed the connection.
    if (!port_free(port)) ++out.port_held;
    if (!client->closed_by_peer()) ++out.client_open;
    client.reset();
    storm = nullptr;
    sched = nullptr;
    reactor = nullptr;
    if (out.timers_after_stop != 0 || out.port_held != 0 || out.client_open != 0) break;
  }
  out.last_port_refused = port != 0 && !broker_listens(port);
  auto left = [&] {
    const Counts now;
    out.cores = now.cores - before.cores;
    out.shards = now.shards - before.shards;
    out.children = now.children - before.children;
    out.reactors = now.reactors - before.reactors;
    out.sockets = now.sockets - before.sockets;
    out.timers = now.timers - before.timers;
    out.descriptors = now.descriptors - before.descriptors;
    return out.cores == 0 && out.shards == 0 && out.children == 0 && out.reactors == 0 && out.sockets == 0 &&
           out.timers == 0 && out.descriptors <= 0;
  };
  if (!waitFor(left, kGoneMs)) out.open_descriptors = open_descriptors();
  return out;
}

}  // namespace vexo_test
