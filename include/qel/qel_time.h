/* Clocks, the framework timestamp (microseconds since 2000-01-01 00:00:00 UTC), local-time text and
 * a locale-free parser of broken-down time text. Every function is reentrant and takes no lock;
 * any thread. The zone conversions read the C library's `timezone`, which follows TZ as of the
 * last tzset (the first conversion loads the zone once). */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

/* Monotonic milliseconds; never goes backwards. */
uint64_t qel_tick(void);
/* Wall-clock milliseconds since 1970-01-01 00:00:00 UTC. */
uint64_t qel_nowms(void);
/* Microseconds since 2000-01-01 00:00:00 UTC. */
int64_t qel_timestamp_now(void);

/* Seconds since 1970 to the framework form in local standard time: (t - timezone) x 1e6 minus the
 * 2000 epoch. Daylight-saving time is never applied. */
int64_t qel_to_timestamp(time_t t);
/* The inverse of qel_to_timestamp; sub-second parts are truncated towards zero. */
time_t qel_to_timet(int64_t ts);
/* localtime_r into out; returns out even when localtime_r fails. */
struct tm* qel_localtime_r(const time_t* t, struct tm* out);
/* Local time of ts as "YYYY-MM-DD hh:mm:ss" (with ".mmm" when with_ms) into buf of size bytes;
 * returns what snprintf returns. REQUIRES: ts not null. */
int qel_timespec_str(char* buf, int size, const struct timespec* ts, bool with_ms);
/* The same text for the current wall-clock time. */
int qel_localtime_str(char* buf, int size, bool with_ms);
/* The framework timestamp of a "YYYY-MM-DD hh:mm:ss.mmm" local standard time text, or -1 (logged at
 * level 4) when the text does not hold one. */
int64_t qel_timestamp_from_asc(const char* text);
/* Parses text against a strptime format with fixed English names, whatever the locale. Stores the
 * fields the directives read into tm (others keep the caller's values) and, for %z, hours east of
 * UTC into *tz_hours when tz_hours is not null. Returns the first character not consumed, or null
 * at the first mismatch. */
const char* qel_strptime(const char* text, const char* format, struct tm* tm, int* tz_hours);

#ifdef __cplusplus
}

/* The current local time text, formatted as qel_localtime_str into a 128-byte buffer. */
std::string qel_localtime_str(bool with_ms);
/* "YYYY-MM-DD hh:mm:ss.mmm" of a framework timestamp in local standard time. */
std::string qel_timestamp_to_asc(long ts);

namespace qel {

// strftime of the local time of `time` (seconds since 1970); "" when the text is empty or longer
// than the pattern plus 64 bytes.
std::string format_time(const int64_t& time, const char* pattern);
// Local time (mktime, daylight saving not in effect) of text parsed with qel_strptime against
// pattern; fields the pattern does not set are zero. 0 when either is null or the text does not
// match.
int64_t time_from_string(const char* text, const char* pattern);

}  // namespace qel
#endif
