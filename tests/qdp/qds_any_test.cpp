// Tests of qel::Any values in qds: the encoding of every held type, the decode table of
// zero-length prefixes, single values, arrays and dictionaries, structs read as
// qobject_proxy_t wrappers, each refusal with its log line, the nesting limit and counts above
// the bytes left.
#include "qel/qdp_base.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <string.h>

#include "qdp_record_support.h"
#include "qel/qel_any.h"
#include "support/log_capture.h"

using namespace qdp_test;
using qel::Any;

namespace {

constexpr int kShort = static_cast<int>(0x81010003u);
constexpr int kSyntax = static_cast<int>(0x81010006u);

std::string pack_any(const Any& value) {
  int need = qel::qdp::qds_pack_builtin(nullptr, 0, value, nullptr, true);
  if (need < 0) return "error";
  Bytes out(static_cast<size_t>(need));
  EXPECT_EQ(need, qel::qdp::qds_pack_builtin(out.data(), need, value, nullptr, true));
  EXPECT_EQ(kShort, qel::qdp::qds_pack_builtin(out.data(), need - 1, value, nullptr, true));
  return to_hex(out.data(), out.size());
}

// Decodes hex; the result, with the value in out.
int unpack_any(Any& out, const std::string& hex) {
  Bytes in = from_hex(hex);
  return qel::qdp::qds_unpack_builtin(out, in.data(), static_cast<int>(in.size()), nullptr);
}

Any none() { return Any(static_cast<const void*>(nullptr)); }
Any str(const char* s) { return Any(s, strlen(s)); }

TEST(QdsAny, Encoding) {
  EXPECT_EQ("70", pack_any(Any(7)));
  EXPECT_EQ("81", pack_any(Any(0)));
  EXPECT_EQ("0209", pack_any(Any(-5)));
  EXPECT_EQ("01f13c", pack_any(Any(300)));
  EXPECT_EQ("06026162", pack_any(str("ab")));
  EXPECT_EQ("86", pack_any(str("")));
  EXPECT_EQ("8c", pack_any(none()));
  EXPECT_EQ("d0", pack_any(Any(true)));
  EXPECT_EQ("e0", pack_any(Any(false)));
  EXPECT_EQ("04000000000000f83f", pack_any(Any(1.5)));
  const uint8_t bytes[] = {1, 2};
  EXPECT_EQ("0700020102", pack_any(Any(bytes, size_t{2})));
  const double doubles[] = {1.0};
  EXPECT_EQ("076201000000000000f03f", pack_any(Any(doubles, size_t{1})));
  EXPECT_EQ("07060305", pack_any(Any(std::vector<bool>{true, false, true})));

  Any vec = Any::create_vector();
  EXPECT_EQ("9a", pack_any(vec));
  vec.vector().push_back(Any(1));
  vec.vector().push_back(str("a"));
  EXPECT_EQ("1a0210060161", pack_any(vec));
  EXPECT_EQ("1a0210060161", [&] {
    Bytes out(6);
    EXPECT_EQ(6, qel::qdp::qds_pack_builtin(out.data(), 6, vec.vector(), nullptr, true));
    return to_hex(out.data(), 6);
  }());

  Any dict = Any::create_dict();
  EXPECT_EQ("89", pack_any(dict));
  dict.dict().insert_or_assign(Any(1), str("x"));
  EXPECT_EQ("090a0a0110060178", pack_any(dict));
  Bytes out(8);
  EXPECT_EQ(8, qel::qdp::qds_pack_builtin(out.data(), 8, dict.dict(), nullptr, true));
  EXPECT_EQ("090a0a0110060178", to_hex(out.data(), 8));
}

TEST(QdsAny, UnsupportedTypesAreRefusedEvenWhenMeasuring) {
  in_addr addr;
  inet_pton(AF_INET, "127.0.0.1", &addr);
  int dummy = 0;
  const Any refused[] = {Any(addr, 80), Any(int64_t{5}, true), Any(static_cast<const void*>(&dummy))};
  for (const Any& v : refused) {
    vexo_test::LogCapture log;
    uint8_t out[32];
    EXPECT_EQ(kSyntax, qel::qdp::qds_pack_builtin(nullptr, 0, v, nullptr, true));
    EXPECT_EQ(kSyntax, qel::qdp::qds_pack_builtin(out, 32, v, nullptr, true));
    EXPECT_TRUE(log.contains("qds_pack_builtin unsupport type " + std::to_string(v.get_type()) + "\n"));
  }
  // Inside a vector the first refusal ends the encoding.
  Any vec = Any::create_vector();
  vec.vector().push_back(Any(1));
  vec.vector().push_back(Any(addr, 80));
  EXPECT_EQ(kSyntax, qel::qdp::qds_pack_builtin(nullptr, 0, vec, nullptr, true));
}

struct DecodeCase {
  const char* hex;
  int consumed;
  std::function<bool(const Any&)> check;
};

std::function<bool(const Any&)> is_int(int64_t v) {
  return [v](const Any& a) { return a.is_i64() && a.i64() == v; };
}
std::function<bool(const Any&)> is_double(double v) {
  return [v](const Any& a) { return a.is_double() && a.dbl() == v; };
}
std::function<bool(const Any&)> is_bool(bool v) {
  return [v](const Any& a) { return a.is_boolean() && a.boolean() == v; };
}
std::function<bool(const Any&)> is_str(const std::string& v) {
  return [v](const Any& a) { return a.is_str() && std::string(a.str(), a.strlen()) == v; };
}
bool is_empty_vector(const Any& a) { return a.is_vector() && a.vector().empty(); }

TEST(QdsAny, DecodeTable) {
  const DecodeCase cases[] = {
      // zero-length prefixes
      {"00", 1, is_int(0)},
      {"10", 1, is_int(1)},
      {"80", 1, is_int(8)},
      {"c0", 1, is_int(12)},
      {"d0", 1, is_bool(true)},
      {"e0", 1, is_bool(false)},
      {"f0", 1, is_int(-1)},
      {"81", 1, is_int(0)},
      {"82", 1, is_int(0)},
      {"83", 1, is_double(0.0)},
      {"84", 1, is_double(0.0)},
      {"a3", 1, is_double(0.0)},
      {"a4", 1, is_double(0.0)},
      {"86", 1, is_str("")},
      {"87", 1, [](const Any& a) { return a.is_array() && a.arraylen() == 0; }},
      {"89", 1, [](const Any& a) { return a.is_dict() && a.dict().empty(); }},
      {"8c", 1, [](const Any& a) { return a.is_none(); }},
      {"88", 1, is_int(0)},
      {"8a", 1, is_int(0)},
      {"9a", 1, is_empty_vector},
      {"96", 1, is_empty_vector},
      // single values
      {"01f13c", 3, is_int(300)},
      {"0209", 2, is_int(-5)},
      {"030000c03f", 5, is_double(1.5)},
      {"04000000000000f83f", 9, is_double(1.5)},
      {"06026162", 4, is_str("ab")},
      {"0700020102",
       5,
       [](const Any& a) { return a.is_array() && a.arraylen() == 2 && a.array<uint8_t>()[1] == 2; }},
      {"076201000000000000f03f", 11, [](const Any& a) { return a.is_array() && a.array<double>()[0] == 1.0; }},
      {"07060305", 4, [](const Any& a) { return a.is_boolvec() && a.boolvec() == std::vector<bool>{1, 0, 1}; }},
      {"070000", 3, is_empty_vector},
      {"0a70", 2, is_int(7)},
      {"0a0a06016e", 5, is_str("n")},
      {"090a0a02" "10060178" "10060179",
       12,
       [](const Any& a) { return a.is_dict() && a.dict().size() == 1 && a.dict().at(Any(1)) == Any("y", 1); }},
      {"09060a01" "0161" "f0", 7, [](const Any& a) { return a.is_dict() && a.dict().at(Any("a", 1)) == Any(-1); }},
      // arrays of each element form
      {"1602016101" "62", 6, [](const Any& a) { return a.is_vector() && a.vector()[1] == Any("b", 1); }},
      {"11020506", 4, [](const Any& a) { return a.is_vector() && a.vector()[0] == Any(5); }},
      {"1a02" "70" "060161", 6, [](const Any& a) { return a.is_vector() && a.vector()[0] == Any(7); }},
      {"1a01" "1a01" "50", 5,
       [](const Any& a) { return a.is_vector() && a.vector()[0].is_vector() && a.vector()[0].vector()[0] == Any(5); }},
      {"1702" "000107" "410105000000", 11,
       [](const Any& a) { return a.is_vector() && a.vector().size() == 2 && a.vector()[1].is_array(); }},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.hex);
    Any v = str("old");
    EXPECT_EQ(c.consumed, unpack_any(v, c.hex));
    EXPECT_TRUE(c.check(v)) << v.to_string();
  }
}

TEST(QdsAny, StructsBecomeProxyWrappers) {
  Any v = none();
  EXPECT_EQ(8, unpack_any(v, "0806" "014d" "0602766d"));
  ASSERT_TRUE(v.is_object());
  auto* w = dynamic_cast<qel::ObjectWrapper<qdp_base::qobject_proxy_t>*>(v.object());
  ASSERT_NE(nullptr, w);
  EXPECT_EQ(77, w->get_reference().code);
  EXPECT_EQ("vm", w->get_reference().vmname);
  EXPECT_EQ(1, w->__get_ref_count());

  // Whatever record was written: an nspair_t reads as str0 and code.
  Bytes wire(16);
  qdp_base::nspair_t pair{"a", ""};
  int n = qel::qdp::qds_pack(wire.data(), 16, pair, nullptr, true);
  ASSERT_EQ(5, n);
  EXPECT_EQ(5, qel::qdp::qds_unpack_builtin(v, wire.data(), n, nullptr));
  w = dynamic_cast<qel::ObjectWrapper<qdp_base::qobject_proxy_t>*>(v.object());
  ASSERT_NE(nullptr, w);
  EXPECT_EQ("a", w->get_reference().str0);

  // An array of structs: a vector of wrappers.
  EXPECT_EQ(5, unpack_any(v, "1802" "0210" "00"));
  ASSERT_TRUE(v.is_vector());
  ASSERT_EQ(2u, v.vector().size());
  EXPECT_TRUE(v.vector()[1].is_object());
}

struct RefusalCase {
  const char* hex;
  int expected;
  const char* line;  // null: no line
};

TEST(QdsAny, Refusals) {
  const RefusalCase cases[] = {
      {"050102030405060708", kSyntax, "qds_unpack_builtin: unsupport payload to any 5\n"},
      {"0b01", kSyntax, "qds_unpack_builtin: unsupport payload to any 11\n"},
      {"0c05", kSyntax, "qds_unpack_builtin: unsupport payload to any 12\n"},
      {"0d01", kSyntax, "qds_unpack_builtin: unsupport payload to any 13\n"},
      {"0f01", kSyntax, "qds_unpack_builtin: unsupport payload to any 15\n"},
      {"1c0105", kSyntax, "qds_unpack_builtin: unsupport payload to any 12\n"},
      {"2401010000000000000000", kSyntax, "qds_unpack_builtin: unsupport subtype 2\n"},
      {"7401", kSyntax, "qds_unpack_builtin: unsupport subtype 7\n"},
      {"09160a00", kSyntax, "qds_unpack_builtin: dict key subtype should be single 1\n"},
      {"090a", kShort, nullptr},
      {"09060a01" "0161", kSyntax, nullptr},  // value type 10 without a prefix byte left
      {"", kShort, nullptr},
      {"06036162", kShort, nullptr},
      // counts above the bytes left, before anything is sized
      {"1afeffffffffffffff7f00", kShort, nullptr},
      {"1a0370", kShort, nullptr},
      {"076105" "0100000000000000", kShort, nullptr},
      {"0763feffffffffffffff1f00", kShort, nullptr},
      {"0706f0ff", kShort, nullptr},
      {"090a0afeffffffffffffff7f0000", kShort, nullptr},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.hex);
    vexo_test::LogCapture log;
    Any v = none();
    EXPECT_EQ(c.expected, unpack_any(v, c.hex));
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line));
    }
  }
}

std::string nested(const std::string& wrapper, int depth, const std::string& core) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += wrapper;
  return s + core;
}

TEST(QdsAny, NestingBeyond64LevelsIsRefused) {
  // The outermost value is level 1: 63 wrappers put the core at level 64.
  for (const char* wrapper : {"0a", "1a01", "090a0a0110"}) {
    SCOPED_TRACE(wrapper);
    Any v = none();
    std::string ok = nested(wrapper, 63, "70");
    EXPECT_EQ(static_cast<int>(ok.size() / 2), unpack_any(v, ok));
    EXPECT_EQ(kSyntax, unpack_any(v, nested(wrapper, 64, "70")));
    EXPECT_EQ(kSyntax, unpack_any(v, nested(wrapper, 100000, "70")));
  }
}

// A dictionary whose two keys are the same nested value, written once per key: deciding that
// the second key repeats the first compares the two whole keys, at every level of their nesting.
struct RepeatedKeyCase {
  const char* wrapper;  // one level of the key, around the next
  const char* closer;   // what follows the inner value at each level
  int depth;
};

std::string nested_key(const RepeatedKeyCase& c, const char* core) {
  std::string s;
  for (int i = 0; i < c.depth; ++i) s += c.wrapper;
  s += core;
  for (int i = 0; i < c.depth; ++i) s += c.closer;
  return s;
}

// The key in memory: each level a one-entry dictionary (key -> 0) or a one-element vector.
Any nested_key_value(const RepeatedKeyCase& c, int core) {
  Any v(core);
  for (int i = 0; i < c.depth; ++i) {
    Any outer = c.wrapper[1] == '9' ? Any::create_dict() : Any::create_vector();
    if (outer.is_dict()) {
      outer.dict().insert_or_assign(v, Any(0));
    } else {
      outer.vector().push_back(v);
    }
    v = outer;
  }
  return v;
}

TEST(QdsAny, RepeatedNestedKeysDecodeInTimeLinearInTheirSize) {
  // Depth 16 of dictionaries is 168 bytes; 62 levels put the innermost value at the nesting limit.
  const RepeatedKeyCase cases[] = {
      {"090a0a01", "00", 12}, {"090a0a01", "00", 16}, {"090a0a01", "00", 40}, {"090a0a01", "00", 62},
      {"1a01", "", 40},       {"1a01", "", 62},
  };
  for (const RepeatedKeyCase& c : cases) {
    SCOPED_TRACE(std::string(c.wrapper) + " x " + std::to_string(c.depth));
    const std::string key = nested_key(c, "00");
    const std::string input = "090a0a02" + key + "70" + key + "c0";
    if (c.depth == 16 && c.wrapper[1] == '9') {
      EXPECT_EQ(168u, input.size() / 2);
    }
    Any v = none();
    ASSERT_EQ(static_cast<int>(input.size() / 2), unpack_any(v, input));
    // The later value replaced the earlier one under the one key.
    ASSERT_TRUE(v.is_dict());
    ASSERT_EQ(1u, v.dict().size());
    EXPECT_TRUE(v.dict().begin()->first == nested_key_value(c, 0));
    EXPECT_EQ(12, v.dict().begin()->second.i64());

    // Keys that differ only in their innermost value are two keys, in the order of that value.
    const std::string two = "090a0a02" + nested_key(c, "20") + "70" + key + "c0";
    ASSERT_EQ(static_cast<int>(two.size() / 2), unpack_any(v, two));
    ASSERT_EQ(2u, v.dict().size());
    EXPECT_TRUE(v.dict().begin()->first == nested_key_value(c, 0));
    EXPECT_EQ(12, v.dict().begin()->second.i64());
    EXPECT_TRUE(v.dict().rbegin()->first == nested_key_value(c, 2));
    EXPECT_EQ(7, v.dict().rbegin()->second.i64());
  }
}

TEST(QdsAny, RoundTrip) {
  Any root = Any::create_dict();
  Any list = Any::create_vector();
  list.vector().push_back(Any(2.5));
  list.vector().push_back(Any(std::vector<bool>{true}));
  list.vector().push_back(none());
  root.dict().insert_or_assign(str("list"), list);
  root.dict().insert_or_assign(Any(-100), Any(false));
  std::string hex = pack_any(root);
  Any back = none();
  EXPECT_EQ(static_cast<int>(hex.size() / 2), unpack_any(back, hex));
  EXPECT_TRUE(back == root) << back.to_string();
}

}  // namespace
