// Named object counters and their process-wide registry. Counting is one atomic increment from
// any thread; registration and listing hold the monitor's mutex. Names are never removed.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "qel/qel_singleton.h"
#include "qel/qel_sync.h"

namespace qel {

// A named pair of created/destroyed counters; counters of the same name share one pair.
class ObjectCounter {
 public:
  explicit ObjectCounter(const char* name);
  // Registers nothing: such a counter must not be counted on.
  ObjectCounter();
  virtual ~ObjectCounter();

  void inc_ref() { ++*created_; }
  void dec_ref() { ++*destroyed_; }

 private:
  AtomicLong* created_;
  AtomicLong* destroyed_;
};

// Member of counted classes: counts one created when made or copied, one destroyed when gone.
class ObjectCounterProxy {
 public:
  explicit ObjectCounterProxy(ObjectCounter& counter) : counter_(&counter) { counter_->inc_ref(); }
  ObjectCounterProxy(const ObjectCounterProxy& other) : counter_(other.counter_) { counter_->inc_ref(); }
  // The target keeps its own counter; nothing is counted.
  ObjectCounterProxy& operator=(const ObjectCounterProxy&) { return *this; }
  ~ObjectCounterProxy() { counter_->dec_ref(); }

 private:
  ObjectCounter* counter_;
};

// The registry of every named counter; the instance is Singleton<ObjectMonitor, MutexNull>,
// first made during load by the file-static class counters.
class ObjectMonitor {
 public:
  struct object_stat {
    const char* name;
    uint32_t created;
    uint32_t destroyed;
  };

  ObjectMonitor();
  virtual ~ObjectMonitor();
  ObjectMonitor(const ObjectMonitor&) = delete;
  ObjectMonitor& operator=(const ObjectMonitor&) = delete;

  void register_object(const char* name, AtomicLong*& created, AtomicLong*& destroyed);
  // Appends the row of name (or every row, in name order, when name is null); returns the
  // number of rows in the vector afterwards.
  int get_objects(const char* name, std::vector<object_stat>& rows);

  struct Pimpl;

 private:
  Pimpl* pimpl_;
};

// A static object of this class deletes the monitor at exit; the library makes none.
class ObjectMonitorSigt : public Singleton<ObjectMonitor, MutexNull> {};

}  // namespace qel
