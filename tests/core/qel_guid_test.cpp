// Guid15 texts decoded back into their fields, their order and alphabet, the once-only random
// value (in a fresh process), and Guid32 bytes and order.
#include "qel/qel_guid.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace {

// Takes 15-character identifiers apart into their bit fields and checks each field against what
// the test knows of the clock, the process and the shared counter; 16-byte identifiers are checked
// through their bytes, order and hex text. The Guid15 tests pass generated texts through decode,
// which relies on a character's index in this string being its 6-bit value. The random value and
// the counter belong to the process, so the tests look at differences between texts, and the seed
// test needs a process of its own.
const std::string kAlphabet = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
// Unix seconds at which the seconds field reads 0; a text's field is the current time minus this.
const long kGuidEpoch = 1554681600;

// A decoded text, highest bits first. Because the seconds lead and the counter ends the text,
// texts made later in one process sort later until the counter wraps.
struct Fields {
  uint32_t seconds;
  uint32_t pid;
  uint32_t randv;
  uint32_t counter;
};

// Reads the 90 bits back: 32 seconds, 24 pid, 16 random value, 18 counter.
Fields decode(const std::string& text) {
  // 90 bits do not fit in 64, so the value is gathered in 128: 15 characters of 6 bits, the first
  // ending up highest.
  unsigned __int128 bits = 0;
  for (char c : text) {
    size_t v = kAlphabet.find(c);
    // EXPECT rather than ASSERT, since a function that returns a value cannot use ASSERT. After
    // this failure the decoded fields mean nothing.
    EXPECT_NE(v, std::string::npos) << text;
    bits = (bits << 6) | static_cast<unsigned>(v);
  }
  Fields f;
  f.counter = static_cast<uint32_t>(bits & 0x3FFFF);
  f.randv = static_cast<uint32_t>((bits >> 18) & 0xFFFF);
  // Skips 18 counter bits and 16 random bits: 18 + 16 = 34. The seconds then start at 34 + 24 =
  // 58.
  f.pid = static_cast<uint32_t>((bits >> 34) & 0xFFFFFF);
  f.seconds = static_cast<uint32_t>(bits >> 58);
  return f;
}

// Order matters because texts are compared as strings: with the alphabet sorted, string order
// equals the order of the 90-bit values.
TEST(Guid15Test, AlphabetIsInAsciiOrder) {
  EXPECT_EQ(kAlphabet.size(), 64u);
  EXPECT_TRUE(std::is_sorted(kAlphabet.begin(), kAlphabet.end()));
}

TEST(Guid15Test, TextCarriesTimeProcessRandomValueAndCounter) {
  // The clock is read on both sides of the construction, so the test holds even if a second begins
  // in between.
  long before = static_cast<long>(time(nullptr));
  qel::Guid15 g(0);
  long after = static_cast<long>(time(nullptr));
  const std::string& text = g.toString();
  ASSERT_EQ(text.size(), 15u);
  Fields f = decode(text);
  EXPECT_GE(f.seconds, static_cast<uint32_t>(before - kGuidEpoch));
  EXPECT_LE(f.seconds, static_cast<uint32_t>(after - kGuidEpoch));
  EXPECT_EQ(f.pid, static_cast<uint32_t>(getpid()) & 0xFFFFFF);
  EXPECT_NE(f.randv, 0u);
  // The counter is read after the construction, so this holds while no other thread builds an
  // identifier.
  EXPECT_EQ(f.counter, static_cast<uint32_t>(qel::_guid12_counter.value()) & 0x3FFFF);
}

TEST(Guid15Test, SuccessiveTextsCountUpAndNeverEndInDashOrUnderscore) {
  // Enough identifiers to pass every value of the last character many times.
  std::string prev = qel::Guid15(0).toString();
  for (int i = 0; i < 20000; ++i) {
    std::string next = qel::Guid15(0).toString();
    ASSERT_EQ(next.size(), 15u);
    ASSERT_NE(next.back(), '-') << next;
    ASSERT_NE(next.back(), '_') << next;
    Fields a = decode(prev), b = decode(next);
    EXPECT_EQ(a.randv, b.randv);
    if (a.seconds == b.seconds) {
      // 12 characters carry 72 bits, exactly seconds, pid and random value (32 + 24 + 16); the
      // counter fills the last three.
      EXPECT_EQ(prev.substr(0, 12), next.substr(0, 12));
      // '-' is value 0 and '_' is value 37, and counters ending in either are passed over: 36 is
      // followed by 38, 63 by 65. The two are never adjacent, so a step is at most 2. The mask
      // keeps it right across a wrap: from 0x3FFFF to 1 is 2.
      uint32_t step = (b.counter - a.counter) & 0x3FFFF;
      EXPECT_TRUE(step == 1 || step == 2) << prev << " " << next;
      if (b.counter > a.counter) {
        EXPECT_LT(prev, next);  // unless the 18-bit counter wrapped
      }
    }
    prev = next;
  }
}

TEST(Guid15Test, ThreadsBuildDistinctTexts) {
  const int kThreads = 4, kEach = 5000;
  // Sized before the threads start, so each thread appends to its own inner vector and no lock is
  // needed.
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(qel::Guid15(0).toString());
    });
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : made)
    for (const auto& s : v) {
      EXPECT_NE(s.back(), '-');
      EXPECT_NE(s.back(), '_');
      all.insert(s);
    }
  // The set drops duplicates, so 20000 entries mean that no text came twice.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(Guid15Test, FirstSeedSetsTheRandomValueForTheProcess) {
  // Runs in a freshly started copy of this program, where no identifier exists yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's verdict travels back as its exit status, 0 for success. The later seeds, 0x5678
  // and 0, must leave the first one in place.
  EXPECT_EXIT(
      {
        uint32_t first = decode(qel::Guid15(0x1234).toString()).randv;
        uint32_t later = decode(qel::Guid15(0x5678).toString()).randv;
        uint32_t unseeded = decode(qel::Guid15(0).toString()).randv;
        _exit(first == 0x1234 && later == 0x1234 && unseeded == 0x1234 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Guid32Test, GeneratedUuidsHaveTheirVersion) {
  qel::Guid32 random(false), timed(true), other(false);
  ASSERT_EQ(random.get_byte_array().size(), 16u);
  ASSERT_EQ(timed.get_byte_array().size(), 16u);
  // The high half of byte 6 holds the UUID version: 4 for random, 1 for time-based.
  EXPECT_EQ(random.get_byte_array()[6] >> 4, 4);
  EXPECT_EQ(timed.get_byte_array()[6] >> 4, 1);
  EXPECT_NE(random.get_byte_array(), other.get_byte_array());
}

TEST(Guid32Test, BytesOfAnotherSizeAreKeptAfterAFailedCheck) {
  vexo_test::LogCapture capture;
  qel::Guid32 three(std::vector<unsigned char>{1, 2, 3});
  EXPECT_EQ(three.get_byte_array(), (std::vector<unsigned char>{1, 2, 3}));
  EXPECT_EQ(capture.count("assertion failed for 'v.size() == 16'"), 1u);
  EXPECT_EQ(capture.count("{libsrc/libqel/core/qel_guid:"), 1u);
  qel::Guid32 sixteen(std::vector<unsigned char>(16, 7));
  // Still one: sixteen bytes pass the check and add no line.
  EXPECT_EQ(capture.count("assertion failed"), 1u);
}

// A prefix sorts before the longer value, and 0x7F before 0x80; compared as signed chars, 0x80
// would be -128 and come first.
TEST(Guid32Test, OrderIsUnsignedLexicographic) {
  using V = std::vector<unsigned char>;
  struct Case {
    V a, b;
    bool less;
  } cases[] = {
      {V{1, 2}, V{1, 2, 0}, true}, {V{1, 2, 0}, V{1, 2}, false}, {V{0x7F}, V{0x80}, true},
      {V{0x80}, V{0x7F}, false},   {V{5, 5}, V{5, 5}, false},    {V{}, V{0}, true},
  };
  for (const auto& c : cases) {
    vexo_test::LogCapture quiet;
    EXPECT_EQ(qel::Guid32(c.a) < qel::Guid32(c.b), c.less);
  }
}

// Each byte gives two digits, so 0x0F must keep its zero and become "0f"; 16 bytes give 32
// characters.
TEST(Guid32Test, TextIsLowerCaseHexOfEveryByte) {
  using V = std::vector<unsigned char>;
  struct Case {
    V bytes;
    const char* text;
  } cases[] = {
      {V{}, ""},
      {V{0x00, 0x0F, 0xA0, 0xFF}, "000fa0ff"},
      {V{0x6B, 0xA7, 0xB8, 0x10, 0x9D, 0xAD, 0x11, 0xD1, 0x80, 0xB4, 0x00, 0xC0, 0x4F, 0xD4, 0x30, 0xC8},
       "6ba7b8109dad11d180b400c04fd430c8"},
  };
  for (const auto& c : cases) {
    vexo_test::LogCapture quiet;  // sizes other than 16 log their check
    EXPECT_EQ(qel::Guid32(c.bytes).toString(), c.text);
  }
  qel::Guid32 fresh(false);
  EXPECT_EQ(fresh.toString().size(), 32u);
}

}  // namespace
