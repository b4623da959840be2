// qel::Any: the framework's 24-byte tagged value. A value is not safe for concurrent change;
// distinct copies are independent (they share only block-held bytes, never written through a
// value, and counted objects, whose counts are atomic).
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "qel/qel_log.h"

// The index of the highest set bit of v (0 for 0 and 1): the base-2 logarithm of an element size.
inline unsigned qel_bits_msb_index(unsigned long v) {
  return v > 1 ? static_cast<unsigned>(63 - __builtin_clzl(v)) : 0u;
}

namespace qel {

class Object;
class RefBlock;

// Longest string, and largest element count, held in a heap buffer of the value's own.
constexpr size_t ANY_STR_MAX_INLINE_LENGTH = 4194303;
constexpr size_t ANY_MAX_ELEMENT_COUNT = 4194303;
// Deepest nesting of vectors and dictionaries that the readers of outside bytes accept
// (Any::fromJsonString, BsonView::as_any): deeper input is refused like other malformed input,
// so no reader recursion grows with the input. Values built in memory are not limited.
constexpr int ANY_MAX_READ_DEPTH = 256;
// Most bytes a block store holds; longer strings and arrays are cut.
constexpr size_t ANY_MAX_BLOCK_BYTES = 2147483647;

// A failed accessor check: logged at level 5 against this header, then the default is returned.
#define QEL_ANY_REQUIRE(cond, def)                                              \
  do {                                                                          \
    if (!(cond)) {                                                              \
      QLG_ASSERT_FAILED(__func__, "include/qel/qel_any", __LINE__, #cond);      \
      return def;                                                               \
    }                                                                           \
  } while (0)

// Small strings (up to 17 bytes) and arrays (up to 18 bytes) live inside the value, longer ones
// in a buffer the value owns, very long ones in a RefBlock shared between copies. Containers and
// the Boolean vector are owned and deep-copied; an any_object value holds one reference.
// An accessor called on the wrong tag logs its check and returns a default.
class Any {
 public:
  enum _any_types {
    any_int64 = 0,
    any_double = 1,
    any_ipv4 = 2,
    any_ipv6 = 3,
    any_datetime = 4,  // microseconds since 2000-01-01 00:00:00 UTC
    any_boolean = 5,
    any_vexo = 6,  // double, quality << 48 | milliseconds since 2000, 16-bit subtype
    any_dblock = 12,
    any_intarray = 13,
    any_floatarray = 14,
    any_doublearray = 15,
    any_str = 16,
    any_boolarray = 17,
    any_dict = 18,
    any_vector = 19,
    any_pointer = 30,
    any_object = 31,
  };

  using dict_t = std::map<Any, Any>;
  using vector_t = std::vector<Any>;

  // The scalar constructors and the copy of an unowned value are inline: values are built and
  // copied in the hot loops of linked programs.
  Any(int v) : Any(any_int64, static_cast<int64_t>(v)) {}
  Any(int64_t v, bool is_datetime) : Any(is_datetime ? any_datetime : any_int64, v) {}
  Any(double v) : Any(any_double, v) {}
  Any(bool b) : Any(any_boolean, static_cast<int64_t>(b ? 1 : 0)) {}
  // The real value; timestamp in microseconds since 2000-01-01 UTC, kept in whole milliseconds.
  // A negative timestamp is kept as 0 and one beyond 48 bits of milliseconds is masked, so the
  // quality byte is never touched by the time.
  Any(double value, uint8_t quality, int64_t timestamp, uint16_t subtype) {
    int64_t ms = timestamp / 1000;
    if (ms < 0) ms = 0;
    uint64_t v;
    memcpy(&v, &value, sizeof(v));
    // subtype_ is bytes 18 and 19, the tag word bytes 22 and 23.
    _store_words(v, static_cast<uint64_t>(quality) << 48 | (static_cast<uint64_t>(ms) & kVexoTimeMask),
                 static_cast<uint64_t>(subtype) << 16 | static_cast<uint64_t>(_tag_bits(any_vexo, 0)) << 48);
  }
  Any(const char* s, size_t n) { _init_str(s, s ? n : 0); }
  Any(const char* s) { _init_str(s, s ? ::strlen(s) : 0); }
  Any(const std::string& s) { _init_str(s.data(), s.size()); }
  Any(const uint8_t* data, size_t bytes, _any_types tag, bool flag, int shiftbits);
  // descriptor: bit 0 the flag, bits 1-4 the kind (0 integers, 1 floating), bits 5-7 shiftbits.
  Any(const uint8_t* data, size_t bytes, uint8_t descriptor);
  template <class T>
  Any(const T* data, size_t n)
      : Any(reinterpret_cast<const uint8_t*>(data), n * sizeof(T), _to_type<T>(), false,
            static_cast<int>(qel_bits_msb_index(sizeof(T)))) {}
  Any(const std::vector<bool>& v);
  Any(const in_addr& a, uint16_t port);
  Any(const in6_addr& a, uint16_t port);
  Any(const void* p);
  Any(Object* o);

  Any(const Any& other) {
    memcpy(static_cast<void*>(&data_), &other.data_, sizeof(data_));
    if (_owns()) _copy_owned(other);
  }
  Any(Any&& other) noexcept {
    memcpy(static_cast<void*>(&data_), &other.data_, sizeof(data_));
    other._clear();
  }
  Any& operator=(const Any& other) {
    if (this == &other) return *this;
    if (!_owns() && !other._owns()) {
      memcpy(static_cast<void*>(&data_), &other.data_, sizeof(data_));
    } else {
      _assign_owned(other);
    }
    return *this;
  }
  ~Any() {
    if (_owns()) _release();
  }

  static Any create_dict();
  static Any create_vector();
  static Any create_dblock();
  static Any create_datetime_from_msec_from1970(int64_t ms);

  template <class T>
  static constexpr _any_types _to_type();

  _any_types get_type() const { return static_cast<_any_types>(data_.type_); }
  bool is_i64() const { return data_.type_ == any_int64; }
  bool is_double() const { return data_.type_ == any_double; }
  bool is_str() const { return data_.type_ == any_str; }
  bool is_string() const { return data_.type_ == any_str; }
  bool is_boolean() const { return data_.type_ == any_boolean; }
  bool is_datetime() const { return data_.type_ == any_datetime; }
  bool is_vexo() const { return data_.type_ == any_vexo; }
  bool is_array() const {
    return data_.type_ == any_intarray || data_.type_ == any_floatarray ||
           data_.type_ == any_doublearray;
  }
  bool is_boolvec() const { return data_.type_ == any_boolarray; }
  bool is_dict() const { return data_.type_ == any_dict; }
  bool is_vector() const { return data_.type_ == any_vector; }
  bool is_object() const { return data_.type_ == any_object; }
  bool is_none() const { return data_.type_ == any_pointer && _get<const void*>() == nullptr; }

  int64_t i64() const {
    QEL_ANY_REQUIRE(data_.type_ == any_int64 || data_.type_ == any_boolean, 0);
    return _get<int64_t>();
  }
  // Doubles are truncated toward zero; NaN gives 0 and values beyond int64 are clamped.
  int64_t i64ordouble() const {
    QEL_ANY_REQUIRE(data_.type_ == any_int64 || data_.type_ == any_double || data_.type_ == any_vexo, 0);
    if (data_.type_ == any_int64) return _get<int64_t>();
    return _double_to_i64(_get<double>());
  }
  double dbl() const {
    QEL_ANY_REQUIRE(data_.type_ == any_double || data_.type_ == any_int64 || data_.type_ == any_boolean || data_.type_ == any_vexo, 0.0);
    if (data_.type_ == any_double || data_.type_ == any_vexo) return _get<double>();
    return _i64_to_double(_get<int64_t>());
  }
  bool boolean() const {
    if (!(data_.type_ == any_boolean))
      QLG_ASSERT_FAILED(__func__, "include/qel/qel_any", __LINE__, "data_.type_ == any_boolean");
    return _get<int64_t>() != 0;
  }
  int64_t datetime() const {
    if (!(data_.type_ == any_datetime))
      QLG_ASSERT_FAILED(__func__, "include/qel/qel_any", __LINE__, "data_.type_ == any_datetime");
    return _get<int64_t>();
  }
  const char* str() const {
    QEL_ANY_REQUIRE(data_.type_ == any_str, nullptr);
    return _str_ptr();
  }
  size_t strlen() const {
    QEL_ANY_REQUIRE(data_.type_ == any_str, 0);
    return _str_len();
  }
  uint32_t arraylen() const {
    QEL_ANY_REQUIRE(is_array(), 0);
    return _array_count();
  }
  template <class T>
  const T* array() const {
    QEL_ANY_REQUIRE(data_.type_ == _to_type<T>() && sizeof(T) == (1ull << data_.shiftbits_), nullptr);
    return reinterpret_cast<const T*>(_array_ptr());
  }
  // Arrays: data, bytes = count << shiftbits and the descriptor; returns 0. Other tags return
  // 0x81010006 and leave the outputs untouched.
  int get_array_raw(const uint8_t*& data, size_t& bytes, uint8_t& descriptor) const;

  // On the wrong tag these return process-wide empty containers that nobody may write to.
  const std::vector<bool>& boolvec() const {
    QEL_ANY_REQUIRE(data_.type_ == any_boolarray, _empty_boolvec());
    return *_get<const std::vector<bool>*>();
  }
  dict_t& dict() {
    QEL_ANY_REQUIRE(data_.type_ == any_dict, _empty_dict());
    return *_get<dict_t*>();
  }
  const dict_t& dict() const {
    QEL_ANY_REQUIRE(data_.type_ == any_dict, _empty_const_dict());
    return *_get<const dict_t*>();
  }
  vector_t& vector() {
    QEL_ANY_REQUIRE(data_.type_ == any_vector, _empty_vector());
    return *_get<vector_t*>();
  }
  const vector_t& vector() const {
    QEL_ANY_REQUIRE(data_.type_ == any_vector, _empty_const_vector());
    return *_get<const vector_t*>();
  }

  Object* object() const {
    QEL_ANY_REQUIRE(data_.type_ == any_object, nullptr);
    return _get<Object*>();
  }

  double get_vexo_value() const {
    QEL_ANY_REQUIRE(data_.type_ == any_vexo, 0.0);
    return _get<double>();
  }
  uint8_t get_vexo_quality() const {
    QEL_ANY_REQUIRE(data_.type_ == any_vexo, 0);
    return static_cast<uint8_t>(_get<uint64_t>(8) >> 48);
  }
  // Microseconds since 2000-01-01 UTC, at millisecond precision.
  int64_t get_vexo_timestamp() const {
    QEL_ANY_REQUIRE(data_.type_ == any_vexo, 0);
    return static_cast<int64_t>(_get<uint64_t>(8) & kVexoTimeMask) * 1000;
  }
  uint64_t get_vexo_time_quality() const {
    QEL_ANY_REQUIRE(data_.type_ == any_vexo, 0);
    return _get<uint64_t>(8);
  }
  uint16_t subtype_indicate() const { return data_.subtype_; }

  // Equality and the key order of dictionaries. The order is a strict weak order over every
  // value: tag, then element size, then inline before owned, then the payload (strings by
  // length first; NaN after every number; date-times by their time).
  // Numbers and inline strings, the common keys and values, are decided inline.
  bool operator==(const Any& other) const {
    // Tags, lengths and flags must all match; subtype_ counts only for reals (below).
    if (((_tail() ^ other._tail()) & _tail_mask()) != 0) return false;
    switch (data_.type_) {
      case any_int64:
      case any_boolean:
      case any_datetime:
        return _get<int64_t>() == other._get<int64_t>();
      case any_double:
        return _get<double>() == other._get<double>();
      case any_str:
        // Equal tails: the same length, storage and, inline, the same last two bytes.
        if (!data_.heap_) return _get<uint64_t>() == other._get<uint64_t>() && _get<uint64_t>(8) == other._get<uint64_t>(8);
        if (!data_.blockstore_) return _heap_bytes_equal(_get<const uint8_t*>(), other._get<const uint8_t*>(), _heap_count());
        break;
      default:
        break;
    }
    return _equal_same_head(other);
  }
  bool operator!=(const Any& other) const { return !(*this == other); }
  bool operator<(const Any& other) const {
    const _any_data& a = data_;
    const _any_data& b = other.data_;
    // Tag, then element size, then inline before owned: a difference in any of them decides.
    const uint16_t wa = _tag_word(), wb = other._tag_word();
    if (((wa ^ wb) & kKindBits) != 0) {
      const unsigned ka = static_cast<unsigned>(a.type_) << 4 | static_cast<unsigned>(a.shiftbits_) << 1 | a.heap_;
      const unsigned kb = static_cast<unsigned>(b.type_) << 4 | static_cast<unsigned>(b.shiftbits_) << 1 | b.heap_;
      return ka < kb;
    }
    switch (a.type_) {
      case any_int64:
      case any_boolean:
      case any_datetime:
        return _get<int64_t>() < other._get<int64_t>();
      case any_double: {
        // NaN orders after every number, so that the order of doubles is total.
        const double x = _get<double>(), y = other._get<double>();
        return (x < y) | ((y != y) & (x == x));
      }
      case any_str: {
        if (!a.heap_) {
          if (a.len_hi_ != b.len_hi_) return a.len_hi_ < b.len_hi_;
          // Both texts are zero-padded to 18 bytes: big-endian words order as memcmp does.
          const uint64_t x0 = __builtin_bswap64(_get<uint64_t>()), y0 = __builtin_bswap64(other._get<uint64_t>());
          if (x0 != y0) return x0 < y0;
          const uint64_t x1 = __builtin_bswap64(_get<uint64_t>(8)), y1 = __builtin_bswap64(other._get<uint64_t>(8));
          if (x1 != y1) return x1 < y1;
          return __builtin_bswap16(a.len_lo_) < __builtin_bswap16(b.len_lo_);
        }
        // A block store keeps its length in the block, not in the lengths of the value.
        if (!a.blockstore_ && !b.blockstore_) {
          const size_t n = _heap_count(), m = other._heap_count();
          if (n != m) return n < m;
          return _heap_bytes_less(_get<const uint8_t*>(), other._get<const uint8_t*>(), n);
        }
        break;
      }
      default:
        break;
    }
    return _less_same_kind(other);
  }

  std::string to_string() const;
  std::string toJsonString(bool pretty) const;
  // Text that is not JSON, or nests containers deeper than ANY_MAX_READ_DEPTH, gives Any(text).
  static Any fromJsonString(const std::string& text);

  // Start of the array's elements (block store, heap buffer or the inline bytes).
  const uint8_t* _array_ptr() const {
    if (data_.blockstore_) return reinterpret_cast<const uint8_t*>(_blockstore_data());
    if (data_.heap_) return _get<const uint8_t*>();
    return data_.payload_;
  }
  // The block store's bytes, or an empty text when it holds no RefBlock.
  const char* _blockstore_data() const;
  size_t _blockstore_bytes() const;
  // Puts n bytes and a NUL after them into a new block store; false (and an empty inline value
  // of the same tag) when the block cannot be had.
  bool _blockstore_assign(const uint8_t* data, size_t n);

 private:
  static constexpr uint64_t kVexoTimeMask = (1ull << 48) - 1;

  struct _any_data {
    alignas(8) uint8_t payload_[16];
    uint16_t len_lo_;
    uint16_t subtype_;
    uint16_t blockstore_ : 1;
    uint16_t : 15;
    uint16_t len_hi_ : 6;
    uint16_t type_ : 5;
    uint16_t shiftbits_ : 3;
    uint16_t flag_ : 1;
    uint16_t heap_ : 1;
  };

  Any() { _clear(); }
  // A scalar of tag t whose first eight payload bytes hold v; everything else is zero. The 24
  // bytes are put together as three words and stored whole: setting the tag's bit-field after
  // clearing would read the word back and write it again.
  template <class T>
  Any(_any_types t, T v) {
    uint64_t first = 0;
    memcpy(&first, &v, sizeof(T));
    _store_words(first, 0, static_cast<uint64_t>(_tag_bits(t, 0)) << 48);
  }
  // The 24 bytes as three little-endian words, each stored whole.
  void _store_words(uint64_t w0, uint64_t w1, uint64_t w2) {
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&data_);
    memcpy(bytes, &w0, sizeof(w0));
    memcpy(bytes + 8, &w1, sizeof(w1));
    memcpy(bytes + 16, &w2, sizeof(w2));
  }
  // The word of len_hi_ and type_ with shiftbits_, flag_ and heap_ 0.
  static constexpr uint16_t _tag_bits(_any_types t, unsigned len_hi) {
    return static_cast<uint16_t>(len_hi | static_cast<unsigned>(t) << 6);
  }
  void _clear() { memset(static_cast<void*>(&data_), 0, sizeof(data_)); }
  // Whether the payload is owned (a buffer, container, block or object reference): always for
  // the container, block and object tags, for strings and arrays only when not inline (a block
  // store is marked heap_ as well).
  bool _owns() const {
    constexpr uint32_t kAlways = 1u << any_dblock | 1u << any_boolarray | 1u << any_dict |
                                 1u << any_vector | 1u << any_object;
    constexpr uint32_t kWhenHeld = 1u << any_intarray | 1u << any_floatarray |
                                   1u << any_doublearray | 1u << any_str;
    const uint32_t bit = 1u << data_.type_;
    return (kAlways & bit) != 0 || ((kWhenHeld & bit) != 0 && data_.heap_);
  }
  // The last eight bytes (lengths, subtype and the tag word) and the mask of the fields that
  // equality compares among them: all but subtype_ and the unused bits.
  uint64_t _tail() const { return _get<uint64_t>(16); }
  static uint64_t _tail_mask() {
    _any_data d;
    memset(static_cast<void*>(&d), 0, sizeof(d));
    d.len_lo_ = 0xFFFF;
    d.blockstore_ = 1;
    d.len_hi_ = 0x3F;
    d.type_ = 0x1F;
    d.shiftbits_ = 7;
    d.flag_ = 1;
    d.heap_ = 1;
    uint64_t mask;
    memcpy(&mask, reinterpret_cast<const uint8_t*>(&d) + 16, sizeof(mask));
    return mask;
  }
  // The word of len_hi_, type_, shiftbits_, flag_ and heap_ (from its least significant bit), and
  // its bits that lead the order: type_, shiftbits_ and heap_.
  uint16_t _tag_word() const {
    uint16_t w;
    memcpy(&w, reinterpret_cast<const uint8_t*>(&data_) + 22, sizeof(w));
    return w;
  }
  static constexpr uint16_t kKindBits = 0x1F << 6 | 0x7 << 11 | 1u << 15;
  // GCC follows constant values into the heap branches of == and <, which they never take, and
  // warns there about reading a heap pointer made of inline bytes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
  static uint64_t _load64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    return v;
  }
#pragma GCC diagnostic pop
  // Bytes of two heap-held strings of one length n (n > 17, so at least one word): word by word
  // for the short texts that keys and tag names are, the last word overlapping its predecessor.
  static bool _heap_bytes_equal(const uint8_t* p, const uint8_t* q, size_t n) {
    if (n > 64) return memcmp(p, q, n) == 0;
    for (size_t i = 0; i + 8 < n; i += 8)
      if (_load64(p + i) != _load64(q + i)) return false;
    return _load64(p + n - 8) == _load64(q + n - 8);
  }
  // Whether p orders before q as unsigned bytes; both n bytes long, n > 17.
  static bool _heap_bytes_less(const uint8_t* p, const uint8_t* q, size_t n) {
    if (n > 64) return memcmp(p, q, n) < 0;
    for (size_t i = 0; i + 8 < n; i += 8) {
      const uint64_t x = _load64(p + i), y = _load64(q + i);
      if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
    }
    return __builtin_bswap64(_load64(p + n - 8)) < __builtin_bswap64(_load64(q + n - 8));
  }
  // The out-of-line halves of == and <: other has the same tail (==), or the same tag,
  // shiftbits_ and heap_ (<).
  bool _equal_same_head(const Any& other) const;
  bool _less_same_kind(const Any& other) const;
  // The order of < as -1, 0 (neither comes first) or 1. Two dictionaries or two vectors are
  // compared pair by pair and element by element, each visited once, so that a comparison costs
  // time linear in the size of the two values whatever their nesting.
  int _compare(const Any& other) const;
  // Inline strings are written here; longer ones go through _assign_str. Invariant: the bytes
  // of an inline string after its text, up to the 18th, are zero (comparison relies on it).
  void _init_str(const char* s, size_t n) {
    if (n > 17) {
      _clear();
      _assign_str(s, n);
      return;
    }
    // The first 18 bytes (payload_ and len_lo_) hold up to 17 bytes and the NUL; the tag word
    // is stored whole, not read back as setting its bit-fields would.
    _clear();
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&data_);
    if (n) memcpy(bytes, s, n);
    const uint16_t tag = _tag_bits(any_str, static_cast<unsigned>(n));
    memcpy(bytes + 22, &tag, sizeof(tag));
  }
  // The copy constructor's second half: deep-copies or shares what other owns.
  void _copy_owned(const Any& other);
  void _release();
  // Copies other before the held value is released, so other may live inside this value.
  void _assign_owned(const Any& other);
  void _assign_str(const char* s, size_t n);
  void _assign_array(const uint8_t* data, size_t bytes, _any_types tag, bool flag, int shiftbits);

  template <class T>
  T _get(size_t offset = 0) const {
    T v;
    memcpy(&v, data_.payload_ + offset, sizeof(T));
    return v;
  }
  template <class T>
  void _set(T v, size_t offset = 0) {
    memcpy(data_.payload_ + offset, &v, sizeof(T));
  }
  size_t _heap_count() const { return static_cast<size_t>(data_.len_hi_) << 16 | data_.len_lo_; }
  void _set_heap_count(size_t n) {
    data_.len_lo_ = static_cast<uint16_t>(n & 0xFFFF);
    data_.len_hi_ = static_cast<uint16_t>((n >> 16) & 0x3F);
  }
  uint32_t _array_count() const {
    if (data_.blockstore_) return static_cast<uint32_t>(_blockstore_bytes() >> data_.shiftbits_);
    if (data_.heap_) return static_cast<uint32_t>(_heap_count());
    return data_.len_hi_;
  }
  // REQUIRES: the tag is any_str.
  const char* _str_ptr() const {
    if (!data_.heap_) return reinterpret_cast<const char*>(data_.payload_);
    if (data_.blockstore_) return _blockstore_data();
    return _get<const char*>();
  }
  size_t _str_len() const {
    if (!data_.heap_) return data_.len_hi_;
    if (data_.blockstore_) return _blockstore_bytes();
    return _heap_count();
  }
  RefBlock* _block() const { return _get<RefBlock*>(); }

  // The empty containers handed out on the wrong tag: made on first use, never freed.
  static const std::vector<bool>& _empty_boolvec();
  static dict_t& _empty_dict();
  static const dict_t& _empty_const_dict();
  static vector_t& _empty_vector();
  static const vector_t& _empty_const_vector();
  static int64_t _double_to_i64(double d);
  static double _i64_to_double(int64_t v);

  _any_data data_;
};

template <>
constexpr Any::_any_types Any::_to_type<uint8_t>() { return any_intarray; }
template <>
constexpr Any::_any_types Any::_to_type<float>() { return any_floatarray; }
template <>
constexpr Any::_any_types Any::_to_type<double>() { return any_doublearray; }

static_assert(sizeof(Any) == 24, "qel::Any is 24 bytes");

}  // namespace qel

#undef QEL_ANY_REQUIRE
