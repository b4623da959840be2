// The WebSocket frame engine and both WebSocket streams, run over an in-memory chain (a wire sink
// below, a recorder above): the handshake texts and checks, the frame rules and close codes,
// fragments, head sizes, masking and the write rules.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "libqel/text/http_stream_internal.h"
#include "qel/http_stream.h"
#include "qel/qel_encode.h"
#include "qel/qel_error.h"
#include "support/log_capture.h"
#include "support/peer_process.h"
#include "support/stream_recorder.h"
#include "support/wait_for.h"
#include "support/wire_sink.h"

namespace {

using qel::RefBlock;
using qel::SmartPtr;
using vexo_test::StreamRecorder;
using vexo_test::WireSink;

const char kSampleKey[] = "dGhlIHNhbXBsZSBub25jZQ==";
const char kSampleAccept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

std::string upgrade(const std::string& key) {
  std::string text = "GET /chat HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  if (!key.empty()) text += "Sec-WebSocket-Key: " + key + "\r\n";
  return text + "Sec-WebSocket-Version: 13\r\n\r\n";
}

// One frame as a peer sends it. code: force the length code (126 or 127) for a short payload.
std::string frame(uint8_t b0, const std::string& payload, bool mask, int code = -1) {
  std::string f(1, static_cast<char>(b0));
  const uint8_t m = mask ? 0x80 : 0;
  size_t n = payload.size();
  if (code == -1) code = n <= 125 ? static_cast<int>(n) : n <= 0xFFFF ? 126 : 127;
  if (code < 126) {
    f += static_cast<char>(m | n);
  } else if (code == 126) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
  } else {
    f += static_cast<char>(m | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>(static_cast<uint64_t>(n) >> (8 * i));
  }
  std::string body = payload;
  if (mask) {
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(key, 4);
    for (size_t i = 0; i < n; ++i) body[i] ^= key[i & 3];
  }
  return f + body;
}

// A frame head that announces len bytes (no payload follows).
std::string head_only(uint8_t b0, uint64_t len, bool mask) {
  std::string f(1, static_cast<char>(b0));
  f += static_cast<char>((mask ? 0x80 : 0) | 127);
  for (int i = 7; i >= 0; --i) f += static_cast<char>(len >> (8 * i));
  if (mask) f.append("\x11\x22\x33\x44", 4);
  return f;
}

struct Frame {
  uint8_t b0;
  bool masked;
  size_t head;
  std::string payload;
};

// Parses the frames in bytes (unmasking masked ones); stops at the first incomplete frame.
std::vector<Frame> frames(const std::string& bytes) {
  std::vector<Frame> out;
  size_t i = 0;
  while (i + 2 <= bytes.size()) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data() + i);
    Frame f{p[0], (p[1] & 0x80) != 0, 2, ""};
    uint64_t n = p[1] & 0x7F;
    if (n == 126) {
      n = static_cast<uint64_t>(p[2]) << 8 | p[3];
      f.head = 4;
    } else if (n == 127) {
      n = 0;
      for (int k = 0; k < 8; ++k) n = n << 8 | p[2 + k];
      f.head = 10;
    }
    size_t key_at = i + f.head;
    if (f.masked) f.head += 4;
    if (i + f.head + n > bytes.size()) break;
    f.payload = bytes.substr(i + f.head, n);
    if (f.masked)
      for (size_t k = 0; k < n; ++k) f.payload[k] ^= bytes[key_at + (k & 3)];
    out.push_back(f);
    i += f.head + n;
  }
  return out;
}

std::string close_payload(uint16_t code) {
  std::string s;
  s += static_cast<char>(code >> 8);
  s += static_cast<char>(code);
  return s;
}

RefBlock block_with_room(const std::string& text, size_t room) {
  RefBlock b(new qel::DataBlock(text.size() + room + 8, nullptr, nullptr));
  b.preserv(room);
  b.copy(text.data(), text.size());
  return b;
}

_qel_sockaddr_t peer_addr() {
  _qel_sockaddr_t a{};
  a.sin.sin_family = AF_INET;
  a.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin.sin_port = htons(40000);
  return a;
}

// sink <- WebSocketStream -> recorder, opened by a peer.
class WsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = new WireSink;
    ws_ = new qel::WebSocketStream(1);
    rec_ = new StreamRecorder;
    sink_->link(ws_.get());
    ws_->link(rec_.get());
    ws_->on_open(true, peer_addr());
  }
  void TearDown() override {
    ws_->link(SmartPtr<qel::IStream>());
    sink_->link(SmartPtr<qel::IStream>());
    rec_->prev(nullptr);
  }
  void feed(const std::string& bytes) {
    RefBlock b = vexo_test::text_block(bytes);
    ws_->on_read(b, qel::Any(static_cast<int64_t>(bytes.size()), false));
  }
  // Handshake done; the sink's record starts empty.
  void open() {
    feed(upgrade(kSampleKey));
    ASSERT_EQ(1, rec_->opens());
    sink_->writes.clear();
  }
  // The server's answer to a violation: one close frame with code, then a close request.
  void expect_failed(uint16_t code) {
    auto out = frames(sink_->bytes());
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(0x88, out[0].b0);
    EXPECT_FALSE(out[0].masked);
    EXPECT_EQ(close_payload(code), out[0].payload);
    EXPECT_EQ(1, sink_->close_requests);
    EXPECT_EQ(1, rec_->closes());
  }

  SmartPtr<WireSink> sink_;
  SmartPtr<qel::WebSocketStream> ws_;
  SmartPtr<StreamRecorder> rec_;
};

TEST_F(WsServer, SampleKeyGetsTheRfcAcceptAndOpensAfterTheAnswer) {
  EXPECT_EQ(0, rec_->opens());
  feed(upgrade(kSampleKey));
  ASSERT_EQ(1u, sink_->writes.size());
  EXPECT_EQ(std::string("HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nSec-WebSocket-Accept: ") +
                kSampleAccept + "\r\nServer: QEL/0.1.0\r\nUpgrade: websocket\r\n\r\n",
            sink_->writes[0]);
  EXPECT_EQ(1, rec_->opens());
  EXPECT_TRUE(rec_->passive());
  EXPECT_EQ(htons(40000), rec_->remote().sin.sin_port);
  EXPECT_EQ(kSampleAccept, qel::websocket_accept(kSampleKey));
}

TEST_F(WsServer, MissingKeyAnswers400AndTheApplicationSeesNothing) {
  vexo_test::LogCapture log;
  feed(upgrade(""));
  ASSERT_EQ(1u, sink_->writes.size());
  EXPECT_EQ("HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\nServer: QEL/0.1.0\r\n\r\n",
            sink_->writes[0]);
  EXPECT_EQ(1, sink_->close_requests);
  EXPECT_TRUE(log.contains("websocket handshake without Sec-WebSocket-Key 127.0.0.1:40000"));
  feed(frame(0x81, "late", true));  // after the refusal: dropped
  EXPECT_EQ(1u, sink_->writes.size());
  ws_->on_close();
  EXPECT_EQ(0, rec_->opens());
  EXPECT_EQ(0, rec_->closes());
  EXPECT_TRUE(log.contains("websocket data before open discarded"));
}

TEST_F(WsServer, UpgradeWithABodyIsRefusedAndLaterBytesAreNotParsedAgain) {
  vexo_test::LogCapture log;
  std::string req = upgrade(kSampleKey);
  req.insert(req.size() - 2, "Content-Length: 3\r\n");
  feed(req + "abc");
  feed("GET /x HTTP/1.1\r\n\r\n" + frame(0x81, "again", true));
  EXPECT_EQ(0, rec_->opens());
  ASSERT_EQ(1u, sink_->writes.size());
  EXPECT_EQ(0u, sink_->writes[0].find("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_EQ(1, sink_->close_requests);
  EXPECT_EQ(3u, rec_->bytes().size());  // the body went up as the request's data, once
  EXPECT_TRUE(log.contains("websocket handshake with a body 127.0.0.1:40000"));
}

TEST_F(WsServer, FramesBehindTheUpgradeReachTheApplication) {
  feed(upgrade(kSampleKey) + frame(0x81, "hello", true) + frame(0x82, "world", true));
  EXPECT_EQ(1, rec_->opens());
  EXPECT_EQ("helloworld", rec_->bytes());
  EXPECT_EQ(2u, rec_->reads().size());
}

TEST_F(WsServer, WritesNeedTheHandshakeAndHeadRoom) {
  vexo_test::LogCapture log;
  RefBlock early = block_with_room("0123456789", 16);
  EXPECT_EQ(static_cast<int>(0x81010010u), ws_->write(early, qel::IStream::ISTREAM_WRITEOPT_DEFAULT));
  EXPECT_TRUE(log.contains("websocket write before open rejected"));
  EXPECT_TRUE(sink_->writes.empty());
  open();
  RefBlock tight = block_with_room("0123456789", 8);
  EXPECT_EQ(static_cast<int>(0x81010001u), ws_->write(tight, qel::IStream::ISTREAM_WRITEOPT_DEFAULT));
  RefBlock ok = block_with_room("0123456789", 16);
  EXPECT_EQ(1, ws_->write(ok, qel::IStream::ISTREAM_WRITEOPT_DEFAULT));
  auto out = frames(sink_->bytes());
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(0x81, out[0].b0);
  EXPECT_FALSE(out[0].masked);
  EXPECT_EQ("0123456789", out[0].payload);
}

TEST_F(WsServer, HeadSizesFollowThePayloadLength) {
  open();
  struct Case {
    size_t len;
    size_t head;
  } cases[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}};
  for (const auto& c : cases) {
    sink_->writes.clear();
    RefBlock b = block_with_room(std::string(c.len, 'x'), 16);
    ws_->write(b, qel::IStream::ISTREAM_WRITEOPT_DEFAULT);
    if (c.len == 0) continue;  // an empty block is a close request
    ASSERT_EQ(1u, sink_->writes.size());
    EXPECT_EQ(c.head + c.len, sink_->writes[0].size()) << c.len;
    auto out = frames(sink_->writes[0]);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(c.head, out[0].head);
    EXPECT_EQ(std::string(c.len, 'x'), out[0].payload);
  }
}

TEST_F(WsServer, PingIsAnsweredWithItsPayload) {
  open();
  feed(frame(0x89, "abc", true));
  auto out = frames(sink_->bytes());
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(0x8A, out[0].b0);
  EXPECT_EQ("abc", out[0].payload);
  feed(frame(0x8A, "unasked", true));  // a pong needs no answer
  EXPECT_EQ(1u, frames(sink_->bytes()).size());
  EXPECT_EQ(0, rec_->closes());
}

TEST_F(WsServer, FragmentsArriveAsOneMessage) {
  open();
  feed(frame(0x01, "abc", true));
  EXPECT_TRUE(rec_->reads().empty());
  feed(frame(0x89, "mid", true));  // a control frame between fragments
  feed(frame(0x80, "defg", true));
  EXPECT_EQ("abcdefg", rec_->bytes());
  ASSERT_EQ(1u, rec_->reads().size());
  EXPECT_EQ(7u, rec_->reads()[0].length);
  // Empty fragments still make a (empty) message.
  feed(frame(0x02, "", true) + frame(0x80, "", true));
  EXPECT_EQ(2u, rec_->reads().size());
}

TEST_F(WsServer, TwoFramesInOneReadAndNothingAfterClose) {
  open();
  feed(frame(0x81, "one", true) + frame(0x81, "two", true) + frame(0x88, close_payload(1000), true) +
       frame(0x81, "three", true));
  EXPECT_EQ("onetwo", rec_->bytes());
  expect_failed(1000);  // the echo of 1000
}

TEST_F(WsServer, BytesInPiecesMakeOneFrame) {
  open();
  const std::string f = frame(0x81, std::string(300, 'q'), true);
  for (char c : f) feed(std::string(1, c));
  EXPECT_EQ(std::string(300, 'q'), rec_->bytes());
}

// Every violation is answered with one close frame and a close request; the application is told.
struct Violation {
  const char* name;
  std::string bytes;
  uint16_t code;
};

class WsServerViolation : public WsServer, public ::testing::WithParamInterface<Violation> {};

TEST_P(WsServerViolation, FailsWithItsCode) {
  open();
  feed(GetParam().bytes);
  expect_failed(GetParam().code);
  EXPECT_TRUE(rec_->bytes().empty());
}

std::vector<Violation> violations() {
  return {
      {"Unmasked", frame(0x81, "x", false), 1002},
      {"ReservedBit", frame(0xC1, "x", true), 1002},
      {"Code126For100Bytes", frame(0x81, std::string(100, 'a'), true, 126), 1002},
      {"Code127For60000Bytes", frame(0x81, std::string(60000, 'a'), true, 127), 1002},
      {"Code127TopBit", head_only(0x82, 0x8000000000000000ull, true), 1002},
      {"FrameOver4MiB", head_only(0x82, 4194305, true), 1009},
      {"Ping126Bytes", frame(0x89, std::string(126, 'p'), true), 1002},
      {"FragmentedPing", frame(0x09, "p", true), 1002},
      {"UnknownControl", frame(0x8B, "", true), 1002},
      {"UnknownData", frame(0x83, "x", true), 1002},
      {"NewTextWhileFragmented", frame(0x01, "abc", true) + frame(0x81, "d", true), 1002},
      {"ContinuationWithNothingOpen", frame(0x80, "abc", true), 1002},
      {"CloseOneBytePayload", frame(0x88, "x", true), 1002},
      {"MessageOver4MiB", frame(0x02, std::string(4194304, 'm'), true) + frame(0x80, "z", true), 1009},
  };
}

INSTANTIATE_TEST_SUITE_P(Frames, WsServerViolation, ::testing::ValuesIn(violations()),
                         [](const ::testing::TestParamInfo<Violation>& i) { return std::string(i.param.name); });

TEST_F(WsServer, CloseCodeTable) {
  struct Case {
    uint16_t code;
    bool valid;
  } cases[] = {{999, false},  {1000, true},  {1001, true},  {1002, true},  {1003, true},  {1004, false},
               {1005, false}, {1006, false}, {1007, true},  {1011, true},  {1014, true},  {1015, false},
               {2999, false}, {3000, true},  {4999, true},  {5000, false}, {0, false},     {65535, false}};
  for (const auto& c : cases) EXPECT_EQ(c.valid, qel::qel_websocket_pimpl::is_valid_close_code(c.code)) << c.code;
  for (const auto& c : cases) {
    SmartPtr<WireSink> sink(new WireSink);
    SmartPtr<qel::WebSocketStream> ws(new qel::WebSocketStream(1));
    SmartPtr<StreamRecorder> rec(new StreamRecorder);
    sink->link(ws.get());
    ws->link(rec.get());
    ws->on_open(true, peer_addr());
    RefBlock b = vexo_test::text_block(upgrade(kSampleKey) + frame(0x88, close_payload(c.code), true));
    ws->on_read(b, qel::Any(0));
    auto out = frames(sink->writes.back());
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(close_payload(c.valid ? c.code : 1002), out[0].payload) << c.code;
    EXPECT_EQ(1, sink->close_requests);
    EXPECT_EQ(1, rec->closes());
    ws->link(SmartPtr<qel::IStream>());
    sink->link(SmartPtr<qel::IStream>());
  }
}

TEST_F(WsServer, EmptyCloseIsAnsweredEmpty) {
  open();
  feed(frame(0x88, "", true));
  auto out = frames(sink_->bytes());
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(0x88, out[0].b0);
  EXPECT_EQ("", out[0].payload);
  EXPECT_EQ(1, rec_->closes());
}

// ---- client ----

std::string field(const std::string& head, const std::string& name) {
  size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

class WsClient : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = new WireSink;
    client_ = new qel::qel_websocket_client("localhost:9000", "/chat", 1);
    rec_ = new StreamRecorder;
    sink_->link(client_.get());
    client_->link(rec_.get());
    client_->on_open(false, peer_addr());
  }
  void TearDown() override {
    client_->link(SmartPtr<qel::IStream>());
    sink_->link(SmartPtr<qel::IStream>());
  }
  void feed(const std::string& bytes) {
    RefBlock b = vexo_test::text_block(bytes);
    client_->on_read(b, qel::Any(0));
  }
  std::string answer(const std::string& accept) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           accept + "\r\n\r\n";
  }
  SmartPtr<WireSink> sink_;
  SmartPtr<qel::qel_websocket_client> client_;
  SmartPtr<StreamRecorder> rec_;
};

TEST_F(WsClient, RequestCarriesAFreshKeyAndTheUpgradeFields) {
  ASSERT_EQ(1u, sink_->writes.size());
  const std::string head = sink_->writes[0];
  EXPECT_EQ(0u, head.find("GET /chat HTTP/1.1\r\n"));
  EXPECT_EQ("websocket", field(head, "Upgrade"));
  EXPECT_EQ("Upgrade", field(head, "Connection"));
  EXPECT_EQ("localhost:9000", field(head, "Host"));
  EXPECT_EQ("13", field(head, "Sec-Websocket-Version"));
  EXPECT_EQ("0", field(head, "Content-Length"));
  const std::string key = field(head, "Sec-WebSocket-Key");
  EXPECT_EQ(client_->key(), key);
  ASSERT_EQ(24u, key.size());
  unsigned char raw[24];
  EXPECT_EQ(16, qel_base64_decode(raw, key.data(), key.size()));
  EXPECT_EQ(0, rec_->opens());
  // Keys differ from client to client.
  std::set<std::string> keys{key};
  for (int i = 0; i < 20; ++i) {
    SmartPtr<WireSink> sink(new WireSink);
    SmartPtr<qel::qel_websocket_client> c(new qel::qel_websocket_client("h", "/", 1));
    sink->link(c.get());
    c->on_open(false, peer_addr());
    keys.insert(c->key());
    sink->link(SmartPtr<qel::IStream>());
  }
  EXPECT_EQ(21u, keys.size());
}

TEST_F(WsClient, MatchingAcceptOpensAndFramesBehindItArrive) {
  RefBlock early = block_with_room("hi", 16);
  EXPECT_EQ(static_cast<int>(0x81010010u), client_->write(early, qel::IStream::ISTREAM_WRITEOPT_DEFAULT));
  feed(answer(qel::websocket_accept(client_->key())) + frame(0x81, "welcome", false));
  EXPECT_EQ(1, rec_->opens());
  EXPECT_FALSE(rec_->passive());
  EXPECT_EQ("welcome", rec_->bytes());
  sink_->writes.clear();
  RefBlock tight = block_with_room("0123456789", 8);
  EXPECT_EQ(static_cast<int>(0x81010001u), client_->write(tight, qel::IStream::ISTREAM_WRITEOPT_DEFAULT));
  for (size_t len : {size_t(125), size_t(126), size_t(65536)}) {
    sink_->writes.clear();
    RefBlock b = block_with_room(std::string(len, 'c'), 16);
    EXPECT_EQ(1, client_->write(b, qel::IStream::ISTREAM_WRITEOPT_DEFAULT));
    auto out = frames(sink_->bytes());
    ASSERT_EQ(1u, out.size());
    EXPECT_TRUE(out[0].masked);
    EXPECT_EQ((len <= 125 ? 2u : len <= 65535 ? 4u : 10u) + 4u, out[0].head);
    EXPECT_EQ(std::string(len, 'c'), out[0].payload);
  }
  // A masked frame from the server is a violation.
  sink_->writes.clear();
  feed(frame(0x81, "x", true));
  auto out = frames(sink_->bytes());
  ASSERT_EQ(1u, out.size());
  EXPECT_TRUE(out[0].masked);
  EXPECT_EQ(close_payload(1002), out[0].payload);
  EXPECT_EQ(1, rec_->closes());
}

TEST_F(WsClient, AnswerInPiecesStillOpens) {
  const std::string all = answer(qel::websocket_accept(client_->key())) + frame(0x82, "bin", false);
  for (char c : all) feed(std::string(1, c));
  EXPECT_EQ(1, rec_->opens());
  EXPECT_EQ("bin", rec_->bytes());
}

TEST_F(WsClient, WrongAcceptOr200ClosesWithoutOpenAndDropsLaterBytes) {
  for (int wrong_status = 0; wrong_status < 2; ++wrong_status) {
    SmartPtr<WireSink> sink(new WireSink);
    SmartPtr<qel::qel_websocket_client> c(new qel::qel_websocket_client("h", "/", 1));
    SmartPtr<StreamRecorder> rec(new StreamRecorder);
    sink->link(c.get());
    c->link(rec.get());
    c->on_open(false, peer_addr());
    std::string reply = wrong_status ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
                                     : answer(kSampleAccept);
    RefBlock b = vexo_test::text_block(reply + frame(0x81, "sneaky", false));
    c->on_read(b, qel::Any(0));
    EXPECT_EQ(1, sink->closes);
    EXPECT_EQ(0, rec->opens());
    EXPECT_TRUE(rec->bytes().empty());
    RefBlock later = vexo_test::text_block(frame(0x81, "later", false));
    c->on_read(later, qel::Any(0));
    EXPECT_TRUE(rec->bytes().empty());
    EXPECT_EQ(1u, sink->writes.size());  // only the request: no frame was answered
    RefBlock msg = block_with_room("x", 16);
    EXPECT_EQ(static_cast<int>(0x81010010u), c->write(msg, qel::IStream::ISTREAM_WRITEOPT_DEFAULT));
    c->link(SmartPtr<qel::IStream>());
    sink->link(SmartPtr<qel::IStream>());
  }
}

TEST_F(WsClient, OversizedAnswerHeadCloses) {
  vexo_test::LogCapture log;
  feed("HTTP/1.1 101 Switching Protocols\r\nX-Pad: " + std::string(8200, 'p'));
  EXPECT_EQ(1, sink_->closes);
  EXPECT_EQ(0, rec_->opens());
  EXPECT_TRUE(log.contains("unpack error"));
}

// ---- over TCP with python3-websockets ----

// The application above a WebSocket stream: sends every message back (16 bytes of head room).
class Echo : public StreamRecorder {
 public:
  void on_read(RefBlock& data, const qel::Any& info) override {
    StreamRecorder::on_read(data, info);
    RefBlock copy = block_with_room(std::string(reinterpret_cast<const char*>(data.rd_ptr()), data.length()), 16);
    prev()->write(copy, qel::IStream::ISTREAM_WRITEOPT_DEFAULT);
  }
};

class WsOverTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    reactor_ = new qel::Reactor("ws-test");
    ASSERT_EQ(0, reactor_->start(false));
  }
  void TearDown() override {
    if (acceptor_) vexo_test::on_reactor(reactor_, [this] { acceptor_->close(); });
    acceptor_ = nullptr;
    reactor_->stop();
  }
  uint16_t listen(int opcode) {
    vexo_test::on_reactor(reactor_, [this, opcode] {
      acceptor_ = new qel::Acceptor(reactor_, [this, opcode]() -> qel::Tcp* {
        qel::Tcp* tcp = new qel::Tcp(reactor_, 16);
        SmartPtr<qel::WebSocketStream> ws(new qel::WebSocketStream(opcode));
        SmartPtr<Echo> app(new Echo);
        tcp->link(ws.get());
        ws->link(app.get());
        std::lock_guard<std::mutex> lk(m_);
        apps_.push_back(app);
        return tcp;
      });
      acceptor_->listen("127.0.0.1", 0, nullptr);
    });
    return acceptor_->port();
  }
  SmartPtr<Echo> app(size_t i) {
    std::lock_guard<std::mutex> lk(m_);
    return i < apps_.size() ? apps_[i] : SmartPtr<Echo>();
  }

  SmartPtr<qel::Reactor> reactor_;
  SmartPtr<qel::Acceptor> acceptor_;
  std::mutex m_;  // guards apps_
  std::vector<SmartPtr<Echo>> apps_;
};

TEST_F(WsOverTcp, PythonClientEchoesPingsAndClosesAgainstTheServer) {
  for (const char* kind : {"text", "binary"}) {
    apps_.clear();
    const uint16_t port = listen(std::string(kind) == "text" ? 1 : 2);
    vexo_test::PeerProcess peer;
    ASSERT_TRUE(peer.start({vexo_test::python3_path(), vexo_test::peer_script("ws_client.py"), std::to_string(port), kind}))
        << peer.error();
    EXPECT_EQ(0, peer.wait_exit(30000)) << kind;
    EXPECT_EQ((std::vector<std::string>{"ECHO 125 ok", "ECHO 126 ok", "ECHO 65536 ok", "PONG ok", "CLOSED 1000"}),
              peer.lines());
    ASSERT_TRUE(app(0));
    EXPECT_EQ(1, app(0)->opens());
    EXPECT_TRUE(app(0)->wait_closed());
    EXPECT_EQ(125u + 126u + 65536u, app(0)->bytes().size());
    vexo_test::on_reactor(reactor_, [this] { acceptor_->close(); });
  }
}

TEST_F(WsOverTcp, ClientEchoesThroughThePythonServer) {
  vexo_test::PeerProcess server;
  ASSERT_TRUE(server.start({vexo_test::python3_path(), vexo_test::peer_script("ws_echo_server.py")}, "^PORT (\\d+)$"))
      << server.error();
  for (int opcode : {1, 2}) {
    SmartPtr<qel::Tcp> tcp;
    SmartPtr<qel::qel_websocket_client> client;
    SmartPtr<StreamRecorder> top(new StreamRecorder);
    vexo_test::on_reactor(reactor_, [&] {
      tcp = new qel::Tcp(reactor_, 16);
      client = new qel::qel_websocket_client("127.0.0.1:" + std::to_string(server.port()), "/echo", opcode);
      tcp->link(client.get());
      client->link(top.get());
      tcp->connect("127.0.0.1", server.port());
    });
    ASSERT_TRUE(top->wait_open());
    std::string expect;
    for (size_t len : {size_t(125), size_t(126), size_t(65536)}) {
      std::string msg(len, 'm');
      for (size_t i = 0; i < len; ++i) msg[i] = static_cast<char>(opcode == 1 ? 'a' + i % 26 : (i * 7) & 0xFF);
      expect += msg;
      int rc = 0;
      vexo_test::on_reactor(reactor_, [&] {
        RefBlock b = block_with_room(msg, 16);
        rc = client->write(b, qel::IStream::ISTREAM_WRITEOPT_DEFAULT);
      });
      EXPECT_GE(rc, 0);
      ASSERT_TRUE(top->wait_bytes(expect.size())) << len;
    }
    EXPECT_EQ(expect, top->bytes());
    std::vector<size_t> sizes;
    for (const auto& r : top->reads()) sizes.push_back(r.length);
    EXPECT_EQ((std::vector<size_t>{125, 126, 65536}), sizes);
    vexo_test::on_reactor(reactor_, [&] {
      RefBlock close_request;
      client->write(close_request, qel::IStream::ISTREAM_WRITEOPT_DEFAULT);
    });
    ASSERT_TRUE(top->wait_closed());
    top->prev(nullptr);
  }
  EXPECT_TRUE(server.wait_line("^CLOSED"));
}

TEST_F(WsOverTcp, AnHttpServerThatRefusesTheUpgradeEndsTheClientWithoutOpen) {
  vexo_test::PeerProcess server;
  ASSERT_TRUE(server.start({vexo_test::python3_path(), "-m", "http.server", "--bind", "127.0.0.1", "0"},
                           "port (\\d+)"))
      << server.error();
  SmartPtr<StreamRecorder> top(new StreamRecorder);
  SmartPtr<qel::Tcp> tcp;
  vexo_test::on_reactor(reactor_, [&] {
    tcp = new qel::Tcp(reactor_, 16);
    SmartPtr<qel::qel_websocket_client> client(new qel::qel_websocket_client("localhost", "/", 1));
    tcp->link(client.get());
    client->link(top.get());
    tcp->connect("127.0.0.1", server.port());
  });
  ASSERT_TRUE(top->wait_closed());
  EXPECT_EQ(0, top->opens());
  top->prev(nullptr);
}

}  // namespace
