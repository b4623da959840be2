// The chunk allocator and the ternary allocator. A thread-safe allocator holds its recursive
// mutex_ for the whole of every public operation; the do_* steps assume it is held.
#include "qel/qel_allocator.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <limits>

#include "qel/qel_log.h"
#include "qel/qel_logger.h"

namespace qel {

namespace {

const char kFile[] = "libsrc/libqel/core/qel_allocator";

#define ALLOC_ASSERT(text) QLG_ASSERT_FAILED(__func__, kFile, __LINE__, text)

// A lock that is taken only when the allocator is thread-safe.
class MaybeGuard {
 public:
  MaybeGuard(bool on, Mutex& mutex) : mutex_(on ? &mutex : nullptr) {
    if (mutex_) mutex_->acquire();
  }
  ~MaybeGuard() {
    if (mutex_) mutex_->release();
  }
  MaybeGuard(const MaybeGuard&) = delete;
  MaybeGuard& operator=(const MaybeGuard&) = delete;

 private:
  Mutex* mutex_;
};

void qel_list_init(qel_list_node* head) { head->next = head->prev = head; }

// Inserts node right after head: every free list is last-in first-out.
void qel_list_add(qel_list_node* node, qel_list_node* head) {
  node->next = head->next;
  node->prev = head;
  head->next->prev = node;
  head->next = node;
}

void qel_list_del(qel_list_node* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->next = node->prev = nullptr;
}

bool qel_list_empty(const qel_list_node* head) { return head->next == head; }

const uint8_t BLOCK_USED = 0x80;
const uint8_t BLOCK_INFREELIST = 0x40;

inline int _get_block_pos(uint8_t ctrl) { return ctrl & 0x3f; }

}  // namespace

struct mem_block {
  // A pool of count units of unit bytes; base_ptr_ stays null when the memory cannot be had
  // or the size does not fit total_size_.
  mem_block(size_t unit, size_t count, bool with_ctrl)
      : base_ptr_(nullptr), ctrl_ptr_(nullptr), total_size_(0) {
    const size_t limit = static_cast<size_t>(std::numeric_limits<int32_t>::max());
    if (unit != 0 && count > limit / unit) {
      ALLOC_ASSERT("base_ptr");
      return;
    }
    size_t bytes = unit * count;
    void* mem = nullptr;
    if (posix_memalign(&mem, 8, bytes) != 0) mem = malloc(bytes);
    if (!mem) {
      ALLOC_ASSERT("base_ptr");
      return;
    }
    if (with_ctrl) {
      ctrl_ptr_ = static_cast<uint8_t*>(calloc(count ? count : 1, 1));
      if (!ctrl_ptr_) {
        free(mem);
        return;
      }
    }
    base_ptr_ = static_cast<uint8_t*>(mem);
    total_size_ = static_cast<int32_t>(bytes);
  }
  ~mem_block() {
    free(base_ptr_);
    free(ctrl_ptr_);
  }
  mem_block(const mem_block&) = delete;
  mem_block& operator=(const mem_block&) = delete;

  bool contains(const uint8_t* p) const {
    return p >= base_ptr_ && p < base_ptr_ + static_cast<size_t>(total_size_);
  }

  uint8_t* base_ptr_;
  uint8_t* ctrl_ptr_;
  int32_t total_size_;
};

namespace {

void sort_pools(std::vector<mem_block*>& pools) {
  std::sort(pools.begin(), pools.end(),
            [](const mem_block* a, const mem_block* b) { return a->base_ptr_ < b->base_ptr_; });
}

// The pool holding p: bisection over pools sorted by base address. Null without a log when p
// lies below every pool; null with a logged check when it falls between pools.
mem_block* _match_memblock(const std::vector<mem_block*>& pools, const void* p) {
  const uint8_t* addr = static_cast<const uint8_t*>(p);
  auto it = std::upper_bound(pools.begin(), pools.end(), addr,
                             [](const uint8_t* a, const mem_block* b) { return a < b->base_ptr_; });
  if (it == pools.begin()) return nullptr;
  mem_block* pool = *(it - 1);
  if (pool->contains(addr)) return pool;
  ALLOC_ASSERT("false");
  return nullptr;
}

size_t total_of(const std::vector<mem_block*>& pools) {
  size_t total = 0;
  for (const mem_block* pool : pools) total += static_cast<size_t>(pool->total_size_);
  return total;
}

// The header written into a free ternary block.
struct free_item_t {
  qel_list_node link;
  mem_block* owner;
};
static_assert(sizeof(free_item_t) == 24, "free_item_t is three words");

inline free_item_t* item_of(qel_list_node* node) { return reinterpret_cast<free_item_t*>(node); }

}  // namespace

SmartPtr<Allocator, MutexNull> Allocator::createChunk(size_t chunk_size, size_t chunks_per_pool,
                                                      bool thread_safe) {
  return SmartPtr<Allocator, MutexNull>(new AllocatorChunk(chunk_size, chunks_per_pool, thread_safe));
}

SmartPtr<Allocator, MutexNull> Allocator::createDynamic(size_t atom_size, size_t atoms_per_pool,
                                                        bool thread_safe) {
  return SmartPtr<Allocator, MutexNull>(new AllocatorTriple(atom_size, atoms_per_pool, thread_safe));
}

// ---------------------------------------------------------------------------------------------
// Chunk allocator

// A free chunk carries its list link, so no chunk is smaller than one.
AllocatorChunk::AllocatorChunk(size_t chunk_size, size_t chunks_per_pool, bool thread_safe)
    : thread_safe_(thread_safe),
      chunk_count_(static_cast<uint32_t>(chunks_per_pool)),
      stat_(std::max(chunk_size, sizeof(qel_list_node))) {
  pool_vec_.reserve(8);
  free_list_.next = free_list_.prev = nullptr;
  MaybeGuard guard(thread_safe_, mutex_);
  add_new_pool();
}

AllocatorChunk::~AllocatorChunk() {
  for (mem_block* pool : pool_vec_) delete pool;
  pool_vec_.clear();
  free_list_.next = nullptr;
}

void AllocatorChunk::add_new_pool() {
  const size_t chunk = stat_.chunk_size_;
  mem_block* pool = new mem_block(chunk, chunk_count_, false);
  if (!pool->base_ptr_) {
    delete pool;
    return;
  }
  // The pool's last chunk ends up first on the list.
  for (uint32_t i = 0; i < chunk_count_; ++i) {
    qel_list_node* node = reinterpret_cast<qel_list_node*>(pool->base_ptr_ + i * chunk);
    node->next = free_list_.next;
    free_list_.next = node;
  }
  stat_.chunk_avail_ += chunk_count_;
  pool_vec_.push_back(pool);
  sort_pools(pool_vec_);
}

// The free chunks form a stack threaded through their next fields, from free_list_.next to
// null: taking and giving back touch only the chunk itself, never a neighbour.
void* AllocatorChunk::do_malloc(size_t* real) {
  qel_list_node* node = free_list_.next;
  if (!node) {
    add_new_pool();
    node = free_list_.next;
    if (!node) return nullptr;
  }
  free_list_.next = node->next;
  if (real) *real = stat_.chunk_size_;
  --stat_.chunk_avail_;
  ++stat_.chunk_alloc_times_;
  stat_.setMaxAlloc();
  return node;
}

void* AllocatorChunk::alloc(size_t n, size_t* real) {
  if (n > stat_.chunk_size_) {
    ALLOC_ASSERT("false");
    return nullptr;
  }
  MaybeGuard guard(thread_safe_, mutex_);
  return do_malloc(real);
}

void AllocatorChunk::qfree(void* p) {
  if (!p) return;
  MaybeGuard guard(thread_safe_, mutex_);
  qel_list_node* node = static_cast<qel_list_node*>(p);
  node->next = free_list_.next;
  free_list_.next = node;
  ++stat_.chunk_avail_;
  ++stat_.chunk_free_times_;
}

void* AllocatorChunk::realloc(void* p, size_t n, size_t* real) {
  if (n > stat_.chunk_size_) return nullptr;
  if (real) *real = stat_.chunk_size_;
  return p;
}

size_t AllocatorChunk::getCapacity(void* p) const {
  MaybeGuard guard(thread_safe_, mutex_);
  return _match_memblock(pool_vec_, p) ? stat_.chunk_size_ : 0;
}

size_t AllocatorChunk::getTotalSize() const {
  MaybeGuard guard(thread_safe_, mutex_);
  return total_of(pool_vec_);
}

void AllocatorChunk::getStat(std::vector<AllocStat>& stats) const {
  MaybeGuard guard(thread_safe_, mutex_);
  stats.push_back(stat_);
}

// ---------------------------------------------------------------------------------------------
// Ternary allocator

// Class k has 3^(k/2) atoms for even k and 2 x 3^((k-1)/2) for odd k.
const uint64_t AllocatorTriple::_block_size[AllocatorTriple::_block_size_size] = {
    1,       2,       3,        6,        9,        18,       27,       54,
    81,      162,     243,      486,      729,      1458,     2187,     4374,
    6561,    13122,   19683,    39366,    59049,    118098,   177147,   354294,
    531441,  1062882, 1594323,  3188646,  4782969,  9565938,  14348907, 28697814};

AllocatorTriple::AllocatorTriple(size_t atom_size, size_t atoms_per_pool, bool thread_safe)
    : thread_safe_(thread_safe),
      atomic_size_(static_cast<size_t>(static_cast<int64_t>(static_cast<int32_t>(atom_size)))) {
  if ((atomic_size_ & 0x7) != 0) ALLOC_ASSERT("(atmoic_size & 0x7) == 0");
  for (int k = 0; k < _block_size_size; ++k) {
    block_size_[k] = atomic_size_ * _block_size[k];
    qel_list_init(&free_list_[k]);
    stat_[k] = AllocStat(block_size_[k]);
  }
  if (static_cast<int64_t>(static_cast<int32_t>(atom_size)) >= static_cast<int64_t>(sizeof(free_item_t))) {
    MaybeGuard guard(thread_safe_, mutex_);
    do_add_pool(atoms_per_pool);
  } else {
    ALLOC_ASSERT("atmoic_size >= sizeof(free_item_t)");
  }
}

AllocatorTriple::~AllocatorTriple() {
  for (mem_block* pool : pool_vec_) delete pool;
  pool_vec_.clear();
  for (int k = 0; k < _block_size_size; ++k) qel_list_init(&free_list_[k]);
}

size_t AllocatorTriple::getTotalSize() const {
  MaybeGuard guard(thread_safe_, mutex_);
  return total_of(pool_vec_);
}

void AllocatorTriple::getStat(std::vector<AllocStat>& stats) const {
  MaybeGuard guard(thread_safe_, mutex_);
  for (int k = 0; k < _block_size_size; ++k) {
    if (stat_[k].chunk_alloc_times_ != 0 || stat_[k].chunk_free_times_ != 0) stats.push_back(stat_[k]);
  }
}

size_t AllocatorTriple::getCapacity(void* p) const {
  if (!p) return 0;
  MaybeGuard guard(thread_safe_, mutex_);
  mem_block* pool = do_match(p);
  if (!pool) return 0;
  size_t pos = (static_cast<uint8_t*>(p) - pool->base_ptr_) / atomic_size_;
  return block_size_[_get_block_pos(pool->ctrl_ptr_[pos])];
}

void* AllocatorTriple::alloc(size_t n, size_t* real) {
  MaybeGuard guard(thread_safe_, mutex_);
  return do_malloc(n, real);
}

void AllocatorTriple::qfree(void* p) {
  if (!p) return;
  MaybeGuard guard(thread_safe_, mutex_);
  do_qfree(p);
}

void* AllocatorTriple::realloc(void* p, size_t n, size_t* real) {
  MaybeGuard guard(thread_safe_, mutex_);
  return do_realloc(p, n, real);
}

mem_block* AllocatorTriple::do_match(const void* p) const { return _match_memblock(pool_vec_, p); }

int AllocatorTriple::_match_position(size_t n) const {
  size_t atoms = n / atomic_size_ + (n % atomic_size_ != 0 ? 1 : 0);
  const uint64_t* end = _block_size + _block_size_size;
  return static_cast<int>(std::lower_bound(_block_size, end, static_cast<uint64_t>(atoms)) - _block_size);
}

int AllocatorTriple::do_add_pool(size_t count) {
  QLG_WRITE(3, kFile, __LINE__, (atomic_size_ * count) >> 20);
  mem_block* pool = new mem_block(atomic_size_, count, true);
  if (!pool->base_ptr_) {
    ALLOC_ASSERT("mem_block_ptr->base_ptr_");
    delete pool;
    return -1;
  }
  pool_vec_.push_back(pool);
  sort_pools(pool_vec_);
  init_free_list(pool, pool->base_ptr_, static_cast<size_t>(pool->total_size_));
  if (qlg_getlevel() <= 2) {
    for (int k = 0; k < _block_size_size; ++k) {
      const AllocStat& s = stat_[k];
      if (s.chunk_avail_ == 0) continue;
      QLG_WRITE(2, kFile, __LINE__, "after stat:", s.chunk_size_, "avail", s.chunk_avail_, "alloc",
                s.chunk_alloc_times_, "free", s.chunk_free_times_, "hold",
                s.chunk_alloc_times_ - s.chunk_free_times_);
    }
  }
  return 0;
}

// Blocks are laid out from start in falling size; less than one atom at the end is unused.
void AllocatorTriple::init_free_list(mem_block* pool, uint8_t* start, size_t len) {
  while (len >= atomic_size_) {
    int k = _block_size_size - 1;
    while (k > 0 && block_size_[k] > len) --k;
    push_free(pool, start, k);
    start += block_size_[k];
    len -= block_size_[k];
  }
}

// Writes the free header, puts p at the front of class k's list and marks its head.
void AllocatorTriple::push_free(mem_block* pool, uint8_t* p, int k) {
  free_item_t* item = reinterpret_cast<free_item_t*>(p);
  item->owner = pool;
  qel_list_add(&item->link, &free_list_[k]);
  ++stat_[k].chunk_avail_;
  pool->ctrl_ptr_[(p - pool->base_ptr_) / atomic_size_] = static_cast<uint8_t>(k) | BLOCK_INFREELIST;
}

// Takes a free block off class k's list; its control byte is left to the caller.
void AllocatorTriple::unlink_free(uint8_t* p, int k) {
  qel_list_del(&reinterpret_cast<free_item_t*>(p)->link);
  --stat_[k].chunk_avail_;
}

void* AllocatorTriple::do_malloc(size_t n, size_t* real) {
  // An atom too small for the free header made no pool and serves nothing.
  if (static_cast<int64_t>(atomic_size_) < static_cast<int64_t>(sizeof(free_item_t))) return nullptr;
  for (int grown = 0;; ++grown) {
    int c = _match_position(n);
    if (c >= _block_size_size) return nullptr;
    int e = c;
    while (e < _block_size_size && qel_list_empty(&free_list_[e])) ++e;
    if (e == _block_size_size) {
      // A fresh pool always holds a block of class c, so one growth suffices; the bound keeps
      // an unexpected miss from adding pools without end.
      if (grown >= 1) {
        ALLOC_ASSERT("false");
        return nullptr;
      }
      size_t atoms_needed = n / atomic_size_ + (n % atomic_size_ != 0 ? 1 : 0);
      size_t count;
      if (!pool_vec_.empty() && n < static_cast<size_t>(pool_vec_[0]->total_size_) / 4) {
        count = static_cast<size_t>(pool_vec_[0]->total_size_) / atomic_size_;
      } else {
        count = 16 * atoms_needed;
      }
      QLG_WRITE(2, kFile, __LINE__, "do_add_pool", n, count);
      if (do_add_pool(count) < 0) {
        ALLOC_ASSERT("false");
        return nullptr;
      }
      continue;
    }
    qel_list_node* node = free_list_[e].next;
    free_item_t* item = item_of(node);
    mem_block* pool = item->owner;
    uint8_t* block = reinterpret_cast<uint8_t*>(item);
    unlink_free(block, e);
    while (e > c) {
      if (e & 1) {
        push_free(pool, block + block_size_[e - 1], e - 1);
        e -= 1;
      } else if (e - c == 1) {
        push_free(pool, block + block_size_[e - 1], e - 2);
        e -= 1;
      } else {
        push_free(pool, block + block_size_[e - 2], e - 1);
        e -= 2;
      }
    }
    if (real) *real = block_size_[c];
    pool->ctrl_ptr_[(block - pool->base_ptr_) / atomic_size_] = static_cast<uint8_t>(c) | BLOCK_USED;
    ++stat_[c].chunk_alloc_times_;
    stat_[c].setMaxAlloc();
    return block;
  }
}

void AllocatorTriple::do_qfree(void* p) {
  uint8_t* mem_addr = static_cast<uint8_t*>(p);
  mem_block* block_ptr = do_match(p);
  if (!block_ptr || (mem_addr - block_ptr->base_ptr_) % atomic_size_ != 0) {
    ALLOC_ASSERT("block_ptr && ((mem_addr - block_ptr->base_ptr_) % atomic_size_ == 0)");
    return;
  }
  size_t ctrl_pos = (mem_addr - block_ptr->base_ptr_) / atomic_size_;
  if (!(block_ptr->ctrl_ptr_[ctrl_pos] & BLOCK_USED)) {
    ALLOC_ASSERT("block_ptr->ctrl_ptr_[ctrl_pos] & BLOCK_USED");
    return;
  }
  int pos = _get_block_pos(block_ptr->ctrl_ptr_[ctrl_pos]);
  if (pos >= _block_size_size) {
    ALLOC_ASSERT("pos < _block_size_size");
    return;
  }
  AllocStat& stat = stat_[pos];
  if (stat.chunk_free_times_ >= stat.chunk_alloc_times_) {
    ALLOC_ASSERT("stat.chunk_alloc_times_ > stat.chunk_free_times_");
  }
  ++stat.chunk_free_times_;
  do_free(block_ptr, mem_addr);
}

// The free buddy that a block of class pos at atom idx merges with: false when there is none.
// Positions are in atoms from the pool start; a head past either end of the pool is never free.
// A buddy counts only when its head is free and of exactly the class the layout requires there:
// a free head of another class starts a smaller block, and taking it for the required class
// would hand out memory that is still in use. Such a head is logged and left alone.
bool AllocatorTriple::find_buddy(const mem_block* block_ptr, int64_t idx, int pos, buddy_t* b) const {
  const uint8_t* ctrl = block_ptr->ctrl_ptr_;
  const int64_t atoms = block_ptr->total_size_ / static_cast<int64_t>(atomic_size_);
  auto is_free = [&](int64_t at) { return at >= 0 && at < atoms && (ctrl[at] & BLOCK_INFREELIST); };
  auto class_at = [&](int64_t at) { return _get_block_pos(ctrl[at]); };
  auto take = [b](int64_t buddy, int64_t head, int merged) {
    *b = buddy_t{buddy, head, merged};
    return true;
  };
  const auto atoms_of = [](int k) { return static_cast<int64_t>(_block_size[k]); };

  if (pos == _block_size_size - 1) return false;  // the largest class has no buddy
  if (pos & 1) {
    // Two thirds of a class-(pos+1) unit: the missing third is just before or just after.
    if (idx % atoms_of(pos + 1) != 0) {
      const int64_t prev_ctrl_pos = idx - atoms_of(pos - 1);
      if (!is_free(prev_ctrl_pos)) return false;
      if (class_at(prev_ctrl_pos) == pos - 1) return take(prev_ctrl_pos, prev_ctrl_pos, pos + 1);
      ALLOC_ASSERT("_get_block_pos(block_ptr->ctrl_ptr_[prev_ctrl_pos]) == pos - 1");
      return false;
    }
    const int64_t next_ctrl_pos = idx + atoms_of(pos);
    if (!is_free(next_ctrl_pos)) return false;
    if (class_at(next_ctrl_pos) == pos - 1) return take(next_ctrl_pos, idx, pos + 1);
    ALLOC_ASSERT("_get_block_pos(block_ptr->ctrl_ptr_[next_ctrl_pos]) == pos - 1");
    return false;
  }

  // One third of a class-(pos+2) unit; f says which.
  const int f = static_cast<int>((idx / atoms_of(pos)) % 3);
  const bool may_reach_k2 = pos + 2 < _block_size_size;
  const int64_t prev_ctrl_pos = idx - atoms_of(pos);
  const int64_t next_ctrl_pos = idx + atoms_of(pos);
  if (f == 0) {
    if (!is_free(next_ctrl_pos)) return false;
    const int c = class_at(next_ctrl_pos);
    if (c == pos) return take(next_ctrl_pos, idx, pos + 1);
    if (c == pos + 1 && may_reach_k2) return take(next_ctrl_pos, idx, pos + 2);
    ALLOC_ASSERT("_get_block_pos(block_ptr->ctrl_ptr_[next_ctrl_pos]) == pos + 1");
    return false;
  }
  if (is_free(prev_ctrl_pos)) {
    if (class_at(prev_ctrl_pos) == pos) return take(prev_ctrl_pos, prev_ctrl_pos, pos + 1);
    ALLOC_ASSERT("_get_block_pos(block_ptr->ctrl_ptr_[prev_ctrl_pos]) == pos");
  }
  if (f == 1) {
    if (!is_free(next_ctrl_pos)) return false;
    if (class_at(next_ctrl_pos) == pos) return take(next_ctrl_pos, idx, pos + 1);
    ALLOC_ASSERT("_get_block_pos(block_ptr->ctrl_ptr_[next_ctrl_pos]) == pos");
    return false;
  }
  const int64_t prev2_ctrl_pos = idx - atoms_of(pos + 1);
  if (!may_reach_k2 || !is_free(prev2_ctrl_pos)) return false;
  if (class_at(prev2_ctrl_pos) == pos + 1) return take(prev2_ctrl_pos, prev2_ctrl_pos, pos + 2);
  ALLOC_ASSERT("_get_block_pos(block_ptr->ctrl_ptr_[prev2_ctrl_pos]) == pos + 1");
  return false;
}

// Releases a used block, merging it with free buddies as far as they go.
void AllocatorTriple::do_free(mem_block* block_ptr, uint8_t* p) {
  if (!block_ptr || !p || !block_ptr->contains(p)) {
    ALLOC_ASSERT("false");
    return;
  }
  uint8_t* ctrl = block_ptr->ctrl_ptr_;
  int64_t idx = (p - block_ptr->base_ptr_) / static_cast<int64_t>(atomic_size_);
  for (;;) {
    if (!(ctrl[idx] & BLOCK_USED)) {
      ALLOC_ASSERT("block_ptr->ctrl_ptr_[ctrl_pos] & BLOCK_USED");
      return;
    }
    const int pos = _get_block_pos(ctrl[idx]);
    if (pos >= _block_size_size) {
      ALLOC_ASSERT("pos < _block_size_size");
      return;
    }
    buddy_t b;
    if (!find_buddy(block_ptr, idx, pos, &b)) {
      push_free(block_ptr, block_ptr->base_ptr_ + idx * static_cast<int64_t>(atomic_size_), pos);
      return;
    }
    unlink_free(block_ptr->base_ptr_ + b.buddy * static_cast<int64_t>(atomic_size_), _get_block_pos(ctrl[b.buddy]));
    // The absorbed head is whichever of the two does not start the merged block.
    ctrl[b.head == idx ? b.buddy : idx] = 0;
    ctrl[b.head] = static_cast<uint8_t>(b.merged) | BLOCK_USED;
    idx = b.head;
  }
}

void* AllocatorTriple::do_shrink(mem_block* block_ptr, uint8_t* item, size_t nbytes, size_t* real) {
  for (;;) {
    size_t offset = static_cast<size_t>(item - block_ptr->base_ptr_);
    size_t ctrl_pos = offset / atomic_size_;
    uint8_t* ctrl = block_ptr->ctrl_ptr_;
    if (!(ctrl[ctrl_pos] & BLOCK_USED) || offset % atomic_size_ != 0) {
      ALLOC_ASSERT(
          "(block_ptr->ctrl_ptr_[ctrl_pos] & BLOCK_USED) && ((((qel_byte*)item - block_ptr->base_ptr_) % "
          "atomic_size_) == 0)");
      return nullptr;
    }
    int pos = _get_block_pos(ctrl[ctrl_pos]);
    if (!(pos < _block_size_size && block_size_[pos] >= nbytes)) {
      ALLOC_ASSERT("(pos < _block_size_size) && (block_size_[pos] >= nbytes)");
      return nullptr;
    }
    if (pos == 0 || block_size_[pos - 1] < nbytes) {
      if (real) *real = block_size_[pos];
      return item;
    }
    uint8_t* rest;
    int rest_class;
    bool done = false;
    if (pos & 1) {
      ctrl[ctrl_pos] = static_cast<uint8_t>(pos - 1) | BLOCK_USED;
      rest = item + block_size_[pos - 1];
      rest_class = pos - 1;
    } else if (block_size_[pos - 2] < nbytes) {
      ctrl[ctrl_pos] = static_cast<uint8_t>(pos - 1) | BLOCK_USED;
      rest = item + block_size_[pos - 1];
      rest_class = pos - 2;
      done = true;
    } else {
      ctrl[ctrl_pos] = static_cast<uint8_t>(pos - 2) | BLOCK_USED;
      rest = item + block_size_[pos - 2];
      rest_class = pos - 1;
    }
    ctrl[(rest - block_ptr->base_ptr_) / atomic_size_] = static_cast<uint8_t>(rest_class) | BLOCK_USED;
    do_free(block_ptr, rest);
    if (done) {
      if (real) *real = block_size_[pos - 1];
      return item;
    }
  }
}

void* AllocatorTriple::do_realloc(void* p, size_t n, size_t* real) {
  if (!p) return do_malloc(n, real);
  if (n == 0) {
    do_qfree(p);
    return nullptr;
  }
  uint8_t* item = static_cast<uint8_t*>(p);
  mem_block* block_ptr = do_match(p);
  if (!block_ptr) {
    ALLOC_ASSERT("block_ptr");
    return nullptr;
  }
  size_t ctrl_pos = static_cast<size_t>(item - block_ptr->base_ptr_) / atomic_size_;
  if (!(block_ptr->ctrl_ptr_[ctrl_pos] & BLOCK_USED)) {
    ALLOC_ASSERT("block_ptr->ctrl_ptr_[ctrl_pos] & BLOCK_USED");
    return nullptr;
  }
  int pos = _get_block_pos(block_ptr->ctrl_ptr_[ctrl_pos]);
  if (pos >= _block_size_size) {
    ALLOC_ASSERT("pos < _block_size_size");
    return nullptr;
  }
  AllocStat& stat = stat_[pos];
  if (block_size_[pos] >= n) {
    void* result = do_shrink(block_ptr, item, n, real);
    int new_pos = _get_block_pos(block_ptr->ctrl_ptr_[ctrl_pos]);
    if (result && new_pos != pos) {
      if (stat.chunk_free_times_ >= stat.chunk_alloc_times_) {
        ALLOC_ASSERT("stat.chunk_alloc_times_ > stat.chunk_free_times_");
      }
      ++stat.chunk_free_times_;
      AllocStat& new_stat = stat_[new_pos];
      if (new_stat.chunk_alloc_times_ < new_stat.chunk_free_times_) {
        ALLOC_ASSERT("new_stat.chunk_alloc_times_ >= new_stat.chunk_free_times_");
      }
      ++new_stat.chunk_alloc_times_;
      new_stat.setMaxAlloc();
    }
    return result;
  }
  void* fresh = do_malloc(n, real);
  if (!fresh) {
    QLG_WRITE(4, kFile, __LINE__, "realloc failed, malloc failed, nbytes=%d", n);
    return nullptr;
  }
  if (stat.chunk_free_times_ >= stat.chunk_alloc_times_) {
    ALLOC_ASSERT("stat.chunk_alloc_times_ > stat.chunk_free_times_");
  }
  ++stat.chunk_free_times_;
  memcpy(fresh, item, block_size_[pos]);
  do_free(block_ptr, item);
  return fresh;
}

}  // namespace qel
