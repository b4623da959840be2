// Small helpers of the threading tests: a one-shot gate, a journal of entries and a task made
// from a function; any thread.
#pragma once

#include <chrono>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "qel/qel_smartptr.h"
#include "qel/qel_task.h"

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

// A task that runs a function; for executors fed by hand.
class FnTask : public qel::Task {
 public:
  FnTask(const char* name, std::function<void()> f) : qel::Task(name), f_(std::move(f)) {}
  void call() override { f_(); }

 private:
  std::function<void()> f_;
};

inline qel::SmartPtr<qel::Task> fn_task(const char* name, std::function<void()> f) {
  return qel::SmartPtr<qel::Task>(new FnTask(name, std::move(f)));
}

}  // namespace vexo_test
