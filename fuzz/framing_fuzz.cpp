// Bytes from the wire through the framing filters (qel_nano, rtp_stream, omka_stream, kvt_stream),
// once in one read and once cut into reads at points taken from the input. Property: the stream
// above sees the same messages either way (for rtp_stream, whose bad marker drops whatever else
// is buffered, only when every frame starts with its marker). A second kvt mode sends the input's
// messages through a sending filter and feeds its frames, cut, to a receiving one: every message
// comes back exactly.
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_target.h"
#include "qel/kvt_stream.h"
#include "qel/nano_stream.h"
#include "qel/qel_handler.h"
#include "qel/rtp_stream.h"

using qel::Any;
using qel::IStream;
using qel::RefBlock;
using qel::SmartPtr;

namespace {

// The stream above: every block it is given, as bytes; for omka_stream it takes the whole frames
// off the offered buffer, as a reader above that filter must.
class Top : public IStream {
 public:
  explicit Top(bool omka) : omka_(omka) {}
  void on_read(RefBlock& data, const Any&) override {
    if (!omka_) {
      got.emplace_back(reinterpret_cast<const char*>(data.rd_ptr()), data.length());
      return;
    }
    while (data.length() >= 4) {
      const uint8_t* p = data.rd_ptr();
      const size_t t = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
      if (t < 4 || data.length() < t) return;
      got.emplace_back(reinterpret_cast<const char*>(p), t);
      data.rd_ptr(static_cast<int>(t));
    }
  }
  void on_close() override { ++closes; }
  std::vector<std::string> got;
  int closes = 0;

 private:
  bool omka_;
};

// The transport below: keeps what is written down.
class Bottom : public IStream {
 public:
  int write(RefBlock& data, OKT_ISTREAM_WRITEOPT) override {
    wire.append(reinterpret_cast<const char*>(data.rd_ptr()), data.length());
    return static_cast<int>(data.length());
  }
  void close() override { closed = true; }
  std::string wire;
  bool closed = false;
};

RefBlock block(const uint8_t* p, size_t n, size_t headroom = 0) {
  RefBlock b(new qel::DataBlock(headroom + n + 8, nullptr, nullptr));
  if (headroom) b.preserv(headroom);
  b.copy(p, n);
  return b;
}

enum Kind { kNano, kRtp, kOmka, kKvt, kKvtRoundTrip, kKinds };

SmartPtr<IStream> makeFilter(Kind k) {
  switch (k) {
    case kNano: return SmartPtr<IStream>(new qel_nano);
    case kRtp: return SmartPtr<IStream>(new rtp_stream);
    case kOmka: return SmartPtr<IStream>(new omka_stream(SmartPtr<qel::Reactor>(), 0));
    default: return SmartPtr<IStream>(new kvt_stream(SmartPtr<qel::Reactor>(), 0));
  }
}

struct Chain {
  explicit Chain(Kind k) : bottom(new Bottom), filter(makeFilter(k)), top(new Top(k == kOmka)) {
    bottom->link(filter);
    filter->link(SmartPtr<IStream>(top.get()));
  }
  ~Chain() {
    for (IStream* n : {static_cast<IStream*>(bottom.get()), filter.get(), static_cast<IStream*>(top.get())}) {
      n->link(SmartPtr<IStream>());
      n->prev(SmartPtr<IStream>());
    }
  }
  // Feeds bytes in reads whose sizes come from cuts (cycled; 0 means the rest at once), until
  // the filter closes the transport, which then delivers nothing more.
  void feed(const uint8_t* p, size_t n, const std::vector<uint8_t>& cuts) {
    size_t at = 0;
    for (size_t i = 0; at < n && !bottom->closed; ++i) {
      size_t step = cuts.empty() ? 0 : cuts[i % cuts.size()];
      if (step == 0 || step > n - at) step = n - at;
      RefBlock b = block(p + at, step);
      filter->on_read(b, Any(int64_t{0}, false));
      at += step;
    }
  }
  SmartPtr<Bottom> bottom;
  SmartPtr<IStream> filter;
  SmartPtr<Top> top;
};

// rtp_stream drops its buffer on a bad marker, so how reads are cut decides what else is lost.
bool rtpMarkersSound(const uint8_t* p, size_t n) {
  size_t at = 0;
  while (n - at >= 4) {
    if (p[at] != '~') return false;
    const size_t len = (size_t{p[at + 2]} << 8) | p[at + 3];
    if (len + 4 > n - at) return true;
    at += len + 4;
  }
  return true;
}

// omka_stream grows its buffer to the announced length (up to 64 MiB) at once; inputs that
// announce more than this (and no more than that limit, above which it closes) are left out to
// keep each run fast.
bool omkaLengthsSmall(const uint8_t* p, size_t n) {
  for (size_t at = 0; n - at >= 4;) {
    const size_t t = (size_t{p[at]} << 24) | (size_t{p[at + 1]} << 16) | (size_t{p[at + 2]} << 8) | p[at + 3];
    if (t > (1u << 16) && t <= 0x4000000) return false;
    if (t < 4 || t > n - at) return true;
    at += t;
  }
  return true;
}

// qel_nano grows its buffer to the announced length (up to 16 MiB) as soon as it knows it.
bool nanoLengthsSmall(const uint8_t* p, size_t n) {
  for (size_t at = 0; n - at >= 4;) {
    const size_t len = (size_t{p[at + 1]} << 16) | (size_t{p[at + 2]} << 8) | p[at + 3];
    if (len > (1u << 16)) return false;
    at += 4 + len;
    if (at > n) return true;
  }
  return true;
}

void kvtRoundTrip(const uint8_t* p, size_t n, const std::vector<uint8_t>& cuts) {
  // Messages: a length byte and that many bytes each; the first at least 4 bytes long.
  std::vector<std::string> sent;
  Chain sender(kKvt);
  size_t at = 0;
  while (at < n) {
    size_t len = p[at++];
    if (len > n - at) len = n - at;
    if (sent.empty() && len < 4) break;
    if (len == 0) continue;
    RefBlock b = block(p + at, len, 16);
    VEXO_FUZZ_CHECK(sender.filter->write(b, IStream::ISTREAM_WRITEOPT_DEFAULT) >= 0);
    sent.emplace_back(reinterpret_cast<const char*>(p + at), len);
    at += len;
  }
  Chain receiver(kKvt);
  const std::string& wire = sender.bottom->wire;
  receiver.feed(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), cuts);
  VEXO_FUZZ_CHECK(receiver.top->got == sent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo_fuzz::quietLogs();
  // Byte 0: the filter; byte 1: how many read sizes follow; then the sizes; then the stream.
  if (size < 2) return 0;
  const Kind kind = static_cast<Kind>(data[0] % kKinds);
  const size_t ncuts = data[1] % 8;
  if (size < 2 + ncuts) return 0;
  const std::vector<uint8_t> cuts(data + 2, data + 2 + ncuts);
  const uint8_t* stream = data + 2 + ncuts;
  const size_t n = size - 2 - ncuts;

  if (kind == kKvtRoundTrip) {
    kvtRoundTrip(stream, n, cuts);
    return 0;
  }
  if (kind == kOmka && !omkaLengthsSmall(stream, n)) return 0;
  if (kind == kNano && !nanoLengthsSmall(stream, n)) return 0;
  Chain whole(kind);
  whole.feed(stream, n, {});
  Chain split(kind);
  split.feed(stream, n, cuts);
  if (kind == kRtp && !rtpMarkersSound(stream, n)) return 0;
  VEXO_FUZZ_CHECK(whole.top->got == split.top->got);
  VEXO_FUZZ_CHECK(whole.top->closes == split.top->closes);
  // omka_stream checks a length only when bytes arrive: whether a bad length behind the last
  // frame is seen (and closes) depends on how the reads were cut.
  if (kind != kOmka) VEXO_FUZZ_CHECK(whole.bottom->closed == split.bottom->closed);
  return 0;
}
