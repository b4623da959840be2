// The block pool: the process-wide source of data blocks and raw memory, with optional size
// pools keyed by size and the heap for everything else. Any thread may acquire and release;
// add_pool and add_pool_v2 belong to start-up, before other threads use the pool.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <vector>

#include "qel/qel_allocator.h"
#include "qel/qel_counter.h"
#include "qel/qel_dblock.h"
#include "qel/qel_singleton.h"
#include "qel/qel_smartptr.h"

namespace qel {

// Used as Singleton<BlockPool, Mutex>::instance(); made on first use, kept for the process.
// Block objects come from the pool's own chunk allocator; buffers come from the size pool
// with the smallest key at or above the asked size, else (above 4 KiB, asked for on a reactor
// thread) from that reactor's bounded cache of buffers, which sizes them up to its grain and gives
// them back to the heap once idle, else from the heap. A block's capacity is its whole buffer,
// which may be more than was asked for.
class BlockPool {
 public:
  BlockPool();
  virtual ~BlockPool();
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // A new block (count 0) of at least size bytes counted under counter, or null when no
  // bytes could be had. REQUIRES: counter outlives the block (a function-local static).
  DataBlock* acquire(size_t size, ObjectCounter& counter);
  // A RefBlock over a new block of the singleton, both positions 0; an empty RefBlock
  // (capacity() 0) when no bytes could be had.
  static RefBlock acquire_dblock(size_t size, ObjectCounter& counter);

  // Raw memory with a hidden 8-byte header naming the size pool that gave it.
  void* qmalloc(size_t n, size_t* real = nullptr);
  // REQUIRES: p is null or came from qmalloc or realloc of this pool.
  void qfree(void* p);
  // Null with p still valid when the memory cannot be had.
  void* realloc(void* p, size_t n, size_t* real = nullptr);
  void getStat(std::vector<AllocStat>& stats) const;

  // Add a thread-safe chunk (add_pool) or ternary (add_pool_v2) size pool; an existing key
  // keeps its allocator.
  void add_pool(size_t size, size_t count);
  void add_pool_v2(size_t atom, size_t count);
  // The ternary size pool with the largest key, or null.
  SmartPtr<Allocator, MutexNull> get_v2() const;

 private:
  typedef std::map<uint32_t, SmartPtr<Allocator, MutexNull>> pool_map;

  Allocator* choose_pool(size_t size) const;

  pool_map* pools_;  // owned; changed only before other threads use the pool
  SmartPtr<Allocator, MutexNull> dblock_alloc_;  // thread-safe, one DataBlock per chunk
  // Heap use, shared by all threads.
  std::atomic<uint32_t> heap_alloc_times_;
  std::atomic<uint32_t> heap_free_times_;
};

// Reads a whole file of at most 64 MiB into a new block of out: 0 (a short read keeps the bytes
// read), -1 cannot open, -2 size unknown or too large, -3 empty file (out is then empty),
// -4 read error. The third argument has no effect.
int fromFile(RefBlock& out, const char* path, unsigned int);

}  // namespace qel
