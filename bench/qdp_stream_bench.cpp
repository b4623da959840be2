// Packets per second through qdp_stream::on_read against msgpack-c's streaming unpacker, both fed
// the same-sized 4 KiB chunks of a byte stream of 1000 messages. Each message is one small record
// (an id, a value, a 32-character name and three codes) decoded into a struct on arrival: qdp
// packets with qds bodies handed to on_packet, msgpack arrays converted with MSGPACK_DEFINE. The
// qdp reader gets its chunks in a reused read block as a transport hands them up; msgpack copies
// each chunk into its own buffer (reserve_buffer + buffer_consumed).
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <string.h>

#include <msgpack.hpp>
#include <string>
#include <vector>

#include "qel/qdp_stream.h"
#include "qel/qel_mbpool.h"
#include "bench_common.h"

namespace bench {

struct sample_t {
  static constexpr uint16_t MSGID = 0x40;
  int64_t id = 0;
  double value = 0;
  std::string name;
  std::vector<int32_t> codes;

  MSGPACK_DEFINE(id, value, name, codes);
};

}  // namespace bench

namespace qel {
namespace qdp {

int qds_pack(uint8_t* out, int room, const bench::sample_t& r, qds_context_t* ctx, bool tagged) {
  return qds_pack_struct(out, room, ctx, tagged, r.id, r.value, r.name, r.codes);
}
int qds_unpack(bench::sample_t& r, const uint8_t* in, int length, qds_context_t* ctx, bool tagged) {
  return qds_unpack_struct(in, length, ctx, tagged, r.id, r.value, r.name, r.codes);
}

}  // namespace qdp
}  // namespace qel

namespace {

constexpr int kMessages = 1000;
constexpr size_t kChunk = 4096;

qel::ObjectCounter& bench_counter() {
  static qel::ObjectCounter counter("qdp_stream_bench");
  return counter;
}

bench::sample_t sample(int i) {
  bench::sample_t s;
  s.id = 1000000 + i;
  s.value = i * 0.25;
  s.name = "sensor/" + std::string(25, static_cast<char>('a' + i % 26));
  s.codes = {i, i * 3, -i};
  return s;
}

std::vector<uint8_t> qdp_stream_bytes() {
  std::vector<uint8_t> all;
  for (int i = 0; i < kMessages; ++i) {
    qel::RefBlock packet;
    qel::qdp::qdp_serialize(packet, 0, sample(i), 0, QEL_COMPRESS_NONE, 0);
    all.insert(all.end(), packet.rd_ptr(), packet.rd_ptr() + packet.length());
  }
  return all;
}

std::vector<uint8_t> msgpack_stream_bytes() {
  msgpack::sbuffer buf;
  for (int i = 0; i < kMessages; ++i) msgpack::pack(buf, sample(i));
  return std::vector<uint8_t>(buf.data(), buf.data() + buf.size());
}

// Decodes every packet's body into one record and counts.
class CountingStream : public qel::qdp::qdp_stream {
 public:
  CountingStream() : qdp_stream(qel::SmartPtr<qel::Reactor>(), 0) {}
  int on_packet(const qel::qdp::qdp_head&, const qel::RefBlock& body, const qel::RefBlock&,
                const qel::Any&) override {
    if (qel::qdp::qds_unpack(record, body.rd_ptr(), static_cast<int>(body.length()), nullptr, true) > 0) ++count;
    return 0;
  }
  bench::sample_t record;
  int64_t count = 0;
};

void BM_QdpStreamOnRead(benchmark::State& state) {
  const std::vector<uint8_t> all = qdp_stream_bytes();
  qel::SmartPtr<CountingStream> stream(new CountingStream);
  qel::RefBlock read;
  const qel::Any info(static_cast<int64_t>(kChunk), false);
  for (auto _ : state) {
    for (size_t at = 0; at < all.size(); at += kChunk) {
      const size_t n = std::min(kChunk, all.size() - at);
      // As a transport: a reused read block with 16 bytes of head room, a fresh one when the
      // layer above kept it or handed back one without room for the chunk (the stream may give
      // the transport its emptied reassembly buffer in exchange for the read block).
      if (read.capacity() == 0 || read.space() < n) {
        read = qel::BlockPool::acquire_dblock(16 + kChunk, bench_counter());
        read.preserv(16);
      }
      read.copy(all.data() + at, n);
      stream->on_read(read, info);
      if (read.capacity() != 0 && read.is_fullown()) {
        read.reset(16);
      } else {
        read = qel::RefBlock();
      }
    }
  }
  if (stream->count != static_cast<int64_t>(state.iterations()) * kMessages) state.SkipWithError("lost packets");
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(all.size()));
}
BENCHMARK(BM_QdpStreamOnRead);

void BM_MsgpackUnpacker(benchmark::State& state) {
  const std::vector<uint8_t> all = msgpack_stream_bytes();
  msgpack::unpacker unpacker;
  msgpack::object_handle oh;
  bench::sample_t record;
  int64_t count = 0;
  for (auto _ : state) {
    for (size_t at = 0; at < all.size(); at += kChunk) {
      const size_t n = std::min(kChunk, all.size() - at);
      unpacker.reserve_buffer(n);
      memcpy(unpacker.buffer(), all.data() + at, n);
      unpacker.buffer_consumed(n);
      while (unpacker.next(oh)) {
        oh.get().convert(record);
        ++count;
      }
    }
  }
  if (count != static_cast<int64_t>(state.iterations()) * kMessages) state.SkipWithError("lost messages");
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(all.size()));
}
BENCHMARK(BM_MsgpackUnpacker);

}  // namespace

VEXO_BENCH_MAIN()
