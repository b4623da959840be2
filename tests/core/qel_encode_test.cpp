// Hexadecimal, Base64, Base58 and Base32 against published vectors, round trips and refusals;
// digest texts of data and files.
#include "qel/qel_encode.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "qel/qel_error.h"
#include "support/log_capture.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes random_bytes(std::mt19937& rng, size_t n, size_t leading_zeros) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = i < leading_zeros ? 0 : static_cast<unsigned char>(rng());
  return b;
}

// ---- hexadecimal ----

TEST(QelHex, EncodesBothCases) {
  struct Case {
    Bytes in;
    const char* lower;
    const char* upper;
  } cases[] = {
      {{}, "", ""},
      {{0x00}, "00", "00"},
      {{0x0A, 0xBC}, "0abc", "0ABC"},
      {{0xDE, 0xAD, 0xBE, 0xEF, 0x01}, "deadbeef01", "DEADBEEF01"},
  };
  for (const Case& c : cases) {
    std::string lower(c.in.size() * 2, '#'), upper(c.in.size() * 2, '#');
    EXPECT_EQ(qel_to_hex(&lower[0], lower.size(), c.in.data(), c.in.size(), false), c.in.size());
    EXPECT_EQ(qel_to_hex(&upper[0], upper.size(), c.in.data(), c.in.size(), true), c.in.size());
    EXPECT_EQ(lower, c.lower);
    EXPECT_EQ(upper, c.upper);
    EXPECT_EQ(qel_to_hex(c.in), c.lower);
    EXPECT_EQ(qel_to_hex(c.in.data(), c.in.size()), c.lower);
  }
  EXPECT_EQ(qel_to_hex(nullptr, 4), "");
}

TEST(QelHex, ShortBufferWritesNothingAndLogsTheCheck) {
  const unsigned char in[2] = {0x12, 0x34};
  char out[4] = {'#', '#', '#', '#'};
  vexo_test::LogCapture capture;
  // Nothing converted: 0, never the input size.
  EXPECT_EQ(qel_to_hex(out, 3, in, 2, false), 0u);
  EXPECT_EQ(qel_to_hex(nullptr, 4, in, 2, false), 0u);
  EXPECT_EQ(qel_to_hex(out, 4, nullptr, 2, false), 0u);
  EXPECT_EQ(std::string(out, 4), "####");
  EXPECT_EQ(capture.count("{libsrc/libqel/core/qel_encode:"), 3u);
  EXPECT_EQ(capture.count("} assertion failed for 'out && in && out_size >= (in_size << 1)'"), 3u);
}

TEST(QelHex, DecodesFromTheEndAndRefusesBadInput) {
  struct Case {
    const char* text;
    size_t out_size;
    int result;
    Bytes out;  // the whole output buffer afterwards (initially 0xEE)
  } cases[] = {
      {"abc", 2, 2, {0x0A, 0xBC}},
      {"ABCdef", 3, 3, {0xAB, 0xCD, 0xEF}},
      {"", 1, 0, {0xEE}},
      {"zz", 1, -1, {0xEE}},
      {"12zz56", 3, -1, {0xEE, 0xEE, 0x56}},  // the bytes behind the bad digit are written
      {"1g", 1, -1, {0xEE}},
      {"abcd", 1, -1, {0xEE}},                  // too small: nothing written
  };
  for (const Case& c : cases) {
    Bytes out(c.out.size(), 0xEE);
    EXPECT_EQ(qel_from_hex(out.data(), c.out_size, c.text, strlen(c.text)), c.result) << c.text;
    EXPECT_EQ(out, c.out) << c.text;
  }
  unsigned char b = 0;
  EXPECT_EQ(qel_from_hex(nullptr, 1, "ab", 2), -1);
  EXPECT_EQ(qel_from_hex(&b, 1, nullptr, 2), -1);

  EXPECT_EQ(qel_from_hex(std::string("abc")), (Bytes{0x0A, 0xBC}));
  EXPECT_EQ(qel_from_hex(std::string("12zz56")), (Bytes{0x00, 0x00, 0x56}));
  EXPECT_TRUE(qel_from_hex(std::string()).empty());
}

// ---- Base64 ----

struct TextVector {
  std::string bytes;
  std::string text;
};

// RFC 4648 section 10.
const TextVector kBase64Vectors[] = {
    {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    {std::string("\xFB\xFF\xBF", 3), "+/+/"},
};

TEST(QelBase64, EncodesAndDecodesTheRfcVectors) {
  for (const TextVector& v : kBase64Vectors) {
    std::string text(v.text.size() + 4, '#');
    ASSERT_EQ(qel_base64_encode(&text[0], reinterpret_cast<const unsigned char*>(v.bytes.data()), v.bytes.size()),
              static_cast<int>(v.text.size()));
    EXPECT_EQ(text, v.text + "####") << v.bytes;  // no terminator
    Bytes out(v.text.size() / 4 * 3 + 1, 0xEE);
    int n = qel_base64_decode(out.data(), v.text.data(), v.text.size());
    ASSERT_EQ(n, static_cast<int>(v.bytes.size())) << v.text;
    EXPECT_EQ(std::string(out.begin(), out.begin() + n), v.bytes);
  }
}

TEST(QelBase64, DecodingSkipsNonMembersAndRefusesPartialGroups) {
  struct Case {
    const char* text;
    int result;
    const char* bytes;
  } cases[] = {
      {"Zm9vYmE=", 5, "fooba"},
      {"Zm9vYmE", -1, ""},   // three members without the pad
      {"Zg", -1, ""},        // two members without pads
      {"Z===", -1, ""},      // one member before the pads
      {"Zg==", 1, "f"},
      {"Zm 9v", 3, "foo"},  // a blank inside a group
      {"Zm9v\r\nYmFy", 6, "foobar"},
      {"Zm9v=Zm9v", 3, "foo"},  // '=' ends the input
      {"Zm9v====", 3, "foo"},
      {"", 0, ""},
      {"!*", 0, ""},
  };
  for (const Case& c : cases) {
    Bytes out(16, 0);
    int n = qel_base64_decode(out.data(), c.text, strlen(c.text));
    EXPECT_EQ(n, c.result) << c.text;
    if (n > 0) {
      EXPECT_EQ(std::string(out.begin(), out.begin() + n), c.bytes) << c.text;
    }
  }
}

TEST(QelBase64, LengthCoversAlphabetPadsAndWhiteSpace) {
  EXPECT_EQ(qel_base64_length("TWFu\r\nTQ==!x"), 10u);
  EXPECT_EQ(qel_base64_length("Zm9v YmFy\t"), 10u);
  EXPECT_EQ(qel_base64_length("-Zm9v"), 0u);
  EXPECT_EQ(qel_base64_length(""), 0u);
}

// ---- Base58 ----

struct BytesText {
  Bytes bytes;
  std::string text;
};

const BytesText kBase58Vectors[] = {
    {{}, ""},
    {{0x00, 0x01}, "12"},
    {{0x00, 0x00, 0x00}, "111"},
    {{0x01}, "2"},
    // One byte needs two digits: a work area of 3 x len / 2 digits would lose the last carry.
    {{0xFF}, "5Q"},
    {{0x3A}, "21"},
    {{0xFF, 0xFF, 0xFF}, "2UzHL"},
    {{0x61}, "2g"},
    {{0x62, 0x62, 0x62}, "a3gV"},
    {{0x63, 0x63, 0x63}, "aPEr"},
    {{0x57, 0x2E, 0x47, 0x94}, "3EFU7m"},
    {{0x10, 0xC8, 0x51, 0x1E}, "Rt5zm"},
    {{0x51, 0x6B, 0x6F, 0xCD, 0x0F}, "ABnLTmg"},
    {{0xBF, 0x4F, 0x89, 0x00, 0x1E, 0x67, 0x02, 0x74, 0xDD}, "3SEo3LWLoPntC"},
    {{0xEC, 0xAC, 0x89, 0xCA, 0xD9, 0x39, 0x23, 0xC0, 0x23, 0x21}, "EJDM8drfXA6uyA"},
    {bytes_of("simply a long string"), "2cFupjhnEsSn59qHXstmK2ffpLv2"},
    {{0x00, 0xEB, 0x15, 0x23, 0x1D, 0xFC, 0xEB, 0x60, 0x92, 0x58, 0x86, 0xB6, 0x7D,
      0x06, 0x52, 0x99, 0x92, 0x59, 0x15, 0xAE, 0xB1, 0x72, 0xC0, 0x66, 0x47},
     "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
    {Bytes(10, 0), "1111111111"},
    {Bytes(8, 0xFF), "jpXCZedGfVQ"},
};

TEST(QelBase58, EncodesAndDecodesKnownVectors) {
  for (const BytesText& v : kBase58Vectors) {
    SCOPED_TRACE(v.text);
    ASSERT_EQ(qel_base58_encode(nullptr, 0, v.bytes.data(), v.bytes.size()), static_cast<int>(v.text.size()));
    std::string text(v.text.size() + 1, '#');
    ASSERT_EQ(qel_base58_encode(&text[0], v.text.size(), v.bytes.data(), v.bytes.size()),
              static_cast<int>(v.text.size()));
    EXPECT_EQ(text, v.text + "#");

    ASSERT_EQ(qel_base58_decode(nullptr, 0, v.text.data(), v.text.size()), static_cast<int>(v.bytes.size()));
    Bytes out(v.bytes.size() + 1, 0xEE);
    ASSERT_EQ(qel_base58_decode(out.data(), v.bytes.size(), v.text.data(), v.text.size()),
              static_cast<int>(v.bytes.size()));
    out.pop_back();
    EXPECT_EQ(out, v.bytes);
  }
}

TEST(QelBase58, RefusesForeignCharactersAndShortBuffers) {
  unsigned char out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  for (const char* bad : {"0", "O", "I", "l", "2g+", "1 2", "\xE4"})
    EXPECT_EQ(qel_base58_decode(out, sizeof(out), bad, strlen(bad)), -1) << bad;
  EXPECT_EQ(qel_base58_decode(out, 1, "a3gV", 4), QEL_ERR_LENGTH_EXCEEDED);
  EXPECT_EQ(qel_base58_decode(out, 2, "111", 3), QEL_ERR_LENGTH_EXCEEDED);
  EXPECT_EQ(Bytes(out, out + 4), Bytes(4, 0xEE));

  const unsigned char in[] = {0xFF, 0xFF, 0xFF};
  char text[5] = {'#', '#', '#', '#', '#'};
  EXPECT_EQ(qel_base58_encode(text, 4, in, 3), QEL_ERR_LENGTH_EXCEEDED);
  EXPECT_EQ(std::string(text, 5), "#####");
}

// ---- Base32 ----

// RFC 4648 section 10, without the pad characters.
const TextVector kBase32Vectors[] = {
    {"", ""},
    {"f", "MY"},
    {"fo", "MZXQ"},
    {"foo", "MZXW6"},
    {"foob", "MZXW6YQ"},
    {"fooba", "MZXW6YTB"},
    {"foobar", "MZXW6YTBOI"},
    {std::string("\xFF\xFF\xFF\xFF\xFF", 5), "77777777"},
};

TEST(QelBase32, EncodesAndDecodesTheRfcVectorsWithoutPadding) {
  for (const TextVector& v : kBase32Vectors) {
    std::string text(v.text.size() + 1, '#');
    ASSERT_EQ(qel_base32_encode(&text[0], reinterpret_cast<const unsigned char*>(v.bytes.data()), v.bytes.size()),
              static_cast<int>(v.text.size()));
    EXPECT_EQ(text, v.text + "#");
    Bytes out(v.bytes.size() + 1, 0xEE);
    int n = qel_base32_decode(out.data(), v.text.data(), v.text.size());
    ASSERT_EQ(n, static_cast<int>(v.bytes.size())) << v.text;
    EXPECT_EQ(std::string(out.begin(), out.begin() + n), v.bytes);
    EXPECT_EQ(out[n], 0xEE);
  }
}

TEST(QelBase32, DecodingRefusesLowerCaseAndPadsAndDropsLeftoverBits) {
  unsigned char out[8];
  EXPECT_EQ(qel_base32_decode(out, "mzxq", 4), -1);
  EXPECT_EQ(qel_base32_decode(out, "MY======", 8), -1);
  EXPECT_EQ(qel_base32_decode(out, "MZ1Q", 4), -1);
  EXPECT_EQ(qel_base32_decode(out, "M", 1), 0);
  EXPECT_EQ(qel_base32_decode(out, "MZX", 3), 1);
  EXPECT_EQ(out[0], 'f');
}

// ---- round trips ----

TEST(QelEncodings, RandomBytesSurviveEveryRoundTrip) {
  std::mt19937 rng(7);
  for (size_t n = 0; n <= 70; ++n) {
    Bytes in = random_bytes(rng, n, n % 4);
    SCOPED_TRACE(n);

    EXPECT_EQ(qel_from_hex(qel_to_hex(in)), in);

    std::string b64(4 * ((n + 2) / 3), '\0');
    ASSERT_EQ(qel_base64_encode(&b64[0], in.data(), n), static_cast<int>(b64.size()));
    Bytes back(b64.size() / 4 * 3);
    int m = qel_base64_decode(back.data(), b64.data(), b64.size());
    ASSERT_EQ(m, static_cast<int>(n));
    back.resize(m);
    EXPECT_EQ(back, in);

    int len58 = qel_base58_encode(nullptr, 0, in.data(), n);
    ASSERT_GE(len58, 0);
    std::string b58(len58, '\0');
    ASSERT_EQ(qel_base58_encode(&b58[0], b58.size(), in.data(), n), len58);
    back.assign(n + 1, 0);
    ASSERT_EQ(qel_base58_decode(back.data(), back.size(), b58.data(), b58.size()), static_cast<int>(n));
    back.resize(n);
    EXPECT_EQ(back, in);

    std::string b32((8 * n + 4) / 5, '\0');
    ASSERT_EQ(qel_base32_encode(&b32[0], in.data(), n), static_cast<int>(b32.size()));
    back.assign(n + 1, 0);
    ASSERT_EQ(qel_base32_decode(back.data(), b32.data(), b32.size()), static_cast<int>(n));
    back.resize(n);
    EXPECT_EQ(back, in);
  }
}

// ---- digest texts ----

const char kMd5Abc[] = "900150983cd24fb0d6963f7d28e17f72";
const char kSha256Abc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(QelDigestText, HashesMatchPublishedVectors) {
  struct Case {
    std::string data;
    const char* md5;
    const char* sha256;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", kMd5Abc, kSha256Abc},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qel_hash_md5(c.data.data(), c.data.size(), nullptr, false), c.md5);
    EXPECT_EQ(qel_hash_md5(c.data.data(), c.data.size(), nullptr, true), upper(c.md5));
    const auto* bytes = reinterpret_cast<const unsigned char*>(c.data.data());
    EXPECT_EQ(qel_hash_sha256(bytes, c.data.size(), nullptr, false), c.sha256);
    EXPECT_EQ(qel_hash_sha256(bytes, c.data.size(), nullptr, true), upper(c.sha256));
  }
}

TEST(QelDigestText, RawDigestsGoToTheCallersBuffer) {
  unsigned char md5[17];
  md5[16] = 0xEE;
  std::string text = qel_hash_md5("abc", 3, md5, false);
  EXPECT_EQ(qel_to_hex(md5, 16), text);
  EXPECT_EQ(md5[16], 0xEE);

  unsigned char sha[33];
  sha[32] = 0xEE;
  text = qel_hash_sha256(reinterpret_cast<const unsigned char*>("abc"), 3, sha, false);
  EXPECT_EQ(qel_to_hex(sha, 32), kSha256Abc);
  EXPECT_EQ(sha[32], 0xEE);
}

TEST(QelDigestText, FileSumReadsTheWholeFile) {
  char path[] = "/tmp/qel_md5sum_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string content;
  for (int i = 0; i < 5000; ++i) content += static_cast<char>('a' + i % 26);  // several reads
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  EXPECT_EQ(qel_md5sum(path), qel_hash_md5(content.data(), content.size(), nullptr, false));

  FILE* f = fopen(path, "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(qel_md5sum(path), "d41d8cd98f00b204e9800998ecf8427e");
  unlink(path);
  EXPECT_EQ(qel_md5sum(path), "");
  EXPECT_EQ(qel_md5sum(nullptr), "");
}

// Inputs of 4 GiB and more are hashed whole, not cut to their low 32 bits.
TEST(QelDigestText, InputsBeyondFourGibAreHashedWhole) {
  const size_t len = (size_t{1} << 32) + 3;
  // Untouched anonymous pages read as zeros and take no memory.
  void* zeros = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(zeros, MAP_FAILED);
  const auto* data = static_cast<const unsigned char*>(zeros);

  unsigned char expected[32];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_NE(ctx, nullptr);
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, data, len);
  EVP_DigestFinal_ex(ctx, expected, nullptr);
  EVP_MD_CTX_free(ctx);

  EXPECT_EQ(qel_hash_sha256(data, len, nullptr, false), qel_to_hex(expected, 32));
  munmap(zeros, len);
}

}  // namespace
