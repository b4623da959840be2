// The C interface while its servers die under load: eight host threads read and write through
// subscription, sync-read and polling groups, both bundled servers are killed, and once they are
// gone no call may wait on the network, no read may report a good quality once the sources know
// the loss, and every destroy must return. Servers that come back on their ports are read again
// in every mode.
#include "libvexo/libvexo.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>

#include "qel/qel_singleton.h"
#include "qel/qel_task.h"
#include "qel/qel_time.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/ua_relay.h"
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
    note(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
    return result;
  }
  void note(long ms) {
    long seen = max_.load();
    while (ms > seen && !max_.compare_exchange_weak(seen, ms)) {
    }
  }
  long max() const { return max_.load(); }

 private:
  std::atomic<long> max_{0};
};

// Nanoseconds each thread of this process has run or waited runnable for a processor, by thread
// id: the first two fields of its /proc/self/task/<tid>/schedstat. Empty when the kernel keeps none.
std::map<int, long long> threadBusyNs() {
  std::map<int, long long> busy;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return busy;
  while (struct dirent* e = readdir(dir)) {
    int tid = atoi(e->d_name);
    if (tid <= 0) continue;
    char path[300];
    snprintf(path, sizeof(path), "/proc/self/task/%s/schedstat", e->d_name);
    FILE* f = fopen(path, "r");
    if (!f) continue;  // the thread has ended meanwhile
    unsigned long long run = 0, delay = 0;
    if (fscanf(f, "%llu %llu", &run, &delay) == 2) busy[tid] = static_cast<long long>(run + delay);
    fclose(f);
  }
  closedir(dir);
  return busy;
}

// What the threads ran or waited runnable since the snapshot start, thread by thread: a thread
// that began meanwhile counts whole, one that ended (or whose entry could not be read) counts
// nothing. A difference of two process-wide sums would lose the whole past run time of a thread
// that ended during the call and read such a call as idle from end to end.
long long busyNsSince(const std::map<int, long long>& start) {
  long long sum = 0;
  for (const auto& now : threadBusyNs()) {
    auto before = start.find(now.first);
    sum += std::max(0LL, now.second - (before == start.end() ? 0 : before->second));
  }
  return sum;
}

// How long a call waited on something other than a processor, in milliseconds. A call that waits
// on the network (a connection attempt, a request to a lost server) waits out one of the library's
// time-outs while its source's worker sleeps in the client library, and the host threads soon all
// sleep behind it on that source's queue. A call that is slow because the machine is busy waits
// while threads of this process (the worker, a host thread holding a group's lock, the caller
// itself) run or wait runnable, which the kernel accounts per thread. So the wall time of the call
// less what the process's threads ran or waited for a processor meanwhile leaves a wait on the
// network whole and takes out descheduling. What is left also holds a thread's wait on a busy disk
// (a log line written while the journal commits: the log's lock makes every thread that logs, a
// source's worker among them, wait behind it); BlockedThreadSampler takes that out.
class IdleClock {
 public:
  template <class F>
  auto time(F&& f, long* idle_ms) {
    Clock::time_point start = Clock::now();
    const std::map<int, long long> busy_start = threadBusyNs();
    auto result = f();
    long long busy = busyNsSince(busy_start);
    long long wall = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    *idle_ms = static_cast<long>(std::max(0LL, wall - busy) / 1000000);
    return result;
  }
};

// What the threads of this process are blocked in, sampled every 2 ms from a thread of its own
// while started: state, system call and, for a call on a file descriptor, what the descriptor is
// (a socket, a log file). A call that misses its bound is reported with the samples of its span,
// so that the failure says on what it waited. A thread in uninterruptible sleep (state D) waits
// on the disk (a log line written while the file system's journal commits or dirty pages are
// throttled, a page read back in), never on the network, where a thread sleeps interruptibly: the
// time during which one did is told apart.
class BlockedThreadSampler {
 public:
  ~BlockedThreadSampler() { stop(); }
  void start() {
    running_ = true;
    thread_ = std::thread([this] {
      while (running_.load()) {
        sampleOnce();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  // Milliseconds of [from, to] between two consecutive samples that each saw a thread of this
  // process in uninterruptible sleep.
  long diskBlockedMs(Clock::time_point from, Clock::time_point to) const {
    std::lock_guard<std::mutex> lock(mutex_);
    long long ns = 0;
    for (size_t i = 1; i < rounds_.size(); ++i) {
      if (!rounds_[i - 1].disk || !rounds_[i].disk) continue;
      Clock::time_point a = std::max(rounds_[i - 1].at, from);
      Clock::time_point b = std::min(rounds_[i].at, to);
      if (b > a) ns += std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
    }
    return static_cast<long>(ns / 1000000);
  }
  // Per thread, how often each blocked state was seen between from and to.
  std::string during(Clock::time_point from, Clock::time_point to) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, int> seen;
    int rounds = 0;
    Clock::time_point last{};
    for (const Sample& x : samples_) {
      if (x.at < from || x.at > to) continue;
      if (x.at != last) ++rounds, last = x.at;
      ++seen["thread " + std::to_string(x.tid) + " (" + x.name + "): " + x.what];
    }
    std::string text = std::to_string(rounds) + " samples\n";
    for (const auto& e : seen) text += "  " + e.first + " x" + std::to_string(e.second) + "\n";
    return text;
  }

 private:
  struct Round {
    Clock::time_point at;
    bool disk;  // a thread was in uninterruptible sleep
  };
  struct Sample {
    Clock::time_point at;
    int tid;
    std::string name;
    std::string what;
  };
  static std::string readFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return "";
    char buf[512];
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = 0;
    std::string text(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }
  void sampleOnce() {
    const Clock::time_point at = Clock::now();
    std::vector<Sample> now;
    bool disk = false;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return;
    while (struct dirent* e = readdir(dir)) {
      int tid = atoi(e->d_name);
      if (tid <= 0) continue;
      const std::string base = std::string("/proc/self/task/") + e->d_name;
      std::string stat = readFile(base + "/stat");
      size_t paren = stat.rfind(')');
      if (paren == std::string::npos || paren + 2 >= stat.size()) continue;
      char state = stat[paren + 2];
      if (state != 'S' && state != 'D') continue;
      if (state == 'D') disk = true;
      std::string call = readFile(base + "/syscall");
      long nr = -1;
      unsigned long fd = 0;
      if (sscanf(call.c_str(), "%ld %lx", &nr, &fd) < 1) nr = -1;
      // Waits for another thread of this process (futex) are accounted by its running.
      if (nr == 202) continue;
      std::string what = std::string(1, state) + " syscall " + std::to_string(nr);
      if (nr == 0 || nr == 1 || nr == 7 || nr == 20 || nr == 74 || nr == 232 || nr == 281 || nr == 44 ||
          nr == 45 || nr == 46 || nr == 47) {
        char target[256] = {0};
        std::string link = "/proc/self/fd/" + std::to_string(fd);
        ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        what += " fd " + std::to_string(fd) + " " + (n > 0 ? std::string(target, n) : std::string("?"));
      }
      now.push_back(Sample{at, tid, readFile(base + "/comm"), what});
    }
    closedir(dir);
    std::lock_guard<std::mutex> lock(mutex_);
    rounds_.push_back(Round{at, disk});
    for (auto& x : now) samples_.push_back(std::move(x));
  }

  std::atomic<bool> running_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Round> rounds_;    // under mutex_
  std::vector<Sample> samples_;  // under mutex_
};

// A call whose idle time missed the bound: which, on which host thread, and its span.
struct SlowCall {
  std::string call;
  int thread;
  long wall_ms;
  long idle_ms;
  long disk_ms;
  Clock::time_point from;
  Clock::time_point to;
};

TEST(ServerLossTest, EightThreadsSeeNoGoodValueAndNoLongCallOnceTheServerIsKilled) {
  UaServerProcess server;
  UaServerProcess refusing(UaServerProcess::Mode::kRefuseSubscriptions);
  ASSERT_TRUE(server.started()) << server.error();
  ASSERT_TRUE(refusing.started()) << refusing.error();
  ASSERT_FALSE(threadBusyNs().empty()) << "the kernel keeps no scheduler statistics per thread";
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

  // The time-out these sources give a request or a connection on the network (a 100 ms or 0 ms
  // sampling period): a call that waits one out is idle at least that long.
  const long kLibraryTimeoutMs = 200;
  // Before the kill a call waits on a live server, whose share of a busy machine is not this
  // process's to account for; those calls need only come back.
  const long kReturnMs = 60000;
  Longest longest;
  Longest longest_idle;
  IdleClock idle_clock;
  std::atomic<bool> killed{false};
  std::atomic<bool> lost{false};
  std::atomic<bool> done{false};
  std::atomic<int> calls{0};
  std::atomic<int> calls_after_loss{0};
  std::atomic<int> good_after_loss{0};
  BlockedThreadSampler sampler;
  std::mutex slow_mutex;
  std::vector<SlowCall> slow_calls;  // under slow_mutex
  // The idle time of a call less its waits on the disk is what it waited on the network.
  auto noteIdle = [&](const char* call, int thread, Clock::time_point from, long idle_ms) {
    if (idle_ms < kLibraryTimeoutMs) {
      longest_idle.note(idle_ms);
      return;
    }
    const Clock::time_point to = Clock::now();
    const long disk_ms = sampler.diskBlockedMs(from, to);
    longest_idle.note(std::max(0L, idle_ms - disk_ms));
    long wall_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
    std::lock_guard<std::mutex> lock(slow_mutex);
    slow_calls.push_back(SlowCall{call, thread, wall_ms, idle_ms, disk_ms, from, to});
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Once both servers are gone (taken before the call starts), a call is timed for idle waits.
      auto timed = [&](const char* call, auto&& f) {
        if (!killed.load()) return longest.time(f);
        long idle_ms = 0;
        const Clock::time_point from = Clock::now();
        auto result = longest.time([&] { return idle_clock.time(f, &idle_ms); });
        noteIdle(call, t, from, idle_ms);
        return result;
      };
      for (int round = 0; !done.load(); ++round) {
        const int k = (t + round) % 3;
        const bool after_loss = lost.load();  // taken before the call starts
        _vexo_real values[3];
        int n = timed("vexo_group_readvalues", [&] { return vexo_group_readvalues(groups[k], values, handles[k], 3); });
        if (after_loss) {
          ++calls_after_loss;
          for (int i = 0; i < 3 && n > 0; ++i)
            if (vexo_is_good_quality(qualityOf(values[i].time_quality))) ++good_after_loss;
        }
        if (t % 2 == 1) {
          int results[1];
          double value = 20.5;
          timed("vexo_group_writevalues",
                [&] { return vexo_group_writevalues(groups[k], results, &value, &handles[k][2], 1); });
        }
        if (t == 0) timed("vexo_source_valid", [&] { return vexo_source_valid(sources[round % 3]); });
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
  sampler.start();
  killed = true;
  EXPECT_TRUE(waitFor([&] {
    return std::all_of(sources, sources + 3, [](int64_t s) { return vexo_source_valid(s) == 0; });
  }, 10000));
  lost = true;
  // Long enough for every source to begin a few new connections (one a second) under the calls.
  const Clock::time_point loss_known = Clock::now();
  EXPECT_TRUE(waitFor([&] { return calls_after_loss.load() >= 200 && Clock::now() - loss_known >= std::chrono::seconds(3); }, 20000));
  done = true;
  for (auto& th : threads) th.join();

  EXPECT_EQ(0, good_after_loss.load());
  EXPECT_LT(longest.max(), kReturnMs);
  EXPECT_LT(longest_idle.max(), kLibraryTimeoutMs);
  for (int k = 0; k < 3; ++k) {
    long idle_ms = 0;
    Clock::time_point from = Clock::now();
    longest.time([&] {
      return idle_clock.time([&] {
        vexo_group_destroy(groups[k]);
        return 0;
      }, &idle_ms);
    });
    noteIdle("vexo_group_destroy", -1, from, idle_ms);
    from = Clock::now();
    longest.time([&] {
      return idle_clock.time([&] {
        vexo_source_destroy(sources[k]);
        return 0;
      }, &idle_ms);
    });
    noteIdle("vexo_source_destroy", -1, from, idle_ms);
  }
  sampler.stop();
  EXPECT_LT(longest.max(), kReturnMs);
  EXPECT_LT(longest_idle.max(), kLibraryTimeoutMs);
  // Every call that was idle that long, whether on the network or on the disk, is told.
  for (const SlowCall& c : slow_calls) {
    std::string text = std::string(c.call) + " on host thread " + std::to_string(c.thread) +
                       " (-1: the main one): " + std::to_string(c.wall_ms) + " ms, idle " +
                       std::to_string(c.idle_ms) + " ms, of which on the disk " + std::to_string(c.disk_ms) +
                       " ms; blocked threads meanwhile: " + sampler.during(c.from, c.to);
    if (c.idle_ms - c.disk_ms >= kLibraryTimeoutMs) ADD_FAILURE() << text;
    else printf("%s\n", text.c_str());
  }
  vexo_instance_destroy(instance);
}

// A host's whole life: sources in every mode with a group each, host threads reading and writing
// through them while the groups, the sources and the instance are destroyed, then exit at once, as
// a return from main does: the static destructors run while the library's reactor and workers
// still do. Nothing of a destroyed source may run then.
[[noreturn]] void hostLifeThenExit(const std::string& url) {
  int64_t instance = vexo_instance_create();
  const int sample_msec[3] = {100, 0, 50};
  int64_t sources[3];
  int64_t groups[3];
  int64_t handles[3][3];
  const _vexo_tag tags[3] = {tag(ua::kCounter), tag(ua::kDouble), tag(ua::kFolderTemperature)};
  for (int k = 0; k < 3; ++k) {
    sources[k] = vexo_test::create_source(instance, url, sample_msec[k]);
    groups[k] = vexo_group_create(sources[k], nullptr);
    if (sources[k] < 0 || groups[k] < 0 || vexo_group_subscribe(groups[k], handles[k], tags, 3) != 3) exit(3);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; !stop.load(); ++round, ++calls) {
        const int k = (t + round) % 3;
        _vexo_real values[3];
        vexo_group_readvalues(groups[k], values, handles[k], 3);
        int result;
        double value = 20.5;
        if (t % 2) vexo_group_writevalues(groups[k], &result, &value, &handles[k][2], 1);
        vexo_source_valid(sources[k]);
      }
    });
  }
  waitFor([&] { return calls.load() >= 50; }, 10000);
  for (int k = 0; k < 3; ++k) {
    vexo_group_destroy(groups[k]);
    vexo_source_destroy(sources[k]);
  }
  vexo_instance_destroy(instance);
  stop = true;
  for (auto& th : threads) th.join();
  exit(0);
}

TEST(ServerLossTest, AHostThatExitsRightAfterItsDestroysRunsNothingOfItsSourcesAtExit) {
  UaServerProcess server;
  ASSERT_TRUE(server.started()) << server.error();
  // Each life in a child of its own (a fresh process, as a host's is); a sanitizer report or an
  // assertion at exit ends the child with another status.
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  for (int run = 0; run < 8; ++run)
    EXPECT_EXIT(hostLifeThenExit(server.url()), ::testing::ExitedWithCode(0), "") << "run " << run;
}

// Each server stops (by the signal of the round) and comes back on its own port under its
// sources: a subscription and a sync-read source on the normal server, a polling source on the
// one that refuses subscriptions. Soon after, every tag reads good with a timestamp of the new
// server, and the subscription source has said once that it lost its subscription and once that
// it made a new one.
TEST(ServerLossTest, EveryModeReadsGoodFreshValuesSoonAfterItsServerRestarts) {
  struct Mode {
    const char* name;
    int server;  // index into servers
    int sample_msec;
    bool subscription;
  };
  const Mode modes[] = {
      {"subscription", 0, 200, true},
      {"sync-read", 0, 0, false},
      {"polling", 1, 200, false},
  };
  const UaServerProcess::Mode server_modes[2] = {UaServerProcess::Mode::kNormal,
                                                 UaServerProcess::Mode::kRefuseSubscriptions};
  std::unique_ptr<UaServerProcess> servers[2];
  uint16_t ports[2];
  std::string urls[2];
  for (int s = 0; s < 2; ++s) {
    servers[s] = std::make_unique<UaServerProcess>(server_modes[s]);
    ASSERT_TRUE(servers[s]->started()) << servers[s]->error();
    ports[s] = servers[s]->port();
    urls[s] = servers[s]->url();
  }
  int64_t instance = vexo_instance_create();
  ASSERT_GE(instance, 0);
  int saved_level = 0;
  vexo_get_log_level(&saved_level);
  ASSERT_EQ(0, vexo_set_log_level(2));  // the loss and recovery lines included
  vexo_test::LogCapture log;
  const _vexo_tag tags[3] = {tag(ua::kCounter), tag(ua::kDouble), tag(ua::kFolderTemperature)};
  int64_t sources[3];
  int64_t groups[3];
  int64_t handles[3][3];
  for (int k = 0; k < 3; ++k) {
    sources[k] = vexo_test::create_source(instance, urls[modes[k].server], modes[k].sample_msec);
    ASSERT_GE(sources[k], 0) << modes[k].name;
    groups[k] = vexo_group_create(sources[k], nullptr);
    ASSERT_EQ(3, vexo_group_subscribe(groups[k], handles[k], tags, 3)) << modes[k].name;
  }
  vexo_source_set_sync_cache_msec(sources[1], 0);  // every group read asks the server
  // The group's result, and whether each tag read quality 0xC0 with a time from since_ms on.
  auto allGoodSince = [&](int k, int64_t since_ms, std::string* seen) {
    _vexo_real v[3];
    int n = vexo_group_readvalues(groups[k], v, handles[k], 3);
    *seen = "result " + std::to_string(n);
    bool good = n == 3;
    for (int i = 0; i < 3 && n >= 0; ++i) {
      uint8_t q = qualityOf(v[i].time_quality);
      int64_t ms = static_cast<int64_t>(v[i].time_quality & 0xFFFFFFFFFFFFull);
      *seen += ", quality " + std::to_string(q) + " time " + std::to_string(ms);
      good = good && q == 0xC0 && ms >= since_ms;
    }
    return good;
  };
  std::string seen;
  for (int k = 0; k < 3; ++k)
    EXPECT_TRUE(waitFor([&] { return allGoodSince(k, 0, &seen); })) << modes[k].name << ": " << seen;

  for (int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal == SIGKILL ? "SIGKILL" : "SIGTERM");
    log.clear();
    for (auto& server : servers) {
      ASSERT_EQ(0, kill(server->pid(), signal));
      EXPECT_EQ(signal == SIGKILL ? 128 + SIGKILL : 0, server->stop());
    }
    for (int k = 0; k < 3; ++k) {
      EXPECT_TRUE(waitFor([&] { return vexo_source_valid(sources[k]) == 0; })) << modes[k].name;
      // Without the server a subscription group reports no good value, the others fail.
      if (modes[k].subscription) {
        _vexo_real v[3];
        EXPECT_EQ(3, vexo_group_readvalues(groups[k], v, handles[k], 3));
        for (const _vexo_real& r : v) EXPECT_FALSE(vexo_is_good_quality(qualityOf(r.time_quality)));
      } else {
        _vexo_real v[3];
        EXPECT_TRUE(waitFor([&] { return vexo_group_readvalues(groups[k], v, handles[k], 3) < 0; }))
            << modes[k].name;
      }
    }

    // Values the old servers gave are older than this.
    const int64_t restart_ms = qel_timestamp_now() / 1000;
    for (int s = 0; s < 2; ++s) {
      servers[s] = std::make_unique<UaServerProcess>(server_modes[s], ports[s]);
      ASSERT_TRUE(servers[s]->started()) << servers[s]->error();
    }
    const Clock::time_point restarted = Clock::now();
    const int kRecoveryMs = 5000;
    auto left_ms = [&] {
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - restarted).count();
      return static_cast<int>(std::max<long long>(0, kRecoveryMs - spent));
    };
    for (int k = 0; k < 3; ++k) {
      EXPECT_TRUE(waitFor([&] { return allGoodSince(k, restart_ms, &seen); }, left_ms()))
          << modes[k].name << " since " << restart_ms << ": " << seen;
      EXPECT_EQ(1, vexo_source_valid(sources[k])) << modes[k].name;
    }
    // A monitored item may still fail on its own (a request timed out on a busy machine) and be
    // retried; none may fail for want of the subscription.
    std::string lines;
    int items_without_subscription = 0;
    for (const std::string& line : log.lines()) {
      const bool item = line.find("Failed to create monitored item") != std::string::npos;
      if (item && (line.find("BadSubscriptionIdInvalid") != std::string::npos ||
                   line.find("BadNoSubscription") != std::string::npos))
        ++items_without_subscription;
      if (item || line.find("OPC UA subscription") != std::string::npos) lines += line;
    }
    EXPECT_EQ(1u, log.count("OPC UA subscription lost, subscription:")) << lines;
    EXPECT_EQ(1u, log.count("OPC UA subscription remade, subscription:")) << lines;
    EXPECT_EQ(0, items_without_subscription) << lines;
  }

  for (int k = 0; k < 3; ++k) {
    vexo_group_destroy(groups[k]);
    vexo_source_destroy(sources[k]);
  }
  vexo_instance_destroy(instance);
  vexo_set_log_level(saved_level);
}

// Keeps errno at EAGAIN on each of the library's workers, as the program's other tasks on them
// leave it when they end on a non-blocking call that would have blocked (the workers are the
// framework's shared scheduler): while started, every 5 ms each worker reads an empty
// non-blocking socket. The socket is closed by the last task that holds it.
class WorkersLeftWithEagain {
 public:
  ~WorkersLeftWithEagain() { stop(); }
  bool start() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return false;
    auto pair = std::shared_ptr<int>(new int[2]{fds[0], fds[1]}, [](int* p) {
      close(p[0]);
      close(p[1]);
      delete[] p;
    });
    qel::SmartPtr<qel::Scheduler> scheduler(qel::Singleton<qel::Scheduler, qel::Mutex>::instance());
    const int workers = scheduler->getWorkerCount();
    if (workers <= 0) return false;
    running_ = true;
    thread_ = std::thread([this, scheduler, workers, pair] {
      while (running_.load()) {
        for (int w = 0; w < workers; ++w)
          scheduler->performExclusive(vexo_test::fn_task("eagain", [pair] {
            char c;
            recv(pair.get()[0], &c, 1, 0);
          }), w);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    return true;
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> running_{false};
  std::thread thread_;
};

// A listener on a port of 127.0.0.1 that takes connections and never says a word, as a server
// that hangs in the middle of its handshakes. The connections it took stay open until it goes;
// the servers the test starts meanwhile inherit none of them.
class SilentListener {
 public:
  explicit SilentListener(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd_, 16) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~SilentListener() {
    closeListener();
    for (int c : taken_) close(c);
  }
  bool listening() const { return fd_ >= 0; }
  // Takes what waits to be accepted: the number of connections taken in all.
  size_t take() {
    if (fd_ >= 0)
      for (int c; (c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) taken_.push_back(c);
    return taken_.size();
  }
  // Takes what waits (so that closing the listener resets none of it), then stops listening.
  // The number of connections taken in all.
  size_t closeListener() {
    take();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return taken_.size();
  }

 private:
  int fd_ = -1;
  std::vector<int> taken_;
};

// How a server goes in a row of the tables below, and for how long.
enum class How { kStops, kDies, kHangs, kDiesAndItsPortAnswersNothing };
struct Going {
  const char* name;
  How how;
  int gone_ms;  // from the server's end (its hanging) to the new server's start
  int rounds;
};

// A subscription source sees its server go as each row says, round after round, while the
// library's workers also run other tasks of the program (see above); the server comes back on
// its port each time. While it is gone, no value may read good later than not_good_after_ms
// after its end (a row whose server is gone for less is not judged there); once it is back,
// every value reads good again, with a time of the new server, within back_within_ms.
void watchGoings(const Going* goings, size_t n, int sample_msec, long not_good_after_ms, int back_within_ms) {
  auto server = std::make_unique<UaServerProcess>();
  ASSERT_TRUE(server->started()) << server->error();
  const uint16_t port = server->port();
  int64_t instance = vexo_instance_create();
  ASSERT_GE(instance, 0);
  int64_t source = vexo_test::create_source(instance, server->url(), sample_msec);
  ASSERT_GE(source, 0);
  int64_t group = vexo_group_create(source, nullptr);
  const _vexo_tag tags[3] = {tag(ua::kCounter), tag(ua::kDouble), tag(ua::kFolderTemperature)};
  int64_t handles[3];
  ASSERT_EQ(3, vexo_group_subscribe(group, handles, tags, 3));
  WorkersLeftWithEagain neighbour;
  ASSERT_TRUE(neighbour.start());
  // Whether any tag read good; whether every tag read good with a time from since_ms on.
  bool any_good = false;
  std::string seen;
  auto read = [&](int64_t since_ms) {
    _vexo_real v[3];
    int n = vexo_group_readvalues(group, v, handles, 3);
    seen = "result " + std::to_string(n);
    any_good = false;
    bool fresh = n == 3;
    for (int i = 0; i < 3 && n >= 0; ++i) {
      uint8_t q = qualityOf(v[i].time_quality);
      int64_t ms = static_cast<int64_t>(v[i].time_quality & 0xFFFFFFFFFFFFull);
      seen += ", quality " + std::to_string(q) + " time " + std::to_string(ms);
      any_good = any_good || vexo_is_good_quality(q);
      fresh = fresh && q == 0xC0 && ms >= since_ms;
    }
    return fresh;
  };
  int64_t since_ms = 0;
  for (const Going* going = goings; going != goings + n; ++going) {
    for (int round = 0; round < going->rounds; ++round) {
      SCOPED_TRACE(std::string(going->name) + ", round " + std::to_string(round));
      ASSERT_TRUE(waitFor([&] { return read(since_ms); }, back_within_ms))
          << "no fresh good values since " << since_ms << ": " << seen;
      const int signal = going->how == How::kStops ? SIGTERM : going->how == How::kHangs ? SIGSTOP : SIGKILL;
      ASSERT_EQ(0, kill(server->pid(), signal));
      if (going->how != How::kHangs) server->stop();
      const Clock::time_point gone = Clock::now();
      std::unique_ptr<SilentListener> silent;
      if (going->how == How::kDiesAndItsPortAnswersNothing) {
        silent = std::make_unique<SilentListener>(port);
        ASSERT_TRUE(silent->listening());
      }
      auto since_gone = [&] {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - gone).count());
      };
      long last_good_ms = -1;
      while (since_gone() < going->gone_ms) {
        const long at = since_gone();
        read(0);
        if (any_good) last_good_ms = at;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (not_good_after_ms < going->gone_ms) {
        EXPECT_LE(last_good_ms, not_good_after_ms) << "a value still read good " << last_good_ms
                                                   << " ms after the server went";
      }
      if (going->how == How::kHangs) {
        ASSERT_EQ(0, kill(server->pid(), SIGKILL));
        EXPECT_EQ(128 + SIGKILL, server->stop());
      }
      if (silent) {
        EXPECT_GE(silent->closeListener(), 1u) << "the source tried no connection meanwhile";
      }
      since_ms = qel_timestamp_now() / 1000;  // values of the gone server are older
      server = std::make_unique<UaServerProcess>(UaServerProcess::Mode::kNormal, port);
      ASSERT_TRUE(server->started()) << server->error();
      // The connections the silent listener took stay open until the values are back.
      if (silent) {
        EXPECT_TRUE(waitFor([&] { return read(since_ms); }, back_within_ms))
            << "no fresh good values since " << since_ms << ": " << seen;
      }
    }
  }
  EXPECT_TRUE(waitFor([&] { return read(since_ms); }, back_within_ms))
      << "no fresh good values since " << since_ms << ": " << seen;
  neighbour.stop();
  vexo_group_destroy(group);
  vexo_source_destroy(source);
  vexo_instance_destroy(instance);
}

// A server that ends its connection (stopped, or killed: the system sends its FIN) is known
// within two of the source's 100 ms ticks, long before the subscription's silence would tell (500 ms x 10
// keep-alives + the 250 ms request time-out); once it is back, the source reconnects within a
// second and remakes the subscription within a period.
TEST(ServerLossTest, ASubscriptionSeesItsServerEndTheConnectionAtOnceAndIsRemadeWhenItComesBack) {
  const Going goings[] = {
      {"stops, back at once", How::kStops, 300, 2},
      {"stops for longer", How::kStops, 4000, 1},
      {"dies, back at once", How::kDies, 300, 2},
      {"dies for longer", How::kDies, 4000, 1},
  };
  // Room for a loaded machine on the ticks.
  watchGoings(goings, sizeof(goings) / sizeof(goings[0]), 500, 3000, 20000);
}

// A server that hangs says nothing: the client library reports the subscription silent after the
// revised publishing interval x 10 keep-alives + the request time-out (100 ms x 10 + 200 ms),
// checked once a second; the source asks the server a question, which goes unanswered for as
// long again, and closes the connection at its next 100 ms tick: no value reads good 3.6 s after
// the server hung. A reconnection that a listener takes and never answers is abandoned after the
// same bound and begun anew, so the source finds the new server.
TEST(ServerLossTest, ASubscriptionThatStopsDeliveringIsNoticedWhateverTheConnectionSays) {
  const Going goings[] = {
      {"hangs, then killed", How::kHangs, 8000, 2},
      {"dies, its port taken by a listener that answers nothing", How::kDiesAndItsPortAnswersNothing, 3000, 1},
  };
  // Twice the bound: room for a loaded machine.
  watchGoings(goings, sizeof(goings) / sizeof(goings[0]), 100, 2 * 3600, 20000);
}

// A source with many monitored items lets them go in each state its server can leave it in: the
// server hangs while the session still looks alive (the group goes first, or the source goes with
// it), the source reconnects to a port that takes connections and answers nothing, or to a port
// where nothing listens. Letting go waits out at most a few request time-outs (200 ms here), not
// one per item: the source answers (and knows the hung server gone) within its silence bound,
// and its destroy returns promptly.
TEST(ServerLossTest, ManyMonitoredItemsAreLetGoPromptlyWhateverStateTheServerLeftTheSourceIn) {
  enum class State { kHangs, kHangsAndTheGroupGoes, kReconnectsToSilence, kReconnectsToNothing };
  struct Case {
    const char* name;
    State state;
  };
  const Case cases[] = {
      {"the server hangs", State::kHangs},
      {"the server hangs, then the group goes", State::kHangsAndTheGroupGoes},
      {"reconnecting to a port that answers nothing", State::kReconnectsToSilence},
      {"reconnecting to a port where nothing listens", State::kReconnectsToNothing},
  };
  const int kTags = 200;
  // To know a hung server gone: (100 ms x 10 + 200 ms) until the client library's report, its
  // check's second and a tick, as long again for the unanswered question, all twice over. To let
  // go: a few 200 ms request time-outs, where 200 items x 200 ms would be 40 s.
  const long kNoticedWithinMs = 2 * (2 * 1200 + 1200);
  const long kWithinMs = 5000;
  std::vector<std::string> ids;
  std::vector<_vexo_tag> tags;
  for (int i = 0; i < kTags; ++i) {
    char id[32];
    snprintf(id, sizeof(id), "Bulk.%04d", i);
    ids.push_back(id);
  }
  for (const std::string& id : ids) tags.push_back(_vexo_tag{VEXO_DATATYPE_NUMBER, ua::kNs, id.c_str()});
  int64_t instance = vexo_instance_create();
  ASSERT_GE(instance, 0);
  auto ms_since = [](Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UaServerProcess server(UaServerProcess::Mode::kBulk);
    ASSERT_TRUE(server.started()) << server.error();
    int64_t source = vexo_test::create_source(instance, server.url(), 100);
    ASSERT_GE(source, 0);
    int64_t group = vexo_group_create(source, nullptr);
    std::vector<int64_t> handles(kTags);
    ASSERT_EQ(kTags, vexo_group_subscribe(group, handles.data(), tags.data(), kTags));
    std::unique_ptr<SilentListener> silent;
    const bool hangs = c.state == State::kHangs || c.state == State::kHangsAndTheGroupGoes;
    if (hangs) {
      ASSERT_EQ(0, kill(server.pid(), SIGSTOP));
    } else {
      const uint16_t port = server.port();
      ASSERT_EQ(0, kill(server.pid(), SIGKILL));
      EXPECT_EQ(128 + SIGKILL, server.stop());
      EXPECT_TRUE(waitFor([&] { return vexo_source_valid(source) == 0; }));
      if (c.state == State::kReconnectsToSilence) {
        silent = std::make_unique<SilentListener>(port);
        ASSERT_TRUE(silent->listening());
        EXPECT_TRUE(waitFor([&] { return silent->take() >= 1; })) << "the source tried no connection";
      }
    }
    if (c.state == State::kHangsAndTheGroupGoes) {
      // The next period drops the 200 tags that no group holds any more.
      const Clock::time_point start = Clock::now();
      vexo_group_destroy(group);
      EXPECT_TRUE(waitFor([&] { return vexo_source_valid(source) == 0; }, 60000));
      EXPECT_LT(ms_since(start), kNoticedWithinMs) << "to know the hung server gone";
    }
    const Clock::time_point start = Clock::now();
    if (c.state != State::kHangsAndTheGroupGoes) vexo_group_destroy(group);
    vexo_source_destroy(source);
    EXPECT_LT(ms_since(start), kWithinMs) << "to destroy the source";
    if (hangs) {
      ASSERT_EQ(0, kill(server.pid(), SIGKILL));
      EXPECT_EQ(128 + SIGKILL, server.stop());
    }
  }
  vexo_instance_destroy(instance);
}

// A second session on the server that takes over every subscription it may (ids 1 to 64 are
// tried: the test server numbers them from 1): the sessions that made them stay active without
// them. The session is kept open and the subscriptions with it: the server's library frees a
// transferred subscription's sampling list early and would write to it when the new session
// deleted them. The number taken, or -1 when the session or the service failed.
class SubscriptionThief {
 public:
  SubscriptionThief() : client_(UA_Client_new()) {
    UA_ClientConfig_setDefault(UA_Client_getConfig(client_));
    UA_Client_getConfig(client_)->timeout = 10000;
  }
  ~SubscriptionThief() { UA_Client_delete(client_); }

  int takeAll(const std::string& url) {
    if (UA_Client_connect(client_, url.c_str()) != UA_STATUSCODE_GOOD) return -1;
    std::vector<UA_UInt32> ids(64);
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<UA_UInt32>(i + 1);
    UA_TransferSubscriptionsRequest request;
    UA_TransferSubscriptionsRequest_init(&request);
    request.subscriptionIds = ids.data();
    request.subscriptionIdsSize = ids.size();
    UA_TransferSubscriptionsResponse response;
    __UA_Client_Service(client_, &request, &UA_TYPES[UA_TYPES_TRANSFERSUBSCRIPTIONSREQUEST], &response,
                        &UA_TYPES[UA_TYPES_TRANSFERSUBSCRIPTIONSRESPONSE]);
    int taken = -1;
    if (response.responseHeader.serviceResult == UA_STATUSCODE_GOOD) {
      taken = 0;
      for (size_t i = 0; i < response.resultsSize; ++i)
        if (response.results[i].statusCode == UA_STATUSCODE_GOOD) ++taken;
    }
    UA_TransferSubscriptionsResponse_clear(&response);
    return taken;
  }

  // Writes a Double to a node of the test namespace; the server stamps it with its time.
  bool write(const char* id, double value) {
    UA_Variant v;
    UA_Variant_setScalar(&v, &value, &UA_TYPES[UA_TYPES_DOUBLE]);
    return UA_Client_writeValueAttribute(client_, UA_NODEID_STRING(ua::kNs, const_cast<char*>(id)), &v) ==
           UA_STATUSCODE_GOOD;
  }

 private:
  UA_Client* client_;
};

// Another session takes the source's live subscription over while the source's own session stays
// active. The source treats it as lost, as after a restart: soon no tag reads good with a value
// from before (frozen), then every tag reads good with a fresh time from a remade subscription;
// one line says the subscription was lost, one that it was remade, and the client library stops
// reporting publish requests refused for want of a subscription.
TEST(ServerLossTest, ASubscriptionTakenAwayWhileTheSessionLivesIsRemade) {
  UaServerProcess server;
  ASSERT_TRUE(server.started()) << server.error();
  int64_t instance = vexo_instance_create();
  ASSERT_GE(instance, 0);
  int saved_level = 0;
  vexo_get_log_level(&saved_level);
  ASSERT_EQ(0, vexo_set_log_level(3));  // the level a host such as the demo runs at
  vexo_test::LogCapture log;
  int64_t source = vexo_test::create_source(instance, server.url(), 100);
  ASSERT_GE(source, 0);
  int64_t group = vexo_group_create(source, nullptr);
  const _vexo_tag tags[3] = {tag(ua::kCounter), tag(ua::kDouble), tag(ua::kFolderTemperature)};
  int64_t handles[3];
  ASSERT_EQ(3, vexo_group_subscribe(group, handles, tags, 3));
  // Whether every tag read good with a time from since_ms on; frozen counts the good ones older.
  auto read = [&](int64_t since_ms, int* frozen, std::string* seen) {
    _vexo_real v[3];
    int n = vexo_group_readvalues(group, v, handles, 3);
    *seen = "result " + std::to_string(n);
    *frozen = 0;
    bool fresh = n == 3;
    for (int i = 0; i < 3 && n >= 0; ++i) {
      uint8_t q = qualityOf(v[i].time_quality);
      int64_t ms = static_cast<int64_t>(v[i].time_quality & 0xFFFFFFFFFFFFull);
      *seen += ", quality " + std::to_string(q) + " time " + std::to_string(ms);
      if (vexo_is_good_quality(q) && ms < since_ms) ++*frozen;
      fresh = fresh && q == 0xC0 && ms >= since_ms;
    }
    return fresh;
  };
  int frozen = 0;
  std::string seen;
  EXPECT_TRUE(waitFor([&] { return read(0, &frozen, &seen); })) << seen;

  log.clear();
  const int64_t taken_ms = qel_timestamp_now() / 1000;
  const Clock::time_point taken_at = Clock::now();
  SubscriptionThief thief;
  ASSERT_EQ(1, thief.takeAll(server.url()));
  // The fixed values change too, so that a value from before the loss cannot pass as fresh.
  ASSERT_TRUE(thief.write(ua::kDouble, 22.5));
  ASSERT_TRUE(thief.write(ua::kFolderTemperature, 21.5));
  EXPECT_EQ(1, vexo_source_valid(source));  // the source's session lives on
  auto since_taken = [&] { return Clock::now() - taken_at; };
  // Frozen values stop passing as good within 3 s and never come back; fresh ones follow within 5 s.
  bool unfrozen = false;
  bool fresh = false;
  int frozen_later = 0;
  while (since_taken() < std::chrono::seconds(5) && !fresh) {
    fresh = read(taken_ms, &frozen, &seen);
    if (frozen == 0) unfrozen = true;
    else if (unfrozen) ++frozen_later;
    if (!unfrozen && since_taken() >= std::chrono::seconds(3)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(unfrozen) << "frozen values read good 3 s after the loss: " << seen;
  EXPECT_EQ(0, frozen_later) << seen;
  EXPECT_TRUE(fresh) << "no fresh good values 5 s after the loss: " << seen;
  EXPECT_EQ(1, vexo_source_valid(source));

  // The client library stops publishing for the taken subscription: a whole second without a
  // refusal comes soon after (while it publishes, it is refused a hundred times a second).
  size_t refusals = log.count("BadNoSubscription");
  Clock::time_point quiet_since = Clock::now();
  EXPECT_TRUE(waitFor([&] {
    const size_t now = log.count("BadNoSubscription");
    if (now != refusals) {
      refusals = now;
      quiet_since = Clock::now();
    }
    return Clock::now() - quiet_since >= std::chrono::seconds(1);
  }, 10000)) << "the client library still publishes without a subscription";
  EXPECT_TRUE(read(taken_ms, &frozen, &seen)) << seen;
  std::string lines;
  for (const std::string& line : log.lines())
    if (line.find("OPC UA subscription") != std::string::npos) lines += line;
  EXPECT_EQ(1u, log.count("OPC UA subscription lost, subscription:")) << lines;
  EXPECT_EQ(1u, log.count("OPC UA subscription remade, subscription:")) << lines;

  vexo_group_destroy(group);
  vexo_source_destroy(source);
  vexo_instance_destroy(instance);
  vexo_set_log_level(saved_level);
  // Without its clean shutdown, which would delete the taken subscription (see above).
  ASSERT_EQ(0, kill(server.pid(), SIGKILL));
  EXPECT_EQ(128 + SIGKILL, server.stop());
}


// Reads a group every 100 ms for a span: the number of reads, and of those in which a tag did not
// read good.
struct GroupWatch {
  int reads = 0;
  int not_good = 0;
};
GroupWatch watchGroup(int64_t group, const int64_t* handles, int n, std::chrono::milliseconds span) {
  GroupWatch watch;
  const Clock::time_point end = Clock::now() + span;
  while (Clock::now() < end) {
    std::vector<_vexo_real> v(n);
    const int got = vexo_group_readvalues(group, v.data(), handles, n);
    ++watch.reads;
    if (got != n ||
        !std::all_of(v.begin(), v.end(), [](const _vexo_real& r) { return vexo_is_good_quality(qualityOf(r.time_quality)); }))
      ++watch.not_good;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return watch;
}

// Whether every tag of a group reads good with a time from since_ms on.
bool groupFreshSince(int64_t group, const int64_t* handles, int n, int64_t since_ms) {
  std::vector<_vexo_real> v(n);
  if (vexo_group_readvalues(group, v.data(), handles, n) != n) return false;
  return std::all_of(v.begin(), v.end(), [&](const _vexo_real& r) {
    return qualityOf(r.time_quality) == 0xC0 && static_cast<int64_t>(r.time_quality & 0xFFFFFFFFFFFFull) >= since_ms;
  });
}

// Two host threads read, each through a source of its own, a node whose every read takes 450 ms
// (the request time-out of those sources is 500 ms: every read is answered in time; each node is
// on a server of its own, as a single-threaded server would answer the second read only after the
// first). The library's two workers are then nearly always busy, and every tick of a quiet
// subscription source on a third server (100 ms; its tags never change, so its server sends only
// keep-alives) waits behind a read. That server is healthy: the source is never cut and reads
// good throughout. Then it is killed and started again on its port while the reads go on: the
// source reconnects and remakes its subscription, and reads fresh good values again.
TEST(ServerLossTest, AQuietSourceBesideSlowReadsOnOtherServersIsNotCutAndComesBackAfterARestart) {
  const int kSlowReadMs = 450;
  UaServerProcess::Options slow_options;
  slow_options.slow_read_ms = kSlowReadMs;
  UaServerProcess slow[2] = {UaServerProcess(slow_options), UaServerProcess(slow_options)};
  auto quiet_server = std::make_unique<UaServerProcess>();
  for (const UaServerProcess& s : slow) ASSERT_TRUE(s.started()) << s.error();
  ASSERT_TRUE(quiet_server->started()) << quiet_server->error();
  const uint16_t quiet_port = quiet_server->port();
  int64_t instance = vexo_instance_create();
  ASSERT_GE(instance, 0);
  int saved_level = 0;
  vexo_get_log_level(&saved_level);
  ASSERT_EQ(0, vexo_set_log_level(3));
  vexo_test::LogCapture log;
  int64_t quiet = vexo_test::create_source(instance, quiet_server->url(), 100);
  ASSERT_GE(quiet, 0);
  int64_t group = vexo_group_create(quiet, nullptr);
  const _vexo_tag tags[2] = {tag(ua::kDouble), tag(ua::kFolderTemperature)};
  int64_t handles[2];
  ASSERT_EQ(2, vexo_group_subscribe(group, handles, tags, 2));
  EXPECT_TRUE(waitFor([&] { return groupFreshSince(group, handles, 2, 0); }));

  int64_t readers[2];
  for (int i = 0; i < 2; ++i) {
    readers[i] = vexo_test::create_source(instance, slow[i].url(), 1000);
    ASSERT_GE(readers[i], 0);
  }
  std::atomic<int> reads{0};
  std::atomic<int> answered{0};
  // Stops and joins the reading threads however the test ends.
  struct Threads {
    std::atomic<bool> done{false};
    std::vector<std::thread> all;
    ~Threads() {
      done = true;
      for (auto& t : all) t.join();
    }
  } threads;
  for (int i = 0; i < 2; ++i) {
    threads.all.emplace_back([&, i] {
      const _vexo_tag slow_tag = tag(ua::kSlow);
      while (!threads.done.load()) {
        _vexo_real v;
        if (vexo_source_readvalues(readers[i], &v, &slow_tag, 1) == 1) ++answered;
        ++reads;
      }
    });
  }
  EXPECT_TRUE(waitFor([&] { return reads.load() >= 2; }));
  log.clear();
  const GroupWatch busy = watchGroup(group, handles, 2, std::chrono::seconds(15));
  const size_t cuts = log.count("OPC UA connection closed");
  printf("busy workers: %d slow reads (%d answered), quiet group: %d reads, %d not good, %zu cuts\n", reads.load(),
         answered.load(), busy.reads, busy.not_good, cuts);
  EXPECT_EQ(0u, cuts);
  EXPECT_EQ(0, busy.not_good) << "of " << busy.reads;
  EXPECT_GE(answered.load(), 20) << "the workers were not kept busy";

  ASSERT_EQ(0, kill(quiet_server->pid(), SIGKILL));
  EXPECT_EQ(128 + SIGKILL, quiet_server->stop());
  EXPECT_TRUE(waitFor([&] { return vexo_source_valid(quiet) == 0; }, 30000));
  const int64_t restart_ms = qel_timestamp_now() / 1000;
  quiet_server = std::make_unique<UaServerProcess>(UaServerProcess::Mode::kNormal, quiet_port);
  ASSERT_TRUE(quiet_server->started()) << quiet_server->error();
  const Clock::time_point restarted = Clock::now();
  // A reconnection attempt once a second, and each step of its handshake a tick behind a read.
  EXPECT_TRUE(waitFor([&] { return groupFreshSince(group, handles, 2, restart_ms); }, 30000))
      << "no fresh good values 30 s after the restart";
  printf("busy workers: fresh values %lld ms after the restart\n",
         static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - restarted).count()));

  threads.done = true;
  for (auto& t : threads.all) t.join();
  threads.all.clear();
  vexo_group_destroy(group);
  vexo_source_destroy(quiet);
  for (int64_t r : readers) vexo_source_destroy(r);
  vexo_instance_destroy(instance);
  vexo_set_log_level(saved_level);
}

// A server that grants 20 keep-alives (the source asks for 10) at the 100 ms publishing interval
// and stalls 300 ms once a second, as a loaded machine holds a server back: its keep-alives come a
// third late, about every 2.7 s where 2 s were granted, and it answers every request, if late.
// The source is never cut and reads good throughout. Once the server hangs, no value reads good
// past twice the keep-alive bound (20 x 100 ms + the 200 ms request time-out) and a second and a
// bit (the check's cadence and a tick each time).
TEST(ServerLossTest, LateKeepAlivesOfAGrantedPeriodAreNoSilenceButAHungServerIsStillNoticed) {
  UaServerProcess::Options options;
  options.keep_alive_count = 20;
  options.stall_ms = 300;
  UaServerProcess server(options);
  ASSERT_TRUE(server.started()) << server.error();
  int64_t instance = vexo_instance_create();
  ASSERT_GE(instance, 0);
  int saved_level = 0;
  vexo_get_log_level(&saved_level);
  ASSERT_EQ(0, vexo_set_log_level(3));
  vexo_test::LogCapture log;
  int64_t source = vexo_test::create_source(instance, server.url(), 100);
  ASSERT_GE(source, 0);
  int64_t group = vexo_group_create(source, nullptr);
  const _vexo_tag tags[2] = {tag(ua::kDouble), tag(ua::kFolderTemperature)};
  int64_t handles[2];
  ASSERT_EQ(2, vexo_group_subscribe(group, handles, tags, 2));
  EXPECT_TRUE(waitFor([&] { return groupFreshSince(group, handles, 2, 0); }));
  log.clear();
  const GroupWatch late = watchGroup(group, handles, 2, std::chrono::seconds(20));
  const size_t cuts = log.count("OPC UA connection closed");
  printf("late keep-alives: %d reads, %d not good, %zu cuts, %zu silence reports\n", late.reads, late.not_good, cuts,
         log.count("Inactivity for Subscription"));
  EXPECT_EQ(0u, cuts);
  EXPECT_EQ(0, late.not_good) << "of " << late.reads;

  const long kBoundMs = 20 * 100 + 200;
  const long kNoticedMs = 2 * kBoundMs + 1200;
  ASSERT_EQ(0, kill(server.pid(), SIGSTOP));
  const Clock::time_point hung = Clock::now();
  EXPECT_TRUE(waitFor([&] {
    _vexo_real v[2];
    vexo_group_readvalues(group, v, handles, 2);
    return !vexo_is_good_quality(qualityOf(v[0].time_quality)) && !vexo_is_good_quality(qualityOf(v[1].time_quality));
  }, 60000));
  const long noticed_ms =
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - hung).count());
  printf("hung server noticed after %ld ms (stated bound %ld ms)\n", noticed_ms, kNoticedMs);
  // Room for a loaded machine on the ticks.
  EXPECT_LT(noticed_ms, 2 * kNoticedMs);
  ASSERT_EQ(0, kill(server.pid(), SIGKILL));
  EXPECT_EQ(128 + SIGKILL, server.stop());

  vexo_group_destroy(group);
  vexo_source_destroy(source);
  vexo_instance_destroy(instance);
  vexo_set_log_level(saved_level);
}

// The server stops and comes back on its port, round after round. Stopped gracefully, it answers
// the Publish requests it still holds with BadSessionClosed before it closes, as node-opcua's
// server does on SIGTERM (a relay in front of the bundled server, which closes at once, stands in
// for that); killed, it just closes. Each time, within a few seconds of its return the
// subscription delivers live values again and goes on delivering them: the counter, which counts
// up every 100 ms, reads good with a time of the new server and moves from one read to the next.
TEST(ServerLossTest, AfterAGracefulRestartThatAnswersItsPublishesTheSubscriptionDeliversLiveValues) {
  struct Round {
    const char* name;
    bool graceful;
  };
  const Round rounds[] = {{"stopped gracefully", true}, {"killed", false}, {"stopped gracefully again", true}};
  auto server = std::make_unique<UaServerProcess>();
  ASSERT_TRUE(server->started()) << server->error();
  const uint16_t port = server->port();
  vexo_test::UaRelay proxy(port);
  ASSERT_TRUE(proxy.listening());
  int64_t instance = vexo_instance_create();
  ASSERT_GE(instance, 0);
  int64_t source = vexo_test::create_source(instance, proxy.url(), 100);
  ASSERT_GE(source, 0);
  int64_t group = vexo_group_create(source, nullptr);
  const _vexo_tag counter = tag(ua::kCounter);
  int64_t handle = -1;
  ASSERT_EQ(1, vexo_group_subscribe(group, &handle, &counter, 1));
  // Whether the counter reads good with a time from since_ms on, and its value.
  auto read = [&](int64_t since_ms, double* value) {
    _vexo_real v;
    if (vexo_group_readvalues(group, &v, &handle, 1) != 1) return false;
    *value = v.value;
    return qualityOf(v.time_quality) == 0xC0 && static_cast<int64_t>(v.time_quality & 0xFFFFFFFFFFFFull) >= since_ms;
  };
  // Live: 3 s of reads 250 ms apart, every one good and fresh, the counter never going back and
  // moving on by at least 10 (30 at its pace; room for a loaded machine).
  auto live = [&](int64_t since_ms, std::string* seen) {
    double first = -1;
    double last = -1;
    bool ok = true;
    for (int i = 0; i < 13; ++i) {
      double value = 0;
      const bool good = read(since_ms, &value);
      *seen += " " + std::to_string(static_cast<long long>(value)) + (good ? "" : "(not good)");
      ok = ok && good && value >= last;
      if (first < 0) first = value;
      last = value;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return ok && last - first >= 10;
  };
  double value = 0;
  EXPECT_TRUE(waitFor([&] { return read(0, &value); }));
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.name);
    if (round.graceful) {
      EXPECT_GE(proxy.closeGracefully(), 1) << "no Publish request was waiting";
      EXPECT_EQ(0, server->stop());
    } else {
      ASSERT_EQ(0, kill(server->pid(), SIGKILL));
      EXPECT_EQ(128 + SIGKILL, server->stop());
    }
    EXPECT_TRUE(waitFor([&] { return vexo_source_valid(source) == 0; }));
    const int64_t since_ms = qel_timestamp_now() / 1000;
    server = std::make_unique<UaServerProcess>(UaServerProcess::Mode::kNormal, port);
    ASSERT_TRUE(server->started()) << server->error();
    EXPECT_TRUE(waitFor([&] { return read(since_ms, &value); }, 10000)) << "no fresh value 10 s after the restart";
    std::string seen;
    EXPECT_TRUE(live(since_ms, &seen)) << "the counter read:" << seen;
  }
  vexo_group_destroy(group);
  vexo_source_destroy(source);
  vexo_instance_destroy(instance);
}

// A subscription source on the counter (a value every 100 ms) through a relay in front of the
// bundled server, so that the server can be made to hold Publish requests or to answer Reads with
// a ServiceFault. The source's keep-alive bound: 100 ms x 10 keep-alives + the 200 ms request
// time-out.
class HeldPublishesTest : public ::testing::Test {
 protected:
  static const long kBoundMs = 10 * 100 + 200;

  void SetUp() override {
    ASSERT_TRUE(server_.started()) << server_.error();
    ASSERT_TRUE(relay_.listening());
    instance_ = vexo_instance_create();
    ASSERT_GE(instance_, 0);
    vexo_get_log_level(&saved_level_);
    ASSERT_EQ(0, vexo_set_log_level(3));
    log_ = std::make_unique<vexo_test::LogCapture>();
    source_ = vexo_test::create_source(instance_, relay_.url(), 100);
    ASSERT_GE(source_, 0);
    group_ = vexo_group_create(source_, nullptr);
    const _vexo_tag counter = tag(ua::kCounter);
    ASSERT_EQ(1, vexo_group_subscribe(group_, &handle_, &counter, 1));
    _vexo_real v;
    ASSERT_TRUE(waitFor([&] { return read(0, &v); })) << "no good value";
  }
  void TearDown() override {
    if (group_ >= 0) vexo_group_destroy(group_);
    if (source_ >= 0) vexo_source_destroy(source_);
    if (instance_ >= 0) vexo_instance_destroy(instance_);
    log_.reset();
    vexo_set_log_level(saved_level_);
  }
  // Whether the counter reads good with a time from since_ms on; *v is what it read.
  bool read(int64_t since_ms, _vexo_real* v) {
    if (vexo_group_readvalues(group_, v, &handle_, 1) != 1) return false;
    return qualityOf(v->time_quality) == 0xC0 && static_cast<int64_t>(v->time_quality & 0xFFFFFFFFFFFFull) >= since_ms;
  }
  static long msSince(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
  }

  UaServerProcess server_;
  vexo_test::UaRelay relay_{server_.port()};
  int64_t instance_ = -1;
  int saved_level_ = 0;
  std::unique_ptr<vexo_test::LogCapture> log_;
  int64_t source_ = -1;
  int64_t group_ = -1;
  int64_t handle_ = -1;
};

// The server holds every Publish request for 10 s while it answers Reads (the question the source
// asks a silent subscription included), then publishes again without ever answering those it
// held, as a server made to hold them does. Meanwhile no value may read good once it is older
// than the source's stated bound (twice the keep-alive bound plus 1.2 s: 3.6 s), and live values
// must be back soon after the server publishes again (the client library gives its own Publish
// requests 10 minutes).
TEST_F(HeldPublishesTest, ASubscriptionThatDeliversNothingIsLostWithinTheBoundAndLiveSoonAfterThePublishesResume) {
  const long kStatedMs = 2 * kBoundMs + 1200;
  _vexo_real v;
  relay_.holdPublishes();
  const Clock::time_point held = Clock::now();
  // Since the hold began: when the counter last moved before it first read anything but good, and
  // when that was (the end of the hold if never); the age of the oldest value that read good.
  double last_value = -1;
  long last_delivery_ms = 0;
  long first_not_good_ms = -1;
  long oldest_good_ms = 0;
  while (msSince(held) < 10000) {
    const long at = msSince(held);
    if (vexo_group_readvalues(group_, &v, &handle_, 1) == 1 && vexo_is_good_quality(qualityOf(v.time_quality))) {
      const int64_t age = qel_timestamp_now() / 1000 - static_cast<int64_t>(v.time_quality & 0xFFFFFFFFFFFFull);
      oldest_good_ms = std::max(oldest_good_ms, static_cast<long>(age));
      if (first_not_good_ms < 0 && v.value != last_value) last_delivery_ms = at;
      last_value = v.value;
    } else if (first_not_good_ms < 0) {
      first_not_good_ms = at;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (first_not_good_ms < 0) first_not_good_ms = msSince(held);
  // None may be held at this moment: a connection the source has just closed took its own along.
  ASSERT_GE(relay_.forgetHeldPublishes(), 0) << "the relay did not answer";
  const int64_t resumed_ms = qel_timestamp_now() / 1000;
  const Clock::time_point resumed = Clock::now();
  // Live: the counter reads good with a time of the resumed server, and moves on.
  double first = -1;
  const bool live = waitFor([&] {
    if (!read(resumed_ms, &v)) return false;
    if (first < 0) first = v.value;
    return v.value > first;
  }, 20000);
  const long live_ms = msSince(resumed);
  printf("held publishes: the counter last moved %ld ms into the hold and read good for %ld ms after; the oldest"
         " value that read good was %ld ms old (stated bound %ld ms); %zu cuts in 10 s; live again %ld ms after"
         " the publishes resumed\n",
         last_delivery_ms, first_not_good_ms - last_delivery_ms, oldest_good_ms, kStatedMs,
         log_->count("OPC UA connection closed"), live_ms);
  // Room for a loaded machine on the ticks.
  EXPECT_LE(oldest_good_ms, 2 * kStatedMs) << "a value read good that old";
  EXPECT_TRUE(live) << "no live values " << live_ms << " ms after the publishes resumed";
}

// The server answers the question the source asks a silent subscription (a Read) with a
// ServiceFault carrying BadTimeout, and its subscription delivers again right after: the relay
// holds the Publish requests until the source asks, then answers and passes them on. That answer
// is the server's, not the client library's time-out: the source is never cut, and the counter
// never reads anything but good.
TEST_F(HeldPublishesTest, AServerThatAnswersTheQuestionWithAFaultIsAnsweredAndNotCut) {
  const uint32_t kBadTimeout = 0x800A0000u;
  relay_.faultReads(kBadTimeout, true);
  log_->clear();
  int reads = 0;
  int not_good = 0;
  _vexo_real v;
  auto watch = [&](int ms, const std::function<bool()>& until) {
    const Clock::time_point start = Clock::now();
    while (msSince(start) < ms && !until()) {
      ++reads;
      if (vexo_group_readvalues(group_, &v, &handle_, 1) != 1 || !vexo_is_good_quality(qualityOf(v.time_quality)))
        ++not_good;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return until();
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int asked = relay_.faultedReads();
    relay_.holdPublishes();
    // The subscription falls silent once the server has spent the requests it had.
    ASSERT_TRUE(watch(60000, [&] { return relay_.faultedReads() > asked; })) << "the source never asked";
    const int64_t since_ms = qel_timestamp_now() / 1000;
    EXPECT_TRUE(watch(10000, [&] { return read(since_ms, &v); })) << "no fresh value after the answer";
    // Longer than the keep-alive bound past the answer, so that a cut would have come.
    watch(2 * kBoundMs, [] { return false; });
  }
  const size_t cuts = log_->count("OPC UA connection closed");
  printf("faulted questions: %d, %zu cuts, %d of %d reads not good\n", relay_.faultedReads(), cuts, not_good, reads);
  EXPECT_EQ(0u, cuts);
  EXPECT_EQ(0, not_good) << "of " << reads;
}

}  // namespace
