// Pooled allocators behind one abstract interface: the fixed-size chunk allocator and the
// ternary allocator (block sizes 3^j and 2 x 3^j atoms). An allocator made thread-safe runs
// every public operation under its own mutex; otherwise its owner serialises the calls.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "qel/qel_object.h"
#include "qel/qel_smartptr.h"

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

  uint32_t chunk_size_;
  uint32_t chunk_avail_;
  uint32_t chunk_alloc_times_;
  uint32_t chunk_free_times_;
  uint32_t chunk_max_alloc_;
};

class Allocator : public Object {
 public:
  virtual ~Allocator() {}
  virtual size_t getTotalSize() const = 0;
  virtual void getStat(std::vector<AllocStat>& stats) const = 0;
  // Usable bytes of the block at p; 0 when p lies in no pool of this allocator.
  virtual size_t getCapacity(void* p) const = 0;
  // A block of at least n bytes, or null; *real (when given) receives the usable size.
  virtual void* alloc(size_t n, size_t* real) = 0;
  virtual void qfree(void* p) = 0;
  virtual void* realloc(void* p, size_t n, size_t* real) = 0;
  // 0 chunk allocator, 1 ternary allocator.
  virtual int getAllocatorType() const = 0;

  static SmartPtr<Allocator, MutexNull> createChunk(size_t chunk_size, size_t chunks_per_pool,
                                                    bool thread_safe);
  static SmartPtr<Allocator, MutexNull> createDynamic(size_t atom_size, size_t atoms_per_pool,
                                                      bool thread_safe);
};

}  // namespace qel
