// The framing filters against a bare pass-through qel::IStream node, same work per frame: a
// payload block is written down through one instance (which frames it, or passes a frame the
// writer built), the bytes that reach the bottom are read up through a second instance, and a
// sink at the top takes the frame. Frames per second are reported as items; payloads of 64 and
// 1024 bytes. No transport: the filters' own cost only.
#include <benchmark/benchmark.h>

#include <string.h>

#include <functional>
#include <string>

#include "qel/kvt_stream.h"
#include "qel/nano_stream.h"
#include "qel/qel_handler.h"
#include "qel/qel_log.h"
#include "qel/qel_mbpool.h"
#include "qel/rtp_stream.h"
#include "bench_common.h"

namespace {

using qel::Any;
using qel::IStream;
using qel::RefBlock;
using qel::SmartPtr;

// In place of the transport: keeps the last block written.
class Bottom : public IStream {
 public:
  int write(RefBlock& data, OKT_ISTREAM_WRITEOPT) override {
    wire.swap(data);
    return 1;
  }
  RefBlock wire;
};

// The application: counts bytes; with consume set it takes whole omka frames off the block.
class Sink : public IStream {
 public:
  explicit Sink(bool consume) : consume_(consume) {}
  void on_read(RefBlock& data, const Any&) override {
    bytes += data.length();
    if (consume_) data.rd_ptr(static_cast<int>(data.length()));
  }
  size_t bytes = 0;

 private:
  bool consume_;
};

enum class Head { None, Nano, Omka };

void run(benchmark::State& state, const std::function<IStream*()>& make, Head head, bool consume) {
  qlg_setlevel(6);
  static qel::ObjectCounter counter("framing_bench");
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string payload(n, 'p');
  SmartPtr<Bottom> bottom(new Bottom);
  SmartPtr<IStream> writer(make()), reader(make());
  SmartPtr<Sink> sink(new Sink(consume));
  bottom->link(writer);
  reader->link(sink.get());
  const Any info(int64_t{0}, false);
  auto one = [&] {
    RefBlock b = qel::BlockPool::acquire_dblock(n + 32, counter);
    b.preserv(16);
    if (head == Head::Nano) {
      const uint8_t h[4] = {1, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
      b.copy(h, 4);
    } else if (head == Head::Omka) {
      const size_t t = n + 4;
      const uint8_t h[4] = {static_cast<uint8_t>(t >> 24), static_cast<uint8_t>(t >> 16), static_cast<uint8_t>(t >> 8),
                            static_cast<uint8_t>(t)};
      b.copy(h, 4);
    }
    b.copy(payload.data(), n);
    writer->write(b, IStream::ISTREAM_WRITEOPT_DEFAULT);
    reader->on_read(bottom->wire, info);
    bottom->wire = RefBlock();
  };
  one();  // kvt: the first frame carries the key word
  const size_t before = sink->bytes;
  for (auto _ : state) one();
  state.SetItemsProcessed(state.iterations());
  if (sink->bytes - before < static_cast<size_t>(state.iterations()) * n) state.SkipWithError("frames lost");
  for (IStream* node : {static_cast<IStream*>(bottom.get()), writer.get(), reader.get(), static_cast<IStream*>(sink.get())}) {
    node->link(SmartPtr<IStream>());
    node->prev(SmartPtr<IStream>());
  }
}

void BM_Bare(benchmark::State& state) {
  run(state, [] { return new IStream; }, Head::None, false);
}
void BM_QelNano(benchmark::State& state) {
  run(state, [] { return new qel_nano; }, Head::Nano, false);
}
void BM_Rtp(benchmark::State& state) {
  run(state, [] { return new rtp_stream; }, Head::None, false);
}
void BM_Omka(benchmark::State& state) {
  run(state, [] { return new omka_stream(SmartPtr<qel::Reactor>(), 0); }, Head::Omka, true);
}
void BM_Kvt(benchmark::State& state) {
  run(state, [] { return new kvt_stream(SmartPtr<qel::Reactor>(), 0); }, Head::None, false);
}

BENCHMARK(BM_Bare)->Arg(64)->Arg(1024);
BENCHMARK(BM_QelNano)->Arg(64)->Arg(1024);
BENCHMARK(BM_Rtp)->Arg(64)->Arg(1024);
BENCHMARK(BM_Omka)->Arg(64)->Arg(1024);
BENCHMARK(BM_Kvt)->Arg(64)->Arg(1024);

}  // namespace

VEXO_BENCH_MAIN()
