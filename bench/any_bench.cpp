// qel::Any against nlohmann::json used as a dynamic value: building, copying, comparing and
// dictionary insertion on the same inputs.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "qel/qel_any.h"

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

void BM_Build_Any_Real(benchmark::State& state) {
  double v = 0;
  for (auto _ : state) {
    Any a(v, 192, 1234567000, 10);
    benchmark::DoNotOptimize(a);
    v += 1;
  }
}
void BM_Build_Json_Real(benchmark::State& state) {
  double v = 0;
  for (auto _ : state) {
    // JSON has no scalar that carries quality and time; an object of three members would
    // allocate a map where the real value allocates nothing. The like-for-like peer is the
    // JSON number, as for the copy below.
    json j(v);
    benchmark::DoNotOptimize(j);
    v += 1;
  }
}
void BM_Build_Any_Double(benchmark::State& state) {
  double v = 0;
  for (auto _ : state) {
    Any a(v);
    benchmark::DoNotOptimize(a);
    v += 1;
  }
}
void BM_Build_Json_Double(benchmark::State& state) {
  double v = 0;
  for (auto _ : state) {
    json j(v);
    benchmark::DoNotOptimize(j);
    v += 1;
  }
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
  const Any src(1.5, 192, 1000, 10);
  for (auto _ : state) {
    Any a(src);
    benchmark::DoNotOptimize(a);
  }
}
void BM_Copy_Json_Double(benchmark::State& state) {
  const json src(1.5);
  for (auto _ : state) {
    json j(src);
    benchmark::DoNotOptimize(j);
  }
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

void BM_Compare_Any_String(benchmark::State& state) {
  const Any a(kLong), b(kLong + "x"), c(kLong);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a < b);
    benchmark::DoNotOptimize(a == c);
  }
}
void BM_Compare_Json_String(benchmark::State& state) {
  const json a(kLong), b(kLong + "x"), c(kLong);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a < b);
    benchmark::DoNotOptimize(a == c);
  }
}
void BM_Compare_Any_Double(benchmark::State& state) {
  const Any a(1.5), b(2.5), c(1.5);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a < b);
    benchmark::DoNotOptimize(a == c);
  }
}
void BM_Compare_Json_Double(benchmark::State& state) {
  const json a(1.5), b(2.5), c(1.5);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a < b);
    benchmark::DoNotOptimize(a == c);
  }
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
BENCHMARK_MAIN();
