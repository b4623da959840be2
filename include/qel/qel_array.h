// Handle table: maps 64-bit handles ((magic << 32) | index) to values. Each stored value gets
// a fresh 31-bit non-zero magic, so stale and foreign handles are refused; freed slots are
// reused lowest index first through a skew heap of free slots.
// No lock of its own: the owner guards every call (and every use of a returned reference).
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include <new>
#include <utility>
#include <vector>

#include "qel/qel_log.h"
#include "qel/qel_sync.h"

namespace qel {

// Storage is one vector of slots, and cur_top_ marks how far it has been used. Insertion takes the
// root of the free heap first and extends cur_top_ only when that heap is empty, doubling the
// vector if necessary. Lookup and release split the handle again and go through valid(), which
// compares the stored magic, so a handle kept past its release no longer matches once the slot is
// reused. Slots at or above cur_top_ hold no value and are not in the heap; every free slot below
// it is.
template <class T, class H = long long, bool growable = true, bool reserved = false>
class Array {
 public:
  struct mix_64 {
    // Magic 5 and index 3 give 0x0000000500000003. The index is widened as unsigned so that it
    // cannot sign-extend into the magic half.
    static H mix(int magic, int index) {
      return static_cast<H>((static_cast<uint64_t>(static_cast<uint32_t>(magic)) << 32) |
                            static_cast<uint32_t>(index));
    }
    static void seperate(H handle, int& magic, int& index) {
      magic = static_cast<int>(static_cast<uint64_t>(handle) >> 32);
      index = static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(handle)));
    }
    // Next magic of this table type: low 31 bits of a shared counter seeded by rand(), never 0.
    static int nextMagic() {
      // One counter serves all tables with the same template arguments, and their owners may hold
      // different locks, hence an AtomicLong.
      static AtomicLong _magic(rand());
      for (;;) {
        int m = static_cast<int>(++_magic & 0x7fffffff);
        if (m != 0) return m;
      }
    }
  };

  struct slot_t {
    slot_t() : word_(0) { links_.left = links_.right = -1; }
    // Growing the vector copies slots through here: a used slot copies its T, a free one its
    // links, so the heap survives the move because it is linked by index, not by pointer.
    slot_t(const slot_t& o) : word_(o.word_) {
      if (o.isInUse()) new (&value_) T(o.value());
      else links_ = o.links_;
    }
    slot_t& operator=(const slot_t&) = delete;
    ~slot_t() {
      if (isInUse()) value().~T();
    }

    bool isInUse() const { return word_ & 1u; }
    int magic() const { return static_cast<int>(word_ >> 1); }
    T& value() { return *std::launder(reinterpret_cast<T*>(&value_)); }
    const T& value() const { return *std::launder(reinterpret_cast<const T*>(&value_)); }

    // Bit 0 is the in-use flag and the upper 31 bits the magic: magic 5 is stored as 11, a free
    // slot as 0. The flag also tells which union member is live.
    uint32_t word_;
    union {
      alignas(T) unsigned char value_[sizeof(T)];
      struct {
        int left;
        int right;
      } links_;
    };
  };

  class iterator {
   public:
    // The end position is the cur_top_ at the time of the call, so the table should not change
    // during a walk.
    iterator(Array* table, int index) : table_(table), index_(index) { skip(); }
    iterator& operator++() {
      ++index_;
      skip();
      return *this;
    }
    bool operator==(const iterator& o) const { return table_ == o.table_ && index_ == o.index_; }
    bool operator!=(const iterator& o) const { return !(*this == o); }
    T& operator*() const { return table_->slots_[index_].value(); }
    H getHandle() const {
      if (index_ < 0 || index_ >= table_->cur_top_) return static_cast<H>(-1);
      return mix_64::mix(table_->slots_[index_].magic(), index_);
    }

   private:
    void skip() {
      while (index_ >= 0 && index_ < table_->cur_top_ && !table_->slots_[index_].isInUse()) ++index_;
    }
    Array* table_;
    int index_;
  };

  Array(size_t initial_slots, size_t max_slots)
      : slots_(initial_slots), free_root_(-1), cur_top_(0), used_count_(0), max_slots_(max_slots) {}
  ~Array() { clear(); }
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;

  H insertItem(const T& value) { return insertItem(value, mix_64::nextMagic()); }

  H insertItem(const T& value, int magic) {
    int index;
    if (free_root_ != -1) {
      index = free_root_;
      free_root_ = merge(slots_[index].links_.left, slots_[index].links_.right);
    } else {
      if (cur_top_ == 0x7fffffff) return static_cast<H>(-1);
      if (static_cast<size_t>(cur_top_) >= slots_.size()) {
        // Doubling must fit max_slots_ entirely: starting from 4 with a limit of 10, the table
        // grows to 8 and then refuses with -1. An empty vector is refused because doubling zero
        // gains nothing.
        if (!growable || slots_.empty() || max_slots_ < slots_.size() * 2) return static_cast<H>(-1);
        slots_.resize(slots_.size() * 2);
      }
      index = cur_top_++;
    }
    slot_t& slot = slots_[index];
    new (&slot.value_) T(value);
    uint32_t m = static_cast<uint32_t>(magic) & 0x7fffffffu;
    // Marked in use only after the T exists, so ~slot_t cannot destroy a value that was never
    // built.
    slot.word_ = (m << 1) | 1u;
    ++used_count_;
    return mix_64::mix(static_cast<int>(m), index);
  }

  void releaseItem(H handle) {
    int magic, index;
    mix_64::seperate(handle, magic, index);
    if (!valid(magic, index)) {
      QLG_ASSERT_FAILED("releaseItem", "include/qel/qel_array", 192,
                        "index >= 0 && index < cur_top_ && slots_[index].isInUse() && magic == "
                        "slots_[index].data_.magic");
      return;
    }
    slot_t& slot = slots_[index];
    slot.value().~T();
    slot.word_ = 0;
    --used_count_;
    // The topmost slot is given back by lowering cur_top_ and stays out of the heap; otherwise the
    // same index could be handed out twice.
    if (index == cur_top_ - 1) {
      --cur_top_;
    } else {
      slot.links_.left = slot.links_.right = -1;
      free_root_ = merge(free_root_, index);
    }
  }

  bool isValid(H handle) const {
    int magic, index;
    mix_64::seperate(handle, magic, index);
    return valid(magic, index);
  }

  // The reference lasts until the item is released or an insertion grows the vector.
  T& operator[](H handle) {
    int magic, index;
    mix_64::seperate(handle, magic, index);
    if (!valid(magic, index)) {
      QLG_ASSERT_FAILED("operator[]", "include/qel/qel_array", 272,
                        "index >= 0 && index < cur_top_ && slots_[index].isInUse() && magic == "
                        "slots_[index].data_.magic");
      static T _empty = T();
      return _empty;
    }
    return slots_[index].value();
  }

  void clear() {
    for (int i = 0; i < cur_top_; ++i) {
      slot_t& slot = slots_[i];
      if (slot.isInUse()) {
        // Cleared before the destructor runs, so the handle is already refused if ~T looks it up;
        // ~slot_t later finds nothing to destroy.
        slot.word_ = 0;
        slot.value().~T();
        slot.links_.left = slot.links_.right = -1;
      }
    }
    cur_top_ = 0;
    free_root_ = -1;
    used_count_ = 0;
  }

  int64_t getUsedCount() const { return used_count_; }
  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, cur_top_); }

 private:
  bool valid(int magic, int index) const {
    // The range test comes first because it guards the slot access; it also refuses the -1 handle,
    // whose index is -1.
    return index >= 0 && index < cur_top_ && slots_[index].isInUse() && magic == slots_[index].magic();
  }

  // Skew-heap merge keyed by index; the root is the lowest free index.
  int merge(int a, int b) {
    // Freeing 5, 2, then 7 leaves 2 as root with 7 on its left and 5 on its right. Swapping the
    // children after each merge keeps the cost logarithmic on average over many operations.
    if (a == -1) return b;
    if (b == -1) return a;
    if (b < a) std::swap(a, b);
    slots_[a].links_.right = merge(slots_[a].links_.right, b);
    std::swap(slots_[a].links_.left, slots_[a].links_.right);
    return a;
  }

  std::vector<slot_t> slots_;
  int free_root_;
  int cur_top_;
  int64_t used_count_;
  size_t max_slots_;
};

}  // namespace qel
