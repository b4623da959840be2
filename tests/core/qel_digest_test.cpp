// Digests against published vectors, the piecewise feeding of long inputs and the checksum.
#include "qel/qel_digest.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "libqel/core/qel_digest_internal.h"

namespace {

std::string hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string md5_of(const std::string& text) {
  unsigned char out[QEL_MD5_SIZE];
  qel_digest_ctx* ctx = nullptr;
  qel_md5_init(&ctx);
  qel_md5_update(&ctx, text.data(), static_cast<uint32_t>(text.size()));
  qel_md5_final(out, &ctx);
  EXPECT_EQ(ctx, nullptr);
  return hex(out, sizeof out);
}

std::string sha1_of(const std::string& text) {
  unsigned char out[QEL_SHA1_SIZE];
  qel_sha1(out, text.data(), text.size());
  return hex(out, sizeof out);
}

std::string sha256_of(const std::string& text) {
  unsigned char out[QEL_SHA256_SIZE];
  qel_sha256(out, text.data(), static_cast<int>(text.size()));
  return hex(out, sizeof out);
}

TEST(DigestTest, MatchesPublishedVectors) {
  EXPECT_EQ(md5_of(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_of("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(sha1_of(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1_of("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha256_of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(DigestTest, StreamingInPiecesEqualsOneCall) {
  const std::string msg = "The quick brown fox jumps over the lazy dog, several times over.";
  for (size_t cut : {size_t(0), size_t(1), size_t(17), msg.size()}) {
    unsigned char a[QEL_SHA1_SIZE], b[QEL_SHA256_SIZE], c[QEL_MD5_SIZE];
    qel_digest_ctx *s1 = nullptr, *s2 = nullptr, *m5 = nullptr;
    qel_sha1_init(&s1);
    qel_sha256_init(&s2);
    qel_md5_init(&m5);
    qel_sha1_update(&s1, msg.data(), static_cast<uint32_t>(cut));
    qel_sha1_update(&s1, msg.data() + cut, static_cast<uint32_t>(msg.size() - cut));
    qel_sha256_update(&s2, msg.data(), static_cast<uint32_t>(cut));
    qel_sha256_update(&s2, msg.data() + cut, static_cast<uint32_t>(msg.size() - cut));
    qel_md5_update(&m5, msg.data(), static_cast<uint32_t>(cut));
    qel_md5_update(&m5, msg.data() + cut, static_cast<uint32_t>(msg.size() - cut));
    qel_sha1_final(a, &s1);
    qel_sha256_final(&s2, b);
    qel_md5_final(c, &m5);
    EXPECT_EQ(hex(a, sizeof a), sha1_of(msg)) << cut;
    EXPECT_EQ(hex(b, sizeof b), sha256_of(msg)) << cut;
    EXPECT_EQ(hex(c, sizeof c), md5_of(msg)) << cut;
  }
}

TEST(DigestTest, NullSlotDoesNothingAndSecondFinalWritesNothing) {
  unsigned char out[QEL_SHA256_SIZE];
  qel_digest_ctx* ctx = nullptr;
  qel_sha256_init(&ctx);
  qel_sha256_update(&ctx, "abc", 3);
  qel_sha256_final(&ctx, out);
  ASSERT_EQ(ctx, nullptr);

  unsigned char untouched[QEL_SHA256_SIZE];
  std::fill(std::begin(untouched), std::end(untouched), 0x5A);
  unsigned char copy[QEL_SHA256_SIZE];
  std::copy(std::begin(untouched), std::end(untouched), copy);
  qel_sha256_update(&ctx, "abc", 3);
  qel_sha256_final(&ctx, untouched);
  qel_sha1_final(untouched, &ctx);
  qel_md5_final(untouched, &ctx);
  EXPECT_TRUE(std::equal(std::begin(copy), std::end(copy), untouched));
}

TEST(DigestTest, NegativeLengthHashesNothing) {
  unsigned char out[QEL_SHA256_SIZE];
  qel_sha256(out, "abc", -1);
  EXPECT_EQ(hex(out, sizeof out), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

struct HmacCase {
  std::string key, data, sha1, sha256;
};

TEST(DigestTest, HmacMatchesRfc2202AndRfc4231) {
  const std::vector<HmacCase> cases = {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
  };
  for (const auto& c : cases) {
    unsigned char a[QEL_SHA1_SIZE], b[QEL_SHA256_SIZE];
    EXPECT_EQ(qel_hmac_sha1(a, c.data.data(), c.data.size(), c.key.data(), c.key.size()), a);
    EXPECT_EQ(qel_hmac_sha256(b, c.data.data(), c.data.size(), c.key.data(), c.key.size()), b);
    EXPECT_EQ(hex(a, sizeof a), c.sha1) << c.data;
    EXPECT_EQ(hex(b, sizeof b), c.sha256) << c.data;
  }
  // Keys longer than the block are hashed first.
  const std::string data = "Test Using Larger Than Block-Size Key - Hash Key First";
  const std::string key1(80, '\xaa'), key2(131, '\xaa');
  unsigned char a[QEL_SHA1_SIZE], b[QEL_SHA256_SIZE];
  qel_hmac_sha1(a, data.data(), data.size(), key1.data(), key1.size());
  qel_hmac_sha256(b, data.data(), data.size(), key2.data(), key2.size());
  EXPECT_EQ(hex(a, sizeof a), "aa4ae5e15272d00e95705637ce8a3b55ed402112");
  EXPECT_EQ(hex(b, sizeof b), "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(DigestTest, HmacRefusesKeyLongerThanOpenSslTakes) {
  // The key is refused on its length alone, before any byte is read.
  unsigned char out[QEL_SHA256_SIZE];
  const char key[1] = {'k'};
  EXPECT_EQ(qel_hmac_sha1(out, "x", 1, key, 0x80000000ull), nullptr);
  EXPECT_EQ(qel_hmac_sha256(out, "x", 1, key, 0x100000001ull), nullptr);
}

std::vector<std::pair<uint64_t, uint32_t>>* g_pieces;
const unsigned char* g_base;
void record_piece(qel_digest_ctx**, const void* data, uint32_t len) {
  g_pieces->emplace_back(static_cast<uint64_t>(static_cast<const unsigned char*>(data) - g_base), len);
}

TEST(DigestTest, FeedSplitsLongLengthsIntoContiguousPieces) {
  // Lengths from 4 GiB up are fed whole, in order, in pieces a 32-bit update can take.
  // The recording update reads no byte, so the address range need not exist.
  std::vector<std::pair<uint64_t, uint32_t>> pieces;
  g_pieces = &pieces;
  g_base = reinterpret_cast<const unsigned char*>(uintptr_t(0x10000));
  const uint64_t total = (uint64_t(1) << 32) + 3;
  qel::digest::feed(record_piece, nullptr, g_base, total, qel::digest::kMaxPiece);
  ASSERT_EQ(pieces.size(), 5u);
  uint64_t at = 0;
  for (const auto& p : pieces) {
    EXPECT_EQ(p.first, at);
    EXPECT_GT(p.second, 0u);
    at += p.second;
  }
  EXPECT_EQ(at, total);
  EXPECT_EQ(pieces.back().second, 3u);

  pieces.clear();
  qel::digest::feed(record_piece, nullptr, g_base, 0, qel::digest::kMaxPiece);
  EXPECT_TRUE(pieces.empty());
}

TEST(DigestTest, SmallPiecesGiveTheSameDigest) {
  std::string msg(1000, '\0');
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(i * 7);
  for (uint32_t piece : {1u, 7u, 64u, 999u, 1000u, 4096u}) {
    unsigned char out[QEL_SHA1_SIZE];
    qel_digest_ctx* ctx = nullptr;
    qel_sha1_init(&ctx);
    qel::digest::feed(qel_sha1_update, &ctx, msg.data(), msg.size(), piece);
    qel_sha1_final(out, &ctx);
    EXPECT_EQ(hex(out, sizeof out), sha1_of(msg)) << piece;
  }
}

TEST(DigestTest, Sha1OfFourGiBPlusThreeZeroBytesHashesEveryByte) {
  // A sparse anonymous mapping reads as zeros without using memory.
  const uint64_t total = (uint64_t(1) << 32) + 3;
  void* p = mmap(nullptr, total, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) GTEST_SKIP() << "no address space for a 4 GiB mapping";
  unsigned char out[QEL_SHA1_SIZE];
  qel_sha1(out, p, total);
  munmap(p, total);
  EXPECT_EQ(hex(out, sizeof out), "c2a34e434ebc0e21d10d44c2c778b2dc631c16db");
}

// End-around carry after every word: the reference for the folded sum.
uint16_t reference_checksum(const std::vector<unsigned char>& d) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < d.size(); i += 2) {
    sum += static_cast<uint32_t>(d[i] | (d[i + 1] << 8));
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  if (i < d.size()) {
    sum += d[i];
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<uint16_t>(~sum);
}

TEST(ChecksumTest, SmallInputs) {
  const unsigned char odd[] = {0x01, 0x02, 0x03};
  EXPECT_EQ(qel_checksum(odd, 3), 0xFDFB);
  EXPECT_EQ(qel_checksum(nullptr, 0), 0xFFFF);
  const unsigned char carry[] = {0xFF, 0xFF, 0x01, 0x00};
  EXPECT_EQ(qel_checksum(carry, 4), 0xFFFE);  // 0xFFFF + 1 folds to 1
}

TEST(ChecksumTest, SumDoesNotOverflowAboveOneHundredTwentyEightKiB) {
  // All-ones words sum to 0xFFFF in ones'-complement whatever their number; a 32-bit sum
  // wraps after 65537 of them.
  std::vector<unsigned char> ones(1 << 20, 0xFF);
  EXPECT_EQ(qel_checksum(ones.data(), static_cast<uint32_t>(ones.size())), 0);

  std::mt19937 gen(7);
  for (size_t n : {size_t(131071), size_t(131072), size_t(131077), size_t(3 << 20) + 1}) {
    std::vector<unsigned char> d(n);
    for (auto& b : d) b = static_cast<unsigned char>(0xC0 | (gen() & 0x3F));
    EXPECT_EQ(qel_checksum(d.data(), static_cast<uint32_t>(n)), reference_checksum(d)) << n;
  }
}

}  // namespace
