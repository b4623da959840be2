// qel::BlockCache: a bounded cache of large block buffers for the thread that installed it (a
// reactor installs its own while its loop runs). Bins, the held count and the idle mark belong
// to that thread; another thread that releases one of the cache's buffers parks it on a returned
// list under returned_mutex_, which the owning thread takes into its bins at its next alloc (a
// packet handed to a worker is often let go there), and the reference count keeps the cache alive
// until its last buffer is gone.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "qel/qel_allocator.h"

namespace qel {

// The block pool draws buffers of more than MIN_SIZE and at most MAX_SIZE bytes from the calling
// thread's cache, when it has one and no size pool serves the size. A buffer's memory is a whole
// number of GRAINs up to SMALL_MAX (so that blocks of one kind, such as read rooms, record blocks
// and the 64 KiB blocks of a bulk writer, fall into one bin and come back to it), and of
// LARGE_GRAINs above (large packets of nearby sizes share a bin); the block's capacity is that
// whole buffer, so that whatever weighs a block by its capacity (a write queue's cap) counts what
// it holds. Released on the owning thread, a buffer waits in its bin while the cache holds at
// most its limit for its kind (limit for buffers up to SMALL_MAX, large_limit above); beyond
// that, or on another thread, it goes back to the heap. A cache that served nothing for a whole
// idle period (two ticks in a row with no alloc) gives every buffer back: a long-idle program
// holds nothing.
class BlockCache : public Allocator {
 public:
  static constexpr size_t MIN_SIZE = 4096;
  static constexpr size_t SMALL_MAX = 1u << 20;
  static constexpr size_t GRAIN = 4096;
  static constexpr size_t LARGE_GRAIN = 256u << 10;
  // The largest packet a qdp stream takes (64 MiB of body) with its head and head room.
  static constexpr size_t MAX_SIZE = (64u << 20) + LARGE_GRAIN;
  // What one reactor's cache holds at most of buffers up to SMALL_MAX: a bulk writer's 1 MiB in
  // flight, both ends' read rooms and record blocks, with room to spare.
  static constexpr size_t DEFAULT_LIMIT = 4u << 20;
  // Of larger buffers: two packets at a stream's cap, or a window of smaller ones (sixteen 4 MiB
  // messages in flight, each reassembled in its own buffer, come back to their bins instead of
  // going to the heap, which would trim them and fault them in again).
  static constexpr size_t LARGE_LIMIT = 2 * MAX_SIZE;
  // The reactor's tick: a cache idle for one to two of these gives its buffers back.
  static const unsigned TICK_MSEC = 5000;

  explicit BlockCache(size_t limit, size_t large_limit = LARGE_LIMIT);
  ~BlockCache() override;
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // The calling thread's cache, or null.
  static BlockCache* current();
  // Makes cache (may be null) the calling thread's; returns the one it replaces. The caller keeps
  // cache alive while it is installed.
  static BlockCache* install(BlockCache* cache);
  // The calling thread's cache when it serves a buffer of size bytes, else null.
  static Allocator* for_size(size_t size);

  // Owning thread. Called each time the cache starts to need ticks (it holds buffers, or has
  // handed out buffers that may come back from other threads) after needing none, so the owner
  // can start them.
  void set_on_hold(std::function<void()> on_hold) { on_hold_ = std::move(on_hold); }
  // Owning thread, as its owner's ticks begin (a reactor's loop starts; after a restart the
  // ticks of the run before were stopped with its loop): they are asked for anew with the next
  // buffer held or handed out, and at once while buffers of an earlier run are out or parked.
  void start_ticks();
  // Owning thread. An idle period ends at this tick when nothing was drawn since the last one:
  // every buffer goes back to the heap. True while buffers are still held or handed out.
  bool tick();
  // Owning thread. Every held buffer goes back to the heap.
  void clear();
  // Bytes held in bins (owning thread).
  size_t held() const { return held_ + held_large_; }
  // Bytes let go on other threads and not yet taken into the bins (any thread): kept for reuse
  // as well, until the owning thread's next alloc or the idle period.
  size_t returned() const;

  // A buffer of at least n bytes (MIN_SIZE < n <= MAX_SIZE), *real = its whole size (n rounded
  // up to its bin): a held one of n's bin, else a new one from the heap; null when neither can be
  // had. Each buffer handed out holds a reference to the cache. Owning thread only.
  void* alloc(size_t n, size_t* real) override;
  // Any thread: into its bin on the owning thread, or onto the returned list on another, while
  // the limit of its kind allows; else to the heap.
  void qfree(void* p) override;
  size_t getTotalSize() const override { return held(); }
  void getStat(std::vector<AllocStat>& stats) const override;
  size_t getCapacity(void* p) const override;
  // Not supported (blocks never resize in place): null.
  void* realloc(void* p, size_t n, size_t* real) override;
  // 2: a cache of heap buffers.
  int getAllocatorType() const override { return 2; }

 private:
  struct Header;
  static const size_t kSmallBins = SMALL_MAX / GRAIN;
  static const size_t kBins = kSmallBins + (MAX_SIZE - SMALL_MAX) / LARGE_GRAIN;
  static size_t bin_of(size_t n);
  static size_t size_of(size_t bin);
  // Owning thread: what other threads returned goes into the bins, within the limits.
  void take_returned();
  // Owning thread: into its bin while the limit of its kind allows, else to the heap.
  void hold_or_free(Header* h);
  // Another thread: onto the returned list while it stays within large_limit_; false when full.
  bool park(Header* h);
  void need_ticks();

  const size_t limit_;
  const size_t large_limit_;
  std::vector<Header*> bins_;  // owning thread; bin i holds buffers of size_of(i) bytes
  size_t held_ = 0;            // owning thread: bytes in bins up to SMALL_MAX
  size_t held_large_ = 0;      // owning thread: bytes in the bins above
  bool drawn_ = false;         // owning thread: alloc ran since the last tick
  bool ticking_ = false;       // owning thread: on_hold_ ran and tick has not said false since
  std::atomic<size_t> out_{0};  // buffers handed out and not yet let go
  std::function<void()> on_hold_;
  mutable std::mutex returned_mutex_;
  Header* returned_ = nullptr;        // under returned_mutex_: buffers let go on other threads
  size_t returned_bytes_ = 0;         // under returned_mutex_
  std::atomic<bool> has_returned_{false};  // a hint for alloc: returned_ may be non-empty
};

}  // namespace qel
