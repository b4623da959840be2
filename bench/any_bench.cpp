// qel::Any against nlohmann::json used as a dynamic value: building, copying, comparing and
// dictionary insertion on the same inputs.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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
VEXO_BENCH_MAIN()
