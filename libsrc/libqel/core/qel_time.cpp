// Clocks, the framework timestamp, local-time text and the locale-free time parser; reentrant,
// no locks, any thread.
#include "qel/qel_time.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "libqel/core/qel_time_internal.h"
#include "qel/qel_logger.h"

namespace {

// Turns the system clocks into millisecond ticks, microsecond counts from 2000 and local-time
// text, and parses such text back. Two units meet here: the qel_timestamp functions count
// microseconds from 2000, while format_time and time_from_string take and give seconds from 1970.
// Both text readers hand a zeroed tm to qel_strptime, which walks format and text side by side,
// and pass what it filled in to mktime. The state shared between calls is the coarse-clock flag
// and the C library's time zone.
const char kFile[] = "libsrc/libqel/core/qel_time";

// The same instant in microseconds and in seconds since 1970; the two must change together.
const int64_t kEpoch2000Us = 946684800000000LL;
const time_t kEpoch2000S = 946684800;

uint64_t clock_ms(clockid_t id) {
  struct timespec ts;
  clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// `timezone` is valid only once the C library has loaded the zone; load it on first use and leave
// later TZ changes to the caller's tzset.
long zone_offset() {
  static const bool loaded = (tzset(), true);
  (void)loaded;
  // Seconds west of UTC, without daylight saving: -28800 for UTC+8.
  return timezone;
}

const char* const day[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const abday[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const mon[12] = {"January", "February", "March",     "April",   "May",      "June",
                             "July",    "August",   "September", "October", "November", "December"};
const char* const abmon[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal number in [low, high] at *cursor, taking no more digits than high has and none
// that would push the value above high.
bool conv_num(const char** cursor, int* out, int low, int high) {
  const char* p = *cursor;
  if (!is_digit(*p)) return false;
  int value = 0;
  int digits_left = high;
  do {
    value = value * 10 + (*p++ - '0');
    // Dividing high down to 0 allows one digit for each digit of high: 31 allows two, 9999 four.
    digits_left /= 10;
  } while (value * 10 <= high && digits_left != 0 && is_digit(*p));
  // The loop tests only value * 10, so with high 12 the text "13" is read whole and refused here,
  // while with high 31 the text "45" stops at 4 and leaves the 5. On failure neither the cursor
  // nor out has moved.
  if (value < low || value > high) return false;
  *out = value;
  *cursor = p;
  return true;
}

// Index of the first entry whose full name, else abbreviation, prefixes the text (any case);
// -1 when none does.
int conv_name(const char** cursor, const char* const* full, const char* const* abbrev, int count) {
  for (int i = 0; i < count; ++i) {
    // The full name goes first: with "Mon" tried before it, "Monday" would leave "day" unread.
    size_t n = strlen(full[i]);
    if (strncasecmp(*cursor, full[i], n) == 0) {
      *cursor += n;
      return i;
    }
    n = strlen(abbrev[i]);
    if (strncasecmp(*cursor, abbrev[i], n) == 0) {
      *cursor += n;
      return i;
    }
  }
  return -1;
}

}  // namespace

extern "C" {

int clock_nonotonic_coarse = 0;

// Monotonic, so good for measuring intervals and not for dates; the coarse clock trades resolution
// for a cheaper read.
uint64_t qel_tick(void) { return clock_ms(clock_nonotonic_coarse ? CLOCK_MONOTONIC_COARSE : CLOCK_MONOTONIC); }

uint64_t qel_nowms(void) { return clock_ms(CLOCK_REALTIME); }

// No zone offset enters here, unlike in qel_to_timestamp.
int64_t qel_timestamp_now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000 - kEpoch2000Us;
}

int64_t qel_to_timestamp(time_t t) {
  // Subtracting the offset moves t to local standard time before counting from 2000: in UTC+8, t =
  // 946684800 gives 28800 seconds, that is 28800000000.
  return (static_cast<int64_t>(t) - zone_offset()) * 1000000 - kEpoch2000Us;
}

time_t qel_to_timet(int64_t ts) { return static_cast<time_t>(ts / 1000000) + kEpoch2000S + zone_offset(); }

// Returns out even when the conversion fails, so the callers here clear their tm first to have
// defined fields in that case.
struct tm* qel_localtime_r(const time_t* t, struct tm* out) {
  localtime_r(t, out);
  return out;
}

int qel_timespec_str(char* buf, int size, const struct timespec* ts, bool with_ms) {
  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  qel_localtime_r(&ts->tv_sec, &tm);
  // With no room snprintf writes nothing and still returns the length the text needs: 19, or 23
  // with milliseconds, for a four-digit year, plus the terminator.
  size_t room = size > 0 ? static_cast<size_t>(size) : 0;
  if (with_ms)
    return snprintf(buf, room, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ts->tv_nsec / 1000000));
  return snprintf(buf, room, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
}

int qel_localtime_str(char* buf, int size, bool with_ms) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return qel_timespec_str(buf, size, &ts, with_ms);
}

int64_t qel_timestamp_from_asc(const char* text) {
  const size_t kBaseLen = 19;  // "YYYY-MM-DD hh:mm:ss"
  if (!text) text = "";
  char base[kBaseLen + 1];
  memset(base, 0, sizeof(base));
  size_t len = strnlen(text, kBaseLen);
  memcpy(base, text, len);

  // Zeroing also leaves tm_isdst at 0, so mktime reads the text as standard time, the basis
  // zone_offset uses too.
  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  if (!qel_strptime(base, "%Y-%m-%d %H:%M:%S", &tm, nullptr)) {
    QLG_WRITE(4, kFile, __LINE__, "Error parsing base time string");
    return -1;
  }
  // A shorter text has no millisecond field; nothing past its terminator is read.
  int ms = 0;
  // The field is a count of milliseconds, not a fraction: ".5" is 5 ms. Digits after the third are
  // ignored.
  if (len < kBaseLen || sscanf(text + kBaseLen, ".%3d", &ms) != 1) {
    QLG_WRITE(4, kFile, __LINE__, "Error parsing milliseconds\n");
    return -1;
  }
  // mktime adds the zone offset and qel_to_timestamp takes it off again, so "2000-01-01
  // 00:00:01.500" in UTC+8 gives 1500000. Results are whole milliseconds, so -1 can only mean
  // failure.
  return qel_to_timestamp(mktime(&tm)) + static_cast<int64_t>(ms) * 1000;
}

// Returns the first unread character, so a caller that wants the whole text matched must check for
// the terminator. On null, tm may already hold the fields read before the mismatch.
const char* qel_strptime(const char* text, const char* format, struct tm* tm, int* tz_hours) {
  if (!text || !format || !tm) return nullptr;
  const char* bp = text;
  bool century_seen = false;  // a %C or %y has set part of the year in this call

  for (const char* fp = format; *fp; ++fp) {
    char c = *fp;
    // Matches a run of any length, even none, and takes 'T' as a blank, so "%Y-%m-%d %H:%M:%S"
    // also reads "2024-01-02T03:04:05".
    if (isspace(static_cast<unsigned char>(c))) {
      while (isspace(static_cast<unsigned char>(*bp)) || *bp == 'T') ++bp;
      continue;
    }
    if (c != '%') {
      if (*bp != c) return nullptr;
      ++bp;
      continue;
    }
    c = *++fp;
    if (c == 'E' || c == 'O') c = *++fp;
    // A format ending in '%' stops here; going on would let the loop's ++fp step over the
    // terminator.
    if (c == 0) return nullptr;

    int value = 0;
    switch (c) {
      case '%':
        if (*bp != '%') return nullptr;
        ++bp;
        break;
      case 'a':
      case 'A':
        value = conv_name(&bp, day, abday, 7);
        if (value < 0) return nullptr;
        tm->tm_wday = value;
        break;
      case 'b':
      case 'B':
      case 'h':
        value = conv_name(&bp, mon, abmon, 12);
        if (value < 0) return nullptr;
        tm->tm_mon = value;
        break;
      case 'C': {
        if (!conv_num(&bp, &value, 0, 99)) return nullptr;
        int year = tm->tm_year + 1900;
        // Either order works: "%C%y" on "2024" gives 2000, then 2024; "%y" first keeps its two
        // digits when the century arrives.
        year = century_seen ? value * 100 + year % 100 : value * 100;
        century_seen = true;
        tm->tm_year = year - 1900;
        break;
      }
      case 'y': {
        if (!conv_num(&bp, &value, 0, 99)) return nullptr;
        int year = tm->tm_year + 1900;
        if (century_seen)
          year = year / 100 * 100 + value;
        else
          year = value <= 68 ? 2000 + value : 1900 + value;
        century_seen = true;
        tm->tm_year = year - 1900;
        break;
      }
      case 'd':
      case 'e':
        // The month is not consulted; mktime later rolls 31 February over into March.
        if (!conv_num(&bp, &tm->tm_mday, 1, 31)) return nullptr;
        break;
      case 'H':
      case 'k':
        if (!conv_num(&bp, &tm->tm_hour, 0, 23)) return nullptr;
        break;
      case 'I':
      case 'l':
        if (!conv_num(&bp, &value, 1, 12)) return nullptr;
        tm->tm_hour = value == 12 ? 0 : value;
        break;
      case 'j':
        if (!conv_num(&bp, &value, 1, 366)) return nullptr;
        tm->tm_yday = value - 1;
        break;
      case 'm':
        if (!conv_num(&bp, &value, 1, 12)) return nullptr;
        tm->tm_mon = value - 1;
        break;
      case 'M':
        if (!conv_num(&bp, &tm->tm_min, 0, 59)) return nullptr;
        break;
      case 'n':
      case 't':
        while (isspace(static_cast<unsigned char>(*bp))) ++bp;
        break;
      case 'p':
        // The marker must be the whole rest of the text.
        if (tm->tm_hour >= 12) return nullptr;
        if (strcasecmp(bp, "AM") == 0) {
          bp += 2;
        } else if (strcasecmp(bp, "PM") == 0) {
          tm->tm_hour += 12;
          bp += 2;
        } else {
          return nullptr;
        }
        break;
      case 'S':
        if (!conv_num(&bp, &tm->tm_sec, 0, 61)) return nullptr;
        break;
      case 'U':
      case 'W':
        // The week number is checked and dropped; it does not affect tm.
        if (!conv_num(&bp, &value, 0, 53)) return nullptr;
        break;
      case 'w':
        if (!conv_num(&bp, &tm->tm_wday, 0, 6)) return nullptr;
        break;
      case 'Y':
        if (!conv_num(&bp, &value, 0, 9999)) return nullptr;
        tm->tm_year = value - 1900;
        break;
      case 'z': {
        int sign = 0;
        if (*bp == '+') sign = 1;
        if (*bp == '-') sign = -1;
        if (sign == 0) return nullptr;
        ++bp;
        if (!conv_num(&bp, &value, 0, 23)) return nullptr;
        // The hours go only to the caller; the fields in tm are not shifted.
        if (tz_hours) *tz_hours = sign * value;
        break;
      }
      case 'D':
      case 'x':
        // Composite conversions recurse with a fresh century_seen; a null result is caught after
        // the switch.
        bp = qel_strptime(bp, "%m/%d/%y", tm, tz_hours);
        break;
      case 'F':
        bp = qel_strptime(bp, "%Y-%m-%d", tm, tz_hours);
        break;
      case 'R':
        bp = qel_strptime(bp, "%H:%M", tm, tz_hours);
        break;
      case 'T':
      case 'X':
        bp = qel_strptime(bp, "%H:%M:%S", tm, tz_hours);
        break;
      case 'r':
        bp = qel_strptime(bp, "%I:%M:%S %p", tm, tz_hours);
        break;
      case 'c':
        bp = qel_strptime(bp, "%x %X", tm, tz_hours);
        break;
      default:
        return nullptr;
    }
    if (!bp) return nullptr;
  }
  return bp;
}

}  // extern "C"

std::string qel_localtime_str(bool with_ms) {
  char buf[128];
  buf[0] = 0;
  qel_localtime_str(buf, sizeof(buf), with_ms);
  return buf;
}

std::string qel_timestamp_to_asc(long ts) {
  // Whole seconds are taken downwards so that a value before 2000 shows the second it lies in and
  // a millisecond part of 000 to 999. The seconds are counted before the epoch shift, so that no
  // step leaves 64 bits near the ends of the range.
  long sub = ts % 1000000;
  long secs = ts / 1000000;
  // For ts = -1, sub becomes 999999 and secs -1, which prints 1999-12-31 23:59:59.999.
  if (sub < 0) {
    sub += 1000000;
    --secs;
  }
  // qel_to_timet(0) is local standard midnight of 2000-01-01 as a time_t.
  time_t t = static_cast<time_t>(secs) + qel_to_timet(0);
  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  qel_localtime_r(&t, &tm);
  char buf[128];
  memset(buf, 0, sizeof(buf));
  size_t n = strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  snprintf(buf + n, sizeof(buf) - n, ".%03d", static_cast<int>(sub / 1000));
  return buf;
}

namespace qel {

std::string format_time(const int64_t& time, const char* pattern) {
  if (!pattern) return std::string();
  std::string text(strlen(pattern) + 64, '\0');
  time_t t = static_cast<time_t>(time);
  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  qel_localtime_r(&t, &tm);
  // strftime returns 0 when the result does not fit the pattern length plus 64, so the caller then
  // gets an empty string.
  size_t n = strftime(&text[0], text.size(), pattern, &tm);
  text.resize(n);
  return text;
}

int64_t time_from_string(const char* text, const char* pattern) {
  if (!text || !pattern) return 0;
  struct tm tm;
  // Fields the pattern does not name stay 0, and day 0 means the last day of the month before:
  // "2024-03" with "%Y-%m" yields 29 February 2024.
  memset(&tm, 0, sizeof(tm));
  // 0 marks failure but is also the valid result for the start of 1970 UTC.
  if (!qel_strptime(text, pattern, &tm, nullptr)) return 0;
  return static_cast<int64_t>(mktime(&tm));
}

}  // namespace qel
