// The exported C interface against the bundled test server: handles of every kind and state,
// browsing, discovery, the sync cache span, the log level, the shared reactor and workers, and
// host threads calling concurrently.
#include "libvexo/libvexo.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/ua_server_process.h"
#include "support/wait_for.h"

// open62541 takes its client lock and its event loop's lock in both orders (connect versus the
// client's house-keeping inside run_iterate). The hub makes every call on one client from its
// source's serial queue, so the two orders never meet; ThreadSanitizer is told so.
extern "C" const char* __tsan_default_suppressions() {
  return "deadlock:clientHouseKeeping\n"
         "deadlock:initConnect\n";
}

namespace {

namespace ua = vexo_test::ua_test;
using vexo_test::UaServerProcess;
using vexo_test::waitFor;

const int kNullCount = static_cast<int>(0x8101000Eu);

uint8_t qualityOf(uint64_t tq) { return static_cast<uint8_t>(tq >> 48); }

// Thread names of the process, from /proc/self/task/*/comm.
std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return names;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  closedir(dir);
  return names;
}

_vexo_tag tag(const char* id, uint16_t type = VEXO_DATATYPE_NUMBER) { return _vexo_tag{type, ua::kNs, id}; }

class LibvexoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    threads_at_start_ = threadNames().size();
    server_ = new UaServerProcess();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->started()) << server_->error();
    instance_ = vexo_instance_create();
    ASSERT_GE(instance_, 0);
  }
  void TearDown() override { vexo_instance_destroy(instance_); }
  int64_t source(int sample_msec = 100) {
    int64_t s = vexo_test::create_source(instance_, server_->url(), sample_msec);
    EXPECT_GE(s, 0);
    return s;
  }

  static UaServerProcess* server_;
  static size_t threads_at_start_;  // before the process's first instance
  int64_t instance_ = -1;
};
UaServerProcess* LibvexoTest::server_ = nullptr;
size_t LibvexoTest::threads_at_start_ = 0;

TEST_F(LibvexoTest, InstancesShareOneReactorThreadAndTwoWorkers) {
  size_t before = threadNames().size();
  int64_t second = vexo_instance_create();
  int64_t third = vexo_instance_create();
  ASSERT_GE(second, 0);
  EXPECT_NE(instance_, second);
  EXPECT_NE(second, third);
  std::vector<std::string> names = threadNames();
  EXPECT_EQ(before, names.size());
  // The first instance started the reactor thread and the two workers, and nothing else
  // (ThreadSanitizer adds its own background thread with the first thread made).
#if defined(__SANITIZE_THREAD__)
  const size_t kSanitizerThreads = 1;
#else
  const size_t kSanitizerThreads = 0;
#endif
  EXPECT_EQ(threads_at_start_ + 3 + kSanitizerThreads, names.size());
  // Sources of two instances run on the same threads.
  int64_t a = vexo_test::create_source(second, server_->url(), 100);
  int64_t b = vexo_test::create_source(third, server_->url(), 0);
  EXPECT_EQ(1, vexo_source_valid(a));
  EXPECT_EQ(1, vexo_source_valid(b));
  EXPECT_EQ(names.size(), threadNames().size());
  // Destroying an instance leaves its sources alone.
  vexo_instance_destroy(second);
  EXPECT_EQ(1, vexo_source_valid(a));
  vexo_source_destroy(a);
  vexo_source_destroy(b);
  vexo_instance_destroy(third);
}

TEST_F(LibvexoTest, BadStaleAndWrongKindHandles) {
  int64_t src = source();
  int64_t grp = vexo_group_create(src, "kinds");
  ASSERT_GE(grp, 0);
  int64_t stale = vexo_group_create(src, nullptr);
  vexo_group_destroy(stale);
  int64_t reused = vexo_group_create(src, nullptr);  // may take the stale handle's slot
  EXPECT_NE(stale, reused);

  vexo_test::LogCapture log;
  _vexo_real values[1];
  _vexo_tag t = tag(ua::kDouble);
  int results[1];
  double v[1] = {1};
  int64_t handles[1] = {0};
  uint32_t count = 1;
  _vexo_browse_item item;
  _vexo_source_desc desc;
  const int kInvalid = VEXO_ERR_INVALID_HANDLE;
  struct Bad {
    const char* what;
    int64_t instance, source, group;
  } bads[] = {
      {"minus one", -1, -1, -1},
      {"zero", 0, 0, 0},
      {"foreign", 0x123456789ALL, 0x123456789ALL, 0x123456789ALL},
      {"stale", stale, stale, stale},
      {"wrong kind", src, grp, instance_},
  };
  for (const auto& b : bads) {
    SCOPED_TRACE(b.what);
    EXPECT_EQ(kInvalid, vexo_instance_discovery(b.instance, &desc, 1, "127.0.0.1", server_->port()));
    EXPECT_EQ(-1, vexo_source_create(b.instance, 0, server_->url().c_str(), 100, 0));
    EXPECT_EQ(kInvalid, vexo_source_valid(b.source));
    EXPECT_EQ(kInvalid, vexo_source_set_sync_cache_msec(b.source, 5));
    EXPECT_EQ(kInvalid, vexo_source_get_sync_cache_msec(b.source));
    EXPECT_EQ(kInvalid, vexo_source_browse(b.source, &item, &count, 0, nullptr));
    EXPECT_EQ(kInvalid, vexo_source_browse_root(b.source, &item, &count));
    EXPECT_EQ(kInvalid, vexo_source_readvalues(b.source, values, &t, 1));
    EXPECT_EQ(kInvalid, vexo_source_writevalues(b.source, results, v, &t, 1));
    EXPECT_EQ(-1, vexo_group_create(b.source, "x"));
    EXPECT_EQ(kInvalid, vexo_group_subscribe(b.group, handles, &t, 1));
    EXPECT_EQ(kInvalid, vexo_group_readvalues(b.group, values, handles, 1));
    EXPECT_EQ(kInvalid, vexo_group_writevalues(b.group, results, v, handles, 1));
    vexo_group_clear(b.group);
    vexo_group_unsubscribe(b.group, handles, 1);
    // Destroys of another kind keep the handle and its object.
    vexo_instance_destroy(b.instance);
    vexo_source_destroy(b.source);
    vexo_group_destroy(b.group);
  }
  EXPECT_TRUE(log.contains("assertion failed for 'rtdata_hub'"));
  EXPECT_TRUE(log.contains("assertion failed for 'source'"));
  EXPECT_TRUE(log.contains("assertion failed for 'source_ptr'"));
  EXPECT_TRUE(log.contains("assertion failed for 'batch_ptr'"));

  // The wrong-kind destroys above left every handle working.
  EXPECT_EQ(1, vexo_source_valid(src));
  EXPECT_EQ(1, vexo_group_subscribe(grp, handles, &t, 1));
  EXPECT_EQ(1, vexo_group_readvalues(grp, values, handles, 1));
  EXPECT_GE(vexo_test::create_source(instance_, server_->url(), 0), 0);

  // A null count is refused before any lookup.
  EXPECT_EQ(kNullCount, vexo_source_browse(-1, &item, nullptr, 0, nullptr));
  EXPECT_EQ(kNullCount, vexo_source_browse_root(12345, &item, nullptr));
  EXPECT_EQ(kNullCount, vexo_source_browse(src, &item, nullptr, 0, nullptr));

  // A second destroy of each handle finds it invalid and does nothing.
  vexo_group_destroy(grp);
  vexo_group_destroy(grp);
  EXPECT_EQ(kInvalid, vexo_group_readvalues(grp, values, handles, 1));
  vexo_source_destroy(src);
  vexo_source_destroy(src);
  EXPECT_EQ(kInvalid, vexo_source_valid(src));
  // The other group keeps the stopped source alive; its subscriptions are refused.
  EXPECT_EQ(VEXO_ERR_NOT_CONNECTED, vexo_group_subscribe(reused, handles, &t, 1));
  vexo_group_destroy(reused);
}

TEST_F(LibvexoTest, CreateFailuresAndNullArguments) {
  std::string closed = "opc.tcp://127.0.0.1:" + std::to_string(vexo_test::closedLoopbackPort()) + "/";
  EXPECT_EQ(-1, vexo_source_create(instance_, 1, server_->url().c_str(), 100, 0));
  EXPECT_EQ(-1, vexo_source_create(instance_, -1, server_->url().c_str(), 100, 0));
  EXPECT_EQ(-1, vexo_source_create(instance_, 0, closed.c_str(), 100, 0));
  EXPECT_EQ(-1, vexo_source_create(instance_, 0, nullptr, 100, 0));

  int64_t src = source();
  int64_t grp = vexo_group_create(src, "nulls");
  _vexo_real values[1];
  _vexo_tag t = tag(ua::kDouble);
  int results[1];
  double v[1] = {1};
  int64_t handles[1] = {0};
  EXPECT_EQ(-1, vexo_source_readvalues(src, nullptr, &t, 1));
  EXPECT_EQ(-1, vexo_source_readvalues(src, values, nullptr, 1));
  EXPECT_EQ(-1, vexo_source_readvalues(src, values, &t, 0));
  EXPECT_EQ(-1, vexo_source_writevalues(src, nullptr, v, &t, 1));
  EXPECT_EQ(-1, vexo_source_writevalues(src, results, v, &t, -3));
  EXPECT_EQ(-1, vexo_group_subscribe(grp, nullptr, &t, 1));
  EXPECT_EQ(-1, vexo_group_subscribe(grp, handles, &t, 0));
  // 1025 positions in a group of 1024 handles: the first 1024 get handles, the last the
  // capacity error, and a full group gives every position that error.
  {
    int64_t other = vexo_group_create(src, "full");
    std::vector<_vexo_tag> many(1025, t);
    std::vector<int64_t> got(many.size(), 7);
    EXPECT_EQ(1024, vexo_group_subscribe(other, got.data(), many.data(), static_cast<uint32_t>(many.size())));
    for (size_t i = 0; i < 1024; ++i) ASSERT_GE(got[i], 0) << i;
    EXPECT_EQ(static_cast<int>(0x81010001u), got[1024]);
    EXPECT_EQ(0, vexo_group_subscribe(other, got.data(), many.data(), 2));
    EXPECT_EQ(static_cast<int>(0x81010001u), got[0]);
    EXPECT_EQ(static_cast<int>(0x81010001u), got[1]);
    vexo_group_destroy(other);
  }
  EXPECT_EQ(kNullCount, vexo_group_readvalues(grp, nullptr, handles, 1));
  EXPECT_EQ(kNullCount, vexo_group_readvalues(grp, values, handles, 0));
  EXPECT_EQ(-1, vexo_group_writevalues(grp, results, nullptr, handles, 1));
  EXPECT_EQ(VEXO_ERR_NO_VALID_TAG, vexo_group_readvalues(grp, values, handles, 1));
  vexo_group_unsubscribe(grp, nullptr, 1);
  vexo_group_destroy(grp);
  vexo_source_destroy(src);
}

TEST_F(LibvexoTest, ReadsWritesAndCacheSpan) {
  int64_t sync = source(0);
  EXPECT_EQ(100, vexo_source_get_sync_cache_msec(sync));
  EXPECT_EQ(0, vexo_source_set_sync_cache_msec(sync, -5));
  EXPECT_EQ(0, vexo_source_get_sync_cache_msec(sync));
  EXPECT_EQ(0, vexo_source_set_sync_cache_msec(sync, 250));
  EXPECT_EQ(250, vexo_source_get_sync_cache_msec(sync));
  EXPECT_EQ(1, vexo_source_valid(sync));

  _vexo_tag tags[2] = {tag(ua::kFolderTemperature), tag(ua::kFolderName)};
  _vexo_real values[2];
  EXPECT_EQ(1, vexo_source_readvalues(sync, values, tags, 2));
  EXPECT_EQ(20.5, values[0].value);
  EXPECT_EQ(0xC0, qualityOf(values[0].time_quality));
  EXPECT_TRUE(std::isnan(values[1].value));
  EXPECT_EQ(4, qualityOf(values[1].time_quality));

  int results[2] = {9, 9};
  double v[2] = {25.25, 1};
  EXPECT_EQ(1, vexo_source_writevalues(sync, results, v, tags, 2));
  EXPECT_EQ(0, results[0]);
  EXPECT_EQ(-1, results[1]);

  int64_t grp = vexo_group_create(sync, nullptr);
  int64_t handles[3];
  _vexo_tag three[3] = {tags[0], tags[0], tag(ua::kCounter)};
  EXPECT_EQ(3, vexo_group_subscribe(grp, handles, three, 3));
  EXPECT_NE(handles[0], handles[1]);
  _vexo_real out[3];
  EXPECT_EQ(3, vexo_group_readvalues(grp, out, handles, 3));
  EXPECT_EQ(25.25, out[0].value);
  EXPECT_EQ(25.25, out[1].value);
  double w[3] = {1.0, 2.0, 3.0};
  int r[3];
  EXPECT_EQ(2, vexo_group_writevalues(grp, r, w, handles, 3));
  EXPECT_EQ(static_cast<int>(0x8101000Fu), r[0]);
  EXPECT_EQ(0, r[1]);
  EXPECT_EQ(-1, r[2]);  // the counter is read-only
  EXPECT_EQ(3, vexo_group_readvalues(grp, out, handles, 3));
  EXPECT_EQ(2.0, out[0].value);
  vexo_group_unsubscribe(grp, handles, 1);
  EXPECT_EQ(2, vexo_group_readvalues(grp, out, handles, 3));
  EXPECT_EQ(5, qualityOf(out[0].time_quality));
  vexo_group_clear(grp);
  EXPECT_EQ(VEXO_ERR_NO_VALID_TAG, vexo_group_readvalues(grp, out, handles, 3));
  vexo_group_destroy(grp);
  v[0] = 20.5;
  EXPECT_EQ(1, vexo_source_writevalues(sync, results, v, tags, 1));
  vexo_source_destroy(sync);
}

TEST_F(LibvexoTest, BrowseResults) {
  int64_t src = source();
  uint32_t count = 0;
  // Items null: the number found.
  int n = vexo_source_browse_root(src, nullptr, &count);
  EXPECT_GE(n, 3);  // Server, Plant, Folder, ...
  EXPECT_EQ(static_cast<uint32_t>(n), count);
  std::vector<_vexo_browse_item> items(n + 4);
  count = static_cast<uint32_t>(items.size());
  EXPECT_EQ(n, vexo_source_browse_root(src, items.data(), &count));
  std::map<std::string, _vexo_browse_item> by_name;
  for (int i = 0; i < n; ++i) by_name[items[i].name] = items[i];
  ASSERT_TRUE(by_name.count("Plant"));
  EXPECT_EQ(ua::kNs, by_name["Plant"].ns);
  EXPECT_STREQ("Plant", by_name["Plant"].id);
  EXPECT_EQ(1, by_name["Plant"].node_kind);
  EXPECT_EQ(1, by_name["Plant"].is_object);
  ASSERT_TRUE(by_name.count("Server"));
  EXPECT_STREQ("2253", by_name["Server"].id);
  EXPECT_EQ(0, by_name["Server"].ns);

  std::vector<_vexo_browse_item> children(16);
  memset(children.data(), 0x5A, children.size() * sizeof(_vexo_browse_item));
  count = static_cast<uint32_t>(children.size());
  ASSERT_EQ(ua::kFolderChildren, vexo_source_browse(src, children.data(), &count, ua::kNs, ua::kFolder));
  EXPECT_EQ(static_cast<uint32_t>(ua::kFolderChildren), count);
  std::map<std::string, _vexo_browse_item> child;
  for (int i = 0; i < ua::kFolderChildren; ++i) {
    child[children[i].id] = children[i];
    for (unsigned char c : children[i].reserved) ASSERT_EQ(0, c);
  }
  struct Expect {
    std::string id;
    int kind, data_type, readable, writable, is_object;
  } expects[] = {
      {ua::kFolderTemperature, 2, VEXO_DATATYPE_NUMBER, 1, 1, 0},
      {ua::kFolderPressure, 2, VEXO_DATATYPE_NUMBER, 1, 0, 0},
      {ua::kFolderName, 2, VEXO_DATATYPE_STRING, 1, 0, 0},
      {ua::kFolderLeaf, 1, 0, 0, 0, 1},
      {"5001", 2, VEXO_DATATYPE_NUMBER, 1, 0, 0},
      {"", 1, 0, 0, 0, 1},  // the object with a GUID identifier
      {ua::kFolderReset, 3, 0, 0, 0, 0},
  };
  for (const auto& e : expects) {
    SCOPED_TRACE(e.id);
    ASSERT_TRUE(child.count(e.id));
    const _vexo_browse_item& it = child[e.id];
    EXPECT_EQ(ua::kNs, it.ns);
    EXPECT_EQ(e.kind, it.node_kind);
    EXPECT_EQ(e.data_type, it.data_type);
    EXPECT_EQ(e.readable, it.readable);
    EXPECT_EQ(e.writable, it.writable);
    EXPECT_EQ(e.is_object, it.is_object);
    EXPECT_NE(0, it.name[0]);
  }

  count = 2;
  EXPECT_EQ(2, vexo_source_browse(src, children.data(), &count, ua::kNs, ua::kFolder));
  EXPECT_EQ(2u, count);

  vexo_test::LogCapture log;
  count = 4;
  EXPECT_EQ(VEXO_ERR_NO_VALUE, vexo_source_browse(src, children.data(), &count, ua::kNs, ua::kFolderLeaf));
  EXPECT_EQ(0u, count);
  count = 4;
  EXPECT_EQ(VEXO_ERR_NO_VALUE, vexo_source_browse(src, children.data(), &count, ua::kNs, "NoSuchNode"));
  EXPECT_TRUE(log.contains("Browse failed for node: 2:NoSuchNode status:0x"));
  count = 4;
  EXPECT_EQ(VEXO_ERR_NO_VALUE, vexo_source_browse(src, children.data(), &count, ua::kNs, ""));  // 2:i=85
  EXPECT_TRUE(log.contains("Browse failed for node: 2:null status:0x"));
  // Six and more cut-short browses in a row still answer.
  for (int i = 0; i < 7; ++i) {
    count = 1;
    ASSERT_EQ(1, vexo_source_browse_root(src, children.data(), &count)) << i;
  }
  vexo_source_destroy(src);
}

TEST_F(LibvexoTest, Discovery) {
  int saved = 0;
  vexo_get_log_level(&saved);
  vexo_set_log_level(1);
  vexo_test::LogCapture log;
  _vexo_source_desc descs[2];
  memset(descs, 0x5A, sizeof(descs));
  EXPECT_EQ(1, vexo_instance_discovery(instance_, descs, 2, "127.0.0.1", server_->port()));
  std::string url = "opc.tcp://127.0.0.1:" + std::to_string(server_->port()) + "/";
  EXPECT_EQ(VEXO_RTSOURCE_OPCUA, descs[0].type);
  EXPECT_EQ(url, descs[0].name);
  EXPECT_EQ(url, descs[0].schema);
  EXPECT_TRUE(log.contains("Discovery source[0]: name:" + url + ", schema:" + url));
  log.clear();
  EXPECT_EQ(1, vexo_instance_discovery(instance_, nullptr, 0, "127.0.0.1", server_->port()));
  EXPECT_FALSE(log.contains("Discovery source["));
  EXPECT_EQ(1, vexo_instance_discovery(instance_, descs, 0, "127.0.0.1", server_->port()));
  EXPECT_EQ(0, vexo_instance_discovery(instance_, descs, 2, "127.0.0.1", vexo_test::closedLoopbackPort()));

  // No host and port 0 probe the default endpoint on localhost.
  vexo_set_log_level(0);
  log.clear();
  const std::string fallback = "opc.tcp://localhost:4840/";
  if (vexo_instance_discovery(instance_, descs, 1, nullptr, 0) == 1)
    EXPECT_EQ(fallback, descs[0].name);
  else
    EXPECT_TRUE(log.contains("Failed to connect to endpoint:" + fallback + ", status:"));
  vexo_set_log_level(saved);
}

TEST_F(LibvexoTest, LogLevel) {
  int saved = -1;
  EXPECT_EQ(0, vexo_get_log_level(&saved));
  EXPECT_EQ(0, vexo_set_log_level(4));
  int level = -1;
  EXPECT_EQ(0, vexo_get_log_level(&level));
  EXPECT_EQ(4, level);
  vexo_test::LogCapture log;
  int64_t src = source();
  uint32_t count = 4;
  _vexo_browse_item items[4];
  vexo_source_browse(src, items, &count, ua::kNs, "NoSuchNode");  // level 4: kept
  _vexo_source_desc desc;
  vexo_instance_discovery(instance_, &desc, 1, "127.0.0.1", server_->port());  // level 1: dropped
  EXPECT_TRUE(log.contains("Browse failed for node: 2:NoSuchNode"));
  EXPECT_FALSE(log.contains("Discovery source["));
  vexo_source_destroy(src);
  EXPECT_EQ(0, vexo_set_log_level(saved));
  EXPECT_EQ(0, vexo_get_log_level(&level));
  EXPECT_EQ(saved, level);
}

// Eight host threads read, write, subscribe and destroy at once; results are those a caller can
// meet in a race (an object destroyed by another thread answers as a bad handle or not
// connected), and nothing crashes. On a busy machine a request may also miss its 200 ms time-out:
// the call fails as it does without a session (a read that failed, a write that could not learn
// its type, a browse that found nothing), and the answer that comes late makes the client library
// drop the channel, which the source opens again in its next reconnection.
TEST_F(LibvexoTest, EightHostThreadsAtOnce) {
  const int kThreads = 8;
  const int kRounds = 15;
  int64_t shared_sub = source(100);
  int64_t shared_sync = source(0);
  int64_t shared_group = vexo_group_create(shared_sub, "shared");
  int64_t shared_handles[2];
  _vexo_tag shared_tags[2] = {tag(ua::kCounter), tag(ua::kFolderTemperature)};
  ASSERT_EQ(2, vexo_group_subscribe(shared_group, shared_handles, shared_tags, 2));
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  auto check = [&](bool ok, const char* call, int r) {
    if (ok) return;
    std::lock_guard<std::mutex> lock(failures_mutex);
    failures.push_back(std::string(call) + " " + std::to_string(r));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        int64_t src = (t + round) % 2 ? shared_sub : shared_sync;
        _vexo_tag tags[3] = {tag(ua::kDouble), tag(ua::kCounter), tag(ua::kFolderTemperature)};
        _vexo_real values[3];
        int r = vexo_source_readvalues(src, values, tags, 3);
        check(r == 3 || r == VEXO_ERR_INVALID_HANDLE || r == -1, "vexo_source_readvalues", r);
        int results[1];
        double v = 100.0 + t;
        r = vexo_source_writevalues(src, results, &v, &tags[2], 1);
        check(r == 1 || r == VEXO_ERR_INVALID_HANDLE || r == VEXO_ERR_TYPE_READ_FAILED || r == -1, "vexo_source_writevalues", r);

        int64_t grp = vexo_group_create(src, nullptr);
        int64_t handles[3];
        r = vexo_group_subscribe(grp, handles, tags, 3);
        check(r == 3 || r == VEXO_ERR_INVALID_HANDLE || r == VEXO_ERR_NOT_CONNECTED, "vexo_group_subscribe", r);
        r = vexo_group_readvalues(grp, values, handles, 3);
        check(r == 3 || r < 0, "vexo_group_readvalues", r);
        int wr[3];
        double wv[3] = {1, 2, v};
        r = vexo_group_writevalues(grp, wr, wv, handles, 3);
        check(r <= 3, "vexo_group_writevalues", r);
        // Shared group: used by all, cleared and destroyed by one thread meanwhile.
        r = vexo_group_readvalues(shared_group, values, shared_handles, 2);
        check(r == 2 || r == VEXO_ERR_INVALID_HANDLE || r == VEXO_ERR_NO_VALID_TAG, "shared vexo_group_readvalues", r);
        if (t == 7 && round == kRounds / 2) vexo_group_destroy(shared_group);
        if (t == 6 && round == kRounds - 3) vexo_source_destroy(shared_sync);
        vexo_group_unsubscribe(grp, handles, 2);
        vexo_group_destroy(grp);
        uint32_t count = 2;
        _vexo_browse_item items[2];
        r = vexo_source_browse(src, items, &count, ua::kNs, ua::kFolder);
        check(r == 2 || r == VEXO_ERR_INVALID_HANDLE || r == VEXO_ERR_NOT_CONNECTED || r == VEXO_ERR_NO_VALUE,
              "vexo_source_browse", r);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  // A channel dropped after a late answer is open again once the source's reconnection ran.
  EXPECT_TRUE(waitFor([&] { return vexo_source_valid(shared_sub) == 1; }, 30000));
  EXPECT_EQ(VEXO_ERR_INVALID_HANDLE, vexo_source_valid(shared_sync));
  double back = 20.5;
  int result;
  _vexo_tag temp = tag(ua::kFolderTemperature);
  int written = 0;
  EXPECT_TRUE(waitFor([&] { return (written = vexo_source_writevalues(shared_sub, &result, &back, &temp, 1)) == 1; }, 30000))
      << written;
  vexo_source_destroy(shared_sub);
}

}  // namespace
