// Tests of the qds encoding: varint forms and limits, scalar encoders (bytes, measuring, room),
// numeric decoders across encodings, strings, simple arrays and their descriptor rules, booleans,
// string arrays, matrices, byte blocks, container headers, the skipper and its nesting and count
// limits, struct headers, the record codec contract and the multi-value functions.
#include "qel/qds_schema.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "qel/qel_log.h"
#include "qel/qel_mbpool.h"
#include "support/framed_chain.h"
#include "support/log_capture.h"

using Bytes = std::vector<uint8_t>;

// Records written through the struct-framing contract, as generated codecs write them.
namespace rec {

struct inner_t {
  int32_t a = 0;
  std::string s;
  bool operator==(const inner_t& o) const { return a == o.a && s == o.s; }
};

// Seven members of differing kinds, so a record with all of them set has the mask 0x7F. There is
// no operator==, and the round trip compares member by member.
struct full_t {
  int32_t n = 0;
  std::string name;
  std::vector<int32_t> values;
  qel::RefBlock block;
  inner_t inner;
  std::vector<inner_t> list;
  double d = 0;
};

// A writer with four members and a reader that knows the first three.
struct four_t {
  int64_t a = 0;
  std::string b;
  int32_t c = 0;
  std::vector<std::string> d;
};
// Shares members 0 to 2 with four_t in order and type, which is what makes the two compatible on
// the wire. Member 3 of four_t arrives here as an unknown mask bit 0x08.
struct three_t {
  int64_t a = 0;
  std::string b;
  int32_t c = 0;
};

struct none_t {
  bool operator==(const none_t&) const { return true; }
};

}  // namespace rec

namespace qel {
namespace qdp {

// The position in the argument list picks the mask bit: a is bit 0 and s is bit 1. Pack and unpack
// of one record have to keep the same order.
int qds_pack(uint8_t* out, int room, const rec::inner_t& v, qds_context_t* ctx, bool tagged) {
  return qds_pack_struct(out, room, ctx, tagged, v.a, v.s);
}
int qds_unpack(rec::inner_t& v, const uint8_t* in, int length, qds_context_t* ctx, bool tagged) {
  return qds_unpack_struct(in, length, ctx, tagged, v.a, v.s);
}
int qds_pack(uint8_t* out, int room, const rec::full_t& v, qds_context_t* ctx, bool tagged) {
  return qds_pack_struct(out, room, ctx, tagged, v.n, v.name, v.values, v.block, v.inner, v.list, v.d);
}
int qds_unpack(rec::full_t& v, const uint8_t* in, int length, qds_context_t* ctx, bool tagged) {
  return qds_unpack_struct(in, length, ctx, tagged, v.n, v.name, v.values, v.block, v.inner, v.list, v.d);
}
int qds_pack(uint8_t* out, int room, const rec::four_t& v, qds_context_t* ctx, bool tagged) {
  return qds_pack_struct(out, room, ctx, tagged, v.a, v.b, v.c, v.d);
}
// Reads what the four_t writer produces. Appending a member at the end of the list keeps this
// working; inserting one in the middle would shift the bits of those behind it.
int qds_unpack(rec::three_t& v, const uint8_t* in, int length, qds_context_t* ctx, bool tagged) {
  return qds_unpack_struct(in, length, ctx, tagged, v.a, v.b, v.c);
}
int qds_pack(uint8_t* out, int room, const rec::none_t&, qds_context_t* ctx, bool tagged) {
  return qds_pack_struct(out, room, ctx, tagged);
}
int qds_unpack(rec::none_t&, const uint8_t* in, int length, qds_context_t* ctx, bool tagged) {
  return qds_unpack_struct(in, length, ctx, tagged);
}

}  // namespace qdp
}  // namespace qel

namespace {

using namespace qel::qdp;

// The codes have the top bit set, so as int they are negative and can't be confused with a byte
// count. In these tests kShort stands for too little output room as well as for input that ends
// early or announces more than it holds; kSyntax for a prefix or type the target can't take;
// kOverflow for a refused varint.
constexpr int kNoMem = static_cast<int>(0x81010001u);
constexpr int kShort = static_cast<int>(0x81010003u);
constexpr int kSyntax = static_cast<int>(0x81010006u);
constexpr int kOverflow = static_cast<int>(0x8101000Du);
constexpr int kInvalid = static_cast<int>(0x8101000Eu);

Bytes from_hex(const std::string& hex) {
  Bytes out;
  // Takes digits in pairs and drops a lone last one. The string literals below may be split
  // anywhere, even inside a byte, because the compiler joins them before this loop sees them.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The copy takes strlen(text) bytes, so the block holds no terminating zero and block_of("abc")
// has length 3. The request is for 16 bytes, which the short texts used here fit. The counter is
// static so that one object serves each call.
qel::RefBlock block_of(const char* text) {
  static qel::ObjectCounter counter("qds_schema_test");
  qel::RefBlock b = qel::BlockPool::acquire_dblock(16, counter);
  b.copy(text, strlen(text));
  return b;
}

Bytes str_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The first argument is taken by value: it is the working copy that grows and is returned, so
// callers can pass temporaries or reuse their own vector.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Copies the value as it lies in memory. Expected bytes built this way agree with the hex literals
// on a little-endian host, where 2.5f (0x40200000) gives 00 00 20 40. T must be trivially copyable
// for memcpy.
template <class T>
Bytes raw_of(const T& v) {
  Bytes b(sizeof(T));
  memcpy(b.data(), &v, sizeof(T));
  return b;
}

// An encoder under test: (output or null, room) -> result.
using Encoder = std::function<int(uint8_t*, int)>;

// wire is the exact expected output; its length is also the expected result of the measuring call
// and the smallest room the encoder may accept.
struct EncodeCase {
  std::string name;
  Encoder encode;
  Bytes wire;
};

// Writes, measures and refuses one byte too little room for every case.
void check_encoders(const std::vector<EncodeCase>& cases) {
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    int size = static_cast<int>(c.wire.size());
    EXPECT_EQ(size, c.encode(nullptr, 0));
    // The four extra bytes are a guard area. The encoder is told only about size bytes, so a
    // changed byte at out[size] shows a write past the room it was given.
    Bytes out(size + 4, 0xEE);
    ASSERT_EQ(size, c.encode(out.data(), size));
    EXPECT_EQ(c.wire, Bytes(out.begin(), out.begin() + size));
    EXPECT_EQ(0xEE, out[size]);
    // An encoding of no bytes has no smaller room to try: size - 1 would be -1.
    if (size > 0) {
      Bytes small(size, 0xEE);
      EXPECT_EQ(kShort, c.encode(small.data(), size - 1));
    }
  }
}

// The value is captured by copy, so a case can be built from a temporary and encoded several times
// later. For C strings and string views only the pointer is copied; the cases use literals, which
// live for the whole run.
template <class T>
Encoder enc(T value, bool tagged = true) {
  return [value, tagged](uint8_t* out, int room) { return qds_pack_builtin(out, room, value, nullptr, tagged); };
}

// ---- varints ----

struct VarCase {
  uint64_t value;
  const char* wire;
};

// The first byte selects the form. Up to 240 it is the value itself. From f1 to f7 the value is
// 240 + 256 * (first - 241) + next, so f1 3c is 240 + 60 = 300 and f7 ff is 2031. Behind f8 come
// two bytes, high one first, added to 2032, which ends at 67567. From f9 to fe follow 3 to 8 plain
// value bytes, low one first: f9 f0 07 01 is 0x0107F0 = 67568. The cases sit on both sides of most
// of these borders.
TEST(QdsVaruint, EveryFormBoundary) {
  const VarCase cases[] = {
      {0, "00"},
      {240, "f0"},
      {241, "f101"},
      {300, "f13c"},
      {2031, "f7ff"},
      {2032, "f80000"},
      {67567, "f8ffff"},
      {67568, "f9f00701"},
      {0xFFFFFF, "f9ffffff"},
      {16777216, "fa00000001"},
      {0xFFFFFFFFull, "faffffffff"},
      {0x100000000ull, "fb0000000001"},
      {0x10000000000ull, "fc000000000001"},
      {0x1000000000000ull, "fd00000000000001"},
      {0x100000000000000ull, "fe0000000000000001"},
      {std::numeric_limits<uint64_t>::max(), "feffffffffffffffff"},
  };
  for (const VarCase& c : cases) {
    SCOPED_TRACE(c.value);
    Bytes wire = from_hex(c.wire);
    int size = static_cast<int>(wire.size());
    EXPECT_EQ(size, write_varuint_raw(nullptr, 0, c.value, nullptr));
    Bytes out(size);
    ASSERT_EQ(size, write_varuint_raw(out.data(), size, c.value, nullptr));
    EXPECT_EQ(wire, out);
    // One byte less than the form needs is refused. For the one-byte values this is a room of 0.
    EXPECT_EQ(kShort, write_varuint_raw(out.data(), size - 1, c.value, nullptr));
    uint64_t back = 0;
    EXPECT_EQ(size, read_varuint_raw(back, wire.data(), size, nullptr));
    EXPECT_EQ(c.value, back);
    // Each proper prefix, the empty one included, must be reported as short rather than read as a
    // smaller number.
    for (int n = 0; n < size; ++n) EXPECT_EQ(kShort, read_varuint_raw(back, wire.data(), n, nullptr)) << n;
  }
}

TEST(QdsVaruint, RefusesFirstByte255AndNeverReadsMoreThanEightValueBytes) {
  // 0xFF would continue the f9 to fe series with nine value bytes, more than a uint64_t holds. It
  // is refused however much input follows, and v keeps its old 7.
  Bytes input = from_hex("ff0102030405060708090a0b");
  uint64_t v = 7;
  EXPECT_EQ(kOverflow, read_varuint_raw(v, input.data(), static_cast<int>(input.size()), nullptr));
  EXPECT_EQ(7u, v);
  // The form f9 needs three value bytes, four in total, and only three are given.
  Bytes f9 = from_hex("f90102");
  EXPECT_EQ(kShort, read_varuint_raw(v, f9.data(), 3, nullptr));
  // The longest form consumes 9 bytes and no more.
  Bytes fe = from_hex("fe0102030405060708ff");
  EXPECT_EQ(9, read_varuint_raw(v, fe.data(), 10, nullptr));
  EXPECT_EQ(0x0807060504030201ull, v);
}

// Zigzag maps v >= 0 to 2v and v < 0 to -2v - 1, so 1 becomes 2 and -2 becomes 3. The writer
// accepts the full int64_t range, but the reader refuses a raw value with bit 63 set. The readable
// range is therefore -2^62 to 2^62 - 1: 2^62 doubles to 2^63, whose last wire byte is 80, and
// comes back as kOverflow.
TEST(QdsVarnint, ZigzagAndTheBit63Refusal) {
  struct {
    int64_t value;
    const char* wire;
    bool readable;
  } cases[] = {
      {0, "00", true},
      {-1, "01", true},
      {1, "02", true},
      {-2, "03", true},
      {-(int64_t{1} << 62), "feffffffffffffff7f", true},
      {(int64_t{1} << 62) - 1, "fefeffffffffffff7f", true},
      {-(int64_t{1} << 62) - 1, "fe0100000000000080", false},
      {int64_t{1} << 62, "fe0000000000000080", false},
      {std::numeric_limits<int64_t>::min(), "feffffffffffffffff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Bytes wire = from_hex(c.wire);
    int size = static_cast<int>(wire.size());
    // Sized to the exact wire length, so a writer that needed more would fail the ASSERT instead
    // of passing with extra bytes.
    Bytes out(size);
    ASSERT_EQ(size, write_varnint_raw(out.data(), size, c.value, nullptr));
    EXPECT_EQ(wire, out);
    EXPECT_EQ(kShort, write_varnint_raw(out.data(), size - 1, c.value, nullptr));
    int64_t back = 0;
    if (c.readable) {
      EXPECT_EQ(size, read_varnint_raw(back, wire.data(), size, nullptr));
      EXPECT_EQ(c.value, back);
    } else {
      EXPECT_EQ(kOverflow, read_varnint_raw(back, wire.data(), size, nullptr));
    }
  }
}

// ---- scalar encoders ----

TEST(QdsScalars, EncodersWriteMeasureAndRefuseShortRoom) {
  // The low nibble of the first byte is the type, the high nibble a subtype. With type 0 the high
  // nibble is the value: 1 to 12 directly, d for true, e for false, f for -1. 13 no longer fits
  // there and becomes 01 0d. Negative numbers below -1 use type 2 and zigzag, so -13 gives 02 19
  // (2 * 13 - 1 = 25). High nibble 8 marks an empty value of the type, as in 81 or 86. Both float
  // zeros share 83, so the sign of -0.0 is not sent.
  std::vector<EncodeCase> cases = {
      {"int64 5", enc(int64_t{5}), from_hex("50")},
      {"int64 1", enc(int64_t{1}), from_hex("10")},
      {"int64 12", enc(int64_t{12}), from_hex("c0")},
      {"int64 -1", enc(int64_t{-1}), from_hex("f0")},
      {"int64 0", enc(int64_t{0}), from_hex("81")},
      {"int64 13", enc(int64_t{13}), from_hex("010d")},
      {"int64 -2", enc(int64_t{-2}), from_hex("0203")},
      {"int64 -13", enc(int64_t{-13}), from_hex("0219")},
      {"int64 300", enc(int64_t{300}), from_hex("01f13c")},
      {"int64 untagged -1", enc(int64_t{-1}, false), from_hex("01")},
      {"int64 untagged 5", enc(int64_t{5}, false), from_hex("0a")},
      {"uint64 5", enc(uint64_t{5}), from_hex("0105")},
      {"uint64 0", enc(uint64_t{0}), from_hex("81")},
      {"uint64 untagged 0", enc(uint64_t{0}, false), from_hex("00")},
      {"bool true", enc(true), from_hex("d0")},
      {"bool false", enc(false), from_hex("e0")},
      {"bool untagged", enc(true, false), from_hex("01")},
      {"float 0", enc(0.0f), from_hex("83")},
      {"float -0", enc(-0.0f), from_hex("83")},
      {"float 1.5", enc(1.5f), from_hex("030000c03f")},
      {"float untagged 0", enc(0.0f, false), from_hex("00000000")},
      {"double 0", enc(0.0), from_hex("84")},
      {"double 2.5", enc(2.5), from_hex("040000000000000440")},
      {"pointer null", enc(static_cast<const void*>(nullptr)), from_hex("8c")},
      {"pointer", enc(reinterpret_cast<const void*>(uintptr_t{0x1234})), from_hex("0cf80a44")},
      {"string empty", enc(std::string()), from_hex("86")},
      {"string ab", enc(std::string("ab")), from_hex("06026162")},
      {"string untagged", enc(std::string("ab"), false), from_hex("026162")},
      {"string untagged empty", enc(std::string(), false), from_hex("00")},
      {"string_view", enc(std::string_view("xyz")), from_hex("060378797a")},
      {"c string null", enc(static_cast<const char*>(nullptr)), from_hex("00")},
      {"c string null untagged", enc(static_cast<const char*>(nullptr), false), from_hex("00")},
      {"c string empty", enc(""), from_hex("86")},
      {"c string", enc("ab"), from_hex("06026162")},
      {"string head only",
       [](uint8_t* o, int r) { return qds_pack_builtin(o, r, std::string("abc"), nullptr, true, true); },
       from_hex("0603")},
      {"int member ignores untagged", enc(int{5}, false), from_hex("50")},
      {"short member", enc(short{-13}, false), from_hex("0219")},
      {"unsigned member", enc(5u, false), from_hex("0105")},
      {"unsigned char 0", enc(static_cast<unsigned char>(0)), from_hex("81")},
      {"long long", enc(-1ll), from_hex("f0")},
  };
  // The untagged flag drops the type byte only for some types. int64_t 5 becomes the bare zigzag
  // 0a, while int, short and unsigned keep their tagged form, so int 5 is still 50. A null C
  // string is the single byte 00 in both modes, and an empty one is 86, so tagged output tells
  // them apart. The pointer case also pins the f8 byte order: 0x1234 = 4660, less 2032 is 2628 =
  // 0x0A44, written 0a 44.
  check_encoders(cases);
}

// as_int is the value cut toward zero, so 2.9 expects 2 and -2.9 expects -2; as_double is the
// value as sent.
struct NumberCase {
  const char* name;
  Bytes wire;
  int64_t as_int;
  double as_double;
};

TEST(QdsScalars, EveryNumericDecoderReadsEveryNumericEncoding) {
  const NumberCase cases[] = {
      {"constant 0", from_hex("00"), 0, 0.0},
      {"constant 7", from_hex("70"), 7, 7.0},
      {"constant 12", from_hex("c0"), 12, 12.0},
      {"true", from_hex("d0"), 1, 1.0},
      {"false", from_hex("e0"), 0, 0.0},
      {"-1", from_hex("f0"), -1, -1.0},
      {"empty integer", from_hex("81"), 0, 0.0},
      {"empty double", from_hex("84"), 0, 0.0},
      {"empty string", from_hex("86"), 0, 0.0},
      {"varuint", from_hex("01f13c"), 300, 300.0},
      {"varnint", from_hex("0219"), -13, -13.0},
      {"pointer", from_hex("0c05"), 5, 5.0},
      {"float", cat(from_hex("03"), raw_of(2.5f)), 2, 2.5},
      {"double", cat(from_hex("04"), raw_of(2.9)), 2, 2.9},
      {"negative double", cat(from_hex("04"), raw_of(-2.9)), -2, -2.9},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.name);
    int size = static_cast<int>(c.wire.size());
    // The targets start at 99, a value no case expects, so a decoder that returns the right size
    // but never stores its result is caught.
    int64_t i64 = 99;
    uint64_t u64 = 99;
    double d = 99;
    float f = 99;
    int i = 99;
    short s = 99;
    bool b = false;
    unsigned char uc = 99;
    const void* p = nullptr;
    EXPECT_EQ(size, qds_unpack_builtin(i64, c.wire.data(), size, nullptr));
    EXPECT_EQ(c.as_int, i64);
    EXPECT_EQ(size, qds_unpack_builtin(u64, c.wire.data(), size, nullptr));
    // An unsigned target receives the signed result converted, not a refusal: -13 reads as 2^64 -
    // 13 here and as 243 in the unsigned char below.
    EXPECT_EQ(static_cast<uint64_t>(c.as_int), u64);
    EXPECT_EQ(size, qds_unpack_builtin(d, c.wire.data(), size, nullptr));
    EXPECT_DOUBLE_EQ(c.as_double, d);
    EXPECT_EQ(size, qds_unpack_builtin(f, c.wire.data(), size, nullptr));
    EXPECT_FLOAT_EQ(static_cast<float>(c.as_double), f);
    EXPECT_EQ(size, qds_unpack_builtin(i, c.wire.data(), size, nullptr));
    EXPECT_EQ(c.as_int, i);
    EXPECT_EQ(size, qds_unpack_builtin(s, c.wire.data(), size, nullptr));
    EXPECT_EQ(c.as_int, s);
    EXPECT_EQ(size, qds_unpack_builtin(b, c.wire.data(), size, nullptr));
    EXPECT_EQ(c.as_int != 0, b);
    EXPECT_EQ(size, qds_unpack_builtin(uc, c.wire.data(), size, nullptr));
    EXPECT_EQ(static_cast<unsigned char>(c.as_int), uc);
    // The pointer decoder is tried only where the expected address is exact: whole and not
    // negative. That leaves out 2.5, 2.9 and the negative cases.
    if (c.as_double == static_cast<double>(c.as_int) && c.as_int >= 0) {
      EXPECT_EQ(size, qds_unpack_builtin(p, c.wire.data(), size, nullptr));
      EXPECT_EQ(reinterpret_cast<const void*>(static_cast<uintptr_t>(c.as_int)), p);
    }
  }
}

TEST(QdsScalars, NumericDecodersRefuseOtherTypesAndShortInput) {
  // The high nibble matters to numbers: 11 has the varuint type nibble but an array subtype, and
  // is refused. Errors from the varint reader pass through unchanged, so a cut one is kShort and a
  // first byte of 255 is kOverflow.
  struct {
    const char* name;
    Bytes wire;
    int expected;
  } cases[] = {
      {"nothing", Bytes(), kShort},
      {"string array prefix", from_hex("1602"), kSyntax},
      {"string", from_hex("060161"), kSyntax},
      {"integer array subtype", from_hex("1105"), kSyntax},
      {"float cut", from_hex("03000000"), kShort},
      {"double cut", from_hex("0400000000000000"), kShort},
      {"varuint cut", from_hex("01f1"), kShort},
      {"varnint bit 63", from_hex("02fe0000000000000080"), kOverflow},
      {"first byte 255", from_hex("01ff"), kOverflow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The target must still hold 42 after each refusal: callers may rely on a failed read leaving
    // their number alone.
    int64_t v = 42;
    EXPECT_EQ(c.expected, qds_unpack_builtin(v, c.wire.data(), static_cast<int>(c.wire.size()), nullptr));
    EXPECT_EQ(42, v);
  }
}

TEST(QdsScalars, FloatingValuesBeyondAnIntegerTargetAreClamped) {
  // Converting a double outside the range of the integer type is undefined behaviour in C++, so
  // the decoder has to clamp before it casts. Too large gives the maximum, too small the minimum,
  // and NaN, which has no order, gives 0.
  Bytes huge = cat(from_hex("04"), raw_of(1e300));
  Bytes nan = cat(from_hex("04"), raw_of(std::numeric_limits<double>::quiet_NaN()));
  Bytes minus = cat(from_hex("04"), raw_of(-1e300));
  int64_t v = 0;
  EXPECT_EQ(9, qds_unpack_builtin(v, huge.data(), 9, nullptr));
  EXPECT_EQ(std::numeric_limits<int64_t>::max(), v);
  EXPECT_EQ(9, qds_unpack_builtin(v, minus.data(), 9, nullptr));
  EXPECT_EQ(std::numeric_limits<int64_t>::min(), v);
  EXPECT_EQ(9, qds_unpack_builtin(v, nan.data(), 9, nullptr));
  EXPECT_EQ(0, v);
  uint64_t u = 0;
  EXPECT_EQ(9, qds_unpack_builtin(u, huge.data(), 9, nullptr));
  EXPECT_EQ(std::numeric_limits<uint64_t>::max(), u);
  float f = 0;
  EXPECT_EQ(9, qds_unpack_builtin(f, huge.data(), 9, nullptr));
  // A float target can't hold 1e300 either, but here the result is infinity and not the largest
  // float.
  EXPECT_TRUE(isinf(f));
  // 0.0 and -0.0 both travel as 0x83 and read as +0.0.
  Bytes zero = from_hex("83");
  f = -1;
  EXPECT_EQ(1, qds_unpack_builtin(f, zero.data(), 1, nullptr));
  // Checked with signbit because -0.0 == 0.0 is true and a plain comparison would pass for either
  // sign.
  EXPECT_FALSE(signbit(f));
}

TEST(QdsScalars, StringDecoder) {
  // Unlike the numeric decoders, this one looks at the low nibble alone, so 16 is read as a string
  // of two bytes. A refused input leaves "kept" in place, also when the length was read but the
  // bytes behind it are missing, as in 06 05 with two bytes left.
  struct {
    const char* name;
    Bytes wire;
    int expected;
    std::string value;
  } cases[] = {
      {"empty prefix", from_hex("86"), 1, ""},
      {"length 0", from_hex("0600"), 2, ""},
      {"ab", from_hex("06026162"), 4, "ab"},
      {"only the type nibble counts", from_hex("16026162"), 4, "ab"},
      {"integer", from_hex("01"), kSyntax, "kept"},
      {"bytes missing", from_hex("06056162"), kShort, "kept"},
      {"length missing", from_hex("06"), kShort, "kept"},
      {"nothing", Bytes(), kShort, "kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string s = "kept";
    EXPECT_EQ(c.expected, qds_unpack_builtin(s, c.wire.data(), static_cast<int>(c.wire.size()), nullptr));
    EXPECT_EQ(c.value, s);
  }
}

// ---- simple arrays ----

template <class T>
EncodeCase array_case(const std::string& name, std::vector<T> v, const char* desc) {
  // The vector must hold exactly two elements: the count 02 and the end pointer data() + 2 are
  // fixed. The elements are expected as raw memory behind the prefix 07 and the descriptor, so
  // int32 {1, -1} gives 07 41 02 01000000 ffffffff.
  Bytes wire = cat(from_hex(std::string("07") + desc + "02"), Bytes(reinterpret_cast<const uint8_t*>(v.data()),
                                                                   reinterpret_cast<const uint8_t*>(v.data() + 2)));
  return {name, enc(v), wire};
}

template <class T>
void round_trip_vector(std::vector<T> v) {
  Bytes out(64);
  int n = qds_pack_builtin(out.data(), 64, v, nullptr, true);
  ASSERT_GT(n, 0);
  // Starts with five elements, more than any vector tried here, so a decoder that appends or fails
  // to shrink the target is noticed.
  std::vector<T> back(5);
  EXPECT_EQ(n, qds_unpack_builtin(back, out.data(), n, nullptr));
  EXPECT_EQ(v, back);
}

TEST(QdsArrays, TypedVectorsCarryTheirDescriptor) {
  // The descriptor's high nibble grows with the element size: 0, 2, 4 and 6 for 1, 2, 4 and 8
  // bytes. In the low nibble unsigned integers have 0, signed ones 1 and floating types 3, so
  // double is 63. An empty tagged vector shrinks to the single byte 87. The untagged form can't do
  // that: it drops the 07, keeps the descriptor and writes a count of 0, giving 41 00.
  std::vector<EncodeCase> cases = {
      array_case<uint8_t>("uint8", {1, 255}, "00"),
      array_case<char>("char", {'a', 'b'}, "01"),
      array_case<uint16_t>("uint16", {1, 65535}, "20"),
      array_case<int16_t>("int16", {1, -1}, "21"),
      array_case<uint32_t>("uint32", {1, 7}, "40"),
      array_case<int32_t>("int32", {1, -1}, "41"),
      array_case<uint64_t>("uint64", {1, 7}, "60"),
      array_case<int64_t>("int64", {1, -1}, "61"),
      array_case<float>("float", {1.5f, -2.0f}, "43"),
      array_case<double>("double", {1.5, -2.0}, "63"),
      {"int32 wire", enc(std::vector<int32_t>{1, -1}), from_hex("0741020100000" "0ffffffff")},
      {"empty", enc(std::vector<int32_t>{}), from_hex("87")},
      {"empty untagged", enc(std::vector<int32_t>{}, false), from_hex("4100")},
      {"untagged", enc(std::vector<uint16_t>{2}, false), from_hex("20010200")},
  };
  check_encoders(cases);
  round_trip_vector<uint8_t>({1, 2, 3});
  round_trip_vector<char>({'x'});
  round_trip_vector<uint16_t>({1, 65535});
  round_trip_vector<int16_t>({-5});
  round_trip_vector<uint32_t>({4000000000u});
  round_trip_vector<int32_t>({-7, 7});
  round_trip_vector<uint64_t>({~0ull});
  round_trip_vector<int64_t>({std::numeric_limits<int64_t>::min()});
  round_trip_vector<float>({0.25f});
  round_trip_vector<double>({1e300, -0.5});
}

TEST(QdsArrays, PointerAndCountForms) {
  const int32_t data[] = {3, 4};
  // A null pointer in tagged mode is written as the single byte 00 whatever the count says, here
  // 5. The head-only form announces two elements but writes none of them, so its size is 3 and not
  // 11.
  std::vector<EncodeCase> cases = {
      {"data", [&](uint8_t* o, int r) { return qds_pack_builtin(o, r, data, 2, nullptr, true, false); },
       from_hex("074102" "03000000" "04000000")},
      {"head only", [&](uint8_t* o, int r) { return qds_pack_builtin(o, r, data, 2, nullptr, true, true); },
       from_hex("074102")},
      {"null tagged", [](uint8_t* o, int r) { return qds_pack_builtin(o, r, static_cast<const int32_t*>(nullptr), 5, nullptr, true, false); },
       from_hex("00")},
      {"null untagged count 0",
       [](uint8_t* o, int r) { return qds_pack_builtin(o, r, static_cast<const double*>(nullptr), 0, nullptr, false, false); },
       from_hex("6300")},
      {"block", [](uint8_t* o, int r) { return qds_pack_builtin(o, r, block_of("abc"), nullptr, true); },
       from_hex("070003616263")},
      {"empty block", [](uint8_t* o, int r) { return qds_pack_builtin(o, r, qel::RefBlock(), nullptr, true); },
       from_hex("87")},
  };
  check_encoders(cases);
  uint8_t out[8];
  // The untagged form has no marker for a null array, so a null pointer can only be written with
  // count 0. A count of 2 would promise elements that don't exist.
  EXPECT_EQ(kInvalid, qds_pack_builtin(out, 8, static_cast<const int32_t*>(nullptr), 2, nullptr, false, false));
}

TEST(QdsArrays, DecoderDescriptorRules) {
  // An int32 target refuses unsigned elements of its size (40) and signed ones of another size
  // (21), but takes floats of the same size bit for bit: 1.0f arrives as 0x3F800000. Counts are
  // checked as byte sizes. 2^33 elements of 4 bytes pass the cap, and 2^62 elements would be 2^64
  // bytes, which wraps to 0 in 64-bit arithmetic and would look as if it fitted.
  struct {
    const char* name;
    Bytes wire;
    int expected;
    std::vector<int32_t> value;  // after the call
  } int32_cases[] = {
      {"uint32 array refused", from_hex("074001" "05000000"), kSyntax, {9}},
      {"float array taken as bytes", cat(from_hex("074301"), raw_of(1.0f)), 7, {0x3f800000}},
      {"int16 array refused", from_hex("072101" "0500"), kSyntax, {9}},
      {"empty prefix clears", from_hex("87"), 1, {}},
      {"empty of another type clears", from_hex("86"), 1, {}},
      {"count 0 clears", from_hex("074100"), 3, {}},
      {"elements missing", from_hex("074102" "01000000"), kShort, {9}},
      {"descriptor missing", from_hex("07"), kShort, {9}},
      {"byte count above the cap", from_hex("0741fb0000000002" "00"), kShort, {9}},
      {"count of 2^62 elements", from_hex("0741fe0000000000000040"), kShort, {9}},
  };
  for (const auto& c : int32_cases) {
    SCOPED_TRACE(c.name);
    // One old element shows what the call did: refusals keep {9}, while an empty prefix or a count
    // of 0 removes it and counts as success.
    std::vector<int32_t> v = {9};
    EXPECT_EQ(c.expected, qds_unpack_builtin(v, c.wire.data(), static_cast<int>(c.wire.size()), nullptr));
    EXPECT_EQ(c.value, v);
  }
  // The null array of the pointer-and-count encoders reads back as empty, and nothing behind it
  // is taken for a count.
  Bytes null_then_five(2);
  ASSERT_EQ(1, qds_pack_builtin(null_then_five.data(), 2, static_cast<const double*>(nullptr), 3, nullptr, true, false));
  // 50 is the constant 5. If the array decoder took 00 for an array and read on, it would swallow
  // this byte; instead the array must use one byte and the integer the other, 2 in total.
  null_then_five[1] = 0x50;
  std::vector<double> none = {1.0};
  int64_t five = 0;
  EXPECT_EQ(2, qds_unpack_multi(null_then_five.data(), 2, nullptr, true, none, five));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(5, five);
  // The skipper has to agree with the decoder on the null array's length, or a reader that skips
  // the member would lose its place.
  EXPECT_EQ(1, qds_unpack_skip(null_then_five.data(), 2, nullptr));

  // A string is accepted as an array of one-byte elements: its prefix 06 has no descriptor byte,
  // so the length follows at once. Byte and char vectors can take it, an int32 vector can't.
  std::vector<uint8_t> bytes;
  Bytes str = from_hex("0603616263");
  EXPECT_EQ(5, qds_unpack_builtin(bytes, str.data(), 5, nullptr));
  EXPECT_EQ(str_bytes("abc"), bytes);
  std::vector<char> chars;
  Bytes u8 = from_hex("07000278" "79");
  EXPECT_EQ(5, qds_unpack_builtin(chars, u8.data(), 5, nullptr));  // sign not compared for bytes
  EXPECT_EQ((std::vector<char>{'x', 'y'}), chars);
  std::vector<int32_t> from_string;
  EXPECT_EQ(kSyntax, qds_unpack_builtin(from_string, str.data(), 5, nullptr));  // descriptor 0
}

TEST(QdsArrays, BooleanVectors) {
  // Booleans are packed eight to a byte, the first element in bit 0, and the count is in elements.
  // {true, false, true} is 1 + 4 = 05. Nine elements need two bytes: bits 0 and 7 make 81, and the
  // ninth starts the second byte as 01.
  std::vector<EncodeCase> cases = {
      {"three", enc(std::vector<bool>{true, false, true}), from_hex("07060305")},
      {"nine", enc(std::vector<bool>{true, false, false, false, false, false, false, true, true}),
       from_hex("0706098101")},
      {"empty", enc(std::vector<bool>{}), from_hex("87")},
      {"untagged", enc(std::vector<bool>{false, true}, false), from_hex("060202")},
  };
  check_encoders(cases);
  // The byte count is derived by rounding the element count up, so nine elements with a single
  // byte behind them are short. Refusals keep the old {true}; the empty prefix and count 0 clear
  // it.
  struct {
    const char* name;
    Bytes wire;
    int expected;
    std::vector<bool> value;
  } decodes[] = {
      {"three", from_hex("07060305"), 4, {true, false, true}},
      {"nine", from_hex("0706098101"), 5, {true, false, false, false, false, false, false, true, true}},
      {"empty", from_hex("87"), 1, {}},
      {"count 0", from_hex("070600"), 3, {}},
      {"not an array", from_hex("060105"), kSyntax, {true}},
      {"not booleans", from_hex("07000305"), kSyntax, {true}},
      {"descriptor missing", from_hex("07"), kShort, {true}},
      {"bits missing", from_hex("070609" "81"), kShort, {true}},
  };
  for (const auto& c : decodes) {
    SCOPED_TRACE(c.name);
    std::vector<bool> v = {true};
    EXPECT_EQ(c.expected, qds_unpack_builtin(v, c.wire.data(), static_cast<int>(c.wire.size()), nullptr));
    EXPECT_EQ(c.value, v);
  }
}

TEST(QdsArrays, StringVectors) {
  // The elements carry no type byte of their own because the prefix 16 already says string: each
  // is a length and its bytes. An empty string is thus the single byte 00, and no element takes
  // less than one byte.
  std::vector<EncodeCase> cases = {
      {"two", enc(std::vector<std::string>{"a", "bc"}), from_hex("1602016102" "6263")},
      {"with an empty string", enc(std::vector<std::string>{""}), from_hex("160100")},
      {"empty", enc(std::vector<std::string>{}), from_hex("96")},
      {"untagged", enc(std::vector<std::string>{"a"}, false), from_hex("010161")},
  };
  check_encoders(cases);
  // That minimum of one byte per element bounds the count: 5 strings can't fit in the 3 bytes
  // left. Once the count has passed, the vector is resized and filled in order, so a later failure
  // does change the target: with the second string cut it holds {"a", ""} and the old content is
  // gone.
  struct {
    const char* name;
    Bytes wire;
    int expected;
    std::vector<std::string> value;
  } decodes[] = {
      {"two", from_hex("160201610262" "63"), 7, {"a", "bc"}},
      {"empty", from_hex("96"), 1, {}},
      {"count 0", from_hex("1600"), 2, {}},
      {"a string", from_hex("060161"), kSyntax, {"old"}},
      {"a matrix subtype", from_hex("260161"), kSyntax, {"old"}},
      // Safe form: a count above the bytes left is refused before the vector is sized.
      {"count above the bytes", from_hex("1605016101"), kShort, {"old"}},
      {"count of 2^64 - 1", from_hex("16feffffffffffffffff00"), kShort, {"old"}},
      {"string cut", from_hex("16020161" "0562"), kShort, {"a", ""}},
  };
  for (const auto& c : decodes) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> v = {"old"};
    EXPECT_EQ(c.expected, qds_unpack_builtin(v, c.wire.data(), static_cast<int>(c.wire.size()), nullptr));
    EXPECT_EQ(c.value, v);
  }
}

TEST(QdsArrays, Matrices) {
  qel::Matrix<double> m(2, 3);
  // The half makes each element differ and be non-integral, so swapped or converted elements would
  // show.
  for (int i = 0; i < 6; ++i) m.data()[i] = i + 0.5;
  qel::Matrix<float> mf(1, 1);
  mf.data()[0] = 2.0f;
  Bytes elements;
  for (int i = 0; i < 6; ++i) elements = cat(elements, raw_of(i + 0.5));
  // Rows and columns are two varints ahead of the elements, so 24 02 03 is a 2 by 3 double matrix.
  // A matrix with either dimension 0 counts as empty: 0 x 4 gives a3 and the 4 is not sent.
  std::vector<EncodeCase> cases = {
      {"double", enc(m), cat(from_hex("240203"), elements)},
      {"float", enc(mf), cat(from_hex("230101"), raw_of(2.0f))},
      {"double empty", enc(qel::Matrix<double>()), from_hex("a4")},
      {"float empty", enc(qel::Matrix<float>(0, 4)), from_hex("a3")},
      {"untagged", enc(mf, false), cat(from_hex("0101"), raw_of(2.0f))},
      {"untagged empty", enc(qel::Matrix<double>(), false), from_hex("0000")},
  };
  check_encoders(cases);

  Bytes wire = cat(from_hex("240203"), elements);
  qel::Matrix<double> back;
  EXPECT_EQ(static_cast<int>(wire.size()), qds_unpack_builtin(back, wire.data(), static_cast<int>(wire.size()), nullptr));
  EXPECT_EQ(2u, back.rows());
  EXPECT_EQ(3u, back.cols());
  // 48 bytes are the six doubles. Comparing memory also confirms that the element order is
  // unchanged.
  EXPECT_EQ(0, memcmp(m.data(), back.data(), 48));

  // One zero dimension is a syntax error that still empties the target; the other refusals leave
  // the 1 x 1 matrix as it was. Two size limits follow each other. (2^64 - 1) squared overflows
  // the element count and gives kNoMem. 65536 x 65536 is a valid count of 2^32, but times 8 it
  // makes 2^35 bytes and is reported as kShort.
  struct {
    const char* name;
    Bytes wire;
    int expected;
    bool emptied;
  } refusals[] = {
      {"3 x 0", from_hex("240300"), kSyntax, true},
      {"0 x 3", from_hex("240003"), kSyntax, true},
      {"empty prefix", from_hex("a4"), 1, true},
      {"float matrix into double", from_hex("230101" "00000040"), kSyntax, false},
      {"array subtype", from_hex("140101"), kSyntax, false},
      {"elements missing", from_hex("240101" "00"), kShort, false},
      {"rows x columns beyond 64 bits", from_hex("24feffffffffffffffff" "feffffffffffffffff"), kNoMem, false},
      {"bytes above the cap", from_hex("24f9000001" "f9000001"), kShort, false},
      {"columns missing", from_hex("2402"), kShort, false},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    qel::Matrix<double> target(1, 1);
    EXPECT_EQ(c.expected, qds_unpack_builtin(target, c.wire.data(), static_cast<int>(c.wire.size()), nullptr));
    EXPECT_EQ(c.emptied, target.empty());
  }
}

TEST(QdsArrays, ByteBlocks) {
  // A block uses the wire form of a byte vector, so 07 00 03 and three bytes are enough, and a
  // string is accepted as well.
  Bytes wire = from_hex("070003616263");
  qel::RefBlock b;
  ASSERT_EQ(6, qds_unpack_builtin(b, wire.data(), 6, nullptr));
  EXPECT_EQ(3u, b.length());
  EXPECT_EQ(0u, b.prespace());
  EXPECT_EQ(0, memcmp(b.rd_ptr(), "abc", 3));
  Bytes str = from_hex("060178");
  ASSERT_EQ(3, qds_unpack_builtin(b, str.data(), 3, nullptr));
  EXPECT_EQ('x', b.rd_ptr()[0]);
  // An empty value empties the target, as it does every vector.
  for (const char* empty : {"87", "070000", "00"}) {
    Bytes e = from_hex(empty);
    // Starts from b, which holds "x", so a length of 0 afterwards is the decoder's doing. b itself
    // is needed unchanged for the checks below.
    qel::RefBlock target = b;
    EXPECT_EQ(static_cast<int>(e.size()), qds_unpack_builtin(target, e.data(), static_cast<int>(e.size()), nullptr));
    EXPECT_EQ(0u, target.length());
  }
  Bytes wide = from_hex("074101" "00000000");
  EXPECT_EQ(kSyntax, qds_unpack_builtin(b, wide.data(), 7, nullptr));
  Bytes cut = from_hex("070005" "6162");
  EXPECT_EQ(kShort, qds_unpack_builtin(b, cut.data(), 5, nullptr));
  // Neither the array of four-byte elements nor the one announcing 5 bytes with 2 left may touch
  // the block, and emptying the copies above must not have done so.
  EXPECT_EQ('x', b.rd_ptr()[0]);
}

// ---- headers ----

TEST(QdsHeaders, StructArrayAnyArrayAndDictionary) {
  // An empty container in tagged form is one byte with high nibble 8 or 9 and no count; the
  // untagged form writes its count of 0. A dictionary header carries key type, value type and
  // count, and of the types only the low nibble is written: 0x16 becomes 06 and 0x81 becomes 01.
  std::vector<EncodeCase> cases = {
      {"struct array", [](uint8_t* o, int r) { return qds_pack_struct_array_header(o, r, 3, nullptr, true); },
       from_hex("1803")},
      {"struct array empty", [](uint8_t* o, int r) { return qds_pack_struct_array_header(o, r, 0, nullptr, true); },
       from_hex("98")},
      {"struct array untagged empty",
       [](uint8_t* o, int r) { return qds_pack_struct_array_header(o, r, 0, nullptr, false); }, from_hex("00")},
      {"any array", [](uint8_t* o, int r) { return qds_pack_any_array_header(o, r, 300, nullptr, true); },
       from_hex("1af13c")},
      {"any array empty", [](uint8_t* o, int r) { return qds_pack_any_array_header(o, r, 0, nullptr, true); },
       from_hex("9a")},
      {"dict", [](uint8_t* o, int r) { return qds_pack_dict_header(o, r, 10, 10, 2, nullptr, true); },
       from_hex("090a0a02")},
      {"dict type nibbles only", [](uint8_t* o, int r) { return qds_pack_dict_header(o, r, 0x16, 0x81, 1, nullptr, true); },
       from_hex("09060101")},
      {"dict empty", [](uint8_t* o, int r) { return qds_pack_dict_header(o, r, 6, 1, 0, nullptr, true); },
       from_hex("89")},
      {"dict untagged empty", [](uint8_t* o, int r) { return qds_pack_dict_header(o, r, 6, 1, 0, nullptr, false); },
       from_hex("060100")},
  };
  check_encoders(cases);

  // The result covers the header alone: 18 03 with three bytes behind it returns 2. Each element
  // needs at least one byte, so a count of 3 with two bytes left is short. The empty prefix
  // succeeds without writing count, so a caller must set it to 0 beforehand, or it keeps the old
  // value, here 77.
  struct {
    const char* name;
    Bytes wire;
    int expected;
    uint64_t count;
  } decodes[] = {
      {"three", from_hex("1803" "000000"), 2, 3},
      {"empty keeps the count", from_hex("98"), 1, 77},
      {"only the type nibble", from_hex("0801" "00"), 2, 1},
      {"not a struct", from_hex("1701" "00"), kSyntax, 77},
      {"count above the bytes", from_hex("1803" "0000"), kShort, 77},
      {"count cut", from_hex("18f1"), kShort, 77},
      {"nothing", Bytes(), kShort, 77},
  };
  for (const auto& c : decodes) {
    SCOPED_TRACE(c.name);
    uint64_t count = 77;
    EXPECT_EQ(c.expected, qds_unpack_struct_array_header(count, c.wire.data(), static_cast<int>(c.wire.size()), nullptr));
    EXPECT_EQ(c.count, count);
  }
  EXPECT_EQ(0x01, qds_fixarr_from_qdl(258));
  EXPECT_EQ(0x63, qds_fixarr_from_qdl(267));
  EXPECT_EQ(0x08, qds_fixarr_from_qdl(270));
  // Must exist before the call below, as it can only see what is logged while it lives. 271 has no
  // descriptor: the function returns 0 and logs it.
  vexo_test::LogCapture log;
  EXPECT_EQ(0, qds_fixarr_from_qdl(271));
  EXPECT_TRUE(log.contains("unsupport"));
}

// ---- skipping ----

struct SkipCase {
  // expected is the number of bytes passed over, or the error code. Many of the wires have bytes
  // behind the value, so a skipper that runs to the end of the input would fail.
  const char* name;
  Bytes wire;
  int expected;
};

TEST(QdsSkip, EveryType) {
  Bytes two_doubles = cat(raw_of(1.0), raw_of(2.0));
  // Containers are walked by type. In the struct 08 05 the mask 5 has bits 0 and 2 set, so two
  // members follow: 1 byte and 3 bytes, 6 with the header. A dictionary of varuint to float takes
  // 4 + 2 * (1 + 4) = 14. Elements of type any bring their own prefix, others do not. The float
  // array skips 2 * 4 of the 16 bytes given.
  const SkipCase cases[] = {
      {"constant", from_hex("70ff"), 1},
      {"empty value", from_hex("86ff"), 1},
      {"varuint", from_hex("01f13cff"), 3},
      {"varnint", from_hex("0203ff"), 2},
      {"varnint bit 63", from_hex("02fe0000000000000080"), kOverflow},
      {"float", from_hex("03000000" "00ff"), 5},
      {"double", cat(from_hex("04"), raw_of(1.0)), 9},
      {"fixed 8", from_hex("050102030405060708"), 9},
      {"string", from_hex("060261" "62ff"), 4},
      {"int32 array", from_hex("074102" "0100000002000000"), 11},
      {"bool array", from_hex("070609" "ffff"), 5},
      {"struct", from_hex("0805" "50" "060178" "ff"), 6},
      {"dict any to string", from_hex("090a0601" "50" "017a"), 7},
      {"dict of fixed types", from_hex("09010302" "05" "00000000" "06" "00000000"), 14},
      {"any", from_hex("0a060261" "62"), 5},
      {"array of any", from_hex("1a021a0170060178"), 8},
      {"float array", cat(from_hex("1302"), two_doubles), 10},
      {"double array", cat(from_hex("1402"), two_doubles), 18},
      {"string array", from_hex("1602016102" "6263"), 7},
      {"struct array", from_hex("1802000150"), 5},
      {"array of arrays", from_hex("1702" "0001" "07" "410105000000"), 11},
      {"pointer", from_hex("0c05"), kSyntax},
      {"type 11", from_hex("0b05"), kSyntax},
      {"matrix", from_hex("24010100000000000000f0"), kSyntax},
      {"float cut", from_hex("030000"), kShort},
      {"string cut", from_hex("060561"), kShort},
      {"dict types cut", from_hex("090a"), kShort},
      {"any prefix missing", from_hex("0a"), kShort},
      {"any array element missing", from_hex("1a0250"), kShort},
      {"nothing", Bytes(), kShort},
      // Counts whose byte size overflows or passes 0x7FFFFFFF are refused, never wrapped.
      {"double count wraps 64 bits", from_hex("0763fe0000000000000020" "00"), kShort},
      {"bytes above the cap", from_hex("0763fb0000001000" "00"), kShort},
      {"double array count wraps", from_hex("14fe0000000000000020" "00"), kShort},
      {"bool count near 2^64", from_hex("0706feffffffffffffffff" "00"), kShort},
      {"string array count above the bytes", from_hex("16fe00000000000000f0" "00"), kShort},
      {"dict count above the bytes", from_hex("090a0afeffffffffffffffff" "0000"), kShort},
  };
  // The oversized counts are chosen to defeat a plain multiplication. 2^61 doubles are 2^64 bytes,
  // which wraps to 0 and would pass as fitting. 2^28 doubles are 2^31 bytes, just one above
  // 0x7FFFFFFF. For booleans the rounding up itself would wrap near 2^64.
  for (const SkipCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, qds_unpack_skip(c.wire.data(), static_cast<int>(c.wire.size()), nullptr));
  }
  vexo_test::LogCapture log;
  // Cut right after the row count: the subtype is refused from the prefix alone, before any length
  // is looked at.
  Bytes matrix = from_hex("2401");
  EXPECT_EQ(kSyntax, qds_unpack_skip(matrix.data(), 2, nullptr));
  EXPECT_TRUE(log.contains("qds_unpack_skip: unsupport subtype 2"));
}

// depth wrappers around a 0x00 core: each adds one nesting level.
Bytes nest(const std::string& wrapper_hex, int depth) {
  // The wrapper has to end where its single child begins, so that repeating it nests: 0801 is a
  // struct with one member, 1a01 an array of one, and 090a0a0100 a dictionary whose key is the
  // constant 00 and whose value comes next.
  Bytes out;
  Bytes w = from_hex(wrapper_hex);
  for (int i = 0; i < depth; ++i) out.insert(out.end(), w.begin(), w.end());
  out.push_back(0x00);
  return out;
}

TEST(QdsSkip, RefusesNestingDeeperThanTheCap) {
  EXPECT_EQ(64, QDS_MAX_NESTING);
  struct {
    const char* name;
    const char* wrapper;
  } kinds[] = {{"any", "0a"}, {"struct", "0801"}, {"array of any", "1a01"}, {"dict value", "090a0a0100"}};
  // Each container kind recurses by its own path, so each has to count its levels. The core is a
  // level too: 63 wrappers and the 00 make 64, which passes and is skipped completely, while 64
  // wrappers make 65 and give kSyntax.
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    Bytes deepest = nest(k.wrapper, QDS_MAX_NESTING - 1);  // 64 levels with the core
    EXPECT_EQ(static_cast<int>(deepest.size()),
              qds_unpack_skip(deepest.data(), static_cast<int>(deepest.size()), nullptr));
    Bytes too_deep = nest(k.wrapper, QDS_MAX_NESTING);
    EXPECT_EQ(kSyntax, qds_unpack_skip(too_deep.data(), static_cast<int>(too_deep.size()), nullptr));
    Bytes hostile = nest(k.wrapper, 200000);  // would exhaust the stack if followed
    EXPECT_EQ(kSyntax, qds_unpack_skip(hostile.data(), static_cast<int>(hostile.size()), nullptr));
  }
}

// ---- structs ----

TEST(QdsStruct, Headers) {
  // The mask is a plain unsigned varint, so bit 63 may be set, unlike in the zigzag reader. A
  // tagged mask of 0 shrinks to 88; without the tag it is 00.
  std::vector<EncodeCase> cases = {
      {"tagged 0", [](uint8_t* o, int r) { return qds_pack_struct_header(o, r, 0, nullptr, true); }, from_hex("88")},
      {"tagged 4", [](uint8_t* o, int r) { return qds_pack_struct_header(o, r, 4, nullptr, true); }, from_hex("0804")},
      {"tagged bit 63",
       [](uint8_t* o, int r) { return qds_pack_struct_header(o, r, uint64_t{1} << 63, nullptr, true); },
       from_hex("08fe0000000000000080")},
      {"untagged 0", [](uint8_t* o, int r) { return qds_pack_struct_header(o, r, 0, nullptr, false); }, from_hex("00")},
      {"untagged 300", [](uint8_t* o, int r) { return qds_pack_struct_header(o, r, 300, nullptr, false); },
       from_hex("f13c")},
  };
  check_encoders(cases);
  // Here the high nibble counts: 18 has the struct type but an array subtype and is refused. A
  // successful read of 88 stores 0, in contrast to the struct array header, which leaves its count
  // alone. On failure the mask keeps 99.
  struct {
    const char* name;
    Bytes wire;
    bool tagged;
    int expected;
    uint64_t mask;
  } decodes[] = {
      {"0x88", from_hex("88"), true, 1, 0},
      {"08 04", from_hex("0804"), true, 2, 4},
      {"array prefix", from_hex("1804"), true, kSyntax, 99},
      {"dictionary prefix", from_hex("89"), true, kSyntax, 99},
      {"mask cut", from_hex("08f1"), true, kShort, 99},
      {"untagged", from_hex("f13c"), false, 2, 300},
      {"untagged 0", from_hex("00"), false, 1, 0},
      {"nothing", Bytes(), true, kShort, 99},
  };
  for (const auto& c : decodes) {
    SCOPED_TRACE(c.name);
    uint64_t mask = 99;
    EXPECT_EQ(c.expected, qds_unpack_struct_header(mask, c.wire.data(), static_cast<int>(c.wire.size()), nullptr, c.tagged));
    EXPECT_EQ(c.mask, mask);
  }
}

// Measures, writes with exactly that room, and checks that one byte less is refused, so both forms
// of each record packed here go through the three steps.
Bytes pack_record(const rec::full_t& r, bool tagged) {
  int n = qds_pack(nullptr, 0, r, nullptr, tagged);
  EXPECT_GT(n, 0);
  Bytes out(n);
  EXPECT_EQ(n, qds_pack(out.data(), n, r, nullptr, tagged));
  EXPECT_EQ(kShort, qds_pack(out.data(), n - 1, r, nullptr, tagged));
  return out;
}

TEST(QdsStruct, RecordRoundTripWithNestedRecordsAndVectors) {
  rec::full_t r;
  r.n = 42;
  r.name = "pump";
  r.values = {1, -1};
  r.block = block_of("xy");
  r.inner = {7, "in"};
  // The second element is a default record and the third has only a number, to show that members
  // are left out per element and not for the whole list.
  r.list = {{1, "a"}, {}, {3, ""}};
  r.d = 0.5;
  Bytes wire = pack_record(r, true);
  // Mask 7f announces the seven members, and 42 is 01 2a. The nested record has its own prefix and
  // mask, 08 03. The list elements share the prefix 18 03 and have bare masks: 03 for {1, "a"}, 00
  // for the default one, 01 for {3, ""}. Their members stay tagged, so 1 is 10 and 3 is 30.
  EXPECT_EQ(from_hex("087f" "01" "2a" "0604" "70756d70" "074102" "01000000" "ffffffff" "070002" "7879"
                     "0803" "70" "0602" "696e"
                     "1803" "03" "10" "0601" "61" "00" "01" "30"
                     "04" "000000000000e03f"),
            wire);
  rec::full_t back;
  EXPECT_EQ(static_cast<int>(wire.size()), qds_unpack(back, wire.data(), static_cast<int>(wire.size()), nullptr, true));
  EXPECT_EQ(42, back.n);
  EXPECT_EQ("pump", back.name);
  EXPECT_EQ(r.values, back.values);
  ASSERT_EQ(2u, back.block.length());
  EXPECT_EQ(0, memcmp(back.block.rd_ptr(), "xy", 2));
  EXPECT_EQ(r.inner, back.inner);
  EXPECT_EQ(r.list, back.list);
  EXPECT_EQ(0.5, back.d);

  Bytes untagged = pack_record(r, false);
  // Only the leading 08 differs between the two forms; nested records and members are the same.
  // This holds for a mask other than 0, since an empty record is 88 in one form and 00 in the
  // other.
  EXPECT_EQ(Bytes(wire.begin() + 1, wire.end()), untagged);
  rec::full_t back2;
  EXPECT_EQ(static_cast<int>(untagged.size()),
            qds_unpack(back2, untagged.data(), static_cast<int>(untagged.size()), nullptr, false));
  EXPECT_EQ(r.list, back2.list);
}

TEST(QdsStruct, DefaultRecordAndReusedTarget) {
  // A default member counts as absent, so nothing but the mask is left to write.
  rec::full_t empty;
  EXPECT_EQ(from_hex("88"), pack_record(empty, true));
  EXPECT_EQ(from_hex("00"), pack_record(empty, false));

  // A target that is reused keeps old content in some members: absent numbers and strings go back
  // to their defaults, but vectors, blocks and nested records stay as they were. A caller that
  // reuses a record has to clear those itself. The outcome must not depend on the tag.
  for (bool tagged : {true, false}) {
    SCOPED_TRACE(tagged);
    rec::full_t target;
    target.n = 5;
    target.name = "old";
    target.values = {9};
    target.block = block_of("z");
    target.inner = {1, "kept"};
    target.list = {{2, "kept"}};
    target.d = 1.5;
    Bytes wire = from_hex(tagged ? "88" : "00");
    EXPECT_EQ(1, qds_unpack(target, wire.data(), 1, nullptr, tagged));
    EXPECT_EQ(0, target.n);        // numbers reset
    EXPECT_EQ("", target.name);    // strings reset
    EXPECT_EQ(0.0, target.d);
    EXPECT_EQ(std::vector<int32_t>{9}, target.values);  // vectors, blocks, records kept
    EXPECT_EQ(1u, target.block.length());
    EXPECT_EQ("kept", target.inner.s);
    EXPECT_EQ(1u, target.list.size());
  }
}

TEST(QdsStruct, OnlyPresentMembersAreWritten) {
  rec::four_t r;
  r.c = 3;  // member 2 only
  Bytes out(8);
  // Member 2 sets bit 2, so the mask is 4, and the value 3 fits into the constant byte 30: three
  // bytes in all.
  EXPECT_EQ(3, qds_pack(out.data(), 8, r, nullptr, true));
  EXPECT_EQ(from_hex("0804" "30"), Bytes(out.begin(), out.begin() + 3));
}

TEST(QdsStruct, ReaderSkipsMembersItDoesNotKnow) {
  rec::four_t w;
  w.a = 100;
  w.b = "x";
  w.d = {"new", "member"};  // mask 0x0B: members 0, 1 and 3
  int n = qds_pack(nullptr, 0, w, nullptr, true);
  Bytes wire(n);
  ASSERT_EQ(n, qds_pack(wire.data(), n, w, nullptr, true));
  // wire[0] is the struct prefix 08. The mask is below 241, so it is one byte: 1 + 2 + 8. Member c
  // is 0 and therefore has no bit.
  EXPECT_EQ(0x0B, wire[1]);
  rec::three_t r;
  // The writer left c out, so the reader must replace this 99 by 0.
  r.c = 99;
  // The result is the full length although three_t has no member 3: the reader has to step over
  // the string array, or whatever follows the record would be read from the wrong place.
  EXPECT_EQ(n, qds_unpack(r, wire.data(), n, nullptr, true));
  EXPECT_EQ(100, r.a);
  EXPECT_EQ("x", r.b);
  EXPECT_EQ(0, r.c);
  // A member beyond the known ones that cannot be skipped fails the record.
  Bytes bad = from_hex("0808" "0c01");
  EXPECT_EQ(kSyntax, qds_unpack(r, bad.data(), 4, nullptr, true));
  // The last byte belongs to the member the reader doesn't know, so its length is checked even
  // though its content is dropped.
  Bytes cut(wire.begin(), wire.end() - 1);
  EXPECT_EQ(kShort, qds_unpack(r, cut.data(), static_cast<int>(cut.size()), nullptr, true));
}

TEST(QdsStruct, RecordWithoutMembersWritesAndReadsNothing) {
  rec::none_t none;
  uint8_t out[2] = {0xEE, 0xEE};
  // A record type with no members takes no bytes at all, not even the 88 of an empty mask, and
  // reading it consumes none. The 0xEE bytes show that nothing was written and would be refused or
  // misread if anything were parsed.
  EXPECT_EQ(0, qds_pack(out, 2, none, nullptr, true));
  EXPECT_EQ(0xEE, out[0]);
  EXPECT_EQ(0, qds_unpack(none, out, 2, nullptr, true));
}

TEST(QdsMulti, PacksAndUnpacksSeveralValues) {
  // The total is the sum of the parts: 1 byte for the constant 5 and 4 for the string, prefix and
  // length included.
  EXPECT_EQ(5, qds_pack_multi(nullptr, 0, nullptr, true, 5, std::string("ab")));
  uint8_t out[8];
  ASSERT_EQ(5, qds_pack_multi(out, 8, nullptr, true, 5, std::string("ab")));
  EXPECT_EQ(from_hex("5006026162"), Bytes(out, out + 5));
  EXPECT_EQ(kShort, qds_pack_multi(out, 4, nullptr, true, 5, std::string("ab")));

  int i = 0;
  std::string s;
  EXPECT_EQ(5, qds_unpack_multi(out, 5, nullptr, true, i, s));
  EXPECT_EQ(5, i);
  EXPECT_EQ("ab", s);
  // The room or input limit applies to the whole sequence: with one byte missing the second value
  // fails and so does the call.
  EXPECT_EQ(kShort, qds_unpack_multi(out, 4, nullptr, true, i, s));

  // Records follow the flag, other values are always tagged.
  rec::inner_t r{3, ""};
  // With the flag off the record loses its prefix and starts with its mask, 01 30. The int64_t
  // keeps the tagged form f0; untagged, -1 would have been 01, which a reader couldn't tell from a
  // varuint prefix.
  ASSERT_EQ(3, qds_pack_multi(out, 8, nullptr, false, r, int64_t{-1}));
  EXPECT_EQ(from_hex("01" "30" "f0"), Bytes(out, out + 3));
  rec::inner_t r2;
  int64_t v = 0;
  EXPECT_EQ(3, qds_unpack_multi(out, 3, nullptr, false, r2, v));
  EXPECT_EQ(3, r2.a);
  EXPECT_EQ(-1, v);
}

// The in-place byte array (what the broker checks a publish's payload with) takes exactly what the
// byte-array decoder takes, with the same result, and the same bytes. Every member encoding
// below, cut at every length and with bytes changed at random.
TEST(QdsBytesView, TakesWhatTheByteArrayDecoderTakes) {
  // 300 is above 240, so the length takes two bytes and some of the cuts below fall inside it.
  const std::string text(300, 't');
  // The lengths are given explicitly because several of these hold zero bytes, where construction
  // from a C string would stop.
  std::vector<std::string> encodings = {
      std::string("\x80", 1),                  // an empty value
      std::string("\x87", 1),                  // an empty array
      std::string("\x00", 1),                  // the null array
      std::string("\x07\x00\x00", 3),          // a byte array of no bytes
      std::string("\x07\x06\x02\xff\xff", 5),  // one-byte elements of another kind
      std::string("\x01\xff", 2),              // a count whose first byte is refused
      std::string("\x07\x00\xff", 3),          // the same behind a descriptor
  };
  // Measures first, then writes into a string of that size. The tagged form is used because the
  // decoders under test read the type from the first byte.
  auto add = [&encodings](const auto& value) {
    const int n = qel::qdp::qds_pack_builtin(nullptr, 0, value, nullptr, true);
    std::string e(static_cast<size_t>(n), '\0');
    qel::qdp::qds_pack_builtin(reinterpret_cast<uint8_t*>(&e[0]), n, value, nullptr, true);
    encodings.push_back(e);
  };
  add(std::vector<uint8_t>{1, 2, 3});
  add(std::vector<uint8_t>(text.begin(), text.end()));
  add(text);
  add(uint64_t{5});
  add(uint64_t{70000});
  add(std::vector<int32_t>{1, 2, 3});
  add(std::vector<char>{'a', 'b'});
  add(std::vector<double>{1.5});
  add(std::vector<bool>{true, false, true});
  // A xorshift generator with a fixed start, so a failing input comes up again on the next run.
  // The state must not be 0: shifts and exclusive-ors of 0 give 0 for ever.
  uint32_t x = 2463534242u;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  size_t taken = 0;
  for (const std::string& e : encodings) {
    for (size_t len = 0; len <= e.size(); ++len) {
      // Variant 0 tests the cut as it is; the other 19 replace one byte at a random place, which
      // now and then writes the value already there.
      for (int variant = 0; variant < 20; ++variant) {
        std::string in = e.substr(0, len);
        if (variant > 0 && !in.empty()) in[next() % in.size()] = static_cast<char>(next());
        const uint8_t* p = reinterpret_cast<const uint8_t*>(in.data());
        // Both targets are made anew for each input, so neither result can depend on an earlier
        // one.
        std::vector<uint8_t> copied;
        qel::qdp::qds_bytes_view view;
        const int want = qel::qdp::qds_unpack_builtin(copied, p, static_cast<int>(in.size()), nullptr);
        const int got = qel::qdp::qds_unpack_builtin(view, p, static_cast<int>(in.size()), nullptr);
        ASSERT_EQ(got, want) << vexo_test::tohex(in);
        // For a refused input the equal error code is all that is asked; what the targets hold
        // then is not compared.
        if (want < 0) continue;
        ++taken;
        // The view refers to the bytes of in and owns nothing, so the comparison has to happen
        // while in is still alive, within this round of the loop.
        ASSERT_EQ(std::vector<uint8_t>(view.data, view.data + view.length), copied) << vexo_test::tohex(in);
      }
    }
  }
  // Guards against a test that passes because both decoders refuse nearly everything: agreement on
  // errors alone would never compare any bytes.
  EXPECT_GT(taken, 100u);
}

}  // namespace
