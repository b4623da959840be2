/* Message digests (MD5, SHA-1, SHA-256, HMAC) over OpenSSL and the Internet checksum.
 * No shared state: any thread, each digest in progress on its own context slot. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QEL_MD5_SIZE 16
#define QEL_SHA1_SIZE 20
#define QEL_SHA256_SIZE 32

/* OpenSSL's EVP_MD_CTX. The caller keeps one qel_digest_ctx* slot per digest in progress:
 * init fills it, final frees the context and nulls it. update and final on a null slot do
 * nothing (final then writes no output). */
typedef struct evp_md_ctx_st qel_digest_ctx;

void qel_md5_init(qel_digest_ctx** slot);
void qel_md5_update(qel_digest_ctx** slot, const void* data, uint32_t len);
void qel_md5_final(unsigned char out[QEL_MD5_SIZE], qel_digest_ctx** slot);

void qel_sha1_init(qel_digest_ctx** slot);
void qel_sha1_update(qel_digest_ctx** slot, const void* data, uint32_t len);
void qel_sha1_final(unsigned char out[QEL_SHA1_SIZE], qel_digest_ctx** slot);
/* One-shot SHA-1 of any length (fed in pieces the streaming update accepts). */
void qel_sha1(unsigned char out[QEL_SHA1_SIZE], const void* data, uint64_t len);
/* HMAC-SHA-1 (RFC 2104); out, or null when OpenSSL fails or key_len exceeds INT_MAX. */
unsigned char* qel_hmac_sha1(unsigned char out[QEL_SHA1_SIZE], const void* data, uint64_t len,
                             const void* key, uint64_t key_len);

/* Note the argument order of qel_sha256_final: slot first, output second. */
void qel_sha256_init(qel_digest_ctx** slot);
void qel_sha256_update(qel_digest_ctx** slot, const void* data, uint32_t len);
void qel_sha256_final(qel_digest_ctx** slot, unsigned char out[QEL_SHA256_SIZE]);
/* One-shot SHA-256; a negative len hashes nothing. */
void qel_sha256(unsigned char out[QEL_SHA256_SIZE], const void* data, int len);
/* HMAC-SHA-256 (RFC 2104); out, or null when OpenSSL fails or key_len exceeds INT_MAX. */
unsigned char* qel_hmac_sha256(unsigned char out[QEL_SHA256_SIZE], const void* data, uint64_t len,
                               const void* key, uint64_t key_len);

/* The 16-bit ones'-complement checksum of RFC 1071, words in the machine's byte order. */
uint16_t qel_checksum(const void* data, uint32_t len);

#ifdef __cplusplus
}
#endif
