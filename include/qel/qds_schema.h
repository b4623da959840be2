// The qds value encoding of every qdp message body: a one-byte prefix naming the type followed by
// its payload (or the payload alone, untagged, where the reader knows the type), the varint forms
// that carry numbers, lengths and counts, typed arrays, matrices, string arrays, the headers of
// struct arrays, Any arrays and dictionaries, struct framing with a presence mask, and the skipper
// that steps over one value of any type. Pure functions of their arguments: any thread, at once.
//
// Shapes shared by every function here:
//   encoders (output or null, int room, value, context, tagged...) return the bytes written; with
//     a null output nothing is written, the room is not checked and the result is the bytes the
//     value needs. 0x81010003 when writing with too little room.
//   decoders (target, input, int length, context) read one tagged value and return the bytes
//     consumed (prefix included); they never read outside [input, input + length).
//   Negative results are framework codes: 0x81010003 input or room too short, or a byte count
//   above 0x7FFFFFFF; 0x81010006 a prefix, subtype or descriptor the decoder does not take, or
//   nesting deeper than QDS_MAX_NESTING; 0x8101000D a varint that does not fit; 0x81010001 a
//   target that cannot be sized. A failed decoder may leave its target partly filled.
// The context is opaque: nothing reads it, every caller passes null.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "qel/qel_dblock.h"
#include "qel/qel_error.h"
#include "qel/qel_mat.h"

namespace qel {

class Any;

namespace qdp {

struct qds_context_t;

// Most levels of values nested in one another (the outermost value is level 1) that a decoder
// or the skipper follows; deeper input is refused with 0x81010006 instead of exhausting the stack.
constexpr int QDS_MAX_NESTING = 64;
// Largest byte count (element count times element size, string length) any value may carry.
constexpr uint64_t QDS_MAX_BYTES = 0x7FFFFFFF;

// Prefix types (bits 0-3 of the prefix byte).
enum qds_type_e : uint8_t {
  QDS_TYPE_CONST = 0,    // no payload; the high nibble is the value
  QDS_TYPE_UINT = 1,     // varuint
  QDS_TYPE_NINT = 2,     // varnint
  QDS_TYPE_FLOAT = 3,    // 4 bytes little-endian
  QDS_TYPE_DOUBLE = 4,   // 8 bytes little-endian
  QDS_TYPE_FIXED8 = 5,   // 8 bytes, only skipped
  QDS_TYPE_STRING = 6,   // varuint length, bytes
  QDS_TYPE_ARRAY = 7,    // descriptor, varuint count, raw elements
  QDS_TYPE_STRUCT = 8,   // varuint presence mask, present members
  QDS_TYPE_DICT = 9,     // key type, value type, varuint count, pairs
  QDS_TYPE_ANY = 10,     // one nested tagged value
  QDS_TYPE_POINTER = 12  // varuint of the pointer value
};

// Prefix subtypes (bits 4-6 of the prefix byte, for types other than 0).
enum qds_subtype_e : uint8_t { QDS_SUB_SINGLE = 0, QDS_SUB_ARRAY = 1, QDS_SUB_MATRIX = 2 };

// High nibbles of the type-0 constants besides the integers 0 to 12.
enum qds_const_e : uint8_t { QDS_CONST_TRUE = 13, QDS_CONST_FALSE = 14, QDS_CONST_MINUS_ONE = 15 };

// The prefix byte. Bit 7 ("empty") means a zero, empty or absent value without payload.
union qds_prefix_u {
  uint8_t byte;
  struct {
    uint8_t type : 4;
    uint8_t subtype : 3;  // for type 0 bits 4-7 together are the constant
    uint8_t empty : 1;
  } bits;
};

// The element descriptor written in front of a simple array's elements.
union qds_fixarr_u {
  uint8_t byte;
  struct {
    uint8_t sign : 1;  // signed integers, char, float and double
    uint8_t kind : 4;  // 0 integer, 1 floating point, 3 bit-packed booleans, 4 schema codes 268-270
    uint8_t size : 3;  // log2 of the element size in bytes
  } bits;
};

// Element kinds of a descriptor.
enum qds_fixarr_kind_e : uint8_t {
  QDS_KIND_INTEGER = 0,
  QDS_KIND_FLOAT = 1,
  QDS_KIND_BOOL = 3,
  QDS_KIND_SCHEMA = 4
};

inline uint8_t qds_prefix_type(uint8_t prefix) { return prefix & 0x0F; }
inline uint8_t qds_prefix_subtype(uint8_t prefix) { return (prefix >> 4) & 0x07; }
inline bool qds_prefix_empty(uint8_t prefix) { return (prefix & 0x80) != 0; }
inline uint8_t qds_fixarr_sign(uint8_t d) { return d & 0x01; }
inline uint8_t qds_fixarr_kind(uint8_t d) { return (d >> 1) & 0x0F; }
inline uint8_t qds_fixarr_size(uint8_t d) { return (d >> 5) & 0x07; }

// The descriptor of a schema-language type code (258 to 270); other codes log "unsupport" at
// level 4 and give 0.
uint8_t qds_fixarr_from_qdl(int code);

// ---- varints ----
// varuint: 0..240 one byte; 241..2031 two bytes (first byte 241..247); 2032..67567 three bytes
// (248, then value - 2032 big-endian); larger: 246 + n, then the value in n (3..8) bytes
// little-endian. A first byte of 255 is refused with 0x8101000D.
// varnint: the zigzag form of a signed value as a varuint; a raw value with bit 63 set is refused
// with 0x8101000D on reading, so only -2^62 .. 2^62 - 1 travel, although any value is written.
int write_varuint_raw(uint8_t* out, int room, uint64_t value, qds_context_t* ctx);
int read_varuint_raw(uint64_t& value, const uint8_t* in, int length, qds_context_t* ctx);
int write_varnint_raw(uint8_t* out, int room, int64_t value, qds_context_t* ctx);
int read_varnint_raw(int64_t& value, const uint8_t* in, int length, qds_context_t* ctx);

// ---- scalar encoders ----
// Tagged: true 0xD0, false 0xE0. Untagged: varuint 1 or 0.
int qds_pack_builtin(uint8_t* out, int room, bool value, qds_context_t* ctx, bool tagged);
// Tagged: 1..12 and -1 as constants, 0 as 0x81, above 12 0x01 + varuint, below -1 0x02 + varnint.
// Untagged: varnint.
int qds_pack_builtin(uint8_t* out, int room, int64_t value, qds_context_t* ctx, bool tagged);
// Tagged: 0 as 0x81, otherwise 0x01 + varuint. Untagged: varuint.
int qds_pack_builtin(uint8_t* out, int room, uint64_t value, qds_context_t* ctx, bool tagged);
// Tagged: +-0.0 as 0x83 / 0x84, otherwise 0x03 / 0x04 + little-endian bytes. Untagged: the bytes.
int qds_pack_builtin(uint8_t* out, int room, float value, qds_context_t* ctx, bool tagged);
int qds_pack_builtin(uint8_t* out, int room, double value, qds_context_t* ctx, bool tagged);
// Tagged: null as 0x8C, otherwise 0x0C + varuint of the address. Untagged: the varuint.
int qds_pack_builtin(uint8_t* out, int room, const void* value, qds_context_t* ctx, bool tagged);
// Tagged: empty as 0x86, otherwise 0x06 + varuint length + bytes. Untagged: length + bytes.
// head_only writes prefix and length but not the bytes (and counts only what it wrote).
// A string whose encoding would pass 0x7FFFFFFF bytes gives 0x81010003.
int qds_pack_builtin(uint8_t* out, int room, const std::string& value, qds_context_t* ctx, bool tagged,
                     bool head_only = false);
int qds_pack_builtin(uint8_t* out, int room, std::string_view value, qds_context_t* ctx, bool tagged,
                     bool head_only = false);
// A zero-terminated string; a null pointer is 0x00 tagged and, untagged, the empty string.
int qds_pack_builtin(uint8_t* out, int room, const char* value, qds_context_t* ctx, bool tagged,
                     bool head_only = false);

// Integer members of records (short, int, long long, the unsigned types, char): always tagged,
// whatever `tagged` says; signed types through the int64 encoder, unsigned through the uint64 one.
template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                        !std::is_same_v<T, int64_t> && !std::is_same_v<T, uint64_t>,
                                    int> = 0>
inline int qds_pack_builtin(uint8_t* out, int room, T value, qds_context_t* ctx, bool) {
  if constexpr (std::is_signed_v<T>) {
    return qds_pack_builtin(out, room, static_cast<int64_t>(value), ctx, true);
  } else {
    return qds_pack_builtin(out, room, static_cast<uint64_t>(value), ctx, true);
  }
}

// ---- scalar decoders ----
// Every numeric decoder accepts every numeric encoding: constants (13 true gives 1, 14 false 0,
// 15 gives -1), empty values (0), varuint, varnint, float and double, converted as C++ converts
// numbers, except that a floating value read into an integer target is truncated toward zero
// with NaN giving 0 and values beyond the target's range its nearest limit.
int qds_unpack_builtin(int64_t& value, const uint8_t* in, int length, qds_context_t* ctx);
int qds_unpack_builtin(uint64_t& value, const uint8_t* in, int length, qds_context_t* ctx);
int qds_unpack_builtin(float& value, const uint8_t* in, int length, qds_context_t* ctx);
int qds_unpack_builtin(double& value, const uint8_t* in, int length, qds_context_t* ctx);
// The uint64 decoder, its value stored as an address.
int qds_unpack_builtin(const void*& value, const uint8_t* in, int length, qds_context_t* ctx);
// Empty prefix: cleared (1 byte). Otherwise type 6 (only the nibble is compared), varuint length
// and the bytes.
int qds_unpack_builtin(std::string& value, const uint8_t* in, int length, qds_context_t* ctx);

// Integer targets other than int64/uint64 (bool included): through the int64 decoder, the value
// cut to the target's width (bool: not 0). No range check.
template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, int64_t> &&
                                        !std::is_same_v<T, uint64_t>,
                                    int> = 0>
inline int qds_unpack_builtin(T& value, const uint8_t* in, int length, qds_context_t* ctx) {
  int64_t v = 0;
  int ret = qds_unpack_builtin(v, in, length, ctx);
  if (ret > 0) {
    if constexpr (std::is_same_v<T, bool>) {
      value = v != 0;
    } else {
      value = static_cast<T>(v);
    }
  }
  return ret;
}

// ---- simple arrays ----
// Tagged: empty 0x87; otherwise 0x07, descriptor, varuint count, the elements in host order.
// Untagged: the same without 0x07 (an empty one with count 0). Descriptors: uint8 0x00, char 0x01,
// uint16 0x20, int16 0x21, uint32 0x40, int32 0x41, uint64 0x60, int64 0x61, float 0x43,
// double 0x63. The room is checked only when writing.
// Decoders: an empty prefix or 0x00 (a null array) clears the vector (1 byte); type 7 reads
// descriptor and count, any
// other type a bare count (descriptor 0, so a string reads into a byte vector); the descriptor's
// size must match the element and, for elements wider than a byte, its sign bit the element's
// signedness (else 0x81010006); count times size must fit the bytes left.
#define QDS_SIMPLE_ARRAY_CODECS(T)                                                                    \
  int qds_pack_builtin(uint8_t* out, int room, const std::vector<T>& value, qds_context_t* ctx,        \
                       bool tagged);                                                                   \
  /* A null data pointer is 0x00 tagged; untagged it must have count 0 (else 0x8101000E). */          \
  int qds_pack_builtin(uint8_t* out, int room, const T* data, size_t count, qds_context_t* ctx,       \
                       bool tagged, bool head_only);                                                   \
  int qds_unpack_builtin(std::vector<T>& value, const uint8_t* in, int length, qds_context_t* ctx);
QDS_SIMPLE_ARRAY_CODECS(uint8_t)
QDS_SIMPLE_ARRAY_CODECS(char)
QDS_SIMPLE_ARRAY_CODECS(uint16_t)
QDS_SIMPLE_ARRAY_CODECS(int16_t)
QDS_SIMPLE_ARRAY_CODECS(uint32_t)
QDS_SIMPLE_ARRAY_CODECS(int32_t)
QDS_SIMPLE_ARRAY_CODECS(uint64_t)
QDS_SIMPLE_ARRAY_CODECS(int64_t)
QDS_SIMPLE_ARRAY_CODECS(float)
QDS_SIMPLE_ARRAY_CODECS(double)
#undef QDS_SIMPLE_ARRAY_CODECS

// A block's readable bytes as a uint8 array. The decoder puts the bytes in a new pool block
// (allocation site "qds_unpack_builtin", no head room); an empty value (an empty prefix, 0x00 or
// count 0) leaves the target an empty block.
int qds_pack_builtin(uint8_t* out, int room, const RefBlock& value, qds_context_t* ctx, bool tagged,
                     bool head_only = false);
int qds_unpack_builtin(RefBlock& value, const uint8_t* in, int length, qds_context_t* ctx);

// A uint8 array where it lies in the input, for a reader that passes the bytes on as they came
// (the input must outlive it): data null and length 0 for an empty value. The decoder takes
// exactly what the RefBlock and std::vector<uint8_t> decoders take, with the same results, and
// copies nothing.
struct qds_bytes_view {
  const uint8_t* data = nullptr;
  size_t length = 0;
};
int qds_unpack_builtin(qds_bytes_view& value, const uint8_t* in, int length, qds_context_t* ctx);

// Booleans: tagged empty 0x87, otherwise 0x07 0x06, varuint bit count, (count + 7) / 8 bytes with
// element i in bit i % 8 of byte i / 8. The decoder needs type 7 and descriptor kind 3.
int qds_pack_builtin(uint8_t* out, int room, const std::vector<bool>& value, qds_context_t* ctx, bool tagged);
int qds_unpack_builtin(std::vector<bool>& value, const uint8_t* in, int length, qds_context_t* ctx);

// Strings: tagged empty 0x96, otherwise 0x16, varuint count, per string varuint length + bytes.
// The decoder refuses a count above the bytes left (each string takes at least its length byte)
// with 0x81010003 before it sizes the vector.
int qds_pack_builtin(uint8_t* out, int room, const std::vector<std::string>& value, qds_context_t* ctx,
                     bool tagged);
int qds_unpack_builtin(std::vector<std::string>& value, const uint8_t* in, int length, qds_context_t* ctx);

// Matrices (row-major): tagged empty 0xA4 (double) / 0xA3 (float), otherwise 0x24 / 0x23, varuint
// rows, varuint columns, the elements. Untagged empty: rows 0 and columns 0. The decoder clears
// the matrix for an empty prefix (1 byte) and refuses 0 rows or 0 columns with 0x81010006
// (leaving the matrix empty) and rows x columns beyond 64 bits with 0x81010001.
int qds_pack_builtin(uint8_t* out, int room, const Matrix<double>& value, qds_context_t* ctx, bool tagged);
int qds_pack_builtin(uint8_t* out, int room, const Matrix<float>& value, qds_context_t* ctx, bool tagged);
int qds_unpack_builtin(Matrix<double>& value, const uint8_t* in, int length, qds_context_t* ctx);
int qds_unpack_builtin(Matrix<float>& value, const uint8_t* in, int length, qds_context_t* ctx);

// ---- qel::Any values (always tagged; `tagged` is ignored) ----
// An Any by its held type: nothing 0x8C; integer, string, double and boolean as their scalar
// forms; a typed numeric array as a simple array with its own descriptor; a boolean vector as
// above; a dictionary as the map form and a vector as the Any-array form below. Any other held
// type (addresses, date-times, real values, blocks, non-null pointers, objects) is refused, also
// when measuring, with the level-4 line "qds_pack_builtin unsupport type %d" and 0x81010006.
int qds_pack_builtin(uint8_t* out, int room, const Any& value, qds_context_t* ctx, bool tagged);
// Empty 0x9A, otherwise 0x1A, varuint count and each element as a tagged Any.
int qds_pack_builtin(uint8_t* out, int room, const std::vector<Any>& value, qds_context_t* ctx, bool tagged);
// A dictionary with key and value type 10 (empty 0x89), then each key and value as a tagged Any.
int qds_pack_builtin(uint8_t* out, int room, const std::map<Any, Any>& value, qds_context_t* ctx, bool tagged);
// Any accepted tagged value into an Any: constants and empty values, integers, floats and
// doubles (as doubles), strings, typed arrays (boolean vectors for descriptor kind 3), arrays of
// any element type (as a vector of Any), dictionaries, nested values, and a struct, read as a
// qdp_base::qobject_proxy_t into a new qel::ObjectWrapper held by the Any. Refused with
// 0x81010006 and a level-4 line: types 5, 11, 12 (non-null), 13 to 15 ("qds_unpack_builtin:
// unsupport payload to any %d"), subtypes 2 to 7 ("qds_unpack_builtin: unsupport subtype %d"),
// a dictionary key type with a subtype ("qds_unpack_builtin: dict key subtype should be single
// %d"); nesting beyond QDS_MAX_NESTING levels gives 0x81010006. A count above the bytes left
// gives 0x81010003 before anything is sized.
int qds_unpack_builtin(Any& value, const uint8_t* in, int length, qds_context_t* ctx);

// ---- headers of containers whose elements the caller writes ----
// Struct array: tagged empty 0x98, otherwise 0x18 + varuint count; each element follows as an
// untagged struct. Any array: 0x9A / 0x1A + count; each element a tagged value. Dictionary: empty
// 0x89, otherwise 0x09, key type, value type (type nibbles), varuint pair count; keys and values
// of type 10 carry their own prefix, others only their payload. Untagged: without the prefix, an
// empty one with count 0.
int qds_pack_struct_array_header(uint8_t* out, int room, uint64_t count, qds_context_t* ctx, bool tagged);
int qds_pack_any_array_header(uint8_t* out, int room, uint64_t count, qds_context_t* ctx, bool tagged);
int qds_pack_dict_header(uint8_t* out, int room, uint8_t key_type, uint8_t value_type, uint64_t count,
                         qds_context_t* ctx, bool tagged);
// An empty prefix consumes 1 byte and leaves count as the caller set it; otherwise the varuint
// count is read and the prefix must have type 8 (else 0x81010006). A count above the bytes left
// behind the header (each element takes at least its mask byte) gives 0x81010003.
int qds_unpack_struct_array_header(uint64_t& count, const uint8_t* in, int length, qds_context_t* ctx);

// The bytes one tagged value of any type occupies, without decoding it. Matrices and pointers
// cannot be skipped (0x81010006); nesting beyond QDS_MAX_NESTING levels gives 0x81010006; a count
// whose bytes overflow or pass 0x7FFFFFFF gives 0x81010003.
int qds_unpack_skip(const uint8_t* in, int length, qds_context_t* ctx);

// ---- structs ----
// Tagged: mask 0 as 0x88, otherwise 0x08 + varuint mask. Untagged: the varuint mask.
int qds_pack_struct_header(uint8_t* out, int room, uint64_t mask, qds_context_t* ctx, bool tagged);
// Tagged: type 8 subtype 0 (else 0x81010006), 0x88 as mask 0 (1 byte), else the varuint behind
// the prefix. Untagged: a bare varuint.
int qds_unpack_struct_header(uint64_t& mask, const uint8_t* in, int length, qds_context_t* ctx, bool tagged);

// Whether a record member is left out of the presence mask: numbers equal to 0, empty strings,
// vectors, blocks and matrices, and records equal to a default-constructed one. A record type may
// specialise the template (its codec keeps one default instance for the comparison).
template <class T>
inline bool is_empty_member(const T& value) {
  if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_pointer_v<T>) {
    return value == T();
  } else {
    static const T empty_value{};
    return value == empty_value;
  }
}
template <>
inline bool is_empty_member<std::string>(const std::string& value) {
  return value.empty();
}
template <>
inline bool is_empty_member<RefBlock>(const RefBlock& value) {
  return value.length() == 0;
}
template <>
inline bool is_empty_member<Matrix<double>>(const Matrix<double>& value) {
  return value.empty();
}
template <>
inline bool is_empty_member<Matrix<float>>(const Matrix<float>& value) {
  return value.empty();
}
template <class T, class A>
inline bool is_empty_member(const std::vector<T, A>& value) {
  return value.empty();
}

// ---- the record codec contract ----
// Every record type T has, in this namespace:
//   int qds_pack(uint8_t* out, int room, const T&, qds_context_t*, bool tagged);
//   int qds_unpack(T&, const uint8_t* in, int length, qds_context_t*, bool tagged);
// tagged selects the struct header form: true for a message body and a member of another record,
// false for an element of a struct array. qds_pack_struct and qds_unpack_struct below carry the
// contract out over a record's members in declaration order.

namespace detail {

template <class T, class = void>
struct has_record_codec : std::false_type {};
// Found through the context pointer's namespace wherever the record's codec is declared.
template <class T>
struct has_record_codec<T, std::void_t<decltype(qds_pack(static_cast<uint8_t*>(nullptr), 0, std::declval<const T&>(),
                                                         static_cast<qds_context_t*>(nullptr), true))>>
    : std::true_type {};

template <class T>
struct is_record_vector : std::false_type {};
template <class T, class A>
struct is_record_vector<std::vector<T, A>> : has_record_codec<T> {};

// The running position of a multi-value encode or decode; false once a step failed.
struct qds_cursor {
  int pos = 0;
  int error = 0;
  bool step(int ret) {
    if (ret < 0) {
      error = ret;
      return false;
    }
    if (ret > 0x7FFFFFFF - pos) {
      error = QEL_ERR_BUFFER_SHORT;
      return false;
    }
    pos += ret;
    return true;
  }
  int result() const { return error < 0 ? error : pos; }
};

// Logs the level-1 line of a limited vector found too long (text with the count for %d, under
// the function name func and the codec's source file and line) and returns 0x81010006.
int limit_exceeded(const char* func, const char* file, int line, const char* text, size_t count);

}  // namespace detail

namespace qds_detail {

// The count as a size_t; false when it does not fit.
inline bool to_size(uint64_t count, size_t& size) {
  if (count > static_cast<uint64_t>(SIZE_MAX)) return false;
  size = static_cast<size_t>(count);
  return true;
}

// Resizes v to count elements, keeping the first ones. 0, or 0x81010001 when the count does not
// fit or the vector cannot grow.
template <class V>
int resize_vector(V& v, uint64_t count) {
  size_t n = 0;
  if (!to_size(count, n)) return QEL_ERR_NOMEM;
  try {
    v.resize(n);
  } catch (const std::bad_alloc&) {
    return QEL_ERR_NOMEM;
  } catch (const std::length_error&) {
    return QEL_ERR_NOMEM;
  }
  return 0;
}

}  // namespace qds_detail

// A vector of records: the struct-array header (always tagged), then each element untagged.
// The total, or the first negative result.
template <class T, class A>
int qds_pack_array(uint8_t* out, int room, const std::vector<T, A>& value, qds_context_t* ctx) {
  detail::qds_cursor c;
  if (!c.step(qds_pack_struct_array_header(out, room, value.size(), ctx, true))) return c.error;
  for (const auto& element : value) {
    if (!c.step(qds_pack(out ? out + c.pos : nullptr, room - c.pos, element, ctx, false))) return c.error;
  }
  return c.pos;
}

// Reads a struct array into value: a count above the bytes left gives 0x81010003 before the
// vector is sized; elements already present up to the count are decoded over (their blocks,
// vectors and nested records kept where absent), the rest are new. The bytes consumed, or the
// first negative result (the vector keeps the elements decoded so far).
template <class T, class A>
int qds_unpack_array(std::vector<T, A>& value, const uint8_t* in, int length, qds_context_t* ctx) {
  detail::qds_cursor c;
  uint64_t count = 0;
  if (!c.step(qds_unpack_struct_array_header(count, in, length, ctx))) return c.error;
  if (count > static_cast<uint64_t>(length - c.pos)) return QEL_ERR_BUFFER_SHORT;
  int r = qds_detail::resize_vector(value, count);
  if (r < 0) return r;
  for (auto& element : value) {
    if (!c.step(qds_unpack(element, in + c.pos, length - c.pos, ctx, false))) return c.error;
  }
  return c.pos;
}

// A vector member with a most element count. Packing checks every limited member of a record in
// declaration order before anything is written (measuring too); decoding checks it right after
// the vector was read. Either way a breach logs text (a printf format with %d for the count,
// line feed included) at level 1 under the codec's file and line and gives 0x81010006.
template <class V>
struct qds_limited {
  V& value;
  size_t limit;
  const char* file;
  int line;
  const char* text;
};

template <class V>
qds_limited<V> qds_limit(V& value, size_t limit, const char* file, int line, const char* text) {
  return qds_limited<V>{value, limit, file, line, text};
}

template <class V>
inline bool is_empty_member(const qds_limited<V>& member) {
  return member.value.empty();
}

namespace detail {

template <class T>
struct is_limited : std::false_type {};
template <class V>
struct is_limited<qds_limited<V>> : std::true_type {};

// 0, or the breach of a limited member on packing.
template <class T>
int check_limit(const T& member) {
  if constexpr (is_limited<T>::value) {
    if (member.value.size() > member.limit) {
      return limit_exceeded("qds_pack", member.file, member.line, member.text, member.value.size());
    }
  }
  return 0;
}

// One value of a record or a multi-value body: records through their codec, vectors of records as
// struct arrays with untagged elements, everything else through qds_pack_builtin (tagged).
template <class T>
int pack_value(uint8_t* out, int room, const T& value, qds_context_t* ctx, bool record_tagged) {
  if constexpr (is_limited<T>::value) {
    return pack_value(out, room, value.value, ctx, record_tagged);
  } else if constexpr (has_record_codec<T>::value) {
    return qds_pack(out, room, value, ctx, record_tagged);
  } else if constexpr (is_record_vector<T>::value) {
    return qds_pack_array(out, room, value, ctx);
  } else {
    return qds_pack_builtin(out, room, value, ctx, true);
  }
}

template <class T>
int unpack_value(T& value, const uint8_t* in, int length, qds_context_t* ctx, bool record_tagged) {
  if constexpr (is_limited<T>::value) {
    int ret = unpack_value(value.value, in, length, ctx, record_tagged);
    if (ret >= 0 && value.value.size() > value.limit) {
      return limit_exceeded("qds_unpack", value.file, value.line, value.text, value.value.size());
    }
    return ret;
  } else if constexpr (has_record_codec<T>::value) {
    return qds_unpack(value, in, length, ctx, record_tagged);
  } else if constexpr (is_record_vector<T>::value) {
    return qds_unpack_array(value, in, length, ctx);
  } else {
    return qds_unpack_builtin(value, in, length, ctx);
  }
}

// An absent member on decoding: numbers become 0 and strings empty; blocks, vectors and records
// keep what they held.
template <class T>
void reset_absent(T& value) {
  if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    value = T();
  } else if constexpr (std::is_same_v<T, std::string>) {
    value.clear();
  }
}

// Steps over one tagged value for each set bit of mask (members of a newer writer).
int skip_members(uint64_t mask, const uint8_t* in, int length, qds_context_t* ctx);

}  // namespace detail

// Writes a record from its members in declaration order: the header with the presence mask in
// the asked form, then each present member as a tagged value. A record without members writes
// nothing. Returns the total, or the first negative result.
template <class... M>
int qds_pack_struct(uint8_t* out, int room, qds_context_t* ctx, bool tagged, const M&... members) {
  static_assert(sizeof...(M) <= 64, "a record has at most 64 members");
  if constexpr (sizeof...(M) == 0) {
    return 0;
  } else {
    int limits = 0;
    ((limits = limits < 0 ? limits : detail::check_limit(members)), ...);
    if (limits < 0) return limits;
    uint64_t mask = 0;
    int bit = 0;
    ((mask |= is_empty_member(members) ? 0 : (uint64_t{1} << bit), ++bit), ...);
    detail::qds_cursor c;
    if (!c.step(qds_pack_struct_header(out, room, mask, ctx, tagged))) return c.error;
    bit = 0;
    auto one = [&](const auto& member) {
      bool present = (mask >> bit++) & 1;
      return !present ||
             c.step(detail::pack_value(out ? out + c.pos : nullptr, room - c.pos, member, ctx, true));
    };
    (one(members) && ...);
    return c.result();
  }
}

// Reads a record into its members in declaration order: a present member is decoded, an absent
// number becomes 0 and an absent string empty (other absent members keep their value); one
// tagged value is skipped for each mask bit beyond the known members. Returns the bytes consumed.
template <class... M>
int qds_unpack_struct(const uint8_t* in, int length, qds_context_t* ctx, bool tagged, M&&... members) {
  static_assert(sizeof...(M) <= 64, "a record has at most 64 members");
  if constexpr (sizeof...(M) == 0) {
    return 0;
  } else {
    uint64_t mask = 0;
    detail::qds_cursor c;
    if (!c.step(qds_unpack_struct_header(mask, in, length, ctx, tagged))) return c.error;
    int bit = 0;
    auto one = [&](auto& member) {
      bool present = (mask >> bit++) & 1;
      if (!present) {
        detail::reset_absent(member);
        return true;
      }
      return c.step(detail::unpack_value(member, in + c.pos, length - c.pos, ctx, true));
    };
    if (!(one(members) && ...)) return c.error;
    uint64_t unknown = sizeof...(M) >= 64 ? 0 : mask >> sizeof...(M);
    if (unknown != 0 && !c.step(detail::skip_members(unknown, in + c.pos, length - c.pos, ctx))) return c.error;
    return c.pos;
  }
}

// Several values in one body at the running position: records through qds_pack with `tagged`,
// other values tagged through qds_pack_builtin. With a null output it measures. Returns the
// total or the first negative result.
template <class... V>
int qds_pack_multi(uint8_t* out, int room, qds_context_t* ctx, bool tagged, const V&... values) {
  detail::qds_cursor c;
  if constexpr (sizeof...(V) > 0) {
    ((c.step(detail::pack_value(out ? out + c.pos : nullptr, room - c.pos, values, ctx, tagged))) && ...);
  } else {
    (void)out, (void)room, (void)ctx, (void)tagged;
  }
  return c.result();
}

// Decodes each target in turn from the running position; the total consumed or the first
// negative result.
template <class... V>
int qds_unpack_multi(const uint8_t* in, int length, qds_context_t* ctx, bool tagged, V&... values) {
  detail::qds_cursor c;
  ((c.step(detail::unpack_value(values, in + c.pos, length - c.pos, ctx, tagged))) && ...);
  return c.result();
}

}  // namespace qdp
}  // namespace qel
