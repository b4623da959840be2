// qel_ssl: two filters wired to each other in-process (handshake, early write, ciphertext byte
// by byte, close_notify, a renegotiation that holds writes back, a broken record, filters
// without a context, shared contexts), a stalled renegotiation held to the write cap over TCP
// against an in-process OpenSSL server, small writes to in-process clients that read nothing or
// stop reading for a while (the cap, over TLS as over plain TCP), and over TCP against openssl
// s_server (client role: name match and mismatch, self-signed refused unless verification is
// switched off, client certificates) and openssl s_client (server role, with and without a
// required client certificate). The test makes its CA and certificates with the openssl CLI in a
// temp dir.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel/qel_error.h"
#include "qel/qel_handler.h"
#include "qel/qel_log.h"
#include "qel/qel_ssl.h"
#include "support/heap_use.h"
#include "support/log_capture.h"
#include "support/loopback_client.h"
#include "support/peer_conn.h"
#include "support/peer_process.h"
#include "support/stream_recorder.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "support/wait_for.h"

namespace {

using qel::Acceptor;
using qel::Any;
using qel::IStream;
using qel::Reactor;
using qel::RefBlock;
using qel::SmartPtr;
using qel::Tcp;
using vexo_test::LogCapture;
using vexo_test::on_reactor;
using vexo_test::PeerProcess;
using vexo_test::StreamRecorder;
using vexo_test::TempDir;
using vexo_test::text_block;

// ------------------------------------------------------------------------------------------
// Certificates: a CA, a server certificate for localhost and 127.0.0.1 and a client
// certificate signed by it, and a self-signed server certificate; made once per program.

const vexo_test::TestCertificates& files() { return vexo_test::TestCertificates::get(); }

std::string f(const char* name) { return files().path(name); }

// ------------------------------------------------------------------------------------------
// In-process: each filter sits on a Wire that keeps the ciphertext written down; the test
// carries it to the other filter.

class Wire : public IStream {
 public:
  int write(RefBlock& data, OKT_ISTREAM_WRITEOPT opt) override {
    opts.push_back(opt);
    if (data.length() == 0) {
      ++close_requests;
      return 0;
    }
    if (refuse != 0) {
      refused.push_back(data.length());
      return refuse;
    }
    if (hold) {
      held.push_back(data);  // shares the block, as a transport's write queue does
      return 1;
    }
    out.append(reinterpret_cast<const char*>(data.rd_ptr()), data.length());
    return 1;
  }
  // The first n held blocks are written: their bytes go out and the blocks are let go.
  void release(size_t n) {
    for (; n > 0 && !held.empty(); --n) {
      out.append(reinterpret_cast<const char*>(held.front().rd_ptr()), held.front().length());
      held.pop_front();
    }
  }
  void close() override {
    ++closes;
    IStream::close();
  }
  std::string take() {
    std::string s;
    s.swap(out);
    return s;
  }

  std::string out;
  std::vector<int> opts;
  bool hold = false;          // keep the blocks written down instead of copying them out
  int refuse = 0;             // not 0: every block with bytes is refused with this result
  std::vector<size_t> refused;  // the sizes of the refused blocks, in order
  std::deque<RefBlock> held;  // in order, while hold
  int close_requests = 0;
  int closes = 0;
};

// Hands bytes to a filter in pieces of chunk bytes.
void feed(qel_ssl* to, const std::string& bytes, size_t chunk) {
  for (size_t i = 0; i < bytes.size(); i += chunk) {
    RefBlock b = text_block(bytes.substr(i, chunk));
    to->on_read(b, Any(static_cast<int64_t>(b.length()), false));
  }
}

std::string drain(BIO* bio) {
  std::string out;
  char buf[4096];
  int n;
  while ((n = BIO_read(bio, buf, sizeof buf)) > 0) out.append(buf, n);
  return out;
}

// The alerts a connection receives, as "<level> <description>" ("warning close notify").
void record_alerts(SSL* ssl, std::vector<std::string>* seen) {
  SSL_set_msg_callback(ssl, [](int write_p, int, int content_type, const void* buf, size_t len, SSL*, void* arg) {
    if (write_p || content_type != SSL3_RT_ALERT || len != 2) return;
    const unsigned char* b = static_cast<const unsigned char*>(buf);
    const int value = b[0] << 8 | b[1];
    static_cast<std::vector<std::string>*>(arg)->push_back(std::string(SSL_alert_type_string_long(value)) + " " +
                                                           SSL_alert_desc_string_long(value));
  });
  SSL_set_msg_callback_arg(ssl, seen);
}

// An application that writes every read straight back, as a server answering a request does.
class Echo : public StreamRecorder {
 public:
  void on_read(RefBlock& data, const Any& info) override {
    RefBlock copy = text_block(std::string(reinterpret_cast<const char*>(data.rd_ptr()), data.length()));
    StreamRecorder::on_read(data, info);
    write(copy, ISTREAM_WRITEOPT_DEFAULT);
  }
};

class TlsPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(files().ok());
    qlg_setlevel(0);
    client_wire_ = new Wire;
    server_wire_ = new Wire;
    client_app_ = new StreamRecorder;
    server_app_ = new StreamRecorder;
    client_ = new qel_ssl(false, "localhost", f("ca.pem").c_str(), nullptr, nullptr);
    server_ = new qel_ssl(true, nullptr, nullptr, f("server.pem").c_str(), f("server.key").c_str());
    ASSERT_NE(client_->ssl(), nullptr);
    ASSERT_NE(server_->ssl(), nullptr);
    client_wire_->link(client_.get());
    client_->link(client_app_.get());
    server_wire_->link(server_.get());
    server_->link(server_app_.get());
    record_alerts(client_->ssl(), &client_alerts_);
    record_alerts(server_->ssl(), &server_alerts_);
  }
  void TearDown() override {
    // Break the cycles: the wires are no transports and raise no on_close of their own.
    for (IStream* n : {static_cast<IStream*>(client_wire_.get()), static_cast<IStream*>(server_wire_.get())})
      n->on_close();
    for (IStream* n : {static_cast<IStream*>(client_app_.get()), static_cast<IStream*>(server_app_.get()),
                       static_cast<IStream*>(client_.get()), static_cast<IStream*>(server_.get())})
      n->prev(nullptr);
  }
  // Carries ciphertext both ways until neither side has anything to send.
  void pump(size_t chunk = 1 << 20) {
    for (int i = 0; i < 50; ++i) {
      std::string to_server = client_wire_->take();
      std::string to_client = server_wire_->take();
      if (to_server.empty() && to_client.empty()) return;
      feed(server_.get(), to_server, chunk);
      feed(client_.get(), to_client, chunk);
    }
    ADD_FAILURE() << "the two sides did not settle";
  }
  void handshake(size_t chunk = 1 << 20) {
    client_->on_open(false, _qel_sockaddr_t{});
    pump(chunk);
    ASSERT_EQ(client_app_->opens(), 1);
    ASSERT_EQ(server_app_->opens(), 1);
  }
  int write(IStream* app, const std::string& text, IStream::OKT_ISTREAM_WRITEOPT opt = IStream::ISTREAM_WRITEOPT_DEFAULT) {
    RefBlock b = text.empty() ? RefBlock() : text_block(text);
    int ret = app->write(b, opt);
    if (ret >= 0) {
      EXPECT_EQ(b.length(), 0u) << "an accepted block is consumed";
    }
    return ret;
  }

  SmartPtr<Wire> client_wire_, server_wire_;
  SmartPtr<qel_ssl> client_, server_;
  SmartPtr<StreamRecorder> client_app_, server_app_;
  std::vector<std::string> client_alerts_, server_alerts_;  // received by each side
};

TEST_F(TlsPairTest, HandshakeOverANodeThatIsNoSocketOpensBothSidesWithAZeroAddress) {
  client_->on_open(false, _qel_sockaddr_t{});
  EXPECT_FALSE(client_wire_->out.empty()) << "the ClientHello goes down at once";
  EXPECT_EQ(client_app_->opens(), 0);
  pump();
  ASSERT_EQ(client_app_->opens(), 1);
  ASSERT_EQ(server_app_->opens(), 1);
  EXPECT_FALSE(client_app_->passive());
  EXPECT_TRUE(server_app_->passive());
  const _qel_sockaddr_t zero{};
  _qel_sockaddr_t remote = client_app_->remote();
  EXPECT_EQ(memcmp(&remote, &zero, sizeof zero), 0);
  remote = server_app_->remote();
  EXPECT_EQ(memcmp(&remote, &zero, sizeof zero), 0);
  EXPECT_EQ(SSL_version(client_->ssl()), TLS1_3_VERSION);

  EXPECT_EQ(write(client_app_.get(), "ping", IStream::ISTREAM_WRITEOPT_PRIORITY2), 0);
  std::string wire = client_wire_->out;
  EXPECT_EQ(wire.find("ping"), std::string::npos);
  EXPECT_EQ(client_wire_->opts.back(), IStream::ISTREAM_WRITEOPT_DEFAULT) << "ciphertext goes down with option 0";
  pump();
  EXPECT_EQ(server_app_->bytes(), "ping");
  ASSERT_EQ(server_app_->reads().size(), 1u);
  EXPECT_EQ(server_app_->reads()[0].info, 0);
  EXPECT_EQ(write(server_app_.get(), "pong"), 0);
  pump();
  EXPECT_EQ(client_app_->bytes(), "pong");
}

// Writes larger than a block's worth of records, while the layer below still holds earlier
// ciphertext and lets part of it go in between: every byte arrives, in order.
TEST_F(TlsPairTest, LargeWritesArriveWholeWhileTheLayerBelowHoldsEarlierCiphertext) {
  handshake();
  client_wire_->hold = true;
  std::string sent;
  for (int i = 0; i < 12; ++i) {
    std::string text(i % 3 == 0 ? 200000 : 70000 + i, static_cast<char>('a' + i));
    sent += text;
    ASSERT_EQ(write(client_app_.get(), text), 0);
    if (i % 4 == 3) client_wire_->release(client_wire_->held.size() / 2);
  }
  client_wire_->release(client_wire_->held.size());
  client_wire_->hold = false;
  pump();
  const std::string got = server_app_->bytes();
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the plaintext arrived altered";
}

// The layer below stops taking records in the middle of a large write (it refused them, or it
// is closed): nothing more of the write is encrypted and offered, the write reports the refusal
// and the filter closes, so no peer is sent a stream with a gap.
class TlsRefusedBelowTest : public TlsPairTest, public ::testing::WithParamInterface<int> {};

TEST_P(TlsRefusedBelowTest, StopsTheWriteAndClosesTheFilter) {
  handshake();
  client_wire_->refuse = GetParam();
  EXPECT_EQ(write(client_app_.get(), std::string(4 << 20, 'r')), GetParam());
  const std::vector<size_t>& refused = client_wire_->refused;
  ASSERT_FALSE(refused.empty());
  EXPECT_GE(refused[0], 65536u) << "the first block holds the first records";
  const auto later_records = std::count_if(refused.begin() + 1, refused.end(), [](size_t n) { return n >= 1024; });
  EXPECT_EQ(later_records, 0) << "only a closing alert follows the refused records";
  EXPECT_EQ(client_wire_->close_requests, 1);
  EXPECT_EQ(client_->prev(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Refusals, TlsRefusedBelowTest, ::testing::Values(-1, static_cast<int>(QEL_ERR_OVERFLOW)),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == -1 ? "ClosedBelow" : "CapRefusedBelow");
                         });

TEST_F(TlsPairTest, WriteBeforeTheHandshakeIsRefusedAndSendsNothing) {
  client_->on_open(false, _qel_sockaddr_t{});
  std::string hello = client_wire_->out;
  LogCapture log;
  EXPECT_EQ(write(client_app_.get(), "early"), -1);
  EXPECT_EQ(client_wire_->out, hello);
  EXPECT_TRUE(log.contains("assertion failed for 'SSL_is_init_finished(ssl_)'"));
  pump();
  EXPECT_EQ(server_app_->opens(), 1);
  EXPECT_EQ(server_app_->bytes(), "") << "nothing of the early write was kept";
}

TEST_F(TlsPairTest, CiphertextFedByteByByteCompletesTheHandshakeAndEachRecord) {
  handshake(1);
  EXPECT_EQ(write(server_app_.get(), "one record"), 0);
  std::string record = server_wire_->take();
  ASSERT_GT(record.size(), 10u);
  feed(client_.get(), record.substr(0, record.size() - 1), 1);
  EXPECT_EQ(client_app_->bytes(), "") << "no plaintext before the record is complete";
  feed(client_.get(), record.substr(record.size() - 1), 1);
  EXPECT_EQ(client_app_->bytes(), "one record");
  EXPECT_EQ(client_app_->reads().size(), 1u);
  EXPECT_EQ(client_app_->opens(), 1);
  EXPECT_EQ(server_app_->opens(), 1);
}

TEST_F(TlsPairTest, ZeroLengthWriteSendsCloseNotifyThenTheCloseRequest) {
  handshake();
  EXPECT_EQ(write(client_app_.get(), "", IStream::ISTREAM_WRITEOPT_PRIORITY3), 0);
  EXPECT_EQ(client_wire_->close_requests, 1);
  EXPECT_EQ(client_wire_->opts.back(), IStream::ISTREAM_WRITEOPT_PRIORITY3) << "the close request keeps its option";
  EXPECT_FALSE(client_wire_->out.empty()) << "close_notify went down before the close request";
  pump();
  EXPECT_TRUE(SSL_get_shutdown(server_->ssl()) & SSL_RECEIVED_SHUTDOWN);
}

TEST_F(TlsPairTest, CloseSendsCloseNotifyAndTheCloseRequestWithoutClosingBelow) {
  handshake();
  client_->close();
  EXPECT_EQ(client_wire_->close_requests, 1);
  EXPECT_EQ(client_wire_->closes, 0);
  EXPECT_EQ(client_->prev().get(), nullptr);
  pump();
  EXPECT_TRUE(SSL_get_shutdown(server_->ssl()) & SSL_RECEIVED_SHUTDOWN);
  EXPECT_EQ(write(client_app_.get(), "late"), -1);
}

TEST_F(TlsPairTest, PlaintextBeforeABrokenRecordStillGoesUp) {
  handshake();
  write(server_app_.get(), "last words");
  std::string good = server_wire_->take();
  write(server_app_.get(), "x");
  std::string bad = server_wire_->take();
  bad.back() ^= 0x55;  // the record's tag
  feed(client_.get(), good + bad, good.size() + bad.size());
  EXPECT_EQ(client_app_->bytes(), "last words");
  // A failed record closes the node below at once: the transport does not linger for a peer
  // that cannot be spoken to.
  EXPECT_EQ(client_wire_->closes, 1) << "the failed record closes the stream";
  EXPECT_EQ(client_wire_->close_requests, 0);
  // The fatal alert ends it: no close_notify follows.
  feed(server_.get(), client_wire_->take(), 1 << 20);
  EXPECT_EQ(server_alerts_, std::vector<std::string>{"fatal bad record mac"});
}

class TlsPairVersionTest : public TlsPairTest, public ::testing::WithParamInterface<int> {};

// The peer's close_notify is answered with ours and the close request, behind what the
// application wrote back to the bytes that came before it.
TEST_P(TlsPairVersionTest, PeersCloseNotifyIsAnsweredBehindTheReplyToWhatCameBeforeIt) {
  const int version = GetParam();
  SmartPtr<StreamRecorder> echo(new Echo);
  server_->link(echo.get());
  server_app_->prev(nullptr);
  server_app_ = echo;
  SSL_set_max_proto_version(client_->ssl(), version);
  handshake();
  ASSERT_EQ(SSL_version(server_->ssl()), version);

  EXPECT_EQ(write(client_app_.get(), "request"), 0);
  EXPECT_EQ(write(client_app_.get(), ""), 0);
  EXPECT_EQ(client_wire_->close_requests, 1);
  feed(server_.get(), client_wire_->take(), 1 << 20);  // the request and close_notify in one read
  EXPECT_EQ(server_app_->bytes(), "request");
  EXPECT_EQ(server_alerts_, std::vector<std::string>{"warning close notify"});
  EXPECT_EQ(server_wire_->close_requests, 1) << "the answer ends with the close request";
  EXPECT_EQ(server_app_->closes(), 0) << "the transport closes, not the filter";

  const std::string answer = server_wire_->take();
  feed(client_.get(), answer, answer.size());
  EXPECT_EQ(client_alerts_, std::vector<std::string>{"warning close notify"});
  if (version == TLS1_3_VERSION) {
    // A side that sent close_notify may still read under TLS 1.3 (1.2 leaves that open).
    EXPECT_EQ(client_app_->bytes(), "request") << "the reply went before close_notify";
  }
  LogCapture log;
  EXPECT_EQ(write(server_app_.get(), "late"), -1) << "nothing is encrypted after close_notify";
  EXPECT_EQ(server_wire_->out, "");
  EXPECT_FALSE(log.contains("assertion failed")) << "a write after the peer closed is no fault";
  feed(server_.get(), client_wire_->take(), 1 << 20);
  EXPECT_EQ(server_wire_->close_requests, 1) << "answered once";
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsPairVersionTest, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == TLS1_2_VERSION ? "Tls12" : "Tls13");
                         });

struct EarlyClose {
  const char* name;
  bool server;  // else the client closes
  bool zero_length_write;  // else close()
};

class TlsEarlyCloseTest : public TlsPairTest, public ::testing::WithParamInterface<EarlyClose> {};

// Closing before the handshake completed sends neither close_notify nor another alert: only
// the close request follows the handshake messages already sent.
TEST_P(TlsEarlyCloseTest, SendsNothingButTheCloseRequest) {
  const EarlyClose& c = GetParam();
  client_->on_open(false, _qel_sockaddr_t{});
  ASSERT_FALSE(client_wire_->out.empty());
  if (c.server) {
    feed(server_.get(), client_wire_->take(), 1 << 20);
    ASSERT_FALSE(server_wire_->take().empty()) << "the server answered the ClientHello";
  }
  Wire* wire = c.server ? server_wire_.get() : client_wire_.get();
  qel_ssl* side = c.server ? server_.get() : client_.get();
  wire->take();
  if (c.zero_length_write) {
    RefBlock empty;
    EXPECT_EQ(side->write(empty, IStream::ISTREAM_WRITEOPT_DEFAULT), 0);
  } else {
    side->close();
  }
  EXPECT_EQ(wire->out, "");
  EXPECT_EQ(wire->close_requests, 1);
}

INSTANTIATE_TEST_SUITE_P(Sides, TlsEarlyCloseTest,
                         ::testing::Values(EarlyClose{"ClientClose", false, false},
                                           EarlyClose{"ClientZeroLengthWrite", false, true},
                                           EarlyClose{"ServerClose", true, false},
                                           EarlyClose{"ServerZeroLengthWrite", true, true}),
                         [](const ::testing::TestParamInfo<EarlyClose>& info) { return std::string(info.param.name); });

// While a renegotiation waits for the peer the engine cannot take plaintext: the writes wait in
// order (no spin, nothing dropped) and go out, followed by the close request, once the peer
// answered.
TEST_F(TlsPairTest, WritesDuringARenegotiationWaitInOrderForThePeer) {
  SSL_set_max_proto_version(client_->ssl(), TLS1_2_VERSION);
  handshake();
  ASSERT_EQ(SSL_version(client_->ssl()), TLS1_2_VERSION);
  ASSERT_EQ(SSL_renegotiate(server_->ssl()), 1);
  SSL_do_handshake(server_->ssl());
  std::string hello_request = drain(SSL_get_wbio(server_->ssl()));
  ASSERT_FALSE(hello_request.empty());
  feed(client_.get(), hello_request, hello_request.size());
  std::string client_hello = client_wire_->take();
  ASSERT_FALSE(client_hello.empty()) << "the client answered with a new ClientHello";

  EXPECT_EQ(write(client_app_.get(), "abc"), 0);
  EXPECT_EQ(write(client_app_.get(), "def"), 0);
  EXPECT_EQ(write(client_app_.get(), ""), 0);
  EXPECT_EQ(client_wire_->out, "") << "nothing can be encrypted before the peer answers";
  EXPECT_EQ(client_wire_->close_requests, 0) << "the close request waits behind the plaintext";

  client_wire_->out = client_hello;
  pump();
  EXPECT_EQ(server_app_->bytes(), "abcdef");
  EXPECT_EQ(client_wire_->close_requests, 1);
  EXPECT_TRUE(SSL_get_shutdown(server_->ssl()) & SSL_RECEIVED_SHUTDOWN);
  EXPECT_EQ(client_app_->opens(), 1) << "a renegotiation opens nothing again";
  EXPECT_EQ(server_app_->opens(), 1);
}

// ------------------------------------------------------------------------------------------
// Contexts

TEST(TlsContextTest, MissingCaFileIsLoggedLeavesNoConnectionAndIsTriedAgain) {
  ASSERT_TRUE(files().ok());
  qlg_setlevel(0);
  LogCapture log;
  const std::string missing = files().path("absent-ca.pem");
  SmartPtr<qel_ssl> a(new qel_ssl(false, "localhost", missing.c_str(), nullptr, nullptr));
  SmartPtr<qel_ssl> b(new qel_ssl(false, "localhost", missing.c_str(), nullptr, nullptr));
  EXPECT_EQ(a->ssl(), nullptr);
  EXPECT_EQ(b->ssl(), nullptr);
  EXPECT_EQ(log.count(missing + "|not exists|"), 2u) << "a failed context is not cached";

  // Without a connection: open and read close the chain at once, write refuses.
  for (int event = 0; event < 2; ++event) {
    SmartPtr<qel_ssl> filter(new qel_ssl(false, nullptr, missing.c_str(), nullptr, nullptr));
    SmartPtr<Wire> wire(new Wire);
    SmartPtr<StreamRecorder> app(new StreamRecorder);
    wire->link(filter.get());
    filter->link(app.get());
    RefBlock data = text_block("ciphertext");
    EXPECT_EQ(filter->write(data, IStream::ISTREAM_WRITEOPT_DEFAULT), -1);
    if (event == 0) {
      filter->on_open(false, _qel_sockaddr_t{});
    } else {
      filter->on_read(data, Any(0));
    }
    EXPECT_EQ(wire->closes, 1);
    EXPECT_EQ(filter->prev().get(), nullptr);
    EXPECT_EQ(wire->out, "");
    wire->on_close();
  }
}

TEST(TlsContextTest, MismatchedKeyAndCertificateLeaveNoConnection) {
  ASSERT_TRUE(files().ok());
  SmartPtr<qel_ssl> filter(new qel_ssl(true, nullptr, nullptr, f("server.pem").c_str(), f("client.key").c_str()));
  EXPECT_EQ(filter->ssl(), nullptr);
}

TEST(TlsContextTest, FiltersWithTheSameSettingsShareOneContext) {
  ASSERT_TRUE(files().ok());
  auto ctx = [](const SmartPtr<qel_ssl>& s) { return SSL_get_SSL_CTX(s->ssl()); };
  SmartPtr<qel_ssl> c1(new qel_ssl(false, nullptr, nullptr, nullptr, nullptr));
  SmartPtr<qel_ssl> c2(new qel_ssl(false, "localhost", nullptr, nullptr, nullptr));
  SmartPtr<qel_ssl> s1(new qel_ssl(true, nullptr, nullptr, nullptr, nullptr));
  SmartPtr<qel_ssl> open1(new qel_ssl(false, nullptr, nullptr, nullptr, nullptr, true));
  SmartPtr<qel_ssl> open2(new qel_ssl(false, nullptr, "", "", "", true));
  EXPECT_EQ(ctx(c1), ctx(c2));
  EXPECT_NE(ctx(c1), ctx(s1)) << "a server gets its own";
  EXPECT_NE(ctx(c1), ctx(open1)) << "switching verification off is part of the key";
  EXPECT_EQ(ctx(open1), ctx(open2)) << "an empty file name is no file";
  EXPECT_EQ(SSL_get_verify_mode(c1->ssl()), SSL_VERIFY_PEER) << "a client verifies by default";
  EXPECT_EQ(SSL_get_verify_mode(open1->ssl()), SSL_VERIFY_NONE);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx(c1)), TLS1_2_VERSION);

  // From several threads at once: still one context.
  std::vector<std::thread> threads;
  std::mutex m;
  std::vector<SSL_CTX*> seen;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        SmartPtr<qel_ssl> s(new qel_ssl(false, nullptr, f("ca.pem").c_str(), nullptr, nullptr));
        std::lock_guard<std::mutex> lk(m);
        seen.push_back(SSL_get_SSL_CTX(s->ssl()));
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(seen.size(), 100u);
  for (SSL_CTX* c : seen) EXPECT_EQ(c, seen.front());
}

// ------------------------------------------------------------------------------------------
// Over TCP against the openssl CLI.

class TlsPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(files().ok());
    qlg_setlevel(0);
    reactor_ = new Reactor("tls-test");
    ASSERT_EQ(reactor_->start(false), 0);
  }
  void TearDown() override {
    on_reactor(reactor_, [this] {
      if (acceptor_) acceptor_->close();
      std::lock_guard<std::mutex> lk(m_);
      for (auto& tcp : tcps_) tcp->close();
    });
    EXPECT_TRUE(vexo_test::waitFor([this] {
      std::lock_guard<std::mutex> lk(m_);
      for (auto& tcp : tcps_)
        if (tcp->__get_ref_count() > 2) return false;  // this list and the filter's link
      return true;
    }));
    {
      std::lock_guard<std::mutex> lk(m_);
      for (auto& s : ssls_) s->on_close();
      tcps_.clear();
      ssls_.clear();
      apps_.clear();
    }
    acceptor_ = nullptr;
    reactor_->stop();
  }
  // Tcp -> qel_ssl -> recorder on the reactor thread (without ssl: Tcp -> recorder); the
  // recorder.
  SmartPtr<StreamRecorder> chain(qel_ssl* ssl, Tcp** out_tcp = nullptr) {
    Tcp* tcp = new Tcp(reactor_, 16);
    SmartPtr<StreamRecorder> app(new StreamRecorder);
    if (ssl) {
      tcp->link(ssl);
      ssl->link(app.get());
    } else {
      tcp->link(app.get());
    }
    std::lock_guard<std::mutex> lk(m_);
    tcps_.push_back(tcp);
    if (ssl) ssls_.push_back(ssl);
    apps_.push_back(app);
    if (out_tcp) *out_tcp = tcp;
    return app;
  }
  SmartPtr<StreamRecorder> connect(qel_ssl* ssl, uint16_t port) {
    SmartPtr<StreamRecorder> app;
    on_reactor(reactor_, [&] {
      Tcp* tcp = nullptr;
      app = chain(ssl, &tcp);
      EXPECT_GE(tcp->connect("127.0.0.1", port), 0);
    });
    return app;
  }
  bool start_server(const std::string& cert, const std::string& key, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key, "-rev"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    bool ok = peer_.start(argv, "^ACCEPT 127\\.0\\.0\\.1:([0-9]+)$");
    EXPECT_TRUE(ok) << peer_.error();
    return ok;
  }
  // Listens on 127.0.0.1 with a server filter per connection (the CA file, when given, asks for
  // a client certificate), or none while plain_ is set.
  void serve(const std::string& ca = "") {
    on_reactor(reactor_, [&] {
      acceptor_ = new Acceptor(reactor_, [this, ca]() -> Tcp* {
        Tcp* tcp = nullptr;
        chain(plain_ ? nullptr : new qel_ssl(true, nullptr, ca.c_str(), f("server.pem").c_str(), f("server.key").c_str()),
              &tcp);
        return tcp;
      });
      EXPECT_EQ(acceptor_->listen("127.0.0.1", 0, nullptr), 0);
    });
  }
  // The application of the first accepted connection, once there is one.
  SmartPtr<StreamRecorder> first_app() {
    EXPECT_TRUE(vexo_test::waitFor([this] {
      std::lock_guard<std::mutex> lk(m_);
      return !apps_.empty();
    }));
    std::lock_guard<std::mutex> lk(m_);
    return apps_.empty() ? SmartPtr<StreamRecorder>() : apps_.front();
  }
  void write_line(const SmartPtr<StreamRecorder>& app, const std::string& text) {
    int ret = -1;
    on_reactor(reactor_, [&] {
      RefBlock b = text_block(text);
      ret = app->write(b, IStream::ISTREAM_WRITEOPT_DEFAULT);
    });
    EXPECT_EQ(ret, 0);
  }

  // The i-th accepted connection's transport and application, once it opened.
  bool opened(size_t i, SmartPtr<Tcp>* tcp, SmartPtr<StreamRecorder>* app) {
    if (!vexo_test::waitFor([&] {
          std::lock_guard<std::mutex> lk(m_);
          return apps_.size() > i;
        }))
      return false;
    {
      std::lock_guard<std::mutex> lk(m_);
      *tcp = tcps_[i];
      *app = apps_[i];
    }
    return (*app)->wait_open();
  }

  SmartPtr<Reactor> reactor_;
  PeerProcess peer_;
  SmartPtr<Acceptor> acceptor_;
  std::atomic<bool> plain_{false};  // read by serve()'s factory: the next connections without TLS
  std::mutex m_;  // guards the lists (the acceptor's factory adds on the reactor thread)
  std::vector<SmartPtr<Tcp>> tcps_;
  std::vector<SmartPtr<qel_ssl>> ssls_;
  std::vector<SmartPtr<StreamRecorder>> apps_;
};

// A TLS 1.2 server asks for a renegotiation and never answers the client's new ClientHello (as
// when a relay drops it): the client's writes wait in the filter as plaintext. They count toward
// the transport's cap like queued ciphertext, by the whole buffer they wait in, so once the cap is
// reached every further write is refused whole and what the filter holds stays bounded by the
// cap. Rows: writes that fill a buffer of the cap's size, and a short write in such a buffer
// followed by more short writes (which would fit in its spare room).
struct StalledWrites {
  const char* name;
  size_t first;  // bytes of the first write, in a buffer of the cap's size
  size_t then;   // bytes of each later write, in a buffer of their size
};

void PrintTo(const StalledWrites& c, std::ostream* os) { *os << c.name; }

class TlsStalledTest : public TlsPeerTest, public ::testing::WithParamInterface<StalledWrites> {};

TEST_P(TlsStalledTest, RenegotiationHoldsNoMoreThanTheCap) {
  const StalledWrites& c = GetParam();
  const size_t kCap = 1u << 20;
  const int kWrites = 32;
  uint16_t port = 0;
  const int listen_fd = vexo_test::listen_loopback(&port);
  ASSERT_GE(listen_fd, 0);
  std::atomic<bool> done{false};
  std::string failure;
  std::thread server([&] {
    const int fd = vexo_test::accept_within(listen_fd, 30000);
    if (fd < 0) {
      failure = "no connection came";
      return;
    }
    vexo_test::PeerConn conn(fd);
    if (!conn.tls_accept(TLS1_2_VERSION, f("server.pem"), f("server.key"))) {
      failure = conn.error();
      return;
    }
    // The HelloRequest goes out; the server then reads nothing more.
    if (SSL_renegotiate(conn.ssl()) != 1 || SSL_do_handshake(conn.ssl()) != 1) failure = "no HelloRequest sent";
    vexo_test::waitFor([&] { return done.load(); }, 60000);
  });
  qel_ssl* ssl = new qel_ssl(false, nullptr, nullptr, nullptr, nullptr, true);
  std::atomic<int> overflows{0};
  SmartPtr<StreamRecorder> app;
  Tcp* tcp = nullptr;
  on_reactor(reactor_, [&] {
    app = chain(ssl, &tcp);
    tcp->set_write_limit(kCap);
    tcp->set_overflow_handler([&](size_t) { ++overflows; });  // keeps the stream open to look at
    EXPECT_GE(tcp->connect("127.0.0.1", port), 0);
  });
  ASSERT_TRUE(app->wait_open());
  // The client answered the HelloRequest with a ClientHello and waits for the server.
  EXPECT_TRUE(vexo_test::waitFor([&] {
    bool waiting = false;
    on_reactor(reactor_, [&] { waiting = SSL_in_init(ssl->ssl()) == 1 && tcp->queued_bytes() == 0; });
    return waiting;
  }));
  std::vector<int> results;
  size_t held_most = 0;
  on_reactor(reactor_, [&] {
    for (int i = 0; i < kWrites; ++i) {
      const size_t bytes = i == 0 ? c.first : c.then;
      RefBlock block(new qel::DataBlock(i == 0 ? kCap : bytes, nullptr, nullptr));
      block.wr_ptr(static_cast<int>(bytes));
      const int ret = app->write(block, IStream::ISTREAM_WRITEOPT_DEFAULT);
      results.push_back(ret);
      if (ret == QEL_ERR_OVERFLOW) {
        EXPECT_EQ(block.length(), bytes) << "a refused write is left to its caller whole";
      }
      held_most = std::max(held_most, tcp->held_bytes() + tcp->queued_bytes());
    }
  });
  done = true;
  server.join();
  ::close(listen_fd);
  EXPECT_EQ(failure, "");
  ASSERT_EQ(results.size(), static_cast<size_t>(kWrites));
  EXPECT_EQ(results[0], 0) << "the first write onto nothing queued is taken";
  for (int i = 1; i < kWrites; ++i) EXPECT_EQ(results[i], QEL_ERR_OVERFLOW) << "write " << i;
  EXPECT_EQ(overflows.load(), kWrites - 1);
  EXPECT_LE(held_most, kCap);
  EXPECT_EQ(tcp->held_bytes(), kCap);
}

INSTANTIATE_TEST_SUITE_P(Writes, TlsStalledTest,
                         ::testing::Values(StalledWrites{"WholeBuffers", 1u << 20, 1u << 20},
                                           StalledWrites{"ShortWritesInALargeBuffer", 100, 100}),
                         [](const ::testing::TestParamInfo<StalledWrites>& info) { return std::string(info.param.name); });

// A 64-byte message whose first digits are its sequence number.
std::string message(size_t i) {
  std::string m = std::to_string(i);
  m.insert(0, 10 - m.size(), '0');
  m.resize(64, '.');
  return m;
}

// 64-byte messages to a client that reads nothing, written until the transport's default cap
// refuses one: over TLS each costs about what its record carries, so the cap takes about as many
// as over plain TCP, and what the queue holds stays within the cap.
TEST_F(TlsPeerTest, SmallWritesToAClientThatReadsNothingFillTheCapAsOverTcp) {
  struct Row {
    const char* name;
    bool tls;
    size_t admitted;  // messages taken before the cap refused one
    long grown;       // the heap held, over what it held before the first message
  };
  Row rows[] = {{"tcp", false, 0, 0}, {"tls", true, 0, 0}};
  const size_t cap = qel::Socket::DEFAULT_WRITE_LIMIT;
  serve();
  for (size_t i = 0; i < 2; ++i) {
    Row& row = rows[i];
    SCOPED_TRACE(row.name);
    plain_ = !row.tls;
    vexo_test::PeerConn client(vexo_test::connect_with_receive_buffer(acceptor_->port(), 32 * 1024));
    ASSERT_GE(client.fd(), 0);
    if (row.tls) {
      ASSERT_TRUE(client.tls_connect(TLS1_3_VERSION)) << client.error();
    }
    SmartPtr<Tcp> tcp;
    SmartPtr<StreamRecorder> app;
    ASSERT_TRUE(opened(i, &tcp, &app));
    const size_t before = vexo_test::heap_held({reactor_.get()});
    int refused = 0;
    on_reactor(reactor_, [&] {
      tcp->set_overflow_handler([](size_t) {});  // keeps the queue to weigh it
      // One turn of the loop: nothing written completes meanwhile.
      for (size_t n = 0; n < (size_t(1) << 24) && refused == 0; ++n) {
        RefBlock b = text_block(message(n));
        const int ret = app->write(b, IStream::ISTREAM_WRITEOPT_DEFAULT);
        if (ret < 0) {
          refused = ret;
        } else {
          ++row.admitted;
        }
      }
    });
    row.grown = static_cast<long>(vexo_test::heap_held({reactor_.get()})) - static_cast<long>(before);
    EXPECT_EQ(refused, QEL_ERR_OVERFLOW);
    EXPECT_LE(row.grown, static_cast<long>(cap)) << "heap held by " << row.admitted << " queued messages";
    printf("[cap] %s: %zu messages at the cap, heap held %.1f MiB\n", row.name, row.admitted, row.grown / 1048576.0);
    on_reactor(reactor_, [&] { tcp->close(); });
    EXPECT_TRUE(app->wait_closed());
  }
  EXPECT_GE(rows[1].admitted * 3, rows[0].admitted * 2) << "TLS: " << rows[1].admitted << ", TCP: " << rows[0].admitted;
}

// A server pushes 64-byte messages at 2,000 a second to a client that reads none of them for a
// while; the queue holds them meanwhile. Scaled to a sixteenth: a 45 s pause under a cap of
// 64 MiB becomes about 2.8 s under 4 MiB. Over TLS as over plain TCP the connection stays, and
// once the client reads every message arrives, in order.
TEST_F(TlsPeerTest, AClientThatStopsReadingForAWhileKeepsItsConnectionAndGetsEveryMessage) {
  constexpr size_t kScale = 16;
  constexpr size_t kPerTick = 20;  // every 10 ms: 2,000 a second
  constexpr size_t kMessages = 2000 * 45 / kScale;
  const size_t cap = qel::Socket::DEFAULT_WRITE_LIMIT / kScale;
  std::string all;
  for (size_t n = 0; n < kMessages; ++n) all += message(n);
  serve();
  for (size_t i = 0; i < 2; ++i) {
    const bool tls = i == 1;
    SCOPED_TRACE(tls ? "tls" : "tcp");
    plain_ = !tls;
    vexo_test::PeerConn client(vexo_test::connect_with_receive_buffer(acceptor_->port(), 32 * 1024));
    ASSERT_GE(client.fd(), 0);
    if (tls) {
      ASSERT_TRUE(client.tls_connect(TLS1_3_VERSION)) << client.error();
    }
    SmartPtr<Tcp> tcp;
    SmartPtr<StreamRecorder> app;
    ASSERT_TRUE(opened(i, &tcp, &app));
    on_reactor(reactor_, [&] {
      tcp->set_write_limit(cap);
      // The kernel then takes few of the messages: the server's queue holds the rest.
      int size = 32 * 1024;
      EXPECT_EQ(uv_send_buffer_size(tcp->handle(), &size), 0);
    });
    // The client reads nothing while the server pushes.
    std::vector<int> failed;
    auto tick = std::chrono::steady_clock::now();
    for (size_t n = 0; n < kMessages; n += kPerTick) {
      on_reactor(reactor_, [&] {
        for (size_t k = n; k < n + kPerTick && k < kMessages; ++k) {
          RefBlock b = text_block(message(k));
          const int ret = app->write(b, IStream::ISTREAM_WRITEOPT_DEFAULT);
          if (ret < 0) failed.push_back(ret);
        }
      });
      tick += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(tick);
    }
    EXPECT_TRUE(failed.empty()) << failed.size() << " writes failed, the first with " << failed.front();
    std::string got;
    EXPECT_TRUE(client.read_at_least(all.size(), &got, 60000)) << got.size() << " of " << all.size() << " bytes";
    EXPECT_TRUE(got == all) << "the messages arrived out of order or changed";
    EXPECT_EQ(app->closes(), 0);
  }
}

struct ClientCase {
  const char* name;
  const char* sni;
  bool with_ca;        // else the system store
  bool no_verify;
  bool self_signed;    // the server's certificate
  bool opens;
};

class TlsClientTest : public TlsPeerTest, public ::testing::WithParamInterface<ClientCase> {};

TEST_P(TlsClientTest, AgainstSServer) {
  const ClientCase& c = GetParam();
  ASSERT_TRUE(c.self_signed ? start_server(f("self.pem"), f("self.key")) : start_server(f("server.pem"), f("server.key")));
  std::string ca = c.with_ca ? f("ca.pem") : "";
  SmartPtr<StreamRecorder> app =
      connect(new qel_ssl(false, c.sni, ca.c_str(), nullptr, nullptr, c.no_verify), peer_.port());
  if (!c.opens) {
    ASSERT_TRUE(app->wait_closed());
    EXPECT_EQ(app->opens(), 0);
    return;
  }
  ASSERT_TRUE(app->wait_open());
  EXPECT_FALSE(app->passive());
  char text[64];
  _qel_sockaddr_t remote = app->remote();
  qel_inet_ntoa(text, sizeof text, &remote, true);
  EXPECT_EQ(std::string(text), "127.0.0.1:" + std::to_string(peer_.port()));
  write_line(app, "hello tls\n");
  ASSERT_TRUE(app->wait_bytes(10));
  EXPECT_EQ(app->bytes(), "slt olleh\n");
}

INSTANTIATE_TEST_SUITE_P(
    Verification, TlsClientTest,
    ::testing::Values(ClientCase{"NameMatches", "localhost", true, false, false, true},
                      ClientCase{"AddressMatches", "127.0.0.1", true, false, false, true},
                      ClientCase{"NameMismatchRefused", "other.invalid", true, false, false, false},
                      ClientCase{"SelfSignedRefusedByDefault", "localhost", false, false, true, false},
                      ClientCase{"SelfSignedTakenWithTheOption", "localhost", false, true, true, true},
                      ClientCase{"ForeignCaRefused", "localhost", true, false, true, false}),
    [](const ::testing::TestParamInfo<ClientCase>& info) { return std::string(info.param.name); });

TEST_F(TlsPeerTest, ClientPresentsItsCertificateToAServerThatRequiresOne) {
  ASSERT_TRUE(start_server(f("server.pem"), f("server.key"),
                           {"-Verify", "1", "-CAfile", f("ca.pem"), "-verify_return_error"}));
  SmartPtr<StreamRecorder> app = connect(
      new qel_ssl(false, "localhost", f("ca.pem").c_str(), f("client.pem").c_str(), f("client.key").c_str()),
      peer_.port());
  ASSERT_TRUE(app->wait_open());
  write_line(app, "abc\n");
  ASSERT_TRUE(app->wait_bytes(4));
  EXPECT_EQ(app->bytes(), "cba\n");
}

struct ServerCase {
  const char* name;
  bool require_client_cert;  // the server is given the CA file
  bool client_sends_cert;
  bool opens;
};

class TlsServerTest : public TlsPeerTest, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(TlsServerTest, AgainstSClient) {
  const ServerCase& c = GetParam();
  serve(c.require_client_cert ? f("ca.pem") : "");
  TempDir dir;
  FILE* in = fopen(dir.file("in.txt").c_str(), "w");
  ASSERT_NE(in, nullptr);
  fputs("ping\n", in);
  fclose(in);
  std::string cmd = "exec openssl s_client -connect 127.0.0.1:" + std::to_string(acceptor_->port()) +
                    " -CAfile '" + f("ca.pem") + "' -verify_return_error -verify_hostname localhost -quiet";
  if (c.client_sends_cert) cmd += " -cert '" + f("client.pem") + "' -key '" + f("client.key") + "'";
  cmd += " < '" + dir.file("in.txt") + "'";
  PeerProcess client;
  ASSERT_TRUE(client.start({"sh", "-c", cmd})) << client.error();

  SmartPtr<StreamRecorder> app = first_app();
  ASSERT_TRUE(app);
  if (!c.opens) {
    ASSERT_TRUE(app->wait_closed());
    EXPECT_EQ(app->opens(), 0);
    EXPECT_NE(client.wait_exit(15000), 0);
    return;
  }
  ASSERT_TRUE(app->wait_open());
  EXPECT_TRUE(app->passive());
  ASSERT_TRUE(app->wait_bytes(5));
  EXPECT_EQ(app->bytes(), "ping\n");
  write_line(app, "pong\n");
  EXPECT_TRUE(client.wait_line("^pong$"));
  // The close request: close_notify, then the transport closes; s_client ends cleanly.
  write_line(app, "");
  EXPECT_TRUE(app->wait_closed());
  EXPECT_EQ(client.wait_exit(15000), 0);
}

INSTANTIATE_TEST_SUITE_P(Roles, TlsServerTest,
                         ::testing::Values(ServerCase{"NoClientCertificateAsked", false, false, true},
                                           ServerCase{"ClientCertificateRequiredAndSent", true, true, true},
                                           ServerCase{"ClientCertificateRequiredAndMissing", true, false, false}),
                         [](const ::testing::TestParamInfo<ServerCase>& info) { return std::string(info.param.name); });

// How each side ends the stream, against strict peers: openssl s_client and s_server, and
// python's ssl module with ragged ends not suppressed. Whoever ends it, both close_notify alerts
// are sent, and the transport closes after ours.
enum class Role { kServer, kClient };     // ours
enum class Ending { kClose, kZeroWrite, kPeerFirst };
enum class Peer { kOpenssl, kPython };

struct CloseCase {
  std::string name;
  Role role;
  const char* version;  // "1.2" or "1.3"
  Ending ending;
  Peer peer;
};

std::vector<CloseCase> close_cases() {
  std::vector<CloseCase> cases;
  for (Role role : {Role::kServer, Role::kClient})
    for (const char* version : {"1.2", "1.3"})
      for (Ending ending : {Ending::kClose, Ending::kZeroWrite, Ending::kPeerFirst})
        for (Peer peer : {Peer::kOpenssl, Peer::kPython}) {
          // The CLI tools cannot be told to close first; python covers that.
          if (ending == Ending::kPeerFirst && peer == Peer::kOpenssl) continue;
          std::string name = std::string(role == Role::kServer ? "Server" : "Client") + "Tls" +
                             (version[2] == '2' ? "12" : "13") +
                             (ending == Ending::kClose       ? "Close"
                              : ending == Ending::kZeroWrite ? "ZeroLengthWrite"
                                                             : "PeerClosesFirst") +
                             (peer == Peer::kOpenssl ? "Openssl" : "Python");
          cases.push_back(CloseCase{name, role, version, ending, peer});
        }
  return cases;
}

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class TlsCloseNotifyTest : public TlsPeerTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(TlsCloseNotifyTest, BothSidesSendCloseNotify) {
  const CloseCase& c = GetParam();
  const std::string flag = std::string("-tls1_") + c.version[2];
  const char* mode = c.ending == Ending::kPeerFirst ? "close" : "read";
  TempDir dir;
  PeerProcess peer;
  SmartPtr<StreamRecorder> app;
  if (c.role == Role::kServer) {
    serve();
    const std::string port = std::to_string(acceptor_->port());
    if (c.peer == Peer::kOpenssl) {
      FILE* in = fopen(dir.file("in.txt").c_str(), "w");
      ASSERT_NE(in, nullptr);
      fputs("hello\n", in);
      fclose(in);
      // -quiet keeps the connection open after its input ends; stderr is read with stdout.
      ASSERT_TRUE(peer.start({"sh", "-c",
                              "exec openssl s_client -connect 127.0.0.1:" + port + " -CAfile '" + f("ca.pem") +
                                  "' -verify_return_error -verify_hostname localhost -quiet " + flag + " < '" +
                                  dir.file("in.txt") + "' 2>&1"}))
          << peer.error();
    } else {
      ASSERT_TRUE(peer.start({vexo_test::python3_path(), vexo_test::peer_script("tls_peer.py"), "client", port,
                              f("ca.pem"), c.version, mode}))
          << peer.error();
    }
    app = first_app();
    ASSERT_TRUE(app);
  } else {
    if (c.peer == Peer::kOpenssl) {
      // -msg prints every record it sends and receives, alerts by name.
      ASSERT_TRUE(start_server(f("server.pem"), f("server.key"), {"-msg", flag}));
      app = connect(new qel_ssl(false, "localhost", f("ca.pem").c_str(), nullptr, nullptr), peer_.port());
    } else {
      ASSERT_TRUE(peer.start({vexo_test::python3_path(), vexo_test::peer_script("tls_peer.py"), "server",
                              f("server.pem"), f("server.key"), c.version, mode},
                             "^PORT ([0-9]+)$"))
          << peer.error();
      app = connect(new qel_ssl(false, "localhost", f("ca.pem").c_str(), nullptr, nullptr), peer.port());
    }
  }
  ASSERT_TRUE(app->wait_open());
  on_reactor(reactor_, [&] {
    SmartPtr<qel_ssl> ssl(dynamic_cast<qel_ssl*>(app->prev().get()));
    ASSERT_TRUE(ssl);
    EXPECT_EQ(SSL_version(ssl->ssl()), c.version[2] == '2' ? TLS1_2_VERSION : TLS1_3_VERSION);
  });
  write_line(app, "ping\n");
  // s_server -rev answers the line reversed; the other peers greet first.
  const bool rev = c.role == Role::kClient && c.peer == Peer::kOpenssl;
  ASSERT_TRUE(app->wait_bytes(rev ? 5 : 6));
  EXPECT_EQ(app->bytes(), rev ? "gnip\n" : "hello\n");

  if (c.ending == Ending::kClose) {
    on_reactor(reactor_, [&] { app->close(); });
  } else if (c.ending == Ending::kZeroWrite) {
    write_line(app, "");
  }
  EXPECT_TRUE(app->wait_closed()) << "the transport closes after close_notify";

  if (c.role == Role::kClient && c.peer == Peer::kOpenssl) {
    // s_server goes on serving: its log tells what it received.
    EXPECT_TRUE(peer_.wait_line("^<<< TLS 1\\." + std::string(1, c.version[2]) +
                                ", Alert \\[length 0002\\], warning close_notify$"));
  } else if (c.peer == Peer::kOpenssl) {
    EXPECT_EQ(peer.wait_exit(30000), 0) << "s_client ends cleanly only after a close_notify";
    EXPECT_TRUE(peer.wait_line("^ping$", 0));
  } else {
    // The python peer ends by itself once the stream ended, its every wait bounded.
    EXPECT_EQ(peer.wait_exit(30000), 0);
    EXPECT_TRUE(peer.wait_line("^READ ping\\|$", 0));
    if (c.ending == Ending::kPeerFirst) {
      EXPECT_TRUE(peer.wait_line("^ANSWERED$", 0)) << "our close_notify answered the peer's";
      EXPECT_TRUE(peer.wait_line("^EOF$", 0)) << "then the transport closed";
    } else {
      EXPECT_TRUE(peer.wait_line("^CLEAN$", 0));
    }
  }
  PeerProcess& p = c.role == Role::kClient && c.peer == Peer::kOpenssl ? peer_ : peer;
  for (const std::string& line : p.lines()) {
    EXPECT_EQ(line.find("unexpected eof"), std::string::npos) << line;
    EXPECT_EQ(line.find("RAGGED"), std::string::npos) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, TlsCloseNotifyTest, ::testing::ValuesIn(close_cases()),
                         [](const ::testing::TestParamInfo<CloseCase>& info) { return info.param.name; });

size_t open_descriptors() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 0;
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

// The framework on both ends: 200 handshakes, each closed by the client with close_notify,
// leave no descriptor and no chain behind.
TEST_F(TlsPeerTest, OpenCloseCyclesLeakNothing) {
  serve();
  auto cycle = [this] {
    SmartPtr<qel_ssl> ssl(new qel_ssl(false, "localhost", f("ca.pem").c_str(), nullptr, nullptr));
    SmartPtr<StreamRecorder> app = connect(ssl.get(), acceptor_->port());
    ASSERT_TRUE(app->wait_open());
    on_reactor(reactor_, [&] { ssl->close(); });
    ASSERT_TRUE(app->wait_closed());
    // Both ends closed: each application saw on_close and each transport is down to this
    // list's reference and its filter's link (its handle's and reading references are gone).
    ASSERT_TRUE(vexo_test::waitFor([this] {
      std::lock_guard<std::mutex> lk(m_);
      if (apps_.size() != 2) return false;
      for (auto& app : apps_)
        if (app->closes() == 0) return false;
      for (auto& tcp : tcps_)
        if (tcp->__get_ref_count() > 2) return false;
      return true;
    }));
    std::lock_guard<std::mutex> lk(m_);
    tcps_.clear();
    ssls_.clear();
    apps_.clear();
  };
  cycle();  // the first one makes the shared contexts
  const size_t before = open_descriptors();
  for (int i = 0; i < 200 && !HasFatalFailure(); ++i) cycle();
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
