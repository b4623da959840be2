// RSA reference kit: the seeded generator, key generation limits, block length limits and
// records whose numbers cannot be used.
#include "libqel/core/rsaref_kit.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

namespace {

// A generator fed the same seed bytes gives the same stream, so keys made from it repeat.
void seed_with(rsaref_random* random, uint8_t fill) {
  // A failed assertion here returns from this helper only, so the caller carries on with a
  // generator that may not be seeded.
  ASSERT_EQ(RSAREF_OK, R_RandomInit(random));
  // 256 bytes is the full amount a fresh generator asks for, so a single update is enough.
  uint8_t seed[256];
  memset(seed, fill, sizeof(seed));
  ASSERT_EQ(RSAREF_OK, R_RandomUpdate(random, seed, sizeof(seed)));
}

// Gives each test its own 1024-bit key pair made from seed byte 0x11. random_ has already been
// drawn on by then, so a test that uses it continues the stream instead of starting it.
class RsarefKitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_with(&random_, 0x11);
    const rsaref_proto_key proto = {1024, 0};
    ASSERT_EQ(RSAREF_OK, R_GeneratePEMKeys(&pub_, &pri_, &proto, &random_));
  }
  void TearDown() override { R_RandomFinal(&random_); }

  rsaref_random random_;
  rsaref_public_key pub_;
  rsaref_private_key pri_;
};

TEST(RsarefRandom, GivesNothingUntilSeededWithTwoHundredFiftySixBytes) {
  rsaref_random random;
  ASSERT_EQ(RSAREF_OK, R_RandomInit(&random));
  unsigned needed = 0;
  R_GetRandomBytesNeeded(&needed, &random);
  EXPECT_EQ(256u, needed);

  rsaref_public_key pub;
  rsaref_private_key pri;
  const rsaref_proto_key proto = {1024, 0};
  EXPECT_EQ(RSAREF_ERR_NEED_RANDOM, R_GeneratePEMKeys(&pub, &pri, &proto, &random));

  // 100 bytes leave 256 - 100 = 156 to go. The next 200 overshoot by 44, and the unsigned count
  // has to stop at 0 instead of wrapping.
  uint8_t seed[200] = {};
  R_RandomUpdate(&random, seed, 100);
  R_GetRandomBytesNeeded(&needed, &random);
  EXPECT_EQ(156u, needed);
  R_RandomUpdate(&random, seed, 200);
  R_GetRandomBytesNeeded(&needed, &random);
  EXPECT_EQ(0u, needed);
  R_RandomFinal(&random);
  R_GetRandomBytesNeeded(&needed, &random);
  EXPECT_EQ(256u, needed) << "a cleared structure is not a seeded one";
  EXPECT_EQ(RSAREF_ERR_NEED_RANDOM, R_GeneratePEMKeys(&pub, &pri, &proto, &random));
  const uint8_t zero[32] = {};
  EXPECT_EQ(0, memcmp(zero, random.state, sizeof(zero))) << "final clears the seed state";
}

TEST_F(RsarefKitTest, SameSeedSameKeysOtherSeedOtherKeys) {
  rsaref_public_key pub;
  rsaref_private_key pri;
  const rsaref_proto_key proto = {1024, 0};
  rsaref_random again;
  seed_with(&again, 0x11);
  ASSERT_EQ(RSAREF_OK, R_GeneratePEMKeys(&pub, &pri, &proto, &again));
  // The whole structure is compared, so key generation has to fill every byte of it the same way
  // each time, not just the numbers in use.
  EXPECT_EQ(0, memcmp(&pri, &pri_, sizeof(pri)));
  seed_with(&again, 0x12);
  ASSERT_EQ(RSAREF_OK, R_GeneratePEMKeys(&pub, &pri, &proto, &again));
  EXPECT_NE(0, memcmp(pub.modulus, pub_.modulus, sizeof(pub.modulus)));
  R_RandomFinal(&again);
}

TEST_F(RsarefKitTest, PrototypeChoosesExponentAndOnlyTenTwentyFourBits) {
  rsaref_public_key pub;
  rsaref_private_key pri;
  // The generator is seeded here, so a refusal can only come from the length. 1023 checks that a
  // near miss is not rounded up.
  for (unsigned bits : {512u, 1023u, 2048u}) {
    const rsaref_proto_key proto = {bits, 0};
    EXPECT_EQ(RSAREF_ERR_MODULUS_LEN, R_GeneratePEMKeys(&pub, &pri, &proto, &random_)) << bits;
  }
  const rsaref_proto_key f4 = {1024, 1};
  ASSERT_EQ(RSAREF_OK, R_GeneratePEMKeys(&pub, &pri, &f4, &random_));
  // Numbers are stored big-endian and right-aligned in 128 bytes, so 65537, or 0x010001, takes up
  // offsets 125 to 127.
  const uint8_t expected[3] = {0x01, 0x00, 0x01};
  EXPECT_EQ(0, memcmp(expected, pub.exponent + 125, 3));

  uint8_t block[128], plain[128];
  unsigned n = 0, m = 0;
  ASSERT_EQ(RSAREF_OK, RSAPublicEncrypt(block, &n, plain, 117, &pub, &random_));
  ASSERT_EQ(RSAREF_OK, RSAPrivateDecrypt(plain, &m, block, n, &pri));
  EXPECT_EQ(117u, m);
}

TEST_F(RsarefKitTest, BlockLengthLimits) {
  uint8_t data[128] = {1, 2, 3};
  uint8_t block[128], plain[128];
  unsigned n = 0, m = 0;
  // PKCS #1 padding takes at least 11 bytes of the 128-byte block, which leaves 117 for data; 118
  // is the first length refused.
  EXPECT_EQ(RSAREF_ERR_LEN, RSAPublicEncrypt(block, &n, data, 118, &pub_, &random_));
  EXPECT_EQ(RSAREF_ERR_LEN, RSAPrivateEncrypt(block, &n, data, 118, &pri_));
  // Empty data still makes a block.
  ASSERT_EQ(RSAREF_OK, RSAPrivateEncrypt(block, &n, data, 0, &pri_));
  ASSERT_EQ(RSAREF_OK, RSAPublicDecrypt(plain, &m, block, 128, &pub_));
  EXPECT_EQ(0u, m);
  EXPECT_EQ(RSAREF_ERR_LEN, RSAPublicDecrypt(plain, &m, block, 127, &pub_));
  EXPECT_EQ(RSAREF_ERR_LEN, RSAPrivateDecrypt(plain, &m, block, 129, &pri_));
}

// Damaged records: a modulus shorter than its bit count says, primes that do not make the
// modulus, a zero exponent.
TEST_F(RsarefKitTest, UnusableRecordsAreRefused) {
  uint8_t data[16] = {};
  uint8_t block[128], plain[128];
  unsigned n = 0;
  // Shows that the intact key works, and leaves in block the ciphertext that the private
  // decryption below is given.
  ASSERT_EQ(RSAREF_OK, RSAPublicEncrypt(block, &n, data, sizeof(data), &pub_, &random_));

  rsaref_public_key short_pub = pub_;
  // Byte 0 is the most significant, so the number drops to at most 1016 bits while bits still says
  // 1024.
  short_pub.modulus[0] = 0;
  EXPECT_EQ(RSAREF_ERR_KEY, RSAPublicEncrypt(block, &n, data, sizeof(data), &short_pub, &random_));
  rsaref_public_key zero_e = pub_;
  memset(zero_e.exponent, 0, sizeof(zero_e.exponent));
  EXPECT_EQ(RSAREF_ERR_KEY, RSAPublicEncrypt(block, &n, data, sizeof(data), &zero_e, &random_));
  rsaref_public_key big = pub_;
  big.bits = 2048;
  EXPECT_EQ(RSAREF_ERR_MODULUS_LEN, RSAPublicEncrypt(block, &n, data, sizeof(data), &big, &random_));

  rsaref_private_key swapped = pri_;
  // Byte 63 is the lowest of the 64-byte prime. Flipping bit 1 changes the value by 2, so a check
  // for oddness alone would let it through.
  swapped.prime[1][63] ^= 0x02;  // still odd, no longer a factor
  EXPECT_EQ(RSAREF_ERR_KEY, RSAPrivateDecrypt(plain, &n, block, 128, &swapped));
  rsaref_private_key even = pri_;
  // Clearing the lowest bit turns the odd prime p into p - 1, which is even.
  even.prime[0][63] &= 0xFE;
  EXPECT_EQ(RSAREF_ERR_KEY, RSAPrivateEncrypt(block, &n, data, sizeof(data), &even));
}

}  // namespace
