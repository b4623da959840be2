// The qdp packet head (10 bytes, big-endian) and its parsed record, the functions that write,
// read and patch a head in place, the expansion of a received bzip2 body, and the older
// length-prefixed coding of lengths, int32 values and strings. Pure functions: any thread.
//
// Head layout: byte 0 kind ('Q' written; 'Q', 'B', 'J' read), byte 1 flags (bits 0-1 body
// compression: 0 plain, 1 bzip2; bits 4-5 revision), bytes 2-3 message id, byte 4 high nibble
// sequence bits 16-19 and low nibble length bits 24-27, bytes 5-7 length bits 0-23, bytes 8-9
// sequence bits 0-15. The body length counts the bytes behind the head; the all-ones 28-bit
// length marks a failed response without body and reads as -1.
// A compressed body is the uncompressed length (4 bytes big-endian, at most 512 MiB) followed by
// one bzip2 stream.
// Results: 0 or more is success, negative values are framework codes. Revision arguments change
// nothing in the bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "qel/qel_dblock.h"

namespace qel {
namespace qdp {

constexpr int QDP_HEADLEN = 10;
// The 28-bit length field's failed-response marker.
constexpr uint32_t QDP_FAILED_LENGTH = 0x0FFFFFFF;
// Largest uncompressed body a compressed packet may announce.
constexpr uint32_t QDP_MAX_UNZIP_LENGTH = 0x20000000;

// The parsed head; zeroed on construction.
struct qdp_head {
  qdp_head() : kind(0), flags(0), msgmid(0), length(0), msgseq(0) {}

  // Compression method of the body (bits 0-1 of flags).
  uint8_t zip() const { return flags & 0x03; }
  // Revision (bits 4-5 of flags).
  uint8_t rev() const { return (flags >> 4) & 0x03; }
  // Replaces bits 0-1 of flags with z's low two bits.
  void set_zip(uint8_t z) { flags = static_cast<uint8_t>((flags & ~0x03) | (z & 0x03)); }
  // The head's own length (not the body's).
  int len() const { return QDP_HEADLEN; }

  char kind;
  uint8_t flags;
  uint16_t msgmid;
  int32_t length;   // body bytes; -1 for the failed-response marker
  uint32_t msgseq;  // 20 bits used
};

// The head length of a revision: always 10.
int qdp_headlen(int rev);

// Writes the head (kind always 'Q'; the sequence keeps its low 20 bits, the length its low 28,
// so -1 becomes the marker). 10, or 0x81010003 when room < 10.
int qdp_pack(const qdp_head& head, uint8_t* out, int room, uint8_t rev);
// Parses a head: 10; 0x81010003 for 9 bytes or fewer; 0x81010005 for a kind byte other than
// 'Q', 'B', 'J' (only kind is then filled).
int qdp_unpack(qdp_head& head, const uint8_t* in, int length, uint8_t rev);
// Rewrites the sequence of a packed head in place from head.msgseq (byte 4's high nibble and
// bytes 8-9). 0, or 0x81010003 when the packet is shorter than 10 bytes.
int qdp_reset_seq(const qdp_head& head, uint8_t* packet, int length, uint8_t rev);
// Rewrites bits 0-1 of byte 1 with the method's low two bits. 0, or 0x81010003 when the packet
// is shorter than 2 bytes.
int qdp_reset_zip(uint8_t method, uint8_t* packet, int length, uint8_t rev);

// Fills out with the packet in (read position at its head, parsed as head) as it would have been
// sent plain, keeping in's head room. Method 0: a copy. Method 1: the head with method bits
// cleared (its length field still holds the compressed length) followed by the expanded body.
// 0, or: 0x81010005 head marks a failed response, packet shorter than 14 bytes or announced
// length above 512 MiB (refused before anything is allocated); 0x81010001 no block;
// 0x81010007 bzip2 error; 0x81010006 expanded length differs from the announced one;
// -1 methods 2 and 3.
int qdp_unzip(RefBlock& out, const RefBlock& in, const qdp_head& head);

// ---- the older length-prefixed coding (big-endian) ----
// Length prefix: 0..254 one byte, larger 0xFF + 32 bits. 1 or 5; 0x81010006 negative length;
// 0x81010003 too little room.
int set_array_len(uint8_t* out, int room, int length);
// 1 or 5; 0x81010006 null target; 0x81010003 empty input or a long form with fewer than 5 bytes.
// The long form is taken as a signed 32-bit number.
int get_array_len(int* length, const uint8_t* in, int size);
// The encoded size of n bytes with their prefix: n + 1 up to 254, n + 5 above.
unsigned long qdp_dynarr_length(unsigned long n);
unsigned long calc_pack_string_len(const std::string& value, uint8_t rev);
unsigned long qdp_total_length(const std::string& value, uint8_t rev);
// fixed != 0: exactly fixed bytes without prefix (length must equal fixed, else 0x81010006);
// fixed == 0: the length prefix, then the bytes. Prefix size plus length; 0x81010003 too little
// room. REQUIRES: a real output.
int pack_builtin_string(uint8_t* out, int room, const char* bytes, int length, int fixed, uint8_t rev);
int pack_builtin_string(uint8_t* out, int room, const std::string& value, int fixed, uint8_t rev);
int qdp_pack(const std::string& value, uint8_t* out, int room, uint8_t rev);
// The count is fixed when not 0, else read from the prefix. Count 0 consumes the prefix and leaves
// value as it was; a count beyond the bytes left (or negative) gives 0x81010005; 0x81010001 when
// the string cannot take it. Prefix size plus count.
int unpack_builtin_string(std::string& value, const uint8_t* in, int size, int fixed, uint8_t rev);
int qdp_unpack(std::string& value, const uint8_t* in, int size, uint8_t rev);
// int32 big-endian: 4 (also when measuring with a null output); 0x81010003 when room < 4.
int pack_builtin(uint8_t* out, int room, int value);
// 4, or 0x81010003 with fewer than 4 bytes.
int unpack_builtin(int* value, const uint8_t* in, int size);
// The same for an unsigned 32-bit value (the whole range, a length above 2^31 included).
int unpack_builtin(uint32_t* value, const uint8_t* in, int size);

}  // namespace qdp
}  // namespace qel
