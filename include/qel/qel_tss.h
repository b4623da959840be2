// Thread-specific storage: a slot over a libuv thread-local key, and the per-thread block
// global_t that every framework thread owns (object ids, log buffer, current task delegator,
// semaphores for waited delegation). A block is touched only by its own thread.
#pragma once

#include <stdint.h>

#include <vector>

#include "qel/qel_sync.h"

namespace qel {

class Object;
class TaskDelegator;

class Tss {
 public:
  // The per-thread block.
  struct global_t {
    global_t();
    ~global_t();
    global_t(const global_t&) = delete;
    global_t& operator=(const global_t&) = delete;

    // Adds 1 to the object-id counter and returns the new id.
    int64_t next_oid() { return ++oid_; }
    // Lends a semaphore with count 0 (the one returned last, or a new one).
    Semaphore* get_semaphore();
    // Takes a lent semaphore back; a semaphore left signalled is logged and cleaned.
    void return_semaphore(Semaphore* sem);

    uint64_t reserved_[2];
    int64_t oid_;
    int32_t last_error_;
    char text_buffer_[4096];
    char log_buffer_[4096];
    TaskDelegator* current_delegator_;
    std::vector<Semaphore*> semaphores_;
  };

  // Scoped loan of a semaphore from the calling thread's pool.
  class qel_global_semaphore {
   public:
    qel_global_semaphore();
    ~qel_global_semaphore();
    Semaphore* get() const { return sem_; }

   private:
    global_t* global_;
    Semaphore* sem_;
  };

  // Scoped marker of the task delegator whose tasks the calling thread runs; the end of any
  // scope leaves the thread with none.
  class qel_env_task_delegator {
   public:
    explicit qel_env_task_delegator(TaskDelegator* delegator);
    ~qel_env_task_delegator();

   private:
    global_t* global_;
  };

  Tss();
  ~Tss();
  Tss(const Tss&) = delete;
  Tss& operator=(const Tss&) = delete;

  // Stores obj (with a new reference) as the calling thread's value; returns the previous
  // value, whose reference now belongs to the caller.
  Object* ts_object(Object* obj);
  Object* ts_object();

  // The calling thread's block; made on demand when create is true, else null when missing.
  static global_t* getGlobal(bool create = true);
  // Destroys the calling thread's block and empties its slot (the end of a framework thread).
  static void releaseGlobal();

  struct pimpl;

 private:
  pimpl* pimpl_;
};

}  // namespace qel
