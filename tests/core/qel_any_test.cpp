// qel::Any: layout, storage thresholds, copies, accessors, the real value, equality, order and
// text form.
#include "qel/qel_any.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "qel/qel_counter.h"
#include "qel/qel_log.h"
#include "qel/qel_object.h"
#include "support/log_capture.h"

namespace {

using qel::Any;

// The storage word of a value: bytes 20-21 hold the block-store bit, bytes 22-23 the length,
// tag and flags (len_hi_ bits 0-5, type_ 6-10, shiftbits_ 11-13, flag_ 14, heap_ 15).
struct Layout {
  // Low 16 bits of a heap-held length. Together with the six bits of len_hi they make 22 bits, so
  // 4194303 is the longest length the word can express, and one more element needs a block store.
  uint16_t len_lo;
  uint16_t subtype;
  unsigned blockstore;
  // For a value kept inline len_hi alone is the length, which is enough because inline lengths
  // stay at 18 or below.
  unsigned len_hi, type, shiftbits, flag, heap;
};

// Copies the object's bytes out with memcpy, so the private fields can be checked without friend
// access or alignment and aliasing trouble. The shifts mirror the bit positions listed above
// Layout, and a change to the bit-fields must be made in both places.
Layout layout_of(const Any& v) {
  uint8_t raw[24];
  memcpy(raw, static_cast<const void*>(&v), 24);
  Layout l;
  memcpy(&l.len_lo, raw + 16, 2);
  memcpy(&l.subtype, raw + 18, 2);
  uint16_t w1, w2;
  memcpy(&w1, raw + 20, 2);
  memcpy(&w2, raw + 22, 2);
  l.blockstore = w1 & 1;
  l.len_hi = w2 & 0x3F;
  l.type = (w2 >> 6) & 0x1F;
  l.shiftbits = (w2 >> 11) & 7;
  l.flag = (w2 >> 14) & 1;
  l.heap = (w2 >> 15) & 1;
  return l;
}

// Reads eight raw bytes at any offset up to 16, the last that stays within the 24 bytes.
uint64_t word_at(const Any& v, size_t offset) {
  uint64_t w;
  memcpy(&w, reinterpret_cast<const uint8_t*>(&v) + offset, 8);
  return w;
}

// The brace matches the end of the source location in a log line, and the quotes pin the whole
// expression, so a shorter condition can't match inside a longer one. The tests compare the text
// of the conditions, so rewording an assertion in Any means changing the expected string here too.
std::string check_line(const std::string& expr) { return "} assertion failed for '" + expr + "'"; }

// The text must be a valid dotted address, because inet_pton writes the result only when it can
// parse the input.
in_addr ipv4(const char* text) {
  in_addr a;
  inet_pton(AF_INET, text, &a);
  return a;
}

in6_addr ipv6(const char* text) {
  in6_addr a;
  inet_pton(AF_INET6, text, &a);
  return a;
}

// Reports its own destruction through a counter owned by the test. The counter has to be declared
// before any value that holds the object, so that it is still alive when the last reference goes.
class CountedObject : public qel::Object {
 public:
  explicit CountedObject(int* destroyed) : destroyed_(destroyed) {}
  ~CountedObject() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------- layout and tags

TEST(AnyLayout, TwentyFourBytesAllSetByEveryConstructor) {
  static_assert(sizeof(Any) == 24, "size");
  const uint8_t bytes[3] = {1, 2, 3};
  // Covers the constructors for scalars, inline and heap strings, arrays, bool vectors, addresses
  // and pointers. The makers are functions so that each case can be built twice, once over each
  // background.
  const std::vector<std::function<Any()>> makers = {
      [] { return Any(7); },
      [] { return Any(int64_t(-5), false); },
      [] { return Any(int64_t(5), true); },
      [] { return Any(1.25); },
      [] { return Any(true); },
      [] { return Any(1.0, 192, 1000, 3); },
      [] { return Any("abc"); },
      [] { return Any(std::string(40, 'x')); },
      [&] { return Any(bytes, 3); },
      [] { return Any(std::vector<bool>{true}); },
      [] { return Any(ipv4("10.1.2.3"), 1); },
      [] { return Any((const void*)nullptr); },
  };
  for (size_t i = 0; i < makers.size(); ++i) {
    // Build each value over bytes of 0xFF and over zero bytes: the results must match.
    alignas(Any) uint8_t ones[24], zeros[24];
    memset(ones, 0xFF, 24);
    memset(zeros, 0, 24);
    // The maker's result is built directly in the prepared buffer, so a byte that a constructor
    // left unset would still read 0xFF here and 0 in the other buffer.
    Any* a = new (ones) Any(makers[i]());
    Any* b = new (zeros) Any(makers[i]());
    Layout la = layout_of(*a), lb = layout_of(*b);
    // The last eight bytes hold length, subtype, tag and flags and no addresses, so they must
    // match in every case.
    EXPECT_EQ(0, memcmp(ones + 16, zeros + 16, 8)) << "case " << i;
    EXPECT_EQ(la.type, lb.type);
    // Heap strings and bool vectors refer to separate allocations in the two objects, so their
    // first 16 bytes may rightly differ. For the rest, the payload must match too, including the
    // unused tail of a short string such as "abc".
    if (!la.heap && la.type != Any::any_boolarray) {
      EXPECT_EQ(0, memcmp(ones, zeros, 16)) << "case " << i;
    }
    // Placement new has no automatic cleanup. Without these calls the heap-held cases would leak.
    a->~Any();
    b->~Any();
  }
}

TEST(AnyLayout, TagsAndNone) {
  struct Case {
    Any value;
    Any::_any_types tag;
    bool none;
  };
  const uint8_t u8[2] = {1, 2};
  const float f[2] = {1, 2};
  const double d[2] = {1, 2};
  int destroyed = 0;
  // Ownership passes to the value built from it in the table below. The inner scope ends that
  // table, which is what makes the count of one destruction checkable afterwards.
  CountedObject* obj = new CountedObject(&destroyed);
  {
    const Case cases[] = {
        {Any(0), Any::any_int64, false},
        {Any((const void*)nullptr), Any::any_pointer, true},
        {Any((const void*)&destroyed), Any::any_pointer, false},
        {Any(1.5), Any::any_double, false},
        {Any(false), Any::any_boolean, false},
        {Any(int64_t(1), true), Any::any_datetime, false},
        {Any(0.0, 0, 0, 0), Any::any_vexo, false},
        {Any(ipv4("1.2.3.4"), 0), Any::any_ipv4, false},
        {Any(ipv6("::1"), 0), Any::any_ipv6, false},
        {Any::create_dblock(), Any::any_dblock, false},
        {Any(u8, 2), Any::any_intarray, false},
        {Any(f, 2), Any::any_floatarray, false},
        {Any(d, 2), Any::any_doublearray, false},
        {Any("s"), Any::any_str, false},
        {Any(std::vector<bool>{}), Any::any_boolarray, false},
        {Any::create_dict(), Any::any_dict, false},
        {Any::create_vector(), Any::any_vector, false},
        {Any(static_cast<qel::Object*>(obj)), Any::any_object, false},
        {Any(static_cast<qel::Object*>(nullptr)), Any::any_object, false},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(c.tag, c.value.get_type());
      // Only the null plain pointer counts as none. Zero, false, empty containers and even a null
      // Object pointer do not.
      EXPECT_EQ(c.none, c.value.is_none()) << c.tag;
      EXPECT_EQ(c.tag == Any::any_str, c.value.is_str() && c.value.is_string());
      // This depends on the order of the tag enum: the array tags must stay together between
      // any_intarray and any_doublearray, with no other kind put among them.
      EXPECT_EQ(c.tag >= Any::any_intarray && c.tag <= Any::any_doublearray, c.value.is_array());
    }
  }
  EXPECT_EQ(1, destroyed);
}

// ---------------------------------------------------------------- strings

TEST(AnyString, StorageByLength) {
  struct Case {
    size_t n;
    unsigned heap, blockstore;
  };
  // The lengths sit on both sides of each threshold. 17 characters and their terminator fill the
  // 18 inline bytes, 18 characters go to the heap, and 4194304 characters go to a block store,
  // which sets the heap bit as well as its own.
  const Case cases[] = {{0, 0, 0},       {1, 0, 0},       {17, 0, 0},      {18, 1, 0},
                        {1000, 1, 0},    {4194303, 1, 0}, {4194304, 1, 1}, {5000000, 1, 1}};
  for (const Case& c : cases) {
    std::string text(c.n, '\0');
    for (size_t i = 0; i < c.n; ++i) text[i] = static_cast<char>('a' + i % 26);
    Any v(text);
    Layout l = layout_of(v);
    EXPECT_EQ(c.heap, l.heap) << c.n;
    EXPECT_EQ(c.blockstore, l.blockstore) << c.n;
    if (!c.heap) {
      EXPECT_EQ(c.n, l.len_hi);
    }
    if (c.heap && !c.blockstore) {
      // For 1000 characters len_hi is 0 and len_lo is 1000. For 4194303 they are 63 and 65535,
      // since 63 * 65536 + 65535 = 4194303. Block stores are left out because their length is not
      // kept in the word.
      EXPECT_EQ(c.n, static_cast<size_t>(l.len_hi) << 16 | l.len_lo);
    }
    ASSERT_EQ(c.n, v.strlen());
    EXPECT_EQ(0, memcmp(v.str(), text.data(), c.n)) << c.n;
    // The terminator must be there in all three kinds of storage, so str() can be passed to code
    // that expects a C string.
    EXPECT_EQ('\0', v.str()[c.n]) << c.n;
    EXPECT_EQ(text, v.to_string().substr(0, c.n));
  }
}

TEST(AnyString, EmbeddedNulAndConstructorForms) {
  Any a("ab\0cd", 5);
  EXPECT_EQ(5u, a.strlen());
  EXPECT_EQ(std::string("ab\0cd", 5), a.to_string());
  // Without a length the text ends at its first NUL, so "ab\0cd" becomes "ab". Passing the length,
  // as above, keeps all five bytes.
  EXPECT_EQ(Any("ab"), Any("ab\0cd"));
  EXPECT_EQ(Any(std::string("xyz")), Any("xyz", 3));
  // A null text is an empty string rather than a crash.
  EXPECT_EQ(0u, Any(static_cast<const char*>(nullptr)).strlen());
  // A null pointer wins over the given length: the claimed 10 characters must not be read.
  EXPECT_EQ(0u, Any(static_cast<const char*>(nullptr), 10).strlen());
}

TEST(AnyString, CopiesOfHeapStringsAreDeepAndBlockStoresShare) {
  Any heap(std::string(100, 'h'));
  Any heap_copy(heap);
  // This compares addresses, not text. Two heap strings with one buffer would both free it.
  EXPECT_NE(heap.str(), heap_copy.str());
  EXPECT_EQ(heap, heap_copy);

  Any big(std::string(4194304, 'b'));
  Any big_copy(big);
  EXPECT_EQ(big.str(), big_copy.str());  // one block, shared
  EXPECT_EQ(big, big_copy);
  Any big_assigned(0);
  big_assigned = big;
  EXPECT_EQ(big.str(), big_assigned.str());
  big = Any(1);  // the copies keep the block alive
  EXPECT_EQ(4194304u, big_copy.strlen());
  EXPECT_EQ('b', big_copy.str()[4194303]);
}

// Live blocks taken by block stores: created minus destroyed under the counter "resize".
int64_t live_resize_blocks() {
  // A counter that has no row yet counts as zero blocks. Both totals are cast before the
  // subtraction so that the difference is signed.
  std::vector<qel::ObjectMonitor::object_stat> rows;
  qel::Singleton<qel::ObjectMonitor, qel::MutexNull>::instance()->get_objects("resize", rows);
  return rows.empty() ? 0 : int64_t(rows[0].created) - int64_t(rows[0].destroyed);
}

TEST(AnyString, BlockStoreTakesOnePoolBlockSharedByEveryCopy) {
  // The counter is shared by the whole process, so the test works with differences from this
  // starting point and not with absolute numbers.
  const int64_t before = live_resize_blocks();
  {
    Any a(std::string(4194304, 'q'));
    EXPECT_EQ(before + 1, live_resize_blocks());
    // Neither the three copies nor the assigned value may take a block of their own: the count
    // stays at one above the start with five values holding it.
    std::vector<Any> copies(3, a);
    Any assigned(1);
    assigned = a;
    EXPECT_EQ(before + 1, live_resize_blocks());
    a = Any(2);
    copies.clear();
    EXPECT_EQ(before + 1, live_resize_blocks());  // assigned still holds it
    EXPECT_EQ('q', assigned.str()[4194303]);
  }
  EXPECT_EQ(before, live_resize_blocks());
  // Heap-held strings and arrays take nothing from the pool.
  Any heap(std::string(qel::ANY_STR_MAX_INLINE_LENGTH, 'h'));
  // ANY_STR_MAX_INLINE_LENGTH is the last length before the block store, so this string lies on
  // the heap. It is not the limit of 17 characters kept within the value itself.
  EXPECT_EQ(before, live_resize_blocks());
}

// ---------------------------------------------------------------- arrays

TEST(AnyArray, StorageByBytes) {
  struct Case {
    Any::_any_types tag;
    int shiftbits;
    size_t count;
    unsigned heap, blockstore;
  };
  // Arrays have no terminator and can use all 18 inline bytes: 18 single bytes or 9 two-byte
  // elements stay inline, while 5 floats, 20 bytes, go to the heap.
  const Case cases[] = {
      {Any::any_intarray, 0, 0, 0, 0},        {Any::any_intarray, 0, 18, 0, 0},
      {Any::any_intarray, 0, 19, 1, 0},       {Any::any_floatarray, 2, 4, 0, 0},
      {Any::any_floatarray, 2, 5, 1, 0},      {Any::any_doublearray, 3, 2, 0, 0},
      {Any::any_doublearray, 3, 3, 1, 0},     {Any::any_intarray, 1, 9, 0, 0},
      {Any::any_intarray, 0, 4194303, 1, 0},  {Any::any_intarray, 0, 4194304, 1, 1},
      {Any::any_doublearray, 3, 4194304, 1, 1},
  };
  for (const Case& c : cases) {
    // shiftbits is the base-two logarithm of the element size. Three doubles give 3 << 3 = 24
    // bytes, and arraylen() has to turn that back into 3.
    const size_t bytes = c.count << c.shiftbits;
    std::vector<uint8_t> data(bytes);
    // Steps of 7 visit all 256 byte values before repeating, so data copied from a slightly wrong
    // offset won't compare equal.
    for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    Any v(data.data(), bytes, c.tag, false, c.shiftbits);
    Layout l = layout_of(v);
    EXPECT_EQ(c.tag, v.get_type());
    EXPECT_EQ(static_cast<unsigned>(c.shiftbits), l.shiftbits);
    EXPECT_EQ(c.heap, l.heap) << c.count;
    EXPECT_EQ(c.blockstore, l.blockstore) << c.count;
    EXPECT_EQ(c.count, v.arraylen());
    // An empty vector may have a null data pointer, which memcmp must not be given even for zero
    // bytes.
    EXPECT_TRUE(bytes == 0 || memcmp(v._array_ptr(), data.data(), bytes) == 0) << c.count;
    Any copy(v);
    EXPECT_EQ(v, copy);
    // Checked in both directions: copies of a block store must share the address, while inline and
    // heap copies must have their own.
    EXPECT_EQ(c.blockstore != 0, copy._array_ptr() == v._array_ptr()) << c.count;
  }
}

TEST(AnyArray, TypedAccessAndTemplateConstructors) {
  const float f[4] = {1.5f, -2.0f, 3.25f, 0.0f};
  const double d[3] = {1.0, 2.5, -3.5};
  const uint8_t u[3] = {0xFF, 0x01, 0x80};
  Any af(f, 4), ad(d, 3), au(u, 3);
  EXPECT_EQ(0u, layout_of(af).heap);  // 16 bytes inline
  EXPECT_EQ(1u, layout_of(ad).heap);  // 24 bytes owned
  ASSERT_NE(nullptr, af.array<float>());
  EXPECT_EQ(3.25f, af.array<float>()[2]);
  ASSERT_NE(nullptr, ad.array<double>());
  EXPECT_EQ(-3.5, ad.array<double>()[2]);
  ASSERT_NE(nullptr, au.array<uint8_t>());
  EXPECT_EQ(0x80, au.array<uint8_t>()[2]);

  vexo_test::LogCapture log;
  // A typed read must match both the tag and the element size. Here the array holds floats of 4
  // bytes and the request is for doubles of 8, so the result is null and the check is logged.
  EXPECT_EQ(nullptr, af.array<double>());
  EXPECT_EQ(1u, log.count(check_line("data_.type_ == _to_type<T>() && sizeof(T) == (1ull << data_.shiftbits_)")));
}

TEST(AnyArray, RawFormAndDescriptorRoundTrip) {
  const double d[3] = {1.0, 2.0, 3.0};
  Any a(d, 3);
  const uint8_t* data = nullptr;
  size_t bytes = 0;
  uint8_t desc = 0;
  ASSERT_EQ(0, a.get_array_raw(data, bytes, desc));
  EXPECT_EQ(24u, bytes);
  // The descriptor has the flag in bit 0, the kind above it and shiftbits in the top three bits.
  // For doubles that is 3 << 5 | 1 << 1 = 0x62.
  EXPECT_EQ(0x62, desc);
  EXPECT_EQ(a, Any(data, bytes, desc));

  const uint8_t raw[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Any flagged(raw, 8, Any::any_intarray, true, 1);
  ASSERT_EQ(0, flagged.get_array_raw(data, bytes, desc));
  EXPECT_EQ(0x21, desc);  // flag, kind 0, shiftbits 1
  Any rebuilt(data, bytes, desc);
  EXPECT_EQ(flagged, rebuilt);
  // The flag takes part in equality: the same bytes, tag and element size still differ when only
  // the flag does.
  EXPECT_NE(flagged, Any(raw, 8, Any::any_intarray, false, 1));
}

TEST(AnyArray, DescriptorKinds) {
  struct Case {
    uint8_t descriptor;
    Any::_any_types tag;
    unsigned shiftbits;
    bool logs_false;
  };
  // Kind 1 is a floating array, with shiftbits 2 for float and 3 for double. 0x22 asks for kind 1
  // with shiftbits 1, which fits neither, so the check is logged and the value falls back to an
  // integer array that keeps its shiftbits. The last two rows pin the fallbacks of other
  // descriptors, and 0x06 gives a plain integer and no array.
  const Case cases[] = {
      {0x00, Any::any_intarray, 0, false},   {0x42, Any::any_floatarray, 2, false},
      {0x62, Any::any_doublearray, 3, false}, {0x22, Any::any_intarray, 1, true},
      {0x06, Any::any_int64, 0, true},       {0x0A, Any::any_intarray, 0, true},
  };
  const uint8_t raw[8] = {};
  for (const Case& c : cases) {
    // A new capture for each row, so a line logged by an earlier descriptor can't satisfy or spoil
    // this one.
    vexo_test::LogCapture log;
    Any v(raw, 8, c.descriptor);
    EXPECT_EQ(c.tag, v.get_type()) << int(c.descriptor);
    EXPECT_EQ(c.shiftbits, layout_of(v).shiftbits) << int(c.descriptor);
    EXPECT_EQ(c.logs_false, log.contains(check_line("false"))) << int(c.descriptor);
  }
}

TEST(AnyArray, RefusedShiftbitsAndWrongTags) {
  const uint8_t raw[4] = {1, 2, 3, 4};
  vexo_test::LogCapture log;
  // The three-bit field could hold a 4, but 3 is the largest element shift accepted. A refused
  // array keeps the tag asked for, is empty, and has its flag cleared although true was passed.
  Any v(raw, 4, Any::any_floatarray, true, 4);
  EXPECT_TRUE(log.contains("qel::Any array shiftbits 4 out of range, refusing"));
  EXPECT_EQ(Any::any_floatarray, v.get_type());
  EXPECT_EQ(0u, v.arraylen());
  EXPECT_EQ(0u, layout_of(v).flag);

  // Recognisable starting values, which show below that a failed call leaves all three outputs
  // untouched.
  const uint8_t* data = raw;
  size_t bytes = 99;
  uint8_t desc = 9;
  // The code doesn't fit a positive int, hence the unsigned literal and the cast. Callers see a
  // negative number, and zero means success.
  EXPECT_EQ(static_cast<int>(0x81010006u), Any(1).get_array_raw(data, bytes, desc));
  EXPECT_EQ(raw, data);
  EXPECT_EQ(99u, bytes);
  EXPECT_EQ(9, desc);
  EXPECT_TRUE(log.contains("{libsrc/libqel/core/qel_any:"));
}

// ---------------------------------------------------------------- copies and assignment

TEST(AnyCopy, ContainersAreDeep) {
  Any dict = Any::create_dict();
  dict.dict().emplace(Any("k"), Any("value-longer-than-inline"));
  Any vec = Any::create_vector();
  vec.vector().push_back(dict);
  vec.vector().push_back(Any(std::vector<bool>{true, false}));

  Any copy(vec);
  EXPECT_EQ(vec, copy);
  // The change is made two levels down. A copy that duplicated just the outer vector would add
  // this entry to the original's dictionary as well.
  copy.vector()[0].dict().emplace(Any(1), Any(2));
  copy.vector()[1] = Any(3);
  EXPECT_EQ(1u, vec.vector()[0].dict().size());
  EXPECT_TRUE(vec.vector()[1].is_boolvec());
  EXPECT_NE(vec, copy);
}

TEST(AnyCopy, AssignFromOwnElementCopiesFirst) {
  Any a = Any::create_vector();
  a.vector().push_back(Any(std::string(64, 'e')));
  a = a.vector()[0];  // the source lives inside the value being replaced
  ASSERT_TRUE(a.is_str());
  EXPECT_EQ(std::string(64, 'e'), a.to_string());

  Any d = Any::create_dict();
  Any inner = Any::create_vector();
  inner.vector().push_back(Any(5));
  d.dict().emplace(Any("x"), inner);
  // Same hazard with a dictionary: the vector being assigned is owned by the entry that the
  // assignment destroys, so it has to be copied before the old content is released.
  d = d.dict().begin()->second;
  ASSERT_TRUE(d.is_vector());
  EXPECT_EQ(5, d.vector()[0].i64());

  Any self(std::string(30, 's'));
  const Any& alias = self;
  // 30 characters are on the heap, so releasing the old buffer before reading the source would
  // lose the text.
  self = alias;
  EXPECT_EQ(std::string(30, 's'), self.to_string());
}

TEST(AnyCopy, MoveLeavesIntegerZero) {
  Any a(std::string(50, 'm'));
  Any b(std::move(a));
  // A moved-from value stays usable and owns nothing, so its destructor can't free the buffer that
  // b now holds.
  EXPECT_TRUE(a.is_i64());
  EXPECT_EQ(0, a.i64());
  EXPECT_EQ(50u, b.strlen());
  Any c(1);
  c = Any(std::string(40, 't'));  // from a temporary: copies
  EXPECT_EQ(40u, c.strlen());
}

TEST(AnyCopy, ObjectsGainAndDropReferences) {
  int destroyed = 0;
  CountedObject* o = new CountedObject(&destroyed);
  {
    Any a(static_cast<qel::Object*>(o));
    // The value's reference is the first one. The test never deletes the object: it goes when the
    // last value holding it is destroyed or reassigned.
    EXPECT_EQ(1, o->__get_ref_count());
    Any b(a);
    EXPECT_EQ(2, o->__get_ref_count());
    EXPECT_EQ(o, b.object());
    b = Any(1);
    EXPECT_EQ(1, o->__get_ref_count());
  }
  EXPECT_EQ(1, destroyed);
}

TEST(AnyCopy, DataBlocksShareTheirBlock) {
  Any a = Any::create_dblock();
  Any b(a);
  EXPECT_EQ(a, b);
}

TEST(AnyCopy, CopiesOnOtherThreadsShareBlocksAndObjectsSafely) {
  int destroyed = 0;
  // Ten characters past the threshold, so the text is in a block store and the threads share one
  // block instead of copying four megabytes each time.
  const Any text(std::string(4194304 + 10, 'c'));
  const Any object(static_cast<qel::Object*>(new CountedObject(&destroyed)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // Each round takes references through plain copies, through elements pushed into a vector,
        // and through the deep copy of that vector, then drops them all. With 4 threads and 500
        // rounds, a count that isn't updated atomically is likely to drift.
        Any a(text), b(object);
        Any c = Any::create_vector();
        c.vector().push_back(a);
        c.vector().push_back(b);
        Any d(c);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Read after every thread has been joined. A lost decrement would leave more than 1 here, and a
  // lost increment would destroy the object or release the block too early.
  EXPECT_EQ(1, object.object()->__get_ref_count());
  EXPECT_EQ(0, destroyed);
  EXPECT_EQ('c', text.str()[4194313]);
}

// ---------------------------------------------------------------- accessors

TEST(AnyAccessor, WrongTagLogsCheckAndGivesDefault) {
  struct Case {
    std::function<bool(const Any&)> call;  // true when the default came back
    std::string check;
  };
  const Any text("t");
  // Each accessor is called on a string, a tag none of them accepts. The second column is the
  // exact condition in its assertion and so also documents which tags the accessor does accept.
  const Case cases[] = {
      {[](const Any& v) { return v.i64() == 0; }, "data_.type_ == any_int64 || data_.type_ == any_boolean"},
      {[](const Any& v) { return v.i64ordouble() == 0; },
       "data_.type_ == any_int64 || data_.type_ == any_double || data_.type_ == any_vexo"},
      {[](const Any& v) { return v.dbl() == 0.0; },
       "data_.type_ == any_double || data_.type_ == any_int64 || data_.type_ == any_boolean || data_.type_ == "
       "any_vexo"},
      {[](const Any& v) { return v.arraylen() == 0; }, "is_array()"},
      {[](const Any& v) { return v.boolvec().empty(); }, "data_.type_ == any_boolarray"},
      {[](const Any& v) { return v.dict().empty(); }, "data_.type_ == any_dict"},
      {[](const Any& v) { return v.vector().empty(); }, "data_.type_ == any_vector"},
      {[](const Any& v) { return v.object() == nullptr; }, "data_.type_ == any_object"},
      {[](const Any& v) { return v.get_vexo_value() == 0.0; }, "data_.type_ == any_vexo"},
      {[](const Any& v) { return v.get_vexo_quality() == 0; }, "data_.type_ == any_vexo"},
      {[](const Any& v) { return v.get_vexo_timestamp() == 0; }, "data_.type_ == any_vexo"},
      {[](const Any& v) { return v.get_vexo_time_quality() == 0; }, "data_.type_ == any_vexo"},
  };
  for (const Case& c : cases) {
    vexo_test::LogCapture log;
    EXPECT_TRUE(c.call(text)) << c.check;
    auto lines = log.lines();
    // Exactly one line per call, so an accessor must not log again through another accessor it
    // uses. The assertion also guards the indexing below.
    ASSERT_EQ(1u, lines.size()) << c.check;
    EXPECT_NE(std::string::npos, lines[0].find("[F]")) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find("{include/qel/qel_any:")) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find(check_line(c.check))) << lines[0];
  }
  vexo_test::LogCapture log;
  EXPECT_EQ(nullptr, Any(1).str());
  EXPECT_EQ(0u, Any(1).strlen());
  EXPECT_EQ(2u, log.count(check_line("data_.type_ == any_str")));
  // The mutable overloads hand out the same shared empty containers, which stay empty.
  Any number(1);
  EXPECT_TRUE(number.dict().empty());
  EXPECT_TRUE(number.vector().empty());
}

TEST(AnyAccessor, BooleanAndDatetimeReadThePayloadEvenOnTheWrongTag) {
  vexo_test::LogCapture log;
  EXPECT_TRUE(Any(true).boolean());
  EXPECT_FALSE(Any(false).boolean());
  // The payload 7 is read as true in spite of the wrong tag, and the mismatch is logged once.
  // Unlike the accessors above, these two don't fall back to a default.
  EXPECT_TRUE(Any(7).boolean());
  EXPECT_EQ(1u, log.count(check_line("data_.type_ == any_boolean")));
  EXPECT_EQ(123, Any(int64_t(123), true).datetime());
  EXPECT_EQ(9, Any(9).datetime());
  EXPECT_EQ(1u, log.count(check_line("data_.type_ == any_datetime")));
  // i64() accepts booleans as well as integers, so this gives 1 without logging.
  EXPECT_EQ(1, Any(true).i64());
}

TEST(AnyAccessor, IntegersFromDoubles) {
  struct Case {
    Any value;
    int64_t expected;
  };
  // Fractions are cut toward zero, NaN gives 0, and values out of range stop at the nearest limit.
  // 9223372036854775808.0 is 2^63, one above the largest int64_t, and a plain cast of it would be
  // undefined behaviour. -2^63 is exactly the smallest int64_t.
  const Case cases[] = {
      {Any(3.5), 3},
      {Any(-3.5), -3},
      {Any(int64_t(-9), false), -9},
      {Any(2.99, 192, 0, 0), 2},
      {Any(kNaN), 0},
      {Any(kNaN, 192, 0, 0), 0},
      {Any(1e300), std::numeric_limits<int64_t>::max()},
      {Any(kInf), std::numeric_limits<int64_t>::max()},
      {Any(-kInf), std::numeric_limits<int64_t>::min()},
      {Any(9223372036854775808.0), std::numeric_limits<int64_t>::max()},
      {Any(-9223372036854775808.0), std::numeric_limits<int64_t>::min()},
  };
  vexo_test::LogCapture log;
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.value.i64ordouble()) << c.value.to_string();
  EXPECT_TRUE(log.lines().empty());
  // i64() doesn't convert: a double gives 0 and a logged check, where i64ordouble() gives 3.
  EXPECT_EQ(0, Any(3.5).i64());
  EXPECT_EQ(1u, log.count(check_line("data_.type_ == any_int64 || data_.type_ == any_boolean")));
}

TEST(AnyAccessor, DoublesFromIntegers) {
  struct Case {
    int64_t value;
    double expected;
  };
  // Integers convert exactly up to 2^52 - 1 = 4503599627370495 in either direction. From 2^52 on
  // the result is an infinity of the same sign, even though a double could still hold that integer
  // exactly.
  const Case cases[] = {
      {4503599627370495LL, 4503599627370495.0},
      {4503599627370496LL, kInf},
      {-4503599627370495LL, -4503599627370495.0},
      {-4503599627370496LL, -kInf},
      {-7, -7.0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, Any(c.value, false).dbl()) << c.value;
  EXPECT_EQ(1.0, Any(true).dbl());
  EXPECT_EQ(2.5, Any(2.5, 0, 0, 0).dbl());
}

// ---------------------------------------------------------------- the real value

TEST(AnyVexo, PackingAndGetters) {
  const int64_t t = 1000999;  // one second and 999 microseconds
  Any v(21.5, 192, t, 10);
  EXPECT_EQ(21.5, v.get_vexo_value());
  EXPECT_EQ(1000000, v.get_vexo_timestamp());
  EXPECT_EQ(192, v.get_vexo_quality());
  EXPECT_EQ(10, v.subtype_indicate());
  // Time is kept in whole milliseconds, so 1000999 microseconds become 1000 and read back as
  // 1000000. The quality sits just above the 48 bits of time, and the combined word occupies bytes
  // 8 to 15 of the value.
  const uint64_t word = (uint64_t(192) << 48) + 1000;
  EXPECT_EQ(word, v.get_vexo_time_quality());
  EXPECT_EQ(word, word_at(v, 8));
  EXPECT_EQ("VEXO Real: time_quality=" + std::to_string(word) + ", value=21.500000, subtype=10", v.to_string());
  EXPECT_EQ(0, Any(1).subtype_indicate());
}

TEST(AnyVexo, TimeNeverReachesTheQualityByte) {
  struct Case {
    int64_t timestamp_us;
    uint8_t quality;
    uint64_t expected_ms;
  };
  // The largest time that fits in the 48 bits below the quality, 281474976710655 milliseconds.
  const int64_t max_ms = (int64_t(1) << 48) - 1;
  // Times before zero become 0, and times that are too large lose their upper bits. For max_ms + 6
  // the milliseconds are 2^48 + 5, which leaves 5. In both cases the quality must come back as
  // given.
  const Case cases[] = {
      {0, 0, 0},
      {-999, 192, 0},                    // toward zero
      {-1000, 192, 0},                   // before 2000: clamped
      {-946684800000000LL, 0x40, 0},     // 1970
      {std::numeric_limits<int64_t>::min(), 0x80, 0},
      {max_ms * 1000 + 999, 0xC0, uint64_t(max_ms)},
      {(max_ms + 1) * 1000, 0x40, 0},    // beyond 48 bits: masked
      {(max_ms + 6) * 1000, 0x82, 5},
      {std::numeric_limits<int64_t>::max(), 0x01, uint64_t(std::numeric_limits<int64_t>::max() / 1000) & uint64_t(max_ms)},
  };
  for (const Case& c : cases) {
    Any v(1.0, c.quality, c.timestamp_us, 0);
    const uint64_t word = v.get_vexo_time_quality();
    EXPECT_EQ(c.quality, v.get_vexo_quality()) << c.timestamp_us;
    // The quality takes bits 48 to 55 and nothing may be set above it. A negative time stored
    // without the clamp would fill these bits with ones.
    EXPECT_EQ(0u, word >> 56) << c.timestamp_us;
    EXPECT_EQ(c.expected_ms, word & uint64_t(max_ms)) << c.timestamp_us;
    EXPECT_EQ(int64_t(c.expected_ms) * 1000, v.get_vexo_timestamp()) << c.timestamp_us;
  }
}

TEST(AnyVexo, UnreadTagValueWithNaN) {
  Any unread(kNaN, 0, 0, 0);
  EXPECT_TRUE(isnan(unread.get_vexo_value()));
  EXPECT_EQ(0u, unread.get_vexo_time_quality());
  EXPECT_NE(unread, Any(kNaN, 0, 0, 0));  // IEEE: NaN equals nothing
  EXPECT_FALSE(unread < Any(kNaN, 0, 0, 0));
  EXPECT_TRUE(Any(5.0, 0, 0, 0) < unread);
}

// ---------------------------------------------------------------- equality and order

TEST(AnyCompare, Equality) {
  struct Case {
    Any a, b;
    bool equal;
  };
  // Equality requires the same tag, so the integer 1 and true differ. Doubles compare as numbers
  // and not as bytes: 0.0 equals -0.0, and NaN is unequal to itself. Addresses include their port,
  // and a real value includes its quality and subtype.
  const Case cases[] = {
      {Any(1), Any(1), true},
      {Any(1), Any(true), false},
      {Any(0.0), Any(-0.0), true},
      {Any(kNaN), Any(kNaN), false},
      {Any("abc"), Any(std::string("abc")), true},
      {Any(std::string(20, 'a')), Any(std::string(20, 'a')), true},
      {Any(std::string(20, 'a')), Any(std::string(21, 'a')), false},
      {Any(int64_t(5), true), Any(int64_t(5), true), true},
      {Any(int64_t(5), true), Any(int64_t(6), true), false},
      {Any(ipv4("1.2.3.4"), 80), Any(ipv4("1.2.3.4"), 80), true},
      {Any(ipv4("1.2.3.4"), 80), Any(ipv4("1.2.3.4"), 81), false},
      {Any(ipv6("fe80::1"), 80), Any(ipv6("fe80::2"), 80), false},
      {Any(1.0, 192, 5000, 1), Any(1.0, 192, 5000, 1), true},
      {Any(1.0, 192, 5000, 1), Any(1.0, 192, 5000, 2), false},
      {Any(1.0, 192, 5000, 1), Any(1.0, 64, 5000, 1), false},
      {Any(std::vector<bool>{true}), Any(std::vector<bool>{true}), true},
      {Any(std::vector<bool>{true}), Any(std::vector<bool>{false}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.equal, c.a == c.b) << c.a.to_string() << " vs " << c.b.to_string();
    EXPECT_EQ(!c.equal, c.a != c.b);
  }
}

// Values of every kind, with the awkward ones: NaN, signed zeros, equal-looking date-times.
std::vector<Any> order_sample() {
  const uint8_t u[3] = {1, 2, 3};
  const uint8_t u2[3] = {1, 2, 4};
  const float f[2] = {1, 2};
  const double d[3] = {1, 2, 3};
  // Several entries are repeated on purpose, such as NaN and the date-time 10, so that the order
  // test meets equivalent values that are separate objects.
  std::vector<Any> s = {
      Any(0), Any(-5), Any(7), Any(kNaN), Any(-kInf), Any(0.0), Any(-0.0), Any(1.5), Any(kInf), Any(kNaN),
      Any(true), Any(false), Any(int64_t(10), true), Any(int64_t(-10), true), Any(int64_t(10), true),
      Any(kNaN, 192, 1000, 1), Any(1.0, 192, 1000, 1), Any(1.0, 192, 1000, 2), Any(kNaN, 192, 1000, 1),
      Any(ipv4("1.2.3.4"), 1), Any(ipv4("1.2.3.4"), 2), Any(ipv6("::1"), 1), Any(ipv6("::2"), 1),
      Any("b"), Any("aa"), Any("ab"), Any(""), Any(std::string(30, 'z')), Any(std::string(30, 'y')),
      Any(u, 3), Any(u2, 3), Any(u, 2), Any(f, 2), Any(d, 3),
      Any(u, 3, Any::any_intarray, true, 0),
      Any(std::vector<bool>{true}), Any(std::vector<bool>{false, true}), Any(std::vector<bool>{}),
      Any::create_vector(), Any::create_dict(), Any((const void*)nullptr),
  };
  Any v = Any::create_vector();
  v.vector().push_back(Any(kNaN));
  s.push_back(v);
  Any dct = Any::create_dict();
  dct.dict().emplace(Any(1), Any(2));
  s.push_back(dct);
  return s;
}

TEST(AnyCompare, OrderIsAStrictWeakOrder) {
  const std::vector<Any> s = order_sample();
  // Equivalence as std::map sees it: neither value comes before the other. It is not ==, since two
  // NaN values are equivalent here and still unequal.
  auto equiv = [](const Any& a, const Any& b) { return !(a < b) && !(b < a); };
  for (const Any& a : s) {
    EXPECT_FALSE(a < a) << a.to_string();
    for (const Any& b : s) {
      if (a < b) {
        EXPECT_FALSE(b < a) << a.to_string() << " / " << b.to_string();
      }
      // Checks every triple, 43 * 43 * 43 = 79507 of them, so a long addition to the sample makes
      // this test slower with the cube of its size.
      for (const Any& c : s) {
        if (a < b && b < c) {
          EXPECT_TRUE(a < c) << a.to_string() << " < " << b.to_string() << " < " << c.to_string();
        }
        // This is where a plain < on doubles would fail: 1.5 and infinity would both be equivalent
        // to NaN but not to each other, and a map with such keys could lose entries.
        if (equiv(a, b) && equiv(b, c)) {
          EXPECT_TRUE(equiv(a, c));
        }
      }
    }
  }
}

TEST(AnyCompare, DictionaryKeyOrder) {
  Any dict = Any::create_dict();
  const Any keys[] = {Any("ab"), Any(true), Any("b"), Any(kNaN), Any(3.0), Any("aa"), Any(2), Any(-kInf),
                      Any(int64_t(200), true), Any(int64_t(100), true)};
  // Each value is the position of its key in the array, which tells later whether an entry is the
  // first one inserted.
  for (size_t i = 0; i < sizeof(keys) / sizeof(keys[0]); ++i) dict.dict().emplace(keys[i], Any(int(i)));
  // A second NaN key and an equal date-time find the existing entries.
  EXPECT_FALSE(dict.dict().emplace(Any(kNaN), Any(99)).second);
  EXPECT_FALSE(dict.dict().emplace(Any(int64_t(100), true), Any(99)).second);
  ASSERT_EQ(10u, dict.dict().size());
  std::vector<std::string> order;
  for (const auto& e : dict.dict()) order.push_back(e.first.to_string());
  // Keys are grouped by tag before value: the integer, the doubles with NaN last, the date-times,
  // the boolean, then the strings. Among strings the shorter comes first, so "b" precedes "aa".
  const std::vector<std::string> expected = {"2", "-inf", "3.000000", "nan", "", "", "true", "b", "aa", "ab"};
  // Date-times have no text: check them by value instead.
  ASSERT_EQ(expected.size(), order.size());
  for (size_t i = 0; i < expected.size(); ++i)
    if (i != 4 && i != 5) {
      EXPECT_EQ(expected[i], order[i]) << i;
    }
  auto it = dict.dict().begin();
  std::advance(it, 4);
  EXPECT_EQ(100, it->first.datetime());
  EXPECT_EQ(200, (++it)->first.datetime());
  // The date-time 100 was the tenth key, position 9. The rejected second emplace must not have
  // replaced that with 99.
  EXPECT_EQ(9, dict.dict().at(Any(int64_t(100), true)).i64());
}

// The order dictionaries and vectors had as the standard containers' own <: the containers
// compared lexicographically, pairs by key and then value, each pair and element asked both ways
// round. Values of other kinds are left to Any's <.
bool lexicographic_less(const Any& a, const Any& b) {
  // Asks for the key order in both directions before looking at the values. The work multiplies
  // with each level of nesting, so this function suits the shallow sample below and not deep
  // chains.
  auto pair_less = [](const std::pair<const Any, Any>& p, const std::pair<const Any, Any>& q) {
    if (lexicographic_less(p.first, q.first)) return true;
    if (lexicographic_less(q.first, p.first)) return false;
    return lexicographic_less(p.second, q.second);
  };
  if (a.is_dict() && b.is_dict())
    return std::lexicographical_compare(a.dict().begin(), a.dict().end(), b.dict().begin(), b.dict().end(),
                                        pair_less);
  if (a.is_vector() && b.is_vector())
    return std::lexicographical_compare(a.vector().begin(), a.vector().end(), b.vector().begin(),
                                        b.vector().end(), lexicographic_less);
  // Leaves and mixed kinds use the operator under test, so a comparison against this function
  // checks how containers are walked and not the order of leaves.
  return a < b;
}

// Containers over leaves whose order has traps (NaN is equivalent to NaN but equal to nothing,
// 0.0 and -0.0 are equal, strings order by length first), nested up to three levels, with
// shared prefixes and equivalent elements in every position.
std::vector<Any> nested_sample() {
  const std::vector<Any> leaves = {Any(0), Any(1), Any(kNaN), Any(-0.0), Any(0.0), Any("b"), Any("aa"),
                                   Any(std::string(20, 'q')), Any(std::vector<bool>{true})};
  std::vector<Any> level1 = {Any::create_vector(), Any::create_dict()};
  for (size_t i = 0; i < leaves.size(); ++i) {
    Any v = Any::create_vector();
    v.vector().push_back(leaves[i]);
    level1.push_back(v);
    Any d = Any::create_dict();
    d.dict().emplace(leaves[i], leaves[(i + 1) % leaves.size()]);
    level1.push_back(d);
    // When the second key is equivalent to the first, as with -0.0 and 0.0, the emplace adds
    // nothing and d2 stays equivalent to d. That supplies equivalent pairs made of separate
    // values.
    for (size_t j = 0; j < leaves.size(); j += 2) {
      Any v2 = v;
      v2.vector().push_back(leaves[j]);
      level1.push_back(v2);
      Any d2 = d;
      d2.dict().emplace(leaves[j], leaves[i]);
      level1.push_back(d2);
    }
  }
  std::vector<Any> out = level1;
  // The strides keep the sample manageable. 110 first-level containers give 37 * 16 = 592
  // combinations with three values each, about 1900 values in the end, and the test compares them
  // all in pairs.
  for (size_t i = 0; i < level1.size(); i += 3) {
    for (size_t j = 0; j < level1.size(); j += 7) {
      Any v = Any::create_vector();
      v.vector().push_back(level1[i]);
      v.vector().push_back(level1[j]);
      Any d = Any::create_dict();
      d.dict().emplace(level1[i], level1[j]);
      d.dict().emplace(leaves[j % leaves.size()], level1[i]);
      Any deeper = Any::create_vector();
      deeper.vector().push_back(d);
      deeper.vector().push_back(v);
      out.push_back(v);
      out.push_back(d);
      out.push_back(deeper);
    }
  }
  out.push_back(leaves[0]);
  out.push_back(leaves[5]);
  return out;
}

TEST(AnyCompare, NestedContainersKeepTheLexicographicOrder) {
  const std::vector<Any> s = nested_sample();
  ASSERT_GT(s.size(), 300u);
  size_t less = 0, equivalent = 0;
  for (const Any& a : s) {
    for (const Any& b : s) {
      const bool expected = lexicographic_less(a, b);
      ASSERT_EQ(expected, a < b) << a.toJsonString(false) << " < " << b.toJsonString(false);
      less += expected;
      // The reverse question is asked only when the first answer was no, so a pair counts as
      // equivalent when neither side comes first.
      equivalent += !expected && !lexicographic_less(b, a);
    }
  }
  // The sample holds both outcomes in numbers, and equivalent pairs beyond each value with itself.
  EXPECT_GT(less, s.size() * s.size() / 4);
  EXPECT_GT(equivalent, s.size());

  // A few orders spelled out: the first difference decides, a prefix comes first, a key before
  // its value, NaN after every number and equivalent to NaN.
  auto vec = [](std::initializer_list<Any> items) {
    Any v = Any::create_vector();
    for (const Any& x : items) v.vector().push_back(x);
    return v;
  };
  auto dict = [](std::initializer_list<std::pair<Any, Any>> items) {
    Any d = Any::create_dict();
    for (const auto& x : items) d.dict().emplace(x.first, x.second);
    return d;
  };
  EXPECT_TRUE(vec({Any(1), Any(9)}) < vec({Any(2)}));
  EXPECT_TRUE(vec({Any(1)}) < vec({Any(1), Any(0)}));
  EXPECT_TRUE(vec({Any(1.0)}) < vec({Any(kNaN)}));
  EXPECT_FALSE(vec({Any(kNaN)}) < vec({Any(kNaN)}));
  EXPECT_FALSE(vec({Any(kNaN)}) == vec({Any(kNaN)}));
  EXPECT_TRUE(vec({Any("b")}) < vec({Any("aa")}));
  EXPECT_TRUE(dict({{Any(1), Any(9)}}) < dict({{Any(2), Any(0)}}));
  EXPECT_TRUE(dict({{Any(1), Any(0)}}) < dict({{Any(1), Any(1)}}));
  EXPECT_TRUE(dict({{Any(1), Any(0)}}) < dict({{Any(1), Any(0)}, {Any(2), Any(0)}}));
  EXPECT_TRUE(dict({{Any(0), Any(5)}, {Any(2), Any(0)}}) < dict({{Any(1), Any(0)}}));
  EXPECT_TRUE(dict({{Any(9), Any(9)}}) < vec({}));  // by tag, before anything inside
}

// Keys nested 100 levels deep, equal or differing only innermost: comparing them with <, == or
// as dictionary keys visits each level a bounded number of times. Asked both ways round at
// each level, the comparison would not end in the lifetime of the test.
TEST(AnyCompare, DeeplyNestedValuesCompareInLinearTime) {
  for (bool use_dict : {true, false}) {
    SCOPED_TRACE(use_dict ? "dictionaries" : "vectors");
    // Wraps the core in 100 containers, so two chains with different cores differ only at the
    // innermost level and a comparison has to go all the way down.
    auto chain = [&](int core) {
      Any v(core);
      for (int i = 0; i < 100; ++i) {
        Any outer = use_dict ? Any::create_dict() : Any::create_vector();
        if (use_dict) {
          outer.dict().emplace(v, Any(0));
        } else {
          outer.vector().push_back(v);
        }
        v = outer;
      }
      return v;
    };
    const Any a = chain(0), b = chain(0), c = chain(1);
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a < c);
    EXPECT_FALSE(c < a);
    EXPECT_FALSE(a == c);
    // a and b are equivalent, so the third insertion overwrites the value 1 with 3 instead of
    // adding an entry. Each lookup or insertion compares whole chains, possibly several times.
    Any keys = Any::create_dict();
    keys.dict().insert_or_assign(a, Any(1));
    keys.dict().insert_or_assign(c, Any(2));
    keys.dict().insert_or_assign(b, Any(3));
    ASSERT_EQ(2u, keys.dict().size());
    EXPECT_EQ(3, keys.dict().at(a).i64());
    EXPECT_EQ(2, keys.dict().at(c).i64());
  }
}

TEST(AnyCompare, BlockStoreStringsOrderByLengthAmongHeapStrings) {
  // A block store keeps its length in its block: a heap string, shorter, comes first.
  const Any heap(std::string(100, 'z'));
  const Any block(std::string(qel::ANY_STR_MAX_INLINE_LENGTH + 1, 'a'));
  const Any longer_heap(std::string(qel::ANY_STR_MAX_INLINE_LENGTH, 'a'));
  // Both heap strings must precede the block store, including the one that is just a single
  // character shorter. The 'z' string shows that length decides before content.
  for (const Any& h : {heap, longer_heap}) {
    EXPECT_TRUE(h < block);
    EXPECT_FALSE(block < h);
  }
  Any keys = Any::create_dict();
  // Inserted longest first, so the positions checked below come from the ordering and not from the
  // order of insertion.
  keys.dict().emplace(block, Any(1));
  keys.dict().emplace(heap, Any(2));
  keys.dict().emplace(longer_heap, Any(3));
  ASSERT_EQ(3u, keys.dict().size());
  EXPECT_EQ(1, keys.dict().rbegin()->second.i64());
  EXPECT_EQ(2, keys.dict().begin()->second.i64());
}

// ---------------------------------------------------------------- text form

TEST(AnyText, Forms) {
  int destroyed = 0;
  CountedObject* o = new CountedObject(&destroyed);
  const uint8_t u[2] = {1, 2};
  char pointer_text[32];
  snprintf(pointer_text, sizeof(pointer_text), "%p", static_cast<const void*>(&destroyed));
  struct Case {
    Any value;
    std::string text;
  };
  // Addresses are followed by a colon and the port. IPv6 gets no brackets, so "::1:80" is address
  // ::1 with port 80 and can't be split reliably by a reader of the text.
  const Case cases[] = {
      {Any(-42), "-42"},
      {Any(int64_t(9223372036854775807LL), false), "9223372036854775807"},
      {Any(1.5), "1.500000"},
      {Any(ipv4("10.1.2.3"), 8080), "10.1.2.3:8080"},
      {Any(ipv6("::1"), 80), "::1:80"},
      {Any(ipv6("2001:db8::1:0:0:1"), 443), "2001:db8::1:0:0:1:443"},
      {Any(ipv6("::ffff:1.2.3.4"), 65535), "::ffff:1.2.3.4:65535"},
      {Any(ipv4("0.0.0.0"), 0), "0.0.0.0:0"},
      {Any(true), "true"},
      {Any(false), "false"},
      {Any::create_dblock(), "dblock"},
      {Any(u, 2), "array"},
      {Any("hello"), "hello"},
      {Any::create_dict(), "dict"},
      {Any::create_vector(), "vector"},
      {Any(static_cast<const void*>(&destroyed)), pointer_text},
      {Any(static_cast<qel::Object*>(o)), "object"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.value.to_string());
  // "%f" of a huge double is cut to 63 characters.
  EXPECT_EQ(63u, Any(1e300).to_string().size());
}

TEST(AnyText, DatetimeAndBoolVectorHaveNoText) {
  vexo_test::LogCapture log;
  // Both kinds log a failed check and return an empty string, so such values should be read
  // through their own accessors.
  EXPECT_EQ("", Any(int64_t(1), true).to_string());
  EXPECT_EQ("", Any(std::vector<bool>{true}).to_string());
  EXPECT_EQ(2u, log.count(check_line("false")));
  EXPECT_EQ(2u, log.count("{libsrc/libqel/core/qel_any:"));
}

TEST(AnyDatetime, FromMillisecondsSince1970) {
  // Date-times count microseconds from the start of 2000, which is 946684800000 milliseconds after
  // 1970. One millisecond later gives 1000, and 1970 itself gives a negative number, which is kept
  // and not clamped as it is in a real value.
  EXPECT_EQ(0, Any::create_datetime_from_msec_from1970(946684800000LL).datetime());
  EXPECT_EQ(1000, Any::create_datetime_from_msec_from1970(946684800001LL).datetime());
  EXPECT_EQ(-946684800000000LL, Any::create_datetime_from_msec_from1970(0).datetime());
  EXPECT_TRUE(Any::create_datetime_from_msec_from1970(0).is_datetime());
}

}  // namespace
