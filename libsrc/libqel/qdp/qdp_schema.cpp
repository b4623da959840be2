// The qdp packet head (write, read, patch in place), the expansion of a bzip2 packet body and the
// older length-prefixed coding. Pure functions of their arguments: any thread, at once.
#include "qel/qdp_schema.h"

#include <bzlib.h>
#include <limits.h>
#include <string.h>

#include <stdexcept>

#include "qel/qel_counter.h"
#include "qel/qel_error.h"
#include "qel/qel_log.h"
#include "qel/qel_logger.h"
#include "qel/qel_mbpool.h"
#include "libqel/core/qel_bzip2_internal.h"

namespace qel {
namespace qdp {

namespace {

// Three groups of code share the big-endian helpers below. The head functions convert between
// qdp_head and the fixed bytes in front of a packet, and the two reset functions change one field
// of a head already written. qdp_unzip takes a whole packet with its parsed head and builds a
// plain packet in a new pool block. The string and integer functions write values back to back.
// Packers and unpackers return the bytes written or consumed, so a caller can advance by the
// result, and a negative code on failure.
const char kFile[] = "libsrc/libqel/qdp/qdp_schema";

// Bytes of the plain-length prefix of a compressed body.
constexpr int kZipPrefix = 4;

// Each byte is widened before its shift: a plain uint8_t would promote to signed int, and a first
// byte of 0x80 or more shifted by 24 would reach the sign bit. Callers check that four bytes are
// there.
inline uint32_t get_be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

inline void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Built on first use, which the language makes safe between threads and independent of the load
// order of other files' statics.
ObjectCounter& unzip_counter() {
  static ObjectCounter counter("qdp_unzip");
  return counter;
}

// A pool block of size bytes with headroom bytes reserved; false when none could be had.
bool take_block(RefBlock& block, size_t headroom, size_t size) {
  block = BlockPool::acquire_dblock(size, unzip_counter());
  if (block.space() == 0) return false;
  // The reserve comes out of the block's own space, so callers pass a size that already includes
  // headroom.
  if (headroom != 0) block.preserv(headroom);
  return true;
}

}  // namespace

int qdp_headlen(int) { return QDP_HEADLEN; }

// Bytes 2-3 hold msgmid; byte 4 shares sequence bits 16-19 (high nibble) with length bits 24-27
// (low nibble); bytes 5-7 and 8-9 hold the rest of each. Sequence 0x12345 with length 0x1000 gives
// 10 00 10 00 23 45 from byte 4 on. Higher bits are dropped, and head.kind is not consulted.
int qdp_pack(const qdp_head& head, uint8_t* out, int room, uint8_t) {
  if (room < QDP_HEADLEN) return QEL_ERR_BUFFER_SHORT;
  // A length of -1 becomes all ones here, so its 28 stored bits are all set.
  uint32_t length = static_cast<uint32_t>(head.length);
  out[0] = 'Q';
  out[1] = head.flags;
  out[2] = static_cast<uint8_t>(head.msgmid >> 8);
  out[3] = static_cast<uint8_t>(head.msgmid);
  out[4] = static_cast<uint8_t>((((head.msgseq >> 16) & 0x0F) << 4) | ((length >> 24) & 0x0F));
  out[5] = static_cast<uint8_t>(length >> 16);
  out[6] = static_cast<uint8_t>(length >> 8);
  out[7] = static_cast<uint8_t>(length);
  out[8] = static_cast<uint8_t>(head.msgseq >> 8);
  out[9] = static_cast<uint8_t>(head.msgseq);
  return QDP_HEADLEN;
}

int qdp_unpack(qdp_head& head, const uint8_t* in, int length, uint8_t) {
  if (length < QDP_HEADLEN) return QEL_ERR_BUFFER_SHORT;
  head.kind = static_cast<char>(in[0]);
  if (head.kind != 'Q' && head.kind != 'B' && head.kind != 'J') return QEL_ERR_CORRUPTED;
  head.flags = in[1];
  head.msgmid = static_cast<uint16_t>((in[2] << 8) | in[3]);
  uint32_t body = (static_cast<uint32_t>(in[4] & 0x0F) << 24) | (static_cast<uint32_t>(in[5]) << 16) |
                  (static_cast<uint32_t>(in[6]) << 8) | in[7];
  // The marker of a failed response turns back into -1, so callers test for a negative length.
  head.length = body == QDP_FAILED_LENGTH ? -1 : static_cast<int32_t>(body);
  head.msgseq = (static_cast<uint32_t>(in[4] >> 4) << 16) | (static_cast<uint32_t>(in[8]) << 8) | in[9];
  return QDP_HEADLEN;
}

int qdp_reset_seq(const qdp_head& head, uint8_t* packet, int length, uint8_t) {
  if (length < QDP_HEADLEN) return QEL_ERR_BUFFER_SHORT;
  // The low nibble belongs to the length and must survive: 0x1A with sequence 0x50001 becomes
  // 0x5A.
  packet[4] = static_cast<uint8_t>((((head.msgseq >> 16) & 0x0F) << 4) | (packet[4] & 0x0F));
  packet[8] = static_cast<uint8_t>(head.msgseq >> 8);
  packet[9] = static_cast<uint8_t>(head.msgseq);
  return 0;
}

int qdp_reset_zip(uint8_t method, uint8_t* packet, int length, uint8_t) {
  if (length < 2) return QEL_ERR_BUFFER_SHORT;
  // Only the two method bits change; flags 0x1D with method 0 become 0x1C.
  packet[1] = static_cast<uint8_t>((packet[1] & ~0x03) | (method & 0x03));
  return 0;
}

int qdp_unzip(RefBlock& out, const RefBlock& in, const qdp_head& head) {
  // A failed response has no body; its marker is no byte count to read or allocate by.
  if (head.length < 0) return QEL_ERR_CORRUPTED;
  // The result keeps the same free space in front as the input had.
  size_t headroom = in.prespace();
  size_t inlen = in.length();
  // Built aside and moved into out at the end, so that out may be in itself.
  RefBlock result;
  switch (head.zip()) {
    case 0:
      if (!take_block(result, headroom, headroom + inlen)) {
        QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "out_ptr.space() > 0");
        return QEL_ERR_NOMEM;
      }
      if (inlen != 0) result.copy(in.rd_ptr(), inlen);
      out = std::move(result);
      return 0;
    case 1: {
      if (inlen < static_cast<size_t>(QDP_HEADLEN + kZipPrefix)) {
        QLG_LOG(1, kFile, __LINE__, "inlen:%d headlen:%d", static_cast<int>(inlen), QDP_HEADLEN);
        return QEL_ERR_CORRUPTED;
      }
      const uint8_t* src = in.rd_ptr();
      uint32_t original = get_be32(src + QDP_HEADLEN);
      // Checked before any block is taken, because four prefix bytes can state almost 4 GiB.
      if (original > QDP_MAX_UNZIP_LENGTH) {
        QLG_LOG(4, kFile, __LINE__, "orignal:%d headlen:%d > 512m, dropped", static_cast<int>(original),
                QDP_HEADLEN);
        return QEL_ERR_CORRUPTED;
      }
      if (!take_block(result, headroom, headroom + QDP_HEADLEN + original)) return QEL_ERR_NOMEM;
      result.copy(src, QDP_HEADLEN);
      // The copied head still names bzip2, while the body behind it will be plain.
      qdp_reset_zip(0, result.rd_ptr_cow(), QDP_HEADLEN, 0);
      size_t room = result.space();
      // bzip2 counts in unsigned int, so a larger room is clamped, not truncated by the cast.
      unsigned int destlen = room > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(room);
      unsigned int srclen = static_cast<unsigned int>(inlen - QDP_HEADLEN - kZipPrefix);
      int ret = BZ_OK;
      if (srclen == 0 && original == 0) {
        destlen = 0;  // an empty body compressed is the bare prefix: bzip2 made no stream of nothing
      } else {
        char* dst = reinterpret_cast<char*>(result.wr_ptr_cow());
        const char* stream = reinterpret_cast<const char*>(src) + QDP_HEADLEN + kZipPrefix;
        ret = qel::bz2BuffDecompress(dst, &destlen, stream, srclen);
      }
      if (ret != BZ_OK) {
        QLG_WRITE(4, kFile, __LINE__, "bzip", ret, destlen, srclen);
        return QEL_ERR_COMPRESS;
      }
      // The block may have more room than the prefix stated, so a successful expansion can still
      // differ from the stated size.
      if (destlen != original) {
        QLG_LOG(1, kFile, __LINE__, "destlen:%d orginal:%d", static_cast<int>(destlen), static_cast<int>(original));
        return QEL_ERR_SYNTAX;
      }
      // bzip2 wrote through a raw pointer; this step makes the block count those bytes.
      result.wr_ptr(static_cast<int>(destlen));
      out = std::move(result);
      return 0;
    }
    default:
      QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "false");
      return -1;
  }
}

// ---- the older length-prefixed coding ----

int set_array_len(uint8_t* out, int room, int length) {
  if (length < 0) return QEL_ERR_SYNTAX;
  // 0xFF is the long form's marker, so 255 itself needs five bytes: 254 is FE, 255 is FF 00 00 00
  // FF.
  if (length < 0xFF) {
    if (room < 1) return QEL_ERR_BUFFER_SHORT;
    out[0] = static_cast<uint8_t>(length);
    return 1;
  }
  if (room < 5) return QEL_ERR_BUFFER_SHORT;
  out[0] = 0xFF;
  put_be32(out + 1, static_cast<uint32_t>(length));
  return 5;
}

// Returns the size of the prefix, not the count. A long form with its top bit set yields a
// negative count, which the caller has to reject.
int get_array_len(int* length, const uint8_t* in, int size) {
  if (length == nullptr) return QEL_ERR_SYNTAX;
  if (size < 1) return QEL_ERR_BUFFER_SHORT;
  if (in[0] != 0xFF) {
    *length = in[0];
    return 1;
  }
  if (size < 5) return QEL_ERR_BUFFER_SHORT;
  *length = static_cast<int32_t>(get_be32(in + 1));
  return 5;
}

// Mirrors set_array_len: 254 bytes take 255, 255 bytes take 260.
unsigned long qdp_dynarr_length(unsigned long n) { return n < 0xFF ? n + 1 : n + 5; }

// The bytes alone; qdp_total_length adds the prefix.
unsigned long calc_pack_string_len(const std::string& value, uint8_t) { return value.size(); }

unsigned long qdp_total_length(const std::string& value, uint8_t) { return qdp_dynarr_length(value.size()); }

// With fixed zero a length prefix goes first; otherwise none is written and length must equal
// fixed, since the reader has to know it already.
int pack_builtin_string(uint8_t* out, int room, const char* bytes, int length, int fixed, uint8_t) {
  int prefix = 0;
  if (fixed != 0) {
    if (length != fixed || length < 0) return QEL_ERR_SYNTAX;
  } else {
    prefix = set_array_len(out, room, length);
    if (prefix < 0) return prefix;
  }
  if (length == 0) return prefix;
  // Subtracting keeps the sum of prefix and length from overflowing. For 300 bytes the prefix is
  // 5, so room 304 is refused and 305 suffices.
  if (room - prefix < length) return QEL_ERR_BUFFER_SHORT;
  memcpy(out + prefix, bytes, static_cast<size_t>(length));
  return prefix + length;
}

int pack_builtin_string(uint8_t* out, int room, const std::string& value, int fixed, uint8_t rev) {
  // Larger sizes would not survive the cast to int.
  if (value.size() > static_cast<size_t>(INT_MAX)) return QEL_ERR_BUFFER_SHORT;
  return pack_builtin_string(out, room, value.data(), static_cast<int>(value.size()), fixed, rev);
}

int qdp_pack(const std::string& value, uint8_t* out, int room, uint8_t rev) {
  return pack_builtin_string(out, room, value, 0, rev);
}

int unpack_builtin_string(std::string& value, const uint8_t* in, int size, int fixed, uint8_t) {
  int prefix = 0;
  int count = fixed;
  if (fixed == 0) {
    prefix = get_array_len(&count, in, size);
    if (prefix < 0) return prefix;
  }
  if (count == 0) return prefix;
  // Runs before the assign, so a false count can neither read past the input nor cause a large
  // allocation.
  if (count < 0 || count > size - prefix) return QEL_ERR_CORRUPTED;
  try {
    value.assign(reinterpret_cast<const char*>(in + prefix), static_cast<size_t>(count));
  } catch (const std::exception&) {
    // Callers get an error code; the allocation failure does not leave as an exception.
    return QEL_ERR_NOMEM;
  }
  return prefix + count;
}

int qdp_unpack(std::string& value, const uint8_t* in, int size, uint8_t rev) {
  return unpack_builtin_string(value, in, size, 0, rev);
}

int pack_builtin(uint8_t* out, int room, int value) {
  // A null out asks for the size only, whatever room says.
  if (out == nullptr) return 4;
  if (room < 4) return QEL_ERR_BUFFER_SHORT;
  put_be32(out, static_cast<uint32_t>(value));
  return 4;
}

int unpack_builtin(int* value, const uint8_t* in, int size) {
  if (size < 4) return QEL_ERR_BUFFER_SHORT;
  *value = static_cast<int32_t>(get_be32(in));
  return 4;
}

// Reads the same four bytes as the signed overload: FF FF FF FE is 4294967294 here and -2 there.
int unpack_builtin(uint32_t* value, const uint8_t* in, int size) {
  if (size < 4) return QEL_ERR_BUFFER_SHORT;
  *value = get_be32(in);
  return 4;
}

}  // namespace qdp
}  // namespace qel
