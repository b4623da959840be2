// The block pool and qel::fromFile. Any thread may acquire and release: the allocators are
// thread-safe, the size-pool map is only read after start-up, the heap counters are atomic and a
// thread's block cache is only drawn from on that thread.
#include "qel/qel_mbpool.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "qel/qel_log.h"
#include "qel/qel_minmax.h"
#include "libqel/core/qel_block_cache.h"

namespace qel {

namespace {

const char kFile[] = "libsrc/libqel/core/qel_mbpool";

#define MBPOOL_ASSERT(text) QLG_ASSERT_FAILED(__func__, kFile, __LINE__, text)

// Requests above this size always take their buffer from the heap.
const size_t kMaxPooledSize = 33554431;
// The raw-memory header: the allocator that gave the memory, or null for the heap.
const size_t kHeader = 8;
static_assert(sizeof(Allocator*) == kHeader, "the raw-memory header holds one pointer");
const off_t kMaxFileSize = 67108864;

inline Allocator*& header_of(void* mem) { return *static_cast<Allocator**>(mem); }

}  // namespace

BlockPool::BlockPool()
    : pools_(new pool_map),
      dblock_alloc_(Allocator::createChunk(sizeof(DataBlock), 4096, true)),
      heap_alloc_times_(0),
      heap_free_times_(0) {}

BlockPool::~BlockPool() { delete pools_; }

// The size pool with the smallest key at or above size; keys are 32-bit, so a larger request
// has none.
Allocator* BlockPool::choose_pool(size_t size) const {
  if (size > UINT32_MAX) return nullptr;
  auto it = pools_->lower_bound(static_cast<uint32_t>(size));
  if (it == pools_->end()) return nullptr;
  return it->second.get();
}

DataBlock* BlockPool::acquire(size_t size, ObjectCounter& counter) {
  Allocator* pool = size <= kMaxPooledSize ? choose_pool(size) : nullptr;
  // Large buffers acquired on a reactor thread come from its cache and go back to it, so a
  // stream's blocks are reused instead of being returned to the heap and faulted in again.
  if (!pool) pool = BlockCache::for_size(size);
  // The heap would give no bytes for nothing; such a request leaves no block and no count.
  if (!pool && size == 0) return nullptr;
  void* mem = dblock_alloc_->alloc(sizeof(DataBlock), nullptr);
  if (!mem) return nullptr;
  DataBlock* block = new (mem) DataBlock(size, &counter, pool);
  if (block->size() == 0) {
    block->~DataBlock();
    dblock_alloc_->qfree(mem);
    return nullptr;
  }
  if (!block->buf_allocator_) heap_alloc_times_.fetch_add(1, std::memory_order_relaxed);
  block->__set_allocator(dblock_alloc_.get());
  return block;
}

RefBlock BlockPool::acquire_dblock(size_t size, ObjectCounter& counter) {
  return RefBlock(Singleton<BlockPool, Mutex>::instance()->acquire(size, counter));
}

void* BlockPool::qmalloc(size_t n, size_t* real) {
  if (n > SIZE_MAX - kHeader) return nullptr;
  if (Allocator* pool = choose_pool(n + kHeader)) {
    size_t got = 0;
    if (void* mem = pool->alloc(n + kHeader, &got)) {
      header_of(mem) = pool;
      if (real) *real = got - kHeader;
      return static_cast<uint8_t*>(mem) + kHeader;
    }
  }
  void* mem = malloc(n + kHeader);
  if (!mem) return nullptr;
  header_of(mem) = nullptr;
  if (real) *real = n;
  heap_alloc_times_.fetch_add(1, std::memory_order_relaxed);
  return static_cast<uint8_t*>(mem) + kHeader;
}

void BlockPool::qfree(void* p) {
  if (!p) return;
  void* mem = static_cast<uint8_t*>(p) - kHeader;
  if (Allocator* pool = header_of(mem)) {
    pool->qfree(mem);
    return;
  }
  free(mem);
  heap_free_times_.fetch_add(1, std::memory_order_relaxed);
}

void* BlockPool::realloc(void* p, size_t n, size_t* real) {
  if (!p && n == 0) return nullptr;
  if (!p) return qmalloc(n, real);
  if (n == 0) {
    qfree(p);
    return nullptr;
  }
  if (n > SIZE_MAX - kHeader) return nullptr;
  void* mem = static_cast<uint8_t*>(p) - kHeader;
  Allocator* org_alloc_ptr = header_of(mem);
  if (!org_alloc_ptr) {
    void* newsource_ptr = ::realloc(mem, n + kHeader);
    if (!newsource_ptr) return nullptr;
    if (real) *real = n;
    if (header_of(newsource_ptr) != nullptr) MBPOOL_ASSERT("*((Allocator**)newsource_ptr) == nullptr");
    return static_cast<uint8_t*>(newsource_ptr) + kHeader;
  }
  if (choose_pool(n + kHeader) == org_alloc_ptr) {
    void* newsource_ptr = org_alloc_ptr->realloc(mem, n + kHeader, real);
    if (!newsource_ptr) return nullptr;
    if (real) *real -= kHeader;
    if (header_of(newsource_ptr) != org_alloc_ptr) {
      MBPOOL_ASSERT("*((Allocator**)newsource_ptr) == org_alloc_ptr");
    }
    return static_cast<uint8_t*>(newsource_ptr) + kHeader;
  }
  size_t org_capacity = org_alloc_ptr->getCapacity(mem);
  if (!(org_capacity > 0)) {
    MBPOOL_ASSERT("org_capacity > 0");
    return nullptr;
  }
  void* fresh = qmalloc(n, real);
  if (!fresh) return nullptr;
  memcpy(fresh, p, qel_min(n, org_capacity - kHeader));
  org_alloc_ptr->qfree(mem);
  return fresh;
}

void BlockPool::getStat(std::vector<AllocStat>& stats) const {
  stats.reserve(stats.size() + pools_->size() + 1);
  for (const auto& entry : *pools_) {
    if (entry.second) entry.second->getStat(stats);
  }
  AllocStat heap(0);
  heap.chunk_alloc_times_ = heap_alloc_times_.load(std::memory_order_relaxed);
  heap.chunk_free_times_ = heap_free_times_.load(std::memory_order_relaxed);
  stats.push_back(heap);
}

void BlockPool::add_pool(size_t size, size_t count) {
  SmartPtr<Allocator, MutexNull> pool = Allocator::createChunk(size, count, true);
  pools_->emplace(static_cast<uint32_t>(size), std::move(pool));
}

void BlockPool::add_pool_v2(size_t atom, size_t count) {
  SmartPtr<Allocator, MutexNull> v2 = Allocator::createDynamic(atom, count, true);
  if (!(v2->getTotalSize() > 0)) {
    MBPOOL_ASSERT("v2->getTotalSize() > 0");
    return;
  }
  const size_t limit = 1073741824;
  size_t key = (count != 0 && atom > limit / count) ? limit : qel_min<size_t>(atom * count, limit);
  pools_->emplace(static_cast<uint32_t>(key), std::move(v2));
}

SmartPtr<Allocator, MutexNull> BlockPool::get_v2() const {
  if (pools_->empty()) return SmartPtr<Allocator, MutexNull>();
  const SmartPtr<Allocator, MutexNull>& last = pools_->rbegin()->second;
  if (last && last->getAllocatorType() == 1) return last;
  return SmartPtr<Allocator, MutexNull>();
}

int fromFile(RefBlock& out, const char* path, unsigned int) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 0 || st.st_size > kMaxFileSize) {
    ::close(fd);
    return -2;
  }
  static ObjectCounter counter("fromFile");
  const size_t size = static_cast<size_t>(st.st_size);
  out = BlockPool::acquire_dblock(size, counter);
  if (out.space() == 0) {
    ::close(fd);
    return -3;
  }
  ssize_t got;
  do {
    got = ::read(fd, out.wr_ptr_cow(), size);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got < 0) return -4;
  out.wr_ptr(static_cast<int>(got));
  return 0;
}

}  // namespace qel
