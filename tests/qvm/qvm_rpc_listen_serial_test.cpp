// Tests of the RPC listeners that hold the fixed port range 22505-22605 (in a network namespace
// of their own): default ports with 22505 taken, the default listen port, every listenSchema
// form, and stopAllServants freeing the ports. Ports are blocked with a plain listening socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "libqel/qvm/qvm_pimpl.h"
#include "libqel/qvm/qvm_rpc_listen.h"
#include "qvm/qvm_test_support.h"
#include "support/log_capture.h"
#include "support/loopback_client.h"
#include "support/wait_for.h"

using qel::RefBlock;
using qel::SmartPtr;
using qvm_test::stub;

namespace {

class Env : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(qvm_test::init_stub(""), 0); }
  void TearDown() override { qvm_test::stop_threads(); }
};
::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new Env);

// A plain socket listening on addr:port (blocks the port while it lives).
struct Blocker {
  int fd = -1;
  Blocker(const char* addr, uint16_t port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr, &sa.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Blocker() {
    if (fd >= 0) ::close(fd);
  }
};

// A listener of this stub answers on port with the hello.
bool serves(uint16_t port) {
  vexo_test::LoopbackClient c;
  if (!c.connect(port)) return false;
  std::string buf;
  qvm_test::Packet hello;
  return qvm_test::next_packet(c, buf, &hello, 5000) && hello.head.msgmid == 0;
}

// Whether the port is bound on every address (0.0.0.0) rather than loopback only.
std::string bound_address(uint16_t port) {
  FILE* f = fopen("/proc/net/tcp", "r");
  if (!f) return "";
  char line[512];
  char want[16];
  snprintf(want, sizeof(want), ":%04X ", port);
  std::string found;
  while (fgets(line, sizeof(line), f)) {
    std::string l(line);
    const size_t at = l.find(want);
    // local_address column, state 0A (listening)
    if (at != std::string::npos && at < 20 && l.find(" 0A ") != std::string::npos) {
      found = l.substr(at - 8, 8);
      break;
    }
  }
  fclose(f);
  return found;  // "0100007F" loopback, "00000000" every address
}

TEST(QvmListeners, DefaultPortsStartAt22505AndTheFirstBecomesTheDefault) {
  Blocker taken("127.0.0.1", 22505);
  ASSERT_GE(taken.fd, 0) << "port 22505 is in use by another program";
  auto pimpl = stub()->pimpl_ptr();
  EXPECT_EQ(pimpl->default_listen_port(), 0);
  const int first = stub()->listen(nullptr, 0);
  EXPECT_GE(first, 0);
  EXPECT_EQ(pimpl->default_listen_port(), 22506);
  EXPECT_TRUE(serves(22506));
  EXPECT_EQ(bound_address(22506), "0100007F");  // no host: loopback only
  const int second = stub()->listen("", 0);
  EXPECT_GE(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(pimpl->default_listen_port(), 22506);
  EXPECT_TRUE(serves(22507));
  // stopAllServants frees the ports: the same port can be bound again.
  stub()->stopAllServants();
  EXPECT_FALSE(vexo_test::LoopbackClient().connect(22506));
  EXPECT_GE(stub()->listen("127.0.0.1", 22506), 0);
  EXPECT_TRUE(serves(22506));
  stub()->stopAllServants();
}

TEST(QvmListeners, AGivenPortThatIsTakenIsTriedOnce) {
  Blocker taken("127.0.0.1", 22530);
  ASSERT_GE(taken.fd, 0);
  vexo_test::LogCapture log;
  EXPECT_LT(stub()->listen("127.0.0.1", 22530), 0);
  EXPECT_EQ(log.count("RpcServant listen failed"), 1u);
}

TEST(QvmListeners, ListenSchemaForms) {
  struct Case {
    const char* schema;
    int result;       // 1: a servant id (>= 0); else the exact code
    uint16_t port;    // served afterwards (0: nothing to check)
    const char* addr; // bound address in /proc/net/tcp form
  } cases[] = {
      {"tcp://:22540", 1, 22540, "0100007F"},
      {"tcp://0.0.0.0:22541", 1, 22541, "00000000"},
      {"tcp://127.0.0.1:22542", 1, 22542, "0100007F"},
      {"tcp://127.0.0.1", static_cast<int>(0x8101000Eu), 0, ""},
      {"tcp://127.0.0.1:", static_cast<int>(0x8101000Eu), 0, ""},
      {"tcp://127.0.0.1:12x", static_cast<int>(0x8101000Eu), 0, ""},
      {"tcp://127.0.0.1:-1", static_cast<int>(0x8101000Eu), 0, ""},
      {"tcp://127.0.0.1:65536", static_cast<int>(0x8101000Eu), 0, ""},
      {"tcp://127.0.0.1:99999999999999999999", static_cast<int>(0x8101000Eu), 0, ""},
      {"pipe://a/b", static_cast<int>(0x8101000Eu), 0, ""},
      {"udp://x:1", static_cast<int>(0x8101000Eu), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    vexo_test::LogCapture log;
    const int ret = stub()->listenSchema(c.schema);
    if (c.result == 1) {
      EXPECT_GE(ret, 0);
    } else {
      EXPECT_EQ(ret, c.result);
    }
    if (c.port) {
      EXPECT_TRUE(serves(c.port));
      EXPECT_EQ(bound_address(c.port), c.addr);
    }
    if (std::string(c.schema) == "udp://x:1") {
      EXPECT_TRUE(log.contains("listenSchema: unknown scheme|udp://x:1|"));
    }
  }
  EXPECT_EQ(stub()->listenSchema(nullptr), -1);
  const std::string name = "qvm_listen_" + std::to_string(getpid());
  EXPECT_GE(stub()->listenSchema(("pipe://" + name).c_str()), 0);
  EXPECT_EQ(access(("/tmp/" + name).c_str(), F_OK), 0);
  stub()->stopAllServants();
  EXPECT_TRUE(vexo_test::waitFor([&] { return access(("/tmp/" + name).c_str(), F_OK) != 0; }));
  EXPECT_FALSE(vexo_test::LoopbackClient().connect(22540));
}

TEST(QvmListeners, AListeningServantCannotStartTwiceAndAPipeNeedsAPath) {
  SmartPtr<qel::qvm::RpcServantRemote> servant(
      new qel::qvm::RpcServantRemote(stub(), std::string(), "127.0.0.1", 22550, false, nullptr, nullptr));
  EXPECT_GE(servant->start(), 0);
  vexo_test::LogCapture log;
  EXPECT_EQ(servant->start(), -1);
  EXPECT_TRUE(log.contains("acceptor_ptr_ == 0"));
  servant->stop();
  SmartPtr<qel::qvm::RpcServantPipe> pipe(new qel::qvm::RpcServantPipe(stub(), std::string(), nullptr));
  EXPECT_EQ(pipe->start(), -1);
  EXPECT_TRUE(log.contains("!pipe_name_.empty()"));
}

}  // namespace
