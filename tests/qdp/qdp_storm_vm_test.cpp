// The broker machine: start listens on the configured address, a second start gives up the old
// broker's port first, stop is idempotent, a stop while clients publish reports no failed check,
// a stop on the only free worker returns, and the machine refuses every call.
#include "qel/qdp_storm_vm.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "qel/qdp_storm.h"
#include "qel/qel_log.h"
#include "qel/qel_process.h"
#include "qvm/qvm_test_support.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/storm_wire.h"
#include "support/wait_for.h"

namespace {

using qel::RefBlock;
using qel::SmartPtr;
using qel::qdp::StormVM;
using qvm_test::stub;

class StormVMTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(qvm_test::init_stub(""), 0); }
  static void TearDownTestSuite() { qvm_test::stop_threads(); }

  SmartPtr<StormVM> make(const std::string& name, const std::string& host, uint16_t port) {
    return new StormVM(name, stub(), qvm_test::runtime().reactor, qvm_test::runtime().scheduler, 0, host, port);
  }
  // start and stop run on the machine's own queue, as the registry runs them.
  int start(const SmartPtr<StormVM>& vm) {
    int ret = 0;
    vm->delegate(true, "start", [&] { ret = vm->start(); });
    return ret;
  }
  void stop(const SmartPtr<StormVM>& vm) {
    vm->delegate(true, "stop", [&] { vm->stop(); });
  }
};

// True when a TCP connection to 127.0.0.1:port is accepted.
bool accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

TEST_F(StormVMTest, StartListensOnTheConfiguredAddressAndStopGivesThePortBack) {
  const uint16_t port = vexo_test::closedLoopbackPort();
  auto vm = make("storm", "127.0.0.1", port);
  stop(vm);  // before start: nothing
  EXPECT_FALSE(vm->broker());
  EXPECT_GE(start(vm), 0);
  ASSERT_TRUE(vm->broker());
  EXPECT_TRUE(accepts(port));
  stop(vm);
  EXPECT_FALSE(vm->broker());
  EXPECT_TRUE(vexo_test::waitFor([&] { return !accepts(port); }));
  stop(vm);  // twice: nothing
}

TEST_F(StormVMTest, SecondStartStopsTheOldBrokerBeforeTheNewOneBinds) {
  const uint16_t port = vexo_test::closedLoopbackPort();
  auto vm = make("storm2", "127.0.0.1", port);
  ASSERT_GE(start(vm), 0);
  SmartPtr<qel::qdp::Storm> first = vm->broker();
  EXPECT_GE(start(vm), 0);  // the old broker no longer holds the port
  EXPECT_NE(vm->broker(), first);
  EXPECT_EQ(first->listen("127.0.0.1", vexo_test::closedLoopbackPort()), static_cast<int>(0x8101000E));
  EXPECT_TRUE(accepts(port));
  stop(vm);
}

TEST_F(StormVMTest, ATakenPortIsReportedAndTheBrokerIsStillStoppedLater) {
  const uint16_t port = vexo_test::closedLoopbackPort();
  auto holder = make("holder", "127.0.0.1", port);
  ASSERT_GE(start(holder), 0);
  auto vm = make("late", "127.0.0.1", port);
  EXPECT_LT(start(vm), 0);
  SmartPtr<qel::qdp::Storm> kept = vm->broker();
  ASSERT_TRUE(kept);
  stop(vm);
  EXPECT_FALSE(vm->broker());
  EXPECT_EQ(kept->listen("127.0.0.1", vexo_test::closedLoopbackPort()), static_cast<int>(0x8101000E));
  stop(holder);
}

// A daemon stops its broker machine while clients publish: the stop closes their connections while
// the shards still answer publications that arrived before. No answer into a connection the stop
// closed counts as a failed write, round after round.
TEST_F(StormVMTest, StoppingWhileClientsPublishReportsNoFailedCheck) {
  const int kRounds = 50;
  const int kClients = 3;
  // A client still writing into a connection the broker closed gets EPIPE, as in a daemon (whose
  // host ignores SIGPIPE), instead of the signal ending the test.
  signal(SIGPIPE, SIG_IGN);
  SmartPtr<qel::Reactor> clients_reactor(new qel::Reactor("storm-clients"));
  ASSERT_EQ(clients_reactor->start(false), 0);
  const int level = qlg_getlevel();
  qlg_setlevel(3);  // failed checks are level 5; the connections' traces stay out of the capture
  vexo_test::LogCapture log;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const uint16_t port = vexo_test::closedLoopbackPort();
    auto vm = make("storm-stop", "127.0.0.1", port);
    ASSERT_GE(start(vm), 0);
    std::vector<SmartPtr<qel::qdp::StormClient>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(new qel::qdp::StormClient(clients_reactor, "publisher" + std::to_string(i), "", qel::Any(0),
                                                  nullptr, nullptr, std::function<void()>(), std::function<void()>()));
      ASSERT_GE(clients.back()->connect("127.0.0.1", port), 0);
    }
    for (auto& c : clients) ASSERT_TRUE(vexo_test::waitFor([&] { return c->getClientId() != 0; }));
    // Each client publishes on its own topic (answered by MSG_PUBLISH_RES) and on all three at
    // once (answered by the multi-topic reply), steadily, until after the stop.
    std::vector<int64_t> topics;
    for (auto& c : clients) topics.push_back(c->getClientId());
    std::atomic<bool> publishing{true};
    std::atomic<int> sent{0};
    std::vector<std::thread> publishers;
    for (auto& c : clients) {
      publishers.emplace_back([&, c] {
        const char data[] = "0123456789abcdef";
        for (int n = 1; publishing; ++n) {
          if (c->publish(c->getClientId(), data, sizeof data, 0) >= 0) ++sent;
          if (c->publish(topics, data, sizeof data) >= 0) ++sent;
          // A steady stream the clients read the answers of: a flood would make the broker close a
          // client that does not keep up (a client gone mid-run, whose answers fail the check).
          if (n % 2 == 0) qel_msleep(1);
        }
      });
    }
    const int until = sent + 100;
    EXPECT_TRUE(vexo_test::waitFor([&] { return sent >= until; }));
    stop(vm);
    publishing = false;
    for (auto& t : publishers) t.join();
    for (auto& c : clients) c->stop();
  }
  clients_reactor->stop();
  qlg_setlevel(level);
  EXPECT_EQ(log.count("assertion failed"), 0u);
  int shown = 0;
  for (const std::string& line : log.lines())
    if (line.find("assertion failed") != std::string::npos && ++shown <= 5) ADD_FAILURE() << line;
  if (shown > 0)
    for (const std::string& line : log.lines())
      if (line.find("assertion failed") == std::string::npos) std::cerr << line;
}

// The machine's queue runs the stop on the one worker that the others, held by the test, leave
// free, as in a daemon whose scheduler has one worker: the broker's shards have no other worker
// for their cleanups.
TEST_F(StormVMTest, AStopOnTheOnlyFreeWorkerReturnsAndLeavesNothingQueued) {
  const uint16_t port = vexo_test::closedLoopbackPort();
  auto vm = make("lone", "127.0.0.1", port);
  ASSERT_GE(start(vm), 0);
  int64_t client_id = 0;
  auto client = vexo_test::registered_wire(port, "client", &client_id);
  SmartPtr<qel::qdp::Storm> broker = vm->broker();
  qel::Scheduler& sched = *qvm_test::runtime().scheduler;
  vexo_test::HeldWorkers others;
  ASSERT_TRUE(others.hold(sched, 1, sched.getWorkerCount() - 1));
  vexo_test::Gate stopped;
  int queued_after = -1;  // tasks queued on the shards when the stop returned
  ASSERT_EQ(vm->delegate(false, "stop", [&] {
    vm->stop();
    queued_after = 0;
    for (int i = 0; i < 16; ++i) queued_after += broker->pimpl()->shard(i)->try_queue_length();
    stopped.open();
  }), 0);
  EXPECT_TRUE(stopped.wait(std::chrono::seconds(10))) << "the stop waited for the held workers";
  others.release();
  ASSERT_TRUE(stopped.wait());
  EXPECT_EQ(queued_after, 0);
  EXPECT_FALSE(vm->broker());
  EXPECT_TRUE(client->closed_by_peer());
  EXPECT_FALSE(accepts(port));
}

TEST_F(StormVMTest, CallsAreRefusedWithoutAReply) {
  auto vm = make("mute", "127.0.0.1", vexo_test::closedLoopbackPort());
  std::atomic<int> replies{0};
  RefBlock body = qvm_test::text_block("ping");
  EXPECT_EQ(vm->call_dblock(7, "anything", body, 1000, [&](int, RefBlock&&) { ++replies; }), -1);
  // Through the registry the refusal is the caller's answer.
  std::atomic<int> answer{1};
  EXPECT_EQ(stub()->rpc_call_dblock(SmartPtr<qel::Object>(vm.get()), 7, "anything", qvm_test::text_block("ping"), 1000,
                                    [&](int ret, RefBlock&&) { answer = ret; }),
            0);
  EXPECT_TRUE(vexo_test::waitFor([&] { return answer.load() == -1; }));
  EXPECT_EQ(replies.load(), 0);
}

}  // namespace
