/* Clocks and the framework timestamp (microseconds since 2000-01-01 00:00:00 UTC); any thread. */
#pragma once

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Monotonic milliseconds; never goes backwards. */
uint64_t qel_tick(void);
/* Wall-clock milliseconds since 1970-01-01 00:00:00 UTC. */
uint64_t qel_nowms(void);
/* Microseconds since 2000-01-01 00:00:00 UTC. */
int64_t qel_timestamp_now(void);

#ifdef __cplusplus
}
#endif
