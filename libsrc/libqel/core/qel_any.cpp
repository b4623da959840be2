// qel::Any: construction, copies, release, comparison, text and JSON forms. A value belongs to
// one thread at a time; the process-wide empty containers are made once and never written.
#include "qel/qel_any.h"

#include <arpa/inet.h>
#include <math.h>
#include <stdlib.h>

#include <limits>
#include <stdexcept>
#include <nlohmann/json.hpp>

#include "qel/qel_addr.h"
#include "qel/qel_dblock.h"
#include "qel/qel_object.h"
#include "qel/qel_string.h"

namespace qel {

namespace {

const char kFile[] = "libsrc/libqel/core/qel_any";

// Inline capacity of strings (bytes before the NUL) and arrays (bytes).
constexpr size_t kInlineStr = 17;
// Arrays carry no NUL, so they can use the whole 18 bytes of payload_ and len_lo_, for example two
// doubles (16 bytes) or nine 2-byte integers (18 bytes).
constexpr size_t kInlineArray = 18;

// Address and port as "a.b.c.d:port" or "v6text:port".
std::string address_text(const Any& v, const uint8_t* payload, uint16_t port) {
  // The port is passed through htons here, so Any has to hold it in host order. Any type other
  // than any_ipv4 is read as a 16-byte address, and a negative result from the formatter gives an
  // empty string.
  _qel_sockaddr_t addr;
  memset(&addr, 0, sizeof(addr));
  if (v.get_type() == Any::any_ipv4) {
    addr.sin.sin_family = AF_INET;
    addr.sin.sin_port = htons(port);
    memcpy(&addr.sin.sin_addr, payload, 4);
  } else {
    addr.sin6.sin6_family = AF_INET6;
    addr.sin6.sin6_port = htons(port);
    memcpy(&addr.sin6.sin6_addr, payload, 16);
  }
  char buf[64];
  const int n = qel_inet_ntoa(buf, sizeof(buf), &addr, true);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// NaN orders after every number, so that the order of doubles is total.
bool double_less(double a, double b) {
  // Two NaNs are not less than each other in either direction, so for ordering they count as
  // equivalent. A plain < would make NaN equivalent to every number and break sorted containers.
  if (isnan(a)) return false;
  if (isnan(b)) return true;
  return a < b;
}

}  // namespace

// Converts with saturation, because casting a double outside the int64 range is undefined
// behaviour. NaN gives 0, and fractions are cut towards zero, so -2.7 gives -2.
int64_t Any::_double_to_i64(double d) {
  if (isnan(d)) return 0;
  // 2^63 is exactly representable; everything at or above it does not fit.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  // Exactly -2^63 fits in an int64, so it passes this test and is cast normally.
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// The limit is 2^52 - 1 on both sides. 4503599627370495 converts exactly, while 4503599627370496
// becomes +infinity, which _double_to_i64 would turn into the largest int64.
double Any::_i64_to_double(int64_t v) {
  // Integers beyond 52 bits would not come back unchanged.
  if (v > 4503599627370495LL) return std::numeric_limits<double>::infinity();
  if (v < -4503599627370495LL) return -std::numeric_limits<double>::infinity();
  return static_cast<double>(v);
}

// A null data pointer counts as zero bytes whatever bytes says, so the result is an empty array.
// The value is cleared first because _assign_array sets just the fields its storage form needs.
Any::Any(const uint8_t* data, size_t bytes, _any_types tag, bool flag, int shiftbits) {
  _clear();
  _assign_array(data, data ? bytes : 0, tag, flag, shiftbits);
}

// Rebuilds an array from the descriptor byte that get_array_raw writes: bit 0 is the flag, bits 1
// to 4 the kind, bits 5 to 7 the shift. For example 0x62 has kind 1 and shift 3, a double array,
// and 0x41 has kind 0, shift 2 and the flag set, an integer array of 4-byte elements.
Any::Any(const uint8_t* data, size_t bytes, uint8_t descriptor) {
  _clear();
  const unsigned kind = (descriptor >> 1) & 0x0F;
  const int shiftbits = descriptor >> 5;
  _any_types tag = any_intarray;
  if (kind == 1) {
    if (shiftbits == 2) {
      tag = any_floatarray;
    } else if (shiftbits == 3) {
      tag = any_doublearray;
    } else {
      // A floating kind with any other element size is logged and then kept as an integer array
      // with the same shift.
      QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "false");
    }
  } else if (kind == 3) {
    // Kind 3 does not become an array: the data is ignored and the value is left as an any_int64.
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "false");
    data_.type_ = any_int64;
    return;
  } else if (kind != 0) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "false");
  }
  _assign_array(data, data ? bytes : 0, tag, (descriptor & 1) != 0, shiftbits);
}

Any::Any(const std::vector<bool>& v) {
  _clear();
  data_.type_ = any_boolarray;
  _set(new std::vector<bool>(v));
}

// The port shares len_lo_ with the tail of inline strings and arrays, which works because an
// address fills at most the 16 payload bytes.
Any::Any(const in_addr& a, uint16_t port) {
  _clear();
  data_.type_ = any_ipv4;
  memcpy(data_.payload_, &a, 4);
  data_.len_lo_ = port;
}

Any::Any(const in6_addr& a, uint16_t port) {
  _clear();
  data_.type_ = any_ipv6;
  memcpy(data_.payload_, &a, 16);
  data_.len_lo_ = port;
}

// The pointer is borrowed: _release has no case for any_pointer, so the pointed-to memory must be
// kept alive and freed by someone else.
Any::Any(const void* p) {
  _clear();
  data_.type_ = any_pointer;
  _set(p);
}

// Takes a reference of its own, which _release gives back with __decref. A null object is allowed
// and is not counted.
Any::Any(Object* o) {
  _clear();
  data_.type_ = any_object;
  _set(o);
  if (o) o->__addref();
}

void Any::_assign_owned(const Any& other) {
  // other may be owned by this value (an element of its vector or dictionary): copy it while
  // it still exists, then release the old value and take the copy's bytes.
  Any copy(other);
  // Releasing before the copy was made could destroy other itself, for example in v =
  // v.vector()[0].
  _release();
  memcpy(static_cast<void*>(&data_), &copy.data_, sizeof(data_));
  // The payload now belongs to this value. Clearing the copy makes it forget the pointer, or its
  // release would free the payload a second time.
  copy._clear();
}

// Expects data_ to hold the bytes of other already, so that an owning pointer is for the moment
// shared by both. Each case replaces it with a copy of its own or takes a reference; until that is
// done, releasing either value would break the other.
void Any::_copy_owned(const Any& other) {
  switch (data_.type_) {
    case any_dblock: {
      RefBlock* src = other._block();
      _set(src ? new RefBlock(*src) : nullptr);
      break;
    }
    case any_str:
    case any_intarray:
    case any_floatarray:
    case any_doublearray:
      // blockstore_ has to be tested before heap_, since a block-backed value has both bits set.
      // With neither bit set the text or array is inline and came over with the bytes of data_.
      if (data_.blockstore_) {
        RefBlock* src = other._block();
        _set(src ? new RefBlock(*src) : nullptr);
      } else if (data_.heap_) {
        // A string also copies its NUL. An array copies whole elements: 5 elements with shift 2
        // make 20 bytes, even if the source buffer was rounded up from 21 bytes to 24.
        const size_t bytes = data_.type_ == any_str ? _heap_count() + 1 : _heap_count() << data_.shiftbits_;
        void* buf = malloc(bytes);
        if (!buf) {
          QLG_LOG(5, kFile, __LINE__, "qel::Any cannot acquire %llu bytes for payload",
                  static_cast<unsigned long long>(bytes));
          const _any_types tag = get_type();
          const unsigned shiftbits = data_.shiftbits_, flag = data_.flag_;
          // data_ still holds the pointer that other owns, so it must be dropped here or both
          // values would free it. What remains is an empty value of the same type, and for arrays
          // the same element size and flag.
          _clear();
          data_.type_ = tag;
          if (tag != any_str) {
            data_.shiftbits_ = shiftbits;
            data_.flag_ = flag;
          }
          break;
        }
        memcpy(buf, other._get<const void*>(), bytes);
        _set(buf);
      }
      break;
    case any_boolarray:
      _set(new std::vector<bool>(*other._get<const std::vector<bool>*>()));
      break;
    case any_dict:
      _set(new dict_t(*other._get<const dict_t*>()));
      break;
    case any_vector:
      _set(new vector_t(*other._get<const vector_t*>()));
      break;
    case any_object: {
      Object* o = _get<Object*>();
      // Objects are shared, not cloned: the pointer is already in place and just the reference
      // count has to follow.
      if (o) o->__addref();
      break;
    }
    // The remaining types live entirely in the bytes of data_ or borrow their pointer, so nothing
    // is left to do.
    default:
      break;
  }
}

// Frees what the type tag and the storage bits say is owned, then clears the value so that a
// second release finds nothing. The tag and the payload must therefore agree at all times.
void Any::_release() {
  switch (data_.type_) {
    case any_dblock:
      delete _block();
      break;
    case any_str:
    case any_intarray:
    case any_floatarray:
    case any_doublearray:
      if (data_.blockstore_) {
        // A block-backed value also has heap_ set, so testing heap_ first would pass a RefBlock
        // made with new to free().
        delete _block();
      } else if (data_.heap_) {
        free(_get<void*>());
      }
      break;
    case any_boolarray:
      delete _get<std::vector<bool>*>();
      break;
    case any_dict:
      delete _get<dict_t*>();
      break;
    case any_vector:
      delete _get<vector_t*>();
      break;
    case any_object: {
      Object* o = _get<Object*>();
      if (o) o->__decref();
      break;
    }
    default:
      break;
  }
  _clear();
}

// Picks the storage by length: up to 17 bytes inline, up to ANY_STR_MAX_INLINE_LENGTH in a malloc
// buffer, and beyond that in a RefBlock. It expects a cleared value, because it neither releases
// an old payload nor resets the storage bits.
void Any::_assign_str(const char* s, size_t n) {
  data_.type_ = any_str;
  if (n > ANY_MAX_BLOCK_BYTES) {
    QLG_LOG(5, kFile, __LINE__, "qel::Any string length %llu exceeds limit %llu, truncating",
            static_cast<unsigned long long>(n), static_cast<unsigned long long>(ANY_MAX_BLOCK_BYTES));
    // The cut is made by bytes, so it can fall inside a multi-byte character.
    n = ANY_MAX_BLOCK_BYTES;
  }
  if (n <= kInlineStr) {
    // The first 18 bytes (payload_ and len_lo_) hold up to 17 bytes and the NUL.
    uint8_t* inline_bytes = reinterpret_cast<uint8_t*>(&data_);
    // The test lets s be null when n is 0, since memcpy must not be given a null pointer.
    if (n) memcpy(inline_bytes, s, n);
    inline_bytes[n] = 0;
    // The length goes into len_hi_ because a long inline text runs over len_lo_: with 17 bytes the
    // text takes bytes 0 to 16 and the NUL takes byte 17.
    data_.len_hi_ = static_cast<uint16_t>(n);
    return;
  }
  if (n <= ANY_STR_MAX_INLINE_LENGTH) {
    char* buf = static_cast<char*>(malloc(n + 1));
    if (!buf) {
      QLG_LOG(5, kFile, __LINE__, "qel::Any cannot acquire %llu bytes for payload",
              static_cast<unsigned long long>(n + 1));
      // The type is already any_str and heap_ is still unset, so the value stays an empty string
      // and its release frees nothing.
      return;
    }
    memcpy(buf, s, n);
    buf[n] = 0;
    _set(buf);
    _set_heap_count(n);
    // heap_ makes _release free the payload, so it is set after the buffer and its count are in
    // place.
    data_.heap_ = 1;
    return;
  }
  _blockstore_assign(reinterpret_cast<const uint8_t*>(s), n);
}

// Stores the bytes inline, in a malloc buffer or in a RefBlock, and expects a cleared value. An
// element is 1 << shiftbits bytes, so shifts 0 to 3 mean 1, 2, 4 or 8 bytes.
void Any::_assign_array(const uint8_t* data, size_t bytes, _any_types tag, bool flag, int shiftbits) {
  if (tag != any_intarray && tag != any_floatarray && tag != any_doublearray) {
    // Any other tag would make the release misread the payload.
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "is_array()");
    tag = any_intarray;
  }
  data_.type_ = tag;
  if (shiftbits < 0 || shiftbits > 3) {
    QLG_LOG(5, kFile, __LINE__, "qel::Any array shiftbits %d out of range, refusing", shiftbits);
    // Nothing has been stored yet, so a refused shift leaves an empty array of the given tag.
    return;
  }
  data_.shiftbits_ = static_cast<uint16_t>(shiftbits);
  data_.flag_ = flag ? 1 : 0;
  // A partial element at the end is not counted: 21 bytes with shift 2 give 5 elements.
  size_t count = bytes >> shiftbits;
  if (count > ANY_MAX_ELEMENT_COUNT) {
    if (bytes > ANY_MAX_BLOCK_BYTES) {
      // Shifting down and up again rounds the limit to whole elements, so the cut never splits
      // one.
      const size_t cut = (ANY_MAX_BLOCK_BYTES >> shiftbits) << shiftbits;
      QLG_LOG(5, kFile, __LINE__, "qel::Any array %llu bytes exceeds limit %llu, truncating",
              static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(ANY_MAX_BLOCK_BYTES));
      bytes = cut;
    }
    if (_blockstore_assign(data, bytes)) {
      // Elements are read in place, so the block's data must sit on a multiple of the element
      // size. For 8-byte elements the mask is 7, and the low three address bits must be zero.
      if ((reinterpret_cast<uintptr_t>(_array_ptr()) & ((static_cast<uintptr_t>(1) << shiftbits) - 1)) != 0)
        QLG_ASSERT_FAILED(__func__, kFile, __LINE__,
                          "((uintptr_t)_array_ptr() & (((uintptr_t)1 << shiftbits) - 1)) == 0");
    }
    return;
  }
  if (bytes > kInlineArray) {
    const size_t element = static_cast<size_t>(1) << shiftbits;
    // Rounds the buffer up to whole elements, which works because the element size is a power of
    // two: 21 bytes with shift 2 give (21 + 3) & ~3 = 24. The three extra bytes are zeroed below,
    // so no uninitialised memory is left in the buffer.
    const size_t rounded = (bytes + element - 1) & ~(element - 1);
    uint8_t* buf = static_cast<uint8_t*>(malloc(rounded));
    if (!buf) {
      QLG_LOG(5, kFile, __LINE__, "qel::Any cannot acquire %llu bytes for payload",
              static_cast<unsigned long long>(rounded));
      return;
    }
    memcpy(buf, data, bytes);
    memset(buf + bytes, 0, rounded - bytes);
    _set(buf);
    _set_heap_count(count);
    data_.heap_ = 1;
    return;
  }
  // Up to 18 bytes are written from the start of data_, running past payload_ into len_lo_. That
  // is why the element count is kept in len_hi_.
  if (bytes) memcpy(reinterpret_cast<uint8_t*>(&data_), data, bytes);
  data_.len_hi_ = static_cast<uint16_t>(count);
}

// Puts n bytes and a closing NUL into a new RefBlock owned by this value. On failure it returns
// false and leaves an empty value that keeps its type, with both storage bits clear so that a
// release frees nothing.
bool Any::_blockstore_assign(const uint8_t* data, size_t n) {
  RefBlock* block = new RefBlock();
  block->resize(n + 1);
  // The outcome of resize is judged by the space really present, which must also cover the NUL.
  if (block->space() < n + 1 || block->copy(data, n) != n) {
    QLG_LOG(5, kFile, __LINE__, "qel::Any cannot acquire %llu bytes for payload",
            static_cast<unsigned long long>(n + 1));
    delete block;
    data_.len_hi_ = 0;
    data_.len_lo_ = 0;
    data_.heap_ = 0;
    data_.blockstore_ = 0;
    memset(data_.payload_, 0, sizeof(data_.payload_));
    return false;
  }
  // The NUL after the bytes is written but not counted.
  block->wr_ptr_cow()[0] = 0;
  _set(block);
  // Both length fields stay zero because the block knows its own length, which _blockstore_bytes
  // asks for.
  data_.len_hi_ = 0;
  data_.len_lo_ = 0;
  data_.heap_ = 1;
  data_.blockstore_ = 1;
  return true;
}

// A missing block reads as an empty string, so callers get a pointer they can read up to its NUL.
const char* Any::_blockstore_data() const {
  RefBlock* block = _block();
  if (!block) return "";
  return reinterpret_cast<const char*>(block->rd_ptr());
}

size_t Any::_blockstore_bytes() const {
  RefBlock* block = _block();
  return block ? block->length() : 0;
}

// The container is made at once, even though it is empty. Copying and comparing dereference the
// pointer without a null test, so a value tagged any_dict or any_vector must have one.
Any Any::create_dict() {
  Any v;
  v.data_.type_ = any_dict;
  v._set(new dict_t());
  return v;
}

Any Any::create_vector() {
  Any v;
  v.data_.type_ = any_vector;
  v._set(new vector_t());
  return v;
}

Any Any::create_dblock() {
  Any v;
  v.data_.type_ = any_dblock;
  v._set(new RefBlock());
  return v;
}

// Turns milliseconds since 1970 into microseconds counted from a point 946684800 seconds later, so
// 946684800000 gives 0. If the multiplication or the subtraction overflows, the result is clamped
// to the int64 limit on the side of ms's sign.
Any Any::create_datetime_from_msec_from1970(int64_t ms) {
  int64_t us;
  if (__builtin_mul_overflow(ms, static_cast<int64_t>(1000), &us) ||
      __builtin_sub_overflow(us, static_cast<int64_t>(946684800000000LL), &us))
    us = ms < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return Any(us, true);
}

// Hands out a pointer into this value without copying, so it must not be used after the value is
// changed or destroyed. If this is not an array, the outputs are left untouched and a non-zero
// code is returned.
int Any::get_array_raw(const uint8_t*& data, size_t& bytes, uint8_t& descriptor) const {
  if (!is_array()) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "false");
    return static_cast<int>(0x81010006u);
  }
  data = _array_ptr();
  bytes = static_cast<size_t>(_array_count()) << data_.shiftbits_;
  const unsigned kind = data_.type_ == any_intarray ? 0 : 1;
  // This layout must stay in step with the constructor that takes a descriptor. A flagged integer
  // array with 4-byte elements gives 1 | 0 | 2 << 5 = 0x41.
  descriptor = static_cast<uint8_t>(data_.flag_ | kind << 1 | data_.shiftbits_ << 5);
  return 0;
}

// The empty containers are made on first use and never deleted, so references to them stay valid
// even while other static objects are being destroyed at exit.
const std::vector<bool>& Any::_empty_boolvec() {
  static const std::vector<bool>* empty = new std::vector<bool>();
  return *empty;
}

// One dictionary is shared by the whole process, so anything inserted through this reference would
// show up for every later caller.
Any::dict_t& Any::_empty_dict() {
  static dict_t* empty = new dict_t();
  return *empty;
}

const Any::dict_t& Any::_empty_const_dict() {
  static const dict_t* empty = new dict_t();
  return *empty;
}

Any::vector_t& Any::_empty_vector() {
  static vector_t* empty = new vector_t();
  return *empty;
}

const Any::vector_t& Any::_empty_const_vector() {
  static const vector_t* empty = new vector_t();
  return *empty;
}

// Compares payloads alone. The caller must have matched the types and the other head fields first:
// the port of an address and an array's flag and shift are not looked at here.
bool Any::_equal_same_head(const Any& other) const {
  const _any_data& a = data_;
  const _any_data& b = other.data_;
  switch (a.type_) {
    case any_int64:
    case any_boolean:
    case any_datetime:
    case any_pointer:
    case any_object:
      return _get<int64_t>() == other._get<int64_t>();
    case any_double:
      // NaN is unequal even to itself here, although the ordering treats two NaNs as equivalent.
      return _get<double>() == other._get<double>();
    case any_ipv4:
      return memcmp(a.payload_, b.payload_, 4) == 0;
    case any_ipv6:
      return memcmp(a.payload_, b.payload_, 16) == 0;
    case any_vexo:
      return _get<uint64_t>(8) == other._get<uint64_t>(8) && _get<double>() == other._get<double>() &&
             a.subtype_ == b.subtype_;
    case any_dblock: {
      const RefBlock* x = _block();
      const RefBlock* y = other._block();
      // Two missing blocks are equal; a missing block never equals a present one.
      if (!x || !y) return x == y;
      return *x == *y;
    }
    case any_intarray:
    case any_floatarray:
    case any_doublearray: {
      const uint32_t n = _array_count();
      if (n != other._array_count()) return false;
      const size_t bytes = static_cast<size_t>(n) << a.shiftbits_;
      // Floating arrays are compared by bytes, unlike single doubles: NaNs with the same bits
      // match, and 0.0 differs from -0.0.
      return bytes == 0 || memcmp(_array_ptr(), other._array_ptr(), bytes) == 0;
    }
    case any_str: {
      const size_t n = _str_len();
      return n == other._str_len() && (n == 0 || memcmp(_str_ptr(), other._str_ptr(), n) == 0);
    }
    case any_boolarray:
      return *_get<const std::vector<bool>*>() == *other._get<const std::vector<bool>*>();
    case any_dict:
      return *_get<const dict_t*>() == *other._get<const dict_t*>();
    case any_vector:
      return *_get<const vector_t*>() == *other._get<const vector_t*>();
    default:
      return false;
  }
}

// Gives a consistent order for keys, not a natural one for readers. Both values must be of the
// same kind, because the payload of other is read by this value's type.
bool Any::_less_same_kind(const Any& other) const {
  const _any_data& a = data_;
  const _any_data& b = other.data_;
  switch (a.type_) {
    case any_int64:
    case any_boolean:
    case any_datetime:
      return _get<int64_t>() < other._get<int64_t>();
    case any_double:
      return double_less(_get<double>(), other._get<double>());
    case any_ipv4: {
      const uint32_t x = _get<uint32_t>(), y = other._get<uint32_t>();
      if (x != y) return x < y;
      return a.len_lo_ < b.len_lo_;
    }
    case any_ipv6:
      // Unlike IPv4, the port decides first and the address second.
      if (a.len_lo_ != b.len_lo_) return a.len_lo_ < b.len_lo_;
      return memcmp(a.payload_, b.payload_, 16) < 0;
    case any_vexo: {
      const uint64_t x = _get<uint64_t>(8), y = other._get<uint64_t>(8);
      if (x != y) return x < y;
      const double u = _get<double>(), v = other._get<double>();
      if (double_less(u, v)) return true;
      if (double_less(v, u)) return false;
      return a.subtype_ < b.subtype_;
    }
    case any_dblock:
    case any_pointer:
    case any_object:
      // These are ordered by address, so the order can differ from one run to the next.
      return _get<uintptr_t>() < other._get<uintptr_t>();
    case any_intarray:
    case any_floatarray:
    case any_doublearray: {
      const uint32_t n = _array_count(), m = other._array_count();
      if (n != m) return n < m;
      const size_t bytes = static_cast<size_t>(n) << a.shiftbits_;
      // After the count, raw bytes decide, which is not numeric order. As little-endian 2-byte
      // integers, 256 (00 01) sorts before 1 (01 00).
      const int c = bytes ? memcmp(_array_ptr(), other._array_ptr(), bytes) : 0;
      if (c != 0) return c < 0;
      // Arrays that differ only in the flag are unequal, so they must not be one key.
      return a.flag_ < b.flag_;
    }
    case any_str: {
      const size_t n = _str_len(), m = other._str_len();
      // The shorter string comes first whatever its text, so "b" sorts before "aa" and a
      // dictionary does not iterate alphabetically.
      if (n != m) return n < m;
      return n != 0 && memcmp(_str_ptr(), other._str_ptr(), n) < 0;
    }
    case any_boolarray:
      return *_get<const std::vector<bool>*>() < *other._get<const std::vector<bool>*>();
    case any_dict:
    case any_vector:
      // Not the containers' own <: it asks each pair both ways round, and nested keys made
      // the cost grow exponentially with the depth.
      return _compare(other) < 0;
    default:
      QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "false");
      return false;
  }
}

// Three-way comparison that returns -1, 0 or 1 and settles two containers in a single walk. It
// recurses once for each level of nesting.
int Any::_compare(const Any& other) const {
  const bool same_kind = ((_tag_word() ^ other._tag_word()) & kKindBits) == 0;
  if (same_kind && data_.type_ == any_dict) {
    const dict_t& x = *_get<const dict_t*>();
    const dict_t& y = *other._get<const dict_t*>();
    dict_t::const_iterator i = x.begin(), j = y.begin();
    for (; i != x.end() && j != y.end(); ++i, ++j) {
      int c = i->first._compare(j->first);
      // The value counts only when the keys are equivalent, so the first differing pair decides.
      if (c == 0) c = i->second._compare(j->second);
      if (c != 0) return c;
    }
    // With all shared entries equal, the dictionary that ends first is the smaller one.
    return (j != y.end()) ? -1 : (i != x.end()) ? 1 : 0;
  }
  if (same_kind && data_.type_ == any_vector) {
    const vector_t& x = *_get<const vector_t*>();
    const vector_t& y = *other._get<const vector_t*>();
    const size_t n = x.size() < y.size() ? x.size() : y.size();
    for (size_t k = 0; k < n; ++k) {
      const int c = x[k]._compare(y[k]);
      if (c != 0) return c;
    }
    return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
  }
  // Every other pair is decided without descending into containers, so asking < both ways
  // costs at most twice one comparison.
  if (*this < other) return -1;
  // 0 means that neither is less, which also holds for two NaNs even though == calls them unequal.
  return other < *this ? 1 : 0;
}

std::string Any::to_string() const {
  switch (data_.type_) {
    case any_int64:
      return qel_string_format(64, "%lld", static_cast<long long>(_get<int64_t>()));
    case any_double:
      // Six decimals are kept, so 0.1234561 and 0.1234562 give the same text. Dictionary keys
      // written as JSON go through here as well.
      return qel_string_format(64, "%f", _get<double>());
    case any_ipv4:
    case any_ipv6:
      return address_text(*this, data_.payload_, data_.len_lo_);
    case any_boolean:
      return _get<int64_t>() ? "true" : "false";
    case any_vexo:
      return qel_string_format(128, "VEXO Real: time_quality=%llu, value=%f, subtype=%u",
                         static_cast<unsigned long long>(_get<uint64_t>(8)), _get<double>(),
                         static_cast<unsigned>(data_.subtype_));
    case any_dblock:
      return "dblock";
    case any_intarray:
    case any_floatarray:
    case any_doublearray:
      return "array";
    case any_str:
      // The explicit length keeps NUL bytes inside the text, where a plain C string would stop.
      return std::string(str(), strlen());
    case any_dict:
      return "dict";
    case any_vector:
      return "vector";
    case any_pointer:
      return qel_string_format(64, "%p", _get<const void*>());
    case any_object:
      return "object";
    default:
      QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "false");
      return std::string();
  }
}

// ---- JSON form ----

namespace {

using json = nlohmann::json;

// Recurses once per nested container. Types without a case, such as datetimes, addresses and raw
// arrays, become null, so they do not survive a round trip.
json _any_to_json(const Any& v) {
  switch (v.get_type()) {
    case Any::any_double:
      // JSON has no NaN or infinity, and the library's dump writes them as null.
      return json(v.dbl());
    case Any::any_int64:
      return json(v.i64());
    case Any::any_boolean:
      return json(v.boolean());
    case Any::any_str:
      return json(std::string(v.str(), v.strlen()));
    case Any::any_vector: {
      json out = json::array();
      for (const Any& e : v.vector()) out.push_back(_any_to_json(e));
      return out;
    }
    case Any::any_dict: {
      // Keys whose texts collide: the later key in key order wins.
      json out = json::object();
      for (const auto& entry : v.dict()) out[entry.first.to_string()] = _any_to_json(entry.second);
      return out;
    }
    default:
      return json(nullptr);
  }
}

Any _json_to_any(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
      // JSON null comes back as the integer 0, so it cannot be told from a real 0 afterwards.
      return Any(0);
    case json::value_t::boolean:
      return Any(j.get<bool>());
    case json::value_t::number_float:
      return Any(j.get<double>());
    case json::value_t::number_integer:
      return Any(j.get<int64_t>(), false);
    // The parser gives non-negative integers this type, so an ordinary 5 passes here too;
    // 18446744073709551615 becomes -1.
    case json::value_t::number_unsigned:
      // Above 2^63 - 1 the value wraps modulo 2^64 into the signed range.
      return Any(static_cast<int64_t>(j.get<uint64_t>()), false);
    case json::value_t::string:
      return Any(j.get_ref<const std::string&>());
    case json::value_t::array: {
      Any out = Any::create_vector();
      Any::vector_t& elements = out.vector();
      elements.reserve(j.size());
      for (const json& e : j) elements.push_back(_json_to_any(e));
      return out;
    }
    case json::value_t::object: {
      Any out = Any::create_dict();
      Any::dict_t& members = out.dict();
      // All keys come back as strings: a dictionary with the integer key 1 is written with "1" and
      // read back with the string key "1".
      for (auto it = j.begin(); it != j.end(); ++it) members.emplace(Any(it.key()), _json_to_any(it.value()));
      return out;
    }
    default:
      return Any(0);
  }
}

}  // namespace

// An indent of -1 gives a single line, 4 the pretty form.
std::string Any::toJsonString(bool pretty) const {
  // Text that is not valid UTF-8 is written with U+FFFD in place of the bad bytes.
  return _any_to_json(*this).dump(pretty ? 4 : -1, ' ', false, json::error_handler_t::replace);
}

// Does not report a parse failure: the whole text comes back as a string value. The inputs abc and
// "abc" (with quotes) therefore give the same result.
Any Any::fromJsonString(const std::string& text) {
  try {
    // The parser keeps its own stack, but the conversion recurses once per level: containers
    // beyond the cap are refused while parsing, before anything deep is built.
    json::parser_callback_t depth_cap = [](int depth, json::parse_event_t event, json&) {
      // The outermost container starts at depth 0, so ANY_MAX_READ_DEPTH nested containers are
      // accepted and one more is refused. The exception is caught below, so text that is too deep
      // also comes back as a string.
      if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
          depth >= ANY_MAX_READ_DEPTH)
        throw std::length_error("nesting deeper than " + std::to_string(ANY_MAX_READ_DEPTH) + " levels");
      // Returning true keeps the element; false would make the parser drop it from the result.
      return true;
    };
    return _json_to_any(json::parse(text, depth_cap, true, false));
  } catch (const std::exception& e) {
    if (qlg_getlevel() == 0)
      qlg_logv(0, __func__, kFile, __LINE__, "fromJsonString parse json string failed:%s , exception:%s",
               text.c_str(), e.what());
    return Any(text);
  }
}

}  // namespace qel
