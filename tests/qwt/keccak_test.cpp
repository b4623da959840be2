// Keccak-256 layer: published vectors and messages around the 136-byte rate.
#include "libqel/qwt/keccak.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

std::string hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string keccak(const std::vector<uint8_t>& in) {
  uint8_t out[32];
  EXPECT_EQ(0, sha3_256(out, sizeof(out), in.data(), in.size()));
  return hex(out, sizeof(out));
}

std::vector<uint8_t> text(const char* s) { return std::vector<uint8_t>(s, s + strlen(s)); }

// Bytes 0, 1, 2, ... (mod 256): a message whose every block differs.
std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

TEST(Keccak, PublishedVectors) {
  // The empty input differs from FIPS 202 SHA3-256 (a7ffc6f8...) only by the domain byte.
  EXPECT_EQ("c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470", keccak({}));
  EXPECT_EQ("4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45", keccak(text("abc")));
  EXPECT_EQ("4d741b6f1eb29cb2a9b9911c82f56fa8d73b04959d3d9d222895df6c0b28aa15",
            keccak(text("The quick brown fox jumps over the lazy dog")));
}

// The padding must go into a block of its own when the message fills the rate exactly, and the
// domain byte and final bit share one byte at length 135.
TEST(Keccak, AroundTheRateBoundary) {
  struct Case {
    size_t length;
    const char* digest;
  };
  const Case cases[] = {
      {135, "cbdfd9dee5faad3818d6b06f95a219fd290b0e1706f6a82e5a595b9ce9faca62"},
      {136, "7ce759f1ab7f9ce437719970c26b0a66ff11fe3e38e17df89cf5d29c7d7f807e"},
      {137, "ac73d4fae68b8453f764007c1a20ce95994187861f0c3227a3a8e99a73a3b1db"},
      {271, "7c974895b2a88303ff2dc6b58f438ceb0b298cac91099ac0539cc0f477506191"},
      {272, "fdf2ec49e749960d3c8521a0219af8d03e30e2b3bf19bd16150ee0eaf133d66e"},
      {273, "4f707289a9c3ccd0c4a51f2f17339f5dd171d371c04ff7783b735b5b22682eaf"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.digest, keccak(counting(c.length))) << c.length;
}

TEST(Keccak, ShortOutputIsAPrefixAndBadArgumentsWriteNothing) {
  uint8_t full[32];
  uint8_t part[20];
  ASSERT_EQ(0, sha3_256(full, sizeof(full), nullptr, 0));
  ASSERT_EQ(0, sha3_256(part, sizeof(part), nullptr, 0));
  EXPECT_EQ(hex(full, 20), hex(part, 20));

  uint8_t guard[33];
  memset(guard, 0xAB, sizeof(guard));
  const uint8_t one = 1;
  EXPECT_EQ(-1, sha3_256(guard, 33, &one, 1));
  EXPECT_EQ(-1, sha3_256(guard, 32, nullptr, 1));
  EXPECT_EQ(-1, sha3_256(nullptr, 32, &one, 1));
  for (uint8_t b : guard) EXPECT_EQ(0xAB, b);
}

}  // namespace
