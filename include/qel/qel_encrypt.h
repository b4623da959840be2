// Random bytes, RSA (PEM, DER certificate and PKCS #12 keys; PKCS #1 v1.5 encryption and
// SHA-256 signatures) and AES over OpenSSL. Every function that produces bytes puts them in a
// new block from the block pool, replacing the caller's RefBlock; on failure the caller's
// blocks stay as they were unless a function says otherwise. No shared state beyond the
// object counters; any thread.
#pragma once

#include <stddef.h>

namespace qel {
class RefBlock;
}

// n random bytes from OpenSSL in out: 0; 0x81010001 when no block can hold them; 0x8101000E
// for a negative n; -1 when OpenSSL cannot give random bytes (out unchanged).
int qel_randbytes(qel::RefBlock& out, int n);

// A new 2048-bit RSA key: the SubjectPublicKeyInfo PEM text in pub, the unencrypted PKCS #8
// PEM text in pri. 0, or -1 with both blocks emptied.
int qel_rsa_genkey(qel::RefBlock& pub, qel::RefBlock& pri);

// Keys are text and its length (no terminator). Public keys: PEM ("PUBLIC KEY" or "RSA PUBLIC
// KEY") or a DER X.509 certificate. Private keys: PEM ("PRIVATE KEY" or "RSA PRIVATE KEY",
// possibly encrypted) or a DER PKCS #12 bundle.

// RSAES-PKCS1-v1_5 under the public key; the ciphertext (the modulus size) in out. 0 or -1.
int qel_rsa_public_encrypt(qel::RefBlock& out, const void* data, size_t len, const char* key, size_t key_len);
// Checks the RSASSA-PKCS1-v1_5 signature (sig's readable bytes) over SHA-256 of data: 0 when
// valid, -1 otherwise.
int qel_rsa_public_verify(const qel::RefBlock& sig, const void* data, size_t len, const char* key,
                          size_t key_len);
// On entry the readable bytes of pass_sig are the key's password (empty: none, and an encrypted
// key is then refused, never asked for on a terminal); on success it holds the
// RSASSA-PKCS1-v1_5 signature over SHA-256 of data. 0 or -1.
int qel_rsa_private_sign(qel::RefBlock& pass_sig, const void* data, size_t len, const char* key,
                         size_t key_len);
// Password in as above; on success the plaintext of the PKCS #1 v1.5 ciphertext. 0 or -1.
int qel_rsa_private_decrypt(qel::RefBlock& pass_plain, const void* data, size_t len, const char* key,
                            size_t key_len);

// AES with PKCS #7 padding; mode "aes_128_ecb" (16 key bytes, no IV) or "aes_256_cbc" (32 key
// bytes, the first 16 readable bytes of iv), any case. A key shorter than its mode needs is
// refused. Encryption replaces an iv of fewer than 16 bytes with 16 random ones, which the
// caller must send along. Results: the output length (in a block of len + 16 bytes), or -1.
int qel_aes_encrypt(qel::RefBlock& out, qel::RefBlock& iv, const void* data, size_t len, const void* key,
                    size_t key_len, const char* mode);
int qel_aes_decrypt(qel::RefBlock& out, const qel::RefBlock& iv, const void* data, size_t len,
                    const void* key, size_t key_len, const char* mode);
