// Locks and semaphores over libuv's thread primitives; any thread.
#include "qel/qel_sync.h"

#include <uv.h>

#include <new>

#include "qel/qel_log.h"
#include "libqel/core/qel_spin_internal.h"

namespace qel {

static const char kFile[] = "libsrc/libqel/core/qel_sync";

struct Mutex::pimpl {
  pimpl() {
    int ret = uv_mutex_init_recursive(&m);
    if (!(ret >= 0)) QLG_ASSERT_FAILED("pimpl", kFile, __LINE__, "ret >= 0");
  }
  ~pimpl() { uv_mutex_destroy(&m); }
  uv_mutex_t m;
};

Mutex::Mutex() : pimpl_(new (std::nothrow) pimpl) {}
Mutex::~Mutex() { delete pimpl_; }
void Mutex::acquire() {
  if (!pimpl_) return;
  // The framework's locks guard short sections: a held one is usually free again within a few
  // hundred cycles, so try a few times before sleeping in the kernel.
  if (SpinEstimate::processorsToSpare())
    for (int i = 0; i < 64; ++i) {
      if (uv_mutex_trylock(&pimpl_->m) == 0) return;
      SpinEstimate::pause();
    }
  uv_mutex_lock(&pimpl_->m);
}
void Mutex::release() {
  if (pimpl_) uv_mutex_unlock(&pimpl_->m);
}
bool Mutex::try_acquire() { return pimpl_ && uv_mutex_trylock(&pimpl_->m) == 0; }

struct MutexReadWrite::pimpl {
  pimpl() {
    int ret = uv_rwlock_init(&rw);
    if (!(ret >= 0)) QLG_ASSERT_FAILED("pimpl", kFile, __LINE__, "ret >= 0");
  }
  ~pimpl() { uv_rwlock_destroy(&rw); }
  uv_rwlock_t rw;
};

MutexReadWrite::MutexReadWrite() : pimpl_(new (std::nothrow) pimpl) {}
MutexReadWrite::~MutexReadWrite() { delete pimpl_; }
void MutexReadWrite::acquire_read() {
  if (pimpl_) uv_rwlock_rdlock(&pimpl_->rw);
}
void MutexReadWrite::release_read() {
  if (pimpl_) uv_rwlock_rdunlock(&pimpl_->rw);
}
void MutexReadWrite::acquire_write() {
  if (pimpl_) uv_rwlock_wrlock(&pimpl_->rw);
}
void MutexReadWrite::release_write() {
  if (pimpl_) uv_rwlock_wrunlock(&pimpl_->rw);
}

struct Semaphore::pimpl {
  explicit pimpl(int count) {
    int ret = uv_sem_init(&s, static_cast<unsigned>(count));
    if (!(ret >= 0)) QLG_ASSERT_FAILED("pimpl", kFile, __LINE__, "ret >= 0");
  }
  ~pimpl() { uv_sem_destroy(&s); }
  uv_sem_t s;
  SpinEstimate spin;  // how long acquire() usually waits
};

Semaphore::Semaphore(int count) : pimpl_(new (std::nothrow) pimpl(count)) {}
Semaphore::~Semaphore() { delete pimpl_; }
void Semaphore::acquire() {
  if (!pimpl_) return;
  if (!SpinEstimate::processorsToSpare()) {
    uv_sem_wait(&pimpl_->s);
    return;
  }
  // A waited hand-off is often answered within microseconds: poll a moment before sleeping.
  const SpinEstimate::Clock::time_point start = SpinEstimate::Clock::now();
  if (!pimpl_->spin.spin([this] { return uv_sem_trywait(&pimpl_->s) == 0; }, start)) uv_sem_wait(&pimpl_->s);
  pimpl_->spin.record(start);
}
void Semaphore::release() {
  if (pimpl_) uv_sem_post(&pimpl_->s);
}
bool Semaphore::try_acquire() { return pimpl_ && uv_sem_trywait(&pimpl_->s) == 0; }

}  // namespace qel
