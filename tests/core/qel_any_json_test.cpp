// qel::Any to and from JSON text.
#include <gtest/gtest.h>
#include <math.h>

#include <limits>

#include "qel/qel_any.h"
#include "qel/qel_log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using qel::Any;

// Entries are added through the reference that dict() returns, so they land in d itself.
Any dict_of(std::initializer_list<std::pair<Any, Any>> entries) {
  Any d = Any::create_dict();
  for (const auto& e : entries) d.dict().emplace(e.first, e.second);
  return d;
}

Any vector_of(std::initializer_list<Any> elements) {
  Any v = Any::create_vector();
  for (const Any& e : elements) v.vector().push_back(e);
  return v;
}

// Compact output for each kind of value. Non-finite doubles and kinds without a JSON form become
// null instead of making the whole write fail.
TEST(AnyJson, Writing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const uint8_t bytes[2] = {1, 2};
  struct Case {
    Any value;
    std::string text;
  };
  // The smallest 64-bit integer is spelled as a subtraction because its digits alone do not fit a
  // signed literal. The flag after an int64_t matters: with false it is written as a number, with
  // true as null. The string with an embedded zero needs its length, or it would end at the first
  // byte.
  const Case cases[] = {
      {Any(true), "true"},
      {Any(42), "42"},
      {Any(1.5), "1.5"},
      {Any(int64_t(-9223372036854775807LL - 1), false), "-9223372036854775808"},
      {Any(nan), "null"},
      {Any(inf), "null"},
      {Any(-inf), "null"},
      {Any("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\""},
      {Any("h\xC3\xA9llo"), "\"h\xC3\xA9llo\""},  // no ASCII escaping
      {Any(std::string("a\0b", 3)), "\"a\\u0000b\""},
      {dict_of({{Any(2), Any("x")}, {Any("a"), Any(1)}}), "{\"2\":\"x\",\"a\":1}"},
      // "1" from the integer key and from the later string key: the later one wins.
      {dict_of({{Any(1), Any("int")}, {Any("1"), Any("str")}}), "{\"1\":\"str\"}"},
      // Members come out in byte order of their names, not in key order ("b" before "aa").
      {dict_of({{Any("b"), Any(1)}, {Any("aa"), Any(2)}}), "{\"aa\":2,\"b\":1}"},
      {vector_of({Any(3), Any(1.0, 192, 0, 0), Any("s")}), "[3,null,\"s\"]"},
      {vector_of({}), "[]"},
      {Any::create_dict(), "{}"},
      {Any(int64_t(5), true), "null"},
      {Any(bytes, 2), "null"},
      {Any(std::vector<bool>{true}), "null"},
      {Any((const void*)nullptr), "null"},
      {Any::create_dblock(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.value.toJsonString(false)) << c.text;
}

// The indent grows with depth: 4 spaces for the member, 8 for the elements of its array.
TEST(AnyJson, PrettyIndentsByFourSpaces) {
  Any v = dict_of({{Any("a"), vector_of({Any(1), Any(true)})}});
  EXPECT_EQ("{\n    \"a\": [\n        1,\n        true\n    ]\n}", v.toJsonString(true));
}

// Each bad byte here becomes one U+FFFD, the bytes EF BF BD, so FF FE gives two. Member names are
// treated like values: both a cut-off lead byte and a lone continuation byte are replaced.
TEST(AnyJson, InvalidUtf8IsReplacedNotFatal) {
  Any bad("ok\xFF\xFEz");
  EXPECT_EQ("\"ok\xEF\xBF\xBD\xEF\xBF\xBDz\"", bad.toJsonString(false));
  Any nested = dict_of({{Any("\xC3"), vector_of({Any("\x80")})}});
  EXPECT_EQ("{\"\xEF\xBF\xBD\":[\"\xEF\xBF\xBD\"]}", nested.toJsonString(false));
}

// A number with a decimal point stays a double even when it is whole, and null is read as the
// integer 0, so the two cannot be told apart afterwards.
TEST(AnyJson, Reading) {
  Any v = Any::fromJsonString("{\"a\":[1,2.0,true,null]}");
  ASSERT_TRUE(v.is_dict());
  ASSERT_EQ(1u, v.dict().size());
  const Any& a = v.dict().at(Any("a"));
  ASSERT_TRUE(a.is_vector());
  ASSERT_EQ(4u, a.vector().size());
  EXPECT_TRUE(a.vector()[0].is_i64());
  EXPECT_EQ(1, a.vector()[0].i64());
  EXPECT_TRUE(a.vector()[1].is_double());
  EXPECT_EQ(2.0, a.vector()[1].dbl());
  EXPECT_TRUE(a.vector()[2].is_boolean());
  EXPECT_TRUE(a.vector()[2].boolean());
  EXPECT_TRUE(a.vector()[3].is_i64());
  EXPECT_EQ(0, a.vector()[3].i64());
}

TEST(AnyJson, ReadingNumbers) {
  struct Case {
    std::string text;
    Any value;
  };
  // Integers above the signed range keep their 64 bits: 2^64 - 1 reads as -1 and 2^63 as the
  // smallest int64. A number too large for a double makes the text count as malformed, so it comes
  // back as a string.
  const Case cases[] = {
      {"18446744073709551615", Any(int64_t(-1), false)},
      {"9223372036854775808", Any(int64_t(-9223372036854775807LL - 1), false)},
      {"9223372036854775807", Any(int64_t(9223372036854775807LL), false)},
      {"-9223372036854775808", Any(int64_t(-9223372036854775807LL - 1), false)},
      {"-0.5", Any(-0.5)},
      {"1e400", Any("1e400")},  // beyond double: refused by the parser
      {"\"x\"", Any("x")},
      {"null", Any(0)},
  };
  for (const Case& c : cases) {
    Any v = Any::fromJsonString(c.text);
    // The type is compared on its own, so a number read as the wrong kind fails whatever the
    // equality operator makes of it.
    EXPECT_EQ(c.value.get_type(), v.get_type()) << c.text;
    EXPECT_EQ(c.value, v) << c.text;
  }
}

TEST(AnyJson, LaterDuplicateMemberWins) {
  Any v = Any::fromJsonString("{\"k\":1,\"k\":2}");
  ASSERT_TRUE(v.is_dict());
  ASSERT_EQ(1u, v.dict().size());
  EXPECT_EQ(2, v.dict().at(Any("k")).i64());
}

// The texts are compact and their member names already sorted, so writing must reproduce them
// exactly. The exception is null, which is read as 0 and written as such.
TEST(AnyJson, RoundTripOfEveryJsonType) {
  const std::string texts[] = {
      "null", "true", "false", "0", "-17", "2.5", "\"\"", "\"text longer than seventeen bytes\"", "[]", "{}",
      "[1,[2,[3,{\"x\":0}]],\"s\",false]", "{\"a\":{\"b\":[1.25,\"\xE2\x82\xAC\"]},\"c\":-1}",
  };
  for (const std::string& t : texts) {
    Any v = Any::fromJsonString(t);
    const std::string written = v.toJsonString(false);
    EXPECT_EQ(t == "null" ? "0" : t, written);
    EXPECT_EQ(v, Any::fromJsonString(written)) << t;
  }
}

TEST(AnyJson, NonJsonTextComesBackAsString) {
  // Covers empty text, trailing commas, comments, an unclosed object, extra content after a value
  // and a cut-off literal. The caller gets the unchanged text as a string and no other error
  // signal.
  const std::string texts[] = {"", "abc", "[1,]", "{\"a\":1,}", "[1] // c", "/* c */ 1", "{", "1 2", "nul"};
  for (const std::string& t : texts) {
    Any v = Any::fromJsonString(t);
    ASSERT_TRUE(v.is_str()) << t;
    EXPECT_EQ(t, v.to_string());
  }
}

// n arrays nested inside each other, or n objects each holding the next under "a".
std::string nested(size_t n, bool objects) {
  std::string text;
  // One object level takes five opening characters and one closing, hence 6 per level; arrays need
  // only 2. For example, nested(2, true) is {"a":{"a":1}}.
  text.reserve(n * 6);
  for (size_t i = 0; i < n; ++i) text += objects ? "{\"a\":" : "[";
  text += "1";
  for (size_t i = 0; i < n; ++i) text += objects ? "}" : "]";
  return text;
}

// Follows the first element at each level in a loop, so depth costs no stack. Containers on the
// way must not be empty, since the first element is read without a check.
size_t depthOf(const Any& v) {
  size_t depth = 0;
  const Any* p = &v;
  while (p->is_vector() || p->is_dict()) {
    ++depth;
    p = p->is_vector() ? &p->vector()[0] : &p->dict().begin()->second;
  }
  return depth;
}

TEST(AnyJson, NestingBeyondTheReadDepthIsRefusedLikeOtherMalformedText) {
  vexo_test::TempDir dir;
  qlg_param param = {"anyjson", 0, dir.path().c_str(), nullptr};
  qlg_init(nullptr, &param);
  const _qlg_level saved = qlg_getlevel();
  {
    vexo_test::LogCapture log;
    // Parse failures are logged only at level 0, so the counts below depend on this.
    qlg_setlevel(0);
    for (bool objects : {false, true}) {
      // The cap itself is still accepted; refusal starts one level above it.
      const size_t cap = qel::ANY_MAX_READ_DEPTH;
      Any at_cap = Any::fromJsonString(nested(cap, objects));
      EXPECT_EQ(cap, depthOf(at_cap)) << objects;
      // One level more, and far more (about 400 KB, deep enough to exhaust a thread's stack
      // were the reader to recurse per level): the text comes back as a string value.
      for (size_t n : {cap + 1, size_t(100000)}) {
        const std::string text = nested(n, objects);
        Any v = Any::fromJsonString(text);
        ASSERT_TRUE(v.is_string()) << n;
        EXPECT_EQ(text, v.to_string());
      }
    }
    // The lines of the long texts are cut before the parser's message.
    EXPECT_EQ(4u, log.count("fromJsonString parse json string failed:"));
    EXPECT_EQ(1u, log.count("failed:" + nested(qel::ANY_MAX_READ_DEPTH + 1, false) + " , exception:"));
    // Two shapes times two sizes give the 4 failures, but only the texts at cap + 1 are short
    // enough for the parser's message to survive: 515 characters as arrays, 1543 as objects.
    EXPECT_EQ(2u, log.count("nesting deeper than 256 levels"));
  }
  // The level is shared by the process, so it is put back before the logger is shut down. The
  // temporary directory was declared first and outlives both steps.
  qlg_setlevel(saved);
  qlg_fini();

  // Values built in memory are written at the depths the writer handles, past the read cap.
  Any deep = Any(1);
  // Each round wraps the value in one more array, ending at depth 1000. Such text can be written,
  // but fromJsonString would return it as a string.
  for (int i = 0; i < 1000; ++i) {
    Any outer = Any::create_vector();
    outer.vector().push_back(deep);
    deep = outer;
  }
  EXPECT_EQ(nested(1000, false), deep.toJsonString(false));
}

TEST(AnyJson, ParseFailureLoggedOnlyAtLevelZero) {
  // The threshold belongs to the process logger.
  vexo_test::TempDir dir;
  qlg_param param = {"anyjson", 0, dir.path().c_str(), nullptr};
  qlg_init(nullptr, &param);
  const _qlg_level saved = qlg_getlevel();
  {
    vexo_test::LogCapture log;
    // The same bad text is parsed at both levels, so the level alone explains the difference: one
    // line at 0, none at 1. The capture is cleared in between so that the first line is not
    // counted again.
    qlg_setlevel(0);
    Any::fromJsonString("[1,]");
    EXPECT_EQ(1u, log.count("fromJsonString parse json string failed:[1,] , exception:"));
    log.clear();
    qlg_setlevel(1);
    Any::fromJsonString("[1,]");
    EXPECT_TRUE(log.lines().empty());
  }
  qlg_setlevel(saved);
  qlg_fini();
}

}  // namespace
