// The qds encoding against msgpack-c on the same values: 1000 integers of mixed size and 1000
// strings each as tagged values in one array, vector<double> of 10^6 (qds: one raw typed array),
// vector<string> of 1000 (qds: the string-array form), and a 13-member record sparse (2 members
// set) and full, written through the struct-framing contract (msgpack: MSGPACK_DEFINE, an array
// of all members; for the sparse record a mirror of the 2 members set, the members qds writes), the qdp_base::qvm_t descriptor (all 13 members set) and qdp_storm::MSG_PUBLISH_REQ
// with 16 B, 1 KiB and 64 KiB payloads through their generated codecs (msgpack: mirror structs with
// the same members and values, MSGPACK_DEFINE). Encoders write into a buffer kept between
// iterations, and msgpack decodes into one zone kept between iterations, as qds decodes into
// one kept value; the counter gives the encoded bytes.
#include <benchmark/benchmark.h>
#include <stdint.h>

#include <msgpack.hpp>
#include <random>
#include <string>
#include <vector>

#include "qel/qdp_base.h"
#include "qel/qdp_storm.h"
#include "qel/qds_schema.h"
#include "bench_common.h"

namespace bench {

// Times encoding and decoding of the same values in two formats, one benchmark function for each
// format, direction and value. The fixture functions build values that repeat exactly from run to
// run, and the mirror structs copy theirs from the qds fixtures so that both sides carry equal
// data. Integer and string arrays go through qds_write_array and qds_read_array, which handle the
// header and elements one by one; the other qds cases pass a whole value to the multi-value
// functions. Each decoder first encodes its input outside the timed loop. A member added to a
// record has to be added to its pack, unpack and MSGPACK_DEFINE lists in the same position.
struct record_t {
  int32_t id = 0;
  int64_t time = 0;
  double value = 0;
  float ratio = 0;
  bool flag = false;
  uint32_t count = 0;
  std::string name;
  std::string unit;
  std::vector<double> samples;
  std::vector<int32_t> codes;
  int16_t kind = 0;
  uint64_t mask = 0;
  std::vector<std::string> tags;

  MSGPACK_DEFINE(id, time, value, ratio, flag, count, name, unit, samples, codes, kind, mask, tags);
};

// The sparse record's members that are set: what qds writes of it.
struct sparse_mp {
  // The order of these two members matters twice: sparse_mirror fills them by position, and
  // MSGPACK_DEFINE writes them as an array without names.
  int32_t id = 0;
  double value = 0;
  MSGPACK_DEFINE(id, value);
};

// msgpack mirrors of the framework records, member for member.
struct nspair_mp {
  // qvm_mirror builds this from a braced {name, value} pair, so swapping the members would swap
  // the data without a compile error.
  std::string name;
  std::string value;
  MSGPACK_DEFINE(name, value);
};

// MSGPACK_DEFINE stores no member names, only a 13-element array, so its list fixes both the
// writing and the reading order. The declaration order may differ from it, because qvm_mirror
// assigns by name.
struct qvm_mp {
  std::string vmtype, vmname, vmpath, workdir, vmguid, vmaddr;
  uint32_t vmstatus = 0;
  uint16_t vmport = 0;
  uint16_t stormport = 0;
  std::string stormtopic, stormaddr;
  std::vector<std::string> args;
  std::vector<nspair_mp> env;
  MSGPACK_DEFINE(vmtype, vmname, vmpath, workdir, vmguid, vmaddr, vmstatus, vmport, stormport, stormtopic, stormaddr,
                 args, env);
};

// msgpack-c packs a vector<uint8_t> as one binary block rather than an array of integers, so the
// payload costs a short header plus its bytes. The header grows with the size: 2 bytes for 16, 3
// for 1024 and 5 for 65536, which just exceeds a 16-bit length.
struct publish_mp {
  int64_t ie_topic = 0;
  int64_t ie_publisher = 0;
  int32_t ie_flag = 0;
  std::vector<uint8_t> ie_data;
  MSGPACK_DEFINE(ie_topic, ie_publisher, ie_flag, ie_data);
};

}  // namespace bench

namespace qel {
namespace qdp {

// The argument order is the member order of the encoding and must match qds_unpack below.
int qds_pack(uint8_t* out, int room, const bench::record_t& r, qds_context_t* ctx, bool tagged) {
  return qds_pack_struct(out, room, ctx, tagged, r.id, r.time, r.value, r.ratio, r.flag, r.count, r.name, r.unit,
                         r.samples, r.codes, r.kind, r.mask, r.tags);
}
int qds_unpack(bench::record_t& r, const uint8_t* in, int length, qds_context_t* ctx, bool tagged) {
  return qds_unpack_struct(in, length, ctx, tagged, r.id, r.time, r.value, r.ratio, r.flag, r.count, r.name, r.unit,
                           r.samples, r.codes, r.kind, r.mask, r.tags);
}

}  // namespace qdp
}  // namespace qel

namespace {

using namespace qel::qdp;

// 1000 integers: small constants, one- to three-byte varints, large and negative values.
std::vector<int64_t> integer_mix() {
  // The fixed seed and the plain modulo give the same numbers with every standard library, since
  // the output of mt19937_64 is specified while that of the distribution classes is not. Encoded
  // sizes therefore stay comparable between builds.
  std::mt19937_64 rng(7);
  std::vector<int64_t> v;
  for (int i = 0; i < 1000; ++i) {
    // Cycling through five cases gives exactly 200 values of each class, interleaved so that
    // neighbouring elements differ in size.
    switch (i % 5) {
      case 0: v.push_back(static_cast<int64_t>(rng() % 13)); break;
      case 1: v.push_back(static_cast<int64_t>(rng() % 2000)); break;
      case 2: v.push_back(static_cast<int64_t>(rng() % 100000)); break;
      // The shift leaves 56 bits, so the cast to int64_t can't produce a negative number.
      case 3: v.push_back(static_cast<int64_t>(rng() >> 8)); break;
      // The cast comes before the minus so that the negation is signed; the results run from 0
      // down to -999999.
      default: v.push_back(-static_cast<int64_t>(rng() % 1000000)); break;
    }
  }
  return v;
}

// Lengths run from 0 to 47, so empty strings occur. Each string repeats one letter chosen by its
// index: number 27 consists of 'b' only.
std::vector<std::string> strings(size_t n) {
  std::mt19937 rng(11);
  std::vector<std::string> v;
  for (size_t i = 0; i < n; ++i) v.push_back(std::string(rng() % 48, static_cast<char>('a' + i % 26)));
  return v;
}

std::vector<double> doubles() {
  std::vector<double> v(1000000);
  // Steps of a quarter are exact in a double: element 0 is -7.0, element 28 is 0.0 and the last
  // one is 249992.75.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i) * 0.25 - 7.0;
  return v;
}

bench::record_t record(bool full) {
  bench::record_t r;
  r.id = 4711;
  r.value = 21.5;
  // The early return leaves the other 11 members at their defaults. sparse_mp holds just the two
  // set above, so setting another member before this line would make the two sparse encodings
  // carry different data.
  if (!full) return r;
  r.time = 787654321012345;
  r.ratio = 0.75f;
  r.flag = true;
  r.count = 300;
  r.name = "boiler.feed.pump";
  r.unit = "m3/h";
  r.samples = {1.0, 2.0, 3.5, 4.25};
  r.codes = {1, 2, 3};
  r.kind = -3;
  r.mask = 0xFFFF0000FFFFull;
  r.tags = {"plant", "north", "hot"};
  return r;
}

// ---- integers and single strings: 1000 values in one array (qds: the Any-array header and one
// tagged value each; msgpack: an array, decoded with one unpack and a conversion) ----

template <class T>
int qds_write_array(std::vector<uint8_t>& buf, const std::vector<T>& v) {
  // n is both the length so far and the offset of the next element, so the room passed on shrinks
  // by what has been written.
  int room = static_cast<int>(buf.size());
  int n = qds_pack_any_array_header(buf.data(), room, v.size(), nullptr, true);
  for (const T& x : v) n += qds_pack_builtin(buf.data() + n, room - n, x, nullptr, true);
  return n;
}

template <class T>
int qds_read_array(std::vector<T>& out, const uint8_t* in, int length) {
  uint64_t count = 0;
  // One byte is skipped for the array tag and the element count follows as a varuint; pos then
  // starts at the first element.
  int pos = 1 + read_varuint_raw(count, in + 1, length - 1, nullptr);
  // From the second iteration on the size is already right, so the vector and its elements are
  // reused and no resize work is measured.
  out.resize(count);
  for (auto& x : out) pos += qds_unpack_builtin(x, in + pos, length - pos, nullptr);
  return pos;
}

template <class T>
void qds_encode_array(benchmark::State& state, const std::vector<T>& v) {
  // Allows 64 bytes per element plus 16 more. The longest string from strings() has 47 bytes,
  // which leaves 17 for its tag and length; longer test strings need a larger factor here and in
  // qds_decode_array.
  std::vector<uint8_t> buf(64 * v.size() + 16);
  int n = 0;
  for (auto _ : state) {
    n = qds_write_array(buf, v);
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["bytes"] = n;
}

template <class T>
void qds_decode_array(benchmark::State& state, const std::vector<T>& v) {
  std::vector<uint8_t> buf(64 * v.size() + 16);
  // Encoding happens once, before the loop, and n passes the exact encoded length to the reader
  // instead of the larger buffer size.
  int n = qds_write_array(buf, v);
  std::vector<T> out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qds_read_array(out, buf.data(), n));
    benchmark::ClobberMemory();
  }
}

// ---- whole containers and records: one value each, through the multi-value functions ----

template <class T>
int qds_pack(uint8_t* out, int room, const T& v) {
  // Fixes the context to null and tagging to true, so that encoder and decoder can't disagree on
  // them. The shorter argument list sets it apart from the record overloads above.
  return qds_pack_multi(out, room, nullptr, true, v);
}
template <class T>
int qds_unpack(T& v, const uint8_t* in, int length) {
  return qds_unpack_multi(in, length, nullptr, true, v);
}

template <class T>
void qds_encode(benchmark::State& state, const T& value) {
  // A call with no buffer and no room serves as a measuring pass: its result sizes the buffer
  // exactly and is also the reported byte count.
  int need = qds_pack(nullptr, 0, value);
  std::vector<uint8_t> buf(need);
  for (auto _ : state) {
    benchmark::DoNotOptimize(qds_pack(buf.data(), need, value));
    benchmark::ClobberMemory();
  }
  state.counters["bytes"] = need;
}

template <class T>
void msgpack_encode(benchmark::State& state, const T& value) {
  msgpack::sbuffer sb;
  for (auto _ : state) {
    // Resets the length but keeps the allocation; without it every iteration would append another
    // copy. Clearing at the top also leaves the last encoding in place for the size counter after
    // the loop.
    sb.clear();
    msgpack::pack(sb, value);
    benchmark::DoNotOptimize(sb.data());
  }
  state.counters["bytes"] = static_cast<double>(sb.size());
}

template <class T>
void qds_decode(benchmark::State& state, const T& value) {
  int need = qds_pack(nullptr, 0, value);
  std::vector<uint8_t> buf(need);
  qds_pack(buf.data(), need, value);
  // Lives outside the loop so that strings and vectors keep their capacity, and later iterations
  // mostly measure decoding rather than allocation.
  T out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qds_unpack(out, buf.data(), need));
    benchmark::ClobberMemory();
  }
}

template <class T>
void msgpack_decode(benchmark::State& state, const T& value) {
  msgpack::sbuffer sb;
  msgpack::pack(sb, value);
  T out;
  msgpack::zone zone;
  for (auto _ : state) {
    // unpack advances the offset past the object it read, so it has to start from 0 again for each
    // iteration.
    std::size_t off = 0;
    msgpack::object obj = msgpack::unpack(zone, sb.data(), sb.size(), off);
    obj.convert(out);
    // Must follow convert, because obj refers to arrays held in the zone. Without the clear the
    // zone would grow with each iteration.
    zone.clear();
    benchmark::ClobberMemory();
  }
}

}  // namespace

namespace {

// The library may call a benchmark function several times while it settles the iteration count;
// the function-local static builds the million values only on the first call.
const std::vector<double>& big_doubles() {
  static const std::vector<double> v = doubles();
  return v;
}
const std::vector<std::string>& string_vector() {
  static const std::vector<std::string> v = strings(1000);
  return v;
}
const bench::record_t& sparse_record() {
  static const bench::record_t r = record(false);
  return r;
}
const bench::sparse_mp& sparse_mirror() {
  // Reads both values from sparse_record(), so a change in record() reaches the msgpack side too.
  static const bench::sparse_mp m{sparse_record().id, sparse_record().value};
  return m;
}
const bench::record_t& full_record() {
  static const bench::record_t r = record(true);
  return r;
}

const qdp_base::qvm_t& qvm() {
  // The lambda is called at once, which allows member-by-member setup of an object that is const
  // afterwards.
  static const qdp_base::qvm_t v = [] {
    qdp_base::qvm_t q;
    q.vmtype = "worker";
    q.vmname = "plant.north.collector";
    q.vmpath = "/opt/vexo/bin/collector";
    q.workdir = "/var/lib/vexo/collector";
    q.vmguid = "3f2a9c1e0b7d4e58";
    q.vmaddr = "127.0.0.1";
    q.vmstatus = 2;
    q.vmport = 9100;
    q.stormport = 9200;
    q.stormtopic = "COLLNRTH";
    q.stormaddr = "127.0.0.1";
    q.args = {"work", "--name", "plant.north.collector", "--port", "9100"};
    q.env = {{"LANG", "C.UTF-8"}, {"VEXO_HOME", "/opt/vexo"}, {"TZ", "UTC"}};
    return q;
  }();
  return v;
}

const bench::qvm_mp& qvm_mirror() {
  static const bench::qvm_mp m = [] {
    const qdp_base::qvm_t& q = qvm();
    bench::qvm_mp r;
    r.vmtype = q.vmtype;
    r.vmname = q.vmname;
    r.vmpath = q.vmpath;
    r.workdir = q.workdir;
    r.vmguid = q.vmguid;
    r.vmaddr = q.vmaddr;
    r.vmstatus = q.vmstatus;
    r.vmport = q.vmport;
    r.stormport = q.stormport;
    r.stormtopic = q.stormtopic;
    r.stormaddr = q.stormaddr;
    r.args = q.args;
    // The element types differ, so env is converted pair by pair, while args can be assigned
    // whole.
    for (const auto& e : q.env) r.env.push_back({e.name, e.value});
    return r;
  }();
  return m;
}

qdp_storm::MSG_PUBLISH_REQ publish(size_t bytes) {
  qdp_storm::MSG_PUBLISH_REQ p;
  p.ie_topic = 0x4E52544850524F43;
  p.ie_publisher = 0x100000007;
  p.ie_flag = 0;
  p.ie_data.resize(bytes);
  // The cast keeps the low byte: index 9 gives 279, stored as 23. As 31 is odd, the pattern runs
  // through all 256 byte values before it repeats.
  for (size_t i = 0; i < bytes; ++i) p.ie_data[i] = static_cast<uint8_t>(i * 31);
  return p;
}

bench::publish_mp publish_mirror(size_t bytes) {
  qdp_storm::MSG_PUBLISH_REQ p = publish(bytes);
  // Filled by position, so this list has to follow the declaration order of publish_mp.
  return bench::publish_mp{p.ie_topic, p.ie_publisher, p.ie_flag, p.ie_data};
}

// Reads the value given with Arg at registration, so it suits only benchmarks registered that way.
size_t payload(const benchmark::State& s) { return static_cast<size_t>(s.range(0)); }

// The temporary vector lives until the call returns, so the reference parameter stays valid for
// the whole run, and building it falls outside the timed loop.
void BM_qds_encode_integers(benchmark::State& s) { qds_encode_array(s, integer_mix()); }
void BM_msgpack_encode_integers(benchmark::State& s) { msgpack_encode(s, integer_mix()); }
void BM_qds_decode_integers(benchmark::State& s) { qds_decode_array(s, integer_mix()); }
void BM_msgpack_decode_integers(benchmark::State& s) { msgpack_decode(s, integer_mix()); }
void BM_qds_encode_strings(benchmark::State& s) { qds_encode_array(s, strings(1000)); }
void BM_msgpack_encode_strings(benchmark::State& s) { msgpack_encode(s, strings(1000)); }
void BM_qds_decode_strings(benchmark::State& s) { qds_decode_array(s, strings(1000)); }
void BM_msgpack_decode_strings(benchmark::State& s) { msgpack_decode(s, strings(1000)); }
void BM_qds_encode_doubles(benchmark::State& s) { qds_encode(s, big_doubles()); }
void BM_msgpack_encode_doubles(benchmark::State& s) { msgpack_encode(s, big_doubles()); }
void BM_qds_decode_doubles(benchmark::State& s) { qds_decode(s, big_doubles()); }
void BM_msgpack_decode_doubles(benchmark::State& s) { msgpack_decode(s, big_doubles()); }
void BM_qds_encode_string_vector(benchmark::State& s) { qds_encode(s, string_vector()); }
void BM_msgpack_encode_string_vector(benchmark::State& s) { msgpack_encode(s, string_vector()); }
void BM_qds_decode_string_vector(benchmark::State& s) { qds_decode(s, string_vector()); }
void BM_msgpack_decode_string_vector(benchmark::State& s) { msgpack_decode(s, string_vector()); }
void BM_qds_encode_record_sparse(benchmark::State& s) { qds_encode(s, sparse_record()); }
// Uses the two-member mirror, whereas the qds counterpart is handed the full 13-member type.
void BM_msgpack_encode_record_sparse(benchmark::State& s) { msgpack_encode(s, sparse_mirror()); }
void BM_qds_decode_record_sparse(benchmark::State& s) { qds_decode(s, sparse_record()); }
void BM_msgpack_decode_record_sparse(benchmark::State& s) { msgpack_decode(s, sparse_mirror()); }
void BM_qds_encode_record_full(benchmark::State& s) { qds_encode(s, full_record()); }
void BM_msgpack_encode_record_full(benchmark::State& s) { msgpack_encode(s, full_record()); }
void BM_qds_decode_record_full(benchmark::State& s) { qds_decode(s, full_record()); }
void BM_msgpack_decode_record_full(benchmark::State& s) { msgpack_decode(s, full_record()); }

void BM_qds_encode_qvm(benchmark::State& s) { qds_encode(s, qvm()); }
void BM_msgpack_encode_qvm(benchmark::State& s) { msgpack_encode(s, qvm_mirror()); }
void BM_qds_decode_qvm(benchmark::State& s) { qds_decode(s, qvm()); }
void BM_msgpack_decode_qvm(benchmark::State& s) { msgpack_decode(s, qvm_mirror()); }
void BM_qds_encode_publish(benchmark::State& s) { qds_encode(s, publish(payload(s))); }
void BM_msgpack_encode_publish(benchmark::State& s) { msgpack_encode(s, publish_mirror(payload(s))); }
void BM_qds_decode_publish(benchmark::State& s) { qds_decode(s, publish(payload(s))); }
void BM_msgpack_decode_publish(benchmark::State& s) { msgpack_decode(s, publish_mirror(payload(s))); }

}  // namespace

BENCHMARK(BM_qds_encode_integers);
BENCHMARK(BM_msgpack_encode_integers);
BENCHMARK(BM_qds_decode_integers);
BENCHMARK(BM_msgpack_decode_integers);
BENCHMARK(BM_qds_encode_strings);
BENCHMARK(BM_msgpack_encode_strings);
BENCHMARK(BM_qds_decode_strings);
BENCHMARK(BM_msgpack_decode_strings);
BENCHMARK(BM_qds_encode_doubles);
BENCHMARK(BM_msgpack_encode_doubles);
BENCHMARK(BM_qds_decode_doubles);
BENCHMARK(BM_msgpack_decode_doubles);
BENCHMARK(BM_qds_encode_string_vector);
BENCHMARK(BM_msgpack_encode_string_vector);
BENCHMARK(BM_qds_decode_string_vector);
BENCHMARK(BM_msgpack_decode_string_vector);
BENCHMARK(BM_qds_encode_record_sparse);
BENCHMARK(BM_msgpack_encode_record_sparse);
BENCHMARK(BM_qds_decode_record_sparse);
BENCHMARK(BM_msgpack_decode_record_sparse);
BENCHMARK(BM_qds_encode_record_full);
BENCHMARK(BM_msgpack_encode_record_full);
BENCHMARK(BM_qds_decode_record_full);
BENCHMARK(BM_msgpack_decode_record_full);
BENCHMARK(BM_qds_encode_qvm);
BENCHMARK(BM_msgpack_encode_qvm);
BENCHMARK(BM_qds_decode_qvm);
BENCHMARK(BM_msgpack_decode_qvm);
// Each Arg registers a separate run with that payload size in bytes; keep the list equal across
// the four publish benchmarks so that every result has its counterpart.
BENCHMARK(BM_qds_encode_publish)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(BM_msgpack_encode_publish)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(BM_qds_decode_publish)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(BM_msgpack_decode_publish)->Arg(16)->Arg(1024)->Arg(65536);
VEXO_BENCH_MAIN()
