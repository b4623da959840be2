/*
 * Collects log lines through a receiver that runs on the logging threads while the test reads from
 * its own; one mutex guards the vector between them.
 */
#include "support/log_capture.h"

#include "libqel/log/qel_log_sink.h"

namespace vexo_test {

// The capture hooks the logging unit's tap, which sees every routed line after the sinks.
LogCapture::LogCapture() {
  qel::qlg_set_line_receiver([this](unsigned, const char* line, size_t len) {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.emplace_back(line, len);
  });
}

// The receiver captured this, so it must be taken out before the members go.
LogCapture::~LogCapture() { qel::qlg_set_line_receiver(nullptr); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return lines_;
}

// Counts lines, not occurrences: a line holding text twice adds one.
size_t LogCapture::count(const std::string& text) const {
  std::lock_guard<std::mutex> guard(mutex_);
  size_t n = 0;
  for (const auto& l : lines_)
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  lines_.clear();
}

// For "a.cpp", 12 and "x > 0" this gives {a.cpp:12} assertion failed for 'x > 0'.
std::string assertion_text(const std::string& file, int line, const std::string& expr) {
  return "{" + file + ":" + std::to_string(line) + "} assertion failed for '" + expr + "'";
}

}  // namespace vexo_test
