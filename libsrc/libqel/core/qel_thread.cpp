// qel::Thread over libuv threads. Start and join run under pimpl::lock; the thread id and the
// running flag are atomics written by the thread that runs the body.
#include "qel/qel_thread.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <uv.h>

#include <atomic>
#include <exception>

#include "qel/qel_logger.h"
#include "qel/qel_process.h"
#include "qel/qel_sync.h"
#include "qel/qel_time.h"
#include "qel/qel_tss.h"
#include "libqel/core/qel_thread_internal.h"

namespace qel {

static const char kFile[] = "libsrc/libqel/core/qel_thread";

thread_local unsigned long t_this_thread_id = 0;

namespace {
// The forking thread goes on in the child under another kernel id.
void forget_thread_id_in_child() { t_this_thread_id = 0; }
}  // namespace

unsigned long this_thread_id_slow() {
  static const int registered = pthread_atfork(nullptr, nullptr, forget_thread_id_in_child);
  (void)registered;
  t_this_thread_id = static_cast<unsigned long>(qel_thread_id());
  return t_this_thread_id;
}

struct Thread::pimpl {
  explicit pimpl(const char* n) : name(n) {}

  // Marks the calling thread as the one that runs the body.
  void prepare_run() {
    running.store(true, std::memory_order_relaxed);
    thread_id.store(static_cast<uint64_t>(this_thread_id()), std::memory_order_release);
    srand(static_cast<unsigned>(qel_tick()));
  }

  static void _qelThreadStartHook(void* arg);

  const char* name;
  Mutex lock;                          // serialises start and join
  uv_thread_t handle{};                // under lock
  std::atomic<uint64_t> thread_id{0};  // written once, before the body starts
  std::atomic<bool> running{false};
  bool started = false;  // under lock
  bool spawned = false;  // under lock
  bool joined = false;   // under lock
};

void Thread::pimpl::_qelThreadStartHook(void* arg) {
  Thread* self = static_cast<Thread*>(arg);  // adopts the reference added by startThread
  pimpl* p = self->pimpl_;
  QLG_WRITE(0, kFile, __LINE__, "Thread.start", p->name, static_cast<long>(this_thread_id()));
  p->prepare_run();
  try {
    self->onThreadStart();
  } catch (const std::exception& e) {
    QLG_LOG(4, kFile, __LINE__, "Thread.end exception: %s", e.what());
    std::terminate();
  } catch (...) {
    QLG_LOG(4, kFile, __LINE__, "Thread.end exception: %s", "Unknow");
    std::terminate();
  }
  QLG_WRITE(2, kFile, __LINE__, "Thread.end", static_cast<long>(this_thread_id()));
  self->onThreadTerminate();
  p->running.store(false, std::memory_order_relaxed);
  // The object may die here, on its own thread; its destructor may still log, so the
  // per-thread block goes last.
  static_cast<const Object*>(self)->__decref();
  Tss::releaseGlobal();
}

Thread::Thread(const char* name) : pimpl_(new pimpl(name)) {}

Thread::~Thread() {
  QLG_WRITE(0, kFile, __LINE__, "~qel::Thread", getThreadId());
  {
    Guard<Mutex> guard(pimpl_->lock);
    // Nobody can join through this object any more: let the system reclaim the thread.
    if (pimpl_->spawned && !pimpl_->joined) pthread_detach(pimpl_->handle);
  }
  delete pimpl_;
}

int Thread::startThread(bool inplace) {
  if (!pimpl_) return -1;
  if (inplace) {
    {
      Guard<Mutex> guard(pimpl_->lock);
      if (pimpl_->started) return 0;
      pimpl_->started = true;
    }
    pimpl_->prepare_run();
    onThreadStart();
    return 0;
  }
  Guard<Mutex> guard(pimpl_->lock);
  if (pimpl_->started) return 0;
  static_cast<const Object*>(this)->__addref();
  int rc = uv_thread_create(&pimpl_->handle, &pimpl::_qelThreadStartHook, this);
  if (rc < 0) {
    int err = errno;
    QLG_LOG(4, kFile, __LINE__, "uv_thread_create failed: rc=%d (%s: %s), errno=%d (%s)", rc, uv_err_name(rc),
            uv_strerror(rc), err, strerror(err));
    static_cast<const Object*>(this)->__decref();
    return -1;
  }
  pimpl_->started = true;
  pimpl_->spawned = true;
  pimpl_->joined = false;
  return 0;
}

int Thread::joinThread() {
  if (!pimpl_) return 0;
  uv_thread_t handle;
  {
    Guard<Mutex> guard(pimpl_->lock);
    if (!pimpl_->spawned || pimpl_->joined) return 0;
    // A thread cannot wait for itself; left unjoined, the destructor lets the system reclaim it.
    if (pthread_equal(pimpl_->handle, pthread_self())) return -EDEADLK;
    pimpl_->joined = true;
    handle = pimpl_->handle;
  }
  return uv_thread_join(&handle);
}

const char* Thread::getName() const { return pimpl_ ? pimpl_->name : nullptr; }

unsigned long Thread::getThreadId() const {
  return pimpl_ ? pimpl_->thread_id.load(std::memory_order_acquire) : 0;
}

// The system's own call (this libuv has none): under the normal time-sharing policy the nice
// value of the thread's kernel id becomes -2 x priority; under a real-time policy the priority
// maps onto the policy's range.
int Thread::setThreadPriority(_THREAD_PRIORITY priority) {
  if (!pimpl_) return -1;
  if (priority < THREAD_PRIORITY_LOWEST || priority > THREAD_PRIORITY_HIGHEST) return UV_EINVAL;
  uv_thread_t handle;
  {
    Guard<Mutex> guard(pimpl_->lock);
    if (!pimpl_->started) return -1;
    handle = pimpl_->spawned ? pimpl_->handle : uv_thread_self();
  }
  unsigned long tid = getThreadId();
  if (tid == 0) return -1;
  int policy;
  struct sched_param param;
  int rc = pthread_getschedparam(handle, &policy, &param);
  if (rc != 0) return -rc;
  if (policy == SCHED_OTHER || policy == SCHED_BATCH || policy == SCHED_IDLE) {
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -2 * static_cast<int>(priority)) != 0) return -errno;
    return 0;
  }
  int min = sched_get_priority_min(policy);
  int max = sched_get_priority_max(policy);
  if (min == -1 || max == -1) return -errno;
  int range = max - min;
  switch (priority) {
    case THREAD_PRIORITY_HIGHEST: param.sched_priority = max; break;
    case THREAD_PRIORITY_ABOVE_NORMAL: param.sched_priority = min + range * 3 / 4; break;
    case THREAD_PRIORITY_NORMAL: param.sched_priority = min + range / 2; break;
    case THREAD_PRIORITY_BELOW_NORMAL: param.sched_priority = min + range / 4; break;
    case THREAD_PRIORITY_LOWEST: param.sched_priority = min; break;
  }
  rc = pthread_setschedparam(handle, policy, &param);
  return rc == 0 ? 0 : -rc;
}

}  // namespace qel

// With the threads rather than the process functions, so that a program that asks for a thread id
// does not link the process machinery.
extern "C" long qel_thread_id(void) { return static_cast<long>(syscall(SYS_gettid)); }
