// The process logger: rotating daily log files, syslog fallback, cleanup and the callback.
// log() and check_logfile() run under file_lock_; the callback is swapped under callback_lock_;
// cleanup_logfiles() takes no lock.
#include "libqel/log/qel_log_config.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <system_error>

#include "libqel/log/qel_syslog.h"
#include "qel/qel_filesystem.h"
#include "qel/qel_string.h"
#include "qel/qel_time.h"

namespace {

const char kFile[] = "libsrc/libqel/log/qel_log_config";
const int kDefaultRotationSize = 4194304;
const int kMinRotationSize = 1048576;
const int kMaxSequence = 1000;

// Set while this thread runs the log callback. A line logged from inside the callback still
// reaches the sinks but does not call the callback again, which would otherwise recurse without
// end.
thread_local bool log_callback_active_ = false;

time_t wall_clock() { return time(nullptr); }

}  // namespace

namespace qel {

// Returns the bytes used (1 to 4), or 0 for empty, truncated or malformed input; *code_point is
// written only on success. C3 A9 has lead bits 3, then (3 << 6) | 0x29 = 0xE9, and returns 2.
int readUtf8CodePoint(const char* text, size_t len, uint32_t* code_point) {
  if (!text || len == 0) return 0;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  unsigned char b0 = s[0];
  if (b0 < 0x80) {
    *code_point = b0;
    return 1;
  }
  int n;
  uint32_t cp;
  uint32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (len < static_cast<size_t>(n)) return 0;
  for (int i = 1; i < n; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past the Unicode range. E0 80 AF passes the loop
  // but yields 0x2F, below the 0x800 that three bytes must reach; F4 90 80 80 yields 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *code_point = cp;
  return n;
}

bool isUnsafeLogFilenameCodePoint(uint32_t cp) {
  if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  switch (cp) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
      return true;
    default:
      return false;
  }
}

// A malformed byte becomes one '_' and decoding resumes at the next byte, so valid characters
// after it survive. "a/b" gives "a_b"; a null or empty name gives "qlg".
std::string sanitizeLogFilenamePrefix(const char* name) {
  std::string out;
  if (name) {
    size_t len = strlen(name);
    size_t i = 0;
    while (i < len) {
      uint32_t cp = 0;
      int n = readUtf8CodePoint(name + i, len - i, &cp);
      if (n == 0) {
        out += '_';
        ++i;
      } else {
        if (isUnsafeLogFilenameCodePoint(cp)) out += '_';
        else out.append(name + i, static_cast<size_t>(n));
        i += static_cast<size_t>(n);
      }
    }
  }
  return out.empty() ? "qlg" : out;
}

// ("app", 3, 7, 12) gives "app-03-07.012.log". The pattern in cleanup_logfiles() must keep
// matching this layout, including the four digits of sequence 1000.
std::string logFileName(const std::string& prefix, int month, int day, int sequence) {
  return qel_string_format(1024, "%s-%.2d-%.2d.%.3d.log", prefix.c_str(), month, day, sequence);
}

}  // namespace qel

// Opens no log file: day_ 0 equals no day of the month, so the first log() call does. A max_size
// below the minimum is replaced by the default, not raised to the minimum: 500000 gives 4194304.
LoggerConfig::LoggerConfig(const qlg_param* param)
    : rotation_size_(param && param->max_size >= kMinRotationSize ? param->max_size : kDefaultRotationSize),
      bytes_written_(0), sequence_(0), day_(0), checked_second_(-1), threshold_(0), file_(nullptr, fclose),
      callback_present_(false), clock_(wall_clock) {
  memset(&checked_tm_, 0, sizeof(checked_tm_));
  if (param && param->name) {
    syslog_identity_ = param->name;
    qel::linux_syslog_init(syslog_identity_.c_str());
    file_prefix_ = qel::sanitizeLogFilenamePrefix(param->name);
  } else {
    file_prefix_ = "qlg";
  }
  // A dir containing a slash is used as given; a bare name, or "log" when none is given, goes
  // through matchModulePath().
  if (param && param->dir && strchr(param->dir, '/')) directory_ = param->dir;
  else directory_ = qel::matchModulePath(param && param->dir ? param->dir : "log");
  qel::makeDir(directory_.c_str());
  content_prefix_ = param && param->content_prefix ? param->content_prefix : "";
}

LoggerConfig::~LoggerConfig() {
  close_logfile();
  qel::linux_syslog_uninit();
}

// text must end in a NUL as well as have the right length, because the syslog branch passes no
// length. That branch runs only when no file could be opened, and drops levels 0 to 2.
void LoggerConfig::log(const char* text, unsigned length, unsigned level) {
  qel::Guard<qel::Mutex> guard(file_lock_);
  check_logfile();
  if (file_) {
    if (!ferror(file_.get())) {
      fwrite(text, 1, length, file_.get());
      fflush(file_.get());
    }
    // A stream that went bad still reaches the rotation size and gets replaced.
    bytes_written_ += static_cast<int>(length);
  } else if (level > 2) {
    qel::linux_syslog(text, level);
  }
}

// Starts a new file when the size is reached, the day changes or none is open. The size is tested
// before a write, so a file can pass the limit by its last line.
void LoggerConfig::check_logfile() {
  time_t now = clock_();
  if (now != checked_second_) {
    memset(&checked_tm_, 0, sizeof(checked_tm_));
    qel_localtime_r(&now, &checked_tm_);
    checked_second_ = now;
  }
  const struct tm& tm = checked_tm_;
  if (bytes_written_ < rotation_size_ && day_ == tm.tm_mday && file_) return;
  // Numbering restarts each day; the search below increments first, so the first candidate is 001.
  if (day_ != tm.tm_mday) sequence_.store(0, std::memory_order_relaxed);
  qel::makeDir(directory_.c_str());
  // Files left by an earlier run of the same day are skipped, never overwritten.
  int n = sequence_.load(std::memory_order_relaxed);
  std::string path;
  do {
    if (n > kMaxSequence - 1) n = kMaxSequence - 1;
    ++n;
    path = directory_ + "/" + qel::logFileName(file_prefix_, tm.tm_mon + 1, tm.tm_mday, n);
  } while (qel::isFilePathExists(path.c_str()) && n < kMaxSequence);
  sequence_.store(n, std::memory_order_relaxed);
  close_logfile();
  file_.reset(fopen(path.c_str(), "wbe"));
  // State moves on only after a successful open. After a failure file_ stays null, so the next
  // line tries again.
  if (file_) {
    bytes_written_ = 0;
    day_ = tm.tm_mday;
  }
}

void LoggerConfig::close_logfile() { file_.reset(); }

void LoggerConfig::cleanup_logfiles(int days) {
  namespace fs = std::filesystem;
  // Only this logger's own names: the prefix, then the date and sequence, nothing after.
  static const std::regex kSuffix("-(\\d{2})-(\\d{2})\\.\\d{3,4}\\.log", std::regex::ECMAScript);
  time_t now = clock_();
  struct tm today;
  memset(&today, 0, sizeof(today));
  qel_localtime_r(&now, &today);
  std::error_code ec;
  // The path is made from the UTF-8 bytes: a wide path would need the process locale to convert
  // back and throws on non-ASCII names in the "C" locale.
  fs::directory_iterator it(fs_u8path(directory_), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    std::string name = it->path().filename().u8string();
    if (name.compare(0, file_prefix_.size(), file_prefix_) != 0) continue;
    std::smatch m;
    std::string suffix = name.substr(file_prefix_.size());
    if (!std::regex_match(suffix, m, kSuffix)) continue;
    struct tm date;
    memset(&date, 0, sizeof(date));
    date.tm_year = today.tm_year;
    date.tm_mon = std::stoi(m[1].str()) - 1;
    date.tm_mday = std::stoi(m[2].str());
    date.tm_isdst = 0;
    // mktime() normalises its argument in place, so date is kept unchanged for the second attempt.
    struct tm probe = date;
    time_t t = mktime(&probe);
    // File names carry no year. On 5 January a 12-30 file would lie in the future, so it is taken
    // as last year's.
    if (t > now) {
      probe = date;
      probe.tm_year -= 1;
      t = mktime(&probe);
    }
    if (t == 0 || t == -1) continue;
    // Age runs from the start of the file's date, not its last write. With days 7, at noon on 10
    // January a file of 3 January is removed and one of 4 January stays.
    if (now - t < static_cast<time_t>(days) * 86400) continue;
    std::string full = it->path().u8string();
    std::error_code rm_ec;
    if (fs::remove(it->path(), rm_ec)) {
      // This message goes back through log(), which takes file_lock_; cleanup must therefore not
      // hold that lock here.
      if (qlg_getlevel() <= 2) qlg_logv(2, "cleanup_logfiles", kFile, 0, "Deleted: %s", full.c_str());
    } else if (qlg_getlevel() <= 3) {
      qlg_logv(3, "cleanup_logfiles", kFile, 0, "cleanup_logfiles remove failed: %s, %s", full.c_str(),
               rm_ec.message().c_str());
    }
  }
}

void LoggerConfig::setcallback(LogCallback&& callback) {
  qel::Guard<qel::Mutex> guard(callback_lock_);
  callback_ = std::move(callback);
  callback_present_.store(static_cast<bool>(callback_), std::memory_order_release);
}

// Copies under the lock so that the caller can run the callback after releasing it. Returns false
// if the callback was cleared since the caller checked for one.
bool LoggerConfig::copycallback(LogCallback& out) {
  qel::Guard<qel::Mutex> guard(callback_lock_);
  out = callback_;
  return static_cast<bool>(out);
}

std::filesystem::path LoggerConfig::fs_u8path(const std::string& utf8) { return std::filesystem::u8path(utf8); }

// Scopes must not nest on a thread: the inner destructor would clear the flag while the outer
// callback still runs. qlgCallback() checks active() before making one.
LogCallbackScope::LogCallbackScope() { log_callback_active_ = true; }
LogCallbackScope::~LogCallbackScope() { log_callback_active_ = false; }
bool LogCallbackScope::active() { return log_callback_active_; }
