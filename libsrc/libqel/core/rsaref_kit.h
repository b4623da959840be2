// The RSA reference kit under the RSA block functions: packed key records, a seeded random
// generator, generation of 1024-bit key pairs, and PKCS #1 v1.5 (RFC 2313) encryption and
// decryption of single blocks with the public or the private key, on OpenSSL's big numbers.
// No shared state: each call works on the records and random structure it is given; a random
// structure belongs to one thread at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The only modulus size the records can hold: every number is right-aligned in a fixed field.
enum : unsigned {
  RSAREF_MODULUS_BITS = 1024,
  RSAREF_MODULUS_LEN = 128,
  RSAREF_PRIME_LEN = 64,
};

// Results of the kit: 0 success, otherwise one of these.
enum OKT_RSAREF_ERROR : int {
  RSAREF_OK = 0,
  RSAREF_ERR_DATA = 0x0401,         // a block that is not a valid encryption of its type
  RSAREF_ERR_LEN = 0x0406,          // data too long for one block, or a block of the wrong length
  RSAREF_ERR_MODULUS_LEN = 0x0407,  // a record or prototype whose bit count is not 1024
  RSAREF_ERR_NEED_RANDOM = 0x0408,  // the random structure has not had all its seed bytes
  RSAREF_ERR_KEY = 0x0409,          // a record whose numbers do not form a usable key
  RSAREF_ERR_ALLOC = 0x040A,        // OpenSSL could not allocate its numbers
};

// Packed public-key record: 260 bytes, numbers big-endian and right-aligned.
struct rsaref_public_key {
  uint32_t bits;  // modulus length in bits, machine byte order
  uint8_t modulus[RSAREF_MODULUS_LEN];
  uint8_t exponent[RSAREF_MODULUS_LEN];
};

// Packed private-key record: 708 bytes, numbers big-endian and right-aligned; prime[0] is the
// larger prime.
struct rsaref_private_key {
  uint32_t bits;
  uint8_t modulus[RSAREF_MODULUS_LEN];
  uint8_t public_exponent[RSAREF_MODULUS_LEN];
  uint8_t exponent[RSAREF_MODULUS_LEN];
  uint8_t prime[2][RSAREF_PRIME_LEN];
  uint8_t prime_exponent[2][RSAREF_PRIME_LEN];  // d mod (p - 1), d mod (q - 1)
  uint8_t coefficient[RSAREF_PRIME_LEN];        // q^-1 mod p
};

static_assert(sizeof(rsaref_public_key) == 260, "the public record is 260 bytes");
static_assert(sizeof(rsaref_private_key) == 708, "the private record is 708 bytes");

// What a new key pair should be: its modulus bits and whether the public exponent is
// 65537 (use_fermat4 1) or 3 (0).
struct rsaref_proto_key {
  unsigned bits;
  int use_fermat4;
};

// The seeded generator: it gives bytes only after it has been fed 256 seed bytes. Output block
// i is SHA-256(state || i), state being the SHA-256 chain over every seed update.
struct rsaref_random {
  unsigned bytes_needed;
  uint8_t state[32];
  uint64_t blocks_drawn;
  uint8_t output[32];
  unsigned output_available;  // unread bytes at the end of output
};

int R_RandomInit(rsaref_random* random);
int R_RandomUpdate(rsaref_random* random, const uint8_t* block, unsigned len);
int R_GetRandomBytesNeeded(unsigned* bytes_needed, rsaref_random* random);
// Clears the structure; it gives no bytes again until it has had a new seed.
void R_RandomFinal(rsaref_random* random);

// A new key pair of proto->bits (only 1024) with the prototype's public exponent; primes come
// from random, which must be fully seeded.
int R_GeneratePEMKeys(rsaref_public_key* public_key, rsaref_private_key* private_key,
                      const rsaref_proto_key* proto, rsaref_random* random);

// Block encryption: len <= k - 11 data bytes become one block of k = bits / 8 bytes in out
// (REQUIRES: room for k bytes). Public: block type 2 with random non-zero padding; private:
// block type 1 with 0xFF padding.
int RSAPublicEncrypt(uint8_t* out, unsigned* out_len, const uint8_t* in, unsigned len,
                     const rsaref_public_key* key, rsaref_random* random);
int RSAPrivateEncrypt(uint8_t* out, unsigned* out_len, const uint8_t* in, unsigned len,
                      const rsaref_private_key* key);

// Block decryption: one block of exactly k bytes; the data bytes (at most k - 11) go to out
// (REQUIRES: room for k - 11 bytes). Public decryption expects block type 1, private block
// type 2; anything else is RSAREF_ERR_DATA.
int RSAPublicDecrypt(uint8_t* out, unsigned* out_len, const uint8_t* in, unsigned len,
                     const rsaref_public_key* key);
int RSAPrivateDecrypt(uint8_t* out, unsigned* out_len, const uint8_t* in, unsigned len,
                      const rsaref_private_key* key);
