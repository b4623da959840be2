// qel::SocksStream through microsocks (with and without a user) to a python3 echo target, and
// through a scripted python3 proxy that shows the bytes on the wire and answers in pieces, with
// name and IPv6 bound addresses, refusals and unknown address types; over-long host names and
// credentials; the password never reaches the log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "qel/qel_handler.h"
#include "qel/qel_log.h"
#include "support/log_capture.h"
#include "support/peer_process.h"
#include "support/stream_recorder.h"
#include "support/wait_for.h"

namespace {

using qel::IStream;
using qel::Reactor;
using qel::RefBlock;
using qel::SmartPtr;
using qel::SocksStream;
using qel::Tcp;
using vexo_test::LogCapture;
using vexo_test::on_reactor;
using vexo_test::PeerProcess;
using vexo_test::StreamRecorder;
using vexo_test::text_block;

const char kPortLine[] = "^PORT ([0-9]+)$";
const char kPassword[] = "s3cret-Pw";

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

class SocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qlg_setlevel(0);
    reactor_ = new Reactor("socks-test");
    ASSERT_EQ(reactor_->start(false), 0);
    top_ = new StreamRecorder;
  }
  void TearDown() override {
    if (tcp_) on_reactor(reactor_, [this] { tcp_->close(); });
    // The test's pointer and, after a CONNECT, the recorder's link (else the filter's).
    EXPECT_TRUE(vexo_test::waitFor([this] { return !tcp_ || tcp_->__get_ref_count() <= 2; }));
    socks_ = nullptr;
    tcp_ = nullptr;
    top_ = nullptr;
    reactor_->stop();
  }
  // Tcp -> SocksStream -> recorder, the Tcp connected to the proxy on 127.0.0.1.
  void connect_via(uint16_t proxy_port, const std::string& host, uint16_t port, const std::string& user = "",
                   const std::string& password = "") {
    int ret = -1;
    on_reactor(reactor_, [&] {
      tcp_ = new Tcp(reactor_, 16);
      socks_ = new SocksStream(host, port, user, password);
      tcp_->link(socks_.get());
      socks_->link(top_.get());
      ret = tcp_->connect("127.0.0.1", proxy_port);
    });
    EXPECT_GE(ret, 0);
  }
  bool start_script(const char* mode) {
    bool ok = proxy_.start({vexo_test::python3_path(), vexo_test::peer_script("socks_peer.py"), mode}, kPortLine);
    EXPECT_TRUE(ok) << proxy_.error();
    return ok;
  }
  // The hex of the first stdout line of the proxy that starts with tag; "" when none comes. The
  // proxy's output reaches us on its own pipe, possibly after the stream above saw the reply, so
  // the line is waited for.
  std::string proxy_saw(const std::string& tag) {
    std::string seen;
    vexo_test::waitFor([&] {
      for (const std::string& line : proxy_.lines())
        if (line.compare(0, tag.size() + 1, tag + " ") == 0) {
          seen = line.substr(tag.size() + 1);
          return true;
        }
      return false;
    }, 5000);
    return seen;
  }
  // Writes text from the application node and waits for the echo.
  void expect_echo(const std::string& text) {
    size_t before = top_->bytes().size();
    int ret = -1;
    on_reactor(reactor_, [&] {
      RefBlock b = text_block(text);
      ret = top_->write(b, IStream::ISTREAM_WRITEOPT_DEFAULT);
    });
    EXPECT_EQ(ret, 1);
    ASSERT_TRUE(top_->wait_bytes(before + text.size()));
    EXPECT_EQ(top_->bytes().substr(before), text);
  }
  // The proxy connection closed and the application never saw it open.
  void expect_closed_unopened() {
    ASSERT_TRUE(top_->wait_closed());
    EXPECT_EQ(top_->opens(), 0);
    EXPECT_TRUE(proxy_.wait_line("^EOF$"));
  }

  SmartPtr<Reactor> reactor_;
  SmartPtr<StreamRecorder> top_;
  SmartPtr<Tcp> tcp_;
  SmartPtr<SocksStream> socks_;
  PeerProcess proxy_;
};

// ------------------------------------------------------------------------------------------
// microsocks

struct MicrosocksCase {
  const char* target_host;
  bool with_user;
};

class MicrosocksTest : public SocksTest, public ::testing::WithParamInterface<MicrosocksCase> {
 protected:
  void start_microsocks(bool with_user) {
    uint16_t port = vexo_test::closedLoopbackPort();
    std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (with_user) argv.insert(argv.end(), {"-u", "alice", "-P", kPassword});
    ASSERT_TRUE(proxy_.start(argv)) << proxy_.error();
    ASSERT_TRUE(proxy_.wait_listening(port));
    proxy_port_ = port;
  }
  void start_target() {
    ASSERT_TRUE(target_.start({vexo_test::python3_path(), vexo_test::peer_script("tcp_peer.py"), "echo"}, kPortLine))
        << target_.error();
  }
  uint16_t proxy_port_ = 0;
  PeerProcess target_;
};

TEST_P(MicrosocksTest, ConnectsThroughTheProxyAndLeavesTheChain) {
  LogCapture log;
  start_target();
  start_microsocks(GetParam().with_user);
  connect_via(proxy_port_, GetParam().target_host, target_.port(), GetParam().with_user ? "alice" : "",
              GetParam().with_user ? kPassword : "");
  ASSERT_TRUE(top_->wait_open());
  EXPECT_FALSE(top_->passive());
  // microsocks answers with the 10-byte IPv4 form.
  EXPECT_EQ(top_->remote().sa.sa_family, AF_INET);
  // The filter took itself out: the application's node sits right on the Tcp.
  on_reactor(reactor_, [this] {
    EXPECT_EQ(tcp_->next().get(), static_cast<IStream*>(top_.get()));
    EXPECT_EQ(top_->prev().get(), static_cast<IStream*>(tcp_.get()));
    EXPECT_EQ(socks_->prev().get(), nullptr);
    EXPECT_EQ(socks_->next().get(), nullptr);
  });
  expect_echo("through the proxy");
  EXPECT_EQ(log.count(kPassword), 0u);
}

INSTANTIATE_TEST_SUITE_P(Targets, MicrosocksTest,
                         ::testing::Values(MicrosocksCase{"127.0.0.1", false}, MicrosocksCase{"localhost", false},
                                           MicrosocksCase{"127.0.0.1", true}, MicrosocksCase{"localhost", true}));

TEST_F(MicrosocksTest, WrongPasswordClosesWithoutOpening) {
  LogCapture log;
  start_target();
  start_microsocks(true);
  connect_via(proxy_port_, "127.0.0.1", target_.port(), "alice", "wrong-password");
  ASSERT_TRUE(top_->wait_closed());
  EXPECT_EQ(top_->opens(), 0);
  EXPECT_TRUE(log.contains("socksauth|failed|"));
  EXPECT_EQ(log.count("wrong-password"), 0u);
}

// ------------------------------------------------------------------------------------------
// The scripted proxy

TEST_F(SocksTest, SendsTheGreetingAndConnectBytesAndPassesTheBoundAddressUp) {
  ASSERT_TRUE(start_script("ok"));
  connect_via(proxy_.port(), "svc.invalid", 443);
  ASSERT_TRUE(top_->wait_open());
  EXPECT_EQ(proxy_saw("GREETING"), "050100");
  // 11-byte name, port 443: 18 bytes.
  EXPECT_EQ(proxy_saw("CONNECT"), "050100030b" + hex("svc.invalid") + "01bb");
  _qel_sockaddr_t bound = top_->remote();
  EXPECT_EQ(bound.sin.sin_family, AF_INET);
  EXPECT_EQ(ntohs(bound.sin.sin_port), 4660);
  char text[64];
  qel_inet_ntoa(text, sizeof text, &bound, true);
  EXPECT_STREQ(text, "10.1.2.3:4660");
  expect_echo("after connect");
}

TEST_F(SocksTest, SplitMethodAnswerIsAwaitedAndDataBehindTheReplyGoesUpOnce) {
  ASSERT_TRUE(start_script("split"));
  connect_via(proxy_.port(), "svc.invalid", 80);
  ASSERT_TRUE(top_->wait_bytes(5));
  EXPECT_EQ(top_->opens(), 1);
  EXPECT_EQ(top_->bytes(), "hello");
  std::vector<vexo_test::ReadSeen> reads = top_->reads();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].length, 5u);
  // The info of the read that carried reply and data: the transport's byte count.
  EXPECT_EQ(reads[0].info, 15);
}

struct ReplyCase {
  const char* mode;
  int family;
  const char* address;  // null: not checked (a name)
  uint16_t port;
  const char* data;     // what follows the reply
};

class SocksReplyTest : public SocksTest, public ::testing::WithParamInterface<ReplyCase> {};

// Replies longer or shorter than 10 bytes arrive in pieces; each is parsed only once complete,
// and no byte of it reaches the application.
TEST_P(SocksReplyTest, ParsesTheWholeReplyByAddressType) {
  const ReplyCase& c = GetParam();
  ASSERT_TRUE(start_script(c.mode));
  connect_via(proxy_.port(), "svc.invalid", 80);
  std::string data = c.data;
  ASSERT_TRUE(top_->wait_bytes(data.size()));
  EXPECT_EQ(top_->opens(), 1);
  EXPECT_EQ(top_->bytes(), data);
  _qel_sockaddr_t bound = top_->remote();
  EXPECT_EQ(bound.sa.sa_family, c.family);
  EXPECT_EQ(ntohs(bound.sin.sin_port), c.port);
  if (c.address) {
    char text[64];
    qel_inet_ntoa(text, sizeof text, &bound, false);
    EXPECT_STREQ(text, c.address);
  }
  expect_echo("more");
}

INSTANTIATE_TEST_SUITE_P(Replies, SocksReplyTest,
                         ::testing::Values(ReplyCase{"domain", 0, nullptr, 4661, "after"},
                                           ReplyCase{"domain1", 0, nullptr, 4663, "xy"},
                                           ReplyCase{"ipv6", AF_INET6, "2001:db8::7", 4662, "v6data"}));

struct RefusalCase {
  const char* mode;
  const char* user;
  const char* log_text;
};

class SocksRefusalTest : public SocksTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SocksRefusalTest, ClosesTheProxyConnection) {
  const RefusalCase& c = GetParam();
  LogCapture log;
  ASSERT_TRUE(start_script(c.mode));
  connect_via(proxy_.port(), "svc.invalid", 443, c.user, *c.user ? kPassword : "");
  expect_closed_unopened();
  EXPECT_TRUE(log.contains(c.log_text)) << c.log_text;
  EXPECT_EQ(log.count(kPassword), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, SocksRefusalTest,
    ::testing::Values(RefusalCase{"reject", "", "socksauth|unsupport|255|"},
                      RefusalCase{"authfail", "bob", "socksauth|failed|1|"},
                      RefusalCase{"refuse", "", "sockserr|svc.invalid|443|5|"},
                      RefusalCase{"badtype", "", "sockserr|svc.invalid|443|atyp|7|"}));

TEST_F(SocksTest, SendsUserAndPasswordWithTheirLengths) {
  LogCapture log;
  ASSERT_TRUE(start_script("auth"));
  connect_via(proxy_.port(), "svc.invalid", 443, "u1", kPassword);
  ASSERT_TRUE(top_->wait_open());
  EXPECT_EQ(proxy_saw("GREETING"), "05020002");
  EXPECT_EQ(proxy_saw("AUTH"), "0102" + hex("u1") + "09" + hex(kPassword));
  EXPECT_EQ(log.count(kPassword), 0u);
}

struct LengthCase {
  size_t host;
  size_t user;
  size_t password;
  bool opens;
};

class SocksLengthTest : public SocksTest, public ::testing::WithParamInterface<LengthCase> {};

// Lengths at the limit go out whole; one more closes the stream instead of hanging or
// overrunning a message.
TEST_P(SocksLengthTest, LimitsOfHostAndCredentials) {
  const LengthCase& c = GetParam();
  LogCapture log;
  ASSERT_TRUE(start_script(c.user ? "auth" : "ok"));
  std::string host(c.host, 'h');
  std::string user(c.user, 'u');
  std::string password(c.password, 'p');
  connect_via(proxy_.port(), host, 8080, user, password);
  if (c.opens) {
    ASSERT_TRUE(top_->wait_open());
    EXPECT_EQ(proxy_saw("CONNECT").size(), (7 + c.host) * 2);
    if (c.user) {
      EXPECT_EQ(proxy_saw("AUTH").size(), (3 + c.user + c.password) * 2);
    }
    return;
  }
  expect_closed_unopened();
  EXPECT_EQ(proxy_saw("CONNECT"), "");
  if (c.host > 248) {
    EXPECT_TRUE(log.contains("assertion failed for 'datalen < 256'"));
  }
  if (c.user > 255 || c.password > 255) {
    EXPECT_EQ(proxy_saw("AUTH"), "");
    EXPECT_TRUE(log.contains("socksauth|too long|"));
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, SocksLengthTest,
                         ::testing::Values(LengthCase{248, 0, 0, true}, LengthCase{249, 0, 0, false},
                                           LengthCase{20, 255, 255, true}, LengthCase{20, 256, 1, false},
                                           LengthCase{20, 1, 256, false}));

}  // namespace
