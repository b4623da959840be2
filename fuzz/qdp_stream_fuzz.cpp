// Bytes from a peer through qdp_stream's reassembly, once in one read and once cut into reads at
// sizes taken from the input. Property: when every packet starts with a head the stream takes
// (known kind, a real length within the stream's limit), on_packet sees the same packets (id,
// sequence, method, body) either way; otherwise (where the stream drops what is buffered, so the
// cuts decide what is lost) it only must not fail.
#include <string.h>

#include <string>
#include <tuple>
#include <vector>

#include "fuzz_target.h"
#include "qel/qdp_schema.h"
#include "qel/qdp_stream.h"

using namespace qel;
using namespace qel::qdp;

namespace {

// A small limit keeps the buffer a long announced packet grows to cheap to fuzz.
constexpr uint32_t kMaxBody = 1 << 16;

class Recorder : public qdp_stream {
 public:
  Recorder() : qdp_stream(SmartPtr<Reactor>(), 0) { set_max_body_size(kMaxBody); }
  int on_packet(const qdp_head& head, const RefBlock& body, const RefBlock& whole, const Any&) override {
    VEXO_FUZZ_CHECK(head.zip() == 0);
    VEXO_FUZZ_CHECK(whole.length() >= static_cast<size_t>(QDP_HEADLEN));
    packets.emplace_back(head.msgmid, head.msgseq, std::string(reinterpret_cast<const char*>(body.rd_ptr()), body.length()));
    return 0;
  }
  void close() override { ++closes; }
  std::vector<std::tuple<uint16_t, uint32_t, std::string>> packets;
  int closes = 0;
};

// Every head at a packet boundary is one the stream takes.
bool headsSound(const uint8_t* p, size_t n) {
  size_t at = 0;
  while (n - at >= static_cast<size_t>(QDP_HEADLEN)) {
    qdp_head h;
    if (qdp_unpack(h, p + at, static_cast<int>(n - at), 0) != QDP_HEADLEN) return false;
    if (h.length < 0 || static_cast<uint32_t>(h.length) > kMaxBody) return false;
    at += QDP_HEADLEN + static_cast<size_t>(h.length);
    if (at > n) return true;
  }
  return true;
}

void feed(Recorder& s, const uint8_t* p, size_t n, const std::vector<uint8_t>& cuts) {
  size_t at = 0;
  for (size_t i = 0; at < n; ++i) {
    size_t step = cuts.empty() ? 0 : cuts[i % cuts.size()];
    if (step == 0 || step > n - at) step = n - at;
    RefBlock b(new DataBlock(step + 8, nullptr, nullptr));
    b.copy(p + at, step);
    s.on_read(b, Any(int64_t{0}, false));
    at += step;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo_fuzz::quietLogs();
  // Byte 0: how many read sizes follow; then the sizes; then the stream.
  if (size < 1) return 0;
  const size_t ncuts = data[0] % 8;
  if (size < 1 + ncuts) return 0;
  const std::vector<uint8_t> cuts(data + 1, data + 1 + ncuts);
  const uint8_t* stream = data + 1 + ncuts;
  const size_t n = size - 1 - ncuts;

  SmartPtr<Recorder> whole(new Recorder);
  feed(*whole, stream, n, {});
  SmartPtr<Recorder> split(new Recorder);
  feed(*split, stream, n, cuts);
  if (!headsSound(stream, n)) return 0;
  VEXO_FUZZ_CHECK(whole->closes == 0 && split->closes == 0);
  VEXO_FUZZ_CHECK(whole->packets == split->packets);
  return 0;
}
