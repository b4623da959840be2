// The C interface while its servers die under load: eight host threads read and write through
// subscription, sync-read and polling groups, both bundled servers are killed, and every call
// must come back within 2 s, no read may report a good quality once the sources know the loss,
// and every destroy must return.
#include "libvexo/libvexo.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
using Clock = std::chrono::steady_clock;

uint8_t qualityOf(uint64_t tq) { return static_cast<uint8_t>(tq >> 48); }

_vexo_tag tag(const char* id) { return _vexo_tag{VEXO_DATATYPE_NUMBER, ua::kNs, id}; }

// Longest call seen, in milliseconds; any thread.
class Longest {
 public:
  template <class F>
  auto time(F&& f) {
    Clock::time_point start = Clock::now();
    auto result = f();
    long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    long seen = max_.load();
    while (ms > seen && !max_.compare_exchange_weak(seen, ms)) {
    }
    return result;
  }
  long max() const { return max_.load(); }

 private:
  std::atomic<long> max_{0};
};

TEST(ServerLossTest, EightThreadsSeeNoGoodValueAndNoLongCallOnceTheServerIsKilled) {
  UaServerProcess server;
  UaServerProcess refusing(UaServerProcess::Mode::kRefuseSubscriptions);
  ASSERT_TRUE(server.started()) << server.error();
  ASSERT_TRUE(refusing.started()) << refusing.error();
  int64_t instance = vexo_instance_create();
  ASSERT_GE(instance, 0);

  // Subscription, sync-read (no cache span, so every read goes to the server) and polling.
  int64_t sources[3] = {
      vexo_test::create_source(instance, server.url(), 100),
      vexo_test::create_source(instance, server.url(), 0),
      vexo_test::create_source(instance, refusing.url(), 100),
  };
  for (int64_t s : sources) ASSERT_GE(s, 0);
  vexo_source_set_sync_cache_msec(sources[1], 0);
  _vexo_tag tags[3] = {tag(ua::kCounter), tag(ua::kDouble), tag(ua::kFolderTemperature)};
  int64_t groups[3];
  int64_t handles[3][3];
  for (int k = 0; k < 3; ++k) {
    groups[k] = vexo_group_create(sources[k], nullptr);
    ASSERT_GE(groups[k], 0);
    ASSERT_EQ(3, vexo_group_subscribe(groups[k], handles[k], tags, 3));
  }
  // Every group answers good values before the loss (polling after its first period).
  for (int k = 0; k < 3; ++k) {
    EXPECT_TRUE(waitFor([&] {
      _vexo_real v[3];
      if (vexo_group_readvalues(groups[k], v, handles[k], 3) != 3) return false;
      return std::all_of(v, v + 3, [](const _vexo_real& r) { return vexo_is_good_quality(qualityOf(r.time_quality)); });
    })) << "group " << k;
  }

  Longest longest;
  std::atomic<bool> lost{false};
  std::atomic<bool> done{false};
  std::atomic<int> calls{0};
  std::atomic<int> calls_after_loss{0};
  std::atomic<int> good_after_loss{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; !done.load(); ++round) {
        const int k = (t + round) % 3;
        const bool after_loss = lost.load();  // taken before the call starts
        _vexo_real values[3];
        int n = longest.time([&] { return vexo_group_readvalues(groups[k], values, handles[k], 3); });
        if (after_loss) {
          ++calls_after_loss;
          for (int i = 0; i < 3 && n > 0; ++i)
            if (vexo_is_good_quality(qualityOf(values[i].time_quality))) ++good_after_loss;
        }
        if (t % 2 == 1) {
          int results[1];
          double value = 20.5;
          longest.time([&] { return vexo_group_writevalues(groups[k], results, &value, &handles[k][2], 1); });
        }
        if (t == 0) longest.time([&] { return vexo_source_valid(sources[round % 3]); });
        ++calls;
      }
    });
  }
  // A few seconds of load in all: some before the kill, more once the loss is known.
  EXPECT_TRUE(waitFor([&] { return calls.load() >= 200; }, 10000));
  ASSERT_EQ(0, kill(server.pid(), SIGKILL));
  ASSERT_EQ(0, kill(refusing.pid(), SIGKILL));
  EXPECT_EQ(128 + SIGKILL, server.stop());
  EXPECT_EQ(128 + SIGKILL, refusing.stop());
  EXPECT_TRUE(waitFor([&] {
    return std::all_of(sources, sources + 3, [](int64_t s) { return vexo_source_valid(s) == 0; });
  }, 10000));
  lost = true;
  EXPECT_TRUE(waitFor([&] { return calls_after_loss.load() >= 200; }, 10000));
  done = true;
  for (auto& th : threads) th.join();

  EXPECT_EQ(0, good_after_loss.load());
  EXPECT_LT(longest.max(), 2000);
  for (int k = 0; k < 3; ++k) {
    longest.time([&] {
      vexo_group_destroy(groups[k]);
      return 0;
    });
    longest.time([&] {
      vexo_source_destroy(sources[k]);
      return 0;
    });
  }
  EXPECT_LT(longest.max(), 2000);
  vexo_instance_destroy(instance);
}

TEST(ServerLossTest, AServerBackOnItsPortIsReadAgain) {
  auto server = std::make_unique<UaServerProcess>();
  ASSERT_TRUE(server->started()) << server->error();
  const uint16_t port = server->port();
  const std::string url = server->url();
  int64_t instance = vexo_instance_create();
  int64_t sources[2] = {vexo_test::create_source(instance, url, 100), vexo_test::create_source(instance, url, 0)};
  _vexo_tag t = tag(ua::kDouble);
  int64_t groups[2];
  int64_t handles[2];
  for (int k = 0; k < 2; ++k) {
    ASSERT_GE(sources[k], 0);
    groups[k] = vexo_group_create(sources[k], nullptr);
    ASSERT_EQ(1, vexo_group_subscribe(groups[k], &handles[k], &t, 1));
  }
  vexo_source_set_sync_cache_msec(sources[1], 0);
  auto quality = [&](int k) {
    _vexo_real v{0, 0};
    int n = vexo_group_readvalues(groups[k], &v, &handles[k], 1);
    return n == 1 ? static_cast<int>(qualityOf(v.time_quality)) : n;
  };
  for (int k = 0; k < 2; ++k) EXPECT_TRUE(waitFor([&] { return quality(k) == 0xC0; })) << k;

  ASSERT_EQ(0, kill(server->pid(), SIGKILL));
  EXPECT_EQ(128 + SIGKILL, server->stop());
  for (int k = 0; k < 2; ++k) EXPECT_TRUE(waitFor([&] { return vexo_source_valid(sources[k]) == 0; })) << k;
  EXPECT_EQ(0x80, quality(0));
  EXPECT_LT(quality(1), 0);

  server = std::make_unique<UaServerProcess>(UaServerProcess::Mode::kNormal, port);
  ASSERT_TRUE(server->started()) << server->error();
  for (int k = 0; k < 2; ++k) {
    EXPECT_TRUE(waitFor([&] { return vexo_source_valid(sources[k]) == 1; })) << k;
    EXPECT_TRUE(waitFor([&] { return quality(k) != 0x80 && quality(k) >= 0; })) << k;
  }
  EXPECT_EQ(0xC0, quality(1));
  for (int k = 0; k < 2; ++k) {
    vexo_group_destroy(groups[k]);
    vexo_source_destroy(sources[k]);
  }
  vexo_instance_destroy(instance);
}

}  // namespace
