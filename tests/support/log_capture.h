// Captures every log line routed while it lives: any thread, with or without a process logger
// (before qlg_init too), with a remote logger or a callback installed; lines dropped by the
// threshold or a source file's level are not routed. One capture at a time.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace vexo_test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines as formatted, line feed included.
  std::vector<std::string> lines() const;
  // Number of captured lines that contain text.
  size_t count(const std::string& text) const;
  bool contains(const std::string& text) const { return count(text) > 0; }
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The level-5 text of a failed internal check at file:line for expr.
std::string assertion_text(const std::string& file, int line, const std::string& expr);

}  // namespace vexo_test
