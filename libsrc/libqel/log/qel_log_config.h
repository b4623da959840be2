// LoggerConfig, the process logger behind the qlg_ functions: threshold, the rotating daily log
// file with its syslog fallback, cleanup by age, and the linked program's line callback.
// Any thread may call log(); the file and its rotation are under file_lock_, the callback under
// callback_lock_. The threshold is read without a lock.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "qel/qel_log.h"
#include "qel/qel_logger.h"
#include "qel/qel_object.h"
#include "qel/qel_sync.h"

using LogCallback = qel::Logger::Callback;

class LoggerConfig : public qel::Object {
 public:
  // The wall clock the file names and rotation follow; replaceable for tests.
  using Clock = time_t (*)();

  explicit LoggerConfig(const qlg_param* param);
  virtual ~LoggerConfig();

  // Writes one formatted line to the current file (opening or rotating it first); without a
  // file, lines above level 2 go to syslog and the others are lost.
  void log(const char* text, unsigned length, unsigned level);
  // REQUIRES: file_lock_ held.
  void check_logfile();
  void close_logfile();
  // Deletes this logger's own files older than days (by the date in their names).
  void cleanup_logfiles(int days);

  void setlevel(unsigned level) { threshold_.store(level, std::memory_order_relaxed); }
  unsigned getlevel() const { return threshold_.load(std::memory_order_relaxed); }
  int getseq() const { return sequence_.load(std::memory_order_relaxed); }
  const char* getContentPrefix() const { return content_prefix_.c_str(); }
  const char* getLogPrefix() const { return file_prefix_.c_str(); }
  const std::string& getDirectory() const { return directory_; }

  void setcallback(LogCallback&& callback);
  // Copies the callback into out; true when it is not empty.
  bool copycallback(LogCallback& out);
  bool hascallback() const { return callback_present_.load(std::memory_order_acquire); }

  static std::filesystem::path fs_u8path(const std::string& utf8);

  void setClock(Clock clock) { clock_ = clock; }

 private:
  int rotation_size_;
  int bytes_written_;               // under file_lock_
  std::atomic<int> sequence_;       // written under file_lock_
  int day_;                         // under file_lock_
  time_t checked_second_;           // under file_lock_: the clock's last reading, and
  struct tm checked_tm_;            // its local time (converted once per second)
  std::atomic<unsigned> threshold_;
  qel::Mutex file_lock_;
  qel::Mutex callback_lock_;
  // Close-on-exec: the program's children get no copy. Under file_lock_.
  std::unique_ptr<FILE, int (*)(FILE*)> file_;
  std::string directory_;
  std::string file_prefix_;
  std::string content_prefix_;
  LogCallback callback_;            // under callback_lock_
  std::atomic<bool> callback_present_;
  std::string syslog_identity_;     // syslog keeps the pointer, so it lives here
  Clock clock_;
};

// Sets the calling thread's "inside the callback" flag for its lifetime, so that a line logged
// from within the callback does not reach the callback again.
class LogCallbackScope {
 public:
  LogCallbackScope();
  ~LogCallbackScope();
  static bool active();
};

namespace qel {

// The process logger, or null (no reference for the caller).
LoggerConfig* qlg_process_logger();

// Length (1 to 4) of the well-formed UTF-8 sequence at text (within len bytes), storing its code
// point; 0 for an invalid, overlong, surrogate, too large or cut sequence.
int readUtf8CodePoint(const char* text, size_t len, uint32_t* code_point);
// Control characters and the nine characters a file name must not hold.
bool isUnsafeLogFilenameCodePoint(uint32_t code_point);
// The file prefix for a name: unsafe characters and invalid bytes become "_"; empty gives "qlg".
std::string sanitizeLogFilenamePrefix(const char* name);
// The file name "%s-%.2d-%.2d.%.3d.log" of prefix, month (1-12), day and sequence.
std::string logFileName(const std::string& prefix, int month, int day, int sequence);

}  // namespace qel
