// The RSA reference kit on OpenSSL's big numbers. No shared state; any thread. Secret numbers
// are cleared when freed and the private operations use constant-time exponentiation.
#include "libqel/core/rsaref_kit.h"

#include <string.h>

#include <initializer_list>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace {

const unsigned kSeedBytes = 256;
const unsigned kMinPadding = 8;  // RFC 2313: at least eight padding bytes in every block
const unsigned kBlockOverhead = kMinPadding + 3;
const unsigned kModulusLen = RSAREF_MODULUS_LEN;
const int kPrimeBits = RSAREF_MODULUS_BITS / 2;
// Candidates tried upwards from one random start before a new start is drawn; the gap between
// 512-bit primes averages about 355.
const int kPrimeSearchSteps = 8192;
const int kPrimeStarts = 64;

// Owns the numbers it makes (cleared when freed) and one big-number context.
class BnScope {
 public:
  BnScope() : ctx_(BN_CTX_secure_new()) {}
  ~BnScope() {
    for (size_t i = 0; i < count_; ++i) BN_clear_free(nums_[i]);
    BN_CTX_free(ctx_);
  }
  BnScope(const BnScope&) = delete;
  BnScope& operator=(const BnScope&) = delete;

  // A new number (0) owned by the scope, or null.
  BIGNUM* make() {
    if (count_ == kMax) return nullptr;
    BIGNUM* n = BN_secure_new();
    if (n) nums_[count_++] = n;
    return n;
  }
  // A new number from big-endian bytes, or null.
  BIGNUM* from(const uint8_t* bytes, size_t len) {
    BIGNUM* n = make();
    return n && BN_bin2bn(bytes, static_cast<int>(len), n) ? n : nullptr;
  }
  BN_CTX* ctx() const { return ctx_; }
  bool ok() const { return ctx_ != nullptr; }

 private:
  static const size_t kMax = 20;
  BN_CTX* ctx_;
  BIGNUM* nums_[kMax] = {};
  size_t count_ = 0;
};

bool sha256_pair(uint8_t out[32], const uint8_t* a, size_t alen, const uint8_t* b, size_t blen) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned n = 0;
  const bool ok = md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(md, a, alen) == 1 && EVP_DigestUpdate(md, b, blen) == 1 &&
                  EVP_DigestFinal_ex(md, out, &n) == 1 && n == 32;
  EVP_MD_CTX_free(md);
  return ok;
}

int random_bytes(uint8_t* out, size_t len, rsaref_random* random) {
  if (random->bytes_needed > 0) return RSAREF_ERR_NEED_RANDOM;
  while (len > 0) {
    if (random->output_available == 0) {
      uint8_t counter[8];
      for (int i = 0; i < 8; ++i) counter[i] = static_cast<uint8_t>(random->blocks_drawn >> (56 - 8 * i));
      if (!sha256_pair(random->output, random->state, sizeof(random->state), counter, sizeof(counter))) {
        return RSAREF_ERR_ALLOC;
      }
      ++random->blocks_drawn;
      random->output_available = sizeof(random->output);
    }
    const size_t take = len < random->output_available ? len : random->output_available;
    const size_t from = sizeof(random->output) - random->output_available;
    memcpy(out, random->output + from, take);
    OPENSSL_cleanse(random->output + from, take);
    random->output_available -= static_cast<unsigned>(take);
    out += take;
    len -= take;
  }
  return RSAREF_OK;
}

// Big-endian bytes of n, right-aligned in a field of len bytes.
bool put(uint8_t* field, size_t len, const BIGNUM* n) {
  return BN_bn2binpad(n, field, static_cast<int>(len)) == static_cast<int>(len);
}

// A random prime of exactly kPrimeBits bits with the two top bits set (so that the product of
// two has exactly twice as many) and gcd(p - 1, e) = 1.
int generate_prime(BIGNUM* p, const BIGNUM* e, rsaref_random* random, BnScope& bn) {
  BIGNUM* p1 = bn.make();
  BIGNUM* g = bn.make();
  if (!p1 || !g) return RSAREF_ERR_ALLOC;
  uint8_t start[kPrimeBits / 8];
  for (int attempt = 0; attempt < kPrimeStarts; ++attempt) {
    const int rc = random_bytes(start, sizeof(start), random);
    if (rc != RSAREF_OK) return rc;
    start[0] |= 0xC0;
    start[sizeof(start) - 1] |= 0x01;
    const bool made = BN_bin2bn(start, sizeof(start), p) != nullptr;
    OPENSSL_cleanse(start, sizeof(start));
    if (!made) return RSAREF_ERR_ALLOC;
    for (int step = 0; step < kPrimeSearchSteps && BN_num_bits(p) == kPrimeBits; ++step) {
      if (!BN_sub(p1, p, BN_value_one()) || !BN_gcd(g, p1, e, bn.ctx())) return RSAREF_ERR_ALLOC;
      if (BN_is_one(g)) {
        const int prime = BN_check_prime(p, bn.ctx(), nullptr);
        if (prime < 0) return RSAREF_ERR_ALLOC;
        if (prime == 1) return RSAREF_OK;
      }
      if (!BN_add_word(p, 2)) return RSAREF_ERR_ALLOC;
    }
  }
  return RSAREF_ERR_DATA;
}

// The modulus of a record, refused unless the record says 1024 bits and the number has them
// (a shorter modulus would not hold every block the functions produce).
BIGNUM* load_modulus(uint32_t bits, const uint8_t* modulus, BnScope& bn, int* rc) {
  if (bits != RSAREF_MODULUS_BITS) {
    *rc = RSAREF_ERR_MODULUS_LEN;
    return nullptr;
  }
  BIGNUM* n = bn.from(modulus, kModulusLen);
  if (!n) {
    *rc = RSAREF_ERR_ALLOC;
    return nullptr;
  }
  if (BN_num_bits(n) != RSAREF_MODULUS_BITS || !BN_is_odd(n)) {
    *rc = RSAREF_ERR_KEY;
    return nullptr;
  }
  return n;
}

// Block type 1 or 2 around len data bytes: 00 type padding 00 data, k bytes.
int pad_block(uint8_t block[kModulusLen], int type, const uint8_t* in, unsigned len, rsaref_random* random) {
  if (len > kModulusLen - kBlockOverhead) return RSAREF_ERR_LEN;
  const unsigned padding = kModulusLen - len - 3;
  block[0] = 0x00;
  block[1] = static_cast<uint8_t>(type);
  if (type == 1) {
    memset(block + 2, 0xFF, padding);
  } else {
    for (unsigned i = 0; i < padding;) {
      const int rc = random_bytes(block + 2 + i, 1, random);
      if (rc != RSAREF_OK) return rc;
      if (block[2 + i] != 0) ++i;
    }
  }
  block[2 + padding] = 0x00;
  if (len > 0) memcpy(block + 3 + padding, in, len);
  return RSAREF_OK;
}

// The data of a decrypted block of the given type; RSAREF_ERR_DATA when the block is not one.
int unpad_block(uint8_t* out, unsigned* out_len, const uint8_t block[kModulusLen], int type) {
  if (block[0] != 0x00 || block[1] != type) return RSAREF_ERR_DATA;
  unsigned i = 2;
  for (; i < kModulusLen && block[i] != 0x00; ++i) {
    if (type == 1 && block[i] != 0xFF) return RSAREF_ERR_DATA;
  }
  if (i == kModulusLen || i - 2 < kMinPadding) return RSAREF_ERR_DATA;
  *out_len = kModulusLen - i - 1;
  if (*out_len > 0) memcpy(out, block + i + 1, *out_len);
  return RSAREF_OK;
}

// y = x^e mod n with the public half of a record.
int public_op(uint8_t y[kModulusLen], const uint8_t x[kModulusLen], uint32_t bits, const uint8_t* modulus,
              const uint8_t* exponent) {
  BnScope bn;
  if (!bn.ok()) return RSAREF_ERR_ALLOC;
  int rc = RSAREF_OK;
  BIGNUM* n = load_modulus(bits, modulus, bn, &rc);
  if (!n) return rc;
  BIGNUM* e = bn.from(exponent, kModulusLen);
  BIGNUM* m = bn.from(x, kModulusLen);
  BIGNUM* c = bn.make();
  if (!e || !m || !c) return RSAREF_ERR_ALLOC;
  if (BN_is_zero(e)) return RSAREF_ERR_KEY;
  if (BN_cmp(m, n) >= 0) return RSAREF_ERR_DATA;
  if (!BN_mod_exp(c, m, e, n, bn.ctx()) || !put(y, kModulusLen, c)) return RSAREF_ERR_ALLOC;
  return RSAREF_OK;
}

// y = x^d mod n through the primes (Chinese remainder theorem), in constant time.
int private_op(uint8_t y[kModulusLen], const uint8_t x[kModulusLen], const rsaref_private_key* key) {
  BnScope bn;
  if (!bn.ok()) return RSAREF_ERR_ALLOC;
  int rc = RSAREF_OK;
  BIGNUM* n = load_modulus(key->bits, key->modulus, bn, &rc);
  if (!n) return rc;
  BIGNUM* c = bn.from(x, kModulusLen);
  BIGNUM* p = bn.from(key->prime[0], RSAREF_PRIME_LEN);
  BIGNUM* q = bn.from(key->prime[1], RSAREF_PRIME_LEN);
  BIGNUM* dp = bn.from(key->prime_exponent[0], RSAREF_PRIME_LEN);
  BIGNUM* dq = bn.from(key->prime_exponent[1], RSAREF_PRIME_LEN);
  BIGNUM* qinv = bn.from(key->coefficient, RSAREF_PRIME_LEN);
  BIGNUM* cp = bn.make();
  BIGNUM* cq = bn.make();
  BIGNUM* m1 = bn.make();
  BIGNUM* m2 = bn.make();
  BIGNUM* h = bn.make();
  BIGNUM* m = bn.make();
  if (!c || !p || !q || !dp || !dq || !qinv || !cp || !cq || !m1 || !m2 || !h || !m) return RSAREF_ERR_ALLOC;
  // The constant-time exponentiation needs odd moduli; primes that do not multiply to n would
  // give a wrong block silently.
  if (!BN_is_odd(p) || !BN_is_odd(q) || BN_is_one(p) || BN_is_one(q)) return RSAREF_ERR_KEY;
  if (!BN_mul(m, p, q, bn.ctx())) return RSAREF_ERR_ALLOC;
  if (BN_cmp(m, n) != 0) return RSAREF_ERR_KEY;
  if (BN_cmp(c, n) >= 0) return RSAREF_ERR_DATA;
  for (BIGNUM* secret : {p, q, dp, dq, qinv}) BN_set_flags(secret, BN_FLG_CONSTTIME);
  if (!BN_mod(cp, c, p, bn.ctx()) || !BN_mod(cq, c, q, bn.ctx()) ||
      !BN_mod_exp_mont_consttime(m1, cp, dp, p, bn.ctx(), nullptr) ||
      !BN_mod_exp_mont_consttime(m2, cq, dq, q, bn.ctx(), nullptr) ||
      !BN_mod_sub(h, m1, m2, p, bn.ctx()) || !BN_mod_mul(h, h, qinv, p, bn.ctx()) ||
      !BN_mul(m, h, q, bn.ctx()) || !BN_add(m, m, m2) || !put(y, kModulusLen, m)) {
    return RSAREF_ERR_ALLOC;
  }
  return RSAREF_OK;
}

}  // namespace

int R_RandomInit(rsaref_random* random) {
  memset(random, 0, sizeof(*random));
  random->bytes_needed = kSeedBytes;
  return RSAREF_OK;
}

int R_RandomUpdate(rsaref_random* random, const uint8_t* block, unsigned len) {
  uint8_t next[32];
  if (!sha256_pair(next, random->state, sizeof(random->state), block, len)) return RSAREF_ERR_ALLOC;
  memcpy(random->state, next, sizeof(next));
  OPENSSL_cleanse(next, sizeof(next));
  // Output drawn before this update came from the old state.
  OPENSSL_cleanse(random->output, sizeof(random->output));
  random->output_available = 0;
  random->bytes_needed = len >= random->bytes_needed ? 0 : random->bytes_needed - len;
  return RSAREF_OK;
}

int R_GetRandomBytesNeeded(unsigned* bytes_needed, rsaref_random* random) {
  *bytes_needed = random->bytes_needed;
  return RSAREF_OK;
}

// A cleared structure must not draw from the all-zero state, so it asks for a new seed.
void R_RandomFinal(rsaref_random* random) {
  OPENSSL_cleanse(random, sizeof(*random));
  random->bytes_needed = kSeedBytes;
}

int R_GeneratePEMKeys(rsaref_public_key* public_key, rsaref_private_key* private_key,
                      const rsaref_proto_key* proto, rsaref_random* random) {
  if (proto->bits != RSAREF_MODULUS_BITS) return RSAREF_ERR_MODULUS_LEN;
  if (random->bytes_needed > 0) return RSAREF_ERR_NEED_RANDOM;
  BnScope bn;
  BIGNUM* e = bn.make();
  BIGNUM* p = bn.make();
  BIGNUM* q = bn.make();
  BIGNUM* n = bn.make();
  BIGNUM* p1 = bn.make();
  BIGNUM* q1 = bn.make();
  BIGNUM* phi = bn.make();
  BIGNUM* d = bn.make();
  BIGNUM* dp = bn.make();
  BIGNUM* dq = bn.make();
  BIGNUM* qinv = bn.make();
  if (!bn.ok() || !e || !p || !q || !n || !p1 || !q1 || !phi || !d || !dp || !dq || !qinv) {
    return RSAREF_ERR_ALLOC;
  }
  if (!BN_set_word(e, proto->use_fermat4 ? 65537 : 3)) return RSAREF_ERR_ALLOC;
  int rc = generate_prime(p, e, random, bn);
  if (rc != RSAREF_OK) return rc;
  do {
    rc = generate_prime(q, e, random, bn);
    if (rc != RSAREF_OK) return rc;
  } while (BN_cmp(p, q) == 0);
  if (BN_cmp(p, q) < 0) BN_swap(p, q);
  for (BIGNUM* secret : {p, q, p1, q1, phi, d}) BN_set_flags(secret, BN_FLG_CONSTTIME);
  if (!BN_mul(n, p, q, bn.ctx()) || !BN_sub(p1, p, BN_value_one()) || !BN_sub(q1, q, BN_value_one()) ||
      !BN_mul(phi, p1, q1, bn.ctx()) || !BN_mod_inverse(d, e, phi, bn.ctx()) ||
      !BN_mod(dp, d, p1, bn.ctx()) || !BN_mod(dq, d, q1, bn.ctx()) ||
      !BN_mod_inverse(qinv, q, p, bn.ctx())) {
    return RSAREF_ERR_ALLOC;
  }
  if (BN_num_bits(n) != RSAREF_MODULUS_BITS) return RSAREF_ERR_DATA;

  rsaref_private_key pri;
  memset(&pri, 0, sizeof(pri));
  pri.bits = RSAREF_MODULUS_BITS;
  if (!put(pri.modulus, kModulusLen, n) || !put(pri.public_exponent, kModulusLen, e) ||
      !put(pri.exponent, kModulusLen, d) || !put(pri.prime[0], RSAREF_PRIME_LEN, p) ||
      !put(pri.prime[1], RSAREF_PRIME_LEN, q) || !put(pri.prime_exponent[0], RSAREF_PRIME_LEN, dp) ||
      !put(pri.prime_exponent[1], RSAREF_PRIME_LEN, dq) || !put(pri.coefficient, RSAREF_PRIME_LEN, qinv)) {
    OPENSSL_cleanse(&pri, sizeof(pri));
    return RSAREF_ERR_ALLOC;
  }
  public_key->bits = pri.bits;
  memcpy(public_key->modulus, pri.modulus, kModulusLen);
  memcpy(public_key->exponent, pri.public_exponent, kModulusLen);
  memcpy(private_key, &pri, sizeof(pri));
  OPENSSL_cleanse(&pri, sizeof(pri));
  return RSAREF_OK;
}

int RSAPublicEncrypt(uint8_t* out, unsigned* out_len, const uint8_t* in, unsigned len,
                     const rsaref_public_key* key, rsaref_random* random) {
  uint8_t block[kModulusLen];
  int rc = pad_block(block, 2, in, len, random);
  if (rc == RSAREF_OK) rc = public_op(out, block, key->bits, key->modulus, key->exponent);
  OPENSSL_cleanse(block, sizeof(block));
  if (rc == RSAREF_OK) *out_len = kModulusLen;
  return rc;
}

int RSAPrivateEncrypt(uint8_t* out, unsigned* out_len, const uint8_t* in, unsigned len,
                      const rsaref_private_key* key) {
  uint8_t block[kModulusLen];
  int rc = pad_block(block, 1, in, len, nullptr);
  if (rc == RSAREF_OK) rc = private_op(out, block, key);
  OPENSSL_cleanse(block, sizeof(block));
  if (rc == RSAREF_OK) *out_len = kModulusLen;
  return rc;
}

int RSAPublicDecrypt(uint8_t* out, unsigned* out_len, const uint8_t* in, unsigned len,
                     const rsaref_public_key* key) {
  if (len != kModulusLen) return RSAREF_ERR_LEN;
  uint8_t block[kModulusLen];
  int rc = public_op(block, in, key->bits, key->modulus, key->exponent);
  if (rc == RSAREF_OK) rc = unpad_block(out, out_len, block, 1);
  OPENSSL_cleanse(block, sizeof(block));
  return rc;
}

int RSAPrivateDecrypt(uint8_t* out, unsigned* out_len, const uint8_t* in, unsigned len,
                      const rsaref_private_key* key) {
  if (len != kModulusLen) return RSAREF_ERR_LEN;
  uint8_t block[kModulusLen];
  int rc = private_op(block, in, key);
  if (rc == RSAREF_OK) rc = unpad_block(out, out_len, block, 2);
  OPENSSL_cleanse(block, sizeof(block));
  return rc;
}
