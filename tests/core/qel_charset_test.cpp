// Conversions between UTF-8, GB18030, UTF-16LE and wide characters: buffer forms with their
// measuring mode and refusals, string forms and the one-shot holders.
#include "qel/qel_charset.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

using qel::CharacterConvertor;

// Both byte strings are measured with strlen, so a vector can't hold an embedded zero.
struct GbVector {
  const char* utf8;
  const char* gb18030;
  std::wstring wide;
};

// GB18030 forms: two-byte (GB2312), four-byte (outside GBK) and the supplementary planes.
const GbVector kGbVectors[] = {
    {"abc", "abc", L"abc"},
    {"\xE4\xB8\xAD\xE6\x96\x87", "\xD6\xD0\xCE\xC4", L"\u4E2D\u6587"},
    {"\xC3\x80", "\x81\x30\x86\x38", L"\u00C0"},
    {"\xE2\x82\xAC", "\xA2\xE3", L"\u20AC"},
    {"\xF0\x9F\x98\x80", "\x94\x39\xFC\x36", L"\U0001F600"},
};

TEST(QelCharsetBuffers, Gb18030AndUtf8BothWays) {
  for (const GbVector& v : kGbVectors) {
    SCOPED_TRACE(v.utf8);
    const size_t u = strlen(v.utf8), g = strlen(v.gb18030);
    // The '#' filling makes the end of the output visible: the byte after the converted text must
    // still be '#'.
    std::string out(32, '#');
    ASSERT_EQ(CharacterConvertor::gb2312_to_utf8(v.gb18030, g, &out[0], out.size()), static_cast<int>(u));
    EXPECT_EQ(out.substr(0, u + 1), std::string(v.utf8) + "#");  // no terminator
    // A null destination with no room only measures: the result is the length that the real call
    // above returned.
    EXPECT_EQ(CharacterConvertor::gb2312_to_utf8(v.gb18030, g, nullptr, 0, true), static_cast<int>(u));

    ASSERT_EQ(CharacterConvertor::utf8_to_gb2312(v.utf8, u, &out[0], out.size()), static_cast<int>(g));
    EXPECT_EQ(out.substr(0, g), v.gb18030);
    EXPECT_EQ(CharacterConvertor::utf8_to_gb2312(v.utf8, u, nullptr, 0), static_cast<int>(g));

    // Sixteen places are ample, as the longest text here has three wide characters; the count
    // returned is in characters, not bytes.
    std::vector<wchar_t> wide(16, L'#');
    ASSERT_EQ(CharacterConvertor::gb2312_to_wchart(v.gb18030, g, wide.data(), wide.size()),
              static_cast<int>(v.wide.size()));
    EXPECT_EQ(std::wstring(wide.data(), v.wide.size()), v.wide);
    EXPECT_EQ(CharacterConvertor::gb2312_to_wchart(v.gb18030, g, nullptr, 0), static_cast<int>(v.wide.size()));
  }
}

TEST(QelCharsetBuffers, Utf16AndWideForms) {
  // The three characters take 1 + 3 + 4 = 8 bytes in UTF-8, four units in UTF-16 and three wide
  // characters, so a count in the wrong unit can't pass unnoticed.
  const char* utf8 = "a\xE4\xB8\xAD\xF0\x9F\x98\x80";  // a, U+4E2D, U+1F600
  const size_t len = strlen(utf8);
  const std::u16string utf16 = u"a\u4E2D\U0001F600";
  ASSERT_EQ(utf16.size(), 4u);  // the last character as a surrogate pair

  std::vector<char16_t> units(8, u'#');
  ASSERT_EQ(CharacterConvertor::utf8_to_utf16(utf8, len, units.data(), units.size()), 4);
  EXPECT_EQ(std::u16string(units.data(), 4), utf16);
  // The unit after the text keeps its filling, so callers that need a terminator must add it
  // themselves.
  EXPECT_EQ(units[4], u'#');
  EXPECT_EQ(CharacterConvertor::utf8_to_utf16(utf8, len, nullptr, 0), 4);

  std::string back(16, '#');
  ASSERT_EQ(CharacterConvertor::utf16_to_utf8(utf16.data(), utf16.size(), &back[0], back.size()),
            static_cast<int>(len));
  EXPECT_EQ(back.substr(0, len), utf8);
  EXPECT_EQ(CharacterConvertor::utf16_to_utf8(utf16.data(), utf16.size(), nullptr, 0), static_cast<int>(len));

  const std::wstring wide = L"a\u4E2D\U0001F600";
  std::vector<wchar_t> chars(8, L'#');
  // Three and not four: wchar_t is 32 bits wide on Linux, so U+1F600 takes one element instead of
  // a surrogate pair.
  ASSERT_EQ(CharacterConvertor::utf8_to_wchart(utf8, len, chars.data(), chars.size()), 3);
  EXPECT_EQ(std::wstring(chars.data(), 3), wide);
  EXPECT_EQ(CharacterConvertor::utf8_to_wchart(utf8, len, nullptr, 0), 3);
  ASSERT_EQ(CharacterConvertor::wchart_to_utf8(wide.data(), wide.size(), &back[0], back.size()),
            static_cast<int>(len));
  EXPECT_EQ(back.substr(0, len), utf8);
}

TEST(QelCharsetBuffers, BadInputAndShortRoomGiveMinusTwoWithinTheRoom) {
  char16_t units[2] = {u'#', u'#'};
  // Two units are needed and one is offered. The array is larger than the room stated, so a write
  // past the room lands on units[1], where the next check sees it.
  EXPECT_EQ(CharacterConvertor::utf8_to_utf16("ab", 2, units, 1), -2);
  EXPECT_EQ(units[1], u'#');

  char out[8];
  memset(out, '#', sizeof(out));
  // The two characters need 3 + 3 = 6 bytes but the room is 4. Only out[4] is checked, because the
  // contents of the room after a failure are not promised.
  EXPECT_EQ(CharacterConvertor::gb2312_to_utf8("\xD6\xD0\xCE\xC4", 4, out, 4), -2);
  EXPECT_EQ(out[4], '#');
  EXPECT_EQ(CharacterConvertor::utf8_to_gb2312("\xFF", 1, out, sizeof(out)), -2);
  EXPECT_EQ(CharacterConvertor::utf8_to_gb2312("\xE4\xB8", 2, out, sizeof(out)), -2);  // incomplete
  // Measuring refuses broken input as well, so a measured length must be checked for a negative
  // value before it is used as a size.
  EXPECT_EQ(CharacterConvertor::utf8_to_gb2312("\xE4\xB8", 2, nullptr, 0), -2);
  EXPECT_EQ(CharacterConvertor::gb2312_to_utf8("\xD6", 1, out, sizeof(out)), -2);

  // A high surrogate with nothing after it does not form a character.
  const char16_t lone[1] = {0xD800};
  EXPECT_EQ(CharacterConvertor::utf16_to_utf8(lone, 1, out, sizeof(out)), -2);
  // One past U+10FFFF, the last code point of Unicode.
  const wchar_t over[1] = {static_cast<wchar_t>(0x110000)};
  EXPECT_EQ(CharacterConvertor::wchart_to_utf8(over, 1, out, sizeof(out)), -2);
}

TEST(QelCharsetStrings, EmptyAndFailedConversionsGiveEmptyResults) {
  EXPECT_EQ(CharacterConvertor::fromUtf8(""), L"");
  EXPECT_EQ(CharacterConvertor::fromUtf8("\xE4\xB8\xAD"), L"\u4E2D");
  // A failed conversion looks just like an empty input in the string forms; a caller who must tell
  // them apart has to compare with the input.
  EXPECT_EQ(CharacterConvertor::fromUtf8("\xFF"), L"");
  // The good start "ok" is dropped too: the result is the whole text or nothing.
  EXPECT_EQ(CharacterConvertor::fromUtf8("ok\xE4\xB8"), L"");
  EXPECT_EQ(CharacterConvertor::toUtf8(L""), "");
  EXPECT_EQ(CharacterConvertor::toUtf8(L"\u4E2D\U0001F600"), "\xE4\xB8\xAD\xF0\x9F\x98\x80");
  EXPECT_EQ(CharacterConvertor::utf8_to_utf16(std::string("\xF0\x9F\x98\x80")), u"\U0001F600");
  // C0 80 is an overlong form of U+0000, which strict UTF-8 forbids.
  EXPECT_EQ(CharacterConvertor::utf8_to_utf16(std::string("\xC0\x80")), u"");
  EXPECT_EQ(CharacterConvertor::utf16_to_utf8(std::u16string(u"x\u00E9")), "x\xC3\xA9");
  EXPECT_EQ(CharacterConvertor::utf16_to_utf8(std::u16string(1, char16_t(0xDC00))), "");
  // The bytes come back unchanged, even 0xFF, which is never valid in UTF-8. The explicit length
  // of 4 is needed on both sides, or the texts would end at the embedded zero.
  EXPECT_EQ(CharacterConvertor::localToUtf8(std::string_view("a\xFF\0b", 4)), std::string("a\xFF\0b", 4));
}

TEST(QelCharsetStrings, LongTextsTakeHeapScratch) {
  std::string utf8;
  std::wstring wide;
  for (int i = 0; i < 1500; ++i) {
    utf8 += "\xE4\xB8\xAD" "a";
    wide += L"\u4E2Da";
  }
  // The loop has built 6000 bytes of UTF-8 and 3000 wide characters.
  EXPECT_EQ(CharacterConvertor::fromUtf8(utf8), wide);
  EXPECT_EQ(CharacterConvertor::toUtf8(wide), utf8);
  EXPECT_EQ(CharacterConvertor::utf16_to_utf8(CharacterConvertor::utf8_to_utf16(utf8)), utf8);
}

TEST(QelCharsetHolders, ConvertOnceAndAlwaysTerminate) {
  qel::GBKToUtf8 empty("");
  EXPECT_EQ(empty.status(), 0);
  EXPECT_EQ(empty.length(), 0);
  EXPECT_STREQ(empty, "");

  for (const GbVector& v : kGbVectors) {
    qel::GBKToUtf8 to(v.gb18030);
    EXPECT_EQ(to.status(), 0);
    EXPECT_EQ(to.length(), static_cast<int>(strlen(v.utf8)));
    // The holder converts implicitly to a pointer to its text. That text belongs to the holder, so
    // the holder must outlive any use of the pointer.
    EXPECT_STREQ(to, v.utf8);

    qel::GBKFromUtf8 from(v.utf8);
    EXPECT_EQ(from.status(), 0);
    EXPECT_STREQ(from, v.gb18030);

    qel::GBKToWChart wide(v.gb18030);
    EXPECT_EQ(wide.status(), 0);
    EXPECT_EQ(wide.length(), static_cast<int>(v.wide.size()));
    EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(wide)), v.wide);
  }

  // Without the length the holder would go on to the terminator and convert both characters; two
  // bytes cover just the first.
  qel::GBKToUtf8 prefix("\xD6\xD0\xCE\xC4", 2);  // an explicit length
  EXPECT_STREQ(prefix, "\xE4\xB8\xAD");

  // A valid character comes before the stray 0xFF, yet none of it is kept. Status is -1 while
  // length holds the converter's -2, so length must not be used as a size before status is
  // checked.
  qel::GBKToUtf8 bad("\xD6\xD0\xFF");
  EXPECT_EQ(bad.status(), -1);
  EXPECT_EQ(bad.length(), -2);
  EXPECT_STREQ(bad, "");

  // Fourteen characters of four GB18030 bytes each exceed the room of length + 16 bytes.
  std::string latin;
  for (int i = 0; i < 14; ++i) latin += "\xC3\x80";
  // The 28 input bytes allow 28 + 16 = 44 bytes, but the result needs 14 * 4 = 56. The input
  // itself is valid, so the failure is one of room alone.
  qel::GBKFromUtf8 too_long(latin.c_str());
  EXPECT_EQ(too_long.status(), -1);
  EXPECT_STREQ(too_long, "");
}

TEST(QelCharsetHolders, LongTextsUseHeapMemory) {
  const std::string ascii(3000, 'q');
  qel::GBKToWChart wide(ascii.c_str());
  EXPECT_EQ(wide.status(), 0);
  ASSERT_EQ(wide.length(), 3000);
  EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(wide)), std::wstring(3000, L'q'));

  std::string gb;
  // Each two-byte character becomes three bytes of UTF-8, so 2000 bytes grow to the 3000 expected
  // below, and the way back shrinks them again.
  for (int i = 0; i < 1000; ++i) gb += "\xD6\xD0";
  qel::GBKToUtf8 utf8(gb.c_str());
  EXPECT_EQ(utf8.status(), 0);
  EXPECT_EQ(utf8.length(), 3000);
  qel::GBKFromUtf8 back(static_cast<const char*>(utf8));
  EXPECT_EQ(back.status(), 0);
  EXPECT_EQ(std::string(back), gb);
}

}  // namespace
