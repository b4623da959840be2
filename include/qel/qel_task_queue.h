// qel::TaskQueue: a serial executor on a qel::Scheduler. Its tasks run strictly in delegation
// order, never two at once, at most `batch` per turn; whenever it has work it hands itself to the
// scheduler as one task. Any thread may delegate, release, pause, resume or attach; the queue's
// state is under lock_, which is never held while a task runs.
#pragma once

#include <atomic>
#include <deque>
#include <vector>

#include "qel/qel_counter.h"
#include "qel/qel_smartptr.h"
#include "qel/qel_sync.h"
#include "qel/qel_task.h"

namespace qel {

class TaskQueue : public Task, public TaskDelegator {
 public:
  // REQUIRES: batch >= 1. A null name gives "TaskQueue".
  TaskQueue(const SmartPtr<Scheduler>& scheduler, unsigned batch, const char* name);
  // Drops the release list, then the queued tasks without running them.
  virtual ~TaskQueue();

  // One turn; called only by a scheduler worker.
  void call() override;
  // 0 when queued; -1 when the queue had to hand itself over and the scheduler refused (the
  // task is then removed and never runs); the proxy's result once attached.
  int delegateTask(const SmartPtr<Task>& task) override;
  // Keeps obj until the next turn; returns the number of objects waiting.
  int delegateRelease(Object* obj) override;

  // Number of queued tasks, the running one included; -1 while another thread holds the lock.
  int try_queue_length();
  // No new turn starts; a running turn ends at its next task boundary.
  void pause();
  // 0 when not paused; otherwise the scheduler's result for the new turn (paused again on -1).
  int resume();
  // Every later task goes to proxy; the waiting ones are moved there now.
  // REQUIRES: no turn of this queue is pending or running; proxies form no cycle.
  void attach(const SmartPtr<TaskQueue>& proxy);

 private:
  // Under lock_: hands the queue to the scheduler; true when accepted.
  bool hand_over();

  // Fields are grouped by who writes them, one cache line per group, so that a producer and the
  // worker running a turn do not invalidate each other's lines on every task: read-mostly state,
  // then what producers change under lock_, then what the turn changes per task, then the lock and
  // the flags a turn reads at every task boundary. The reference count of the Object base follows
  // on a line of its own.
  ObjectCounterProxy counter_;
  SmartPtr<Scheduler> scheduler_;
  AtomicLong scheduled_;  // turns handed over and not yet begun
  std::atomic<bool> attached_{false};
  alignas(64) SmartPtr<TaskQueue> proxy_ptr_;  // under lock_
  // Waiting tasks, under lock_. A turn takes up to a chunk of them at the front in one lock
  // operation; those count as queued (taken_) until each has run.
  std::deque<SmartPtr<Task>> deque_;
  alignas(64) std::atomic<int> taken_{0};  // taken by the running turn and not yet run; written by the turn
  alignas(64) std::vector<SmartPtr<Object>> release_;  // under lock_
  std::atomic<bool> release_pending_{false};  // release_ is not empty; written under lock_
  Mutex lock_;
  unsigned batch_;
  std::atomic<bool> paused_{false};  // written under lock_; a turn reads it at every task boundary
  // A turn has been handed over and has not yet decided to end; under lock_. Keeps a second
  // hand-over from starting a turn that would overlap the first.
  bool turn_ = false;
  alignas(64) char end_of_fields_[1] = {};
};

}  // namespace qel
