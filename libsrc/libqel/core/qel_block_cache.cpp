// qel::BlockCache. Bins, held_, held_large_, drawn_ and on_hold_ belong to the thread that
// installed the cache; qfree on any other thread touches none of them (it parks the buffer on the
// returned list under returned_mutex_, or frees it to the heap), and the reference count is atomic.
#include "libqel/core/qel_block_cache.h"

#include <stdlib.h>

namespace qel {

// In front of every buffer: its bin, and the link to the next held buffer while it waits in the
// bin. 16 bytes, so the buffer keeps malloc's alignment.
struct BlockCache::Header {
  size_t bin;
  Header* next;
};

BlockCache::BlockCache(size_t limit, size_t large_limit)
    : limit_(limit), large_limit_(large_limit), bins_(kBins, nullptr) {
  static_assert(sizeof(Header) == 16, "a buffer keeps malloc's 16-byte alignment");
}

namespace {

thread_local BlockCache* t_cache = nullptr;

}  // namespace

BlockCache::~BlockCache() { clear(); }

BlockCache* BlockCache::current() { return t_cache; }

BlockCache* BlockCache::install(BlockCache* cache) {
  BlockCache* previous = t_cache;
  t_cache = cache;
  return previous;
}

Allocator* BlockCache::for_size(size_t size) {
  if (size <= MIN_SIZE || size > MAX_SIZE) return nullptr;
  return t_cache;
}

size_t BlockCache::bin_of(size_t n) {
  if (n <= SMALL_MAX) return (n + GRAIN - 1) / GRAIN - 1;
  return kSmallBins + (n - SMALL_MAX + LARGE_GRAIN - 1) / LARGE_GRAIN - 1;
}

size_t BlockCache::size_of(size_t bin) {
  if (bin < kSmallBins) return (bin + 1) * GRAIN;
  return SMALL_MAX + (bin - kSmallBins + 1) * LARGE_GRAIN;
}

void* BlockCache::alloc(size_t n, size_t* real) {
  if (n <= MIN_SIZE || n > MAX_SIZE) return nullptr;
  const size_t bin = bin_of(n);
  const size_t size = size_of(bin);
  drawn_ = true;
  if (has_returned_.load(std::memory_order_acquire)) take_returned();
  Header* h = bins_[bin];
  if (h) {
    bins_[bin] = h->next;
    (bin < kSmallBins ? held_ : held_large_) -= size;
  } else {
    h = static_cast<Header*>(malloc(sizeof(Header) + size));
    if (!h) return nullptr;
    h->bin = bin;
  }
  h->next = nullptr;
  out_.fetch_add(1, std::memory_order_relaxed);
  need_ticks();
  __addref();  // released by qfree of this buffer
  if (real) *real = size;
  return h + 1;
}

void BlockCache::qfree(void* p) {
  if (!p) return;
  Header* h = static_cast<Header*>(p) - 1;
  if (t_cache == this) {
    hold_or_free(h);
  } else if (!park(h)) {
    free(h);
  }
  out_.fetch_sub(1, std::memory_order_relaxed);
  __decref();  // may be the last reference: nothing of this object is touched after it
}

void BlockCache::hold_or_free(Header* h) {
  const bool small = h->bin < kSmallBins;
  size_t& held = small ? held_ : held_large_;
  const size_t size = size_of(h->bin);
  if (held + size > (small ? limit_ : large_limit_)) {
    free(h);
    return;
  }
  h->next = bins_[h->bin];
  bins_[h->bin] = h;
  held += size;
  need_ticks();
}

bool BlockCache::park(Header* h) {
  const size_t size = size_of(h->bin);
  // Bounded by the larger limit, whatever kinds come back: the owning thread sorts them out.
  std::lock_guard<std::mutex> lock(returned_mutex_);
  if (returned_bytes_ + size > large_limit_) return false;
  h->next = returned_;
  returned_ = h;
  returned_bytes_ += size;
  has_returned_.store(true, std::memory_order_release);
  return true;
}

void BlockCache::need_ticks() {
  if (ticking_ || !on_hold_) return;
  ticking_ = true;
  on_hold_();
}

void BlockCache::take_returned() {
  Header* list;
  {
    std::lock_guard<std::mutex> lock(returned_mutex_);
    list = returned_;
    returned_ = nullptr;
    returned_bytes_ = 0;
    has_returned_.store(false, std::memory_order_relaxed);
  }
  while (list) {
    Header* h = list;
    list = list->next;
    hold_or_free(h);
  }
}

void BlockCache::start_ticks() {
  ticking_ = false;
  if (held() != 0 || out_.load(std::memory_order_relaxed) != 0 || has_returned_.load(std::memory_order_acquire))
    need_ticks();
}

bool BlockCache::tick() {
  if (!drawn_) clear();
  drawn_ = false;
  ticking_ = held() != 0 || out_.load(std::memory_order_relaxed) != 0 ||
             has_returned_.load(std::memory_order_acquire);
  return ticking_;
}

void BlockCache::clear() {
  {
    std::lock_guard<std::mutex> lock(returned_mutex_);
    for (Header* h = returned_; h;) {
      Header* next = h->next;
      free(h);
      h = next;
    }
    returned_ = nullptr;
    returned_bytes_ = 0;
    has_returned_.store(false, std::memory_order_relaxed);
  }
  for (Header*& head : bins_) {
    while (head) {
      Header* next = head->next;
      free(head);
      head = next;
    }
  }
  held_ = 0;
  held_large_ = 0;
}

size_t BlockCache::returned() const {
  std::lock_guard<std::mutex> lock(returned_mutex_);
  return returned_bytes_;
}

void BlockCache::getStat(std::vector<AllocStat>& stats) const {
  AllocStat stat(GRAIN);
  for (const Header* head : bins_)
    for (const Header* h = head; h; h = h->next) ++stat.chunk_avail_;
  stats.push_back(stat);
}

size_t BlockCache::getCapacity(void* p) const {
  if (!p) return 0;
  return size_of(static_cast<Header*>(p)[-1].bin);
}

void* BlockCache::realloc(void*, size_t, size_t*) { return nullptr; }

}  // namespace qel
