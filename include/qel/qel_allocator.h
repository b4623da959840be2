// Pooled allocators behind one abstract interface: the fixed-size chunk allocator and the
// ternary allocator (block sizes 3^j and 2 x 3^j atoms). An allocator made thread-safe runs
// every public operation under its own mutex_; otherwise its owner serialises the calls.
// Pools are only added, never given back before the allocator is destroyed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "qel/qel_object.h"
#include "qel/qel_smartptr.h"
#include "qel/qel_sync.h"

namespace qel {

// Statistics of one chunk or block size.
struct AllocStat {
  explicit AllocStat(size_t size = 0)
      : chunk_size_(static_cast<uint32_t>(size)), chunk_avail_(0), chunk_alloc_times_(0),
        chunk_free_times_(0), chunk_max_alloc_(0) {}
  uint32_t currentAlloc() const { return chunk_alloc_times_ - chunk_free_times_; }
  void setMaxAlloc() {
    if (currentAlloc() > chunk_max_alloc_) chunk_max_alloc_ = currentAlloc();
  }

  uint32_t chunk_size_;         // bytes of the chunks or blocks counted
  uint32_t chunk_avail_;        // now on the free list
  uint32_t chunk_alloc_times_;  // allocations
  uint32_t chunk_free_times_;   // releases
  uint32_t chunk_max_alloc_;    // highest currentAlloc() seen
};

// An allocator is reference counted; objects placed in its memory record it with
// __set_allocator and give their memory back through qfree when their last reference goes.
class Allocator : public Object {
 public:
  virtual ~Allocator() {}
  // Bytes held in pools.
  virtual size_t getTotalSize() const = 0;
  // Appends statistics records.
  virtual void getStat(std::vector<AllocStat>& stats) const = 0;
  // Usable bytes of the block at p; 0 when p lies in no pool of this allocator.
  virtual size_t getCapacity(void* p) const = 0;
  // A block of at least n bytes, or null; *real (when given) receives the usable size.
  virtual void* alloc(size_t n, size_t* real) = 0;
  // Gives a block back; null does nothing.
  virtual void qfree(void* p) = 0;
  // A block of at least n bytes holding the old contents, or null (p then stays allocated).
  virtual void* realloc(void* p, size_t n, size_t* real) = 0;
  // 0 chunk allocator, 1 ternary allocator, 2 a reactor thread's cache of block buffers.
  virtual int getAllocatorType() const = 0;

  static SmartPtr<Allocator, MutexNull> createChunk(size_t chunk_size, size_t chunks_per_pool,
                                                    bool thread_safe);
  static SmartPtr<Allocator, MutexNull> createDynamic(size_t atom_size, size_t atoms_per_pool,
                                                      bool thread_safe);
};

// Intrusive circular doubly linked list link; an empty list is a head pointing at itself.
struct qel_list_node {
  qel_list_node* next;
  qel_list_node* prev;
};

// One pool of memory, owned by its allocator. ctrl_ptr_ holds one control byte per atom in
// ternary pools and is null in chunk pools.
struct mem_block;

// Hands out chunks of one fixed size (at least 16 bytes: a free chunk holds its list link).
// alloc and qfree are constant time; the most recently released chunk is reused first.
class AllocatorChunk : public Allocator {
 public:
  AllocatorChunk(size_t chunk_size, size_t chunks_per_pool, bool thread_safe);
  ~AllocatorChunk() override;
  AllocatorChunk(const AllocatorChunk&) = delete;
  AllocatorChunk& operator=(const AllocatorChunk&) = delete;

  size_t getTotalSize() const override;
  void getStat(std::vector<AllocStat>& stats) const override;
  size_t getCapacity(void* p) const override;
  void* alloc(size_t n, size_t* real) override;
  // REQUIRES: p is null or a chunk handed out by this allocator and not yet released.
  void qfree(void* p) override;
  // Never allocates: p itself when n fits the chunk, else null with p left allocated.
  void* realloc(void* p, size_t n, size_t* real) override;
  int getAllocatorType() const override { return 0; }

 private:
  void* do_malloc(size_t* real);
  void add_new_pool();

  bool thread_safe_;
  mutable Mutex mutex_;  // held by every public operation when thread_safe_
  uint32_t chunk_count_;
  AllocStat stat_;  // chunk_size_ is the chunk size
  std::vector<mem_block*> pool_vec_;  // sorted by base address
  // Free chunks as a last-in first-out stack: free_list_.next is the top, each free chunk's
  // next the one below, null the end; prev is unused.
  qel_list_node free_list_;
};

// Hands out blocks of an atom size times 3^j or 2 x 3^j (32 classes); splits a larger free
// block to serve a request and merges a released block with free buddies. The atom size must
// be at least 24 and should be a multiple of 8 (blocks are then 8-byte aligned).
class AllocatorTriple : public Allocator {
 public:
  enum { _block_size_size = 32 };
  static const uint64_t _block_size[_block_size_size];

  AllocatorTriple(size_t atom_size, size_t atoms_per_pool, bool thread_safe);
  ~AllocatorTriple() override;
  AllocatorTriple(const AllocatorTriple&) = delete;
  AllocatorTriple& operator=(const AllocatorTriple&) = delete;

  size_t getTotalSize() const override;
  void getStat(std::vector<AllocStat>& stats) const override;
  size_t getCapacity(void* p) const override;
  void* alloc(size_t n, size_t* real) override;
  void qfree(void* p) override;
  void* realloc(void* p, size_t n, size_t* real) override;
  int getAllocatorType() const override { return 1; }

 private:
  // The internal steps assume mutex_ is held when thread_safe_.
  int do_add_pool(size_t count);
  void init_free_list(mem_block* pool, uint8_t* start, size_t len);
  void* do_malloc(size_t n, size_t* real);
  void do_qfree(void* p);
  void do_free(mem_block* pool, uint8_t* p);
  void* do_shrink(mem_block* pool, uint8_t* p, size_t n, size_t* real);
  void* do_realloc(void* p, size_t n, size_t* real);
  mem_block* do_match(const void* p) const;
  int _match_position(size_t n) const;
  struct buddy_t {
    int64_t buddy;  // atom of the free buddy's head
    int64_t head;   // atom of the merged block's head
    int merged;     // class of the merged block
  };
  bool find_buddy(const mem_block* pool, int64_t idx, int pos, buddy_t* b) const;
  void push_free(mem_block* pool, uint8_t* p, int k);
  void unlink_free(uint8_t* p, int k);

  bool thread_safe_;
  mutable Mutex mutex_;  // held by every public operation when thread_safe_
  size_t atomic_size_;
  size_t block_size_[_block_size_size];
  qel_list_node free_list_[_block_size_size];
  AllocStat stat_[_block_size_size];
  std::vector<mem_block*> pool_vec_;  // sorted by base address
};

}  // namespace qel
