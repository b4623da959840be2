// Data blocks and the RefBlock buffer. A block's count is atomic; a RefBlock's positions and
// pointer slot are plain fields, so one RefBlock belongs to one thread at a time.
#include "qel/qel_dblock.h"

#include <stdlib.h>
#include <string.h>

#include <utility>

#include "qel/qel_allocator.h"
#include "qel/qel_counter.h"
#include "qel/qel_log.h"
#include "qel/qel_mbpool.h"

namespace qel {

namespace {

const char kFile[] = "libsrc/libqel/core/qel_dblock";

// A macro, so that __func__ and __LINE__ name the failing check. Callers do not count on it to
// stop them: each check goes on to return or carry on by itself.
#define DBLOCK_ASSERT(text) QLG_ASSERT_FAILED(__func__, kFile, __LINE__, text)

}  // namespace

// Tries the allocator first and falls back to malloc; buf_allocator_ is set only when the
// allocator delivered, so the destructor gives the buffer back to its source.
DataBlock::DataBlock(size_t size, ObjectCounter* counter, Allocator* allocator)
    : buffer_(nullptr), counter_(counter), buf_allocator_(nullptr), size_flag_(0) {
  size_t real = 0;
  if (allocator) {
    buffer_ = static_cast<uint8_t*>(allocator->alloc(size, &real));
    if (buffer_) buf_allocator_ = allocator;
  }
  if (!buffer_) {
    buffer_ = static_cast<uint8_t*>(malloc(size));
    real = buffer_ ? size : 0;
  }
  if (!buffer_) {
    DBLOCK_ASSERT("buffer_ != 0");
    return;
  }
  // The size sits above bit 0, which marks a borrowed buffer: 100 own bytes are stored as 200, 100
  // borrowed ones as 201. The size is what the allocator reported, not what was asked for.
  size_flag_ = static_cast<uint64_t>(real) << 1;
  if (counter_) counter_->inc_ref();
}

// Borrows the buffer: the destructor will not free it, so it must outlive every RefBlock that
// shares this block.
DataBlock::DataBlock(size_t size, uint8_t* buffer)
    : buffer_(buffer), counter_(nullptr), buf_allocator_(nullptr),
      size_flag_((static_cast<uint64_t>(size) << 1) | 1) {}

DataBlock::~DataBlock() {
  // A block that got no buffer was never counted, so leaving here keeps the counter balanced.
  if (!buffer_) return;
  if (counter_) counter_->dec_ref();
  if (buf_allocator_) buf_allocator_->qfree(buffer_);
  else if (!(size_flag_ & 1)) free(buffer_);
}

RefBlock::RefBlock() : rd_pos_(0), wr_pos_(0) {}

RefBlock::RefBlock(DataBlock* block) : dt_ptr_(block), rd_pos_(0), wr_pos_(0) {}

// The write position comes before the read position. Size 100 with wr_pos 40 and rd_pos 8
// describes 32 bytes already in the buffer.
RefBlock::RefBlock(size_t size, uint8_t* buffer, int wr_pos, int rd_pos)
    : dt_ptr_(new DataBlock(size, buffer)), rd_pos_(static_cast<size_t>(rd_pos)),
      wr_pos_(static_cast<size_t>(wr_pos)) {}

// Shares the block without copying bytes; the positions are separate from then on.
RefBlock::RefBlock(const RefBlock& other)
    : dt_ptr_(other.dt_ptr_), rd_pos_(other.rd_pos_), wr_pos_(other.wr_pos_) {}

RefBlock& RefBlock::operator=(const RefBlock& other) {
  dt_ptr_ = other.dt_ptr_;
  rd_pos_ = other.rd_pos_;
  wr_pos_ = other.wr_pos_;
  return *this;
}

RefBlock::RefBlock(RefBlock&& other) noexcept
    : dt_ptr_(std::move(other.dt_ptr_)), rd_pos_(other.rd_pos_), wr_pos_(other.wr_pos_) {
  other.rd_pos_ = other.wr_pos_ = 0;
}

RefBlock& RefBlock::operator=(RefBlock&& other) noexcept {
  // Without this test a self-move would reach the lines below that empty other, and lose the
  // block.
  if (this == &other) return *this;
  dt_ptr_ = std::move(other.dt_ptr_);
  rd_pos_ = other.rd_pos_;
  wr_pos_ = other.wr_pos_;
  other.dt_ptr_ = nullptr;
  other.rd_pos_ = other.wr_pos_ = 0;
  return *this;
}

RefBlock::~RefBlock() {}

// Compares identity, not content: equal bytes in two different blocks are unequal.
bool RefBlock::operator==(const RefBlock& other) const {
  return dt_ptr_.get() == other.dt_ptr_.get() && rd_pos_ == other.rd_pos_ && wr_pos_ == other.wr_pos_;
}

const uint8_t* RefBlock::base_ptr() const {
  if (!dt_ptr_) {
    DBLOCK_ASSERT("false");
    return nullptr;
  }
  return dt_ptr_->buffer_;
}

// The block may be shared, so write through the _cow forms instead.
const uint8_t* RefBlock::rd_ptr() const {
  if (!dt_ptr_) {
    DBLOCK_ASSERT("false");
    return nullptr;
  }
  return dt_ptr_->buffer_ + rd_pos_;
}

const uint8_t* RefBlock::wr_ptr() const {
  if (!dt_ptr_) {
    DBLOCK_ASSERT("false");
    return nullptr;
  }
  return dt_ptr_->buffer_ + wr_pos_;
}

// Positions that break the order are reported but still give an answer, never a wrapped one: read
// 10 and write 4 give 0.
size_t RefBlock::length() const {
  if (!dt_ptr_) return 0;
  if (!(dt_ptr_->size() >= wr_pos_ && wr_pos_ >= rd_pos_)) {
    DBLOCK_ASSERT("dt_ptr_->size() >= wr_pos_ && wr_pos_ >= rd_pos_");
    return wr_pos_ >= rd_pos_ ? wr_pos_ - rd_pos_ : 0;
  }
  return wr_pos_ - rd_pos_;
}

size_t RefBlock::prespace() const {
  if (!dt_ptr_) return 0;
  if (!(dt_ptr_->size() >= rd_pos_)) DBLOCK_ASSERT("dt_ptr_->size() >= rd_pos_");
  return rd_pos_;
}

size_t RefBlock::space() const {
  if (!dt_ptr_) return 0;
  if (!(dt_ptr_->size() >= wr_pos_)) {
    DBLOCK_ASSERT("dt_ptr_->size() >= wr_pos_");
    return 0;
  }
  return dt_ptr_->size() - wr_pos_;
}

size_t RefBlock::capacity() const { return dt_ptr_ ? dt_ptr_->size() : 0; }

bool RefBlock::is_fullown() const { return !dt_ptr_ || dt_ptr_->__get_ref_count() <= 1; }

// Gives this RefBlock a private copy of the whole block (head room and free space included);
// the positions stay and other holders keep the old block.
bool RefBlock::_cow_dtblock() {
  // Static because a DataBlock keeps its counter's address and uses it again when destroyed.
  static ObjectCounter counter("_cow_dtblock");
  RefBlock fresh = BlockPool::acquire_dblock(dt_ptr_->size(), counter);
  if (!fresh.dt_ptr_) {
    DBLOCK_ASSERT("newblock != 0");
    return false;
  }
  memcpy(fresh.dt_ptr_->buffer_, dt_ptr_->buffer_, dt_ptr_->size());
  dt_ptr_ = std::move(fresh.dt_ptr_);
  return true;
}

// Makes the block private before handing out a writable pointer. A copy changes the address, so
// pointers fetched earlier still refer to the old block. Null means no block or a failed copy,
// with this RefBlock unchanged.
uint8_t* RefBlock::base_ptr_cow() {
  if (!dt_ptr_) {
    DBLOCK_ASSERT("false");
    return nullptr;
  }
  if (dt_ptr_->__get_ref_count() != 1 && !_cow_dtblock()) return nullptr;
  return dt_ptr_->buffer_;
}

uint8_t* RefBlock::rd_ptr_cow() {
  uint8_t* base = base_ptr_cow();
  return base ? base + rd_pos_ : nullptr;
}

uint8_t* RefBlock::wr_ptr_cow() {
  uint8_t* base = base_ptr_cow();
  return base ? base + wr_pos_ : nullptr;
}

// Positions are compared as signed values, wide enough that no sum wraps.
void RefBlock::rd_ptr(int len) {
  if (!dt_ptr_) {
    DBLOCK_ASSERT("false");
    return;
  }
  // A negative len steps back over bytes already read. With read 10 and write 30, 20 empties the
  // buffer, while 21 is refused and moves nothing.
  const int64_t next = static_cast<int64_t>(rd_pos_) + len;
  if (!(next >= 0 && next <= static_cast<int64_t>(wr_pos_) && wr_pos_ <= dt_ptr_->size())) {
    DBLOCK_ASSERT(
        "((int)rd_pos_ + len >= 0) && ((int)rd_pos_ + len <= (int)wr_pos_) && (wr_pos_ <= "
        "dt_ptr_->size())");
    return;
  }
  rd_pos_ = static_cast<size_t>(next);
}

void RefBlock::wr_ptr(int len) {
  if (!dt_ptr_) {
    DBLOCK_ASSERT("false");
    return;
  }
  // Makes bytes stored through wr_ptr_cow part of the data, or takes some off the end. With size
  // 100, read 10 and write 30, 70 fills the block and -21 is refused, as 9 lies before the read
  // position.
  const int64_t next = static_cast<int64_t>(wr_pos_) + len;
  if (!(next >= static_cast<int64_t>(rd_pos_) && next <= static_cast<int64_t>(dt_ptr_->size()) &&
        rd_pos_ <= wr_pos_)) {
    DBLOCK_ASSERT("false");
    DBLOCK_ASSERT(
        "((int)wr_pos_ + len >= (int)rd_pos_) && ((int)wr_pos_ + len <= (int)dt_ptr_->size()) && "
        "(rd_pos_ <= wr_pos_)");
    return;
  }
  wr_pos_ = static_cast<size_t>(next);
}

// Sets head room aside before any data is stored. At least one byte must remain after it: a
// 64-byte block accepts 63 but not 64.
void RefBlock::preserv(size_t len) {
  if (!dt_ptr_) {
    DBLOCK_ASSERT("false");
    return;
  }
  if (!(rd_pos_ == 0 && wr_pos_ == 0 && len < dt_ptr_->size())) {
    DBLOCK_ASSERT("rd_pos_ == 0 && wr_pos_ == 0 && len < dt_ptr_->size()");
    return;
  }
  rd_pos_ = wr_pos_ = len;
}

void RefBlock::reset(size_t pos) {
  if (dt_ptr_) {
    if (!is_fullown()) DBLOCK_ASSERT("fullown");
    if (pos >= dt_ptr_->size()) {
      DBLOCK_ASSERT("dtptr");
      if (pos > dt_ptr_->size()) return;
    }
  }
  rd_pos_ = wr_pos_ = pos;
}

// Stores all len bytes or none. A shared block is reported, and wr_ptr_cow then makes it private,
// so the other holders do not see the write.
size_t RefBlock::copy(const void* src, size_t len) {
  if (!dt_ptr_) {
    DBLOCK_ASSERT("false");
    return 0;
  }
  if (!is_fullown()) DBLOCK_ASSERT("is_fullown()");
  const size_t size = dt_ptr_->size();
  // Compared by subtraction because wr_pos_ + len could wrap; the first test keeps the subtraction
  // from wrapping. Size 100 and write 90 refuse 11 bytes.
  if (wr_pos_ > size || len > size - wr_pos_) {
    DBLOCK_ASSERT("wr_pos_ + len <= dt_ptr_->size()");
    return 0;
  }
  uint8_t* dst = wr_ptr_cow();
  if (!dst) return 0;
  if (len) memcpy(dst, src, len);
  wr_pos_ += len;
  return len;
}

// Moves the unread bytes to pos to regain space: read 40 and write 70 become 0 and 30 after
// crunch(0). Refused on a shared block, whose other holders' positions refer to the same bytes.
void RefBlock::crunch(size_t pos) {
  if (!dt_ptr_) return;
  const size_t len = length();
  const size_t size = dt_ptr_->size();
  if (!is_fullown() || pos > size || len > size - pos) {
    DBLOCK_ASSERT("false");
    return;
  }
  if (pos == rd_pos_) return;
  // The old and new ranges may overlap, which memcpy does not allow.
  memmove(dt_ptr_->buffer_ + pos, dt_ptr_->buffer_ + rd_pos_, len);
  rd_pos_ = pos;
  wr_pos_ = pos + len;
}

// Only grows; n is the size of the whole block, not the free space.
void RefBlock::resize(size_t n) {
  if (dt_ptr_ && dt_ptr_->size() >= n) return;
  static ObjectCounter counter("resize");
  RefBlock fresh = BlockPool::acquire_dblock(n, counter);
  if (!fresh.dt_ptr_) {
    DBLOCK_ASSERT("newblock != 0");
    return;
  }
  // Copies from the block's start, head room included, so both positions stay valid unchanged.
  if (dt_ptr_) memcpy(fresh.dt_ptr_->buffer_, dt_ptr_->buffer_, dt_ptr_->size());
  dt_ptr_ = std::move(fresh.dt_ptr_);
}

void RefBlock::merge(RefBlock& other) {
  if (!is_fullown()) DBLOCK_ASSERT("merge should be full own");
  // With nothing unread here and other unshared, the blocks change places without copying, and
  // other receives this one's old block. On the paths below other keeps its data and its bytes are
  // copied.
  if (length() == 0 && other.is_fullown()) {
    swap(other);
    return;
  }
  const size_t add = other.length();
  if (add == 0) return;
  if (space() >= add) {
    copy(other.rd_ptr(), add);
    return;
  }
  // Head room and data keep their offsets; other's data follows at wr_pos_.
  const size_t keep = wr_pos_;
  if (add > SIZE_MAX - keep) {
    DBLOCK_ASSERT("newblock != 0");
    return;
  }
  static ObjectCounter counter("merge");
  // Asks for 256 bytes or more: 20 kept plus 30 added takes 256, 200 plus 100 takes 300.
  RefBlock fresh = BlockPool::acquire_dblock(qel_max<size_t>(keep + add, 256), counter);
  if (!fresh.dt_ptr_ || fresh.dt_ptr_->size() < keep + add) {
    DBLOCK_ASSERT("newblock != 0");
    return;
  }
  uint8_t* dst = fresh.dt_ptr_->buffer_;
  if (dt_ptr_ && keep) memcpy(dst, dt_ptr_->buffer_, keep);
  memcpy(dst + keep, other.rd_ptr(), add);
  dt_ptr_ = std::move(fresh.dt_ptr_);
  wr_pos_ += add;
}

// A shared side is reported, yet the exchange still happens; only pointers and positions move.
void RefBlock::swap(RefBlock& other) {
  if (!(is_fullown() && other.is_fullown())) DBLOCK_ASSERT("swap should be full own");
  std::swap(dt_ptr_, other.dt_ptr_);
  std::swap(rd_pos_, other.rd_pos_);
  std::swap(wr_pos_, other.wr_pos_);
}

}  // namespace qel
