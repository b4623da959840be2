// The broker machine: start listens on the configured address, a second start gives up the old
// broker's port first, stop is idempotent, and the machine refuses every call.
#include "qel/qdp_storm_vm.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "qvm/qvm_test_support.h"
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
