// The hub over loopback against the bundled OPC UA test server, in one run: direct reads of 1,
// 100 and 1000 tags through vexo_source_readvalues against open62541's own Read of the same
// nodes, a group read of 1024 cached handles, and the delay from a change at the server to its
// appearance in a group read (subscription mode with a 100 ms period, and sync-read mode).
#include <benchmark/benchmark.h>
#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "libvexo/libvexo.h"
#include "support/ua_server_process.h"

namespace {

namespace ua = vexo_test::ua_test;

vexo_test::UaServerProcess* g_server = nullptr;
int64_t g_instance = -1;

// The numeric variables of the test server, repeated to make n tags.
std::vector<_vexo_tag> makeTags(size_t n) {
  static const char* ids[] = {ua::kDouble,  ua::kFloat,   ua::kInt32,    ua::kBoolean,   ua::kUInt64,
                              ua::kReadOnly, ua::kCounter, ua::kFixedTime, ua::kUncertain, ua::kFolderTemperature,
                              ua::kFolderPressure, ua::kDateTime};
  std::vector<_vexo_tag> tags;
  for (size_t i = 0; i < n; ++i) tags.push_back(_vexo_tag{VEXO_DATATYPE_NUMBER, ua::kNs, ids[i % 12]});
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

void BM_VexoSourceRead(benchmark::State& state) {
  int64_t src = vexo_source_create(g_instance, VEXO_RTSOURCE_OPCUA, g_server->url().c_str(), 100, 0);
  std::vector<_vexo_tag> tags = makeTags(state.range(0));
  std::vector<_vexo_real> out(tags.size());
  for (auto _ : state) {
    int n = vexo_source_readvalues(src, out.data(), tags.data(), static_cast<int>(tags.size()));
    if (n <= 0) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  vexo_source_destroy(src);
}
BENCHMARK(BM_VexoSourceRead)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime();

void BM_RawServiceRead(benchmark::State& state) {
  UA_Client* client = rawClient();
  if (!client) {
    state.SkipWithError("connect failed");
    return;
  }
  std::vector<_vexo_tag> tags = makeTags(state.range(0));
  std::vector<UA_ReadValueId> ids(tags.size());
  for (size_t i = 0; i < tags.size(); ++i) {
    UA_ReadValueId_init(&ids[i]);
    ids[i].nodeId = UA_NODEID_STRING(tags[i].ns, const_cast<char*>(tags[i].id));
    ids[i].attributeId = UA_ATTRIBUTEID_VALUE;
  }
  for (auto _ : state) {
    UA_ReadRequest request;
    UA_ReadRequest_init(&request);
    request.nodesToRead = ids.data();
    request.nodesToReadSize = ids.size();
    UA_ReadResponse response = UA_Client_Service_read(client, request);
    if (response.responseHeader.serviceResult != UA_STATUSCODE_GOOD) state.SkipWithError("read failed");
    UA_ReadResponse_clear(&response);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  UA_Client_delete(client);
}
BENCHMARK(BM_RawServiceRead)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime();

void BM_GroupRead1024(benchmark::State& state) {
  int64_t src = vexo_source_create(g_instance, VEXO_RTSOURCE_OPCUA, g_server->url().c_str(), 100, 0);
  int64_t grp = vexo_group_create(src, "bench");
  std::vector<_vexo_tag> tags = makeTags(1024);
  std::vector<int64_t> handles(tags.size());
  if (vexo_group_subscribe(grp, handles.data(), tags.data(), static_cast<uint32_t>(tags.size())) != 1024)
    state.SkipWithError("subscribe failed");
  std::vector<_vexo_real> out(tags.size());
  for (auto _ : state) {
    int n = vexo_group_readvalues(grp, out.data(), handles.data(), static_cast<uint32_t>(handles.size()));
    if (n != 1024) state.SkipWithError("group read failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 1024);
  vexo_group_destroy(grp);
  vexo_source_destroy(src);
}
BENCHMARK(BM_GroupRead1024)->UseRealTime();

// Writes a new value with a client of its own, then reads the group until it shows.
void changeToGroupRead(benchmark::State& state, int sample_msec) {
  UA_Client* writer = rawClient();
  int64_t src = vexo_source_create(g_instance, VEXO_RTSOURCE_OPCUA, g_server->url().c_str(), sample_msec, 0);
  if (sample_msec == 0) vexo_source_set_sync_cache_msec(src, 0);
  int64_t grp = vexo_group_create(src, "delay");
  _vexo_tag tag{VEXO_DATATYPE_NUMBER, ua::kNs, ua::kFolderTemperature};
  int64_t handle = -1;
  if (!writer || vexo_group_subscribe(grp, &handle, &tag, 1) != 1) state.SkipWithError("setup failed");
  double value = 1000.0;
  for (auto _ : state) {
    value += 1.0;
    UA_Variant v;
    UA_Variant_setScalar(&v, &value, &UA_TYPES[UA_TYPES_DOUBLE]);
    auto start = std::chrono::steady_clock::now();
    if (UA_Client_writeValueAttribute(writer, UA_NODEID_STRING(ua::kNs, const_cast<char*>(ua::kFolderTemperature)),
                                      &v) != UA_STATUSCODE_GOOD) {
      state.SkipWithError("write failed");
      break;
    }
    _vexo_real r{0, 0};
    auto deadline = start + std::chrono::seconds(5);
    while (!(vexo_group_readvalues(grp, &r, &handle, 1) == 1 && r.value == value)) {
      if (std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError("change never arrived");
        break;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  vexo_group_destroy(grp);
  vexo_source_destroy(src);
  if (writer) UA_Client_delete(writer);
}
void BM_ChangeToGroupRead_Subscription100ms(benchmark::State& state) { changeToGroupRead(state, 100); }
void BM_ChangeToGroupRead_SyncRead(benchmark::State& state) { changeToGroupRead(state, 0); }
BENCHMARK(BM_ChangeToGroupRead_Subscription100ms)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChangeToGroupRead_SyncRead)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vexo_set_log_level(4);
  vexo_test::UaServerProcess server;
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
