// A short, adaptive busy wait before a thread goes to sleep, for the hand-offs between threads.
// A thread about to be handed work (a scheduler worker that has just run out of it, a caller
// waiting for its task) sees it sooner by polling for some microseconds than by being woken by the
// kernel, but only where the wait is short: polling through a long wait takes processor time from
// the threads doing the work. So each waiting place keeps a moving average of its recent waits and
// polls only while that average is short. Internal to the library; any thread.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

namespace qel {

class SpinEstimate {
 public:
  using Clock = std::chrono::steady_clock;

  // True where polling can pay at all: with fewer than four processors a polling thread would
  // take the time of the one it waits for. Counts the processors this process may run on (its
  // affinity set, cut to its cgroup's CPU quota), not the machine's: read once, and again in a
  // child after fork.
  static bool processorsToSpare();

  // The processors a process may keep busy: affinity_count (at least 1), or fewer where the
  // cgroup's cpu.max text sets a quota ("<quota> <period>" in microseconds; "max ..." or an
  // empty or unreadable text sets none). A quota below one processor counts as one; a fraction
  // above is cut off.
  static int usableProcessors(int affinity_count, const std::string& cpu_max);

  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  // Polls ready() while the budget the recent waits allow lasts; true as soon as it returns
  // true, false when there was no budget or it ran out and the caller should sleep. Called only
  // where processorsToSpare().
  template <class Ready>
  bool spin(Ready ready, Clock::time_point start) const {
    const uint32_t budget = budgetUs();
    if (budget == 0) return false;
    const Clock::time_point deadline = start + std::chrono::microseconds(budget);
    for (;;) {
      for (int i = 0; i < 32; ++i) {
        if (ready()) return true;
        pause();
      }
      if (Clock::now() >= deadline) return false;
    }
  }

  // Feeds in how long the wait that began at start took, polling included.
  void record(Clock::time_point start) {
    const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    const uint32_t sample = static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(waited, 0), kLongestSampleUs));
    const uint32_t old = estimate_us_.load(std::memory_order_relaxed);
    estimate_us_.store((3 * old + sample) / 4, std::memory_order_relaxed);
  }

 private:
  // Waits that usually end within this are polled for; longer ones sleep at once.
  static constexpr uint32_t kShortWaitUs = 200;
  static constexpr uint32_t kLongestBudgetUs = 400;
  static constexpr int64_t kLongestSampleUs = 10000;

  // Twice the usual wait and a margin; nothing for long waits. Callers poll only where
  // processorsToSpare().
  uint32_t budgetUs() const {
    const uint32_t usual = estimate_us_.load(std::memory_order_relaxed);
    if (usual > kShortWaitUs) return 0;
    return std::min(2 * usual + 10, kLongestBudgetUs);
  }

  std::atomic<uint32_t> estimate_us_{0};
};

}  // namespace qel
