// The C logging interface: level filter, line formatter and the routing of each line to the
// remote collector, or the process logger's file/syslog and the console, then the callback.
// Any thread may log: formatting uses only the calling thread's buffer and takes no lock. The
// three logger handles are written only by qlg_init/qlg_fini/qlg_setremote/qlg_bizremote, which
// must not run while other threads log.
#include "qel/qel_log.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "libqel/log/qel_log_config.h"
#include "libqel/log/qel_log_sink.h"
#include "libqel/log/qel_remote_logger.h"
#include "qel/qel_logger.h"
#include "qel/qel_singleton.h"
#include "qel/qel_smartptr.h"
#include "qel/qel_tss.h"

namespace {

const char kFile[] = "libsrc/libqel/log/qel_log";
const _qlg_level kConsoleVerboseLevel = 7;

// The process-wide handles. They live for the whole process: the library's reactor and workers
// run until the process ends and may log while static destructors run, so the handles are never
// torn down under them (every line is flushed as it is written, so nothing waits for a close).
struct LogHandles {
  qel::SmartPtr<LoggerConfig> logger_instance_;
  qel::SmartPtr<RemoteLogger> logger_remote_;
  qel::SmartPtr<RemoteLogger> bizdt_remote_;
};
LogHandles& handles = *new LogHandles;

// Levels registered per source file, keyed by the address of the file-name text. Written only
// during static initialisation, read without a lock afterwards.
struct LogLevelTable {
  std::map<const char*, int> levels;
};

// The tap of every routed line (the tests' capture); under tap_lock.
std::atomic<bool> has_tap{false};
std::mutex tap_lock;
qel::LogLineReceiver* tap;

char levelstr(_qlg_level level) {
  static const char letters[] = "VDIWEF";
  if (level < 6) return letters[level];
  if (level == 6) return 'B';
  if (level == 7) return 'N';
  return 'U';
}

unsigned process_id() {
  static const unsigned pid = static_cast<unsigned>(getpid());
  return pid;
}

// Raised in a forked child, whose only thread must not keep its parent's thread id.
std::atomic<unsigned> fork_generation{0};
const int fork_hook = pthread_atfork(nullptr, nullptr, [] {
  fork_generation.fetch_add(1, std::memory_order_relaxed);
});

// The kernel's id of the calling thread, asked once per thread (and again after a fork).
unsigned thread_id() {
  thread_local unsigned tid = 0;
  thread_local unsigned generation = ~0u;
  const unsigned now = fork_generation.load(std::memory_order_relaxed);
  if (generation != now) {
    tid = static_cast<unsigned>(syscall(SYS_gettid));
    generation = now;
  }
  return tid;
}

// "hh:mm:ss" of the local time of sec, converted once per second per thread.
const char* clock_text(time_t sec) {
  thread_local time_t cached_sec = -1;
  thread_local char text[9];
  if (sec != cached_sec) {
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    localtime_r(&sec, &tm);
    snprintf(text, sizeof(text), "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_sec = sec;
  }
  return text;
}

// Appends to a buffer of limit bytes the way snprintf does: what does not fit is dropped, but
// length() counts every byte appended.
class HeaderWriter {
 public:
  HeaderWriter(char* buf, unsigned limit) : buf_(buf), limit_(limit), length_(0) {}
  void put(const char* s, size_t n) {
    if (length_ < limit_) memcpy(buf_ + length_, s, std::min<size_t>(n, limit_ - length_));
    length_ += n;
  }
  void put(char c) { put(&c, 1); }
  void put(const char* s) { put(s, strlen(s)); }
  void put_unsigned(unsigned v) {
    char digits[10];
    size_t n = 0;
    do {
      digits[sizeof(digits) - 1 - n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    put(digits + sizeof(digits) - n, n);
  }
  size_t length() const { return length_; }

 private:
  char* buf_;
  unsigned limit_;
  size_t length_;
};

// Formats "[hh:mm:ss.mmm][L][pid][tid]{prefix+function}\t" + message + "\n" into buf. Header and
// message take at most room - 4 bytes; the line feed and a NUL follow. Returns the line length
// (line feed included, NUL not); 0 with nothing written when room is 3 or less.
unsigned qlgVsnprintf(char* buf, unsigned room, _qlg_level level, const char* name, const char*, int,
                      const char* fmt, va_list ap, unsigned* header_len) {
  LoggerConfig* logger = handles.logger_instance_.get();
  const char* content_prefix = logger ? logger->getContentPrefix() : "";
  if (header_len) *header_len = 0;
  if (room <= 3) return 0;
  const unsigned limit = room - 4;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  const unsigned ms = static_cast<unsigned>(ts.tv_nsec / 1000000);
  const char stamp[5] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                         static_cast<char>('0' + ms % 10), ']'};
  HeaderWriter header(buf, limit);
  header.put('[');
  header.put(clock_text(ts.tv_sec), 8);
  header.put(stamp, sizeof(stamp));
  const char level_field[4] = {'[', levelstr(level), ']', '['};
  header.put(level_field, sizeof(level_field));
  header.put_unsigned(process_id());
  header.put("][", 2);
  header.put_unsigned(thread_id());
  header.put("]{", 2);
  header.put(content_prefix);
  header.put(name ? name : "");
  header.put("}\t", 2);
  unsigned used = header.length() > limit ? limit : static_cast<unsigned>(header.length());
  if (header_len) *header_len = used;
  // A format that cannot be applied leaves the message empty.
  int m = vsnprintf(buf + used, limit - used + 1, fmt ? fmt : "", ap);
  unsigned msg = m < 0 ? 0 : static_cast<unsigned>(m);
  if (msg <= limit - used) {
    RemoteLogger* biz = handles.bizdt_remote_.get();
    if (level == 6 && biz) biz->write(6, buf + used, msg);
  } else {
    msg = limit - used;
  }
  used += msg;
  buf[used++] = '\n';
  buf[used] = 0;
  return used;
}

// Passes the line without its header to the linked program's callback, never re-entering it on
// the same thread. The callback runs with no logging lock held.
void qlgCallback(_qlg_level level, const char* line, unsigned length, unsigned header_len) {
  LoggerConfig* logger = handles.logger_instance_.get();
  if (!logger || !logger->hascallback() || LogCallbackScope::active() || !line || length == 0) return;
  LogCallback callback;
  if (!logger->copycallback(callback)) return;
  if (header_len > length) header_len = length;
  std::string text(line + header_len, length - header_len);
  LogCallbackScope scope;
  callback(level, text.c_str(), text.size());
}

void tap_line(_qlg_level level, const char* line, unsigned length) {
  if (!has_tap.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> guard(tap_lock);
  if (tap) (*tap)(level, line, length);
}

// Makes, opens and names a remote logger; it replaces slot only when it has a socket, so a
// collector that cannot be reached leaves the previous sinks in place.
void install_remote(qel::SmartPtr<RemoteLogger>& slot, const char* host, uint16_t port) {
  qel::SmartPtr<RemoteLogger> remote(new RemoteLogger());
  int ret = remote->open(host, port);
  if (!(ret >= 0)) {
    QLG_ASSERT_FAILED(__func__, kFile, 131, "ret >= 0");
    return;
  }
  LoggerConfig* logger = handles.logger_instance_.get();
  if (logger) remote->setAppName(logger->getLogPrefix());
  slot = remote;
}

}  // namespace

qel_loglevel::qel_loglevel(unsigned level, const char* file) {
  LogLevelTable* table = qel::Singleton<LogLevelTable>::instance();
  table->levels[file] = static_cast<int>(level);
}

namespace qel {

void qlg_set_line_receiver(LogLineReceiver r) {
  std::lock_guard<std::mutex> guard(tap_lock);
  delete tap;
  tap = r ? new LogLineReceiver(std::move(r)) : nullptr;
  has_tap.store(tap != nullptr, std::memory_order_release);
}

LoggerConfig* qlg_process_logger() { return handles.logger_instance_.get(); }

void Logger::setCallback(Callback callback) {
  LoggerConfig* logger = handles.logger_instance_.get();
  if (logger) logger->setcallback(std::move(callback));
}

}  // namespace qel

extern "C" {

LoggerConfig* qlg_init(LoggerConfig* existing, const qlg_param* param) {
  if (existing) {
    handles.logger_instance_ = existing;
  } else if (!handles.logger_instance_) {
    handles.logger_instance_ = new LoggerConfig(param);
  }
  return handles.logger_instance_.get();
}

void qlg_fini(void) { handles.logger_instance_ = nullptr; }

void qlg_setlevel(_qlg_level level) {
  LoggerConfig* logger = handles.logger_instance_.get();
  if (logger) logger->setlevel(level);
}

_qlg_level qlg_getlevel(void) {
  LoggerConfig* logger = handles.logger_instance_.get();
  return logger ? logger->getlevel() : 0;
}

int qlg_getseq(void) {
  LoggerConfig* logger = handles.logger_instance_.get();
  return logger ? logger->getseq() : 0;
}

void qlg_logv(_qlg_level level, const char* name, const char* file, int line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  qlg_vlog(level, name, file, line, fmt, ap);
  va_end(ap);
}

void qlg_vlog(_qlg_level level, const char* name, const char* file, int line, const char* fmt, va_list ap) {
  const std::map<const char*, int>& levels = qel::Singleton<LogLevelTable>::instance()->levels;
  if (!levels.empty()) {
    auto it = levels.find(file);
    if (it != levels.end() && it->second > static_cast<int>(level)) return;
  }
  LoggerConfig* logger = handles.logger_instance_.get();
  if (logger && level < logger->getlevel()) return;

  qel::Tss::global_t* g = qel::Tss::getGlobal(true);
  char* buf = g->log_buffer_;
  unsigned header_len = 0;
  unsigned len = qlgVsnprintf(buf, sizeof(g->log_buffer_), level, name, file, line, fmt, ap, &header_len);

  RemoteLogger* remote = handles.logger_remote_.get();
  if (remote) {
    remote->write(level, buf, len);
  } else {
    if (logger) logger->log(buf, len, level);
    if (level >= kConsoleVerboseLevel) printf("%s", buf);
  }
  tap_line(level, buf, len);
  qlgCallback(level, buf, len, header_len);
}

unsigned qlg_snprintf(char* buf, unsigned size, _qlg_level level, const char* name, const char* file, int line,
                      const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  unsigned n = qlg_vsnprintf(buf, size, level, name, file, line, fmt, ap);
  va_end(ap);
  return n;
}

unsigned qlg_vsnprintf(char* buf, unsigned size, _qlg_level level, const char* name, const char* file, int line,
                       const char* fmt, va_list ap) {
  return qlgVsnprintf(buf, size, level, name, file, line, fmt, ap, nullptr);
}

void qlg_rawprint(_qlg_level level, const char* text) {
  if (!text) return;
  unsigned len = static_cast<unsigned>(strlen(text));
  RemoteLogger* remote = handles.logger_remote_.get();
  if (remote) {
    remote->write(level, text, len);
    return;
  }
  LoggerConfig* logger = handles.logger_instance_.get();
  if (logger) logger->log(text, len, level);
}

void qlg_cleanup(int days) {
  LoggerConfig* logger = handles.logger_instance_.get();
  if (logger) logger->cleanup_logfiles(days);
}

void qlg_setremote(const char* host, uint16_t port) { install_remote(handles.logger_remote_, host, port); }

void qlg_bizremote(const char* host, uint16_t port) { install_remote(handles.bizdt_remote_, host, port); }

}  // extern "C"
