// The WebSocket frame engine and both WebSocket streams, run over an in-memory chain (a wire sink
// below, a recorder above): the handshake texts and checks, the frame rules and close codes,
// fragments, head sizes, masking and the write rules, the application's close, text that must be
// UTF-8 and the client's verbose lines; then both streams over TCP against python3-websockets and
// a raw client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "libqel/text/http_stream_internal.h"
#include "qel/http_stream.h"
#include "qel/qel_encode.h"
#include "qel/qel_error.h"
#include "support/log_capture.h"
#include "support/loopback_client.h"
#include "support/peer_process.h"
#include "support/stream_recorder.h"
#include "support/wait_for.h"
#include "support/wire_sink.h"

namespace {

using qel::RefBlock;
using qel::SmartPtr;
using vexo_test::StreamRecorder;
using vexo_test::WireSink;

// The handshake example pair from RFC 6455. The server must derive the second from the first. For
// a client with its own random key the same accept value serves as a wrong answer.
const char kSampleKey[] = "dGhlIHNhbXBsZSBub25jZQ==";
const char kSampleAccept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// An empty key leaves the Sec-WebSocket-Key line out entirely instead of sending it blank. The
// text ends in the blank line, so a caller can slip in another field two bytes before the end.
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
  // By default the shortest length form is chosen, as the protocol demands: 125 bytes give the
  // code 125, 126 to 65535 give 126, and larger payloads 127. Forcing a longer form produces a
  // frame that the receiver must refuse.
  if (code == -1) code = n <= 125 ? static_cast<int>(n) : n <= 0xFFFF ? 126 : 127;
  if (code < 126) {
    f += static_cast<char>(m | n);
  } else if (code == 126) {
    f += static_cast<char>(m | 126);
    // The 16-bit length goes high byte first: 300 bytes become 0x01 0x2C.
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
  } else {
    f += static_cast<char>(m | 127);
    // Eight length bytes, high byte first. The cast keeps the shift by 56 valid where size_t is
    // narrower than 64 bits. For 65536 only the sixth byte is nonzero, with the value 1.
    for (int i = 7; i >= 0; --i) f += static_cast<char>(static_cast<uint64_t>(n) >> (8 * i));
  }
  std::string body = payload;
  if (mask) {
    // A fixed key keeps the test bytes the same on each run. It goes out unmasked ahead of the
    // body, because the receiver needs it to undo the XOR.
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(key, 4);
    // Payload byte i is combined with key byte i mod 4, counted from the start of this frame's
    // payload. Byte 5, for instance, uses key[1], which is 0x22.
    for (size_t i = 0; i < n; ++i) body[i] ^= key[i & 3];
  }
  return f + body;
}

// A frame head that announces len bytes (no payload follows).
std::string head_only(uint8_t b0, uint64_t len, bool mask) {
  // The 64-bit length form is used whatever len is, so the callers pass lengths that really need
  // it; otherwise the frame would be refused for its length form and not for its size.
  std::string f(1, static_cast<char>(b0));
  f += static_cast<char>((mask ? 0x80 : 0) | 127);
  for (int i = 7; i >= 0; --i) f += static_cast<char>(len >> (8 * i));
  if (mask) f.append("\x11\x22\x33\x44", 4);
  return f;
}

// One parsed frame. b0 keeps the final bit, the reserved bits and the opcode together, so 0x81 is
// a complete text frame. head counts all bytes before the payload, the mask key included, and
// payload is held unmasked.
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
    // The low seven bits are either the length itself or a marker for the two or eight length
    // bytes that follow. The marker value is replaced by the real length below.
    uint64_t n = p[1] & 0x7F;
    if (n == 126) {
      n = static_cast<uint64_t>(p[2]) << 8 | p[3];
      f.head = 4;
    } else if (n == 127) {
      n = 0;
      for (int k = 0; k < 8; ++k) n = n << 8 | p[2 + k];
      f.head = 10;
    }
    // The key's position is taken before head grows by four, since head must end up covering the
    // key as well.
    size_t key_at = i + f.head;
    if (f.masked) f.head += 4;
    // A frame whose payload is cut short is left out of the result, so a test that counts frames
    // also notices one that was written incompletely.
    if (i + f.head + n > bytes.size()) break;
    f.payload = bytes.substr(i + f.head, n);
    if (f.masked)
      for (size_t k = 0; k < n; ++k) f.payload[k] ^= bytes[key_at + (k & 3)];
    out.push_back(f);
    i += f.head + n;
  }
  return out;
}

// A close frame's payload starts with its code, high byte first: 1000 is 0x03E8 and becomes the
// bytes 03 E8. No reason text is added.
std::string close_payload(uint16_t code) {
  std::string s;
  s += static_cast<char>(code >> 8);
  s += static_cast<char>(code);
  return s;
}

// Builds a message with free space in front of the text, where a stream can put the frame head
// without moving the payload. The longest head is 14 bytes, 10 for the length form and 4 for the
// mask key, so 16 bytes of room are enough for either side.
RefBlock block_with_room(const std::string& text, size_t room) {
  RefBlock b(new qel::DataBlock(text.size() + room + 8, nullptr, nullptr));
  // The room must be set aside before the copy, so that the text lands behind it.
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
  // Links the chain before opening it, so that whatever the stream writes or reports has somewhere
  // to go. The true passed to on_open marks the accepting side, which waits for the peer's
  // request.
  void SetUp() override {
    sink_ = new WireSink;
    ws_ = new qel::WebSocketStream(1);
    rec_ = new StreamRecorder;
    sink_->link(ws_.get());
    ws_->link(rec_.get());
    ws_->on_open(true, peer_addr());
  }
  // Undoes both links and clears the recorder's pointer to the stream below it, so that the chain
  // is apart before the fixture's own references go.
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
    // Clearing the record removes the HTTP answer, which frames() would otherwise try to read as
    // WebSocket frames. The ASSERT leaves only this helper when it fails, not the calling test.
    feed(upgrade(kSampleKey));
    ASSERT_EQ(1, rec_->opens());
    sink_->writes.clear();
  }
  // The server's answer to a violation: one close frame with code, then a close request.
  void expect_failed(uint16_t code) {
    // Needs a record that open() has cleared. Demanding exactly one frame also shows that nothing
    // else was answered before or after the close. The frame must be unmasked because it comes
    // from a server.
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

// The recorder has no open before the request arrives: a transport that is up is not yet an open
// WebSocket. The whole answer is compared as one text, so field order and spelling count too.
TEST_F(WsServer, SampleKeyGetsTheRfcAcceptAndOpensAfterTheAnswer) {
  EXPECT_EQ(0, rec_->opens());
  feed(upgrade(kSampleKey));
  ASSERT_EQ(1u, sink_->writes.size());
  EXPECT_EQ(std::string("HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nSec-WebSocket-Accept: ") +
                kSampleAccept + "\r\nServer: QEL/0.1.0\r\nUpgrade: websocket\r\n\r\n",
            sink_->writes[0]);
  EXPECT_EQ(1, rec_->opens());
  EXPECT_TRUE(rec_->passive());
  // The address and the passive flag given to on_open at the start must still be known when the
  // open is finally passed up after the handshake.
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
  // The transport's close must not reach an application that was never told of an open, so the
  // recorder stays at zero for both.
  ws_->on_close();
  EXPECT_EQ(0, rec_->opens());
  EXPECT_EQ(0, rec_->closes());
  EXPECT_TRUE(log.contains("websocket data before open discarded"));
}

TEST_F(WsServer, UpgradeWithABodyIsRefusedAndLaterBytesAreNotParsedAgain) {
  vexo_test::LogCapture log;
  std::string req = upgrade(kSampleKey);
  // The request ends with two CRLF pairs. Inserting two bytes before the end puts the field after
  // the last header and before the blank line, so it still belongs to the head.
  req.insert(req.size() - 2, "Content-Length: 3\r\n");
  feed(req + "abc");
  // The refused stream gets a further request and a frame. Were it still parsing, a second answer
  // or more data would show up in the counts below.
  feed("GET /x HTTP/1.1\r\n\r\n" + frame(0x81, "again", true));
  EXPECT_EQ(0, rec_->opens());
  ASSERT_EQ(1u, sink_->writes.size());
  EXPECT_EQ(0u, sink_->writes[0].find("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_EQ(1, sink_->close_requests);
  EXPECT_EQ(3u, rec_->bytes().size());  // the body went up as the request's data, once
  EXPECT_TRUE(log.contains("websocket handshake with a body 127.0.0.1:40000"));
}

// Upgrade and frames arrive in a single read. What the HTTP parser leaves over must go on to the
// frame engine, and the open has to come before the first message.
TEST_F(WsServer, FramesBehindTheUpgradeReachTheApplication) {
  feed(upgrade(kSampleKey) + frame(0x81, "hello", true) + frame(0x82, "world", true));
  EXPECT_EQ(1, rec_->opens());
  EXPECT_EQ("helloworld", rec_->bytes());
  EXPECT_EQ(2u, rec_->reads().size());
}

TEST_F(WsServer, WritesNeedTheHandshakeAndHeadRoom) {
  vexo_test::LogCapture log;
  RefBlock early = block_with_room("0123456789", 16);
  // Two refusals have their own codes: 0x81010010 for a write before the handshake is done and
  // 0x81010001 for too little room in front of the payload. The casts turn them into the negative
  // int that write returns.
  EXPECT_EQ(static_cast<int>(0x81010010u), ws_->write(early, qel::IStream::ISTREAM_WRITEOPT_DEFAULT));
  EXPECT_TRUE(log.contains("websocket write before open rejected"));
  EXPECT_TRUE(sink_->writes.empty());
  open();
  // Ten bytes from a server need only a two-byte head, yet eight bytes of room are refused. The
  // room is thus checked against a fixed minimum and not against the head this payload would get.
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

// The lengths sit on both sides of each change of form: 125 still fits the two-byte head, 126
// needs two more bytes, and 65536 is the first to need eight. Server frames carry no key, so
// nothing is added to these sizes.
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

// A ping has to come back as a pong, opcode 0xA, with the same payload and unmasked here since the
// server sends it. The pong that follows must leave the frame count at one, or two peers could
// answer each other without end.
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
  // Opcode 1 without the final bit opens a text message. It must be held back until a final
  // continuation frame, 0x80, completes it, so no read is seen yet.
  feed(frame(0x01, "abc", true));
  EXPECT_TRUE(rec_->reads().empty());
  feed(frame(0x89, "mid", true));  // a control frame between fragments
  feed(frame(0x80, "defg", true));
  EXPECT_EQ("abcdefg", rec_->bytes());
  // The two parts, three and four bytes long, reach the application as a single read of seven, and
  // the ping in between leaves no trace in the text.
  ASSERT_EQ(1u, rec_->reads().size());
  EXPECT_EQ(7u, rec_->reads()[0].length);
  // Empty fragments still make a (empty) message.
  feed(frame(0x02, "", true) + frame(0x80, "", true));
  EXPECT_EQ(2u, rec_->reads().size());
}

TEST_F(WsServer, TwoFramesInOneReadAndNothingAfterClose) {
  open();
  // All four frames come in one read, so the stream must stop in the middle of its buffer: the
  // third text stands behind the close frame and may not be delivered.
  feed(frame(0x81, "one", true) + frame(0x81, "two", true) + frame(0x88, close_payload(1000), true) +
       frame(0x81, "three", true));
  EXPECT_EQ("onetwo", rec_->bytes());
  expect_failed(1000);  // the echo of 1000
}

TEST_F(WsServer, BytesInPiecesMakeOneFrame) {
  open();
  // 300 bytes need the 16-bit length form, so the masked frame is 4 + 4 + 300 = 308 bytes and
  // takes as many reads. The splits fall inside the length, the key and the payload, and the key
  // position must carry on from one read to the next.
  const std::string f = frame(0x81, std::string(300, 'q'), true);
  for (char c : f) feed(std::string(1, c));
  EXPECT_EQ(std::string(300, 'q'), rec_->bytes());
}

// Every violation is answered with one close frame and a close request; the application is told.
struct Violation {
  // Becomes part of the generated test's name, so it may hold only letters, digits and underscores
  // and must be unique in the table.
  const char* name;
  // Sent in one read right after the handshake. It may hold several frames, where only the last
  // one breaks a rule.
  std::string bytes;
  uint16_t code;
};

class WsServerViolation : public WsServer, public ::testing::WithParamInterface<Violation> {};

// Besides the close code, the empty record shows that neither the offending frame nor an
// unfinished message before it was handed up.
TEST_P(WsServerViolation, FailsWithItsCode) {
  open();
  feed(GetParam().bytes);
  expect_failed(GetParam().code);
  EXPECT_TRUE(rec_->bytes().empty());
}

// 1002 marks a broken frame rule and 1009 a size over the limit. 0xC1 is a text frame with a
// reserved bit set. 4194305 is one byte over 4 MiB, and as no payload follows, the refusal must
// come from the head alone. In the last case the first fragment fills the limit exactly and is
// accepted, then a single further byte exceeds it.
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
  // Codes at the edges of the accepted ranges: 999 and 1000, 2999 and 3000, 4999 and 5000. 1005,
  // 1006 and 1015 are reserved for local use and must not appear in a frame, so they count as
  // invalid here.
  struct Case {
    uint16_t code;
    bool valid;
  } cases[] = {{999, false},  {1000, true},  {1001, true},  {1002, true},  {1003, true},  {1004, false},
               {1005, false}, {1006, false}, {1007, true},  {1011, true},  {1014, true},  {1015, false},
               {2999, false}, {3000, true},  {4999, true},  {5000, false}, {0, false},     {65535, false}};
  for (const auto& c : cases) EXPECT_EQ(c.valid, qel::qel_websocket_pimpl::is_valid_close_code(c.code)) << c.code;
  // The same table again through a whole stream. A close ends the connection, so each code gets a
  // chain of its own instead of the fixture's.
  for (const auto& c : cases) {
    SmartPtr<WireSink> sink(new WireSink);
    SmartPtr<qel::WebSocketStream> ws(new qel::WebSocketStream(1));
    SmartPtr<StreamRecorder> rec(new StreamRecorder);
    sink->link(ws.get());
    ws->link(rec.get());
    ws->on_open(true, peer_addr());
    RefBlock b = vexo_test::text_block(upgrade(kSampleKey) + frame(0x88, close_payload(c.code), true));
    ws->on_read(b, qel::Any(0));
    // Handshake and close frame went in together, so the record also holds the HTTP answer. Only
    // the last write is the close frame to be parsed.
    auto out = frames(sink->writes.back());
    ASSERT_EQ(1u, out.size());
    // A valid code is echoed, while an invalid one is itself a protocol error: 1001 is answered
    // with 1001, but 999 with 1002.
    EXPECT_EQ(close_payload(c.valid ? c.code : 1002), out[0].payload) << c.code;
    EXPECT_EQ(1, sink->close_requests);
    EXPECT_EQ(1, rec->closes());
    ws->link(SmartPtr<qel::IStream>());
    sink->link(SmartPtr<qel::IStream>());
  }
}

// A close frame may come without a code. The answer must then have none either; putting 1005 in it
// would send a code that is not allowed on the wire.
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
  // The search starts at the CRLF in front of the name, so the request line cannot match, nor can
  // the tail of a longer field name. It is case-sensitive, so callers must spell the name just as
  // the client sends it.
  size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  // Skips the four bytes around the name, CRLF in front and colon and space behind, to reach the
  // value. A field that is absent gives the same empty string as one with an empty value.
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

class WsClient : public ::testing::Test {
 protected:
  // The false passed to on_open marks the connecting side, which sends its upgrade request at
  // once. Every test of this fixture therefore starts with that request as the sink's first write.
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
  // A complete 101 answer in which only the accept value varies. A test can pass the right value
  // for client_->key() or a wrong one.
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
  // Sixteen bytes in base64 take six groups of four characters, hence 24. Decoding shows that the
  // text really stands for 16 bytes and does not merely have the right length.
  ASSERT_EQ(24u, key.size());
  unsigned char raw[24];
  EXPECT_EQ(16, qel_base64_decode(raw, key.data(), key.size()));
  EXPECT_EQ(0, rec_->opens());
  // Keys differ from client to client.
  std::set<std::string> keys{key};
  // Twenty more clients and the fixture's own make 21 keys. The set drops duplicates, so its size
  // is 21 only if all of them differ.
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
  // The answer and the first frame share a read, and frames from a server are unmasked. The accept
  // value has to be computed from this client's key, as it is a new one in each run.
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
    // The mask key adds four bytes to each form: 125 bytes get a head of 6, 126 bytes one of 8,
    // and 65536 bytes one of 14. The last is the longest head there is, and it fits the 16 bytes
    // of room.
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

// The answer is split at every byte, including inside its final blank line, and so is the frame
// after it. The change from reading HTTP to reading frames may not depend on where a read ends.
TEST_F(WsClient, AnswerInPiecesStillOpens) {
  const std::string all = answer(qel::websocket_accept(client_->key())) + frame(0x82, "bin", false);
  for (char c : all) feed(std::string(1, c));
  EXPECT_EQ(1, rec_->opens());
  EXPECT_EQ("bin", rec_->bytes());
}

TEST_F(WsClient, WrongAcceptOr200ClosesWithoutOpenAndDropsLaterBytes) {
  // The first round has the right status with an accept value for another key, the second a plain
  // 200 answer. Each needs a new client, since a refused one does not recover.
  for (int wrong_status = 0; wrong_status < 2; ++wrong_status) {
    SmartPtr<WireSink> sink(new WireSink);
    SmartPtr<qel::qel_websocket_client> c(new qel::qel_websocket_client("h", "/", 1));
    SmartPtr<StreamRecorder> rec(new StreamRecorder);
    sink->link(c.get());
    c->link(rec.get());
    c->on_open(false, peer_addr());
    std::string reply = wrong_status ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
                                     : answer(kSampleAccept);
    // The frame directly behind the refused answer is well formed, so only the failed handshake
    // can keep it from being delivered.
    RefBlock b = vexo_test::text_block(reply + frame(0x81, "sneaky", false));
    c->on_read(b, qel::Any(0));
    // This refusal is counted in closes and not in close_requests. No WebSocket connection came
    // about, so there is no close frame to send first.
    EXPECT_EQ(1, sink->closes);
    EXPECT_EQ(0, rec->opens());
    EXPECT_TRUE(rec->bytes().empty());
    RefBlock later = vexo_test::text_block(frame(0x81, "later", false));
    c->on_read(later, qel::Any(0));
    EXPECT_TRUE(rec->bytes().empty());
    EXPECT_EQ(1u, sink->writes.size());  // only the request: no frame was answered
    // After the refusal a write fails with the same code as one before the handshake, because the
    // stream never became open.
    RefBlock msg = block_with_room("x", 16);
    EXPECT_EQ(static_cast<int>(0x81010010u), c->write(msg, qel::IStream::ISTREAM_WRITEOPT_DEFAULT));
    c->link(SmartPtr<qel::IStream>());
    sink->link(SmartPtr<qel::IStream>());
  }
}

TEST_F(WsClient, OversizedAnswerHeadCloses) {
  vexo_test::LogCapture log;
  // The padded line has no CRLF after it, so the head is still incomplete after more than 8200
  // bytes. The client must give up here rather than go on collecting and wait for the end.
  feed("HTTP/1.1 101 Switching Protocols\r\nX-Pad: " + std::string(8200, 'p'));
  EXPECT_EQ(1, sink_->closes);
  EXPECT_EQ(0, rec_->opens());
  EXPECT_TRUE(log.contains("unpack error"));
}

// The client's verbose lines carry the request as sent and what arrived (its text, unless the
// client speaks binary), cut at what a log line holds. This source logs from level 3, so the lines
// are checked as built rather than through a capture.
TEST_F(WsClient, VerboseLinesCarryTheRequestAndTheReceivedText) {
  ASSERT_EQ(1u, sink_->writes.size());
  const std::string request = sink_->writes[0];
  const std::string oid = std::to_string(client_->__get_oid());
  EXPECT_EQ(oid + " request len:" + std::to_string(request.size()) + " ret:1 " + request,
            qel::websocket_request_line(client_->__get_oid(), request, 1));
  const std::string answer_text = answer(qel::websocket_accept(client_->key()));
  RefBlock received = vexo_test::text_block(answer_text);
  EXPECT_EQ("qel_http_client " + oid + " len:" + std::to_string(answer_text.size()) + " " + answer_text,
            qel::websocket_read_line(client_->__get_oid(), received, true));
  // With the last argument false, as for a client that speaks binary, the line stops after the
  // length and no payload bytes get into the log.
  EXPECT_EQ("qel_http_client " + oid + " len:" + std::to_string(answer_text.size()),
            qel::websocket_read_line(client_->__get_oid(), received, false));
  RefBlock big = vexo_test::text_block(std::string(10000, 'b'));
  const std::string line = qel::websocket_read_line(7, big, true);
  // The text is cut to 4096 bytes while len still reports all 10000, so a reader of the log can
  // tell that something is missing.
  EXPECT_EQ("qel_http_client 7 len:10000 " + std::string(4096, 'b'), line);
  // Here the limit holds for the whole line, prefix included: it stays at 4096 characters or
  // fewer. In the read line above the 4096 count the payload alone and the prefix comes on top.
  EXPECT_GE(qel::websocket_request_line(7, std::string(10000, 'r'), 0).size(), 4000u);
  EXPECT_LT(qel::websocket_request_line(7, std::string(10000, 'r'), 0).size(), 4097u);
}

// ---- both sides ----

// A sink that also keeps the order of frames and close requests: each write in turn, a close
// request as an empty entry.
class OrderedSink : public WireSink {
 public:
  int write(RefBlock& data, OKT_ISTREAM_WRITEOPT opt) override {
    // The bytes are copied before the base class gets the block, which is passed by reference.
    // Having frames and close requests in one list shows which came first; separate records could
    // not.
    events.emplace_back(data.empty() ? std::string()
                                     : std::string(reinterpret_cast<const char*>(data.rd_ptr()), data.length()));
    return WireSink::write(data, opt);
  }
  std::vector<std::string> events;
};

// sink <- server or client stream -> recorder.
class Side {
 public:
  // Builds either kind of stream behind the common IStream pointer, so that one test body can run
  // for both. client_ stays null on the server side; it is kept only because open() needs the
  // client's key.
  explicit Side(bool server) : server_(server), sink_(new OrderedSink), rec_(new StreamRecorder) {
    if (server) {
      ws_ = new qel::WebSocketStream(1);
    } else {
      client_ = new qel::qel_websocket_client("localhost:9000", "/chat", 1);
      ws_ = client_.get();
    }
    sink_->link(ws_);
    ws_->link(rec_.get());
    ws_->on_open(server, peer_addr());
  }
  ~Side() {
    ws_->link(SmartPtr<qel::IStream>());
    sink_->link(SmartPtr<qel::IStream>());
    rec_->prev(nullptr);
  }
  void feed(const std::string& bytes) {
    RefBlock b = vexo_test::text_block(bytes);
    ws_->on_read(b, qel::Any(static_cast<int64_t>(bytes.size()), false));
  }
  // Completes the handshake; the sink's record starts empty.
  void open() {
    // A server is opened by a request and a client by the answer that fits its own key. Clearing
    // the events afterwards also removes the HTTP text that this side has sent.
    feed(server_ ? upgrade(kSampleKey)
                 : "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: " + qel::websocket_accept(client_->key()) + "\r\n\r\n");
    ASSERT_EQ(1, rec_->opens());
    sink_->events.clear();
  }
  // A frame as this side's peer sends it (masked towards a server).
  std::string peer_frame(uint8_t b0, const std::string& payload) const { return frame(b0, payload, server_); }
  int write(RefBlock& b) { return ws_->write(b, qel::IStream::ISTREAM_WRITEOPT_DEFAULT); }
  // The events of the sink: each frame parsed (its first byte and payload), a close request as "close".
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : sink_->events) {
      if (e.empty()) {
        out.push_back("close");
        continue;
      }
      auto f = frames(e);
      // Each write must hold exactly one frame, masked if it comes from a client and unmasked if
      // from a server. Since server_ is true for the side that must not mask, equality means the
      // rule is broken.
      if (f.size() != 1 || f[0].masked == server_) {
        // A marker in the list keeps the position, so the comparison in the test fails and shows
        // where. A client's HTTP request, if it was not cleared by open(), turns up as this entry
        // too.
        out.push_back("bad frame");
        continue;
      }
      // The first byte in hex and a colon, such as "88:" for a close frame. The payload is
      // appended as raw bytes, so a close code stays two unprinted bytes.
      char b0[8];
      snprintf(b0, sizeof(b0), "%02x:", f[0].b0);
      out.push_back(b0 + f[0].payload);
    }
    return out;
  }
  StreamRecorder& rec() { return *rec_; }

 private:
  bool server_;
  SmartPtr<OrderedSink> sink_;
  SmartPtr<qel::qel_websocket_client> client_;
  SmartPtr<qel::IStream> ws_;
  SmartPtr<StreamRecorder> rec_;
};

// What events() yields for a close frame: close_event(1000) is "88:" followed by the bytes 03 E8.
std::string close_event(uint16_t code) { return "88:" + close_payload(code); }

// The application's empty write ends the connection cleanly: a close frame (1000) and then the
// close request, once; before the handshake, and after the peer's close was answered, only the
// close request goes.
TEST(WsBothSides, ApplicationCloseSendsCloseFrameThenCloseRequest) {
  // Three situations run for each side: closing before the handshake, closing an open connection
  // twice, and closing after the peer already did. Each block has its own Side, as a close cannot
  // be taken back.
  for (bool server : {true, false}) {
    SCOPED_TRACE(server ? "server" : "client");
    {
      Side side(server);
      RefBlock none;
      side.write(none);
      const auto ev = side.events();
      // Guards the call to back() below, which is undefined on an empty vector.
      ASSERT_FALSE(ev.empty());
      EXPECT_EQ("close", ev.back());
      EXPECT_EQ(server ? 1u : 2u, ev.size());  // the client's request went first
    }
    {
      Side side(server);
      side.open();
      RefBlock none;
      EXPECT_GE(side.write(none), 0);
      // The order matters: the close request ends the transport, so a frame written after it might
      // not reach the peer.
      EXPECT_EQ((std::vector<std::string>{close_event(1000), "close"}), side.events());
      RefBlock again;
      side.write(again);
      // The second empty write adds another close request but no second close frame, since a side
      // may send only one.
      EXPECT_EQ((std::vector<std::string>{close_event(1000), "close", "close"}), side.events());
      // Nothing the peer sends afterwards is answered or delivered.
      side.feed(side.peer_frame(0x89, "ping") + side.peer_frame(0x81, "late") + side.peer_frame(0x88, close_payload(1000)));
      EXPECT_EQ(3u, side.events().size());
      EXPECT_TRUE(side.rec().bytes().empty());
    }
    {
      Side side(server);
      side.open();
      // Here the peer starts the close with 1001. Echoing it uses up this side's one close frame,
      // so the application's later empty write adds only a close request.
      side.feed(side.peer_frame(0x88, close_payload(1001)));
      EXPECT_EQ((std::vector<std::string>{close_event(1001), "close"}), side.events());
      EXPECT_EQ(1, side.rec().closes());
      RefBlock none;
      side.write(none);
      EXPECT_EQ((std::vector<std::string>{close_event(1001), "close", "close"}), side.events());
    }
  }
}

// Text messages must be UTF-8, judged over the whole message (a character may be split between
// fragments); a text that is not fails the connection with 1007. Binary messages are not judged.
TEST(WsBothSides, TextMustBeUtf8) {
  // The cases lie at the edges of valid UTF-8. ED 9F BF is the last character before the
  // surrogates, while ED A0 80 would be the first surrogate. E2 82 followed by an empty final
  // fragment is bad only because the message ends with a byte outstanding. The literal for C3 and
  // A is written in two parts, or the A would be read as another hex digit.
  struct Case {
    const char* name;
    std::vector<std::string> fragments;  // one frame each, the last one final
    bool valid;
    uint8_t opcode;
  } cases[] = {
      {"ascii", {"hello"}, true, 1},
      {"empty", {""}, true, 1},
      {"two-byte", {"h\xC3\xA9llo"}, true, 1},
      {"three-byte", {"\xE2\x82\xAC"}, true, 1},
      {"four-byte", {"\xF0\x9F\x98\x80"}, true, 1},
      {"last before surrogates", {"\xED\x9F\xBF"}, true, 1},
      {"first after surrogates", {"\xEE\x80\x80"}, true, 1},
      {"U+10FFFF", {"\xF4\x8F\xBF\xBF"}, true, 1},
      {"three-byte split", {"\xE2", "\x82\xAC"}, true, 1},
      {"four-byte in three", {"ab\xF0\x9F", "\x98", "\x80z"}, true, 1},
      {"split with empty fragment", {"\xC3", "", "\xA9"}, true, 1},
      {"overlong 2", {"\xC0\xAF"}, false, 1},
      {"overlong 2 C1", {"\xC1\xBF"}, false, 1},
      {"overlong 3", {"\xE0\x80\xAF"}, false, 1},
      {"overlong 4", {"\xF0\x80\x80\xAF"}, false, 1},
      {"surrogate high", {"\xED\xA0\x80"}, false, 1},
      {"surrogate low", {"\xED\xBF\xBF"}, false, 1},
      {"above U+10FFFF", {"\xF4\x90\x80\x80"}, false, 1},
      {"F5 lead", {"\xF5\x80\x80\x80"}, false, 1},
      {"FF byte", {"ok\xFF"}, false, 1},
      {"lone continuation", {"\x80"}, false, 1},
      {"truncated at end", {"abc\xE2\x82"}, false, 1},
      {"lead then ascii", {"\xC3" "A"}, false, 1},
      {"truncated across fragments", {"\xE2\x82", ""}, false, 1},
      {"surrogate across fragments", {"\xED", "\xA0\x80"}, false, 1},
      {"lead then ascii across fragments", {"x\xC3", "Ay"}, false, 1},
      {"binary is not judged", {"\xFF\xC0", "\xED\xA0\x80"}, true, 2},
  };
  for (bool server : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(server ? "server: " : "client: ") + c.name);
      Side side(server);
      side.open();
      std::string all, bytes;
      for (size_t i = 0; i < c.fragments.size(); ++i) {
        const bool last = i + 1 == c.fragments.size();
        // The first frame carries the opcode, later ones 0 for continuation, and the last one has
        // the final bit. Three text fragments thus start with 0x01, 0x00 and 0x80, while a single
        // one is 0x81.
        const uint8_t b0 = static_cast<uint8_t>((last ? 0x80 : 0) | (i == 0 ? c.opcode : 0));
        bytes += side.peer_frame(b0, c.fragments[i]);
        all += c.fragments[i];
      }
      // All fragments go in as one read, so after a failure the stream may still have frames left
      // in its buffer. It must drop them without a second answer.
      side.feed(bytes);
      if (c.valid) {
        EXPECT_EQ(all, side.rec().bytes());
        EXPECT_EQ(1u, side.rec().reads().size());
        EXPECT_TRUE(side.events().empty());
        EXPECT_EQ(0, side.rec().closes());
      } else {
        // Even when the earlier bytes are fine, as in "ok" before FF, none of the message is
        // delivered.
        EXPECT_TRUE(side.rec().bytes().empty());
        EXPECT_EQ((std::vector<std::string>{close_event(1007), "close"}), side.events());
        EXPECT_EQ(1, side.rec().closes());
      }
    }
  }
}

// A message of exactly the limit arrives whole, in 64 KiB fragments and as one frame fed in
// transport-sized pieces.
TEST(WsBothSides, MessageOfTheLimitArrivesWhole) {
  std::string message(qel::qel_websocket_pimpl::WS_MAX_PAYLOAD, '\0');
  // The product alone repeats every 256 bytes, which would make all 64 KiB pieces equal. Adding i
  // >> 16 shifts the pattern from one piece to the next, so pieces that were swapped or lost are
  // noticed.
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 131 + (i >> 16));
  for (bool server : {true, false}) {
    SCOPED_TRACE(server ? "server" : "client");
    Side fragmented(server);
    fragmented.open();
    const size_t piece = 65536;
    std::string bytes;
    for (size_t at = 0; at < message.size(); at += piece) {
      // The test is >= because the message length may be a multiple of the piece size; the last
      // piece then ends exactly at the end and must still get the final bit.
      const bool last = at + piece >= message.size();
      bytes += fragmented.peer_frame(static_cast<uint8_t>((last ? 0x80 : 0) | (at == 0 ? 2 : 0)),
                                     message.substr(at, piece));
    }
    fragmented.feed(bytes);
    ASSERT_EQ(1u, fragmented.rec().reads().size());
    // Comparing with == inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary
    // data.
    EXPECT_TRUE(fragmented.rec().bytes() == message);

    Side whole(server);
    whole.open();
    const std::string f = whole.peer_frame(0x82, message);
    // Only the first piece contains the frame head. The others are bare payload that the stream
    // has to collect and unmask across many reads.
    for (size_t at = 0; at < f.size(); at += 2048) whole.feed(f.substr(at, 2048));
    ASSERT_EQ(1u, whole.rec().reads().size());
    EXPECT_TRUE(whole.rec().bytes() == message);
    EXPECT_TRUE(whole.events().empty());
  }
}

// ---- over TCP with python3-websockets ----

// The application above a WebSocket stream: sends every message back (16 bytes of head room);
// the text "bye" ends the connection instead (an empty write).
class Echo : public StreamRecorder {
 public:
  void on_read(RefBlock& data, const qel::Any& info) override {
    // The base class records first, so "bye" and echoed messages alike can be checked in bytes()
    // and reads().
    StreamRecorder::on_read(data, info);
    if (data.length() == 3 && memcmp(data.rd_ptr(), "bye", 3) == 0) {
      RefBlock close_request;
      prev()->write(close_request, qel::IStream::ISTREAM_WRITEOPT_DEFAULT);
      return;
    }
    // The echo goes into a new block, because the write needs room in front of the payload and the
    // received one is not known to have it.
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
    // The acceptor is closed through the reactor, so this has to happen before stop(). A test that
    // never listened has no acceptor to close.
    if (acceptor_) vexo_test::on_reactor(reactor_, [this] { acceptor_->close(); });
    acceptor_ = nullptr;
    reactor_->stop();
  }
  uint16_t listen(int opcode) {
    vexo_test::on_reactor(reactor_, [this, opcode] {
      // The factory builds a full chain, TCP, WebSocket stream and Echo, for an accepted
      // connection. It works on the reactor while the test reads apps_, which is why the list is
      // locked.
      acceptor_ = new qel::Acceptor(reactor_, [this, opcode]() -> qel::Tcp* {
        qel::Tcp* tcp = new qel::Tcp(reactor_, 16);
        SmartPtr<qel::WebSocketStream> ws(new qel::WebSocketStream(opcode));
        SmartPtr<Echo> app(new Echo);
        tcp->link(ws.get());
        ws->link(app.get());
        std::lock_guard<std::mutex> lk(m_);
        // Keeping a reference here lets the test read what the application saw even after the
        // connection has ended.
        apps_.push_back(app);
        return tcp;
      });
      // Port 0 lets the system pick a free port, so tests do not collide. The real number is read
      // from the acceptor after listening has begun.
      acceptor_->listen("127.0.0.1", 0, nullptr);
    });
    return acceptor_->port();
  }
  SmartPtr<Echo> app(size_t i) {
    std::lock_guard<std::mutex> lk(m_);
    // A null pointer stands for a connection that was not accepted, so tests check the result
    // before they use it.
    return i < apps_.size() ? apps_[i] : SmartPtr<Echo>();
  }

  SmartPtr<qel::Reactor> reactor_;
  SmartPtr<qel::Acceptor> acceptor_;
  std::mutex m_;  // guards apps_
  std::vector<SmartPtr<Echo>> apps_;
};

TEST_F(WsOverTcp, PythonClientEchoesPingsAndClosesAgainstTheServer) {
  for (const char* kind : {"text", "binary"}) {
    // Drops the Echo of the previous round, so that app(0) below means the connection of this one.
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
    // The three echoed messages add up to 65787 bytes. The client's ping is answered inside the
    // stream and must not appear in this sum.
    EXPECT_EQ(125u + 126u + 65536u, app(0)->bytes().size());
    // The next round's listen() replaces acceptor_, so the present one is closed first.
    vexo_test::on_reactor(reactor_, [this] { acceptor_->close(); });
  }
}

TEST_F(WsOverTcp, ClientEchoesThroughThePythonServer) {
  vexo_test::PeerProcess server;
  // The pattern picks the port out of the line the script prints once it is listening;
  // server.port() returns it.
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
      // A text message must be UTF-8, so it cycles through a to z. The binary one steps by 7,
      // which shares no factor with 256, and so runs through all byte values.
      for (size_t i = 0; i < len; ++i) msg[i] = static_cast<char>(opcode == 1 ? 'a' + i % 26 : (i * 7) & 0xFF);
      expect += msg;
      int rc = 0;
      vexo_test::on_reactor(reactor_, [&] {
        RefBlock b = block_with_room(msg, 16);
        rc = client->write(b, qel::IStream::ISTREAM_WRITEOPT_DEFAULT);
      });
      EXPECT_GE(rc, 0);
      // expect holds everything sent so far, so this waits for the complete echo before the next
      // message goes out.
      ASSERT_TRUE(top->wait_bytes(expect.size())) << len;
    }
    EXPECT_EQ(expect, top->bytes());
    std::vector<size_t> sizes;
    for (const auto& r : top->reads()) sizes.push_back(r.length);
    // Equal bytes alone would not show where messages end. The sizes prove that each echo came up
    // as one read, including the one of 65536 bytes.
    EXPECT_EQ((std::vector<size_t>{125, 126, 65536}), sizes);
    vexo_test::on_reactor(reactor_, [&] {
      RefBlock close_request;
      client->write(close_request, qel::IStream::ISTREAM_WRITEOPT_DEFAULT);
    });
    ASSERT_TRUE(top->wait_closed());
    // The recorder outlives this round's streams, so its pointer to the one below is cleared
    // before they go.
    top->prev(nullptr);
  }
  // Each close reached the server as a close frame with 1000, not as a dropped connection.
  ASSERT_TRUE(vexo_test::waitFor([&] { return server.lines().size() >= 3; }));
  // The first line is the PORT announcement and is skipped. The two others come from the text and
  // the binary round, which is why three lines were awaited.
  const std::vector<std::string> lines = server.lines();
  EXPECT_EQ((std::vector<std::string>{"CLOSED 1000", "CLOSED 1000"}),
            std::vector<std::string>(lines.begin() + 1, lines.end()));
}

TEST_F(WsOverTcp, ServerApplicationCloseReachesThePythonClientAs1000) {
  const uint16_t port = listen(1);
  vexo_test::PeerProcess peer;
  ASSERT_TRUE(peer.start({vexo_test::python3_path(), vexo_test::peer_script("ws_client.py"), std::to_string(port), "bye"}))
      << peer.error();
  EXPECT_EQ(0, peer.wait_exit(30000));
  EXPECT_EQ((std::vector<std::string>{"CLOSED 1000"}), peer.lines());
  ASSERT_TRUE(app(0));
  EXPECT_TRUE(app(0)->wait_closed());
  // The word was recorded but not sent back: the client printed nothing except the close.
  EXPECT_EQ("bye", app(0)->bytes());
}

TEST_F(WsOverTcp, ClientAnswersThePythonServersClose) {
  vexo_test::PeerProcess server;
  ASSERT_TRUE(server.start({vexo_test::python3_path(), vexo_test::peer_script("ws_echo_server.py")}, "^PORT (\\d+)$"))
      << server.error();
  SmartPtr<qel::Tcp> tcp;
  SmartPtr<qel::qel_websocket_client> client;
  SmartPtr<StreamRecorder> top(new StreamRecorder);
  vexo_test::on_reactor(reactor_, [&] {
    tcp = new qel::Tcp(reactor_, 16);
    client = new qel::qel_websocket_client("127.0.0.1:" + std::to_string(server.port()), "/echo", 1);
    tcp->link(client.get());
    client->link(top.get());
    tcp->connect("127.0.0.1", server.port());
  });
  ASSERT_TRUE(top->wait_open());
  vexo_test::on_reactor(reactor_, [&] {
    // The script answers this word by closing the connection. The closing handshake thus starts at
    // the server and the client only replies.
    RefBlock b = block_with_room("bye", 16);
    client->write(b, qel::IStream::ISTREAM_WRITEOPT_DEFAULT);
  });
  // The server closed with 1000 and prints the code our answer carried.
  EXPECT_TRUE(server.wait_line("^CLOSED 1000$"));
  EXPECT_TRUE(top->wait_closed());
  EXPECT_TRUE(top->bytes().empty());
  top->prev(nullptr);
}

// Text that is not UTF-8, from a client speaking raw bytes: the server answers close 1007 and
// ends the connection; the application sees the open and the close, never the bytes.
TEST_F(WsOverTcp, InvalidTextFromARawClientGets1007) {
  const uint16_t port = listen(1);
  vexo_test::LoopbackClient raw;
  ASSERT_TRUE(raw.connect(port));
  // The first fragment ends in C3, the lead of a two-byte character. That is still acceptable at
  // this point, since the next fragment could bring the missing byte.
  ASSERT_TRUE(raw.send(upgrade(kSampleKey) + frame(0x01, "caf\xC3", true)));
  std::string got;
  ASSERT_TRUE(raw.read_until("\r\n\r\n", &got));
  ASSERT_TRUE(raw.send(frame(0x80, "(", true)));  // the character stays unfinished
  // Reading to the end of the stream shows that the server not only sent the close frame but also
  // ended the connection. The bytes add to those already in got, so the HTTP head is cut off
  // before parsing.
  ASSERT_TRUE(raw.read_to_eof(&got));
  const size_t head_end = got.find("\r\n\r\n");
  ASSERT_EQ(0u, got.find("HTTP/1.1 101 "));
  auto out = frames(got.substr(head_end + 4));
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(0x88, out[0].b0);
  EXPECT_EQ(close_payload(1007), out[0].payload);
  ASSERT_TRUE(app(0));
  EXPECT_TRUE(app(0)->wait_closed());
  EXPECT_EQ(1, app(0)->opens());
  EXPECT_TRUE(app(0)->bytes().empty());
}

TEST_F(WsOverTcp, AnHttpServerThatRefusesTheUpgradeEndsTheClientWithoutOpen) {
  vexo_test::PeerProcess server;
  // Python's built-in HTTP server knows nothing of WebSockets and treats the request as an
  // ordinary GET. Port 0 makes it choose a free port, which the pattern takes from its startup
  // line.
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
  // The recorder is told of the close although there was no open. That is how the application
  // above a client learns that its attempt failed.
  ASSERT_TRUE(top->wait_closed());
  EXPECT_EQ(0, top->opens());
  top->prev(nullptr);
}

}  // namespace
