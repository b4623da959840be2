// The C logging interface: level filter, line formatter and routing. Formatting uses only the
// calling thread's buffer; the threshold is atomic; the line receiver is under its mutex.
#include "qel/qel_log.h"

#include <stdio.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "libqel/log/qel_log_sink.h"
#include "qel/qel_tss.h"

namespace {

std::atomic<unsigned> threshold{0};
std::atomic<bool> has_receiver{false};
std::mutex receiver_lock;
qel::LogLineReceiver* receiver;  // under receiver_lock

char level_letter(_qlg_level level) {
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

// Formats one line "[hh:mm:ss.mmm][L][pid][tid]{prefix+function}\tmessage\n" into buf; header
// and message take at most size - 4 bytes. Returns the line length (with the line feed).
unsigned format_line(char* buf, unsigned size, _qlg_level level, const char* name, const char* fmt,
                     va_list ap, unsigned* header_len) {
  if (header_len) *header_len = 0;
  if (size <= 3) return 0;
  const unsigned limit = size - 4;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  unsigned tid = static_cast<unsigned>(syscall(SYS_gettid));
  int h = snprintf(buf, limit + 1, "[%02d:%02d:%02d.%03d][%c][%u][%u]{%s%s}\t", tm.tm_hour, tm.tm_min,
                   tm.tm_sec, static_cast<int>(ts.tv_nsec / 1000000), level_letter(level), process_id(),
                   tid, "", name ? name : "");
  unsigned used = h < 0 ? 0 : (static_cast<unsigned>(h) > limit ? limit : static_cast<unsigned>(h));
  if (header_len) *header_len = used;
  if (used < limit) {
    int m = vsnprintf(buf + used, limit - used + 1, fmt ? fmt : "", ap);
    if (m > 0) used += static_cast<unsigned>(m) > limit - used ? limit - used : static_cast<unsigned>(m);
  }
  buf[used++] = '\n';
  buf[used] = 0;
  return used;
}

}  // namespace

namespace qel {

void qlg_set_line_receiver(LogLineReceiver r) {
  std::lock_guard<std::mutex> guard(receiver_lock);
  delete receiver;
  receiver = r ? new LogLineReceiver(std::move(r)) : nullptr;
  has_receiver.store(receiver != nullptr, std::memory_order_release);
}

}  // namespace qel

extern "C" {

LoggerConfig* qlg_init(LoggerConfig*, const qlg_param*) { return nullptr; }
void qlg_fini(void) {}
void qlg_setlevel(_qlg_level level) { threshold.store(level, std::memory_order_relaxed); }
_qlg_level qlg_getlevel(void) { return threshold.load(std::memory_order_relaxed); }
int qlg_getseq(void) { return 0; }

void qlg_logv(_qlg_level level, const char* name, const char* file, int line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  qlg_vlog(level, name, file, line, fmt, ap);
  va_end(ap);
}

void qlg_vlog(_qlg_level level, const char* name, const char*, int, const char* fmt, va_list ap) {
  if (level < qlg_getlevel()) return;
  qel::Tss::global_t* g = qel::Tss::getGlobal(true);
  unsigned len = format_line(g->log_buffer_, sizeof(g->log_buffer_), level, name, fmt, ap, nullptr);
  fwrite(g->log_buffer_, 1, len, stderr);
  if (has_receiver.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> guard(receiver_lock);
    if (receiver) (*receiver)(level, g->log_buffer_, len);
  }
}

unsigned qlg_snprintf(char* buf, unsigned size, _qlg_level level, const char* name, const char* file, int line,
                      const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  unsigned n = qlg_vsnprintf(buf, size, level, name, file, line, fmt, ap);
  va_end(ap);
  return n;
}

unsigned qlg_vsnprintf(char* buf, unsigned size, _qlg_level level, const char* name, const char*, int,
                       const char* fmt, va_list ap) {
  return format_line(buf, size, level, name, fmt, ap, nullptr);
}

void qlg_rawprint(_qlg_level, const char*) {}
void qlg_cleanup(int) {}
void qlg_setremote(const char*, uint16_t) {}
void qlg_bizremote(const char*, uint16_t) {}

}  // extern "C"
