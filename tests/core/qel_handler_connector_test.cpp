// qel::Connector and qel::Tcp::connect against python3 peers: literals and "localhost", a
// refused port, names that do not resolve (in a network namespace of their own), the time-out
// and the refusals of a reactor that does not run.
#include <gtest/gtest.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qel/qel_counter.h"
#include "qel/qel_handler.h"
#include "qel/qel_log.h"
#include "support/elapsed.h"
#include "support/log_capture.h"
#include "support/peer_process.h"
#include "support/stream_recorder.h"
#include "support/wait_for.h"

namespace {

using qel::Any;
using qel::Connector;
using qel::IStream;
using qel::Reactor;
using qel::RefBlock;
using qel::SmartPtr;
using qel::Tcp;
using vexo_test::LogCapture;
using vexo_test::on_reactor;
using vexo_test::PeerProcess;
using vexo_test::StreamRecorder;
using vexo_test::text_block;

const char kPortLine[] = "^PORT ([0-9]+)$";
const char kNetnsChild[] = "VEXO_TEST_NETNS_CHILD";

class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qlg_setlevel(0);
    reactor_ = new Reactor("connector-test");
    ASSERT_EQ(reactor_->start(false), 0);
    top_ = new StreamRecorder;
  }
  void TearDown() override {
    if (tcp_) on_reactor(reactor_, [this] { tcp_->close(); });
    EXPECT_TRUE(vexo_test::waitFor([this] { return !tcp_ || tcp_->__get_ref_count() <= 2; }));
    connector_ = nullptr;
    tcp_ = nullptr;
    top_ = nullptr;
    reactor_->stop();
  }
  bool start_peer(const char* mode) {
    bool ok = peer_.start({vexo_test::python3_path(), vexo_test::peer_script("tcp_peer.py"), mode}, kPortLine);
    EXPECT_TRUE(ok) << peer_.error();
    return ok;
  }
  // Makes tcp_ with the recorder above it and starts a connection on the reactor thread.
  int connect(const std::string& host, uint16_t port, unsigned short timeout_sec) {
    int ret = 0;
    on_reactor(reactor_, [&] {
      tcp_ = new Tcp(reactor_, 16);
      tcp_->link(top_.get());
      connector_ = new Connector(tcp_, host, port, timeout_sec);
      connect_origin_ = vexo_test::loop_time_origin(reactor_->loop_t());
      ret = connector_->start_connect();
    });
    return ret;
  }
  // Sends text through the chain and waits for it to come back from the echo peer.
  void expect_echo(const std::string& text) {
    size_t before = top_->bytes().size();
    int ret = 0;
    on_reactor(reactor_, [&] {
      RefBlock b = text_block(text);
      ret = top_->write(b, IStream::ISTREAM_WRITEOPT_DEFAULT);
    });
    EXPECT_EQ(ret, 1);
    ASSERT_TRUE(top_->wait_bytes(before + text.size()));
    EXPECT_EQ(top_->bytes().substr(before), text);
  }

  SmartPtr<Reactor> reactor_;
  SmartPtr<StreamRecorder> top_;
  SmartPtr<Tcp> tcp_;
  SmartPtr<Connector> connector_;
  vexo_test::Clock::time_point connect_origin_;  // no later than the time-out's start
  PeerProcess peer_;
};

struct HostCase {
  const char* host;
};
class ConnectorHostTest : public ConnectorTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(ConnectorHostTest, ConnectsAndOpensActively) {
  ASSERT_TRUE(start_peer("echo"));
  EXPECT_EQ(connect(GetParam().host, peer_.port(), 0), 0);
  ASSERT_TRUE(top_->wait_open());
  EXPECT_FALSE(top_->passive());
  char text[64];
  _qel_sockaddr_t remote = top_->remote();
  qel_inet_ntoa(text, sizeof text, &remote, true);
  EXPECT_EQ(std::string(text), "127.0.0.1:" + std::to_string(peer_.port()));
  expect_echo("ping");
}

INSTANTIATE_TEST_SUITE_P(Hosts, ConnectorHostTest, ::testing::Values(HostCase{"127.0.0.1"}, HostCase{"localhost"}));

TEST_F(ConnectorTest, TcpConnectFromAnotherThreadPostsTheAttempt) {
  ASSERT_TRUE(start_peer("echo"));
  on_reactor(reactor_, [&] {
    tcp_ = new Tcp(reactor_, 16);
    tcp_->link(top_.get());
  });
  EXPECT_EQ(tcp_->connect("127.0.0.1", peer_.port()), 0);
  ASSERT_TRUE(top_->wait_open());
  expect_echo("from afar");
}

TEST_F(ConnectorTest, RefusedPortClosesWithoutOpening) {
  EXPECT_EQ(connect("127.0.0.1", vexo_test::closedLoopbackPort(), 0), 0);
  ASSERT_TRUE(top_->wait_closed());
  EXPECT_EQ(top_->opens(), 0);
  EXPECT_EQ(top_->closes(), 1);
}

TEST_F(ConnectorTest, TimeOutClosesAnAttemptNobodyAnswers) {
  ASSERT_TRUE(start_peer("noaccept"));
  // Backlog 0: this connection fills the queue, so the next SYN goes unanswered.
  int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(peer_.port());
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(connect("127.0.0.1", peer_.port(), 1), 0);
  ASSERT_TRUE(top_->wait_closed(10000));
  // Counted from the loop time the reactor armed the time-out from, the whole second has passed.
  EXPECT_GE(vexo_test::ms_between(connect_origin_, vexo_test::Clock::now()), 1000);
  EXPECT_EQ(top_->opens(), 0);
  ::close(filler);
}

TEST_F(ConnectorTest, ALateTimeOutAfterSuccessDoesNotClose) {
  ASSERT_TRUE(start_peer("echo"));
  EXPECT_EQ(connect("127.0.0.1", peer_.port(), 5), 0);
  ASSERT_TRUE(top_->wait_open());
  on_reactor(reactor_, [&] { connector_->handle_timeout(Any(0)); });
  expect_echo("still open");
  EXPECT_EQ(top_->closes(), 0);
}

TEST(ConnectorIdleReactorTest, StartConnectAndListenReturnTheRefusalOfAReactorThatDoesNotRun) {
  SmartPtr<Reactor> reactor(new Reactor("idle"));
  SmartPtr<Tcp> tcp(new Tcp(reactor, 16));  // the loop is not running yet: safe to set up here
  SmartPtr<Connector> connector(new Connector(tcp, "127.0.0.1", 9, 0));
  EXPECT_EQ(connector->start_connect(), -1);
  EXPECT_EQ(tcp->connect("127.0.0.1", 9), -1);
  unsigned short reported = 1;
  SmartPtr<qel::Acceptor> acceptor(new qel::Acceptor(reactor, [] { return nullptr; }));
  EXPECT_EQ(acceptor->listen("127.0.0.1", 0, [&](unsigned short p) { reported = p; }), -1);
  EXPECT_EQ(reported, 1);  // the callback never ran
  connector = nullptr;
  // Let the handles go on a running loop.
  ASSERT_EQ(reactor->start(false), 0);
  on_reactor(reactor, [&] {
    tcp->close();
    acceptor->close();
  });
  EXPECT_TRUE(vexo_test::waitFor([&] { return tcp->__get_ref_count() == 1 && acceptor->__get_ref_count() == 1; }));
  reactor->stop();
}

// Runs the named test again inside a network namespace of its own (no route to any resolver),
// so that a name look-up fails at once instead of asking the network.
void rerun_in_netns(const std::string& test_name) {
  PeerProcess probe;
  ASSERT_TRUE(probe.start({"unshare", "-rn", "true"})) << probe.error();
  if (probe.wait_exit(15000) != 0) GTEST_SKIP() << "unshare -rn is not permitted here";
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  setenv(kNetnsChild, "1", 1);
  PeerProcess child;
  bool started = child.start({"unshare", "-rn", self, "--gtest_filter=" + test_name});
  unsetenv(kNetnsChild);
  ASSERT_TRUE(started) << child.error();
  int status = child.wait_exit(60000);
  std::string out;
  for (const std::string& l : child.lines()) out += l + "\n";
  EXPECT_EQ(status, 0) << out;
}

struct NameCase {
  const char* host;
};
class ConnectorNameTest : public ConnectorTest, public ::testing::WithParamInterface<NameCase> {};

// "face.be" is made only of hexadecimal letters and dots: it must still go to the resolver,
// never to a blocking look-up on the reactor thread.
TEST_P(ConnectorNameTest, UnresolvableNameClosesTheStreamAndItsHandle) {
  if (!getenv(kNetnsChild)) {
    rerun_in_netns(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + std::string(".") +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    return;
  }
  LogCapture logs;
  const std::string host = GetParam().host;
  int ret = connect(host, 80, 0);
  EXPECT_GE(ret, 0);  // the look-up started; its failure comes later
  ASSERT_TRUE(top_->wait_closed());
  EXPECT_EQ(top_->opens(), 0);
  EXPECT_TRUE(logs.contains("resolve failed|" + host + "|"));
  // The handle was closed too: only this test's pointer and the recorder's link hold the Tcp.
  EXPECT_TRUE(vexo_test::waitFor([&] { return tcp_->__get_ref_count() == 2; }));
  int write_ret = 0;
  on_reactor(reactor_, [&] {
    RefBlock b = text_block("x");
    write_ret = tcp_->write(b, IStream::ISTREAM_WRITEOPT_DEFAULT);
  });
  EXPECT_EQ(write_ret, -1);
}

INSTANTIATE_TEST_SUITE_P(Names, ConnectorNameTest,
                         ::testing::Values(NameCase{"no-such-host.vexo.test"}, NameCase{"face.be"}));

TEST_F(ConnectorTest, ConnectCloseCyclesLeaveNoConnectorBehind) {
  ASSERT_TRUE(start_peer("echo"));
  std::vector<qel::ObjectMonitor::object_stat> before, after;
  auto count = [](const char* name) {
    std::vector<qel::ObjectMonitor::object_stat> rows;
    qel::Singleton<qel::ObjectMonitor, qel::MutexNull>::instance()->get_objects(name, rows);
    return rows.empty() ? 0L : static_cast<long>(rows[0].created) - static_cast<long>(rows[0].destroyed);
  };
  const long connectors = count("Connector");
  const long sockets = count("Socket");
  for (int i = 0; i < 20; ++i) {
    SmartPtr<StreamRecorder> top(new StreamRecorder);
    SmartPtr<Tcp> tcp;
    on_reactor(reactor_, [&] {
      tcp = new Tcp(reactor_, 16);
      tcp->link(top.get());
      tcp->connect("127.0.0.1", peer_.port());
    });
    ASSERT_TRUE(top->wait_open());
    on_reactor(reactor_, [&] { tcp->close(); });
    ASSERT_TRUE(top->wait_closed());
    top->prev(nullptr);
  }
  EXPECT_TRUE(vexo_test::waitFor([&] { return count("Connector") == connectors && count("Socket") == sockets; }));
}

}  // namespace
