// The broker machine a qel::Service daemon's host runs, stopped with the daemon while Storm
// clients on the service's reactor publish into it: whichever order the program releases its
// clients in, the stop logs no failed check. Each daemon runs in a forked child process of its
// own, as a program's main would run it (a service, its stub and its machines live once per
// process); this process starts no thread of the library.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qel/qdp_storm.h"
#include "qel/qel_log.h"
#include "qel/qel_reactor.h"
#include "qel/qel_service.h"
#include "qel/qel_subprocess.h"
#include "qel/qel_timer.h"
#include "qel/qvm.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/loopback_client.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

using qel::SmartPtr;
using qel::qdp::StormClient;

// When the daemon lets go of its clients.
enum class Release {
  kOnReactorStop,     // after the loop ended and the broker stopped, as the README shows
  kBeforeBrokerStop,  // after the loop ended, before the service stops the host and the broker
  kWhileRunning,      // on the running loop, a few ticks before the stop is asked for
};

const int kClients = 6;
// Publications each client makes before the daemon stops: enough for the shards to be busy
// answering when it does.
const int kPublishesBeforeStop = 300;
const int kBurst = 10;  // per client and tick of the publishing timer
// A publishing timer's period: the clients, which read on the same reactor, keep up with it.
const int kTickMs = 2;
// Ticks between the release of the clients and the stop, when they go while the loop runs: the
// broker reads their ends and the shards answer their last publications meanwhile.
const int kTicksAfterRelease = 5;

// A daemon whose host boots the broker on port (and its own Storm client), with kClients Storm
// clients of its own on its reactor that subscribe to one topic and publish on it, alone and with
// their own topics at once, until it stops itself. Reactor thread.
class PublishingDaemon : public qel::Service {
 public:
  PublishingDaemon(uint16_t port, Release release)
      : qel::Service("storm_stop_daemon"), port_(port), release_(release) {}

  bool onDaemonStart() override {
    if (!qel::Service::onDaemonStart()) return false;
    timer_ = scheduleTimer(SmartPtr<qel::TaskQueue>(), kTickMs, true, [this](qel::Timer*) { tick(); });
    return true;
  }

  void onDaemonStop() override {
    if (release_ == Release::kBeforeBrokerStop) releaseClients();
    qel::Service::onDaemonStop();
  }

  void onReactorStop() override {
    if (timer_) timer_->cancel();
    timer_ = nullptr;
    releaseClients();
    qel::Service::onReactorStop();
  }

  bool onWorkerStop() override { return true; }

  int publishedPerClient() const { return published_ / kClients; }

 private:
  void tick() {
    if (stopping_) return;
    if (released_) {
      if (++ticks_since_release_ >= kTicksAfterRelease) stopDaemon();
      return;
    }
    if (clients_.empty()) {
      // The broker starts on a worker: the clients connect once it listens, instead of retrying
      // a second later.
      vexo_test::LoopbackClient probe;
      if (!probe.connect(port_)) return;
      for (int i = 0; i < kClients; ++i) {
        clients_.push_back(new StormClient(SmartPtr<qel::Reactor>(this), "stop-client" + std::to_string(i), "",
                                           qel::Any(0), nullptr, nullptr, std::function<void()>(),
                                           std::function<void()>()));
        clients_.back()->connect("127.0.0.1", port_);
        clients_.back()->subscribe("load");
      }
      return;
    }
    for (auto& c : clients_)
      if (c->getClientId() == 0 || c->getTopicId("load") == 0) return;
    const char data[] = "0123456789abcdef";
    for (auto& c : clients_) {
      const std::vector<int64_t> topics = {c->getTopicId("load"), c->getClientId()};
      for (int i = 0; i < kBurst; ++i) {
        if (c->publish(topics[0], data, sizeof data, 0) >= 0) ++published_;
        c->publish(topics, data, sizeof data);
      }
    }
    if (published_ < kClients * kPublishesBeforeStop) return;
    if (release_ != Release::kWhileRunning) return stopDaemon();
    releaseClients();
    released_ = true;
  }

  void stopDaemon() {
    stopping_ = true;
    shutdownDaemonAndWorker();
  }

  void releaseClients() { clients_.clear(); }  // each client's destructor closes its connection

  const uint16_t port_;
  const Release release_;
  SmartPtr<qel::Timer> timer_;
  std::vector<SmartPtr<StormClient>> clients_;
  int published_ = 0;
  bool released_ = false;
  int ticks_since_release_ = 0;
  bool stopping_ = false;
};

// Runs one daemon to its end in this (forked) process: its exit code 0, its clients published,
// and not one failed check or level-5 line in its log.
void runDaemonRound(Release release) {
  vexo_test::TempDir dir;
  const int level = qlg_getlevel();
  qlg_setlevel(3);  // failed checks are level 5; the connections' traces stay out of the capture
  vexo_test::LogCapture log;
  SmartPtr<qel::Scheduler> scheduler(new qel::Scheduler());
  ASSERT_EQ(scheduler->active(2), 0);
  const uint16_t port = vexo_test::closedLoopbackPort();
  SmartPtr<PublishingDaemon> daemon(new PublishingDaemon(port, release));
  qel::SubProcessHost::HostContext& host = daemon->hostContext();
  host.dbfile = dir.file("subvm.db");
  host.rootdir = dir.path();
  host.listenaddr = "127.0.0.1";
  host.stormport = port;
  ASSERT_EQ(
      qel::qvm::VirtualMachineStub::instance()->initStub(scheduler, SmartPtr<qel::Reactor>(daemon.get()), dir.path()),
      0);
  const char* argv[] = {"storm_stop_daemon", "daemon", nullptr};
  int argc = 2;
  EXPECT_EQ(daemon->main(argc, argv), 0);
  EXPECT_GE(daemon->publishedPerClient(), kPublishesBeforeStop);
  scheduler->stop();
  qlg_setlevel(level);
  // A failed check is a level-5 line.
  for (const std::string& line : log.lines())
    if (line.find("][F][") != std::string::npos) ADD_FAILURE() << line;
}

// A fault that came in about one stop in twenty: eighty stops, most of them of the kind where the
// clients' connections close while the broker still answers them. A sanitizer's build, several
// times slower, runs a quarter of them; the plain build carries the count.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const int kRoundsDivisor = 4;
#else
const int kRoundsDivisor = 1;
#endif

TEST(StormServiceStop, ACleanStopLogsNoFailedCheckWhateverOrderTheClientsGoIn) {
  struct Order {
    const char* name;
    Release release;
    int rounds;
  };
  const Order orders[] = {{"clients released in onReactorStop", Release::kOnReactorStop, 16},
                          {"clients released before the broker stops", Release::kBeforeBrokerStop, 16},
                          {"clients released while the loop runs", Release::kWhileRunning, 48}};
  for (const Order& order : orders) {
    int failed = 0;
    for (int round = 0; round < order.rounds / kRoundsDivisor; ++round) {
      if (vexo_test::run_in_child([&] { runDaemonRound(order.release); }, 120) != 0) ++failed;
    }
    EXPECT_EQ(failed, 0) << order.name << ": " << failed << " of " << order.rounds << " stops";
  }
}

}  // namespace
