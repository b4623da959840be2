// qel::TaskMapReduce: runs one map step on each of a chosen set of serial task queues and, after
// the last of them, one reduce step. mapReduce may be called from any thread; the map steps run
// on their queues' workers, the reduce step on the worker of the map step that finished last.
// The pending count is the only shared state (atomic).
#pragma once

#include <stddef.h>

#include <functional>
#include <utility>
#include <vector>

#include "qel/qel_error.h"
#include "qel/qel_object.h"
#include "qel/qel_smartptr.h"
#include "qel/qel_sync.h"

namespace qel {

// Q: a serial queue type with the TaskDelegator interface (a qel::TaskQueue or a subclass).
// One object serves one mapReduce call.
template <class Q>
class TaskMapReduce : public Object {
 public:
  // Called on worker i with i and the whole index list; it picks the items whose index is i.
  typedef std::function<void(int, const std::vector<int>&)> map_fn;
  // Called once, after every map step, with the number of workers involved.
  typedef std::function<void(size_t)> reduce_fn;

  // workers: the first of n consecutive queue handles, owned by the caller, which keeps them
  // for as long as the map steps may still be handed out. indices: one worker per item.
  TaskMapReduce(const SmartPtr<Q>* workers, size_t n, std::vector<int>&& indices)
      : workers_(workers), n_(n), pending_(0), indices_(std::move(indices)) {}
  virtual ~TaskMapReduce() {}

  // Hands one task "mapReduce" to every worker that occurs in the index list, in ascending
  // order, without waiting. 0 when handed out; 0x8101000E (nothing handed out) for no workers,
  // an empty index list or an index outside 0..n-1. A worker that is missing or refuses the task
  // counts as done without its map step, so the reduce step still runs once.
  // REQUIRES: this object is held by a SmartPtr (each task keeps a reference to it).
  int mapReduce(map_fn map, reduce_fn reduce) {
    if (workers_ == nullptr || n_ == 0 || indices_.empty()) return QEL_ERR_INVALID;
    std::vector<bool> marked(n_, false);
    for (int i : indices_) {
      if (i < 0 || static_cast<size_t>(i) >= n_) return QEL_ERR_INVALID;
      marked[static_cast<size_t>(i)] = true;
    }
    size_t count = 0;
    for (bool m : marked) count += m ? 1 : 0;
    for (size_t c = 0; c < count; ++c) ++pending_;
    SmartPtr<TaskMapReduce> self(this);
    for (size_t i = 0; i < n_; ++i) {
      if (!marked[i]) continue;
      const SmartPtr<Q>& worker = workers_[i];
      if (!worker) {
        // A missing worker still counts down, so the reduce step runs once.
        self->step_done(reduce, count);
        continue;
      }
      const int index = static_cast<int>(i);
      const int handed = worker->delegate(false, "mapReduce", [map, index, self, reduce, count]() {
        map(index, self->indices_);
        self->step_done(reduce, count);
      });
      if (handed < 0) self->step_done(reduce, count);
    }
    return 0;
  }

  const std::vector<int>& indices() const { return indices_; }

 private:
  void step_done(const reduce_fn& reduce, size_t count) {
    if (--pending_ == 0) reduce(count);
  }

  const SmartPtr<Q>* workers_;
  size_t n_;
  AtomicLong pending_;        // map steps still running
  std::vector<int> indices_;  // read-only once mapReduce began
};

}  // namespace qel
