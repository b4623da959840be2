// Clocks, timestamp conversions, local-time text and the locale-free time parser.
#include "qel/qel_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <limits>
#include <string>

#include "libqel/core/qel_time_internal.h"
#include "support/log_capture.h"

namespace {

// One hour in microseconds, the unit of the timestamps below.
const int64_t kHourUs = 3600LL * 1000000;

// Sets TZ for one test and restores the previous zone afterwards.
class ZoneTest : public ::testing::Test {
 protected:
  // Notes whether TZ existed apart from its value, because an unset TZ and an empty one are
  // different states and TearDown has to put back the right one.
  void SetUp() override {
    const char* old = getenv("TZ");
    had_tz_ = old != nullptr;
    if (old) old_tz_ = old;
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    // Makes the C library read TZ again; otherwise its zone state could stay that of the finished
    // test, since localtime_r need not look at the variable.
    tzset();
  }
  // May be called several times in one test, because SetUp has already saved the zone to go back
  // to.
  static void use_zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

// Drops the part below a whole millisecond, so a reading lies less than 1 ms below the clock
// itself.
uint64_t read_ms(clockid_t id) {
  struct timespec ts;
  clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// Brackets each tick between two direct readings of the clock that the flag selects, so a slow run
// needs no tolerance. The flag is global and is set back to 0 for the tests that follow.
TEST(QelClock, TickFollowsTheMonotonicClockChosenAtStartUp) {
  ASSERT_EQ(clock_nonotonic_coarse, 0);
  uint64_t before = read_ms(CLOCK_MONOTONIC);
  uint64_t tick = qel_tick();
  uint64_t after = read_ms(CLOCK_MONOTONIC);
  EXPECT_LE(before, tick);
  EXPECT_LE(tick, after);

  clock_nonotonic_coarse = 1;
  before = read_ms(CLOCK_MONOTONIC_COARSE);
  tick = qel_tick();
  after = read_ms(CLOCK_MONOTONIC_COARSE);
  clock_nonotonic_coarse = 0;
  EXPECT_LE(before, tick);
  EXPECT_LE(tick, after);
}

TEST(QelClock, WallClocksAgreeOnTheEpochs) {
  uint64_t ms = qel_nowms();
  int64_t ts = qel_timestamp_now();
  uint64_t ms_after = qel_nowms();
  // The two epochs, 1970-01-01 and 2000-01-01 UTC, lie 946684800 seconds apart. No zone offset
  // enters this comparison.
  EXPECT_GE(ts, static_cast<int64_t>(ms) * 1000 - 946684800000000LL);
  // The extra millisecond makes up for truncation: a reading of 5 ms can stand for up to 5999 us.
  EXPECT_LE(ts, static_cast<int64_t>(ms_after + 1) * 1000 - 946684800000000LL);
}

TEST_F(ZoneTest, ConversionsApplyTheStandardZoneOffset) {
  // POSIX zone strings count westward, so CST-8 is 8 hours east of UTC. The instant 946684800 is
  // 08:00 on 2000-01-01 there, and the timestamp counts from local midnight, which gives 8 hours.
  use_zone("CST-8");
  EXPECT_EQ(qel_to_timestamp(946684800), 8 * kHourUs);
  EXPECT_EQ(qel_to_timet(8 * kHourUs), 946684800);
  EXPECT_EQ(qel_to_timet(8 * kHourUs + 999999), 946684800);  // truncated

  use_zone("UTC0");
  EXPECT_EQ(qel_to_timestamp(946684800), 0);
  EXPECT_EQ(qel_to_timestamp(946684801), 1000000);
  EXPECT_EQ(qel_to_timet(1), 946684800);
}

TEST_F(ZoneTest, TimestampTextShowsLocalStandardTimeWithThreeMillisecondDigits) {
  use_zone("UTC0");
  struct Case {
    long ts;
    const char* text;
  } cases[] = {
      {0, "2000-01-01 00:00:00.000"},
      {1, "2000-01-01 00:00:00.000"},
      {5000, "2000-01-01 00:00:00.005"},
      {999999, "2000-01-01 00:00:00.999"},
      {759553445123000L, "2024-01-26 03:04:05.123"},
      // Before 2000 the text names the second the value lies in, never a negative fraction.
      {-500000, "1999-12-31 23:59:59.500"},
      {-1000000, "1999-12-31 23:59:59.000"},
  };
  for (const Case& c : cases) EXPECT_EQ(qel_timestamp_to_asc(c.ts), c.text) << c.ts;

  use_zone("CST-8");
  // The text shows the timestamp's own count from 2000-01-01 00:00 and adds no zone offset: 8
  // hours and 5000 us read as 08:00:00.005.
  EXPECT_EQ(qel_timestamp_to_asc(8 * kHourUs + 5000), "2000-01-01 08:00:00.005");
  // A zone east of UTC shows the current UTC wall time for the current timestamp.
  int64_t now = qel_timestamp_now();
  time_t utc = static_cast<time_t>(now / 1000000 + 946684800);
  struct tm tm;
  gmtime_r(&utc, &tm);
  char expected[32];
  strftime(expected, sizeof(expected), "%Y-%m-%d %H:%M", &tm);
  // Compares down to the minute, the 16 characters the pattern yields. Both texts derive from the
  // same reading, so a minute that turns over meanwhile cannot make them differ.
  EXPECT_EQ(qel_timestamp_to_asc(now).substr(0, 16), expected);
}

TEST_F(ZoneTest, TimestampTextAtTheEndsOfTheRangeIsDefined) {
  const long kMin = std::numeric_limits<long>::min();
  const long kMax = std::numeric_limits<long>::max();
  for (const char* zone : {"UTC0", "CST-8", "EST5"}) {
    use_zone(zone);
    // The lowest second: -9223372036854775808 us lies 224192 us into it.
    const std::string low = qel_timestamp_to_asc(kMin);
    // The lowest timestamp lies about 292000 years before 2000, so its year is negative and the
    // text begins with a minus sign.
    EXPECT_EQ('-', low[0]) << zone << " " << low;
    // All three values lie in the same second, so only the milliseconds may change. From 224192
    // us, adding 775807 gives 999999 us, the last microsecond of that second.
    const struct {
      long ts;
      const char* ms;
    } cases[] = {{kMin, ".224"}, {kMin + 1, ".224"}, {kMin + 775807, ".999"}};
    for (const auto& c : cases) {
      const std::string text = qel_timestamp_to_asc(c.ts);
      ASSERT_EQ(low.size(), text.size()) << zone << " " << c.ts;
      // Cuts off the last four characters, the dot and three digits, and puts the expected
      // milliseconds in their place.
      EXPECT_EQ(low.substr(0, low.size() - 4) + c.ms, text) << zone << " " << c.ts;
    }
    const std::string top = qel_timestamp_to_asc(kMax);
    EXPECT_NE('-', top[0]) << top;
    EXPECT_EQ(".775", top.substr(top.size() - 4)) << zone;
  }
}

TEST_F(ZoneTest, TimestampFromTextReadsBaseTimeAndMilliseconds) {
  use_zone("CST-8");
  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  tm.tm_year = 124;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  // The expected base goes through mktime and qel_to_timestamp, so it follows the zone set above;
  // tm_year 124 is 2024 and tm_mon 0 is January.
  int64_t base = qel_to_timestamp(mktime(&tm));

  struct Case {
    const char* text;
    int64_t expected;
  } cases[] = {
      {"2024-01-02 03:04:05.123", base + 123000},
      {"2024-01-02T03:04:05.123", base + 123000},
      {"2024-01-02 03:04:05.5", base + 5000},  // milliseconds as written
      {"2024-01-02 03:04:05.000", base},
      {"2024-01-02 03:04:05.1239", base + 123000},
  };
  for (const Case& c : cases) EXPECT_EQ(qel_timestamp_from_asc(c.text), c.expected) << c.text;

  // A round trip through text keeps whole milliseconds only: 759553445123456 comes back as
  // 759553445123000.
  for (int64_t x : {int64_t{0}, int64_t{759553445123456}, qel_timestamp_now()})
    EXPECT_EQ(qel_timestamp_from_asc(qel_timestamp_to_asc(x).c_str()), x / 1000 * 1000);
}

TEST_F(ZoneTest, TimestampFromTextRefusesAndLogsBadTexts) {
  use_zone("UTC0");
  struct Case {
    const char* text;
    const char* log;
  } cases[] = {
      {"2024-01-02 03:04:05", "Error parsing milliseconds\n|"},
      {"2024-01-02 03:04:05,123", "Error parsing milliseconds\n|"},
      {"2024-1-2 3:4:5", "Error parsing milliseconds\n|"},  // short text: nothing read past its end
      {"2024-13-02 03:04:05.000", "Error parsing base time string|"},
      {"", "Error parsing base time string|"},
  };
  for (const Case& c : cases) {
    // A new capture for each text, so that the count of one line below belongs to this text alone.
    vexo_test::LogCapture capture;
    EXPECT_EQ(qel_timestamp_from_asc(c.text), -1) << c.text;
    // Has to stop the test on failure, because the last check reads the first captured line.
    ASSERT_EQ(capture.lines().size(), 1u) << c.text;
    EXPECT_TRUE(capture.contains(c.log)) << c.text;
    EXPECT_NE(capture.lines()[0].find("[E]"), std::string::npos);
  }
}

TEST_F(ZoneTest, TimespecTextIsLocalTime) {
  use_zone("CST-8");
  // The nanoseconds are cut, not rounded: 678999999 shows as .678.
  struct timespec ts = {1704164645, 678999999};  // 2024-01-02 03:04:05.678 UTC
  char buf[64];
  EXPECT_EQ(qel_timespec_str(buf, sizeof(buf), &ts, true), 23);
  EXPECT_STREQ(buf, "2024-01-02 11:04:05.678");
  EXPECT_EQ(qel_timespec_str(buf, sizeof(buf), &ts, false), 19);
  EXPECT_STREQ(buf, "2024-01-02 11:04:05");
  // Room for 11 bytes holds ten characters and the terminating null, while the result is still the
  // full length of 19.
  EXPECT_EQ(qel_timespec_str(buf, 11, &ts, false), 19);  // cut as snprintf cuts
  EXPECT_STREQ(buf, "2024-01-02");

  // The current time cannot be predicted, so only the lengths are checked.
  EXPECT_EQ(qel_localtime_str(buf, sizeof(buf), true), 23);
  EXPECT_EQ(qel_localtime_str(false).size(), 19u);
}

// One call of qel_strptime: consumed is the offset of the returned pointer from the text. The tm
// fields are expected after a failed match too, since directives that matched before the failure
// have already stored theirs.
struct ParseCase {
  const char* text;
  const char* format;
  int consumed;  // -1: no match
  int year, mon, mday, hour, min, sec;  // tm fields after the call (year in full)
};

TEST(QelStrptime, DirectivesReadTheirFields) {
  const int X = -1;  // field left as the caller set it (tm starts with every field 0)
  const ParseCase cases[] = {
      {"2024-01-02 03:04:05", "%Y-%m-%d %H:%M:%S", 19, 2024, 0, 2, 3, 4, 5},
      {"2024-01-02T03:04:05", "%Y-%m-%d %H:%M:%S", 19, 2024, 0, 2, 3, 4, 5},
      {"2024-01-02  \t03:04:05xyz", "%Y-%m-%d %H:%M:%S", 21, 2024, 0, 2, 3, 4, 5},
      {"2024-01-02", "%F", 10, 2024, 0, 2, X, X, X},
      {"03:04:05", "%T", 8, X, X, X, 3, 4, 5},
      {"03:04", "%R", 5, X, X, X, 3, 4, X},
      {"12/31/99", "%D", 8, 1999, 11, 31, X, X, X},
      {"12/31/99 23:59:58", "%c", 17, 1999, 11, 31, 23, 59, 58},
      {"12:30 pm", "%I:%M %p", 8, X, X, X, 12, 30, X},
      {"12:30 AM", "%I:%M %p", 8, X, X, X, 0, 30, X},
      {"01:02:03 PM", "%r", 11, X, X, X, 13, 2, 3},
      {"12:30 pm ", "%I:%M %p", -1, X, X, X, 0, 30, X},  // the marker must end the text
      {"13:30 pm", "%H:%M %p", -1, X, X, X, 13, 30, X},
      {"45", "%d", 1, X, X, 4, X, X, X},
      {"62", "%S", -1, X, X, X, X, X, X},
      {"61", "%S", 2, X, X, X, X, X, 61},
      {"0", "%d", -1, X, X, X, X, X, X},
      {"+5", "%d", -1, X, X, X, X, X, X},
      {" 5", "%d", -1, X, X, X, X, X, X},
      {"68", "%y", 2, 2068, X, X, X, X, X},
      {"69", "%y", 2, 1969, X, X, X, X, X},
      {"2024", "%C%y", 4, 2024, X, X, X, X, X},
      {"2419", "%y%C", 4, 1924, X, X, X, X, X},
      {"19", "%C", 2, 1900, X, X, X, X, X},
      {"september 5", "%B %e", 11, X, 8, 5, X, X, X},
      {"Sept", "%b", 3, X, 8, X, X, X, X},
      {"DEC", "%h", 3, X, 11, X, X, X, X},
      {"Mayday", "%b", 3, X, 4, X, X, X, X},
      {"Jux", "%b", -1, X, X, X, X, X, X},
      {"100%", "%j%%", 4, X, X, X, X, X, X},
      {"5x", "%Ed%Ox", -1, X, X, 5, X, X, X},
      {"05\n \t07", "%H%n%M", 7, X, X, X, 5, 7, X},
      {"0507", "%H%t%M", 4, X, X, X, 5, 7, X},
      {"53 6", "%U %w", 4, X, X, X, X, X, X},
      {"54", "%W", -1, X, X, X, X, X, X},
      {"a", "%Q", -1, X, X, X, X, X, X},
      {"a", "%", -1, X, X, X, X, X, X},
      {"2024-01-02", "%Y/%m", -1, 2024, X, X, X, X, X},
      {"x", "X", -1, X, X, X, X, X, X},  // literals are case sensitive
      {"10000", "%Y", 4, 1000, X, X, X, X, X},
  };
  for (const ParseCase& c : cases) {
    struct tm tm;
    // Zeroed for each case, so a field that no directive wrote reads 0.
    memset(&tm, 0, sizeof(tm));
    const char* end = qel_strptime(c.text, c.format, &tm, nullptr);
    SCOPED_TRACE(std::string(c.text) + " / " + c.format);
    if (c.consumed < 0)
      EXPECT_EQ(end, nullptr);
    else
      EXPECT_EQ(end, c.text + c.consumed);
    // An untouched year is compared as the raw 0; any other is converted to the years since 1900
    // that tm_year holds.
    EXPECT_EQ(tm.tm_year, c.year == X ? 0 : c.year - 1900);
    EXPECT_EQ(tm.tm_mon, c.mon == X ? 0 : c.mon);
    EXPECT_EQ(tm.tm_mday, c.mday == X ? 0 : c.mday);
    EXPECT_EQ(tm.tm_hour, c.hour == X ? 0 : c.hour);
    EXPECT_EQ(tm.tm_min, c.min == X ? 0 : c.min);
    EXPECT_EQ(tm.tm_sec, c.sec == X ? 0 : c.sec);
  }
}

TEST(QelStrptime, NamesWeekdaysDaysOfYearAndZoneHours) {
  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  tm.tm_mon = 7;  // untouched by the directives below
  const char* text = "wednesday Fri 3 366";
  // The three weekday directives write the same field in turn, so the 3 from %w remains. Day 366
  // is stored as 365 because tm_yday counts from 0.
  EXPECT_EQ(qel_strptime(text, "%A %a %w %j", &tm, nullptr), text + strlen(text));
  EXPECT_EQ(tm.tm_wday, 3);
  EXPECT_EQ(tm.tm_yday, 365);
  EXPECT_EQ(tm.tm_mon, 7);

  struct Zone {
    const char* text;
    int consumed;
    int hours;
  } zones[] = {{"+08", 3, 8}, {"-0530", 3, -5}, {"+24", -1, 99}, {"08", -1, 99}, {"+", -1, 99}};
  for (const Zone& z : zones) {
    // The value 99 shows whether the call wrote the hours: a failed match has to leave it. "-0530"
    // yields -5 and stops after three characters, with the minutes unread.
    int hours = 99;
    const char* end = qel_strptime(z.text, "%z", &tm, &hours);
    EXPECT_EQ(end, z.consumed < 0 ? nullptr : z.text + z.consumed) << z.text;
    EXPECT_EQ(hours, z.hours) << z.text;
  }
  const char* plus8 = "+08";
  EXPECT_EQ(qel_strptime(plus8, "%z", &tm, nullptr), plus8 + 3);
  EXPECT_EQ(qel_strptime(nullptr, "%z", &tm, nullptr), nullptr);
}

TEST_F(ZoneTest, FormatTimeUsesLocalTimeAndItsRoom) {
  use_zone("UTC0");
  int64_t zero = 0;
  EXPECT_EQ(qel::format_time(zero, "%Y"), "1970");
  EXPECT_EQ(qel::format_time(zero, ""), "");
  EXPECT_EQ(qel::format_time(zero, nullptr), "");
  std::string fits(10, 'a');
  // The result may be longer than its pattern: 12 characters of pattern give 14 of text, well
  // within the pattern's length plus 64.
  EXPECT_EQ(qel::format_time(zero, (fits + "%Y").c_str()), fits + "1970");
  std::string long_pattern = "%c%c%c";  // 3 x 24 characters > 6 + 64
  // A result that exceeds the room comes back empty, not cut.
  EXPECT_EQ(qel::format_time(zero, long_pattern.c_str()), "");

  use_zone("CST-8");
  EXPECT_EQ(qel::format_time(zero, "%H:%M"), "08:00");
}

TEST_F(ZoneTest, TimeFromStringIsLocalTime) {
  use_zone("CST-8");
  EXPECT_EQ(qel::time_from_string("2024-01-02 11:04:05", "%Y-%m-%d %H:%M:%S"), 1704164645);
  // Fields that the format does not name stay at zero: 09:00 local time is 01:00 UTC, 3600 seconds
  // after the epoch.
  EXPECT_EQ(qel::time_from_string("1970-01-01 09", "%Y-%m-%d %H"), 3600);
  // A null format, a null text and a text that does not match all give 0.
  EXPECT_EQ(qel::time_from_string("2024-01-02", nullptr), 0);
  EXPECT_EQ(qel::time_from_string(nullptr, "%Y"), 0);
  EXPECT_EQ(qel::time_from_string("2024/01/02", "%Y-%m-%d"), 0);
}

}  // namespace
