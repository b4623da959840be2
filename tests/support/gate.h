// Small helpers of the threading tests: a one-shot gate, a countdown, a journal of entries, a
// task made from a function, workers of a pool held busy and whether a thread sleeps; any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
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

// Counts down from n; threads wait, with a generous bound, until it reaches zero.
class Countdown {
 public:
  explicit Countdown(int n) : left_(n) {}
  void done() {
    std::lock_guard<std::mutex> lk(m_);
    if (--left_ == 0) cv_.notify_all();
  }
  // False when the count was still above zero for the whole bound.
  bool wait(std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, bound, [this] { return left_ <= 0; });
  }
  int left() {
    std::lock_guard<std::mutex> lk(m_);
    return left_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int left_;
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

// Workers of a scheduler kept busy by the test: each runs, from its private FIFO, a task that
// waits until release() (or the destructor, or a 120 s bound). The tasks share their state with
// this object, so either may end first.
class HeldWorkers {
 public:
  HeldWorkers() : state_(std::make_shared<State>()) {}
  ~HeldWorkers() { release(); }
  HeldWorkers(const HeldWorkers&) = delete;
  HeldWorkers& operator=(const HeldWorkers&) = delete;

  // Holds workers first .. first + count - 1 of sched; true once each has begun its hold.
  bool hold(qel::Scheduler& sched, int first, int count) {
    std::shared_ptr<State> state(state_);
    for (int i = first; i < first + count; ++i) {
      auto held = [state] {
        {
          std::lock_guard<std::mutex> lk(state->m);
          ++state->started;
          state->cv.notify_all();
        }
        state->gate.wait(std::chrono::seconds(120));
      };
      if (sched.performExclusive(fn_task("held", held), i) != 0) return false;
      ++expected_;
    }
    std::unique_lock<std::mutex> lk(state_->m);
    return state_->cv.wait_for(lk, std::chrono::seconds(20), [this] { return state_->started >= expected_; });
  }
  void release() { state_->gate.open(); }

 private:
  struct State {
    Gate gate;
    std::mutex m;
    std::condition_variable cv;
    int started = 0;  // under m
  };
  std::shared_ptr<State> state_;
  int expected_ = 0;
};

// True while thread tid of this process sleeps (state S or D in its stat file): a thread that
// said it is about to make a call which waits has reached that wait, or is past the call.
inline bool thread_sleeping(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = stat.rfind(") ");
  return paren != std::string::npos && paren + 2 < stat.size() && (stat[paren + 2] == 'S' || stat[paren + 2] == 'D');
}

}  // namespace vexo_test
