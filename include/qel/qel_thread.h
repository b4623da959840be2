// qel::Thread: a named, reference-counted thread object whose subclass supplies the body
// (onThreadStart) and the epilogue (onThreadTerminate). Start and join may be called from any
// thread and are serialised by the object's lock; the recorded thread id is written once by the
// thread that runs the body and read by anyone.
#pragma once

#include "qel/qel_object.h"

namespace qel {

class Thread : virtual public Object {
 public:
  // Passed unchanged to the priority call: 2 highest ... -2 lowest.
  enum _THREAD_PRIORITY {
    THREAD_PRIORITY_HIGHEST = 2,
    THREAD_PRIORITY_ABOVE_NORMAL = 1,
    THREAD_PRIORITY_NORMAL = 0,
    THREAD_PRIORITY_BELOW_NORMAL = -1,
    THREAD_PRIORITY_LOWEST = -2,
  };

  // The name pointer is stored, not copied: the caller keeps the text alive.
  explicit Thread(const char* name);
  // Neither joins nor waits; a spawned thread nobody joined any more is detached here.
  virtual ~Thread();

  virtual void onThreadStart() = 0;
  virtual void onThreadTerminate() = 0;

  // inplace false: spawns a thread that runs the body, the epilogue and the clean-up, holding a
  // reference to this object until it ends. inplace true: runs only the body on the calling
  // thread; the caller owns the rest of that thread's life. 0 also when already started;
  // -1 when the thread could not be created (the object stays unstarted).
  int startThread(bool inplace);
  // Waits once for a spawned thread; 0 at once when there is nothing (more) to join.
  int joinThread();
  const char* getName() const;
  // Kernel id of the thread that runs the body; 0 before the body is about to start.
  unsigned long getThreadId() const;
  // 0, or a negative libuv-style code (-EINVAL for a value out of range, -EACCES when raising
  // the priority is not permitted); -1 before the thread exists.
  int setThreadPriority(_THREAD_PRIORITY priority);

  bool operator==(const Thread& other) const { return this == &other; }
  bool operator!=(const Thread& other) const { return this != &other; }
  bool operator<(const Thread& other) const { return this < &other; }

  struct pimpl;

 private:
  pimpl* pimpl_;
};

}  // namespace qel
