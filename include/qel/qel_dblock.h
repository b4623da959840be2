// Data blocks and the RefBlock buffer. A DataBlock is a reference-counted byte buffer; a
// RefBlock is a window (head room, data, free space) on a shared DataBlock with copy-on-write
// writers. A block's count is atomic, so RefBlocks sharing one block may live on different
// threads; one RefBlock is not safe for concurrent use.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qel/qel_minmax.h"
#include "qel/qel_object.h"
#include "qel/qel_smartptr.h"

namespace qel {

class Allocator;
class BlockPool;
class ObjectCounter;
class RefBlock;

// A counted byte buffer whose memory comes from an allocator, from malloc or from the caller
// (then the block never frees it). Blocks for buffers are made by the block pool.
class DataBlock : public Object {
 public:
  // size bytes from allocator (size = its usable size) or, without one or when it has none,
  // from malloc. counter (optional) counts the buffer as live while the block holds it.
  // Without a buffer the block's size is 0.
  DataBlock(size_t size, ObjectCounter* counter, Allocator* allocator);
  // Wraps caller memory, which must outlive every holder of the block.
  DataBlock(size_t size, uint8_t* buffer);
  virtual ~DataBlock();
  DataBlock(const DataBlock&) = delete;
  DataBlock& operator=(const DataBlock&) = delete;

  // Usable bytes of the buffer.
  size_t size() const { return static_cast<size_t>(size_flag_ >> 1); }

 private:
  friend class RefBlock;
  friend class BlockPool;

  uint8_t* buffer_;            // null when none could be had
  ObjectCounter* counter_;     // live-buffer counter of the allocation site, or null
  Allocator* buf_allocator_;   // gave buffer_; null: malloc or caller memory
  uint64_t size_flag_;         // size << 1; bit 0 set for caller memory
};

// The universal byte buffer: [0, rd_pos_) head room, [rd_pos_, wr_pos_) data,
// [wr_pos_, capacity()) free space. Copies share the block; the *_cow accessors and every
// writing operation first give this RefBlock a private copy when the block is shared.
// Invariant while a block is held: rd_pos_ <= wr_pos_ <= capacity() < 2^31; an operation
// that would break it is refused with a logged check and changes nothing.
class RefBlock {
 public:
  RefBlock();
  // Holds one reference to block (none for null); positions 0.
  explicit RefBlock(DataBlock* block);
  // Wraps caller memory without copying. REQUIRES: 0 <= rd_pos <= wr_pos <= size, and the
  // memory outlives every holder of the block.
  RefBlock(size_t size, uint8_t* buffer, int wr_pos, int rd_pos);
  RefBlock(const RefBlock& other);
  RefBlock& operator=(const RefBlock& other);
  // The source is left with no block and both positions 0.
  RefBlock(RefBlock&& other) noexcept;
  RefBlock& operator=(RefBlock&& other) noexcept;
  virtual ~RefBlock();

  // Same block (by identity) and same positions.
  bool operator==(const RefBlock& other) const;
  bool operator!=(const RefBlock& other) const { return !(*this == other); }

  // Reading: never copies; null (with a logged check) without a block. Writing through these
  // pointers is allowed only where is_fullown() holds.
  const uint8_t* base_ptr() const;
  const uint8_t* rd_ptr() const;
  const uint8_t* wr_ptr() const;
  size_t length() const;    // data bytes
  bool empty() const { return length() == 0; }
  size_t prespace() const;  // head room bytes
  size_t space() const;     // free bytes after the data
  size_t capacity() const;  // block size
  // True without a block or when no one else holds it.
  bool is_fullown() const;

  // Writing pointers: unshare first; null when the block is missing or no copy could be had.
  uint8_t* base_ptr_cow();
  uint8_t* rd_ptr_cow();
  uint8_t* wr_ptr_cow();

  // Moves the read position; a negative len moves back into the head room.
  void rd_ptr(int len);
  // Moves the write position; a negative len takes bytes off the end of the data.
  void wr_ptr(int len);
  // Reserves len bytes of head room on an untouched block (both positions 0).
  void preserv(size_t len);
  // Both positions become pos; the data becomes empty.
  void reset(size_t pos);
  // Appends len bytes; returns len, or 0 when nothing was written (no room, no block).
  size_t copy(const void* src, size_t len);
  // Moves the data to start at pos (full own only).
  void crunch(size_t pos);
  // Makes the capacity at least n (a block never shrinks); the bytes and positions stay.
  void resize(size_t n);
  // Appends other's data, growing to at least 256 bytes when it does not fit; other changes
  // only when this one is empty and other is full own (the two are then swapped).
  void merge(RefBlock& other);
  // Exchanges blocks and positions.
  void swap(RefBlock& other);

 private:
  bool _cow_dtblock();

  SmartPtr<DataBlock, MutexNull> dt_ptr_;  // null: an empty RefBlock
  size_t rd_pos_;
  size_t wr_pos_;
};

}  // namespace qel
