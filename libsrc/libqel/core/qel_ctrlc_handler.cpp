// The console signal handler: one waiting thread per process turns SIGHUP, SIGINT and SIGTERM
// into calls of the installed callback. _callback and _handler are under
// _qel_ctrlc_handler_lock; _tid is written by the constructor and read by the destructor.
#include "qel/qel_ctrlc_handler.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>

#include <string>

#include "qel/qel_log.h"
#include "qel/qel_sync.h"

namespace {

const char kFile[] = "libsrc/libqel/core/qel_ctrlc_handler";

qel::Mutex _qel_ctrlc_handler_lock;
void (*_callback)(int) = nullptr;        // under _qel_ctrlc_handler_lock
qel_ctrlc_handler* _handler = nullptr;  // under _qel_ctrlc_handler_lock
pthread_t _tid;

// The constructor blocks this set and sigwaitThread waits on it; sharing one builder keeps the two
// the same.
void console_signals(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGHUP);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
}

}  // namespace

qel_ctrlc_handler::qel_ctrlc_handler(void (*callback)(int)) {
  qel::Guard<qel::Mutex> guard(_qel_ctrlc_handler_lock);
  // One handler may exist at a time. A second constructor throws the place as a string and leaves
  // the first handler and its callback untouched.
  if (_handler) throw std::string(kFile) + "," + std::to_string(__LINE__);
  _callback = callback;
  _handler = this;
  sigset_t set;
  console_signals(&set);
  // Must come before pthread_create, since the new thread inherits this mask and sigwait needs the
  // signals blocked. Threads already running keep their own masks and could still take a signal
  // the default way, so build the handler before starting others.
  int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) QLG_ASSERT_FAILED("qel_ctrlc_handler", kFile, __LINE__, "rc == 0");
  rc = pthread_create(&_tid, nullptr, &qel_ctrlc_handler::sigwaitThread, nullptr);
  if (rc != 0) QLG_ASSERT_FAILED("qel_ctrlc_handler", kFile, __LINE__, "rc == 0");
}

// Cancels and joins without the lock: the waiting thread takes it after each signal, so holding it
// across the join could deadlock. The join also waits for a callback in progress.
qel_ctrlc_handler::~qel_ctrlc_handler() {
  int rc = pthread_cancel(_tid);
  if (rc != 0) QLG_ASSERT_FAILED("~qel_ctrlc_handler", kFile, __LINE__, "rc == 0");
  void* status = nullptr;
  rc = pthread_join(_tid, &status);
  if (rc != 0) QLG_ASSERT_FAILED("~qel_ctrlc_handler", kFile, __LINE__, "rc == 0");
  else if (status != PTHREAD_CANCELED)
    QLG_ASSERT_FAILED("~qel_ctrlc_handler", kFile, __LINE__, "status == PTHREAD_CANCELED");
  qel::Guard<qel::Mutex> guard(_qel_ctrlc_handler_lock);
  _handler = nullptr;
}

void qel_ctrlc_handler::set_callback(void (*callback)(int)) {
  qel::Guard<qel::Mutex> guard(_qel_ctrlc_handler_lock);
  _callback = callback;
}

void (*qel_ctrlc_handler::get_callback() const)(int) {
  qel::Guard<qel::Mutex> guard(_qel_ctrlc_handler_lock);
  return _callback;
}

// Cancellation takes effect only inside sigwait: a callback always runs to its end.
void* qel_ctrlc_handler::sigwaitThread(void*) {
  sigset_t set;
  console_signals(&set);
  for (;;) {
    int signum = 0;
    int rc = sigwait(&set, &signum);
    if (rc == EINTR) continue;
    if (rc != 0) {
      QLG_ASSERT_FAILED("sigwaitThread", kFile, __LINE__, "rc == 0");
      continue;
    }
    // A cancel that arrives from here on stays pending until the next sigwait after cancellation
    // is enabled again.
    rc = pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    if (rc != 0) QLG_ASSERT_FAILED("sigwaitThread", kFile, __LINE__, "rc == 0");
    qel_ctrlc_handler* handler;
    {
      qel::Guard<qel::Mutex> guard(_qel_ctrlc_handler_lock);
      handler = _handler;
    }
    // The guard above has ended because get_callback takes the same lock. The callback runs
    // unlocked too, so it may call set_callback; with none installed the signal is dropped.
    void (*callback)(int) = handler ? handler->get_callback() : nullptr;
    if (callback) callback(signum);
    rc = pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    if (rc != 0) QLG_ASSERT_FAILED("sigwaitThread", kFile, __LINE__, "rc == 0");
  }
  return nullptr;
}
