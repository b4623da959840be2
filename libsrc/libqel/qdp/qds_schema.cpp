// The qds encoders and decoders of scalars, strings, simple arrays, matrices, string arrays and
// container headers, struct headers and the skipper. Pure functions of their arguments: any
// thread, at once. Every decoder checks each count and length against the bytes present and the
// 0x7FFFFFFF cap before it sizes a target, so its result never passes its input.
#include "qel/qds_schema.h"

#include <limits.h>
#include <math.h>
#include <string.h>

#include <limits>
#include <new>
#include <stdexcept>

#include "qel/qdp_base.h"
#include "qel/qel_any.h"
#include "qel/qel_counter.h"
#include "qel/qel_log.h"
#include "qel/qel_logger.h"
#include "qel/qel_mbpool.h"
#include "qel/qel_object.h"
#include "qel/qel_smartptr.h"

// Floats and array elements are copied with memcpy in both directions, and put_varuint() takes the
// low bytes of a number from the front of its memory. On a big-endian host all three would come
// out reversed.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "qds writes numbers little-endian and arrays in host order: the two must agree");

namespace qel {
namespace qdp {

namespace {

const char kFile[] = "libsrc/libqel/qdp/qds_schema";

// The functions below answer either with the number of bytes read or written, or with a negative
// QEL_ERR code. Callers tell the two apart by testing r < 0 alone.
constexpr int kShort = QEL_ERR_BUFFER_SHORT;
constexpr int kSyntax = QEL_ERR_SYNTAX;
constexpr int kNoMem = QEL_ERR_NOMEM;
constexpr int kOverflow = QEL_ERR_OVERFLOW;

// ---- varint primitives without room checks ----

inline int varuint_size(uint64_t v) {
  // The limits must match the bases in put_varuint() and get_varuint(). Two bytes reach 240 + 6 *
  // 256 + 255 = 2031, and three bytes reach 2032 + 65535 = 67567.
  if (v <= 240) return 1;
  if (v <= 2031) return 2;
  if (v < 67568) return 3;
  // v is never zero here, which __builtin_clzll requires. The smallest value, 67568, has 17 bits,
  // so (17 + 7) / 8 gives 3 value bytes.
  int n = (64 - __builtin_clzll(v) + 7) / 8;  // bytes that hold v, at least 3 here
  return 1 + (n < 3 ? 3 : n);
}

// Writes v in exactly size bytes (size from varuint_size).
inline void put_varuint(uint8_t* p, uint64_t v, int size) {
  // The caller must have checked that size bytes are free. A size other than the one
  // varuint_size() gives for v would produce a first byte that the reader maps to another form.
  if (size == 1) {
    p[0] = static_cast<uint8_t>(v);
  } else if (size == 2) {
    // The first byte carries the upper part of v - 240. For 500 the difference is 260, so the
    // bytes are 242 and 4, and the reader computes 240 + 256 + 4.
    p[0] = static_cast<uint8_t>(241 + ((v - 240) >> 8));
    p[1] = static_cast<uint8_t>((v - 240) & 0xFF);
  } else if (size == 3) {
    // The 16-bit remainder goes out high byte first, unlike the longer forms. For 4000 the
    // remainder is 1968, or 0x07B0, giving 248, 0x07, 0xB0.
    p[0] = 248;
    p[1] = static_cast<uint8_t>((v - 2032) >> 8);
    p[2] = static_cast<uint8_t>((v - 2032) & 0xFF);
  } else {
    int n = size - 1;
    // The first byte tells the number of value bytes: 249 announces 3 and 254 announces 8. 100000
    // becomes 249, 0xA0, 0x86, 0x01.
    p[0] = static_cast<uint8_t>(246 + n);
    uint8_t le[8];
    memcpy(le, &v, 8);  // little-endian host
    memcpy(p + 1, le, static_cast<size_t>(n));
  }
}

// Reads a varuint from [in, in + len); never more than 8 value bytes.
inline int get_varuint(uint64_t& v, const uint8_t* in, int len) {
  // v is written only on success, so a caller's default survives a failed read. The first byte
  // alone decides how many more are needed, and each branch checks len before it touches them.
  if (len <= 0) return kShort;
  uint8_t b = in[0];
  if (b <= 240) {
    v = b;
    return 1;
  }
  if (b <= 247) {
    if (len < 2) return kShort;
    v = 240 + (static_cast<uint64_t>(b - 241) << 8) + in[1];
    return 2;
  }
  if (b == 248) {
    if (len < 3) return kShort;
    v = 2032 + ((static_cast<uint64_t>(in[1]) << 8) | in[2]);
    return 3;
  }
  // The longest form has 8 value bytes and starts with 254. A first byte of 255 would announce 9,
  // which do not fit in 64 bits.
  if (b == 255) return kOverflow;
  int n = b - 246;  // 3..8
  if (len < 1 + n) return kShort;
  uint64_t r = 0;
  // The bytes are joined by shifts, lowest first. The widening cast comes before the shift because
  // shifts go up to 56 bits, too far for an int.
  for (int i = 0; i < n; ++i) r |= static_cast<uint64_t>(in[1 + i]) << (8 * i);
  v = r;
  return 1 + n;
}

// Folds the sign into bit 0 so that small negative numbers stay short: 0, -1, 1, -2 become 0, 1,
// 2, 3. The right shift of a negative value spreads its sign over all 64 bits, and the xor then
// flips the doubled number.
inline uint64_t zigzag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}

// Undoes zigzag(): the upper bits hold the magnitude and bit 0 selects the flip. A raw 5 gives 2 ^
// -1 = -3, and a raw 4 gives 2 ^ 0 = 2.
inline int get_varnint(int64_t& v, const uint8_t* in, int len) {
  uint64_t raw = 0;
  int r = get_varuint(raw, in, len);
  if (r < 0) return r;
  if (raw >> 63) return kOverflow;
  v = static_cast<int64_t>(raw >> 1) ^ -static_cast<int64_t>(raw & 1);
  return r;
}

// ---- small writers: with a null output they only measure ----

inline int put_byte(uint8_t* out, int room, uint8_t b) {
  // room is looked at only when there is an output. With a null out the size comes back whatever
  // room is, so a caller can measure first and then write with the same arguments.
  if (out) {
    if (room < 1) return kShort;
    out[0] = b;
  }
  return 1;
}

// An optional prefix followed by a varuint.
inline int put_prefixed_varuint(uint8_t* out, int room, bool tagged, uint8_t prefix, uint64_t v) {
  // An untagged value is written without its prefix byte. The reader must then know the type from
  // elsewhere, such as the prefix of an enclosing array or dictionary.
  int head = tagged ? 1 : 0;
  int size = varuint_size(v);
  if (out) {
    // The room for prefix and number is checked together before the first byte is written, so a
    // short buffer is left untouched.
    if (room < head + size) return kShort;
    if (tagged) out[0] = prefix;
    put_varuint(out + head, v, size);
  }
  return head + size;
}

// An optional prefix followed by n raw bytes.
inline int put_prefixed_raw(uint8_t* out, int room, bool tagged, uint8_t prefix, const void* bytes, int n) {
  int head = tagged ? 1 : 0;
  if (out) {
    if (room < head + n) return kShort;
    if (tagged) out[0] = prefix;
    memcpy(out + head, bytes, static_cast<size_t>(n));
  }
  return head + n;
}

// ---- numeric conversions of the decoders ----

template <class T>
T from_double(double d) {
  if constexpr (std::is_floating_point_v<T>) {
    // Converting a finite double beyond the float range is undefined in C++, so such values are
    // turned into an infinity of the same sign first. Infinities and NaN fail the test and convert
    // directly.
    if (std::is_same_v<T, float> && isfinite(d) && fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
      return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    }
    return static_cast<T>(d);
  } else {
    // Truncation toward zero; NaN gives 0 and values beyond the range their nearest limit
    // (negative values reach an unsigned target through int64, keeping two's complement).
    if (isnan(d)) return T(0);
    double t = trunc(d);
    // Unsigned 64-bit targets need this separate path because values from 2^63 up to 2^64 - 1 do
    // not fit the int64 conversion below. Negative values fall through: -1.5 is truncated to -1
    // and ends as 2^64 - 1.
    if constexpr (std::is_same_v<T, uint64_t>) {
      if (t >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
      if (t >= 0) return static_cast<uint64_t>(t);
    }
    // The upper test uses >= because 2^63 itself is one past the largest int64. The lower one uses
    // < because -2^63 is still valid. Without these limits the conversion would be undefined.
    if (t >= 9223372036854775808.0) return static_cast<T>(std::numeric_limits<int64_t>::max());
    if (t < -9223372036854775808.0) return static_cast<T>(std::numeric_limits<int64_t>::min());
    return static_cast<T>(static_cast<int64_t>(t));
  }
}

// One numeric value of any numeric encoding into T (int64, uint64, float, double).
template <class T>
int unpack_number(T& value, const uint8_t* in, int len) {
  // Reads a tagged number whatever its stored type, so a field written as an integer can be read
  // into a double and the other way round. value is set only on success, and the result is the
  // bytes used including the prefix.
  if (len <= 0) return kShort;
  uint8_t p = in[0];
  uint8_t type = qds_prefix_type(p);
  if (type == QDS_TYPE_CONST) {
    // Small constants live in the high half of the prefix and have no payload: 0x50 is 5. True,
    // false and minus one have codes of their own and become 1, 0 and -1.
    int hi = p >> 4;
    int64_t v = hi == QDS_CONST_TRUE ? 1 : hi == QDS_CONST_FALSE ? 0 : hi == QDS_CONST_MINUS_ONE ? -1 : hi;
    value = static_cast<T>(v);
    return 1;
  }
  // This comes before the type switch, so an empty prefix of any type reads as zero.
  if (qds_prefix_empty(p)) {
    value = T(0);
    return 1;
  }
  if (qds_prefix_subtype(p) != QDS_SUB_SINGLE) return kSyntax;
  switch (type) {
    case QDS_TYPE_UINT:
    case QDS_TYPE_POINTER: {
      uint64_t u = 0;
      int r = get_varuint(u, in + 1, len - 1);
      if (r < 0) return r;
      // A stored value above the signed maximum wraps when T is int64. For float and double it is
      // rounded to the nearest value the type can hold.
      value = static_cast<T>(u);
      return 1 + r;
    }
    case QDS_TYPE_NINT: {
      int64_t v = 0;
      int r = get_varnint(v, in + 1, len - 1);
      if (r < 0) return r;
      value = static_cast<T>(v);
      return 1 + r;
    }
    case QDS_TYPE_FLOAT: {
      if (len - 1 < 4) return kShort;
      float f;
      // The bytes have no alignment guarantee inside the input, so they are copied out and not
      // read through a cast pointer.
      memcpy(&f, in + 1, 4);
      value = from_double<T>(f);
      return 5;
    }
    case QDS_TYPE_DOUBLE: {
      if (len - 1 < 8) return kShort;
      double d;
      memcpy(&d, in + 1, 8);
      value = from_double<T>(d);
      return 9;
    }
    default:
      return kSyntax;
  }
}

// ---- simple arrays ----

template <class T>
inline uint8_t descriptor_of() {
  // The top three bits hold the base-2 logarithm of the element size, the bits from position 1 the
  // kind, and bit 0 the sign. int32_t has size index 2 and gives 0x41; uint8_t gives 0x00.
  uint8_t size = static_cast<uint8_t>(qel_bits_msb_index(sizeof(T)) << 5);
  if constexpr (std::is_floating_point_v<T>) {
    return size | (QDS_KIND_FLOAT << 1) | 1;
  } else {
    return size | (std::is_signed_v<T> ? 1 : 0);
  }
}

// prefix (when tagged), descriptor, count, then the raw elements (unless head_only).
// REQUIRES: data points at count elements when count > 0.
int pack_raw_array(uint8_t* out, int room, const void* data, uint64_t count, size_t elem_size, uint8_t desc,
                   bool tagged, bool head_only) {
  // A tagged empty array is a single byte, without descriptor or count. An untagged one still has
  // to write both, since no prefix can say that it is empty.
  if (tagged && count == 0) return put_byte(out, room, 0x80 | QDS_TYPE_ARRAY);
  // Dividing the cap keeps count * elem_size on the next line from overflowing. It applies to
  // head_only calls too, because the elements are still to follow.
  if (count > QDS_MAX_BYTES / elem_size) return kShort;
  uint64_t bytes = count * elem_size;
  int head = (tagged ? 2 : 1) + varuint_size(count);
  // With head_only the result and the room check cover only the prefix, descriptor and count. The
  // caller then places count * elem_size bytes right behind them.
  uint64_t total = static_cast<uint64_t>(head) + (head_only ? 0 : bytes);
  if (total > QDS_MAX_BYTES) return kShort;
  if (out) {
    // A negative room would become a huge unsigned number and pass the first comparison, so it is
    // tested separately.
    if (static_cast<uint64_t>(room) < total || room < 0) return kShort;
    uint8_t* p = out;
    if (tagged) *p++ = QDS_TYPE_ARRAY;
    *p++ = desc;
    int n = varuint_size(count);
    // Two tagged int32_t elements come out as prefix, 0x41, 2 and 8 raw bytes, 11 bytes in total.
    put_varuint(p, count, n);
    p += n;
    // An empty untagged array may have a null data pointer, and memcpy must not be given one even
    // for zero bytes.
    if (!head_only && bytes) memcpy(p, data, bytes);
  }
  return static_cast<int>(total);
}

// A null pointer and an empty array are kept apart when tagged: null is 0x00, whatever count says,
// and empty is the empty array prefix. Untagged there is no null form, so null passes only with a
// count of zero and is written as empty.
template <class T>
int pack_array_ptr(uint8_t* out, int room, const T* data, size_t count, bool tagged, bool head_only) {
  if (data == nullptr) {
    if (tagged) return put_byte(out, room, 0x00);
    if (count != 0) return QEL_ERR_INVALID;
  }
  return pack_raw_array(out, room, data, count, sizeof(T), descriptor_of<T>(), tagged, head_only);
}

// The head of a typed vector: descriptor (type 7 only) and count. Returns the bytes read.
int read_array_head(uint8_t& desc, uint64_t& count, const uint8_t* in, int len) {
  // The caller guarantees that at least the prefix byte is present. For a prefix of another type
  // desc stays 0, which means one-byte elements; that lets the one-byte targets read the bytes of
  // a string.
  int pos = 1;
  desc = 0;
  if (qds_prefix_type(in[0]) == QDS_TYPE_ARRAY) {
    if (len < 2) return kShort;
    desc = in[1];
    pos = 2;
  }
  int r = get_varuint(count, in + pos, len - pos);
  if (r < 0) return r;
  return pos + r;
}

// The empty forms of a typed array: any empty prefix, and 0x00, the null array of the
// pointer-and-count encoders (which has no count behind it to read).
inline bool empty_array_prefix(uint8_t prefix) { return qds_prefix_empty(prefix) || prefix == 0x00; }

// Decodes in three steps: the empty forms, the head, then one memcpy of the elements. value keeps
// its old content on every error up to the resize.
template <class T>
int unpack_vector(std::vector<T>& value, const uint8_t* in, int len) {
  if (len <= 0) return kShort;
  if (empty_array_prefix(in[0])) {
    value.clear();
    return 1;
  }
  uint8_t desc = 0;
  uint64_t count = 0;
  int pos = read_array_head(desc, count, in, len);
  if (pos < 0) return pos;
  // An empty array is accepted before the descriptor is compared, so its element size and sign do
  // not matter.
  if (count == 0) {
    value.clear();
    return pos;
  }
  if (qds_fixarr_size(desc) != qel_bits_msb_index(sizeof(T))) return kSyntax;
  // The sign is ignored for one-byte elements, so vectors of char and uint8_t can read each
  // other's data. Whether char is signed also differs between platforms, and the comparison would
  // otherwise depend on it.
  if (sizeof(T) > 1 && qds_fixarr_sign(desc) != (std::is_signed_v<T> ? 1 : 0)) return kSyntax;
  // The order matters: the first half ensures that the product in the second cannot overflow.
  // Passing both means that pos plus the element bytes is at most len, so the int result cannot
  // overflow either.
  if (count > QDS_MAX_BYTES / sizeof(T) || count * sizeof(T) > static_cast<uint64_t>(len - pos)) return kShort;
  // An allocation failure becomes an error code, keeping this decoder's reporting on the return
  // value.
  try {
    value.resize(count);
  } catch (const std::exception&) {
    return kNoMem;
  }
  size_t bytes = count * sizeof(T);
  memcpy(value.data(), in + pos, bytes);
  return pos + static_cast<int>(bytes);
}

// ---- matrices ----

template <class T>
int pack_matrix(uint8_t* out, int room, const Matrix<T>& m, bool tagged) {
  // The element size picks the type, double for 8 bytes and float otherwise. The matrix subtype in
  // the prefix tells it from a single number of that type.
  constexpr uint8_t type = sizeof(T) == 8 ? QDS_TYPE_DOUBLE : QDS_TYPE_FLOAT;
  if (m.empty()) {
    if (tagged) return put_byte(out, room, 0x80 | (QDS_SUB_MATRIX << 4) | type);
    // Untagged, an empty matrix is written as zero rows and zero columns, one byte each.
    if (out) {
      if (room < 2) return kShort;
      out[0] = 0;
      out[1] = 0;
    }
    return 2;
  }
  uint64_t rows = m.rows(), cols = m.cols();
  // Both products are bounded by division before they are computed: first the rows, then the
  // columns against what is left of the cap for that many rows.
  if (rows > QDS_MAX_BYTES / sizeof(T) || cols > QDS_MAX_BYTES / sizeof(T) / rows) return kShort;
  uint64_t bytes = rows * cols * sizeof(T);
  int head = (tagged ? 1 : 0) + varuint_size(rows) + varuint_size(cols);
  // A tagged 3 by 4 matrix of doubles takes 1 + 1 + 1 bytes of head and 96 bytes of elements, 99
  // in all.
  uint64_t total = head + bytes;
  if (total > QDS_MAX_BYTES) return kShort;
  if (out) {
    if (room < 0 || static_cast<uint64_t>(room) < total) return kShort;
    uint8_t* p = out;
    if (tagged) *p++ = (QDS_SUB_MATRIX << 4) | type;
    int n = varuint_size(rows);
    put_varuint(p, rows, n);
    p += n;
    n = varuint_size(cols);
    put_varuint(p, cols, n);
    p += n;
    // The elements go out in one block in the matrix's own storage order, and unpack_matrix() puts
    // them back the same way.
    memcpy(p, m.data(), bytes);
  }
  return static_cast<int>(total);
}

template <class T>
int unpack_matrix(Matrix<T>& m, const uint8_t* in, int len) {
  constexpr uint8_t type = sizeof(T) == 8 ? QDS_TYPE_DOUBLE : QDS_TYPE_FLOAT;
  if (len <= 0) return kShort;
  uint8_t p = in[0];
  if (qds_prefix_empty(p)) {
    m.clear();
    return 1;
  }
  // The element type must match exactly. A float matrix is not converted for a double target,
  // unlike the single numbers in unpack_number().
  if (qds_prefix_type(p) != type || qds_prefix_subtype(p) != QDS_SUB_MATRIX) return kSyntax;
  uint64_t rows = 0, cols = 0;
  int pos = 1;
  int r = get_varuint(rows, in + pos, len - pos);
  if (r < 0) return r;
  pos += r;
  r = get_varuint(cols, in + pos, len - pos);
  if (r < 0) return r;
  pos += r;
  // A tagged empty matrix is valid only as the empty prefix, so a zero dimension behind a normal
  // prefix is an error. The test also keeps cols from being a zero divisor below.
  if (rows == 0 || cols == 0) {
    m.clear();
    return kSyntax;
  }
  // rows and cols are arbitrary 64-bit numbers here. Without this check 2^33 by 2^31 would
  // multiply to 0 and pass the length test that follows.
  if (rows > std::numeric_limits<uint64_t>::max() / cols) return kNoMem;
  uint64_t count = rows * cols;
  if (count > QDS_MAX_BYTES / sizeof(T) || count * sizeof(T) > static_cast<uint64_t>(len - pos)) return kShort;
  try {
    m.resize(rows, cols);
  } catch (const std::exception&) {
    return kNoMem;
  }
  size_t bytes = count * sizeof(T);
  memcpy(m.data(), in + pos, bytes);
  return pos + static_cast<int>(bytes);
}

// ---- headers ----

int pack_count_header(uint8_t* out, int room, uint8_t prefix, uint64_t count, bool tagged) {
  // Only the header is written, and the caller appends the elements. A tagged count of zero is
  // folded into the prefix, so that form is one byte with no count behind it.
  if (count == 0 && tagged) return put_byte(out, room, 0x80 | prefix);
  return put_prefixed_varuint(out, room, tagged, prefix, count);
}

// ---- skipping ----

int skip_value(const uint8_t* in, int len, int level);

// The bytes of n elements of elem_size each, when they lie within len.
inline int fixed_run(uint64_t n, uint64_t elem_size, int len) {
  // len must not be negative, as it is compared as an unsigned number. The callers meet this by
  // subtracting only what a successful read has consumed.
  if (n > QDS_MAX_BYTES / elem_size) return kShort;
  uint64_t bytes = n * elem_size;
  if (bytes > static_cast<uint64_t>(len)) return kShort;
  return static_cast<int>(bytes);
}

// The payload of one value of `type` (no prefix of its own). The array descriptor is present
// only when the enclosing prefix's type is 7. level is the nesting level of the value.
int skip_payload(uint8_t type, uint8_t prefix, const uint8_t* in, int len, int level) {
  // Each nested value is visited one level deeper, so this limit bounds the recursion and the
  // stack that hostile or damaged nesting could use.
  if (level > QDS_MAX_NESTING) return kSyntax;
  switch (type) {
    case QDS_TYPE_UINT: {
      uint64_t v;
      return get_varuint(v, in, len);
    }
    case QDS_TYPE_NINT: {
      int64_t v;
      return get_varnint(v, in, len);
    }
    case QDS_TYPE_FLOAT:
      return len < 4 ? kShort : 4;
    case QDS_TYPE_DOUBLE:
    case QDS_TYPE_FIXED8:
      return len < 8 ? kShort : 8;
    case QDS_TYPE_STRING: {
      uint64_t n = 0;
      int r = get_varuint(n, in, len);
      if (r < 0) return r;
      int bytes = fixed_run(n, 1, len - r);
      return bytes < 0 ? bytes : r + bytes;
    }
    case QDS_TYPE_ARRAY: {
      int pos = 0;
      uint8_t desc = 0;
      // An array inside a typed array or a dictionary has no descriptor byte, since the enclosing
      // prefix is not of the array type. desc then stays 0 and the elements count as one byte
      // each.
      if (qds_prefix_type(prefix) == QDS_TYPE_ARRAY) {
        if (len < 1) return kShort;
        desc = in[0];
        pos = 1;
      }
      uint64_t n = 0;
      int r = get_varuint(n, in + pos, len - pos);
      if (r < 0) return r;
      pos += r;
      int bytes;
      if (qds_fixarr_kind(desc) == QDS_KIND_BOOL) {
        // Bools are packed eight to a byte, so 10 of them take 2. The division comes first because
        // n + 7 could wrap for a huge n.
        bytes = fixed_run(n / 8 + (n % 8 != 0), 1, len - pos);
      } else {
        bytes = fixed_run(n, uint64_t{1} << qds_fixarr_size(desc), len - pos);
      }
      return bytes < 0 ? bytes : pos + bytes;
    }
    case QDS_TYPE_STRUCT: {
      uint64_t mask = 0;
      int pos = get_varuint(mask, in, len);
      if (pos < 0) return pos;
      // Each set bit stands for one member that is present, stored with its own prefix, and mask
      // &= mask - 1 clears the lowest one. For 0b1010 the loop runs twice, and the positions of
      // the bits do not matter for skipping.
      for (; mask != 0; mask &= mask - 1) {
        int r = skip_value(in + pos, len - pos, level + 1);
        if (r < 0) return r;
        pos += r;
      }
      return pos;
    }
    case QDS_TYPE_DICT: {
      if (len < 2) return kShort;
      uint8_t key_type = qds_prefix_type(in[0]);
      uint8_t value_type = qds_prefix_type(in[1]);
      uint64_t n = 0;
      int r = get_varuint(n, in + 2, len - 2);
      if (r < 0) return r;
      int pos = 2 + r;
      // Every pair takes at least two bytes.
      if (n > static_cast<uint64_t>(len - pos) / 2) return kShort;
      for (uint64_t i = 0; i < n; ++i) {
        // Keys and values alternate. An any entry carries its own prefix, while the other types
        // have only a payload because the type byte in the dictionary head already describes them.
        for (uint8_t t : {key_type, value_type}) {
          if (t == QDS_TYPE_ANY) {
            r = skip_value(in + pos, len - pos, level + 1);
          } else {
            r = skip_payload(t, prefix, in + pos, len - pos, level + 1);
          }
          if (r < 0) return r;
          pos += r;
        }
      }
      return pos;
    }
    case QDS_TYPE_ANY:
      return skip_value(in, len, level + 1);
    default:
      return kSyntax;
  }
}

// One complete tagged value at nesting level `level` (the outermost is 1).
int skip_value(const uint8_t* in, int len, int level) {
  // Measures a value without building anything. The recursion between this function and
  // skip_payload() mirrors the nesting of the data, and an error from any depth ends the whole
  // walk.
  if (len <= 0) return kShort;
  if (level > QDS_MAX_NESTING) return kSyntax;
  uint8_t p = in[0];
  uint8_t type = qds_prefix_type(p);
  // An empty value and a small constant are complete with their prefix. Reading on would take the
  // first bytes of the next value for their payload.
  if (qds_prefix_empty(p) || type == QDS_TYPE_CONST) return 1;
  uint8_t sub = qds_prefix_subtype(p);
  if (sub == QDS_SUB_SINGLE) {
    // The payload belongs to the same value as its prefix, so it keeps the same level. Array
    // elements and struct members go one deeper.
    int r = skip_payload(type, p, in + 1, len - 1, level);
    return r < 0 ? r : 1 + r;
  }
  if (sub != QDS_SUB_ARRAY) {
    QLG_LOG(4, kFile, __LINE__, "qds_unpack_skip: unsupport subtype %d", sub);
    return kSyntax;
  }
  uint64_t n = 0;
  int r = get_varuint(n, in + 1, len - 1);
  if (r < 0) return r;
  int pos = 1 + r;
  // Fixed-width elements are skipped by multiplication, with no loop over them. Elements of
  // varying length have to be walked one by one further down.
  switch (type) {
    case QDS_TYPE_FLOAT:
    case QDS_TYPE_DOUBLE:
    case QDS_TYPE_FIXED8: {
      int bytes = fixed_run(n, type == QDS_TYPE_FLOAT ? 4 : 8, len - pos);
      return bytes < 0 ? bytes : pos + bytes;
    }
    default:
      break;
  }
  // Every other element takes at least one byte.
  if (n > static_cast<uint64_t>(len - pos)) return kShort;
  for (uint64_t i = 0; i < n; ++i) {
    if (type == QDS_TYPE_ANY) {
      if (pos >= len) return kShort;
      r = skip_value(in + pos, len - pos, level + 1);
    } else {
      r = skip_payload(type, p, in + pos, len - pos, level + 1);
    }
    if (r < 0) return r;
    pos += r;
  }
  return pos;
}

// The string forms; shared by every string overload (the exported ones are not inlined into
// one another).
inline int pack_string(uint8_t* out, int room, std::string_view value, bool tagged, bool head_only) {
  // "hello" tagged is the prefix, the length 5 and five bytes, 7 in total. With head_only the
  // result is 2 and the caller supplies the five bytes itself.
  uint64_t n = value.size();
  if (tagged && n == 0) return put_byte(out, room, 0x80 | QDS_TYPE_STRING);
  // Checking n alone first keeps the sum below small. The second check is still needed because the
  // head can push a string near the cap over it.
  if (n > QDS_MAX_BYTES) return kShort;
  int head = (tagged ? 1 : 0) + varuint_size(n);
  uint64_t total = head + (head_only ? 0 : n);
  if (total > QDS_MAX_BYTES) return kShort;
  if (out) {
    if (room < 0 || static_cast<uint64_t>(room) < total) return kShort;
    if (tagged) out[0] = QDS_TYPE_STRING;
    // The width of the length field is what remains of head after the prefix, so varuint_size()
    // need not be called again.
    put_varuint(out + (tagged ? 1 : 0), n, head - (tagged ? 1 : 0));
    if (!head_only && n) memcpy(out + head, value.data(), n);
  }
  return static_cast<int>(total);
}

}  // namespace

// The results use the layout of descriptor_of(): 0x41 is 2 << 5 | 1, signed elements of four
// bytes. An unknown code is logged and gives 0, which is also the answer for code 259.
uint8_t qds_fixarr_from_qdl(int code) {
  switch (code) {
    case 258: return 0x01;
    case 259: return 0x00;
    case 260: return 0x21;
    case 261: return 0x20;
    case 262: return 0x41;
    case 263: return 0x40;
    case 264: return 0x61;
    case 265: return 0x60;
    case 266: return 0x43;
    case 267: return 0x63;
    case 268:
    case 269:
    case 270: return 0x08;
    default:
      QLG_WRITE(4, kFile, __LINE__, "unsupport", code);
      return 0;
  }
}

// ---- varints ----

int write_varuint_raw(uint8_t* out, int room, uint64_t value, qds_context_t*) {
  // The prefix argument is unused here because tagged is false; only the number itself is written.
  return put_prefixed_varuint(out, room, false, 0, value);
}

int read_varuint_raw(uint64_t& value, const uint8_t* in, int length, qds_context_t*) {
  return get_varuint(value, in, length);
}

int write_varnint_raw(uint8_t* out, int room, int64_t value, qds_context_t*) {
  return put_prefixed_varuint(out, room, false, 0, zigzag(value));
}

int read_varnint_raw(int64_t& value, const uint8_t* in, int length, qds_context_t*) {
  return get_varnint(value, in, length);
}

// ---- scalars ----

int qds_pack_builtin(uint8_t* out, int room, bool value, qds_context_t*, bool tagged) {
  // Tagged, the value is part of the prefix, so both forms take one byte. The untagged form is a
  // plain 1 or 0.
  if (tagged) return put_byte(out, room, value ? 0xD0 : 0xE0);
  return put_byte(out, room, value ? 1 : 0);
}

int qds_pack_builtin(uint8_t* out, int room, int64_t value, qds_context_t*, bool tagged) {
  // Without a prefix nothing tells the sign, so every untagged value goes through zigzag and has
  // to be read back with read_varnint_raw(), not read_varuint_raw().
  if (!tagged) return put_prefixed_varuint(out, room, false, 0, zigzag(value));
  // Values from 1 to 12 are stored in the high half of the prefix, 5 as 0x50. The codes above 12
  // are used for true, false and minus one, so this range cannot grow.
  if (value >= 1 && value <= 12) return put_byte(out, room, static_cast<uint8_t>(value << 4));
  if (value == -1) return put_byte(out, room, QDS_CONST_MINUS_ONE << 4);
  if (value == 0) return put_byte(out, room, 0x80 | QDS_TYPE_UINT);
  // Larger positive values go out as unsigned since zigzag would double them: 200 needs one value
  // byte this way, but 400 would need two. unpack_number() accepts either type for a signed
  // target.
  if (value > 12) return put_prefixed_varuint(out, room, true, QDS_TYPE_UINT, static_cast<uint64_t>(value));
  // Only values below -1 arrive here. -2 becomes the signed prefix followed by 3.
  return put_prefixed_varuint(out, room, true, QDS_TYPE_NINT, zigzag(value));
}

int qds_pack_builtin(uint8_t* out, int room, uint64_t value, qds_context_t*, bool tagged) {
  // Apart from zero, unsigned values do not use the small constants, so 5 takes two bytes here and
  // one in the signed overload. The decoders accept both.
  if (tagged && value == 0) return put_byte(out, room, 0x80 | QDS_TYPE_UINT);
  return put_prefixed_varuint(out, room, tagged, QDS_TYPE_UINT, value);
}

int qds_pack_builtin(uint8_t* out, int room, float value, qds_context_t*, bool tagged) {
  // Negative zero compares equal to zero, so tagged it takes the empty form and reads back as
  // positive zero. NaN does not compare equal and is written with its bits.
  if (tagged && value == 0.0f) return put_byte(out, room, 0x80 | QDS_TYPE_FLOAT);
  return put_prefixed_raw(out, room, tagged, QDS_TYPE_FLOAT, &value, 4);
}

int qds_pack_builtin(uint8_t* out, int room, double value, qds_context_t*, bool tagged) {
  if (tagged && value == 0.0) return put_byte(out, room, 0x80 | QDS_TYPE_DOUBLE);
  return put_prefixed_raw(out, room, tagged, QDS_TYPE_DOUBLE, &value, 8);
}

int qds_pack_builtin(uint8_t* out, int room, const void* value, qds_context_t*, bool tagged) {
  if (tagged && value == nullptr) return put_byte(out, room, 0x80 | QDS_TYPE_POINTER);
  // The address itself is stored as a number, so it has meaning only within the process that wrote
  // it.
  return put_prefixed_varuint(out, room, tagged, QDS_TYPE_POINTER, reinterpret_cast<uintptr_t>(value));
}

int qds_pack_builtin(uint8_t* out, int room, std::string_view value, qds_context_t*, bool tagged, bool head_only) {
  return pack_string(out, room, value, tagged, head_only);
}

int qds_pack_builtin(uint8_t* out, int room, const std::string& value, qds_context_t*, bool tagged,
                     bool head_only) {
  return pack_string(out, room, value, tagged, head_only);
}

int qds_pack_builtin(uint8_t* out, int room, const char* value, qds_context_t*, bool tagged, bool head_only) {
  if (value == nullptr) {
    // Untagged, a null string has no form of its own: it goes out as the empty string.
    if (tagged) return put_byte(out, room, 0x00);
    return pack_string(out, room, std::string_view(), false, head_only);
  }
  return pack_string(out, room, std::string_view(value), tagged, head_only);
}

int qds_unpack_builtin(int64_t& value, const uint8_t* in, int length, qds_context_t*) {
  return unpack_number(value, in, length);
}

int qds_unpack_builtin(uint64_t& value, const uint8_t* in, int length, qds_context_t*) {
  return unpack_number(value, in, length);
}

int qds_unpack_builtin(float& value, const uint8_t* in, int length, qds_context_t*) {
  return unpack_number(value, in, length);
}

int qds_unpack_builtin(double& value, const uint8_t* in, int length, qds_context_t*) {
  return unpack_number(value, in, length);
}

int qds_unpack_builtin(const void*& value, const uint8_t* in, int length, qds_context_t*) {
  uint64_t v = 0;
  int ret = unpack_number(v, in, length);
  // The caller's pointer is replaced only after a successful read; on an error it keeps its old
  // value.
  if (ret > 0) value = reinterpret_cast<const void*>(static_cast<uintptr_t>(v));
  return ret;
}

int qds_unpack_builtin(std::string& value, const uint8_t* in, int length, qds_context_t*) {
  if (length <= 0) return kShort;
  uint8_t p = in[0];
  if (qds_prefix_empty(p)) {
    value.clear();
    return 1;
  }
  if (qds_prefix_type(p) != QDS_TYPE_STRING) return kSyntax;
  uint64_t n = 0;
  int r = get_varuint(n, in + 1, length - 1);
  if (r < 0) return r;
  int pos = 1 + r;
  // An explicit length of zero is accepted besides the one-byte empty form.
  if (n == 0) {
    value.clear();
    return pos;
  }
  // The length is checked before the assignment, so a false one costs no allocation. The bytes are
  // copied as they are, including any zero bytes.
  if (n > QDS_MAX_BYTES || n > static_cast<uint64_t>(length - pos)) return kShort;
  try {
    value.assign(reinterpret_cast<const char*>(in + pos), n);
  } catch (const std::exception&) {
    return kNoMem;
  }
  return pos + static_cast<int>(n);
}

// ---- simple arrays ----

#define QDS_SIMPLE_ARRAY_DEFINE(T)                                                                         \
  int qds_pack_builtin(uint8_t* out, int room, const std::vector<T>& value, qds_context_t*, bool tagged) { \
    return pack_raw_array(out, room, value.data(), value.size(), sizeof(T), descriptor_of<T>(), tagged,    \
                          false);                                                                          \
  }                                                                                                        \
  int qds_pack_builtin(uint8_t* out, int room, const T* data, size_t count, qds_context_t*, bool tagged,    \
                       bool head_only) {                                                                   \
    return pack_array_ptr(out, room, data, count, tagged, head_only);                                      \
  }                                                                                                        \
  int qds_unpack_builtin(std::vector<T>& value, const uint8_t* in, int length, qds_context_t*) {            \
    return unpack_vector(value, in, length);                                                               \
  }
// Each use defines three overloads for its type: a vector writer, a pointer-and-count writer and a
// vector reader. bool is not among them because std::vector<bool> has no contiguous elements to
// copy; it has its own pair below.
QDS_SIMPLE_ARRAY_DEFINE(uint8_t)
QDS_SIMPLE_ARRAY_DEFINE(char)
QDS_SIMPLE_ARRAY_DEFINE(uint16_t)
QDS_SIMPLE_ARRAY_DEFINE(int16_t)
QDS_SIMPLE_ARRAY_DEFINE(uint32_t)
QDS_SIMPLE_ARRAY_DEFINE(int32_t)
QDS_SIMPLE_ARRAY_DEFINE(uint64_t)
QDS_SIMPLE_ARRAY_DEFINE(int64_t)
QDS_SIMPLE_ARRAY_DEFINE(float)
QDS_SIMPLE_ARRAY_DEFINE(double)
#undef QDS_SIMPLE_ARRAY_DEFINE

int qds_pack_builtin(uint8_t* out, int room, const RefBlock& value, qds_context_t*, bool tagged, bool head_only) {
  // The block is written as an array of uint8_t, so the same bytes can be read back into a block,
  // a byte view or a vector of bytes.
  size_t n = value.length();
  return pack_raw_array(out, room, n ? value.rd_ptr() : nullptr, n, 1, descriptor_of<uint8_t>(), tagged,
                        head_only);
}

int qds_unpack_builtin(qds_bytes_view& value, const uint8_t* in, int length, qds_context_t*) {
  // Clearing first means that after an error or an empty array the view is empty and does not keep
  // pointing to an earlier input.
  value = qds_bytes_view();
  if (length <= 0) return kShort;
  if (empty_array_prefix(in[0])) return 1;
  uint8_t desc = 0;
  uint64_t count = 0;
  int pos = read_array_head(desc, count, in, length);
  if (pos < 0) return pos;
  if (count == 0) return pos;
  if (qds_fixarr_size(desc) != 0) return kSyntax;
  if (count > QDS_MAX_BYTES || count > static_cast<uint64_t>(length - pos)) return kShort;
  // Nothing is copied: the view points into the input and is valid only while that buffer lives
  // and stays unchanged.
  value.data = in + pos;
  value.length = static_cast<size_t>(count);
  return pos + static_cast<int>(count);
}

int qds_unpack_builtin(RefBlock& value, const uint8_t* in, int length, qds_context_t* ctx) {
  // One counter serves all calls and is handed to the pool with each request. C++ makes the first
  // initialization of a local static thread-safe.
  static ObjectCounter counter("qds_unpack_builtin");
  qds_bytes_view bytes;
  // The byte view overload does all the parsing and checking, and this function then copies the
  // bytes into a block of its own. The result therefore does not depend on the input buffer.
  const int ret = qds_unpack_builtin(bytes, in, length, ctx);
  if (ret < 0) return ret;
  if (bytes.length == 0) {
    value = RefBlock();
    return ret;
  }
  RefBlock block = BlockPool::acquire_dblock(bytes.length, counter);
  // A failed or too small allocation is recognized by its space before anything is copied. value
  // is replaced only at the end, so it keeps its old block on this error.
  if (block.space() < bytes.length) return kNoMem;
  block.copy(bytes.data, bytes.length);
  value = std::move(block);
  return ret;
}

int qds_pack_builtin(uint8_t* out, int room, const std::vector<bool>& value, qds_context_t*, bool tagged) {
  uint64_t count = value.size();
  if (tagged && count == 0) return put_byte(out, room, 0x80 | QDS_TYPE_ARRAY);
  uint64_t bytes = count / 8 + (count % 8 != 0);
  int head = (tagged ? 2 : 1) + varuint_size(count);
  uint64_t total = head + bytes;
  if (total > QDS_MAX_BYTES) return kShort;
  if (out) {
    if (room < 0 || static_cast<uint64_t>(room) < total) return kShort;
    uint8_t* p = out;
    if (tagged) *p++ = QDS_TYPE_ARRAY;
    *p++ = descriptor_of<uint8_t>() | (QDS_KIND_BOOL << 1);
    int n = varuint_size(count);
    put_varuint(p, count, n);
    p += n;
    // The loop below only sets bits, so the bytes must start at zero; otherwise old buffer content
    // would read as true. Clearing also fixes the unused bits of the last byte.
    memset(p, 0, bytes);
    for (uint64_t i = 0; i < count; ++i) {
      // Bit i goes to byte i / 8, lowest bit first. {true, false, true} becomes 0x05.
      if (value[i]) p[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
  }
  return static_cast<int>(total);
}

int qds_unpack_builtin(std::vector<bool>& value, const uint8_t* in, int length, qds_context_t*) {
  if (length <= 0) return kShort;
  uint8_t p = in[0];
  if (qds_prefix_empty(p)) {
    value.clear();
    return 1;
  }
  if (qds_prefix_type(p) != QDS_TYPE_ARRAY) return kSyntax;
  if (length < 2) return kShort;
  // The kind must be bool because the count means bits here. In an array of uint8_t the same count
  // would stand for bytes.
  if (qds_fixarr_kind(in[1]) != QDS_KIND_BOOL) return kSyntax;
  uint64_t count = 0;
  int r = get_varuint(count, in + 2, length - 2);
  if (r < 0) return r;
  int pos = 2 + r;
  if (count == 0) {
    value.clear();
    return pos;
  }
  // Written without count + 7, which would wrap to a small number for a count near 2^64 and let it
  // pass the length check.
  uint64_t bytes = count / 8 + (count % 8 != 0);
  if (bytes > static_cast<uint64_t>(length - pos)) return kShort;
  try {
    value.resize(count);
  } catch (const std::exception&) {
    return kNoMem;
  }
  const uint8_t* bits = in + pos;
  for (uint64_t i = 0; i < count; ++i) value[i] = (bits[i / 8] >> (i % 8)) & 1;
  return pos + static_cast<int>(bytes);
}

int qds_pack_builtin(uint8_t* out, int room, const std::vector<std::string>& value, qds_context_t*, bool tagged) {
  uint64_t count = value.size();
  if (tagged && count == 0) return put_byte(out, room, 0x80 | (QDS_SUB_ARRAY << 4) | QDS_TYPE_STRING);
  // The full size is added up before anything is written, so a short buffer fails without partial
  // output. {"a", ""} tagged takes 1 + 1 + 2 + 1 = 5 bytes.
  uint64_t total = (tagged ? 1 : 0) + varuint_size(count);
  for (const std::string& s : value) {
    total += varuint_size(s.size()) + s.size();
    // Checking after each string keeps the running total close to the cap, so the sum cannot wrap.
    if (total > QDS_MAX_BYTES) return kShort;
  }
  if (out) {
    if (room < 0 || static_cast<uint64_t>(room) < total) return kShort;
    uint8_t* p = out;
    if (tagged) *p++ = (QDS_SUB_ARRAY << 4) | QDS_TYPE_STRING;
    int n = varuint_size(count);
    put_varuint(p, count, n);
    p += n;
    for (const std::string& s : value) {
      n = varuint_size(s.size());
      put_varuint(p, s.size(), n);
      p += n;
      if (!s.empty()) memcpy(p, s.data(), s.size());
      p += s.size();
    }
  }
  return static_cast<int>(total);
}

int qds_unpack_builtin(std::vector<std::string>& value, const uint8_t* in, int length, qds_context_t*) {
  if (length <= 0) return kShort;
  uint8_t p = in[0];
  if (qds_prefix_empty(p)) {
    value.clear();
    return 1;
  }
  if (qds_prefix_type(p) != QDS_TYPE_STRING || qds_prefix_subtype(p) != QDS_SUB_ARRAY) return kSyntax;
  uint64_t count = 0;
  int r = get_varuint(count, in + 1, length - 1);
  if (r < 0) return r;
  int pos = 1 + r;
  if (count == 0) {
    value.clear();
    return pos;
  }
  // Each string takes at least its length byte: a larger count cannot be real.
  if (count > static_cast<uint64_t>(length - pos)) return kShort;
  try {
    // From here on value has its new size. If a later string is bad, the ones before it are
    // already filled in, so the content must not be used after an error.
    value.resize(count);
  } catch (const std::exception&) {
    return kNoMem;
  }
  for (std::string& s : value) {
    uint64_t n = 0;
    r = get_varuint(n, in + pos, length - pos);
    if (r < 0) return r;
    pos += r;
    // length - pos cannot be negative here because the length field was read from within those
    // bytes. The check also makes the int conversion of n below exact.
    if (n > static_cast<uint64_t>(length - pos)) return kShort;
    try {
      s.assign(reinterpret_cast<const char*>(in + pos), n);
    } catch (const std::exception&) {
      return kNoMem;
    }
    pos += static_cast<int>(n);
  }
  return pos;
}

int qds_pack_builtin(uint8_t* out, int room, const Matrix<double>& value, qds_context_t*, bool tagged) {
  return pack_matrix(out, room, value, tagged);
}

int qds_pack_builtin(uint8_t* out, int room, const Matrix<float>& value, qds_context_t*, bool tagged) {
  return pack_matrix(out, room, value, tagged);
}

int qds_unpack_builtin(Matrix<double>& value, const uint8_t* in, int length, qds_context_t*) {
  return unpack_matrix(value, in, length);
}

int qds_unpack_builtin(Matrix<float>& value, const uint8_t* in, int length, qds_context_t*) {
  return unpack_matrix(value, in, length);
}

// ---- container headers ----

int qds_pack_struct_array_header(uint8_t* out, int room, uint64_t count, qds_context_t*, bool tagged) {
  return pack_count_header(out, room, (QDS_SUB_ARRAY << 4) | QDS_TYPE_STRUCT, count, tagged);
}

int qds_pack_any_array_header(uint8_t* out, int room, uint64_t count, qds_context_t*, bool tagged) {
  return pack_count_header(out, room, (QDS_SUB_ARRAY << 4) | QDS_TYPE_ANY, count, tagged);
}

int qds_pack_dict_header(uint8_t* out, int room, uint8_t key_type, uint8_t value_type, uint64_t count,
                         qds_context_t*, bool tagged) {
  // An empty tagged dictionary drops its two type bytes as well as the count, so a reader cannot
  // learn the key and value types from it.
  if (tagged && count == 0) return put_byte(out, room, 0x80 | QDS_TYPE_DICT);
  int head = tagged ? 3 : 2;
  int size = varuint_size(count);
  if (out) {
    if (room < head + size) return kShort;
    uint8_t* p = out;
    if (tagged) *p++ = QDS_TYPE_DICT;
    *p++ = qds_prefix_type(key_type);
    *p++ = qds_prefix_type(value_type);
    put_varuint(p, count, size);
  }
  return head + size;
}

// Reads the prefix and the count and leaves the elements to the caller. A count that passes is at
// most the number of bytes behind the header, so the caller can size its array from it.
int qds_unpack_struct_array_header(uint64_t& count, const uint8_t* in, int length, qds_context_t*) {
  if (length <= 0) return kShort;
  uint8_t p = in[0];
  if (qds_prefix_empty(p)) return 1;
  uint64_t n = 0;
  int r = get_varuint(n, in + 1, length - 1);
  if (r < 0) return r;
  if (qds_prefix_type(p) != QDS_TYPE_STRUCT) return kSyntax;
  // Every element takes at least its mask byte: a larger count cannot be real.
  if (n > static_cast<uint64_t>(length - 1 - r)) return kShort;
  count = n;
  return 1 + r;
}

// Returns the length of the first complete value in the input. Counting starts at level 1, and
// nothing beyond that value is read.
int qds_unpack_skip(const uint8_t* in, int length, qds_context_t*) { return skip_value(in, length, 1); }

// ---- structs ----

int qds_pack_struct_header(uint8_t* out, int room, uint64_t mask, qds_context_t*, bool tagged) {
  // The mask has one bit for each member that is present. A struct without members shrinks to its
  // prefix when tagged, while untagged it is a mask of 0 in one byte.
  if (tagged && mask == 0) return put_byte(out, room, 0x80 | QDS_TYPE_STRUCT);
  return put_prefixed_varuint(out, room, tagged, QDS_TYPE_STRUCT, mask);
}

int qds_unpack_struct_header(uint64_t& mask, const uint8_t* in, int length, qds_context_t*, bool tagged) {
  if (length <= 0) return kShort;
  // Structs in an array or behind a typed dictionary entry have no prefix of their own, so the
  // mask starts at once.
  if (!tagged) return get_varuint(mask, in, length);
  uint8_t p = in[0];
  // Type and subtype are compared before the empty test, so the empty form of another type is not
  // taken for a struct without members.
  if (qds_prefix_type(p) != QDS_TYPE_STRUCT || qds_prefix_subtype(p) != QDS_SUB_SINGLE) return kSyntax;
  if (qds_prefix_empty(p)) {
    mask = 0;
    return 1;
  }
  int r = get_varuint(mask, in + 1, length - 1);
  return r < 0 ? r : 1 + r;
}

namespace detail {

// Logs the message and returns the error, so a decoder can report and leave in one statement. text
// is used as a format string that gets count as its single int argument, so it may hold no other
// conversion.
int limit_exceeded(const char* func, const char* file, int line, const char* text, size_t count) {
  if (1 >= qlg_getlevel()) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    qlg_logv(static_cast<_qlg_level>(1), func, file, line, text, static_cast<int>(count));
#pragma GCC diagnostic pop
  }
  return kSyntax;
}

// Steps over as many tagged values as mask has bits set. The values must follow one another from
// the start of in, and the result is their total length.
int skip_members(uint64_t mask, const uint8_t* in, int length, qds_context_t* ctx) {
  int pos = 0;
  for (; mask != 0; mask &= mask - 1) {
    int r = qds_unpack_skip(in + pos, length - pos, ctx);
    if (r < 0) return r;
    pos += r;
  }
  return pos;
}

}  // namespace detail

// ---- qel::Any values ----

namespace {

int pack_any(uint8_t* out, int room, const Any& value);

int pack_any_vector(uint8_t* out, int room, const Any::vector_t& value) {
  detail::qds_cursor c;
  if (!c.step(qds_pack_any_array_header(out, room, value.size(), nullptr, true))) return c.error;
  for (const Any& element : value) {
    // A null out has to stay null for every element so that the whole call only measures. room -
    // c.pos may turn negative then, which is harmless because room is ignored without an output.
    if (!c.step(pack_any(out ? out + c.pos : nullptr, room - c.pos, element))) return c.error;
  }
  return c.pos;
}

int pack_any_dict(uint8_t* out, int room, const Any::dict_t& value) {
  detail::qds_cursor c;
  // Both entry types are any, so every key and value carries its own prefix and entries of mixed
  // types can share one dictionary.
  if (!c.step(qds_pack_dict_header(out, room, QDS_TYPE_ANY, QDS_TYPE_ANY, value.size(), nullptr, true))) {
    return c.error;
  }
  for (const auto& pair : value) {
    if (!c.step(pack_any(out ? out + c.pos : nullptr, room - c.pos, pair.first))) return c.error;
    if (!c.step(pack_any(out ? out + c.pos : nullptr, room - c.pos, pair.second))) return c.error;
  }
  return c.pos;
}

int pack_any(uint8_t* out, int room, const Any& value) {
  // Picks the encoding from the type held at run time. Containers call back into this function for
  // their elements, and every branch writes a tagged value.
  if (value.is_none()) return put_byte(out, room, 0x80 | QDS_TYPE_POINTER);
  if (value.is_i64()) return qds_pack_builtin(out, room, value.i64(), nullptr, true);
  // The length is passed explicitly, so a string with zero bytes inside is written in full.
  if (value.is_str()) return pack_string(out, room, std::string_view(value.str(), value.strlen()), true, false);
  if (value.is_array()) {
    const uint8_t* data = nullptr;
    size_t bytes = 0;
    uint8_t desc = 0;
    int r = value.get_array_raw(data, bytes, desc);
    if (r < 0) return r;
    // get_array_raw() gives a length in bytes, while the format stores elements. With a size index
    // of 3, 24 bytes become a count of 3.
    size_t shift = qds_fixarr_size(desc);
    return pack_raw_array(out, room, data, bytes >> shift, size_t{1} << shift, desc, true, false);
  }
  if (value.is_boolvec()) return qds_pack_builtin(out, room, value.boolvec(), nullptr, true);
  if (value.is_dict()) return pack_any_dict(out, room, value.dict());
  if (value.is_vector()) return pack_any_vector(out, room, value.vector());
  if (value.is_boolean()) return put_byte(out, room, value.boolean() ? 0xD0 : 0xE0);
  if (value.is_double()) return qds_pack_builtin(out, room, value.dbl(), nullptr, true);
  QLG_LOG(4, kFile, __LINE__, "qds_pack_builtin unsupport type %d", static_cast<int>(value.get_type()));
  return kSyntax;
}

// Any has several constructors that take a pointer, and the cast selects the one for a plain
// address. This value fills new vector elements and the work variables of the dictionary reader.
const Any kNull(static_cast<const void*>(nullptr));

int unpack_any(Any& value, const uint8_t* in, int len, int level);
int unpack_any_payload(Any& value, uint8_t type, uint8_t prefix, const uint8_t* in, int len, int level);

// Whether elements or dictionary entries of this type can be read into an Any.
inline bool any_payload_type(uint8_t type) {
  // The readers ask this before they look at the count, so an unsupported element type is refused
  // even when the container has no elements.
  switch (type) {
    case QDS_TYPE_UINT:
    case QDS_TYPE_NINT:
    case QDS_TYPE_FLOAT:
    case QDS_TYPE_DOUBLE:
    case QDS_TYPE_STRING:
    case QDS_TYPE_ARRAY:
    case QDS_TYPE_STRUCT:
    case QDS_TYPE_DICT:
    case QDS_TYPE_ANY:
      return true;
    default:
      return false;
  }
}

inline int refuse_payload(uint8_t type) {
  QLG_LOG(4, kFile, __LINE__, "qds_unpack_builtin: unsupport payload to any %d", type);
  return kSyntax;
}

// The typed array behind a type-7 payload: descriptor (present when the enclosing prefix has
// type 7), count and the elements.
int unpack_any_array_payload(Any& value, uint8_t prefix, const uint8_t* in, int len) {
  uint8_t desc = 0;
  int pos = 0;
  if (qds_prefix_type(prefix) == QDS_TYPE_ARRAY) {
    if (len < 1) return kShort;
    desc = in[0];
    pos = 1;
  }
  uint64_t count = 0;
  int r = get_varuint(count, in + pos, len - pos);
  if (r < 0) return r;
  pos += r;
  // A count of zero gives an empty generic vector, whatever element type the descriptor names.
  if (count == 0) {
    value = Any::create_vector();
    return pos;
  }
  if (qds_fixarr_kind(desc) == QDS_KIND_BOOL) {
    uint64_t bytes = count / 8 + (count % 8 != 0);
    if (bytes > static_cast<uint64_t>(len - pos)) return kShort;
    std::vector<bool> bits;
    int ret = qds_detail::resize_vector(bits, count);
    if (ret < 0) return ret;
    for (uint64_t i = 0; i < count; ++i) bits[i] = (in[pos + i / 8] >> (i % 8)) & 1;
    value = Any(bits);
    return pos + static_cast<int>(bytes);
  }
  int bytes = fixed_run(count, uint64_t{1} << qds_fixarr_size(desc), len - pos);
  if (bytes < 0) return bytes;
  // The size passed is in bytes, and the descriptor goes with it so that the element type is kept
  // with the data.
  value = Any(in + pos, static_cast<size_t>(bytes), desc);
  return pos + bytes;
}

int unpack_any_dict_payload(Any& value, const uint8_t* in, int len, int level) {
  if (len < 2) return kShort;
  uint8_t key_type = in[0];
  uint8_t value_type = qds_prefix_type(in[1]);
  if (qds_prefix_subtype(key_type) != QDS_SUB_SINGLE) {
    QLG_LOG(4, kFile, __LINE__, "qds_unpack_builtin: dict key subtype should be single %d",
            qds_prefix_subtype(key_type));
    return kSyntax;
  }
  // The key's subtype was tested on the full byte first; from here on only the type matters. For
  // the value type the subtype bits are dropped without a test.
  key_type = qds_prefix_type(key_type);
  if (!any_payload_type(key_type)) return refuse_payload(key_type);
  if (!any_payload_type(value_type)) return refuse_payload(value_type);
  uint64_t n = 0;
  int r = get_varuint(n, in + 2, len - 2);
  if (r < 0) return r;
  int pos = 2 + r;
  // Every pair takes at least two bytes.
  if (n > static_cast<uint64_t>(len - pos) / 2) return kShort;
  // The new dictionary replaces value before any pair is read, so an error further on leaves it
  // with the pairs read so far.
  value = Any::create_dict();
  Any::dict_t& dict = value.dict();
  // Both variables serve all rounds of the loop. They are moved from at the end of each round and
  // get a new value from the reader before the next insertion.
  Any key = kNull;
  Any item = kNull;
  for (uint64_t i = 0; i < n; ++i) {
    for (int half = 0; half < 2; ++half) {
      uint8_t type = half == 0 ? key_type : value_type;
      Any& target = half == 0 ? key : item;
      if (type == QDS_TYPE_ANY) {
        if (pos >= len) return kSyntax;
        r = unpack_any(target, in + pos, len - pos, level + 1);
      } else {
        // The dictionary type is passed as the enclosing prefix, so an array stored as an entry is
        // read without a descriptor, as one-byte elements.
        r = unpack_any_payload(target, type, QDS_TYPE_DICT, in + pos, len - pos, level + 1);
      }
      if (r < 0) return r;
      pos += r;
    }
    // Moved, not copied: a copy of each nested key would cost its whole size at every level.
    dict.insert_or_assign(std::move(key), std::move(item));
  }
  return pos;
}

// One payload of `type` (no prefix of its own) into value; prefix is the enclosing prefix.
int unpack_any_payload(Any& value, uint8_t type, uint8_t prefix, const uint8_t* in, int len, int level) {
  // Nested payloads arrive here one level deeper each time, so damaged input cannot drive the
  // recursion without limit.
  if (level > QDS_MAX_NESTING) return kSyntax;
  switch (type) {
    case QDS_TYPE_UINT: {
      uint64_t v = 0;
      int r = get_varuint(v, in, len);
      // Unsigned numbers are kept as int64, so a value of 2^63 or more appears negative.
      if (r > 0) value = Any(static_cast<int64_t>(v), false);
      return r;
    }
    case QDS_TYPE_NINT: {
      int64_t v = 0;
      int r = get_varnint(v, in, len);
      if (r > 0) value = Any(v, false);
      return r;
    }
    case QDS_TYPE_FLOAT: {
      if (len < 4) return kShort;
      float f;
      memcpy(&f, in, 4);
      value = Any(static_cast<double>(f));
      return 4;
    }
    case QDS_TYPE_DOUBLE: {
      if (len < 8) return kShort;
      double d;
      memcpy(&d, in, 8);
      value = Any(d);
      return 8;
    }
    case QDS_TYPE_STRING: {
      uint64_t n = 0;
      int r = get_varuint(n, in, len);
      if (r < 0) return r;
      int bytes = fixed_run(n, 1, len - r);
      if (bytes < 0) return bytes;
      value = Any(reinterpret_cast<const char*>(in + r), static_cast<size_t>(bytes));
      return r + bytes;
    }
    case QDS_TYPE_ARRAY:
      return unpack_any_array_payload(value, prefix, in, len);
    case QDS_TYPE_STRUCT: {
      SmartPtr<ObjectWrapper<qdp_base::qobject_proxy_t>> wrapper(new ObjectWrapper<qdp_base::qobject_proxy_t>());
      // The struct is read into a proxy object because its real type is not known here. false
      // tells the reader that the prefix is already consumed or belongs to the enclosing
      // container.
      int r = qds_unpack(wrapper->get_reference(), in, len, nullptr, false);
      if (r >= 0) value = Any(static_cast<Object*>(wrapper.get()));
      return r;
    }
    case QDS_TYPE_DICT:
      return unpack_any_dict_payload(value, in, len, level);
    case QDS_TYPE_ANY:
      if (len <= 0) return kShort;
      return unpack_any(value, in, len, level + 1);
    default:
      return refuse_payload(type);
  }
}

// The value of a prefix without payload.
Any zero_length_value(uint8_t p) {
  if (qds_prefix_type(p) == QDS_TYPE_CONST) {
    int hi = p >> 4;
    if (hi == QDS_CONST_TRUE) return Any(true);
    if (hi == QDS_CONST_FALSE) return Any(false);
    return Any(static_cast<int64_t>(hi == QDS_CONST_MINUS_ONE ? -1 : hi), false);
  }
  switch (p) {
    case 0x83:
    case 0x84:
    case 0xA3:
    case 0xA4:
      return Any(0.0);
    case 0x86:
      return Any("", size_t{0});
    case 0x87:
      return Any(static_cast<const uint8_t*>(nullptr), size_t{0});
    case 0x89:
      return Any::create_dict();
    case 0x8C:
      return kNull;
    // The empty prefixes without a case above read as the integer 0.
    default:
      return Any(int64_t{0}, false);
  }
}

// One tagged value at nesting level `level` (the outermost is 1).
int unpack_any(Any& value, const uint8_t* in, int len, int level) {
  if (len <= 0) return kShort;
  if (level > QDS_MAX_NESTING) return kSyntax;
  uint8_t p = in[0];
  uint8_t type = qds_prefix_type(p);
  uint8_t sub = qds_prefix_subtype(p);
  // An empty prefix with the array subtype is left for the branch below, which turns it into an
  // empty vector. Without that exception an empty list of strings would come back as a scalar.
  if (type == QDS_TYPE_CONST || (qds_prefix_empty(p) && sub != QDS_SUB_ARRAY)) {
    value = zero_length_value(p);
    return 1;
  }
  if (sub == QDS_SUB_SINGLE) {
    if (type == QDS_TYPE_ANY) {
      // An any wrapper adds nothing but a prefix, so the inner value is read in its place. It
      // still counts as a level, or a long run of wrappers would recurse without limit.
      int r = unpack_any(value, in + 1, len - 1, level + 1);
      return r < 0 ? r : 1 + r;
    }
    if (!any_payload_type(type)) return refuse_payload(type);
    int r = unpack_any_payload(value, type, p, in + 1, len - 1, level);
    return r < 0 ? r : 1 + r;
  }
  if (sub != QDS_SUB_ARRAY) {
    QLG_LOG(4, kFile, __LINE__, "qds_unpack_builtin: unsupport subtype %d", sub);
    return kSyntax;
  }
  if (qds_prefix_empty(p)) {
    value = Any::create_vector();
    return 1;
  }
  if (!any_payload_type(type)) return refuse_payload(type);
  uint64_t n = 0;
  int r = get_varuint(n, in + 1, len - 1);
  if (r < 0) return r;
  int pos = 1 + r;
  // Every element takes at least one byte: a larger count cannot be real.
  if (n > static_cast<uint64_t>(len - pos)) return kShort;
  // The elements are collected in a local vector and moved into value at the end. An error in one
  // of them therefore leaves value as it was.
  Any result = Any::create_vector();
  Any::vector_t& elements = result.vector();
  try {
    elements.resize(static_cast<size_t>(n), kNull);
  } catch (const std::exception&) {
    return kNoMem;
  }
  for (Any& element : elements) {
    if (type == QDS_TYPE_ANY) {
      if (pos >= len) return kShort;
      r = unpack_any(element, in + pos, len - pos, level + 1);
    } else {
      // Typed elements share the prefix of the array and have no byte of their own for it, so type
      // and prefix are handed down with each payload.
      r = unpack_any_payload(element, type, p, in + pos, len - pos, level + 1);
    }
    if (r < 0) return r;
    pos += r;
  }
  value = std::move(result);
  return pos;
}

}  // namespace

// The unnamed last argument has no effect: a dynamic value always carries its prefix, since its
// reader has no other way to learn the type.
int qds_pack_builtin(uint8_t* out, int room, const Any& value, qds_context_t*, bool) {
  return pack_any(out, room, value);
}

int qds_pack_builtin(uint8_t* out, int room, const std::vector<Any>& value, qds_context_t*, bool) {
  return pack_any_vector(out, room, value);
}

int qds_pack_builtin(uint8_t* out, int room, const std::map<Any, Any>& value, qds_context_t*, bool) {
  return pack_any_dict(out, room, value);
}

// The outermost value counts as level 1, the same as in qds_unpack_skip().
int qds_unpack_builtin(Any& value, const uint8_t* in, int length, qds_context_t*) {
  return unpack_any(value, in, length, 1);
}

}  // namespace qdp
}  // namespace qel
