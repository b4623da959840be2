// The time texts: qel_strptime against a format taken from the input (format, a NUL, then the
// text), the timestamp text reader and writer, time_from_string and format_time; the first
// eight bytes also serve as a timestamp of any value.
#include <string.h>
#include <time.h>

#include "fuzz_target.h"
#include "qel/qel_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo_fuzz::quietLogs();
  static const bool zone = (setenv("TZ", "CST-8", 1), tzset(), true);
  (void)zone;
  const std::string input = vexo_fuzz::text(data, size);
  const size_t split = input.find('\0');
  const std::string format = input.substr(0, split);
  const std::string text = split == std::string::npos ? input : input.substr(split + 1);

  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  int tz_hours = 0;
  const char* rest = qel_strptime(text.c_str(), format.c_str(), &tm, &tz_hours);
  VEXO_FUZZ_CHECK(!rest || (rest >= text.c_str() && rest <= text.c_str() + strlen(text.c_str())));
  qel::time_from_string(text.c_str(), format.c_str());
  qel_timestamp_from_asc(text.c_str());
  qel_timestamp_from_asc(input.c_str());

  int64_t ts = 0;
  memcpy(&ts, data, size < sizeof(ts) ? size : sizeof(ts));
  const std::string asc = qel_timestamp_to_asc(static_cast<long>(ts));
  VEXO_FUZZ_CHECK(asc.size() >= 4 && asc[asc.size() - 4] == '.');
  if (format.size() < 64) qel::format_time(ts, format.c_str());
  return 0;
}
