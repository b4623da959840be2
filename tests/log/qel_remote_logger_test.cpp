// The log datagram: sender layout and limits over loopback, flag packing, the application-name
// sanitiser and the reader's results.
#include "libqel/log/qel_remote_logger.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "qel/qel_logcollector.h"
#include "qel/qel_smartptr.h"
#include "support/udp_receiver.h"

namespace {

using logcollector::ParsedPacket;
using logcollector::parseLogPacket;

int parse(const std::string& d, ParsedPacket* p) {
  return parseLogPacket(reinterpret_cast<const uint8_t*>(d.data()), d.size(), p);
}

class RemoteLoggerTest : public ::testing::TestWithParam<const char*> {
 protected:
  // GTEST_SKIP returns from SetUp and gtest then leaves out the test body, so a host without one
  // of the loopback families skips those cases instead of failing them.
  void SetUp() override {
    if (!receiver_.ok()) GTEST_SKIP() << GetParam() << " is not available here";
    ASSERT_EQ(logger_->open(GetParam(), receiver_.port()), 0);
  }
  // Sends one text and hands back the raw datagram. A failed write or receive is recorded as a
  // failure but does not stop the test, so the caller's own comparison still runs.
  std::string send(unsigned level, const std::string& text) {
    EXPECT_EQ(logger_->write(level, text.data(), static_cast<unsigned>(text.size())), 0);
    std::string d;
    EXPECT_TRUE(receiver_.receive(&d));
    return d;
  }

  vexo_test::UdpReceiver receiver_{GetParam()};
  qel::SmartPtr<RemoteLogger> logger_{new RemoteLogger()};
};

TEST_P(RemoteLoggerTest, DatagramLayout) {
  logger_->setAppName("vexo");
  std::string line(29, 'l');
  line += '\n';
  // The first byte is version 1 in the top two bits (0x40) plus level 3 shifted left by three
  // (0x18), giving 0x58. The second holds the name length 4 in its high half, 0x40. The line feed
  // of the text is sent along.
  EXPECT_EQ(send(3, line), std::string("\x58\x40vexo", 6) + line);

  // Level 9 goes out as 1; the reader gives back level, name and text.
  std::string d = send(9, "nine");
  ParsedPacket p;
  ASSERT_EQ(parse(d, &p), 0);
  EXPECT_EQ(p.version, 1);
  EXPECT_EQ(p.level, 1);
  EXPECT_EQ(p.compression, 0);
  EXPECT_EQ(p.type, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.app_name), p.app_name_len), "vexo");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.text), p.text_len), "nine");

  // A long text is cut so that the datagram is exactly 1400 bytes.
  std::string big(2000, 'b');
  // The repeating alphabet makes a shifted or reordered text visible, which a run of equal letters
  // would hide. Two header bytes and four name bytes leave 1400 - 6 = 1394 for the text.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  d = send(2, big);
  EXPECT_EQ(d.size(), 1400u);
  EXPECT_EQ(d.substr(6), big.substr(0, 1394));
}

TEST_P(RemoteLoggerTest, EmptyNameAndEmptyText) {
  // Before any name is set the length byte is 0 and the text follows directly. The explicit size 6
  // is needed because the literal contains a zero byte.
  EXPECT_EQ(send(4, "text"), std::string("\x60\x00text", 6));
  // A null text counts as empty whatever length is passed, and the two header bytes are still
  // sent.
  EXPECT_EQ(logger_->write(4, nullptr, 10), 0);
  std::string d;
  ASSERT_TRUE(receiver_.receive(&d));
  EXPECT_EQ(d, std::string("\x60\x00", 2));
  ParsedPacket p;
  ASSERT_EQ(parse(d, &p), 0);
  EXPECT_EQ(p.app_name, nullptr);
  EXPECT_EQ(p.text, nullptr);
  EXPECT_EQ(p.text_len, 0u);

  // A null name selects the name "qlg", hence 0x30 for its three bytes; level 0 leaves only the
  // version bits, 0x40.
  logger_->setAppName(nullptr);
  EXPECT_EQ(send(0, "x"), std::string("\x40\x30qlgx", 6));
}

INSTANTIATE_TEST_SUITE_P(Loopback, RemoteLoggerTest, ::testing::Values("127.0.0.1", "::1"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // gtest accepts only letters, digits and underscores in a parameter's
                           // name, so the address itself cannot serve as one.
                           return std::string(strchr(info.param, ':') ? "IPv6" : "IPv4");
                         });

TEST(RemoteLogger, WithoutSocketEverySendFails) {
  RemoteLogger logger;
  EXPECT_FALSE(logger.isOpen());
  EXPECT_EQ(logger.write(2, "x", 1), -1);
  // An IPv6 destination picks a socket of that family and the longer address.
  EXPECT_EQ(logger.open("::1", 9), 0);
  EXPECT_TRUE(logger.isOpen());
  _qel_sockaddr_t v6;
  memset(&v6, 0, sizeof(v6));
  v6.sa.sa_family = AF_INET6;
  EXPECT_EQ(RemoteLogger::socketAddrlen(v6), 28u);
  v6.sa.sa_family = AF_INET;
  EXPECT_EQ(RemoteLogger::socketAddrlen(v6), 16u);
  EXPECT_EQ(RemoteLogger::setNonBlocking(-1), -1);
}

TEST(LogCollector, FlagPacking) {
  EXPECT_EQ(logcollector::makeFlag(1, 3, 0, 0), 0x58);
  // Level 9 keeps three bits and becomes 1 (0x08), compression 5 keeps two and becomes 1 (0x02),
  // type 3 keeps one (0x01); with version 1 (0x40) the sum is 0x4B.
  EXPECT_EQ(logcollector::makeFlag(1, 9, 5, 3), 0x4B);  // every field masked to its bits
  EXPECT_EQ(logcollector::makeExt(4), 0x40);
  EXPECT_EQ(logcollector::getVersion(0x58), 1);
  EXPECT_EQ(logcollector::getLevel(0x58), 3);
  EXPECT_EQ(logcollector::getCompress(0x44), 2);
  EXPECT_EQ(logcollector::getType(0x41), 1);
  EXPECT_EQ(logcollector::getAppLen(0xF0), 15);
}

TEST(LogCollector, ReaderResults) {
  // Result 1 stands for data that is missing or too short, 2 for a version other than 1, 3 for
  // compressed text and 4 for a command. In the pair with 0xF0 the name claims 15 bytes: 8 present
  // give 1, exactly 15 give 0.
  const struct {
    std::string data;
    int result;
  } cases[] = {
      {std::string("\x40", 1), 1},
      {std::string("\x00\x00", 2), 2},
      {std::string("\xC0\x00", 2), 2},
      {std::string("\x41\x00", 2), 4},
      {std::string("\x43\x00", 2), 4},  // a compressed command is refused as a command
      {std::string("\x42\x00", 2), 3},
      {std::string("\x40\xF0", 2) + std::string(8, 'a'), 1},
      {std::string("\x40\xF0", 2) + std::string(15, 'a'), 0},
      {std::string("\x40\x00", 2), 0},
  };
  for (const auto& c : cases) {
    ParsedPacket p;
    EXPECT_EQ(parse(c.data, &p), c.result) << c.data.size();
  }
  ParsedPacket p;
  EXPECT_EQ(parseLogPacket(nullptr, 10, &p), 1);
  ASSERT_EQ(parse(std::string("\x40\xF0", 2) + std::string(15, 'a'), &p), 0);
  EXPECT_EQ(p.app_name_len, 15);
  // The name uses up the whole datagram, so the text pointer is null rather than pointing past the
  // end.
  EXPECT_EQ(p.text, nullptr);
}

TEST(LogCollector, AppNameSanitiser) {
  // The limit is 15 bytes, the most the four length bits can hold, and a UTF-8 character that
  // would cross it is dropped whole. Separators and invalid bytes each become one underscore, so
  // the last name keeps its 14 letters and one of its two slashes.
  const struct {
    const char* name;
    const char* sent;
  } cases[] = {
      {"abcdefghijklmnopqrst", "abcdefghijklmno"},
      {"abcdefghijklm\xe6\x97\xa5", "abcdefghijklm"},             // the character would end at byte 16
      {"abcdefghijkl\xe6\x97\xa5z", "abcdefghijkl\xe6\x97\xa5"},  // ends at byte 15 exactly
      {"a/b:c", "a_b_c"},
      {"\xff\xfe", "__"},
      {"", ""},
      {nullptr, ""},
      {"abcdefghijklmn//", "abcdefghijklmn_"},
  };
  for (const auto& c : cases) EXPECT_EQ(logcollector::sanitizeAppName(c.name), c.sent) << (c.name ? c.name : "null");
}

}  // namespace
