// Tasks and delegation: qel::Task is a named unit of work; qel::TaskDelegator is the interface
// of an executor (a reactor or a task queue). delegate() wraps a callable into a task, hands it
// over and, with the wait flag, blocks the caller until it has run.
// delegate() may be called from any thread; the executor does its own locking.
#pragma once

#include <exception>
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
  // The name as passed; callers pass string literals.
  const char* name() const { return name_; }

 private:
  const char* name_;
};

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
  // Returns what delegateTask returned; a refused task is destroyed before the return.
  template <class F>
  int delegate(bool sync, const char* name, F&& f) {
    if (!sync) {
      SmartPtr<Task> task(new Fr_task<std::decay_t<F>>(name, this, nullptr, std::forward<F>(f)));
      return delegateTask(task);
    }
    Tss::qel_global_semaphore loan;
    int ret;
    {
      SmartPtr<Task> task(new Fr_task<std::decay_t<F>>(name, this, loan.get(), std::forward<F>(f)));
      ret = delegateTask(task);
    }
    if (ret == 0) loan.get()->acquire();
    return ret;
  }
};

}  // namespace qel
