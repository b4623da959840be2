// The OPC UA source against the bundled test server: start in its three modes, direct reads and
// writes of every type, group writes, subscriptions, the sync-read cache, polling, tags shared
// between groups and dropped when nobody holds them, destroy under a group, a lost server and
// cut-short browses.
#include "libvexo/VexoRtDataSourceUA.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "libvexo/VexoRtData.h"
#include "qel/qel_log.h"
#include "qel/qel_reactor.h"
#include "qel/qel_singleton.h"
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

uint8_t qualityOf(uint64_t tq) { return static_cast<uint8_t>(tq >> 48); }
int64_t timeOf(uint64_t tq) { return static_cast<int64_t>(tq & 0xFFFFFFFFFFFFull); }

// The reactor thread and two workers every source of this file runs on.
class Machinery : public ::testing::Environment {
 public:
  void SetUp() override {
    reactor = new qel::Reactor("TestReactor");
    ASSERT_EQ(0, reactor->start(false));
    scheduler = qel::Singleton<qel::Scheduler, qel::Mutex>::instance();
    scheduler->active(2);
  }
  void TearDown() override {
    reactor->stop();
    scheduler->stop();
    reactor = nullptr;
  }
  static qel::SmartPtr<qel::Reactor> reactor;
  static qel::SmartPtr<qel::Scheduler> scheduler;
};
qel::SmartPtr<qel::Reactor> Machinery::reactor;
qel::SmartPtr<qel::Scheduler> Machinery::scheduler;
::testing::Environment* const machinery = ::testing::AddGlobalTestEnvironment(new Machinery);

// Keeps the log threshold at level for its life.
class LogLevel {
 public:
  explicit LogLevel(unsigned level) : saved_(qlg_getlevel()) { qlg_setlevel(level); }
  ~LogLevel() { qlg_setlevel(saved_); }

 private:
  unsigned saved_;
};

using SourcePtr = qel::SmartPtr<VexoRtDataSourceUA>;
using GroupPtr = qel::SmartPtr<VexoRtDataTagGroupBase>;

// A source of url whose init succeeded (tried as connect_patiently does), or null.
SourcePtr started(const std::string& url, int sample_msec) {
  return vexo_test::connect_patiently(
      [&] {
        SourcePtr s(new VexoRtDataSourceUA(Machinery::reactor, Machinery::scheduler, url.c_str(), sample_msec, 0));
        return s->init() >= 0 ? s : SourcePtr();
      },
      [](const SourcePtr& s) { return static_cast<bool>(s); });
}

class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.started()) << server_.error(); }
  void TearDown() override {
    for (auto& s : sources_) s->destroy();
  }
  // A started source (test failure when it does not start).
  SourcePtr start(int sample_msec, const std::string& url = "") {
    SourcePtr s = started(url.empty() ? server_.url() : url, sample_msec);
    EXPECT_TRUE(s);
    if (s) sources_.push_back(s);
    return s;
  }
  static _vexo_tag tag(const char* id, uint16_t type = VEXO_DATATYPE_NUMBER) { return _vexo_tag{type, ua::kNs, id}; }
  // Subscribes ids in group and returns the handles (all expected to be made).
  static std::vector<int64_t> subscribe(const GroupPtr& group, const std::vector<const char*>& ids) {
    std::vector<_vexo_tag> tags;
    for (const char* id : ids) tags.push_back(tag(id));
    std::vector<int64_t> h(ids.size(), -1);
    EXPECT_EQ(static_cast<int>(ids.size()), group->addTags(h.data(), tags.data(), tags.size()));
    return h;
  }
  static _vexo_real read1(const GroupPtr& group, int64_t handle, int* ret = nullptr) {
    _vexo_real r{-1, 0};
    int n = group->readRealValues(&r, &handle, 1);
    if (ret) *ret = n;
    return r;
  }
  static _vexo_real direct1(const SourcePtr& s, const char* id) {
    _vexo_real r{-1, 0};
    _vexo_tag t = tag(id);
    s->readRealValues(&r, &t, 1);
    return r;
  }

  UaServerProcess server_;
  std::vector<SourcePtr> sources_;
};

TEST_F(SourceTest, StartsInSubscriptionAndSyncReadModes) {
  LogLevel level(0);
  vexo_test::LogCapture log;
  SourcePtr sub = start(100);
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub->isSourceValid());
  EXPECT_TRUE(sub->isSupportSubscribe());
  EXPECT_FALSE(log.contains("subscription disabled"));

  SourcePtr sync = start(0);
  ASSERT_TRUE(sync);
  EXPECT_TRUE(sync->isSourceValid());
  EXPECT_FALSE(sync->isSupportSubscribe());
  EXPECT_EQ(1u, log.count("OPC UA sync-read mode (sample==0); subscription disabled"));
  EXPECT_EQ(100, sync->syncCacheSpanMsec());

  // After destroy: not valid without a task, and a second destroy finds nothing to do.
  sync->destroy();
  EXPECT_FALSE(sync->isSourceValid());
  sync->destroy();
  uint32_t count = 10;
  EXPECT_EQ(VEXO_ERR_NOT_CONNECTED, sync->browseRoot(nullptr, &count));
}

TEST_F(SourceTest, UnreachableUrlFailsToStartAndLeavesNothing) {
  vexo_test::LogCapture log;
  std::string url = "opc.tcp://127.0.0.1:" + std::to_string(vexo_test::closedLoopbackPort()) + "/";
  SourcePtr s(new VexoRtDataSourceUA(Machinery::reactor, Machinery::scheduler, url.c_str(), 100, 0));
  EXPECT_EQ(VEXO_ERR_CONNECT_FAILED, s->init());
  EXPECT_TRUE(log.contains("Failed to connect to OPC UA server|" + url + "|100|0"));
  EXPECT_FALSE(s->isSourceValid());
  qel::SmartPtr<VexoRtDataHub> hub(new VexoRtDataHub(Machinery::reactor, Machinery::scheduler));
  EXPECT_FALSE(hub->createSource(VEXO_RTSOURCE_OPCUA, url.c_str(), 100, 0));
  EXPECT_FALSE(hub->createSource(static_cast<_VEXO_RTSOURCE>(1), server_.url().c_str(), 100, 0));
}

TEST_F(SourceTest, DirectReadOfEveryType) {
  SourcePtr s = start(100);
  ASSERT_TRUE(s);
  const double nan = std::nan("");
  const int64_t t = ua::kFixedTimeMsec2000;
  struct Case {
    const char* id;
    double value;
    uint8_t quality;
    int64_t msec;  // -1: any time after 2020
  } cases[] = {
      {ua::kDouble, 21.5, 0xC0, -1},
      {ua::kFloat, 1.5, 0xC0, -1},
      {ua::kInt32, -42, 0xC0, -1},
      {ua::kBoolean, 1.0, 0xC0, -1},
      {ua::kUInt64, 18446744073709549568.0, 0xC0, -1},
      {ua::kDateTime, static_cast<double>(t * 1000), 0xC0, -1},
      {ua::kUtcTime, static_cast<double>(t * 1000), 0xC0, -1},
      {ua::kReadOnly, 7.25, 0xC0, -1},
      {ua::kFixedTime, 12.5, 0xC0, t},
      {ua::kUncertain, 3.5, 0x40, t},
      {ua::kBad, 4.5, 0x80, t},
      {ua::kZeroTime, 13.5, 0xC0, 0},  // 1601 is clamped, the quality stays intact
      {ua::kString, nan, 4, 0},
      {ua::kDoubleArray, nan, 0x82, 0},
      {ua::kGuid, nan, 0x82, 0},
      {ua::kNoValue, nan, 0x82, 0},
      {"Plant.Missing", nan, 0x82, 0},
  };
  std::vector<_vexo_tag> tags;
  for (const auto& c : cases) tags.push_back(tag(c.id));
  std::vector<_vexo_real> out(tags.size());
  vexo_test::LogCapture log;
  EXPECT_EQ(12, s->readRealValues(out.data(), tags.data(), tags.size()));
  const int64_t y2020 = 631152000000LL;
  for (size_t i = 0; i < tags.size(); ++i) {
    SCOPED_TRACE(cases[i].id);
    if (std::isnan(cases[i].value)) EXPECT_TRUE(std::isnan(out[i].value));
    else EXPECT_EQ(cases[i].value, out[i].value);
    EXPECT_EQ(cases[i].quality, qualityOf(out[i].time_quality));
    EXPECT_EQ(0u, out[i].time_quality >> 56);
    if (cases[i].msec < 0) EXPECT_GT(timeOf(out[i].time_quality), y2020);
    else EXPECT_EQ(cases[i].msec, timeOf(out[i].time_quality));
  }
  EXPECT_TRUE(log.contains("Failed to read value for tag: 2:Plant.NoValue ret: " +
                           std::to_string(VEXO_ERR_NO_VALUE)));
  EXPECT_EQ(-1, s->readRealValues(nullptr, tags.data(), 1));
  EXPECT_EQ(-1, s->readRealValues(out.data(), tags.data(), 0));
}

TEST_F(SourceTest, DirectWritesConvertToTheVariableType) {
  SourcePtr s = start(100);
  ASSERT_TRUE(s);
  vexo_test::LogCapture log;
  const int64_t when_us = ua::kFixedTimeMsec2000 * 1000 + 86400000000LL + 123000;  // a day and 123 ms later
  struct Case {
    const char* id;
    double value;
    int result;
    double read_back;
  } cases[] = {
      {ua::kDouble, 33.25, 0, 33.25},
      {ua::kFloat, 2.5, 0, 2.5},
      {ua::kInt32, 3.9, 0, 3},
      {ua::kBoolean, 0.0, 0, 0},
      {ua::kUInt64, 18446744073709549568.0, 0, 18446744073709549568.0},
      {ua::kDateTime, static_cast<double>(when_us), 0, static_cast<double>(when_us)},
      {ua::kUtcTime, static_cast<double>(when_us), 0, static_cast<double>(when_us)},
      {ua::kReadOnly, 1.0, -1, 7.25},
      {"Plant.Missing", 1.0, -1, std::nan("")},
  };
  std::vector<_vexo_tag> tags;
  std::vector<double> values;
  for (const auto& c : cases) {
    tags.push_back(tag(c.id));
    values.push_back(c.value);
  }
  std::vector<int> results(tags.size(), 99);
  EXPECT_EQ(7, s->writeRealValues(results.data(), values.data(), tags.data(), tags.size()));
  std::vector<_vexo_real> out(tags.size());
  s->readRealValues(out.data(), tags.data(), tags.size());
  for (size_t i = 0; i < tags.size(); ++i) {
    SCOPED_TRACE(cases[i].id);
    EXPECT_EQ(cases[i].result, results[i]);
    if (std::isnan(cases[i].read_back)) EXPECT_TRUE(std::isnan(out[i].value));
    else EXPECT_EQ(cases[i].read_back, out[i].value);
  }
  EXPECT_TRUE(log.contains("Failed to write value for tag: 2:Plant.ReadOnly, value:1.000000, status:"));

  // Values that do not fit the type are refused and never sent, so the variable keeps its value.
  _vexo_tag int32 = tag(ua::kInt32);
  for (double bad : {std::nan(""), 3e10, -3e10, HUGE_VAL}) {
    int r = 99;
    log.clear();
    EXPECT_EQ(0, s->writeRealValues(&r, &bad, &int32, 1));
    EXPECT_EQ(-1, r);
    EXPECT_TRUE(log.contains("No valid values to write"));
    EXPECT_EQ(3.0, direct1(s, ua::kInt32).value);
  }
  // A string variable has no real value to write.
  int r = 99;
  double one = 1;
  _vexo_tag str = tag(ua::kString);
  EXPECT_EQ(0, s->writeRealValues(&r, &one, &str, 1));
  EXPECT_EQ(-1, r);
  EXPECT_EQ(-1, s->writeRealValues(nullptr, &one, &str, 1));
}

TEST_F(SourceTest, GroupWriteMergesDuplicatesAndLearnsTypes) {
  SourcePtr s = start(100);
  ASSERT_TRUE(s);
  GroupPtr g = s->createGroup("w", 1024);
  std::vector<int64_t> h = subscribe(g, {ua::kDouble, ua::kDouble, ua::kFloat, ua::kString, "Plant.Missing"});
  vexo_test::LogCapture log;
  int results[6] = {9, 9, 9, 9, 9, 9};
  double values[6] = {1.0, 2.0, 4.5, 1.0, 1.0, 0};
  int64_t handles[6] = {h[0], h[1], h[2], h[3], h[4], VEXO_INVALID_HANDLE};
  EXPECT_EQ(4, g->writeRealValues(results, values, handles, 6));
  EXPECT_EQ(static_cast<int>(0x8101000Fu), results[0]);
  EXPECT_EQ(0, results[1]);
  EXPECT_EQ(0, results[2]);
  EXPECT_EQ(-1, results[3]);  // a String variable: no real type, not sent
  EXPECT_EQ(-1, results[4]);  // no such node: its type is never learnt, not sent
  EXPECT_EQ(VEXO_ERR_INVALID_HANDLE, results[5]);
  EXPECT_FALSE(log.contains("Failed to write value for tag: 2:Plant.String"));
  EXPECT_FALSE(log.contains("Failed to write value for tag: 2:Plant.Missing"));
  // The written values show at once in the cache (re-read after the write).
  EXPECT_EQ(2.0, read1(g, h[0]).value);
  EXPECT_EQ(4.5, read1(g, h[2]).value);
  EXPECT_EQ(2.0, direct1(s, ua::kDouble).value);

  // A String variable's cached value is no real value: 0.0 with time-quality 0.
  _vexo_real text = read1(g, h[3]);
  EXPECT_EQ(0.0, text.value);
  EXPECT_EQ(0u, text.time_quality);

  // Date-times go both ways through a group as microseconds since 2000.
  std::vector<int64_t> hd = subscribe(g, {ua::kDateTime});
  EXPECT_EQ(static_cast<double>(ua::kFixedTimeMsec2000 * 1000), read1(g, hd[0]).value);
  double when = static_cast<double>(ua::kFixedTimeMsec2000 * 1000 - 3600000000LL + 1000);
  int rd = 9;
  EXPECT_EQ(1, g->writeRealValues(&rd, &when, hd.data(), 1));
  EXPECT_EQ(0, rd);
  EXPECT_EQ(when, read1(g, hd[0]).value);
  EXPECT_EQ(when, direct1(s, ua::kDateTime).value);

  // Equal duplicates share the result.
  double same[2] = {6.0, 6.0};
  int r2[2] = {9, 9};
  EXPECT_EQ(2, g->writeRealValues(r2, same, h.data(), 2));
  EXPECT_EQ(0, r2[0]);
  EXPECT_EQ(0, r2[1]);
  EXPECT_EQ(6.0, direct1(s, ua::kDouble).value);
}

TEST_F(SourceTest, SyncReadModeHonoursTheCacheSpan) {
  SourcePtr s = start(0);
  ASSERT_TRUE(s);
  GroupPtr g = s->createGroup("sync", 1024);
  std::vector<int64_t> h = subscribe(g, {ua::kCounter});
  s->setSyncCacheSpanMsec(600000);
  _vexo_real first = read1(g, h[0]);
  EXPECT_EQ(0xC0, qualityOf(first.time_quality));
  // The server's counter moves on; the cached value stays within the span.
  ASSERT_TRUE(waitFor([&] { return direct1(s, ua::kCounter).value > first.value + 1; }));
  int ret = 0;
  EXPECT_EQ(first.value, read1(g, h[0], &ret).value);
  EXPECT_EQ(1, ret);
  // A span of 0 makes every read a fresh one.
  s->setSyncCacheSpanMsec(-5);
  EXPECT_EQ(0, s->syncCacheSpanMsec());
  EXPECT_GT(read1(g, h[0]).value, first.value + 1);
  double last = read1(g, h[0]).value;
  EXPECT_TRUE(waitFor([&] { return read1(g, h[0]).value > last; }));
}

TEST_F(SourceTest, SubscriptionFollowsTheCounterAndTagsAreShared) {
  LogLevel level(0);
  SourcePtr s = start(100);
  ASSERT_TRUE(s);
  GroupPtr a = s->createGroup("a", 1024);
  GroupPtr b = s->createGroup("b", 1024);
  std::vector<int64_t> ha = subscribe(a, {ua::kCounter, ua::kFloat, ua::kDouble});
  std::vector<int64_t> hb = subscribe(b, {ua::kCounter});

  // The second group shares the source's tag.
  std::vector<int> results;
  std::vector<VexoRtDataTagPtr> tags;
  _vexo_tag counter = tag(ua::kCounter);
  EXPECT_EQ(1, s->subscribeTags(results, tags, &counter, 1));
  EXPECT_EQ(VEXO_TAG_SHARED, results[0]);

  _vexo_real start_value = read1(a, ha[0]);
  EXPECT_EQ(0xC0, qualityOf(start_value.time_quality));
  for (int step = 1; step <= 3; ++step)
    ASSERT_TRUE(waitFor([&] { return read1(b, hb[0]).value >= start_value.value + step; })) << step;
  EXPECT_EQ(0xC0, qualityOf(read1(b, hb[0]).time_quality));

  // Releasing the last holder of Float and Double drops them in the next period; the counter,
  // still held by b, stays.
  vexo_test::LogCapture log;
  tags.clear();
  a->clearTags();
  ASSERT_TRUE(waitFor([&] { return log.contains("Removing unreferenced tag|2|Plant.Float"); }));
  EXPECT_TRUE(log.contains("Removing unreferenced tag|2|Plant.Double"));
  EXPECT_FALSE(log.contains("Removing unreferenced tag|2|Plant.Counter"));
  double before = read1(b, hb[0]).value;
  EXPECT_TRUE(waitFor([&] { return read1(b, hb[0]).value > before; }));

  b->removeTags(hb.data(), 1);
  ASSERT_TRUE(waitFor([&] { return log.contains("Removing unreferenced tag|2|Plant.Counter"); }));
  // Gone from the source: a new subscription makes a new tag.
  results.clear();
  EXPECT_EQ(1, s->subscribeTags(results, tags, &counter, 1));
  EXPECT_EQ(0, results[0]);
}

// Sources made and destroyed from four threads at once, round after round: their clients' event
// loops are made and freed on both workers at the same time, and a new loop may take the memory
// of one just freed. Each source delivers the counter from its own loop, and goes.
TEST_F(SourceTest, SourcesMadeAndDestroyedFromSeveralThreadsAtOnceEachDeliver) {
  const int kThreads = 4;
  const int kRounds = 10;
  std::atomic<int> delivered{0};
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        SourcePtr s = started(server_.url(), 100);
        if (!s) {
          failures[t] += " round " + std::to_string(round) + ": no start;";
          continue;
        }
        GroupPtr g = s->createGroup(nullptr, 1024);
        _vexo_tag counter = tag(ua::kCounter);
        int64_t h = -1;
        double first = -1;
        if (g->addTags(&h, &counter, 1) == 1 && waitFor([&] {
              _vexo_real r = read1(g, h);
              if (qualityOf(r.time_quality) != 0xC0) return false;
              if (first < 0) first = r.value;
              return r.value > first;
            }, 30000))
          ++delivered;
        else
          failures[t] += " round " + std::to_string(round) + ": the counter did not move;";
        g = nullptr;
        s->destroy();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ("", failures[t]) << "thread " << t;
  EXPECT_EQ(kThreads * kRounds, delivered.load());
}

TEST_F(SourceTest, OneTagPerNamespaceAndIdentifier) {
  SourcePtr s = start(100);
  ASSERT_TRUE(s);
  _vexo_tag tags[5] = {tag(ua::kDouble), tag(ua::kDouble, VEXO_DATATYPE_STRING), tag("plant.double"),
                       {VEXO_DATATYPE_NUMBER, 3, ua::kDouble}, tag(ua::kDouble)};
  std::vector<int> results;
  std::vector<VexoRtDataTagPtr> out;
  EXPECT_EQ(5, s->subscribeTags(results, out, tags, 5));
  EXPECT_EQ((std::vector<int>{0, VEXO_TAG_SHARED, 0, 0, VEXO_TAG_SHARED}), results);
  EXPECT_EQ(out[0].get(), out[1].get());
  EXPECT_EQ(out[0].get(), out[4].get());
  EXPECT_NE(out[0].get(), out[2].get());
  EXPECT_NE(out[0].get(), out[3].get());
  // The later type is ignored: the tag keeps its real value.
  GroupPtr g = s->createGroup("t", 1024);
  std::vector<int64_t> h(1);
  ASSERT_EQ(1, g->addTags(h.data(), &tags[1], 1));
  // A server slow to answer on a loaded machine may leave the source polling, whose first poll
  // comes a period after the start.
  EXPECT_TRUE(waitFor([&] { return read1(g, h[0]).value == 21.5; })) << read1(g, h[0]).value;
}

TEST_F(SourceTest, MissingNodeIsRetriedAndReadsQualityThree) {
  SourcePtr s = start(100);
  ASSERT_TRUE(s);
  GroupPtr g = s->createGroup("m", 1024);
  vexo_test::LogCapture log;
  std::vector<int64_t> h = subscribe(g, {"Plant.Missing", ua::kDouble});
  _vexo_real out[2];
  EXPECT_EQ(2, g->readRealValues(out, h.data(), 2));
  EXPECT_TRUE(std::isnan(out[0].value));
  EXPECT_EQ(3, qualityOf(out[0].time_quality));
  EXPECT_EQ(21.5, out[1].value);
  EXPECT_TRUE(log.contains("Failed to subscribe tag, will retry:|2|Plant.Missing"));
  EXPECT_TRUE(waitFor([&] { return log.count("Failed to create monitored item for tag: 2:Plant.Missing") >= 3; }));
}

TEST_F(SourceTest, DestroyWhileGroupsHoldTheSource) {
  SourcePtr sub = start(100);
  SourcePtr sync = start(0);
  ASSERT_TRUE(sub && sync);
  GroupPtr gs = sub->createGroup("s", 1024);
  GroupPtr gy = sync->createGroup("y", 1024);
  std::vector<int64_t> hs = subscribe(gs, {ua::kDouble});
  std::vector<int64_t> hy = subscribe(gy, {ua::kDouble});
  sync->setSyncCacheSpanMsec(0);
  sub->destroy();
  sync->destroy();
  EXPECT_FALSE(sub->isSourceValid());

  // Reads answer from the cache (quality 3 once unmonitored); anything needing the client
  // answers not connected.
  _vexo_real r = read1(gs, hs[0]);
  EXPECT_TRUE(std::isnan(r.value));
  EXPECT_EQ(3, qualityOf(r.time_quality));
  int ret = 0;
  read1(gy, hy[0], &ret);
  EXPECT_EQ(VEXO_ERR_NOT_CONNECTED, ret);
  int64_t out[1] = {0};
  _vexo_tag t = tag(ua::kFloat);
  EXPECT_EQ(VEXO_ERR_NOT_CONNECTED, gs->addTags(out, &t, 1));
  EXPECT_EQ(VEXO_ERR_NOT_CONNECTED, out[0]);
  int result = 9;
  double v = 1;
  EXPECT_EQ(VEXO_ERR_NOT_CONNECTED, gs->writeRealValues(&result, &v, hs.data(), 1));
  _vexo_real direct;
  EXPECT_EQ(-1, sub->readRealValues(&direct, &t, 1));
  EXPECT_EQ(vexo_make_time_quality(1, 0), direct.time_quality);
  EXPECT_EQ(VEXO_ERR_TYPE_READ_FAILED, sub->writeRealValues(&result, &v, &t, 1));
  // The groups keep the stopped sources alive; dropping them frees everything.
  sources_.clear();
  sub = nullptr;
  gs = nullptr;
  gy = nullptr;
}

TEST(SourceFallbackTest, RefusedSubscriptionFallsBackToPolling) {
  UaServerProcess server(UaServerProcess::Mode::kRefuseSubscriptions);
  ASSERT_TRUE(server.started()) << server.error();
  LogLevel level(0);
  vexo_test::LogCapture log;
  SourcePtr fast = started(server.url(), 100);
  ASSERT_TRUE(fast);
  EXPECT_TRUE(log.contains("OPC UA subscription disabled; fallback to polling"));
  EXPECT_TRUE(log.contains("Failed to create subscription, serviceResult:"));
  EXPECT_FALSE(fast->isSupportSubscribe());
  EXPECT_TRUE(fast->isSourceValid());
  // A long period: the first group read comes before the first poll.
  SourcePtr slow = started(server.url(), 60000);
  ASSERT_TRUE(slow);

  _vexo_tag counter{VEXO_DATATYPE_NUMBER, ua::kNs, ua::kCounter};
  GroupPtr gs = slow->createGroup("slow", 1024);
  int64_t hs = -1;
  EXPECT_EQ(1, gs->addTags(&hs, &counter, 1));
  _vexo_real r;
  EXPECT_EQ(-1, gs->readRealValues(&r, &hs, 1));

  GroupPtr g = fast->createGroup("fast", 1024);
  int64_t h = -1;
  EXPECT_EQ(1, g->addTags(&h, &counter, 1));
  ASSERT_TRUE(waitFor([&] { return g->readRealValues(&r, &h, 1) == 1; }));
  double first = r.value;
  EXPECT_EQ(0xC0, qualityOf(r.time_quality));
  for (int step = 1; step <= 3; ++step)
    ASSERT_TRUE(waitFor([&] { return g->readRealValues(&r, &h, 1) == 1 && r.value >= first + step; })) << step;
  fast->destroy();
  slow->destroy();
}

TEST_F(SourceTest, LossOfTheServer) {
  SourcePtr sub = start(100);
  SourcePtr sync = start(0);
  ASSERT_TRUE(sub && sync);
  GroupPtr g = sub->createGroup("lost", 1024);
  GroupPtr gy = sync->createGroup("lost-sync", 1024);
  std::vector<int64_t> h = subscribe(g, {ua::kCounter, ua::kDouble});
  std::vector<int64_t> hy = subscribe(gy, {ua::kCounter});
  sync->setSyncCacheSpanMsec(0);
  _vexo_real before[2];
  ASSERT_EQ(2, g->readRealValues(before, h.data(), 2));
  // The group's tag itself, as the source shares it.
  VexoRtDataTagPtr double_tag = sub->subscribeTag(ua::kNs, ua::kDouble, VEXO_DATATYPE_NUMBER);
  ASSERT_TRUE(double_tag);
  _vexo_real good;
  EXPECT_EQ(1, sub->readSubscribedRealValues(&good, {double_tag}));

  EXPECT_EQ(0, server_.stop());
  ASSERT_TRUE(waitFor([&] { return !sub->isSourceValid(); }, 30000));
  EXPECT_TRUE(waitFor([&] { return !sync->isSourceValid(); }, 30000));
  // Groups still answer, but never with a good quality: the last cached value and time with
  // quality 0x80 (bad), or NaN with quality 3 once the item is gone; the source counts no good
  // value.
  for (int i = 0; i < 5; ++i) {
    _vexo_real out[2];
    int n = g->readRealValues(out, h.data(), 2);
    EXPECT_EQ(2, n);
    for (const auto& r : out) {
      uint8_t q = qualityOf(r.time_quality);
      EXPECT_TRUE(q == 0x80 || (q == 3 && std::isnan(r.value))) << int(q);
      EXPECT_FALSE(vexo_is_good_quality(q));
    }
    EXPECT_TRUE(out[1].value == 21.5 || std::isnan(out[1].value));
    EXPECT_EQ(timeOf(before[1].time_quality), timeOf(out[1].time_quality));
    _vexo_real at_source;
    EXPECT_EQ(0, sub->readSubscribedRealValues(&at_source, {double_tag}));
    EXPECT_FALSE(vexo_is_good_quality(qualityOf(at_source.time_quality)));
    _vexo_real y;
    EXPECT_LT(gy->readRealValues(&y, hy.data(), 1), 0);
  }
  _vexo_real direct;
  _vexo_tag t = tag(ua::kDouble);
  EXPECT_EQ(-1, sub->readRealValues(&direct, &t, 1));
  EXPECT_EQ(vexo_make_time_quality(1, 0), direct.time_quality);
  int result = 9;
  double v = 1;
  EXPECT_LT(g->writeRealValues(&result, &v, h.data(), 1), 1);
  uint32_t count = 4;
  _vexo_browse_item items[4];
  EXPECT_LT(sub->browseRoot(items, &count), 0);

  // Tags released now cannot have their monitored items deleted at the server; they leave the
  // set but stay alive until the client is deleted, which may still call back with them
  // (ASan sees any use after free in destroy).
  LogLevel level(0);
  vexo_test::LogCapture log;
  double_tag = nullptr;
  g->clearTags();
  ASSERT_TRUE(waitFor([&] { return log.contains("Removing unreferenced tag|2|Plant.Double"); }));
  EXPECT_TRUE(log.contains("Removing unreferenced tag|2|Plant.Counter"));
  sub->destroy();
  EXPECT_TRUE(log.contains("Destroying data source UA|1"));
}

TEST_F(SourceTest, CutShortBrowsesKeepWorking) {
  SourcePtr s = start(100);
  ASSERT_TRUE(s);
  // The server keeps at most 5 continuation points per session; each cut-short browse leaves
  // one unless it is released.
  for (int i = 0; i < 8; ++i) {
    _vexo_browse_item items[2];
    uint32_t count = 2;
    ASSERT_EQ(2, s->browse(items, &count, ua::kNs, ua::kFolder)) << i;
    EXPECT_EQ(2u, count);
  }
  uint32_t count = 0;
  EXPECT_EQ(ua::kFolderChildren, s->browse(nullptr, &count, ua::kNs, ua::kFolder));
  EXPECT_EQ(static_cast<uint32_t>(ua::kFolderChildren), count);
  EXPECT_EQ(static_cast<int>(0x8101000Eu), s->browse(nullptr, nullptr, ua::kNs, ua::kFolder));
}

}  // namespace
