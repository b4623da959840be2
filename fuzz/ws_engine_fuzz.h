// The WebSocket frame engine fed what a peer sends, whole and in arbitrary pieces; shared by the
// server and the client target. Input: byte 0 gives how many piece lengths follow (its value mod
// 9); those bytes are the lengths of the pieces, used in turn (0: an empty piece; all 0: one byte
// at a time); the rest is the peer's bytes. Properties:
// - the messages delivered, the frames sent back and the end of the connection are the same
//   whether the bytes come whole or in pieces;
// - everything the engine sends is one well-formed final control frame of its side per write
//   (masked from a client only), and a close request comes only after a close frame, once the
//   application was told;
// - every message delivered, framed again by a peer and parsed by a fresh engine, arrives as the
//   same payload.
// Single-threaded, like the fuzzer.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include "fuzz_target.h"
#include "qel/http_stream.h"
#include "qel/qel_string.h"

namespace vexo_fuzz {

// What one run gave: messages up, frames down (first byte then unmasked payload), close requests.
struct WsRun {
  std::vector<std::string> messages;
  std::vector<std::string> frames;
  int close_requests = 0;
  int told_close = 0;
  bool operator==(const WsRun& o) const {
    return messages == o.messages && frames == o.frames && close_requests == o.close_requests &&
           told_close == o.told_close;
  }
};

// The node below the engine's owner: checks and records every write.
class WsWire : public qel::IStream {
 public:
  WsWire(WsRun* run, bool server) : run_(run), server_(server) {}
  int write(qel::RefBlock& data, OKT_ISTREAM_WRITEOPT opt) override {
    (void)opt;
    if (data.empty()) {
      // A close request follows the close frame, and the application was told first.
      VEXO_FUZZ_CHECK(!run_->frames.empty() && static_cast<uint8_t>(run_->frames.back()[0]) == 0x88);
      VEXO_FUZZ_CHECK(run_->told_close == 1);
      ++run_->close_requests;
      return 0;
    }
    VEXO_FUZZ_CHECK(run_->close_requests == 0);
    run_->frames.push_back(parse(data.rd_ptr(), data.length()));
    return 1;
  }

 private:
  // One whole frame of this side; the first byte followed by the unmasked payload.
  std::string parse(const uint8_t* p, size_t n) const {
    VEXO_FUZZ_CHECK(n >= 2);
    const uint8_t opcode = p[0] & 0x0F;
    VEXO_FUZZ_CHECK((p[0] & 0xF0) == 0x80);  // final, no reserved bits
    VEXO_FUZZ_CHECK(opcode == 8 || opcode == 10);  // the engine sends only close and pong
    VEXO_FUZZ_CHECK(((p[1] & 0x80) != 0) == !server_);
    const size_t len = p[1] & 0x7F;
    VEXO_FUZZ_CHECK(len <= 125);
    const size_t head = 2 + (server_ ? 0 : 4);
    VEXO_FUZZ_CHECK(n == head + len);
    std::string out(1, static_cast<char>(p[0]));
    out.append(reinterpret_cast<const char*>(p + head), len);
    if (!server_)
      for (size_t i = 0; i < len; ++i) out[1 + i] ^= static_cast<char>(p[2 + (i & 3)]);
    if (opcode == 8) {
      VEXO_FUZZ_CHECK(len != 1);
      if (len >= 2) {
        const uint16_t code = static_cast<uint16_t>(static_cast<uint8_t>(out[1]) << 8 | static_cast<uint8_t>(out[2]));
        VEXO_FUZZ_CHECK(qel::qel_websocket_pimpl::is_valid_close_code(code));
      }
    }
    return out;
  }

  WsRun* run_;
  bool server_;
};

// The application above: records messages and the close.
class WsApp : public qel::IStream {
 public:
  explicit WsApp(WsRun* run) : run_(run) {}
  void on_read(qel::RefBlock& data, const qel::Any& info) override {
    (void)info;
    VEXO_FUZZ_CHECK(run_->told_close == 0);
    VEXO_FUZZ_CHECK(data.length() <= qel::qel_websocket_pimpl::WS_MAX_PAYLOAD);
    run_->messages.emplace_back(reinterpret_cast<const char*>(data.rd_ptr()), data.length());
  }
  void on_close() override {
    ++run_->told_close;
    qel::IStream::on_close();
  }

 private:
  WsRun* run_;
};

// Feeds pieces (each a fresh block with 16 bytes of head room, as a transport reads) to a fresh
// engine of the given side.
inline WsRun ws_run(bool server, const std::vector<std::string>& pieces) {
  WsRun run;
  qel::SmartPtr<WsWire> wire(new WsWire(&run, server));
  qel::SmartPtr<qel::IStream> owner(new qel::IStream);
  qel::SmartPtr<WsApp> app(new WsApp(&run));
  wire->link(owner);
  owner->link(app.get());
  qel::SmartPtr<qel::qel_websocket_pimpl> engine(new qel::qel_websocket_pimpl(owner.get(), server));
  for (const auto& piece : pieces) {
    qel::RefBlock block(new qel::DataBlock(piece.size() + 24, nullptr, nullptr));
    block.preserv(16);
    if (!piece.empty()) block.copy(piece.data(), piece.size());
    engine->on_http_continue(block);
  }
  owner->link(qel::SmartPtr<qel::IStream>());
  wire->link(qel::SmartPtr<qel::IStream>());
  return run;
}

inline int ws_fuzz_one(bool server, const uint8_t* data, size_t size) {
  quietLogs();
  if (size == 0) return 0;
  const size_t k = data[0] % 9;
  if (size < 1 + k) return 0;
  const uint8_t* lengths = data + 1;
  const std::string bytes = text(data + 1 + k, size - 1 - k);

  size_t cycle = 0;
  for (size_t i = 0; i < k; ++i) cycle += lengths[i];
  std::vector<std::string> pieces;
  for (size_t at = 0, i = 0; at < bytes.size(); ++i) {
    const size_t n = cycle == 0 ? 1 : lengths[i % k];
    pieces.push_back(bytes.substr(at, n));
    at += n;
  }

  const WsRun whole = ws_run(server, {bytes});
  const WsRun split = ws_run(server, pieces);
  VEXO_FUZZ_CHECK(whole == split);
  VEXO_FUZZ_CHECK(whole.close_requests <= 1 && whole.told_close == whole.close_requests);

  // Each message framed again by the peer (as text when it is text) parses back to itself.
  for (const auto& message : whole.messages) {
    const bool is_text = qel::utf8_isvalid(message.data(), message.size());
    qel::RefBlock block(new qel::DataBlock(message.size() + 24, nullptr, nullptr));
    block.preserv(16);
    if (!message.empty()) block.copy(message.data(), message.size());
    qel::SmartPtr<qel::qel_websocket_pimpl> framer(new qel::qel_websocket_pimpl(nullptr, !server));
    VEXO_FUZZ_CHECK(framer->write_proc(block, is_text ? 1 : 2, !server) == 0);
    const WsRun again = ws_run(server, {std::string(reinterpret_cast<const char*>(block.rd_ptr()), block.length())});
    VEXO_FUZZ_CHECK(again.messages.size() == 1 && again.messages[0] == message);
    VEXO_FUZZ_CHECK(again.frames.empty() && again.close_requests == 0);
  }
  return 0;
}

}  // namespace vexo_fuzz
