// Memory of delegated tasks: a recycling allocator for blocks that one thread allocates and
// another frees. Each thread keeps, per size class, a list of free blocks it hands out and a
// list it collects freed blocks in; a full collection list (kBatch blocks) goes to the class's
// shared stack of batches under one lock, and a thread whose own list ran dry takes one batch
// back under one lock. So a producer that allocates and a worker that frees meet once per batch,
// not once per task. Thread caches are reached only by their own thread; a class's shared stack
// is under its lock. Every block is one malloc() of its class size, so a block may always be
// handed back to free() (after a thread's cache is gone, beyond the shared cap, at thread exit).
#include "qel/qel_task.h"

#include <pthread.h>
#include <stdlib.h>

#include <new>

namespace qel {

namespace {

// Size classes of 32 bytes up to 256; larger blocks come from operator new.
const size_t kGranule = 32;
const size_t kClasses = 8;
const size_t kMaxPooled = kGranule * kClasses;
// Blocks that travel between threads in one lock operation.
const uint32_t kBatch = 64;
// Batches kept per class; beyond that a batch goes back to malloc, so a burst (a reactor may hold
// 100000 tasks) does not pin its memory for the life of the process.
const size_t kMaxSharedBatches = 256;

struct FreeBlock {
  FreeBlock* next;        // within a list or batch
  FreeBlock* next_batch;  // on a shared stack: the batch below; set only on a batch's first block
};

struct SharedClass {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  FreeBlock* batches = nullptr;  // under lock
  size_t count = 0;              // batches on the stack; under lock
};

SharedClass g_shared[kClasses];

// A class's lists in one thread: blocks to hand out, and blocks freed here waiting to fill a
// batch.
struct ThreadClass {
  FreeBlock* avail;
  FreeBlock* collect;
  uint32_t avail_count;
  uint32_t collect_count;
};

enum CacheState { kUnused = 0, kLive = 1, kGone = 2 };

// Zero-initialised and trivially destructible, so that a free() reached from another thread-local
// destructor after the reaper has run still finds a valid state (kGone) and not a dead object.
struct ThreadCache {
  ThreadClass classes[kClasses];
  int state;
};

thread_local ThreadCache t_cache;

void free_list(FreeBlock* b) {
  while (b) {
    FreeBlock* next = b->next;
    free(b);
    b = next;
  }
}

void push_batch(size_t cls, FreeBlock* batch) {
  SharedClass& s = g_shared[cls];
  pthread_mutex_lock(&s.lock);
  if (s.count < kMaxSharedBatches) {
    batch->next_batch = s.batches;
    s.batches = batch;
    ++s.count;
    batch = nullptr;
  }
  pthread_mutex_unlock(&s.lock);
  free_list(batch);
}

FreeBlock* pop_batch(size_t cls) {
  SharedClass& s = g_shared[cls];
  pthread_mutex_lock(&s.lock);
  FreeBlock* batch = s.batches;
  if (batch) {
    s.batches = batch->next_batch;
    --s.count;
  }
  pthread_mutex_unlock(&s.lock);
  return batch;
}

// Gives the exiting thread's blocks to the shared stacks, where other threads reuse them.
struct CacheReaper {
  bool armed = false;
  ~CacheReaper() {
    for (size_t cls = 0; cls < kClasses; ++cls) {
      ThreadClass& c = t_cache.classes[cls];
      if (c.avail) push_batch(cls, c.avail);
      if (c.collect) push_batch(cls, c.collect);
      c = ThreadClass();
    }
    t_cache.state = kGone;
  }
};

thread_local CacheReaper t_reaper;

// A fork from any thread leaves the shared locks usable in the child.
void lock_all() {
  for (auto& s : g_shared) pthread_mutex_lock(&s.lock);
}
void unlock_all() {
  for (size_t i = kClasses; i-- > 0;) pthread_mutex_unlock(&g_shared[i].lock);
}
const int g_fork_hook = pthread_atfork(lock_all, unlock_all, unlock_all);


ThreadCache* cache() {
  ThreadCache* c = &t_cache;
  if (c->state == kLive) return c;
  if (c->state == kGone) return nullptr;
  t_reaper.armed = true;  // the first use registers its destructor for this thread's exit
  c->state = kLive;
  return c;
}

inline size_t class_of(size_t size) { return (size - 1) / kGranule; }

}  // namespace

void* task_alloc(size_t size) {
  if (size == 0) size = 1;
  if (size > kMaxPooled) return ::operator new(size);
  const size_t cls = class_of(size);
  ThreadCache* tc = cache();
  if (tc) {
    ThreadClass& c = tc->classes[cls];
    if (!c.avail) {
      if (c.collect) {
        c.avail = c.collect;
        c.avail_count = c.collect_count;
        c.collect = nullptr;
        c.collect_count = 0;
      } else {
        c.avail = pop_batch(cls);
        c.avail_count = c.avail ? kBatch : 0;
      }
    }
    if (FreeBlock* b = c.avail) {
      c.avail = b->next;
      // A batch may hold fewer than kBatch blocks (one flushed at a thread's exit).
      c.avail_count = c.avail && c.avail_count ? c.avail_count - 1 : 0;
      return b;
    }
  }
  void* p = malloc((cls + 1) * kGranule);
  if (!p) throw std::bad_alloc();
  return p;
}

void task_free(void* p, size_t size) noexcept {
  if (!p) return;
  if (size == 0) size = 1;
  if (size > kMaxPooled) {
    ::operator delete(p);
    return;
  }
  const size_t cls = class_of(size);
  ThreadCache* tc = cache();
  if (!tc) {
    free(p);
    return;
  }
  ThreadClass& c = tc->classes[cls];
  FreeBlock* b = static_cast<FreeBlock*>(p);
  if (c.avail_count < kBatch) {
    b->next = c.avail;
    c.avail = b;
    ++c.avail_count;
    return;
  }
  b->next = c.collect;
  c.collect = b;
  if (++c.collect_count < kBatch) return;
  FreeBlock* batch = c.collect;
  c.collect = nullptr;
  c.collect_count = 0;
  push_batch(cls, batch);
}

}  // namespace qel
