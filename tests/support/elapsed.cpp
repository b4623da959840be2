/*
 * Turns clock readings into bounds for timing tests, leaning to the wider side: steps are rounded
 * up and origins moved back.
 */
#include "support/elapsed.h"

#include <time.h>

namespace vexo_test {

long ms_between(Clock::time_point a, Clock::time_point b) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

std::chrono::milliseconds tick_step() {
  struct timespec res {};
  long step_ms = 0;
  // Nanoseconds round up: a step of 4000000 ns gives 4 + 1 = 5 ms. If clock_getres fails, 1 ms
  // remains.
  if (clock_getres(CLOCK_MONOTONIC_COARSE, &res) == 0)
    step_ms = static_cast<long>(res.tv_sec) * 1000 + (res.tv_nsec + 999999) / 1000000;
  return std::chrono::milliseconds(step_ms + 1);
}

Clock::time_point loop_time_origin(uv_loop_t* loop) {
  // The fine clock first: uv_hrtime, read after it, is never earlier.
  const Clock::time_point now = Clock::now();
  const uint64_t hr_ms = uv_hrtime() / 1000000;
  const uint64_t cached = uv_now(loop);
  // The values are unsigned: a cached time ahead of hr_ms would wrap to a huge lag.
  const uint64_t lag_ms = hr_ms > cached ? hr_ms - cached : 0;
  return now - std::chrono::milliseconds(lag_ms) - kLoopTimeStep;
}

}  // namespace vexo_test
