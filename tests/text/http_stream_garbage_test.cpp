// Truncated and garbage input for every HTTP and WebSocket stream, run under the sanitizers: each
// stream takes random bytes and every cut of valid traffic, in random pieces, without reading
// outside its buffers; the chain then still closes normally.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <random>
#include <string>
#include <vector>

#include "qel/http_stream.h"
#include "support/stream_recorder.h"
#include "support/wire_sink.h"

namespace {

using qel::RefBlock;
using qel::SmartPtr;
using vexo_test::WireSink;

// Answers every request at once from inside the callback, so garbage that happens to parse as a
// request drives the write path too.
class Answering : public qel::HttpStream {
 public:
  void on_http_request(const SmartPtr<qel::QEL_HTTP_REQUEST>& request, const RefBlock& body) override {
    (void)request;
    // The reply grows with the request body and is never empty: no body gives 1100 bytes, the 5
    // bytes of "hello" give 1115.
    std::string out(body.length() * 3 + 1100, 'z');
    field_map fields;
    write_ack(200, reinterpret_cast<const uint8_t*>(out.data()), out.size(), fields);
  }
};

class Client : public qel::qel_http_client {
 public:
  void on_http_response(const qel::QEL_HTTP_RESPONSE& response, const RefBlock& body) override {
    (void)response;
    // Only the length is added up; the body is never dereferenced, so an empty block needs no
    // special case.
    seen += body.length();
  }
  void on_http_close() override {}
  size_t seen = 0;
};

// An empty alphabet means any byte value from 0 to 255; otherwise each character is drawn from the
// alphabet, and one that is repeated there comes up more often.
std::string random_bytes(std::mt19937& rng, size_t n, const std::string& alphabet) {
  std::string s(n, '\0');
  for (auto& c : s) c = alphabet.empty() ? static_cast<char>(rng() & 0xFF) : alphabet[rng() % alphabet.size()];
  return s;
}

// Feeds bytes to the node on top of sink in random pieces.
void feed_in_pieces(WireSink* sink, const std::string& bytes, std::mt19937& rng) {
  size_t i = 0;
  while (i < bytes.size()) {
    // Asked again before every piece, because a read can end with nothing linked above the sink;
    // the rest of the input is then dropped.
    if (!sink->next()) return;
    // Pieces are 1 to 64 bytes, cut down to what is left: with 10 bytes remaining, a draw of 40
    // becomes 10.
    size_t n = 1 + rng() % 64;
    if (n > bytes.size() - i) n = bytes.size() - i;
    RefBlock b = vexo_test::text_block(bytes.substr(i, n));
    // This local reference holds the stream for the whole on_read call, even if the call unlinks
    // it from the sink.
    SmartPtr<qel::IStream> top = sink->next();
    top->on_read(b, qel::Any(0));
    i += n;
  }
}

// Builds a chain sink <- node (-> recorder), feeds input, closes, and unlinks everything.
template <class Make>
void run_chain(Make make, const std::string& input, std::mt19937& rng, bool open_first) {
  SmartPtr<WireSink> sink(new WireSink);
  SmartPtr<qel::IStream> node = make();
  SmartPtr<vexo_test::StreamRecorder> top(new vexo_test::StreamRecorder);
  sink->link(node);
  node->link(top.get());
  if (open_first) {
    _qel_sockaddr_t a{};
    a.sin.sin_family = AF_INET;
    a.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    node->on_open(false, a);
  }
  feed_in_pieces(sink.get(), input, rng);
  // Read again after feeding, since the link may be gone by now. If it is still node, node takes
  // on_close twice in a row and has to bear it; if it is null, only the direct call below reaches
  // node.
  SmartPtr<qel::IStream> above = sink->next();
  if (above) above->on_close();
  node->on_close();
  node->link(SmartPtr<qel::IStream>());
  if (above) above->link(SmartPtr<qel::IStream>());
  sink->link(SmartPtr<qel::IStream>());
}

const std::string kHttpChars = "GET POST/ HTTP/1.1\r\n:Content-Length: 0123456789abcdefTransfer-Encoding chunked;";

// Builds one masked WebSocket frame with b0 as its first byte, unchecked. Up to 125 bytes the
// length sits in the second byte; above that it holds 126 and two bytes follow, high byte first,
// so 200 gives FE 00 C8. Payloads must stay below 65536 bytes, or the length is cut off.
std::string masked_frame(uint8_t b0, const std::string& payload) {
  std::string f(1, static_cast<char>(b0));
  f += static_cast<char>(0x80 | (payload.size() <= 125 ? payload.size() : 126));
  if (payload.size() > 125) {
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size());
  }
  f.append("\x01\x02\x03\x04", 4);
  // The four key bytes repeat over the payload: "abc" (61 62 63) under 01 02 03 goes out as 60 60
  // 60.
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ "\x01\x02\x03\x04"[i & 3]);
  return f;
}

TEST(HttpStreamGarbage, ServerTakesGarbageAndEveryCut) {
  // A fixed seed gives the same inputs and piece sizes on each run, so a failure can be repeated.
  std::mt19937 rng(17);
  const std::string valid = "POST /a HTTP/1.1\r\nContent-Length: 5\r\nAccept-Encoding: gzip\r\n\r\nhelloGET /b HTTP/1.1\r\n\r\n";
  auto make = [] { return SmartPtr<qel::IStream>(new Answering); };
  // The bounds include both ends: cut 0 feeds nothing at all, and the last cut feeds the whole
  // traffic.
  for (size_t cut = 0; cut <= valid.size(); ++cut) run_chain(make, valid.substr(0, cut), rng, true);
  for (int i = 0; i < 300; ++i) {
    run_chain(make, random_bytes(rng, rng() % 400, i % 2 ? kHttpChars : ""), rng, true);
    run_chain(make, valid + random_bytes(rng, rng() % 400, kHttpChars), rng, true);
  }
}

TEST(HttpStreamGarbage, WebSocketServerTakesGarbageAndEveryCut) {
  std::mt19937 rng(18);
  const std::string upgrade =
      "GET / HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  // A text message in two fragments with a ping between them, the second fragment long enough for
  // the two-byte length, then a close frame with status 1000 (03 E8).
  const std::string valid = upgrade + masked_frame(0x01, "abc") + masked_frame(0x89, "p") +
                            masked_frame(0x80, std::string(200, 'd')) + masked_frame(0x88, "\x03\xe8");
  auto make = [] { return SmartPtr<qel::IStream>(new qel::WebSocketStream(2)); };
  for (size_t cut = 0; cut <= valid.size(); ++cut) run_chain(make, valid.substr(0, cut), rng, true);
  for (int i = 0; i < 300; ++i) {
    // The complete upgrade goes first so that the random bytes meet the frame parser instead of
    // failing as a request head.
    run_chain(make, upgrade + random_bytes(rng, rng() % 600, ""), rng, true);
    run_chain(make, random_bytes(rng, rng() % 400, i % 2 ? kHttpChars : ""), rng, true);
  }
}

TEST(HttpStreamGarbage, WebSocketClientTakesGarbage) {
  std::mt19937 rng(19);
  auto make = [] { return SmartPtr<qel::IStream>(new qel::qel_websocket_client("h", "/", 1)); };
  for (int i = 0; i < 300; ++i) {
    // Only the status line is fixed; the header fields after it are random.
    run_chain(make, "HTTP/1.1 101 Switching Protocols\r\n" + random_bytes(rng, rng() % 400, kHttpChars), rng, true);
    run_chain(make, random_bytes(rng, rng() % 400, ""), rng, true);
  }
}

TEST(HttpStreamGarbage, HttpClientTakesGarbageAndEveryCut) {
  std::mt19937 rng(20);
  // Covers three ways to end a body: chunks with a trailer field, a stated length, and the close,
  // which run_chain supplies.
  const std::string valid =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwiki\r\n3\r\nped\r\n0\r\nX: y\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcHTTP/1.0 200 OK\r\n\r\nuntil close";
  auto make = [] { return SmartPtr<qel::IStream>(new Client); };
  for (size_t cut = 0; cut <= valid.size(); ++cut) run_chain(make, valid.substr(0, cut), rng, false);
  for (int i = 0; i < 300; ++i) {
    // Hex digits, "x", ";" and line ends make many near-valid chunk size lines.
    run_chain(make, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + random_bytes(rng, rng() % 400, "0123456789abcdefxX;\r\n"),
              rng, false);
    run_chain(make, random_bytes(rng, rng() % 400, i % 2 ? kHttpChars : ""), rng, false);
  }
}

}  // namespace
