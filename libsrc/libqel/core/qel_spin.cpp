// How many processors the process may keep busy, for SpinEstimate::processorsToSpare. Any thread;
// the answer is an atomic, cleared in a forked child so that it is counted there again.
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>

#include <mutex>
#include <sstream>
#include <thread>

#include "libqel/core/qel_filesystem_internal.h"
#include "libqel/core/qel_spin_internal.h"

namespace qel {

namespace {

// -1 until counted, then 0 or 1.
std::atomic<int> g_spare{-1};

void forgetInChild() { g_spare.store(-1, std::memory_order_relaxed); }

int affinityCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
  const unsigned online = std::thread::hardware_concurrency();
  return online > 0 ? static_cast<int>(online) : 1;
}

std::string fileText(const std::string& path) {
  std::string text;
  qel::readFileText(path, &text);
  return text;
}

// The cpu.max of the process's own cgroup (v2), else of the hierarchy's root as a container
// sees it; empty where neither is readable.
std::string cgroupCpuMax() {
  std::istringstream lines(fileText("/proc/self/cgroup"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, 3, "0::") != 0) continue;
    const std::string own = fileText("/sys/fs/cgroup" + line.substr(3) + "/cpu.max");
    if (!own.empty()) return own;
  }
  return fileText("/sys/fs/cgroup/cpu.max");
}

}  // namespace

int SpinEstimate::usableProcessors(int affinity_count, const std::string& cpu_max) {
  const int affinity = affinity_count > 0 ? affinity_count : 1;
  std::istringstream in(cpu_max);
  std::string quota_text;
  long long period = 0;
  if (!(in >> quota_text >> period) || quota_text == "max" || period <= 0) return affinity;
  char* end = nullptr;
  const long long quota = strtoll(quota_text.c_str(), &end, 10);
  if (end == quota_text.c_str() || *end != '\0' || quota <= 0) return affinity;
  const long long whole = quota / period;
  if (whole < 1) return 1;
  return whole < affinity ? static_cast<int>(whole) : affinity;
}

bool SpinEstimate::processorsToSpare() {
  const int known = g_spare.load(std::memory_order_relaxed);
  if (known >= 0) return known != 0;
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, forgetInChild); });
  const int spare = usableProcessors(affinityCount(), cgroupCpuMax()) >= 4 ? 1 : 0;
  g_spare.store(spare, std::memory_order_relaxed);
  return spare != 0;
}

}  // namespace qel
