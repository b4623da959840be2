// RSA block functions: key records, chunked round trips, one block against OpenSSL's raw
// modular exponentiation, and the refusals.
#include "qel/qel_rsa_block.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

// The lengths are the sums of the fields: 4 + 128 + 128 = 260 for the public record, and 260 + 128
// + 5 * 64 = 708 for the private one, which appends the private exponent and five half-size CRT
// values.
const size_t kPublicLen = 260;
const size_t kPrivateLen = 708;

// Field offsets of the records.
const size_t kBits = 0, kModulus = 4, kPublicExponent = 132, kExponent = 260, kPrimeP = 388, kPrimeQ = 452,
             kExpP = 516, kExpQ = 580, kCoefficient = 644;

struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
typedef std::unique_ptr<BIGNUM, BnFree> Bn;

// Reads one big-endian number out of a record. BN_bin2bn with a null target allocates the result,
// and the returned Bn owns it. Nothing checks the range, so offset + len must stay within the
// record.
Bn field(const Bytes& record, size_t offset, size_t len) {
  return Bn(BN_bin2bn(record.data() + offset, static_cast<int>(len), nullptr));
}

// The values run 1, 8, 15 and so on, modulo 256. As 7 is odd they repeat only after 256 bytes, so
// neighbouring 64-byte chunks differ and a swapped or doubled chunk shows. Index 73 gives 512, a
// zero byte, so longer inputs also carry a zero inside the data, which must not be taken for the
// padding's separator.
Bytes pattern(size_t n) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 1);
  return v;
}

// x^exp mod n on a 128-byte block, as 128 big-endian bytes.
Bytes modexp(const Bytes& block, const BIGNUM* exp, const BIGNUM* n) {
  Bn x(BN_bin2bn(block.data(), static_cast<int>(block.size()), nullptr));
  Bn y(BN_new());
  BN_CTX* ctx = BN_CTX_new();
  EXPECT_EQ(1, BN_mod_exp(y.get(), x.get(), exp, n, ctx));
  BN_CTX_free(ctx);
  Bytes out(128);
  // The fixed width keeps leading zeros. A padded block begins with 0x00, which a minimal-length
  // conversion would drop, shifting every index the tests look at.
  EXPECT_EQ(128, BN_bn2binpad(y.get(), out.data(), 128));
  return out;
}

// The two output styles. An AllocFn returns 0 and hands over a buffer to be released with
// qel_rsa_free; an IntoFn fills the caller's buffer and returns the number of bytes written.
// Arguments run data, length, key record, length, then output.
typedef int (*AllocFn)(const void*, size_t, const void*, size_t, void**, size_t*);
typedef int (*IntoFn)(const void*, size_t, const void*, size_t, void*, size_t);

// The tests share one key pair, generated once for the suite. Tests that need a damaged record
// change a copy, since a change to the shared one would carry over into later tests.
class RsaBlockTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    void* pub = nullptr;
    void* pri = nullptr;
    size_t pub_len = 0, pri_len = 0;
    ASSERT_EQ(0, qel_rsa_genkey(&pub, &pub_len, &pri, &pri_len));
    ASSERT_EQ(kPublicLen, pub_len);
    ASSERT_EQ(kPrivateLen, pri_len);
    // The records are copied into vectors so that the library's own buffers can go straight back
    // through qel_rsa_free.
    public_ = new Bytes(static_cast<uint8_t*>(pub), static_cast<uint8_t*>(pub) + pub_len);
    private_ = new Bytes(static_cast<uint8_t*>(pri), static_cast<uint8_t*>(pri) + pri_len);
    qel_rsa_free(pub);
    qel_rsa_free(pri);
  }
  static void TearDownTestSuite() {
    delete public_;
    delete private_;
  }

  // Calls an allocating function; the result code, and the output in *out.
  static int call(AllocFn fn, const Bytes& data, const Bytes& key, Bytes* out) {
    // The outputs start with junk values, so a function that fails without resetting them to null
    // and 0 is caught below.
    void* buf = reinterpret_cast<void*>(1);
    size_t len = 99;
    const int rc = fn(data.data(), data.size(), key.data(), key.size(), &buf, &len);
    if (rc != 0) {
      EXPECT_EQ(nullptr, buf);
      EXPECT_EQ(0u, len);
    }
    // After a failure buf is null and the range is empty, so *out is cleared and never keeps the
    // result of an earlier call.
    out->assign(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + (buf ? len : 0));
    qel_rsa_free(buf);
    return rc;
  }

  static Bytes* public_;
  static Bytes* private_;
};

Bytes* RsaBlockTest::public_ = nullptr;
Bytes* RsaBlockTest::private_ = nullptr;

TEST_F(RsaBlockTest, RecordsHoldAConsistentKeyWithExponentThree) {
  const Bytes& pub = *public_;
  const Bytes& pri = *private_;
  for (const Bytes* r : {&pub, &pri}) {
    uint32_t bits = 0;
    // The bit count is read in the machine's own byte order, unlike the big-endian number fields
    // after it.
    memcpy(&bits, r->data() + kBits, 4);
    EXPECT_EQ(1024u, bits);
    EXPECT_EQ(0x80, (*r)[kModulus] & 0x80) << "the modulus has all 1024 bits";
    EXPECT_EQ(Bytes(127, 0), Bytes(r->begin() + kPublicExponent, r->begin() + kPublicExponent + 127));
    EXPECT_EQ(3, (*r)[kPublicExponent + 127]);
  }
  // The public record is exactly the first 260 bytes of the private one, so both describe the same
  // modulus and exponent.
  EXPECT_EQ(Bytes(pub.begin(), pub.end()), Bytes(pri.begin(), pri.begin() + kPublicLen));

  Bn n = field(pri, kModulus, 128), e = field(pri, kPublicExponent, 128), d = field(pri, kExponent, 128);
  Bn p = field(pri, kPrimeP, 64), q = field(pri, kPrimeQ, 64), dp = field(pri, kExpP, 64),
     dq = field(pri, kExpQ, 64), qinv = field(pri, kCoefficient, 64);
  BN_CTX* ctx = BN_CTX_new();
  Bn t(BN_new()), p1(BN_new()), q1(BN_new());
  EXPECT_EQ(1, BN_check_prime(p.get(), ctx, nullptr));
  EXPECT_EQ(1, BN_check_prime(q.get(), ctx, nullptr));
  EXPECT_GT(BN_cmp(p.get(), q.get()), 0) << "p is the larger prime";
  BN_mul(t.get(), p.get(), q.get(), ctx);
  EXPECT_EQ(0, BN_cmp(t.get(), n.get()));
  BN_sub(p1.get(), p.get(), BN_value_one());
  BN_sub(q1.get(), q.get(), BN_value_one());
  // e * d = 1 modulo both p - 1 and q - 1, and the CRT fields agree with d.
  for (BIGNUM* m : {p1.get(), q1.get()}) {
    // Testing the two factors separately accepts d whether it was reduced modulo (p - 1)(q - 1) or
    // modulo their least common multiple.
    BN_mod_mul(t.get(), e.get(), d.get(), m, ctx);
    EXPECT_TRUE(BN_is_one(t.get()));
  }
  BN_mod(t.get(), d.get(), p1.get(), ctx);
  EXPECT_EQ(0, BN_cmp(t.get(), dp.get()));
  BN_mod(t.get(), d.get(), q1.get(), ctx);
  EXPECT_EQ(0, BN_cmp(t.get(), dq.get()));
  // The coefficient is the inverse of q modulo p, which joins the two half-size results in a CRT
  // decryption. Swapping p and q would break it.
  BN_mod_mul(t.get(), qinv.get(), q.get(), p.get(), ctx);
  EXPECT_TRUE(BN_is_one(t.get()));
  BN_CTX_free(ctx);
}

TEST_F(RsaBlockTest, GenkeyRefusesNullOutputs) {
  void* pub = nullptr;
  size_t len = 0;
  EXPECT_EQ(-1, qel_rsa_genkey(&pub, &len, nullptr, &len));
  EXPECT_EQ(-1, qel_rsa_genkey(nullptr, &len, &pub, &len));
  EXPECT_EQ(nullptr, pub);
  qel_rsa_free(nullptr);
}

// Every length crosses a different chunk edge; both directions and both buffer flavours.
TEST_F(RsaBlockTest, RoundTripsInChunksOfSixtyFourBytes) {
  // One row pairs an encryption with the decryption that undoes it under the other half of the
  // key, in both output styles. enc_private says which half encrypts.
  struct Direction {
    const char* name;
    AllocFn enc;
    AllocFn dec;
    IntoFn enc2;
    IntoFn dec2;
    bool enc_private;
  };
  const Direction directions[] = {
      {"public to private", qel_rsa_pubenc, qel_rsa_pridec, qel_rsa_pubenc2, qel_rsa_pridec2, false},
      {"private to public", qel_rsa_prienc, qel_rsa_pubdec, qel_rsa_prienc2, qel_rsa_pubdec2, true},
  };
  for (const Direction& d : directions) {
    const Bytes& enc_key = d.enc_private ? *private_ : *public_;
    const Bytes& dec_key = d.enc_private ? *public_ : *private_;
    for (size_t n : {1, 63, 64, 65, 100, 128, 1000}) {
      SCOPED_TRACE(::testing::Message() << d.name << ", " << n << " bytes");
      const Bytes data = pattern(n);
      // Rounded up: 64 bytes take 1 block, 65 take 2 and 1000 take 16, which makes 2048 bytes of
      // cipher.
      const size_t blocks = (n + 63) / 64;
      Bytes cipher, plain;
      ASSERT_EQ(0, call(d.enc, data, enc_key, &cipher));
      EXPECT_EQ(blocks * 128, cipher.size());
      ASSERT_EQ(0, call(d.dec, cipher, dec_key, &plain));
      EXPECT_EQ(data, plain);

      // plain2 is as large as the cipher, not the data, because the decrypting functions ask for
      // that much room before they start.
      Bytes cipher2(blocks * 128), plain2(cipher2.size());
      ASSERT_EQ(static_cast<int>(cipher2.size()),
                d.enc2(data.data(), n, enc_key.data(), enc_key.size(), cipher2.data(), cipher2.size()));
      ASSERT_EQ(static_cast<int>(n),
                d.dec2(cipher2.data(), cipher2.size(), dec_key.data(), dec_key.size(), plain2.data(), plain2.size()));
      plain2.resize(n);
      EXPECT_EQ(data, plain2);
      // Padding with the private key is fixed; with the public key it is random.
      EXPECT_EQ(d.enc_private, cipher == cipher2);
    }
  }
}

TEST_F(RsaBlockTest, BlocksOnlyDecryptUnderTheOtherHalf) {
  Bytes cipher, plain;
  ASSERT_EQ(0, call(qel_rsa_pubenc, pattern(100), *public_, &cipher));
  // Applying the same half twice does not bring back the padded block, so the padding check has to
  // turn the result down.
  EXPECT_EQ(-1, call(qel_rsa_pubdec, cipher, *public_, &plain));
  ASSERT_EQ(0, call(qel_rsa_prienc, pattern(100), *private_, &cipher));
  EXPECT_EQ(-1, call(qel_rsa_pridec, cipher, *private_, &plain));
}

// The blocks are textbook PKCS #1 v1.5: OpenSSL's exponentiation undoes them.
TEST_F(RsaBlockTest, OneBlockMatchesRawModularExponentiation) {
  const Bytes& pri = *private_;
  Bn n = field(pri, kModulus, 128), e = field(pri, kPublicExponent, 128), d = field(pri, kExponent, 128);
  const Bytes data = pattern(20);

  Bytes cipher;
  ASSERT_EQ(0, call(qel_rsa_pubenc, data, *public_, &cipher));
  ASSERT_EQ(128u, cipher.size());
  Bytes block = modexp(cipher, d.get(), n.get());
  EXPECT_EQ(0x00, block[0]);
  EXPECT_EQ(0x02, block[1]);
  // With 20 data bytes the separator sits at index 107, and the random padding fills 2 to 106.
  // None of it may be zero, because the first zero marks where the data begins.
  for (size_t i = 2; i < 128 - 21; ++i) EXPECT_NE(0x00, block[i]) << i;
  EXPECT_EQ(0x00, block[128 - 21]);
  EXPECT_EQ(data, Bytes(block.end() - 20, block.end()));

  ASSERT_EQ(0, call(qel_rsa_prienc, data, pri, &cipher));
  block = modexp(cipher, e.get(), n.get());
  // Type 1 padding is fixed, so the whole block can be predicted and compared at once.
  Bytes expected(128, 0xFF);
  expected[0] = 0x00;
  expected[1] = 0x01;
  expected[128 - 21] = 0x00;
  std::copy(data.begin(), data.end(), expected.end() - 20);
  EXPECT_EQ(expected, block);
}

// Blocks made here with the raw exponentiation: well-formed numbers whose padding is wrong.
TEST_F(RsaBlockTest, MalformedBlocksAreRefused) {
  const Bytes& pri = *private_;
  Bn n = field(pri, kModulus, 128), e = field(pri, kPublicExponent, 128), d = field(pri, kExponent, 128);
  struct Case {
    const char* what;
    uint8_t type;
    size_t separator;   // index of the first zero after the type byte
    uint8_t filler;
    bool for_private;   // decrypted with the private key (type 2 expected)
  };
  // A separator at 9 leaves indices 2 to 8, seven padding bytes, one short of the minimum. A
  // separator of 128 lies outside the block and means none is written.
  const Case cases[] = {
      {"type 1 where type 2 is due", 1, 100, 0xFF, true},
      {"padding shorter than eight bytes", 2, 9, 0x5A, true},
      {"no separator", 2, 128, 0x5A, true},
      {"type 1 padding that is not 0xFF", 1, 100, 0xFE, false},
      {"type 2 where type 1 is due", 2, 100, 0xFF, false},
  };
  for (const Case& c : cases) {
    Bytes m(128, c.filler);
    m[0] = 0x00;
    m[1] = c.type;
    if (c.separator < 128) m[c.separator] = 0x00;
    // The block is raised with the exponent opposite to the one the tested function applies, so
    // that function recovers m exactly and only the padding can be at fault. The leading 0x00
    // keeps m below the modulus.
    const Bytes block = modexp(m, c.for_private ? e.get() : d.get(), n.get());
    Bytes plain;
    EXPECT_EQ(-1, call(c.for_private ? qel_rsa_pridec : qel_rsa_pubdec, block, c.for_private ? pri : *public_, &plain))
        << c.what;
  }
  // A block that is not below the modulus.
  Bytes plain;
  // All 0xFF is 2^1024 - 1, the largest number 128 bytes can hold.
  EXPECT_EQ(-1, call(qel_rsa_pridec, Bytes(128, 0xFF), pri, &plain));
  EXPECT_EQ(-1, call(qel_rsa_pubdec, Bytes(128, 0xFF), *public_, &plain));
}

// Records whose bit count is not 1024 would make the block size disagree with the fixed
// 128-byte fields: refused by every function before any use.
TEST_F(RsaBlockTest, RecordsAreRefusedByLengthAndBitCount) {
  // The ciphers are made with intact records first, so a refusal in the loop can only come from
  // the altered bit count.
  Bytes cipher_pub, cipher_pri;
  ASSERT_EQ(0, call(qel_rsa_pubenc, pattern(10), *public_, &cipher_pub));
  ASSERT_EQ(0, call(qel_rsa_prienc, pattern(10), *private_, &cipher_pri));
  for (uint32_t bits : {0u, 512u, 1023u, 1025u, 2048u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(bits);
    Bytes pub = *public_, pri = *private_;
    memcpy(pub.data(), &bits, 4);
    memcpy(pri.data(), &bits, 4);
    Bytes out;
    // Only the allocating public encryption answers a bad record with -2; the other seven
    // functions return -1.
    EXPECT_EQ(-2, call(qel_rsa_pubenc, pattern(10), pub, &out));
    EXPECT_EQ(-1, call(qel_rsa_prienc, pattern(10), pri, &out));
    EXPECT_EQ(-1, call(qel_rsa_pridec, cipher_pub, pri, &out));
    EXPECT_EQ(-1, call(qel_rsa_pubdec, cipher_pri, pub, &out));
    Bytes buf(4096);
    EXPECT_EQ(-1, qel_rsa_pubenc2(buf.data(), 10, pub.data(), pub.size(), buf.data(), buf.size()));
    EXPECT_EQ(-1, qel_rsa_prienc2(buf.data(), 10, pri.data(), pri.size(), buf.data(), buf.size()));
    EXPECT_EQ(-1, qel_rsa_pridec2(cipher_pub.data(), 128, pri.data(), pri.size(), buf.data(), buf.size()));
    EXPECT_EQ(-1, qel_rsa_pubdec2(cipher_pri.data(), 128, pub.data(), pub.size(), buf.data(), buf.size()));
  }
  Bytes out;
  // The lengths tell the records apart: a public record passed as a private one and back.
  Bytes pub_as_private = *public_;
  // The padded copy still holds a valid bit count, modulus and exponent, so its length alone gives
  // it away.
  pub_as_private.resize(kPrivateLen);
  EXPECT_EQ(-2, call(qel_rsa_pubenc, pattern(10), pub_as_private, &out));
  EXPECT_EQ(-1, call(qel_rsa_prienc, pattern(10), *public_, &out));
  EXPECT_EQ(-1, call(qel_rsa_pridec, cipher_pub, *public_, &out));
  // The private record begins with a complete public one and is refused all the same: the length
  // must match exactly, not merely suffice.
  EXPECT_EQ(-1, call(qel_rsa_pubdec, cipher_pri, *private_, &out));
}

TEST_F(RsaBlockTest, ArgumentsAreRefused) {
  const Bytes data = pattern(100);
  const Bytes& pub = *public_;
  void* out = nullptr;
  size_t len = 0;
  // These calls spoil one argument at a time. A null or empty argument gives -1 here, even from
  // the function that answers a bad record with -2.
  EXPECT_EQ(-1, qel_rsa_pubenc(nullptr, 100, pub.data(), pub.size(), &out, &len));
  EXPECT_EQ(-1, qel_rsa_pubenc(data.data(), 0, pub.data(), pub.size(), &out, &len));
  EXPECT_EQ(-1, qel_rsa_pubenc(data.data(), 100, nullptr, pub.size(), &out, &len));
  EXPECT_EQ(-1, qel_rsa_pubenc(data.data(), 100, pub.data(), pub.size(), nullptr, &len));
  EXPECT_EQ(-1, qel_rsa_prienc(data.data(), 100, private_->data(), kPrivateLen, &out, nullptr));

  Bytes cipher;
  ASSERT_EQ(0, call(qel_rsa_pubenc, data, pub, &cipher));
  // 200 is not a multiple of the 128-byte block.
  EXPECT_EQ(-1, qel_rsa_pridec(cipher.data(), 200, private_->data(), kPrivateLen, &out, &len));
  EXPECT_EQ(-1, qel_rsa_pridec(cipher.data(), 0, private_->data(), kPrivateLen, &out, &len));
  EXPECT_EQ(nullptr, out);

  // Too small an output buffer is refused before anything is written.
  Bytes buf(256, 0xAB);
  // 100 bytes make two blocks, so 256 bytes are needed and 255 is one short.
  EXPECT_EQ(-1, qel_rsa_prienc2(data.data(), 100, private_->data(), kPrivateLen, buf.data(), 255));
  EXPECT_EQ(-1, qel_rsa_pubenc2(data.data(), 100, pub.data(), kPublicLen, buf.data(), 255));
  // Decryption wants room for the full cipher length, 256, although only 100 bytes would come out.
  // The next call has that room and fails on its input length instead.
  EXPECT_EQ(-1, qel_rsa_pridec2(cipher.data(), 256, private_->data(), kPrivateLen, buf.data(), 255));
  EXPECT_EQ(-1, qel_rsa_pridec2(cipher.data(), 200, private_->data(), kPrivateLen, buf.data(), 256));
  EXPECT_EQ(Bytes(256, 0xAB), buf);
}

}  // namespace
