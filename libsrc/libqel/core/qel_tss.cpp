// Thread-specific slots and the per-thread block. A block is used only by its own thread;
// the shared state is _thread_seq (atomic) and the registry of live blocks (under its mutex).
#include "qel/qel_tss.h"

#include <uv.h>

#include <mutex>
#include <unordered_set>

#include "qel/qel_log.h"
#include "qel/qel_object.h"

namespace qel {

static const char kFile[] = "libsrc/libqel/core/qel_tss";

static AtomicLong _thread_seq(0);

// Every live block is listed here, so that the blocks of threads the framework did not start
// (which keep theirs until the process ends) stay reachable rather than lost.
namespace {
std::mutex registry_lock;
std::unordered_set<Tss::global_t*>* registry;  // under registry_lock; never freed
}  // namespace

Tss::global_t::global_t() : reserved_{0, 0}, oid_(0), last_error_(0), current_delegator_(nullptr) {
  oid_ = static_cast<int64_t>(static_cast<uint64_t>(++_thread_seq) << 48);
  text_buffer_[0] = 0;
  text_buffer_[sizeof(text_buffer_) - 1] = 0;
  log_buffer_[0] = 0;
  log_buffer_[sizeof(log_buffer_) - 1] = 0;
  semaphores_.reserve(4);
  std::lock_guard<std::mutex> guard(registry_lock);
  if (!registry) registry = new std::unordered_set<global_t*>;
  registry->insert(this);
}

Tss::global_t::~global_t() {
  for (Semaphore* s : semaphores_) delete s;
  std::lock_guard<std::mutex> guard(registry_lock);
  registry->erase(this);
}

Semaphore* Tss::global_t::get_semaphore() {
  if (semaphores_.empty()) return new Semaphore(0);
  Semaphore* s = semaphores_.back();
  semaphores_.pop_back();
  return s;
}

void Tss::global_t::return_semaphore(Semaphore* sem) {
  if (sem->try_acquire()) QLG_ASSERT_FAILED("return_semaphore", kFile, __LINE__, "semaphore should be cleaned");
  semaphores_.push_back(sem);
}

Tss::qel_global_semaphore::qel_global_semaphore()
    : global_(Tss::getGlobal(true)), sem_(global_->get_semaphore()) {}

Tss::qel_global_semaphore::~qel_global_semaphore() { global_->return_semaphore(sem_); }

Tss::qel_env_task_delegator::qel_env_task_delegator(TaskDelegator* delegator)
    : global_(Tss::getGlobal(true)) {
  global_->current_delegator_ = delegator;
}

Tss::qel_env_task_delegator::~qel_env_task_delegator() { global_->current_delegator_ = nullptr; }

struct Tss::pimpl {
  uv_key_t key;
};

Tss::Tss() : pimpl_(new pimpl) {
  int ret = uv_key_create(&pimpl_->key);
  if (!(ret >= 0)) QLG_ASSERT_FAILED("Tss", kFile, __LINE__, "ret >= 0");
}

// Takes over the calling thread's stored reference, frees the key, then drops the reference.
Tss::~Tss() {
  Object* held = static_cast<Object*>(uv_key_get(&pimpl_->key));
  uv_key_delete(&pimpl_->key);
  if (held) held->__decref();
  delete pimpl_;
}

Object* Tss::ts_object(Object* obj) {
  if (obj) obj->__addref();
  Object* prev = static_cast<Object*>(uv_key_get(&pimpl_->key));
  uv_key_set(&pimpl_->key, obj);
  return prev;
}

Object* Tss::ts_object() { return static_cast<Object*>(uv_key_get(&pimpl_->key)); }

namespace {
// The slot of the per-thread blocks lives for the whole process, since framework threads may
// still run while the process exits; only the exiting thread's own block is freed at exit.
struct ExitRelease {
  ~ExitRelease() { Tss::releaseGlobal(); }
};

uv_key_t* block_key() {
  static uv_key_t* key = [] {
    uv_key_t* k = new uv_key_t;
    int ret = uv_key_create(k);
    if (!(ret >= 0)) QLG_ASSERT_FAILED("getGlobal", kFile, __LINE__, "ret >= 0");
    static ExitRelease exit_release;
    return k;
  }();
  return key;
}
}  // namespace

Tss::global_t* Tss::getGlobal(bool create) {
  uv_key_t* key = block_key();
  global_t* g = static_cast<global_t*>(uv_key_get(key));
  if (!g && create) {
    g = new global_t;
    uv_key_set(key, g);
  }
  return g;
}

void Tss::releaseGlobal() {
  uv_key_t* key = block_key();
  global_t* g = static_cast<global_t*>(uv_key_get(key));
  uv_key_set(key, nullptr);
  delete g;
}

}  // namespace qel
