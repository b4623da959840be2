// Clocks and the framework timestamp; any thread.
#include "qel/qel_time.h"

namespace {
const int64_t kEpoch2000Us = 946684800000000LL;

uint64_t clock_ms(clockid_t id) {
  struct timespec ts;
  clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
}  // namespace

extern "C" {

int clock_nonotonic_coarse = 0;

uint64_t qel_tick(void) { return clock_ms(clock_nonotonic_coarse ? CLOCK_MONOTONIC_COARSE : CLOCK_MONOTONIC); }

uint64_t qel_nowms(void) { return clock_ms(CLOCK_REALTIME); }

int64_t qel_timestamp_now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000 - kEpoch2000Us;
}

}  // extern "C"
