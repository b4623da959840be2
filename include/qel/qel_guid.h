// Identifiers: qel::Guid15, a 15-character time-ordered text, and qel::Guid32, a 16-byte
// UUID from libuuid. Both are plain values; building them is safe on any thread.
#pragma once

#include <string>
#include <vector>

#include "qel/qel_sync.h"

namespace qel {

// Counter of the Guid15 identifiers; starts at a random value in 0..0x3FFFF.
extern AtomicLong _guid12_counter;

// 15 characters of "-0-9A-Z_a-z" (ASCII order) encoding 90 bits: seconds since
// 2019-04-08 00:00:00 UTC (32 bits), the process id (24), a per-process random value (16) and
// the counter (18). Texts of one process sort by creation second, then by counter; the last
// character is never '-' or '_'.
class Guid15 {
 public:
  // seed sets the per-process random value when not 0 and no identifier was built before.
  explicit Guid15(int seed);
  ~Guid15();

  const std::string& toString() const { return text_; }

 private:
  std::string text_;
};

// A UUID as bytes.
class Guid32 {
 public:
  // From uuid_generate_time when time_based, else from uuid_generate.
  explicit Guid32(bool time_based);
  // Copies v; a size other than 16 is logged as a failed check and kept.
  explicit Guid32(const std::vector<unsigned char>& v);
  ~Guid32();

  const std::vector<unsigned char>& get_byte_array() const { return bytes_; }
  // Two lower-case hexadecimal digits per byte, no separators; "" for no bytes.
  std::string toString() const;
  // Byte-wise, unsigned; a proper prefix sorts first.
  bool operator<(const Guid32& other) const { return bytes_ < other.bytes_; }

 private:
  std::vector<unsigned char> bytes_;
};

}  // namespace qel
