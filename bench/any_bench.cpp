// qel::Any against nlohmann::json used as a dynamic value: building, copying, comparing and
// dictionary insertion on the same inputs; comparing and decoding values nested n levels deep.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "qel/qds_schema.h"
#include "qel/qel_any.h"
#include "bench_common.h"

namespace {

using json = nlohmann::json;
using qel::Any;

const std::string kShort = "Tag.Pressure";                              // inline in Any
const std::string kLong = "Plant/Area 3/Line 12/Boiler 4/Steam.Pressure";  // owned buffer

std::vector<std::string> keys(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back("ns=2;s=Tag" + std::to_string(i * 7919 % 100003));
  return out;
}

// ---- building

// Scalars are built, copied and compared kBatch at a time from arrays of inputs: one such step
// costs a few cycles, less than a loop that makes its next input from the last (a floating-point
// add chain) or the benchmark's own iteration, which would otherwise be what both sides measure.
constexpr int kBatch = 64;

std::vector<double> doubles() {
  std::vector<double> out;
  for (int i = 0; i < kBatch; ++i) out.push_back(1.5 + i * 0.25);
  return out;
}

void BM_Build_Any_Real(benchmark::State& state) {
  const std::vector<double> in = doubles();
  for (auto _ : state) {
    for (double v : in) {
      Any a(v, 192, 1234567000, 10);
      benchmark::DoNotOptimize(a);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
void BM_Build_Json_Real(benchmark::State& state) {
  const std::vector<double> in = doubles();
  for (auto _ : state) {
    for (double v : in) {
      // JSON has no scalar that carries quality and time; an object of three members would
      // allocate a map where the real value allocates nothing. The like-for-like peer is the
      // JSON number, as for the copy below.
      json j(v);
      benchmark::DoNotOptimize(j);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
void BM_Build_Any_Double(benchmark::State& state) {
  const std::vector<double> in = doubles();
  for (auto _ : state) {
    for (double v : in) {
      Any a(v);
      benchmark::DoNotOptimize(a);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
void BM_Build_Json_Double(benchmark::State& state) {
  const std::vector<double> in = doubles();
  for (auto _ : state) {
    for (double v : in) {
      json j(v);
      benchmark::DoNotOptimize(j);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
void BM_Build_Any_String(benchmark::State& state) {
  const std::string& s = state.range(0) ? kLong : kShort;
  for (auto _ : state) {
    Any a(s);
    benchmark::DoNotOptimize(a);
  }
}
void BM_Build_Json_String(benchmark::State& state) {
  const std::string& s = state.range(0) ? kLong : kShort;
  for (auto _ : state) {
    json j(s);
    benchmark::DoNotOptimize(j);
  }
}

// ---- copying

Any any_dict(size_t n) {
  Any d = Any::create_dict();
  for (const std::string& k : keys(n)) d.dict().emplace(Any(k), Any(1.5, 192, 1000, 10));
  return d;
}
json json_dict(size_t n) {
  json d = json::object();
  for (const std::string& k : keys(n)) d[k] = 1.5;
  return d;
}

void BM_Copy_Any_Real(benchmark::State& state) {
  std::vector<Any> src;
  for (double v : doubles()) src.emplace_back(v, 192, 1000, 10);
  for (auto _ : state) {
    for (const Any& s : src) {
      Any a(s);
      benchmark::DoNotOptimize(a);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
void BM_Copy_Json_Double(benchmark::State& state) {
  std::vector<json> src;
  for (double v : doubles()) src.emplace_back(v);
  for (auto _ : state) {
    for (const json& s : src) {
      json j(s);
      benchmark::DoNotOptimize(j);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
void BM_Copy_Any_String(benchmark::State& state) {
  const Any src(state.range(0) ? kLong : kShort);
  for (auto _ : state) {
    Any a(src);
    benchmark::DoNotOptimize(a);
  }
}
void BM_Copy_Json_String(benchmark::State& state) {
  const json src(state.range(0) ? kLong : kShort);
  for (auto _ : state) {
    json j(src);
    benchmark::DoNotOptimize(j);
  }
}
void BM_Copy_Any_Dict(benchmark::State& state) {
  const Any src = any_dict(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Any a(src);
    benchmark::DoNotOptimize(a);
  }
}
void BM_Copy_Json_Dict(benchmark::State& state) {
  const json src = json_dict(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    json j(src);
    benchmark::DoNotOptimize(j);
  }
}

// ---- comparing

// Strings of one length that differ only in their last byte, and two separate copies of one
// string: both orders (ours puts length first, JSON's does not) and both equalities must then
// read every byte, so the two sides do the same work.
void BM_Compare_Any_String(benchmark::State& state) {
  const Any a(kLong + "a"), b(kLong + "b"), c(kLong + "a");
  for (auto _ : state) {
    benchmark::DoNotOptimize(a < b);
    benchmark::DoNotOptimize(a == c);
  }
}
void BM_Compare_Json_String(benchmark::State& state) {
  const json a(kLong + "a"), b(kLong + "b"), c(kLong + "a");
  for (auto _ : state) {
    benchmark::DoNotOptimize(a < b);
    benchmark::DoNotOptimize(a == c);
  }
}
// Each value against the next: a < b and a == b over kBatch pairs, every other pair equal, the
// others differing in both directions.
std::vector<double> compared_doubles() {
  std::vector<double> out;
  for (int i = 0; i <= kBatch; ++i) out.push_back(static_cast<double>((i / 2 * 37) % 11));
  return out;
}
void BM_Compare_Any_Double(benchmark::State& state) {
  std::vector<Any> v;
  for (double d : compared_doubles()) v.emplace_back(d);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      benchmark::DoNotOptimize(v[i] < v[i + 1]);
      benchmark::DoNotOptimize(v[i] == v[i + 1]);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
void BM_Compare_Json_Double(benchmark::State& state) {
  std::vector<json> v;
  for (double d : compared_doubles()) v.emplace_back(d);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      benchmark::DoNotOptimize(v[i] < v[i + 1]);
      benchmark::DoNotOptimize(v[i] == v[i + 1]);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// ---- dictionary insertion (string keys, as the hub's tag names)

void BM_DictInsert_Any(benchmark::State& state) {
  const std::vector<std::string> k = keys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Any d = Any::create_dict();
    Any::dict_t& m = d.dict();
    for (const std::string& s : k) m.emplace(Any(s), Any(1.5, 192, 1000, 10));
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
void BM_DictInsert_Json(benchmark::State& state) {
  const std::vector<std::string> k = keys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    json d = json::object();
    for (const std::string& s : k) d.emplace(s, 1.5);
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ---- nested values: cost by depth

// One key nested depth levels: a dictionary holding the level below as its one key (value 0), or
// a vector holding it as its one element. Two separate copies compare equal, so < and == read
// every level.
Any nested_any(int depth, bool use_dict) {
  Any v(0);
  for (int i = 0; i < depth; ++i) {
    Any outer = use_dict ? Any::create_dict() : Any::create_vector();
    if (use_dict) {
      outer.dict().emplace(v, Any(0));
    } else {
      outer.vector().push_back(v);
    }
    v = outer;
  }
  return v;
}
// The JSON peer nests arrays, as JSON keys are strings only.
json nested_json(int depth) {
  json v = 0;
  for (int i = 0; i < depth; ++i) v = json::array({v});
  return v;
}

void BM_Compare_Any_NestedDict(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  const Any a = nested_any(depth, true), b = nested_any(depth, true);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a < b);
    benchmark::DoNotOptimize(a == b);
  }
  state.SetComplexityN(depth);
}
void BM_Compare_Any_NestedVector(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  const Any a = nested_any(depth, false), b = nested_any(depth, false);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a < b);
    benchmark::DoNotOptimize(a == b);
  }
  state.SetComplexityN(depth);
}
// JSON's arrays order with the standard vector's <, which asks each element both ways round:
// the cost doubles per level, so this peer stops at 16 levels.
void BM_Compare_Json_NestedArray(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  const json a = nested_json(depth), b = nested_json(depth);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a < b);
    benchmark::DoNotOptimize(a == b);
  }
  state.SetComplexityN(depth);
}

// A qds dictionary whose two keys are the same nested dictionary (tagged: 09 0a 0a count, then
// key and value per entry): the decoder compares the second key with the first on insertion.
std::vector<uint8_t> repeated_key_input(int depth) {
  std::vector<uint8_t> key;
  for (int i = 0; i < depth; ++i) key.insert(key.end(), {0x09, 0x0A, 0x0A, 0x01});
  key.push_back(0x00);
  key.insert(key.end(), static_cast<size_t>(depth), 0x00);
  std::vector<uint8_t> in = {0x09, 0x0A, 0x0A, 0x02};
  for (int k = 0; k < 2; ++k) {
    in.insert(in.end(), key.begin(), key.end());
    in.push_back(0x70);
  }
  return in;
}

void BM_Decode_Any_RepeatedNestedKeys(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  const std::vector<uint8_t> in = repeated_key_input(depth);
  for (auto _ : state) {
    Any v(0);
    int r = qel::qdp::qds_unpack_builtin(v, in.data(), static_cast<int>(in.size()), nullptr);
    if (r != static_cast<int>(in.size())) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetComplexityN(depth);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

}  // namespace

BENCHMARK(BM_Build_Any_Real);
BENCHMARK(BM_Build_Json_Real);
BENCHMARK(BM_Build_Any_Double);
BENCHMARK(BM_Build_Json_Double);
BENCHMARK(BM_Build_Any_String)->Arg(0)->Arg(1);
BENCHMARK(BM_Build_Json_String)->Arg(0)->Arg(1);
BENCHMARK(BM_Copy_Any_Real);
BENCHMARK(BM_Copy_Json_Double);
BENCHMARK(BM_Copy_Any_String)->Arg(0)->Arg(1);
BENCHMARK(BM_Copy_Json_String)->Arg(0)->Arg(1);
BENCHMARK(BM_Copy_Any_Dict)->Arg(16)->Arg(1000);
BENCHMARK(BM_Copy_Json_Dict)->Arg(16)->Arg(1000);
BENCHMARK(BM_Compare_Any_String);
BENCHMARK(BM_Compare_Json_String);
BENCHMARK(BM_Compare_Any_Double);
BENCHMARK(BM_Compare_Json_Double);
BENCHMARK(BM_DictInsert_Any)->Arg(1000);
BENCHMARK(BM_DictInsert_Json)->Arg(1000);
BENCHMARK(BM_Compare_Any_NestedDict)->RangeMultiplier(2)->Range(4, 256)->Complexity(benchmark::oN);
BENCHMARK(BM_Compare_Any_NestedVector)->RangeMultiplier(2)->Range(4, 256)->Complexity(benchmark::oN);
BENCHMARK(BM_Compare_Json_NestedArray)->DenseRange(4, 16, 4)->Complexity();
// 62 levels put the innermost value at the decoder's nesting limit.
BENCHMARK(BM_Decode_Any_RepeatedNestedKeys)->RangeMultiplier(2)->Range(4, 62)->Complexity(benchmark::oN);
VEXO_BENCH_MAIN()
