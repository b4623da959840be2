// Message digests over OpenSSL's EVP interface and the Internet checksum; any thread, no
// shared state.
#include "qel/qel_digest.h"

#include <limits.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "libqel/core/qel_digest_internal.h"

namespace {

void digest_init(qel_digest_ctx** slot, const EVP_MD* md) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx && EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    ctx = nullptr;
  }
  *slot = ctx;
}

void digest_update(qel_digest_ctx** slot, const void* data, uint32_t len) {
  if (*slot) EVP_DigestUpdate(*slot, data, len);
}

void digest_final(qel_digest_ctx** slot, unsigned char* out) {
  if (!*slot) return;
  EVP_DigestFinal_ex(*slot, out, nullptr);
  EVP_MD_CTX_free(*slot);
  *slot = nullptr;
}

unsigned char* hmac(const EVP_MD* md, unsigned char* out, const void* data, uint64_t len,
                    const void* key, uint64_t key_len) {
  // OpenSSL takes the key length as an int; a longer key would be cut, so it is refused.
  if (key_len > static_cast<uint64_t>(INT_MAX)) return nullptr;
  return HMAC(md, key, static_cast<int>(key_len), static_cast<const unsigned char*>(data),
              static_cast<size_t>(len), out, nullptr);
}

}  // namespace

namespace qel {
namespace digest {

void feed(update_fn update, qel_digest_ctx** slot, const void* data, uint64_t len, uint32_t piece) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  while (len > 0) {
    uint32_t n = len > piece ? piece : static_cast<uint32_t>(len);
    update(slot, p, n);
    p += n;
    len -= n;
  }
}

}  // namespace digest
}  // namespace qel

extern "C" {

void qel_md5_init(qel_digest_ctx** slot) { digest_init(slot, EVP_md5()); }
void qel_md5_update(qel_digest_ctx** slot, const void* data, uint32_t len) { digest_update(slot, data, len); }
void qel_md5_final(unsigned char out[QEL_MD5_SIZE], qel_digest_ctx** slot) { digest_final(slot, out); }

void qel_sha1_init(qel_digest_ctx** slot) { digest_init(slot, EVP_sha1()); }
void qel_sha1_update(qel_digest_ctx** slot, const void* data, uint32_t len) { digest_update(slot, data, len); }
void qel_sha1_final(unsigned char out[QEL_SHA1_SIZE], qel_digest_ctx** slot) { digest_final(slot, out); }

void qel_sha1(unsigned char out[QEL_SHA1_SIZE], const void* data, uint64_t len) {
  qel_digest_ctx* ctx = nullptr;
  qel_sha1_init(&ctx);
  qel::digest::feed(qel_sha1_update, &ctx, data, len, qel::digest::kMaxPiece);
  qel_sha1_final(out, &ctx);
}

unsigned char* qel_hmac_sha1(unsigned char out[QEL_SHA1_SIZE], const void* data, uint64_t len,
                             const void* key, uint64_t key_len) {
  return hmac(EVP_sha1(), out, data, len, key, key_len);
}

void qel_sha256_init(qel_digest_ctx** slot) { digest_init(slot, EVP_sha256()); }
void qel_sha256_update(qel_digest_ctx** slot, const void* data, uint32_t len) { digest_update(slot, data, len); }
void qel_sha256_final(qel_digest_ctx** slot, unsigned char out[QEL_SHA256_SIZE]) { digest_final(slot, out); }

void qel_sha256(unsigned char out[QEL_SHA256_SIZE], const void* data, int len) {
  qel_digest_ctx* ctx = nullptr;
  qel_sha256_init(&ctx);
  if (len > 0) qel_sha256_update(&ctx, data, static_cast<uint32_t>(len));
  qel_sha256_final(&ctx, out);
}

unsigned char* qel_hmac_sha256(unsigned char out[QEL_SHA256_SIZE], const void* data, uint64_t len,
                               const void* key, uint64_t key_len) {
  return hmac(EVP_sha256(), out, data, len, key, key_len);
}

uint16_t qel_checksum(const void* data, uint32_t len) {
  // 64 bits hold the sum of up to 2^31 16-bit words without overflow.
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint64_t sum = 0;
  for (; len >= 2; p += 2, len -= 2) {
    uint16_t word;
    __builtin_memcpy(&word, p, 2);
    sum += word;
  }
  if (len == 1) sum += *p;
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // extern "C"
