/*
 * Pins down the exact text, return values and buffer limits of the functions that turn C++ values
 * into XML attributes and elements and back. The writers go through one table of cases, which a
 * single test runs with ample, exact and too little room. The readers get their own tests, because
 * they differ in whether they replace or append, what they return and what they keep after an
 * error. Tests that depend on the time zone run their bodies in child processes, so the zone set
 * there does not leak into the others.
 */
#include "qel/qxml_convertor.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

// The top bit is set, so as an int this is -2130640895. Callers can therefore tell it from a
// character count by its sign alone, as written does.
const int kNoRoom = static_cast<int>(0x81010001u);

// Takes the buffer and its size and returns the number of characters written, without a NUL, or a
// negative error.
typedef std::function<int(char*, int)> Writer;

// One writer call with its arguments already bound, and the text it must produce. The nul flag
// decides the smallest buffer that will do: the text plus one byte where it is set, the bare text
// length where it is not.
struct WriterCase {
  const char* label;
  Writer write;
  std::string text;
  bool nul;  // a NUL follows the text
};

// Runs a writer with ample room and returns what it wrote. The string is cut by the returned count
// and not by a NUL, because some writers set none and a wrong count must show up as a wrong text.
std::string written(const Writer& w, int* result = nullptr) {
  std::vector<char> buf(4096, '#');
  int n = w(buf.data(), static_cast<int>(buf.size()));
  if (result) *result = n;
  if (n < 0) return "<error>";
  return std::string(buf.data(), static_cast<size_t>(n));
}

// The lambdas outlive this function, so those that need the local test data capture it by value.
std::vector<WriterCase> writer_cases() {
  using namespace std::placeholders;
  // Holds the five characters that XML escapes by name: <, >, &, the double quote and the
  // apostrophe.
  const std::string nasty = "a<b>&\"c'";
  std::vector<char> bytes33(33), bytes65(65);
  // Multiples of 7 give varied bytes and wrap at 256: index 37 gives 259, stored as 3.
  for (size_t i = 0; i < bytes65.size(); ++i) bytes65[i] = static_cast<char>(i * 7);
  for (size_t i = 0; i < bytes33.size(); ++i) bytes33[i] = static_cast<char>(i * 7);
  // The rows cover the ends of the integer ranges and the special cases. The byte 0xC8 is 200
  // unsigned and -56 signed. A null format prints six decimals. The element name "value" writes
  // the bare text without tags. Bytes get the "B:" form at lengths 33 and 65, one past the limits
  // for attributes and elements. Integer lists set a NUL as elements or when empty, but not as
  // filled attributes.
  return {
      {"char attr", [](char* b, int s) { return qxml_char_to_attr(b, s, "c", static_cast<int8_t>(0xC8)); }, " c=\"-56\"", true},
      {"uchar attr", [](char* b, int s) { return qxml_uchar_to_attr(b, s, "c", 0xC8); }, " c=\"200\"", true},
      {"short attr", [](char* b, int s) { return qxml_short_to_attr(b, s, "s", -32768); }, " s=\"-32768\"", true},
      {"ushort attr", [](char* b, int s) { return qxml_ushort_to_attr(b, s, "s", 65535); }, " s=\"65535\"", true},
      {"long attr", [](char* b, int s) { return qxml_long_to_attr(b, s, "n", -5); }, " n=\"-5\"", true},
      {"ulong attr", [](char* b, int s) { return qxml_ulong_to_attr(b, s, "n", 4294967295u); }, " n=\"4294967295\"", true},
      {"longlong attr", [](char* b, int s) { return qxml_longlong_to_attr(b, s, "q", std::numeric_limits<int64_t>::min()); },
       " q=\"-9223372036854775808\"", true},
      {"ulonglong attr", [](char* b, int s) { return qxml_ulonglong_to_attr(b, s, "q", 18446744073709551615ull); },
       " q=\"18446744073709551615\"", true},
      {"ip attr", [](char* b, int s) { return qxml_ip_to_attr(b, s, "a", 0xC0A80001u); }, " a=\"192.168.0.1\"", true},
      {"time 0 attr", [](char* b, int s) { return qxml_time_to_attr(b, s, "t", 0); }, " t=\"0\"", true},
      {"bool attr true", [](char* b, int s) { return qxml_bool_to_attr(b, s, "b", 2); }, " b=\"true\"", true},
      {"bool attr false", [](char* b, int s) { return qxml_bool_to_attr(b, s, "b", 0); }, " b=\"false\"", true},
      {"double attr .2f", [](char* b, int s) { return qxml_double_to_attr(b, s, "x", 3.14159, ".2f"); }, " x=\"3.14\"", true},
      {"double attr default", [](char* b, int s) { return qxml_double_to_attr(b, s, "x", 3.14159, nullptr); },
       " x=\"3.141590\"", true},
      {"float attr e", [](char* b, int s) { return qxml_float_to_attr(b, s, "x", 0.5f, ".1e"); }, " x=\"5.0e-01\"", true},
      {"string attr", [nasty](char* b, int s) { return qxml_string_to_attr(b, s, "s", nasty); },
       " s=\"a&lt;b&gt;&amp;&quot;c&apos;\"", true},
      {"astring attr", [nasty](char* b, int s) { return qxml_astring_to_attr(b, s, "s", nasty); },
       " s=\"a&lt;b&gt;&amp;&quot;c&apos;\"", true},
      {"char elem", [](char* b, int s) { return qxml_char_to_elem(b, s, "c", static_cast<int8_t>(0xC8)); }, "<c>-56</c>\n", true},
      {"uchar elem", [](char* b, int s) { return qxml_uchar_to_elem(b, s, "c", 0xC8); }, "<c>200</c>\n", true},
      {"short elem", [](char* b, int s) { return qxml_short_to_elem(b, s, "s", -7); }, "<s>-7</s>\n", true},
      {"ushort elem", [](char* b, int s) { return qxml_ushort_to_elem(b, s, "s", 7); }, "<s>7</s>\n", true},
      {"long elem", [](char* b, int s) { return qxml_long_to_elem(b, s, "n", -5); }, "<n>-5</n>\n", true},
      {"ulong elem", [](char* b, int s) { return qxml_ulong_to_elem(b, s, "n", 5); }, "<n>5</n>\n", true},
      {"ip elem", [](char* b, int s) { return qxml_ip_to_elem(b, s, "a", 0x7F000001u); }, "<a>127.0.0.1</a>\n", true},
      {"time 0 elem", [](char* b, int s) { return qxml_time_to_elem(b, s, "t", 0); }, "<t>0</t>\n", true},
      {"bool elem", [](char* b, int s) { return qxml_bool_to_elem(b, s, "b", 1); }, "<b>true</b>\n", true},
      {"double elem", [](char* b, int s) { return qxml_double_to_elem(b, s, "x", -2.5, ".3f"); }, "<x>-2.500</x>\n", true},
      {"float elem", [](char* b, int s) { return qxml_float_to_elem(b, s, "x", 1.25f, nullptr); }, "<x>1.250000</x>\n", true},
      {"string elem", [nasty](char* b, int s) { return qxml_string_to_elem(b, s, "s", nasty); },
       "<s>a&lt;b&gt;&amp;&quot;c&apos;</s>\n", true},
      {"string elem value", [nasty](char* b, int s) { return qxml_string_to_elem(b, s, "value", nasty); },
       "a&lt;b&gt;&amp;&quot;c&apos;", true},
      {"bytes attr 33", [bytes33](char* b, int s) { return qxml_binary_to_attr(b, s, "d", bytes33.data(), 33); },
       " d=\"B:AAcOFRwjKjE4P0ZNVFtiaXB3foWMk5qhqK+2vcTL0tng\"", false},
      {"bytes elem 65", [bytes65](char* b, int s) { return qxml_binary_to_elem(b, s, "d", bytes65.data(), 65); },
       "<d>B:AAcOFRwjKjE4P0ZNVFtiaXB3foWMk5qhqK+2vcTL0tng5+71/AMKERgfJi00O0JJUFdeZWxzeoGIj5adpKuyucA=</d>\n", false},
      {"int16 list attr", [](char* b, int s) { return qxml_builtin_array_to_attr(b, s, "l", std::vector<int16_t>{1, 22, -3}); },
       " l=\"1,22,-3\"", false},
      {"uint16 list elem", [](char* b, int s) { return qxml_builtin_array_to_elem(b, s, "l", std::vector<uint16_t>{65535, 0}); },
       "<l>65535,0</l>\n", true},
      {"int32 list attr", [](char* b, int s) { return qxml_builtin_array_to_attr(b, s, "l", std::vector<int32_t>{-2147483647 - 1}); },
       " l=\"-2147483648\"", false},
      {"uint32 list elem", [](char* b, int s) { return qxml_builtin_array_to_elem(b, s, "l", std::vector<uint32_t>{4294967295u, 1}); },
       "<l>4294967295,1</l>\n", true},
      {"int64 list attr", [](char* b, int s) {
         // The largest 64-bit value shows that list elements are not narrowed to 32 bits on the
         // way.
         return qxml_builtin_array_to_attr(b, s, "l", std::vector<int64_t>{std::numeric_limits<int64_t>::max(), -1});
       },
       " l=\"9223372036854775807,-1\"", false},
      {"empty list attr", [](char* b, int s) { return qxml_builtin_array_to_attr(b, s, "l", std::vector<int32_t>{}); }, " l=\"\"", true},
      {"empty list elem", [](char* b, int s) { return qxml_builtin_array_to_elem(b, s, "l", std::vector<int64_t>{}); }, "<l></l>\n", true},
      {"empty uchar vector elem", [](char* b, int s) { return qxml_builtin_array_to_elem(b, s, "v", std::vector<unsigned char>{}); },
       "<v></v>\n", true},
      {"empty char vector elem", [](char* b, int s) { return qxml_builtin_array_to_elem(b, s, "v", std::vector<char>{}); },
       "<v></v>\n", true},
      {"empty uchar vector attr", [](char* b, int s) { return qxml_builtin_array_to_attr(b, s, "v", std::vector<unsigned char>{}); },
       " v=\"\"", true},
      {"uchar vector attr", [](char* b, int s) { return qxml_builtin_array_to_attr(b, s, "v", std::vector<unsigned char>{0xAB, 0x01}); },
       " v=\"ab01\"", true},
      {"char vector elem", [](char* b, int s) { return qxml_builtin_array_to_elem(b, s, "v", std::vector<char>{'\x0f'}); },
       "<v>0f</v>\n", true},
      {"string as array attr", [](char* b, int s) { return qxml_builtin_array_to_attr(b, s, "s", std::string("x&y")); },
       " s=\"x&amp;y\"", true},
      {"string array elem", [](char* b, int s) {
         // A string array becomes one element per entry, each escaped by itself, and not a
         // comma-separated list.
         return qxml_builtin_array_to_elem(b, s, "s", std::vector<std::string>{"a", "<b>"});
       },
       "<s>a</s>\n<s>&lt;b&gt;</s>\n", true},
      {"string array value", [](char* b, int s) {
         // With the name "value" the entries lose their tags and run together, so the borders
         // between them are gone from the text.
         return qxml_builtin_array_to_elem(b, s, "value", std::vector<std::string>{"a", "b"});
       },
       "ab", true},
  };
}

// Every writer: the exact text and count with room to spare; then, with exactly too little room,
// 0x81010001; and with just enough, the same text and count and nothing written past size.
TEST(ConvertorTest, WritersProduceTheTextAndRefuseTooSmallBuffers) {
  for (const WriterCase& c : writer_cases()) {
    SCOPED_TRACE(c.label);
    int n = 0;
    EXPECT_EQ(written(c.write, &n), c.text);
    EXPECT_EQ(n, static_cast<int>(c.text.size()));
    // The smallest size that must succeed. For the text of " n=\"-5\"" with its 7 characters and a
    // NUL it is 8, while the returned count stays 7.
    const int exact = static_cast<int>(c.text.size()) + (c.nul ? 1 : 0);

    // Eight spare bytes behind the exact size act as a guard area: a changed '#' there reveals a
    // write past the given size.
    std::vector<char> buf(exact + 8, '#');
    EXPECT_EQ(c.write(buf.data(), exact - 1), kNoRoom);
    // Starts at the last byte the writer was not given. The bytes before it are not checked, since
    // a refused writer may have left part of its text there.
    for (int i = exact - 1; i < static_cast<int>(buf.size()); ++i) ASSERT_EQ(buf[i], '#') << "past size at " << i;

    // Clears away what the refused attempt may have left, so that the next checks see this call's
    // output alone.
    std::fill(buf.begin(), buf.end(), '#');
    EXPECT_EQ(c.write(buf.data(), exact), n);
    EXPECT_EQ(std::string(buf.data(), c.text.size()), c.text);
    if (c.nul) {
      EXPECT_EQ(buf[c.text.size()], '\0');
    }
    for (int i = exact; i < static_cast<int>(buf.size()); ++i) ASSERT_EQ(buf[i], '#') << "past size at " << i;

    // Sizes of zero and below are refused too; a negative size must not turn into a huge unsigned
    // one.
    EXPECT_EQ(c.write(buf.data(), 0), kNoRoom);
    EXPECT_EQ(c.write(buf.data(), -1), kNoRoom);
  }
}

TEST(ConvertorTest, LongAttributeOfTheEdgeCase) {
  char buf[16];
  // The text has 7 characters and the NUL takes the eighth byte, so size 8 is the smallest that
  // works and size 7 fails although the text alone would fit.
  EXPECT_EQ(qxml_long_to_attr(buf, 8, "n", -5), 7);
  EXPECT_STREQ(buf, " n=\"-5\"");
  EXPECT_EQ(qxml_long_to_attr(buf, 7, "n", -5), kNoRoom);
}

TEST(ConvertorTest, StringArrayOfNothingWritesNothing) {
  char buf[8] = "#######";
  // No entries mean no elements, and not even a NUL is written, so the buffer holds no string
  // after this call. An empty integer list differs: it still writes an empty element.
  EXPECT_EQ(qxml_builtin_array_to_elem(buf, sizeof(buf), "s", std::vector<std::string>{}), 0);
  EXPECT_EQ(buf[0], '#');
}

// A conversion that is not a floating one would make printf read a missing argument; it is
// refused like a format that does not fit, before anything is written.
TEST(ConvertorTest, FloatWritersRefuseBadOrOversizedConversions) {
  const std::string long_width(300, '1');
  // The cases are conversions for other types, a second percent sign, a star that would fetch a
  // width argument, the long double modifier, an empty text, characters after the conversion
  // letter and a width of 300 digits.
  for (const std::string& conv :
       std::vector<std::string>{"s", "n", "%f", "*f", "Lf", "", "d", ".2f%n", "f ", long_width + "f"}) {
    SCOPED_TRACE(conv);
    char buf[1024] = "untouched";
    EXPECT_EQ(qxml_double_to_attr(buf, sizeof(buf), "x", 1.0, conv.c_str()), kNoRoom);
    EXPECT_EQ(qxml_float_to_elem(buf, sizeof(buf), "x", 1.0f, conv.c_str()), kNoRoom);
    // The comparison finds the old text whole, so a refused call has not even begun the attribute
    // or the tag.
    EXPECT_STREQ(buf, "untouched");
  }
  char buf[64];
  // The plus sign and zero padding to width 8 turn 2.0 into +0002.00. With four characters before
  // it and the closing quote after it, that makes 13. The l modifier is accepted, as it changes
  // nothing for a double.
  EXPECT_EQ(qxml_double_to_attr(buf, sizeof(buf), "x", 2.0, "+08.2lf"), 13);
  EXPECT_STREQ(buf, " x=\"+0002.00\"");
  int n = qxml_double_to_elem(buf, sizeof(buf), "x", 255.0, "#a");
  EXPECT_EQ(n, static_cast<int>(strlen(buf)));
  // 255 is 0x1.fe times 2^7, since 0x1.fe is 1.9921875 and 128 times that is 255.
  EXPECT_STREQ(buf, "<x>0x1.fep+7</x>\n");
}

TEST(ConvertorTest, BytesSwitchToBase64AboveThirtyTwoAndSixtyFourBytes) {
  std::vector<char> data(65);
  // The bytes run from 0xF0 and wrap to 0 at index 16, so both high and low values occur. The
  // first two give the "f0f1" checked below.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(0xF0 + i);
  std::vector<char> buf(512);
  struct Case {
    bool elem;
    size_t length;
    bool base64;
  };
  // One length on each side of each limit: attributes turn to Base64 above 32 bytes, elements
  // above 64.
  for (const Case& c : {Case{false, 32, false}, Case{false, 33, true}, Case{true, 64, false}, Case{true, 65, true}}) {
    SCOPED_TRACE(std::to_string(c.length) + (c.elem ? " elem" : " attr"));
    int n = c.elem ? qxml_binary_to_elem(buf.data(), 512, "d", data.data(), c.length)
                   : qxml_binary_to_attr(buf.data(), 512, "d", data.data(), c.length);
    ASSERT_GT(n, 0);
    std::string text(buf.data(), static_cast<size_t>(n));
    const std::string open = c.elem ? "<d>" : " d=\"";
    const std::string close = c.elem ? "</d>\n" : "\"";
    ASSERT_EQ(text.substr(0, open.size()), open);
    ASSERT_EQ(text.substr(text.size() - close.size()), close);
    std::string value = text.substr(open.size(), text.size() - open.size() - close.size());
    if (c.base64) {
      EXPECT_EQ(value.substr(0, 2), "B:");
      // Base64 takes 4 characters for each begun group of 3 bytes, plus 2 for the prefix: 33 bytes
      // give 2 + 4 * 11 = 46 and 65 bytes give 2 + 4 * 22 = 90. Hex takes two characters a byte,
      // so 64 bytes give 128.
      EXPECT_EQ(value.size(), 2 + 4 * ((c.length + 2) / 3));
    } else {
      EXPECT_EQ(value.size(), 2 * c.length);
      EXPECT_EQ(value.substr(0, 4), "f0f1");
    }
    std::vector<unsigned char> back;
    // One reader handles both forms and tells them apart by the prefix. It gets the bare value,
    // without the name, quotes or tags.
    ASSERT_EQ(qxml_binary_from_attr(back, value.data(), value.size()), 0);
    EXPECT_EQ(back, std::vector<unsigned char>(data.begin(), data.begin() + static_cast<long>(c.length)));
  }
}

TEST(ConvertorTest, BinaryReaderYieldsExactlyTheDecodedBytesOrFails) {
  std::vector<unsigned char> v{1, 2, 3, 4};
  EXPECT_EQ(qxml_binary_from_attr(v, "0f", 2), 0);
  EXPECT_EQ(v, std::vector<unsigned char>{0x0F});  // old contents are not OR-ed in

  v = {9, 9};
  // A last digit without a partner is dropped and the call still succeeds: "abc" gives the single
  // byte 0xAB.
  EXPECT_EQ(qxml_binary_from_attr(v, "abc", 3), 0);
  EXPECT_EQ(v, std::vector<unsigned char>{0xAB});

  v = {9, 9, 9};
  // Decoding stops at the first pair that is not hex. The bytes before it are kept and the result
  // is -1, so a caller must look at the return value and not at the size. Upper and lower case
  // digits are both taken.
  EXPECT_EQ(qxml_binary_from_attr(v, "aaBBzz", 6), -1);
  EXPECT_EQ(v, (std::vector<unsigned char>{0xAA, 0xBB}));
  EXPECT_EQ(qxml_binary_from_attr(v, "0g", 2), -1);
  EXPECT_TRUE(v.empty());

  // Input that cannot give a single byte is an error and not an empty result: no text, one digit,
  // a null pointer, the bare prefix, or a prefix followed by characters outside the Base64
  // alphabet.
  EXPECT_EQ(qxml_binary_from_attr(v, "", 0), -1);
  EXPECT_EQ(qxml_binary_from_attr(v, "a", 1), -1);
  EXPECT_EQ(qxml_binary_from_attr(v, nullptr, 4), -1);
  EXPECT_EQ(qxml_binary_from_attr(v, "B:", 2), -1);
  EXPECT_EQ(qxml_binary_from_attr(v, "B:!!", 4), -1);

  v = {1};
  // "QUJD" alone would decode to ABC, but the lone R after it fails the whole text. Unlike the hex
  // form, nothing decoded so far is kept.
  EXPECT_LT(qxml_binary_from_attr(v, "B:QUJDR", 7), 0);  // a partial group
  EXPECT_TRUE(v.empty());

  std::vector<char> c{'z'};
  EXPECT_EQ(qxml_binary_from_attr(c, "B:QUJD", 6), 0);
  EXPECT_EQ(std::string(c.begin(), c.end()), "ABC");
  // The length bounds the Base64 run: the characters behind it are not read.
  EXPECT_EQ(qxml_binary_from_attr(c, "B:QUJDREVG", 6), 0);
  EXPECT_EQ(std::string(c.begin(), c.end()), "ABC");
  // For a vector of char the array reader takes the value as bytes and not as a list: hex 41 and
  // 42 are the letters A and B.
  EXPECT_EQ(qxml_builtin_array_from_attr(c, "4142", 4), 0);
  EXPECT_EQ(std::string(c.begin(), c.end()), "AB");
}

TEST(ConvertorTest, IntegerListReaderAppendsTokensWithinTheLength) {
  // The 5 stays in front: this reader appends, so a caller that wants just the new values has to
  // clear the vector first.
  std::vector<int16_t> v{5};
  EXPECT_EQ(qxml_intarray_from_attr(v, "1,22,-3", 7), 0);
  EXPECT_EQ(v, (std::vector<int16_t>{5, 1, 22, -3}));

  v.clear();
  // An empty token between two commas counts as 0, which keeps the later values at their
  // positions.
  EXPECT_EQ(qxml_builtin_array_from_attr(v, "1,,2", 4), 0);
  EXPECT_EQ(v, (std::vector<int16_t>{1, 0, 2}));

  v.clear();
  // A comma ends the token before it and does not open a new one, so a trailing comma adds
  // nothing. By the same rule a lone "," gives one 0, while an empty text gives no element.
  EXPECT_EQ(qxml_builtin_array_from_attr(v, "7,", 2), 0);
  EXPECT_EQ(v, (std::vector<int16_t>{7}));

  v.clear();
  EXPECT_EQ(qxml_builtin_array_from_attr(v, "", 0), 0);
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(qxml_builtin_array_from_attr(v, ",", 1), 0);
  EXPECT_EQ(v, (std::vector<int16_t>{0}));

  // The given length ends the list even where the text goes on.
  v.clear();
  EXPECT_EQ(qxml_builtin_array_from_attr(v, "1,2,3", 3), 0);
  EXPECT_EQ(v, (std::vector<int16_t>{1, 2}));

  // Cut to the element type.
  std::vector<uint16_t> u;
  // The values are taken modulo 2^16: 65536 becomes 0, 65537 becomes 1 and -1 becomes 65535. No
  // error is reported for them.
  EXPECT_EQ(qxml_builtin_array_from_attr(u, "65536,65537,-1", 14), 0);
  EXPECT_EQ(u, (std::vector<uint16_t>{0, 1, 65535}));

  std::vector<int64_t> w;
  // A token of 31 digits is still converted and held at the largest 64-bit value, but one of 32
  // digits is an error. Reading stops there with -1: the 4 and the capped value before it stay in
  // the vector, and the 5 behind it is never reached.
  const std::string digits31(31, '1');
  const std::string digits32 = "9" + digits31;
  std::string text = "4," + digits31 + "," + digits32 + ",5";
  EXPECT_EQ(qxml_builtin_array_from_attr(w, text.c_str(), text.size()), -1);
  EXPECT_EQ(w, (std::vector<int64_t>{4, std::numeric_limits<int64_t>::max()}));

  std::vector<int32_t> i32;
  std::vector<uint32_t> u32;
  EXPECT_EQ(qxml_builtin_array_from_attr(i32, "-2147483648,2147483647", 22), 0);
  EXPECT_EQ(i32, (std::vector<int32_t>{-2147483647 - 1, 2147483647}));
  EXPECT_EQ(qxml_builtin_array_from_attr(u32, "4294967295", 10), 0);
  EXPECT_EQ(u32, (std::vector<uint32_t>{4294967295u}));
}

TEST(ConvertorTest, IntegerListEncoderStopsWhenTheCountReachesTheSize) {
  const int16_t values[] = {1, 22, -3};
  char buf[16];
  EXPECT_EQ(qxml_intarry_encode(buf, sizeof(buf), values, 3), 7);
  EXPECT_STREQ(buf, "1,22,-3");
  // The count 7 must stay below the size, so 8 is the smallest size that works and 7 is refused.
  // With size 2 the limit is already met within the list.
  EXPECT_EQ(qxml_intarry_encode(buf, 8, values, 3), 7);
  EXPECT_EQ(qxml_intarry_encode(buf, 7, values, 3), kNoRoom);
  EXPECT_EQ(qxml_intarry_encode(buf, 2, values, 3), kNoRoom);
  EXPECT_EQ(qxml_intarry_encode(buf, sizeof(buf), values, 0), 0);
}

TEST(ConvertorTest, StringArraysAndStringsRead) {
  std::vector<std::string> v{"old"};
  // Unlike the integer reader, this one replaces the old contents and returns the length it was
  // given instead of 0. The empty entry between two commas is kept, while the trailing comma adds
  // none.
  EXPECT_EQ(qxml_builtin_array_from_attr(v, "a,b,,c,", 7), 7);
  EXPECT_EQ(v, (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(qxml_builtin_array_from_attr(v, "x,y", 1), 1);
  EXPECT_EQ(v, (std::vector<std::string>{"x"}));
  EXPECT_EQ(qxml_builtin_array_from_attr(v, "", 0), 0);
  EXPECT_TRUE(v.empty());

  std::string s = "old";
  EXPECT_EQ(qxml_builtin_array_from_attr(s, "text", 2), 2);
  EXPECT_EQ(s, "te");
  // The text comes back as it is, with the ampersand untouched. A null pointer gives an empty
  // string, so the two cannot be told apart afterwards.
  EXPECT_EQ(qxml_string_from_attr("a&b"), "a&b");
  EXPECT_EQ(qxml_astring_from_attr(""), "");
  EXPECT_EQ(qxml_string_from_attr(nullptr), "");
}

TEST(ConvertorTest, ScalarReaders) {
  EXPECT_EQ(qxml_char_from_attr("-56"), -56);
  EXPECT_EQ(qxml_char_from_attr("200"), -56);  // cut to 8 bits
  EXPECT_EQ(qxml_uchar_from_attr("200"), 200);
  EXPECT_EQ(qxml_uchar_from_attr("257"), 1);
  EXPECT_EQ(qxml_short_from_attr("-32768"), -32768);
  // Cut to 16 bits: 65537 - 65536 = 1. The 257 above becomes 1 in 8 bits in the same way.
  EXPECT_EQ(qxml_ushort_from_attr("65537"), 1);
  EXPECT_EQ(qxml_long_from_attr("-5"), -5);
  EXPECT_EQ(qxml_ulong_from_attr("4000000000"), 4000000000u);
  EXPECT_EQ(qxml_longlong_from_attr("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(qxml_ulonglong_from_attr("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  // 2^63 is one more than a signed 64-bit number can hold, so this fails if the text is parsed as
  // signed first.
  EXPECT_EQ(qxml_ulonglong_from_attr("9223372036854775808"), 9223372036854775808ull);
  // Text without a number and a null pointer both read as 0, just as a real "0" does; the result
  // does not show a failure.
  EXPECT_EQ(qxml_long_from_attr("word"), 0);
  EXPECT_EQ(qxml_long_from_attr(nullptr), 0);
  // The first part of the address lands in the highest byte: 192 is 0xC0 and 168 is 0xA8. Text
  // that is no address gives all bits set, the same number as 255.255.255.255.
  EXPECT_EQ(qxml_ip_from_attr("192.168.0.1"), 0xC0A80001u);
  EXPECT_EQ(qxml_ip_from_attr("no address"), 0xFFFFFFFFu);
  EXPECT_DOUBLE_EQ(qxml_double_from_attr("3.25"), 3.25);
  EXPECT_FLOAT_EQ(qxml_float_from_attr("-0.5"), -0.5f);
  EXPECT_DOUBLE_EQ(qxml_double_from_attr("x"), 0.0);

  struct BoolCase {
    const char* text;
    uint8_t value;
  };
  // The word true counts in upper or lower case, and so does a number other than zero. Other
  // words, including "yes", read as false.
  for (const BoolCase& c : {BoolCase{"TRUE", 1}, BoolCase{"true", 1}, BoolCase{"2", 1}, BoolCase{"False", 0},
                            BoolCase{"0", 0}, BoolCase{"yes", 0}, BoolCase{"", 0}}) {
    EXPECT_EQ(qxml_bool_from_attr(c.text), c.value) << c.text;
  }
}

// None of these texts has both a date and a time of day, so the local zone plays no part and no
// child process is needed.
TEST(ConvertorTest, TimeTextZeroAndWordsReadAsZero) {
  EXPECT_EQ(qxml_time_from_attr("0"), 0u);
  EXPECT_EQ(qxml_time_from_attr("word"), 0u);
  EXPECT_EQ(qxml_time_from_attr("2024-01-02"), 0u);
  EXPECT_EQ(qxml_time_from_attr(nullptr), 0u);
}

// The zone is process-wide: each case runs in a child with its own TZ.
void with_zone(const char* zone, const std::function<void()>& body) {
  EXPECT_EQ(vexo_test::run_in_child([&] {
              setenv("TZ", zone, 1);
              // Makes the C library take up the new TZ before the body converts a time; the 1 in
              // the line above replaces a zone inherited from the parent.
              tzset();
              body();
            }),
            0)
      << zone;
}

TEST(ConvertorTest, TimeRoundTripInUtc) {
  with_zone("UTC", [] {
    char buf[64];
    // 86400 + 3661 seconds are one day, one hour, one minute and one second. The 19 characters of
    // the time plus the 5 around them give 24.
    EXPECT_EQ(qxml_time_to_attr(buf, sizeof(buf), "t", 86400 + 3661), 24);
    EXPECT_STREQ(buf, " t=\"1970-01-02 01:01:01\"");
    EXPECT_EQ(qxml_time_from_attr("1970-01-02 01:01:01"), 86400u + 3661u);
    // The largest 32-bit time lies past the signed limit of 2038, so it comes out right just when
    // the seconds are handled as unsigned. It must also read back as a time and not be taken for
    // an error value.
    EXPECT_EQ(qxml_time_to_elem(buf, sizeof(buf), "t", 4294967295u), 27);
    EXPECT_STREQ(buf, "<t>2106-02-07 06:28:15</t>\n");
    EXPECT_EQ(qxml_time_from_attr("2106-02-07 06:28:15"), 4294967295u);
  });
}

// Fields beyond what the C library's time fields take read as 0 like any other text that is no
// time; a number beyond an int is not cut to one (2^32 + 1970 is no year 1970). Fields that fit
// are still left to mktime, which carries them over (hour 24 is the next day).
TEST(ConvertorTest, TimeFieldsOutOfRangeReadAsZero) {
  with_zone("UTC", [] {
    // The C library counts years from 1900 and months from 0, so subtracting 1900 from the
    // smallest int would overflow. The smallest year that fits is -2147483648 + 1900 =
    // -2147481748, and the list holds the one below it. The year 2147483647 fits its field but not
    // 32-bit seconds. The last three texts lack the seconds or use the wrong separators.
    for (const char* text : {"-2147483648-1-1 0:0:0", "2020--2147483648-1 0:0:0", "-2147483647-1-1 0:0:0",
                             "-2147481749-1-1 0:0:0", "2147483647-12-31 23:59:59", "4294969266-01-02 01:01:01",
                             "1970-4294967297-02 01:01:01", "1970-01-02 01:01:99999999999",
                             "-2147483648--2147483648--2147483648 -2147483648:-2147483648:-2147483648",
                             "1970-01-02 01:01", "1970-01-02 01-01-01", "1970/01/02 01:01:01"}) {
      EXPECT_EQ(qxml_time_from_attr(text), 0u) << text;
    }
    // This year passes the field check, yet it lies far before 1970 and has no unsigned value, so
    // it ends at 0 as well.
    EXPECT_EQ(qxml_time_from_attr("-2147481748-1-1 0:0:0"), 0u);  // the smallest year that fits
    EXPECT_EQ(qxml_time_from_attr("1970-01-01 24:00:00"), 86400u);
    // Leading blanks, several blanks between date and time and single digits are accepted, and
    // text behind the seconds is ignored.
    EXPECT_EQ(qxml_time_from_attr(" 1970-1-2   1:1:1"), 86400u + 3661u);
    EXPECT_EQ(qxml_time_from_attr("1970-01-02 01:01:01 trailing"), 86400u + 3661u);
  });
}

// Reading takes daylight saving time as not in effect: a summer time reads back one hour later,
// a winter time exactly.
TEST(ConvertorTest, TimeInAZoneWithDaylightSavingTime) {
  with_zone("Europe/Berlin", [] {
    char buf[64];
    const uint32_t summer = 1625140800u;  // 2021-07-01 12:00:00 UTC
    const uint32_t winter = 1609502400u;  // 2021-01-01 12:00:00 UTC
    ASSERT_GT(qxml_time_to_attr(buf, sizeof(buf), "t", summer), 0);
    EXPECT_STREQ(buf, " t=\"2021-07-01 14:00:00\"");
    // The summer text says 14:00, which is 12:00 UTC at two hours ahead. Read at the winter offset
    // of one hour it means 13:00 UTC, hence the 3600 seconds more. In winter both directions use
    // one hour and the value returns unchanged.
    EXPECT_EQ(qxml_time_from_attr("2021-07-01 14:00:00"), summer + 3600);
    ASSERT_GT(qxml_time_to_elem(buf, sizeof(buf), "t", winter), 0);
    EXPECT_STREQ(buf, "<t>2021-01-01 13:00:00</t>\n");
    EXPECT_EQ(qxml_time_from_attr("2021-01-01 13:00:00"), winter);
  });
}

}  // namespace
