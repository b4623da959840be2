// String formatting, trimming, splitting, symbol reading and the UTF-8 cut and check.
#include "qel/qel_string.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

// The limit counts the terminating NUL, as a C buffer size does, so a limit of n keeps at most n -
// 1 characters: 4 leaves "123" of "12345", and 6 is the smallest that keeps all five digits.
TEST(QelStringFormat, CutsToMaxMinusOne) {
  EXPECT_EQ(qel_string_format(4, "%d", 12345), "123");
  EXPECT_EQ(qel_string_format(6, "%d", 12345), "12345");
  EXPECT_EQ(qel_string_format(1, "%d", 12345), "");
  // Zero is a case of its own: max - 1 would be below zero here, yet the result must still be
  // empty.
  EXPECT_EQ(qel_string_format(0, "%d", 12345), "");
  EXPECT_EQ(qel_string_format(16, nullptr), "");
  EXPECT_EQ(qel_string_format(16, "%s-%c", "ab", 'x'), "ab-x");

  // Texts beyond the stack buffer: cut at max - 1 on both sides of 1024.
  const std::string long_text(3000, 'x');
  EXPECT_EQ(qel_string_format(1024, "%s", long_text.c_str()), long_text.substr(0, 1023));
  EXPECT_EQ(qel_string_format(1025, "%s", long_text.c_str()), long_text.substr(0, 1024));
  // The "!" stands at index 3000, so a cut after 1999 characters drops it, while 5000 leaves room
  // for all 3001.
  EXPECT_EQ(qel_string_format(2000, "%s!", long_text.c_str()), long_text.substr(0, 1999));
  EXPECT_EQ(qel_string_format(5000, "%s!", long_text.c_str()), long_text + "!");
}

// The second argument is a set of characters, and only the ends are trimmed: "xxaxbxx" with "x"
// keeps its inner x and gives "axb".
TEST(QelTrim, RemovesListedCharactersAtBothEnds) {
  struct Case {
    const char* text;
    const char* chars;
    const char* result;
  } cases[] = {
      {"a b  ", " ", "a b"},
      {"", " ", ""},
      {"   ", " ", ""},
      {"\t x\r\n", " \t\r\n", "x"},
      {"xxaxbxx", "x", "axb"},
      {"abc", "", "abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(qel_trim(c.text, c.chars), c.result) << c.text;
}

// A separator ends the piece before it and opens none after it, so "a," gives one piece while ",a"
// gives an empty one first. In "a; b" the semicolon ends "a" and the space ends an empty piece.
TEST(QelSplit, SeparatorCharactersEndPieces) {
  struct Case {
    const char* text;
    const char* separators;
    Strings pieces;
  } cases[] = {
      {"a,b,,c", ",", {"a", "b", "", "c"}},
      {",a", ",", {"", "a"}},
      {"a,", ",", {"a"}},
      {"", ",", {}},
      {"a;b c", "; ", {"a", "b", "c"}},  // alternatives, not a sequence
      {"a; b", "; ", {"a", "", "b"}},
      {"abc", "", {"abc"}},
  };
  for (const Case& c : cases) EXPECT_EQ(qel::split(c.text, c.separators), c.pieces) << c.text;
  EXPECT_TRUE(qel::split(nullptr, ",").empty());

  // The last piece has no separator behind it, so more() must turn false on reaching the end of
  // the text.
  qel::templates::StringSplitter<char> splitter("x|y", "|");
  EXPECT_TRUE(splitter.more());
  EXPECT_EQ(splitter.next(), "x");
  EXPECT_EQ(splitter.next(), "y");
  EXPECT_FALSE(splitter.more());

  std::vector<std::u16string> wide;
  qel::templates::split<char16_t>(wide, u"p/q", u"/");
  EXPECT_EQ(wide, (std::vector<std::u16string>{u"p", u"q"}));
  EXPECT_EQ(qel::templates::tcslen(u"abc"), 3u);
}

// The result is the index of the first mark, and the text before it goes to out. Zero stands both
// for no mark within n and for a mark at index 0, and out is left alone in either case.
TEST(QelSymbolRead, ReadsUpToTheFirstMarkWithinTheLimit) {
  struct Case {
    const char* text;
    int n;
    char ch;
    int64_t result;
    const char* out;  // "unchanged" keeps the sentinel
  } cases[] = {
      {"abc", 3, 'c', 2, "ab"},
      {"abc", 3, 'a', 0, "unchanged"},
      {"abc", 3, 'x', 0, "unchanged"},
      {"abc", 2, 'c', 0, "unchanged"},  // the mark lies beyond n
      {"k=v=w", 5, '=', 1, "k"},
      {"abc", 0, 'c', 0, "unchanged"},
  };
  for (const Case& c : cases) {
    // Set again for each row, since a read that returns 0 would otherwise show the text of the row
    // before.
    std::string out = "unchanged";
    EXPECT_EQ(qel_symbol_read(c.text, c.n, out, c.ch), c.result) << c.text << c.ch;
    EXPECT_EQ(out, c.out) << c.text << c.ch;
  }

  // Whichever of CR and LF comes first ends the line: "abc\ndef\r" stops at index 3. An empty
  // first line gives 0, just like a text with no line end.
  struct LineCase {
    const char* text;
    int n;
    int64_t result;
    const char* out;
  } lines[] = {
      {"GET /\r\nHost", 12, 5, "GET /"},
      {"abc\ndef\r", 8, 3, "abc"},
      {"\r\nabc", 5, 0, "unchanged"},
      {"abc", 3, 0, "unchanged"},
  };
  for (const LineCase& c : lines) {
    std::string out = "unchanged";
    EXPECT_EQ(qel_symbol_read_linefeed(c.text, c.n, out), c.result);
    EXPECT_EQ(out, c.out);
  }
}

TEST(QelNumberText, ScientificAndDecimal) {
  EXPECT_EQ(qel_format_scientific(1.0), "+1.0000000e+00");
  EXPECT_EQ(qel_format_scientific(-0.5), "-5.0000000e-01");
  EXPECT_EQ(qel_format_scientific(123456789.0), "+1.2345679e+08");
  // The magnitude of this value is one more than INT64_MAX, so a parser that builds the positive
  // number first and then negates it would overflow.
  EXPECT_EQ(qel_atoi64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(qel_atoi64("  42abc"), 42);
  EXPECT_EQ(qel_atoi64("x"), 0);
}

TEST(QelUtf8, StripNeverEndsInsideACharacter) {
  // The literal is split before b because b is a hex digit and would otherwise be read as part of
  // the \xAD escape.
  const std::string text("a\xE4\xB8\xAD" "b", 5);  // a, one three-byte character, b
  struct Case {
    // The character fills bytes 1 to 3, so limits 2 and 3 fall back to 1 kept byte, and 4 is the
    // first limit that holds it.
    size_t length;
    size_t limit;
    size_t kept;
  } cases[] = {
      {5, 0, 0}, {5, 1, 1}, {5, 2, 1}, {5, 3, 1}, {5, 4, 4}, {5, 5, 5}, {5, 10, 5},
      {3, 10, 1},  // the character is cut off by the end of the text
  };
  for (const Case& c : cases)
    EXPECT_EQ(qel::utf8_strip(text.data(), c.length, c.limit), text.substr(0, c.kept))
        << c.length << "/" << c.limit;

  // Continuation bytes met as leads count one byte; 0xFC and above six.
  EXPECT_EQ(qel::utf8_strip("\x80\x80", 2, 1), "\x80");
  EXPECT_EQ(qel::utf8_strip("\xFC\x80\x80\x80\x80\x80z", 7, 6), std::string("\xFC\x80\x80\x80\x80\x80"));
  // A lead counted as six bytes does not fit in five, so nothing is kept.
  EXPECT_EQ(qel::utf8_strip("\xFE\x80\x80\x80\x80\x80z", 7, 5), "");
}

// Several rows sit on either side of a limit for the second byte: after E0 it starts at A0, after
// ED it ends at 9F, and after F4 it ends at 8F.
TEST(QelUtf8, ValidityFollowsTheWellFormedSequences) {
  struct Case {
    // A std::string rather than a C string, so that the row with a NUL inside keeps all three
    // bytes.
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC2\x80", true},
      {"\xDF\xBF", true},
      {"\xE0\xA0\x80", true},
      {"\xED\x9F\xBF", true},              // U+D7FF
      {"\xEE\x80\x80", true},              // U+E000
      {"\xF0\x9F\x98\x80", true},          // U+1F600
      {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF
      {std::string("a\0b", 3), true},
      {"\xC0\x80", false},                 // overlong
      {"\xC1\xBF", false},                 // overlong
      {"\xE0\x9F\xBF", false},             // overlong
      {"\xF0\x8F\xBF\xBF", false},         // overlong
      {"\xED\xA0\x80", false},             // surrogate
      {"\xED\xBF\xBF", false},             // surrogate
      {"\xF4\x90\x80\x80", false},         // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xE4\xB8", false},                 // cut by the end
      {"\xE4\xB8z", false},
      {"\x80", false},                     // lone continuation
      {"\xFF", false},
      {"a\xC2", false},
  };
  for (const Case& c : cases) EXPECT_EQ(qel::utf8_isvalid(c.bytes.data(), c.bytes.size()), c.valid) << c.bytes;
  // A null pointer of length 0 counts as empty text and is valid; with a length it must be refused
  // without being read.
  EXPECT_TRUE(qel::utf8_isvalid(nullptr, 0));
  EXPECT_FALSE(qel::utf8_isvalid(nullptr, 3));
  // The length bounds the check: a sequence that runs past it is cut.
  EXPECT_FALSE(qel::utf8_isvalid("\xF0\x9F\x98\x80", 3));
}

}  // namespace
