// The hub over loopback against the bundled OPC UA test server (with its 1024 "Bulk" variables),
// in one run. Each comparison alternates the library and its peer inside one loop, so both see
// the same moment of a shared, noisy machine:
// - direct reads of 1, 100 and 1000 distinct tags through vexo_source_readvalues against
//   open62541's own Read of the same nodes, the raw request built inside the loop as the library
//   must build its own;
// - a group read of 1024 cached handles of distinct tags against one waited hand-off into a
//   serial task queue (the least any hub call costs), reported as nanoseconds per handle above it;
// - the delay from a change at the server to its appearance in a group read, the write made at a
//   random phase of the source's 100 ms tick (subscription mode) or at once (sync-read mode),
//   reported as p50 and p99.
// Counters: vexo_ns and raw_ns (or handoff_ns) per call, and their ratio.
#include <benchmark/benchmark.h>
#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libvexo/libvexo.h"
#include "qel/qel_task_queue.h"
#include "qel/qel_tss.h"
#include "support/ua_server_process.h"
#include "bench_common.h"

namespace {

namespace ua = vexo_test::ua_test;
using Clock = std::chrono::steady_clock;

vexo_test::UaServerProcess* g_server = nullptr;
int64_t g_instance = -1;

const size_t kBulkTags = 1024;

// The bulk variables "Bulk.0000".."Bulk.1023"; the texts live as long as the process.
const std::vector<std::string>& bulkIds() {
  static const std::vector<std::string>* ids = [] {
    auto* v = new std::vector<std::string>;
    char id[16];
    for (size_t i = 0; i < kBulkTags; ++i) {
      snprintf(id, sizeof id, "Bulk.%04zu", i);
      v->push_back(id);
    }
    return v;
  }();
  return *ids;
}

// n distinct tags (n <= 1024).
std::vector<_vexo_tag> makeTags(size_t n) {
  std::vector<_vexo_tag> tags;
  for (size_t i = 0; i < n; ++i) tags.push_back(_vexo_tag{VEXO_DATATYPE_NUMBER, ua::kNs, bulkIds()[i].c_str()});
  return tags;
}

void dropLog(void*, UA_LogLevel, UA_LogCategory, const char*, va_list) {}
UA_Logger g_quiet = {dropLog, nullptr, nullptr};

UA_Client* rawClient() {
  UA_ClientConfig config{};
  config.logging = &g_quiet;
  UA_ClientConfig_setDefault(&config);
  UA_Client* client = UA_Client_newWithConfig(&config);
  if (UA_Client_connect(client, g_server->url().c_str()) != UA_STATUSCODE_GOOD) {
    UA_Client_delete(client);
    return nullptr;
  }
  return client;
}

double nsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// The raw peer of a direct read: the request is built from the caller's tags on every call.
bool rawRead(UA_Client* client, const std::vector<_vexo_tag>& tags) {
  std::vector<UA_ReadValueId> ids(tags.size());
  for (size_t i = 0; i < tags.size(); ++i) {
    UA_ReadValueId_init(&ids[i]);
    ids[i].nodeId = UA_NODEID_STRING(tags[i].ns, const_cast<char*>(tags[i].id));
    ids[i].attributeId = UA_ATTRIBUTEID_VALUE;
  }
  UA_ReadRequest request;
  UA_ReadRequest_init(&request);
  request.nodesToRead = ids.data();
  request.nodesToReadSize = ids.size();
  UA_ReadResponse response = UA_Client_Service_read(client, request);
  bool ok = response.responseHeader.serviceResult == UA_STATUSCODE_GOOD && response.resultsSize == tags.size();
  UA_ReadResponse_clear(&response);
  return ok;
}

void BM_DirectRead(benchmark::State& state) {
  UA_Client* client = rawClient();
  int64_t src = vexo_source_create(g_instance, VEXO_RTSOURCE_OPCUA, g_server->url().c_str(), 100, 0);
  if (!client || src < 0) {
    state.SkipWithError("connect failed");
    if (client) UA_Client_delete(client);
    return;
  }
  std::vector<_vexo_tag> tags = makeTags(static_cast<size_t>(state.range(0)));
  std::vector<_vexo_real> out(tags.size());
  double vexo_ns = 0, raw_ns = 0;
  bool vexo_first = true;
  for (auto _ : state) {
    double v = 0, r = 0;
    for (int side = 0; side < 2; ++side) {
      Clock::time_point start = Clock::now();
      if ((side == 0) == vexo_first) {
        int n = vexo_source_readvalues(src, out.data(), tags.data(), static_cast<int>(tags.size()));
        v = nsSince(start);
        if (n != static_cast<int>(tags.size())) state.SkipWithError("library read failed");
      } else {
        bool ok = rawRead(client, tags);
        r = nsSince(start);
        if (!ok) state.SkipWithError("raw read failed");
      }
    }
    vexo_first = !vexo_first;
    vexo_ns += v;
    raw_ns += r;
    state.SetIterationTime(v * 1e-9);
    benchmark::DoNotOptimize(out.data());
  }
  double n = static_cast<double>(state.iterations());
  state.counters["vexo_ns"] = vexo_ns / n;
  state.counters["raw_ns"] = raw_ns / n;
  state.counters["ratio"] = vexo_ns / raw_ns;
  vexo_source_destroy(src);
  UA_Client_delete(client);
}
BENCHMARK(BM_DirectRead)->Arg(1)->Arg(100)->Arg(1000)->UseManualTime();

// A group read of 1024 cached handles beside one waited hand-off into a queue on a scheduler of
// two workers, as the hub's own.
void BM_GroupRead1024(benchmark::State& state) {
  int64_t src = vexo_source_create(g_instance, VEXO_RTSOURCE_OPCUA, g_server->url().c_str(), 100, 0);
  int64_t grp = vexo_group_create(src, "bench");
  std::vector<_vexo_tag> tags = makeTags(kBulkTags);
  std::vector<int64_t> handles(tags.size());
  if (vexo_group_subscribe(grp, handles.data(), tags.data(), static_cast<uint32_t>(tags.size())) != 1024)
    state.SkipWithError("subscribe failed");
  std::vector<_vexo_real> out(tags.size());
  qel::SmartPtr<qel::Scheduler> scheduler(new qel::Scheduler);
  scheduler->active(2);
  qel::SmartPtr<qel::TaskQueue> queue(new qel::TaskQueue(scheduler, 10, "handoff"));
  double group_ns = 0, handoff_ns = 0;
  long sink = 0;
  bool group_first = true;
  for (auto _ : state) {
    double g = 0, h = 0;
    for (int side = 0; side < 2; ++side) {
      Clock::time_point start = Clock::now();
      if ((side == 0) == group_first) {
        int n = vexo_group_readvalues(grp, out.data(), handles.data(), static_cast<uint32_t>(handles.size()));
        g = nsSince(start);
        if (n != 1024) state.SkipWithError("group read failed");
      } else {
        queue->delegate(true, "handoff", [&sink] { ++sink; });
        h = nsSince(start);
      }
    }
    group_first = !group_first;
    group_ns += g;
    handoff_ns += h;
    state.SetIterationTime(g * 1e-9);
    benchmark::DoNotOptimize(out.data());
  }
  double n = static_cast<double>(state.iterations());
  state.counters["vexo_ns"] = group_ns / n;
  state.counters["handoff_ns"] = handoff_ns / n;
  state.counters["ns_per_handle_above_handoff"] = (group_ns - handoff_ns) / n / 1024.0;
  state.SetItemsProcessed(state.iterations() * 1024);
  queue = nullptr;
  scheduler->stop();
  vexo_group_destroy(grp);
  vexo_source_destroy(src);
  qel::Tss::releaseGlobal();
}
BENCHMARK(BM_GroupRead1024)->UseManualTime();

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[i];
}

// Writes a new value with a client of its own, then reads the group until it shows. In
// subscription mode the write waits a random part of the 100 ms tick first, so that the delays
// sample every phase of it.
void changeToGroupRead(benchmark::State& state, int sample_msec) {
  UA_Client* writer = rawClient();
  int64_t src = vexo_source_create(g_instance, VEXO_RTSOURCE_OPCUA, g_server->url().c_str(), sample_msec, 0);
  if (sample_msec == 0) vexo_source_set_sync_cache_msec(src, 0);
  int64_t grp = vexo_group_create(src, "delay");
  _vexo_tag tag{VEXO_DATATYPE_NUMBER, ua::kNs, ua::kFolderTemperature};
  int64_t handle = -1;
  if (!writer || vexo_group_subscribe(grp, &handle, &tag, 1) != 1) state.SkipWithError("setup failed");
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> phase_us(0, sample_msec * 1000);
  std::vector<double> delays_ms;
  double value = 1000.0;
  for (auto _ : state) {
    value += 1.0;
    if (sample_msec > 0) std::this_thread::sleep_for(std::chrono::microseconds(phase_us(random)));
    UA_Variant v;
    UA_Variant_setScalar(&v, &value, &UA_TYPES[UA_TYPES_DOUBLE]);
    Clock::time_point start = Clock::now();
    if (UA_Client_writeValueAttribute(writer, UA_NODEID_STRING(ua::kNs, const_cast<char*>(ua::kFolderTemperature)),
                                      &v) != UA_STATUSCODE_GOOD) {
      state.SkipWithError("write failed");
      break;
    }
    _vexo_real r{0, 0};
    Clock::time_point deadline = start + std::chrono::seconds(5);
    while (!(vexo_group_readvalues(grp, &r, &handle, 1) == 1 && r.value == value)) {
      if (Clock::now() > deadline) {
        state.SkipWithError("change never arrived");
        break;
      }
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    delays_ms.push_back(seconds * 1e3);
    state.SetIterationTime(seconds);
  }
  state.counters["p50_ms"] = percentile(delays_ms, 0.50);
  state.counters["p99_ms"] = percentile(delays_ms, 0.99);
  vexo_group_destroy(grp);
  vexo_source_destroy(src);
  if (writer) UA_Client_delete(writer);
}
void BM_ChangeToGroupRead_Subscription100ms(benchmark::State& state) { changeToGroupRead(state, 100); }
void BM_ChangeToGroupRead_SyncRead(benchmark::State& state) { changeToGroupRead(state, 0); }
BENCHMARK(BM_ChangeToGroupRead_Subscription100ms)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChangeToGroupRead_SyncRead)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (!vexo_bench::initialize(&argc, argv)) return 1;
  vexo_set_log_level(4);
  vexo_test::UaServerProcess server(vexo_test::UaServerProcess::Mode::kBulk);
  if (!server.started()) {
    fprintf(stderr, "test server: %s\n", server.error().c_str());
    return 1;
  }
  g_server = &server;
  g_instance = vexo_instance_create();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  vexo_instance_destroy(g_instance);
  return 0;
}
