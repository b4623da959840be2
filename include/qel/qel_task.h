// Tasks and delegation: qel::Task is a named unit of work; qel::TaskDelegator is the interface
// of an executor (a reactor or a task queue). delegate() wraps a callable into a task, hands it
// over and, with the wait flag, blocks the caller until it has run. qel::Scheduler is the pool
// of worker threads that runs counted tasks (in practice the turns of serial task queues).
// delegate() and the scheduler's calls may be made from any thread; each executor does its own
// locking.
#pragma once

#include <stdint.h>

#include <stddef.h>

#include <atomic>
#include <exception>
#include <new>
#include <typeinfo>
#include <utility>

#include "qel/qel_log.h"
#include "qel/qel_object.h"
#include "qel/qel_smartptr.h"
#include "qel/qel_sync.h"
#include "qel/qel_tss.h"

namespace qel {

// A task is not counted on the "Task" object counter (that row stays at zero).
class Task : virtual public Object {
 public:
  explicit Task(const char* name) : name_(name) {}
  virtual void call() = 0;
  virtual ~Task();
  // The name as passed; callers pass string literals. Any thread may read it.
  const char* name() const { return name_.load(std::memory_order_relaxed); }

 protected:
  // A task queue renames itself after the task it runs, while reports read the name.
  void set_name(const char* name) { name_.store(name, std::memory_order_relaxed); }

 private:
  std::atomic<const char*> name_;
};

// Memory of delegated tasks, recycled across threads: a task is typically made on one thread and
// freed on another. Any thread. task_free must get the size that task_alloc was given.
void* task_alloc(size_t size);
void task_free(void* p, size_t size) noexcept;

class TaskDelegator : virtual public Object {
 public:
  // 0: accepted, call() runs exactly once on the executor's thread; negative: refused, the
  // executor keeps no reference.
  virtual int delegateTask(const SmartPtr<Task>& task) = 0;
  // Takes over an object whose count reached 0 and drops it on the executor's own thread;
  // returns the number of objects waiting for release.
  virtual int delegateRelease(Object* obj) = 0;
  virtual ~TaskDelegator();

  template <class F>
  class Fr_task : public Task {
   public:
    Fr_task(const char* name, TaskDelegator* delegator, Semaphore* sem, F f)
        : Task(name ? name : "delegateTask"), delegator_(delegator), sem_(sem), f_(std::move(f)) {}

    static void* operator new(size_t size) { return task_alloc(size); }
    // Sized: the deleting destructor passes the size of the complete task.
    static void operator delete(void* p, size_t size) noexcept { task_free(p, size); }
    // A callable that needs more than the usual alignment is not pooled.
    static void* operator new(size_t size, std::align_val_t align) { return ::operator new(size, align); }
    // The unsized global form: the sized one is declared by clang only under -fsized-deallocation.
    static void operator delete(void* p, size_t, std::align_val_t align) noexcept { ::operator delete(p, align); }

    void call() override {
      try {
        f_();
      } catch (const std::bad_cast& e) {
        if (4 >= qlg_getlevel())
          qlg_logv(4, "call", "include/qel/qel_task", 182, "%s bad_cast exception:%s", name(), e.what());
      } catch (const std::exception& e) {
        QLG_ASSERT_FAILED("call", "include/qel/qel_task", 184, e.what());
      } catch (...) {
        QLG_ASSERT_FAILED("call", "include/qel/qel_task", 186, "unknow exception");
      }
      if (sem_) sem_->release();
    }

   private:
    SmartPtr<TaskDelegator> delegator_;
    Semaphore* sem_;
    F f_;
  };

  // Wraps f into a task and hands it to this executor; with sync, blocks until it has run.
  // Returns what delegateTask returned; a refused task is destroyed before the return. The task
  // holds the executor for its life.
  template <class F>
  int delegate(bool sync, const char* name, F&& f) {
    return delegate_holding(this, sync, name, std::forward<F>(f));
  }

 protected:
  // delegate, with the task holding holder (null: nothing) for its life.
  template <class F>
  int delegate_holding(TaskDelegator* holder, bool sync, const char* name, F&& f) {
    if (!sync) {
      SmartPtr<Task> task(new Fr_task<std::decay_t<F>>(name, holder, nullptr, std::forward<F>(f)));
      return delegateTask(task);
    }
    Tss::qel_global_semaphore loan;
    int ret;
    {
      SmartPtr<Task> task(new Fr_task<std::decay_t<F>>(name, holder, loan.get(), std::forward<F>(f)));
      ret = delegateTask(task);
    }
    if (ret == 0) loan.get()->acquire();
    return ret;
  }
};

class Scheduler;

namespace scheduler_detail {
bool onWorker(const Scheduler& scheduler);
bool runHere(Scheduler& scheduler, const SmartPtr<Task>& task);
}  // namespace scheduler_detail

// The pool of worker threads. Each worker has a private FIFO; tasks for any worker go to the
// shared FIFO and are taken one per wake token, in submission order. A worker that runs out of
// work takes what waits in the shared FIFO before it sleeps, whichever worker its wakes went to:
// no task waits there while a worker sleeps. Locks: workers_lock for the worker list, the shared
// FIFO's lock, each worker's own mutex; never two of them at once except the worker list's (read)
// before one of the others. No lock is held while a task runs.
class Scheduler : public Object {
 public:
  // A worker's current task: kept from when it is taken until the next one is taken.
  struct WorkerContext {
    SmartPtr<Task> task;
    uint32_t start_tick = 0;  // low 32 bits of qel_tick() when the task started
    uint32_t thread_id = 0;
  };

  Scheduler();
  // Stops the workers, then frees the pool.
  virtual ~Scheduler();

  // Starts n workers (named "Scheduler::Worker"). 0; -1 when the pool already has workers or a
  // worker thread could not be started (then no worker is left running).
  int active(int n);
  // Queues task on the shared FIFO and wakes a worker: the given one (and an idle one too while
  // the given one is busy), else an idle one, else one in rotation; the first worker free to take
  // it runs it. 0, or -1 for a null task, an index outside -1..n-1, or a pool without workers.
  int perform(const SmartPtr<Task>& task, int worker = -1);
  // Queues task on the private FIFO of worker; it runs on that worker's thread. 0, or -1 for a
  // null task or an index outside 0..n-1.
  int performExclusive(const SmartPtr<Task>& task, int worker);
  // Ends and joins every worker; tasks left in the shared FIFO stay there.
  void stop();
  bool isActive();
  int getWorkerCount();
  // Logs every worker whose current task started more than 1000 ms ago. 0.
  int printCurrentTasks();

  struct pimpl;

 private:
  friend bool scheduler_detail::onWorker(const Scheduler& scheduler);
  friend bool scheduler_detail::runHere(Scheduler& scheduler, const SmartPtr<Task>& task);

  pimpl* pimpl_;
};

}  // namespace qel
