// RSA block functions: 1024-bit key pairs as packed records (public 260 bytes, private 708
// bytes, told apart by their length) and encryption of arbitrary-length data in 64-byte chunks,
// each one 128-byte PKCS #1 v1.5 block, with the private or the public key. The allocating
// functions return malloc'ed buffers that the caller releases with qel_rsa_free; the "2"
// variants write into the caller's buffer. No shared state; any thread.
#pragma once

#include <stddef.h>

// New key records: 0 with the public record (260 bytes) and the private record (708 bytes)
// in buffers for qel_rsa_free; -1 on any failure with both outputs null and 0. The public
// exponent is 3.
int qel_rsa_genkey(void** pub, size_t* pub_len, void** pri, size_t* pri_len);
// Releases a buffer returned by the functions here; null is allowed.
void qel_rsa_free(void* buffer);

// Encryption: ceil(len / 64) * 128 bytes into a new buffer. qel_rsa_prienc: 0 or -1.
// qel_rsa_pubenc: 0; -1 bad arguments; -2 a record that is not a 260-byte public record of
// 1024 bits; -3 no memory; -4 the random device failed; -5 a block could not be encrypted.
int qel_rsa_prienc(const void* data, size_t len, const void* key, size_t key_len, void** out,
                   size_t* out_len);
int qel_rsa_pubenc(const void* data, size_t len, const void* key, size_t key_len, void** out,
                   size_t* out_len);
// Decryption of whole 128-byte blocks into a new buffer: 0 with the joined plaintexts, or -1
// (an argument, the record, or a block that is not a valid encryption under the other key).
int qel_rsa_pridec(const void* data, size_t len, const void* key, size_t key_len, void** out,
                   size_t* out_len);
int qel_rsa_pubdec(const void* data, size_t len, const void* key, size_t key_len, void** out,
                   size_t* out_len);

// The same into out (out_size bytes): the output or plaintext length, or -1. Encryption needs
// out_size >= ceil(len / 64) * 128 and decryption out_size >= len, else -1 before anything is
// written; a block failing later may leave part of out written.
int qel_rsa_prienc2(const void* data, size_t len, const void* key, size_t key_len, void* out,
                    size_t out_size);
int qel_rsa_pubenc2(const void* data, size_t len, const void* key, size_t key_len, void* out,
                    size_t out_size);
int qel_rsa_pridec2(const void* data, size_t len, const void* key, size_t key_len, void* out,
                    size_t out_size);
int qel_rsa_pubdec2(const void* data, size_t len, const void* key, size_t key_len, void* out,
                    size_t out_size);
