// Small synchronisation helpers of the threading tests: a one-shot gate and a journal of
// entries; any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace vexo_test {

// A one-shot gate threads wait on, with a generous bound.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lk(m_);
    open_ = true;
    cv_.notify_all();
  }
  // False when the gate stayed shut for the whole bound.
  bool wait(std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, bound, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Entries appended by any thread, read back in order.
class Journal {
 public:
  void add(const std::string& s) {
    std::lock_guard<std::mutex> lk(m_);
    entries_.push_back(s);
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> lk(m_);
    return entries_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> entries_;
};

}  // namespace vexo_test
