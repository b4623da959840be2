// TRON wallet functions: Keccak-256, addresses of fixed keys (references computed apart from
// this code), deterministic recoverable signatures checked by libsecp256k1 and the refusals.
#include "qel/qwt_tron.h"

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <ctype.h>
#include <string.h>

#include <string>
#include <vector>

#include "qel/qel_dblock.h"
#include "qel/qel_digest.h"
#include "qel/qel_encode.h"
#include "qel/qel_error.h"
#include "qel/qel_mbpool.h"
#include "support/log_capture.h"

namespace {

using qel::RefBlock;
typedef std::vector<uint8_t> Bytes;

// The scalar 1, the smallest valid key, whose public point is the curve's generator. Dropping its
// first digit or putting a zero in front keeps the numeric value, so the refusal tests can vary
// the length alone.
const std::string kKeyOne = std::string(63, '0') + "1";
const std::string kKeyMixed = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The order n of the secp256k1 group. Valid secret scalars run from 1 to n - 1, so this is the
// first value too large and kOrderLessOne the last one accepted.
const std::string kOrder = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141";
const std::string kOrderLessOne = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364140";

std::string text_of(const RefBlock& b) {
  return b.length() ? std::string(reinterpret_cast<const char*>(b.rd_ptr()), b.length()) : std::string();
}

std::string hex(const uint8_t* p, size_t n) { return qel_to_hex(p, n); }

// Fills an output block with known text before a call that must fail; finding the same text
// afterwards shows that the refusal neither cleared nor replaced the block. The counter is static,
// so each call passes the same one.
RefBlock marker() {
  static qel::ObjectCounter counter("qwt_tron_test");
  RefBlock b = qel::BlockPool::acquire_dblock(8, counter);
  b.copy("marker", 6);
  return b;
}

// The raw 32 bytes of a key for libsecp256k1, which takes binary secrets and not hexadecimal text.
Bytes key_bytes(const std::string& text) {
  Bytes out(32);
  EXPECT_EQ(32, qel_from_hex(out.data(), out.size(), text.data(), text.size()));
  return out;
}

// Keccak-256 and SHA3-256 share the permutation and differ in the domain byte put after the
// message, 0x01 here against 0x06, so swapping in a standard SHA3 function would change the
// digests and the addresses.
TEST(Keccak256, IsThePreStandardPadding) {
  uint8_t out[32];
  Keccak256("", 0, out);
  EXPECT_EQ("c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470", hex(out, 32));
  EXPECT_NE("a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a", hex(out, 32)) << "not SHA3-256";
  Keccak256("abc", 3, out);
  EXPECT_EQ("4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45", hex(out, 32));
}

// References: secp256k1 point multiplication, Keccak-256 and Base58Check computed by a
// separate implementation (Python, SHA-256 from hashlib).
TEST(TronWallet, AddressesOfFixedKeys) {
  struct Case {
    std::string key;
    const char* address;
  };
  std::string upper = kKeyMixed;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  // The upper-case row shares its address with kKeyMixed because the case of hex digits does not
  // change the scalar. Scalar n - 1 gives the generator's negation, with the same x as key one but
  // another y, so its different address shows that y is hashed too.
  const Case cases[] = {
      {kKeyOne, "TMVQGm1qAQYVdetCeGRRkTWYYrLXuHK2HC"},
      {std::string(63, '0') + "2", "TDvSsdrNM5eeXNL3czpa6AxLDHZA9nwe9K"},
      {kKeyMixed, "TZ1EafTG8FRtE6ef3H2dhaucDdjv36fzPY"},
      {upper, "TZ1EafTG8FRtE6ef3H2dhaucDdjv36fzPY"},
      {kOrderLessOne, "TMhzXhj5o7aG14eMHn2htGe7ek39hiriPN"},
  };
  for (const Case& c : cases) {
    RefBlock out;
    ASSERT_EQ(34, qwt_tron_wallet_from_privatekey(out, c.key.data(), static_cast<int>(c.key.size()))) << c.key;
    const std::string address = text_of(out);
    EXPECT_EQ(c.address, address);

    // Base58Check: prefix 0x41 and the double SHA-256 of the first 21 bytes as checksum.
    uint8_t raw[32];
    // One prefix byte, 20 address bytes and 4 checksum bytes make 25, which is why the checksum is
    // compared at raw + 21.
    ASSERT_EQ(25, qel_base58_decode(raw, sizeof(raw), address.data(), address.size()));
    EXPECT_EQ(0x41, raw[0]);
    uint8_t digest[32];
    qel_sha256(digest, raw, 21);
    qel_sha256(digest, digest, 32);
    EXPECT_EQ(0, memcmp(digest, raw + 21, 4));
  }
}

// Bad text and a scalar outside 1 to n - 1 both give QEL_ERR_INVALID here, while qwt_tron_signhash
// tells the two apart.
TEST(TronWallet, KeyTextsThatAreNotSixtyFourHexDigitsAreRefused) {
  vexo_test::LogCapture log;
  std::string typo = kKeyMixed;
  typo[63] = 'g';  // the first 63 digits alone are another key
  std::string spaced = kKeyMixed;
  spaced[10] = ' ';
  const struct {
    const char* what;
    std::string key;
  } cases[] = {
      {"63 digits", kKeyOne.substr(1)},
      {"65 digits", "0" + kKeyOne},
      {"no digit at all", std::string(64, 'z')},
      {"a typo in the last digit", typo},
      {"a space inside", spaced},
      {"scalar zero", std::string(64, '0')},
      {"the curve order", kOrder},
  };
  for (const auto& c : cases) {
    RefBlock out = marker();
    EXPECT_EQ(QEL_ERR_INVALID, qwt_tron_wallet_from_privatekey(out, c.key.data(), static_cast<int>(c.key.size())))
        << c.what;
    EXPECT_EQ("marker", text_of(out)) << c.what;
  }
  RefBlock out = marker();
  EXPECT_EQ(QEL_ERR_INVALID, qwt_tron_wallet_from_privatekey(out, nullptr, 64));
  // Key digits must not reach the log. The mixed key repeats the same 16 digits four times, so the
  // search finds it echoed in full even with the space at index 10 or the typo at the end.
  for (const std::string& line : log.lines()) EXPECT_EQ(std::string::npos, line.find(kKeyMixed.substr(0, 16))) << line;
}

// The signature is the one RFC 6979 gives (reference computed apart from this code), stays the
// same from call to call, and libsecp256k1 recovers the key's public point from it.
TEST(TronSign, DeterministicRecoverableSignatures) {
  const uint8_t hash[32] = {0x00, 0x8d, 0xef, 0xc4, 0xb9, 0x08, 0xfa, 0x2e, 0x24, 0x85, 0xd9,
                            0x21, 0xf7, 0x45, 0x61, 0x62, 0x46, 0x9b, 0x08, 0x30, 0xc2, 0xcc,
                            0x63, 0xf0, 0xf5, 0xdb, 0x08, 0x74, 0x0a, 0xc0, 0x4a, 0xd0};  // SHA-256("vexo")
  struct Case {
    std::string key;
    const char* signature;
  };
  const Case cases[] = {
      {kKeyOne,
       "69aa3e065e0ae29de5428d99c0f4bf68f8b61de3c5496e79eaa7e67a2471b998"
       "1f841d08861c0555c136fa88b3768f4d2b881af3895397455527963aabbc5e881b"},
      {kKeyMixed,
       "8cff705b2e9028e7d936fc31f002f732d30fe6e800f72fbe00a0049d590f447e"
       "5fd861e8c72fcce0ef2f4d0e5d3b99094be0df5ca43a0735fcfaec82e7c70a371b"},
  };
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
  for (const Case& c : cases) {
    RefBlock first, second;
    ASSERT_EQ(0, qwt_tron_signhash(first, hash, 32, c.key.data(), 64));
    ASSERT_EQ(0, qwt_tron_signhash(second, hash, 32, c.key.data(), 64));
    ASSERT_EQ(65u, first.length());
    EXPECT_EQ(c.signature, hex(first.rd_ptr(), 65));
    EXPECT_EQ(hex(first.rd_ptr(), 65), hex(second.rd_ptr(), 65));

    // The last byte is 27 plus the recovery id: both references end in 1b, which is 27, so id 0.
    // The range is checked before the subtraction because parse_compact takes ids 0 to 3 and
    // treats others as caller misuse. It reads r and s from the first 64 bytes.
    const uint8_t v = first.rd_ptr()[64];
    ASSERT_TRUE(v == 27 || v == 28) << int(v);
    secp256k1_ecdsa_recoverable_signature sig;
    ASSERT_EQ(1, secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &sig, first.rd_ptr(), v - 27));
    secp256k1_pubkey recovered, expected;
    ASSERT_EQ(1, secp256k1_ecdsa_recover(ctx, &recovered, &sig, hash));
    const Bytes seckey = key_bytes(c.key);
    ASSERT_EQ(1, secp256k1_ec_pubkey_create(ctx, &expected, seckey.data()));
    // secp256k1_pubkey is opaque, with no promised byte layout, so the keys are compared in
    // serialized form: 65 bytes, a 0x04 tag and both coordinates.
    uint8_t a[65], b[65];
    size_t alen = sizeof(a), blen = sizeof(b);
    secp256k1_ec_pubkey_serialize(ctx, a, &alen, &recovered, SECP256K1_EC_UNCOMPRESSED);
    secp256k1_ec_pubkey_serialize(ctx, b, &blen, &expected, SECP256K1_EC_UNCOMPRESSED);
    EXPECT_EQ(hex(b, blen), hex(a, alen));
  }
  secp256k1_context_destroy(ctx);
}

TEST(TronSign, Refusals) {
  // One byte longer than a valid hash, so the 33-byte case stays within the array and only its
  // length is wrong.
  const uint8_t hash[33] = {1};
  const struct {
    const char* what;
    const void* hash;
    int hash_len;
    std::string key;
    int expected;
  } cases[] = {
      {"hash of 31 bytes", hash, 31, kKeyOne, QEL_ERR_INVALID},
      {"hash of 33 bytes", hash, 33, kKeyOne, QEL_ERR_INVALID},
      {"no hash", nullptr, 32, kKeyOne, QEL_ERR_INVALID},
      {"key of 63 digits", hash, 32, kKeyOne.substr(1), QEL_ERR_INVALID},
      {"key of 65 digits", hash, 32, "0" + kKeyOne, QEL_ERR_INVALID},
      {"key with a non-digit", hash, 32, std::string(63, '0') + "g", QEL_ERR_INVALID},
      {"scalar zero", hash, 32, std::string(64, '0'), QEL_ERR_BAD_PROTOCOL},
      {"scalar at the curve order", hash, 32, kOrder, QEL_ERR_BAD_PROTOCOL},
  };
  // Malformed input gives QEL_ERR_INVALID; 64 proper digits whose scalar is 0 or n get past the
  // text check and give QEL_ERR_BAD_PROTOCOL.
  for (const auto& c : cases) {
    RefBlock out = marker();
    EXPECT_EQ(c.expected, qwt_tron_signhash(out, c.hash, c.hash_len, c.key.data(), static_cast<int>(c.key.size())))
        << c.what;
    EXPECT_EQ("marker", text_of(out)) << c.what;
  }
  RefBlock out = marker();
  EXPECT_EQ(QEL_ERR_INVALID, qwt_tron_signhash(out, hash, 32, nullptr, 64));
}

}  // namespace
