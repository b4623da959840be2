// The stream log record: each value's text, the separator after every value, one message per
// write, and hex_t output.
#include "qel/qel_logger.h"

#include <gtest/gtest.h>

#include <string.h>
#include <sys/socket.h>

#include <sstream>
#include <string>

#include "qel/qel_process.h"
#include "support/log_capture.h"

namespace {

const char kFile[] = "tests/log/qel_logger_test";

enum class Color { kRed = 3 };

// The message part of the one captured line.
std::string message_of(const vexo_test::LogCapture& capture) {
  // Each test here writes one record, so a different number of captured lines comes back as a text
  // such as "<0 lines>", which fails the caller's comparison and shows the count. The prefix ends
  // at the first tab, so later tabs stay in the message.
  std::vector<std::string> lines = capture.lines();
  if (lines.size() != 1) return "<" + std::to_string(lines.size()) + " lines>";
  const std::string& line = lines[0];
  size_t tab = line.find('\t');
  return tab == std::string::npos ? line : line.substr(tab + 1);
}

template <class... Args>
std::string record(const char* separator, Args... args) {
  // The capture has to exist before the write. Args are taken by value, so an array argument
  // arrives as a plain pointer and its length is lost.
  vexo_test::LogCapture capture;
  qel::Logger(2, "fn", kFile, 7, separator).write(args...);
  return message_of(capture);
}

TEST(Logger, EveryValueIsFollowedByTheSeparator) {
  EXPECT_EQ(record("|", "w", 3, hex_t<long>(255)), "w|3|ff|\n");
  EXPECT_EQ(record("", "a", "b"), "ab\n");
  EXPECT_EQ(record(nullptr, "a", 1), "a1\n");
  EXPECT_EQ(record("|"), "\n");
}

TEST(Logger, ValueForms) {
  char* null_text = nullptr;
  const char* null_const = nullptr;
  // The zero in the middle ends the text: "ok" is expected and the 'x' behind it must not appear.
  const unsigned char bytes[] = {'o', 'k', 0, 'x'};
  std::string s = "str";
  std::string_view sv = "view";
  EXPECT_EQ(record("|", null_text, null_const, "after"), "null|null|after|\n");
  EXPECT_EQ(record("|", s, sv, 'c', static_cast<unsigned char>('u'), true, false), "str|view|c|u|1|0|\n");
  EXPECT_EQ(record("|", -5, 7u, -9L, 10UL, static_cast<unsigned short>(65535)), "-5|7|-9|10|65535|\n");
  // 1.0 / 3 needs sixteen digits while 0.1 and 2.0 stay short, so neither a fixed digit count nor
  // padding with zeros would pass.
  EXPECT_EQ(record("|", 1.0 / 3, 0.1, 2.0), "0.3333333333333333|0.1|2|\n");
  EXPECT_EQ(record("|", bytes, static_cast<const unsigned char*>(nullptr)), "ok|null|\n");
  // Percent signs come out unchanged, so a value must not be used as a format string on its way to
  // the log.
  EXPECT_EQ(record("|", "100%s %d %n"), "100%s %d %n|\n");
  EXPECT_EQ(record("|", Color::kRed, QEL_COMPRESS_BZIP2), "3|1|\n");
}

TEST(Logger, WideTexts) {
  const wchar_t* null_wide = nullptr;
  EXPECT_EQ(record("|", L"w\u00e9\u65e5", std::wstring(L"\U0001F600"), null_wide),
            "w\xc3\xa9\xe6\x97\xa5|\xf0\x9f\x98\x80|null|\n");
  // A text that is not Unicode writes nothing but its separator.
  const wchar_t bad[] = {L'a', static_cast<wchar_t>(0xD800), 0};
  EXPECT_EQ(record("|", bad, "next"), "|next|\n");
}

TEST(Logger, SocketAddresses) {
  _qel_sockaddr_t v4, v6, other;
  ASSERT_EQ(qel_inet_aton(&v4, "10.1.2.3", 8080), 16);
  ASSERT_EQ(qel_inet_aton(&v6, "::1", 80), 28);
  memset(&other, 0, sizeof(other));
  other.sa.sa_family = AF_UNIX;
  EXPECT_EQ(record("|", v4, v6, other, "end"), "10.1.2.3:8080|::1:80||end|\n");
}

TEST(Logger, HexValues) {
  // The digit count follows the type: -1 as int gives eight digits, -2 as long gives sixteen. The
  // plain 255 at the end stays decimal, so hex output must not stick to the stream.
  EXPECT_EQ(record("|", hex_t<int>(-1), hex_t<long>(-2), hex_t<unsigned long>(0xABCDEF), 255),
            "ffffffff|fffffffffffffffe|abcdef|255|\n");
  std::ostringstream os;
  os << hex_t<int>(26) << ' ' << 26;
  EXPECT_EQ(os.str(), "1a 26");
}

TEST(Logger, RecordCarriesLevelAndFunctionAndIsFilteredAtTheCallSite) {
  vexo_test::LogCapture capture;
  qel::Logger(4, nullptr, nullptr, 0, "|").write("x");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_NE(capture.lines()[0].find("[E]"), std::string::npos);
  EXPECT_NE(capture.lines()[0].find("{}\tx|\n"), std::string::npos);
  capture.clear();
  // The macro supplies the function name itself; inside a gtest body that is TestBody.
  QLG_WRITE(3, kFile, 1, "macro", 1);
  EXPECT_TRUE(capture.contains("{TestBody}\tmacro|1|\n"));
}

TEST(Logger, LongRecordIsCutToTheLine) {
  vexo_test::LogCapture capture;
  qel::Logger(2, "f", kFile, 1, "|").write(std::string(5000, 'z'));
  ASSERT_EQ(capture.lines().size(), 1u);
  // The limit covers the whole line, prefix included, not just the 5000 characters of the value.
  EXPECT_EQ(capture.lines()[0].size(), 4093u);
}

}  // namespace
