// Keccak-256 over the Keccak-f[1600] permutation. Pure functions; any thread.
#include "libqel/qwt/keccak.h"

#include <string.h>

namespace {

// Hashes a message by XORing it into a 25-lane state in 136-byte blocks, permuting after each one,
// then reading the digest from the first lanes. sha3_256 drives absorb and keccak_f1600 and keeps
// the state on its stack, so calls share nothing but constant tables.
const size_t kRate = 136;  // bytes absorbed per permutation: 1600 bits less a 512-bit capacity
const size_t kMaxOut = 32;
const uint8_t kDomainByte = 0x01;
const uint8_t kFinalBit = 0x80;

const uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation of lane x + 5 * y.
const unsigned kRotations[25] = {
    0,  1,  62, 28, 27,  //
    36, 44, 6,  55, 20,  //
    3,  10, 43, 25, 39,  //
    41, 45, 15, 21, 8,   //
    18, 2,  61, 56, 14,
};

// Zero is handled apart because lane 0 rotates by 0, and shifting a 64-bit value by 64 is
// undefined.
inline uint64_t rotl(uint64_t v, unsigned n) { return n == 0 ? v : (v << n) | (v >> (64 - n)); }

// The state is 25 lanes; lane x + 5 * y holds bytes 8 * (x + 5 * y) .. +7 of the state,
// little-endian.
void keccak_f1600(uint64_t a[25]) {
  for (int round = 0; round < 24; ++round) {
    uint64_t c[5];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      // Column parities are all taken before any lane changes, since each d needs two neighbouring
      // columns' old values.
      const uint64_t d = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[x + y] ^= d;
    }
    uint64_t b[25];
    for (int x = 0; x < 5; ++x) {
      for (int y = 0; y < 5; ++y) {
        // Moves lanes into a separate array so no source is overwritten early: x = 1, y = 0 goes
        // to lane 10, rotated by 1.
        b[y + 5 * ((2 * x + 3 * y) % 5)] = rotl(a[x + 5 * y], kRotations[x + 5 * y]);
      }
    }
    for (int y = 0; y < 25; y += 5) {
      for (int x = 0; x < 5; ++x) a[x + y] = b[x + y] ^ (~b[(x + 1) % 5 + y] & b[(x + 2) % 5 + y]);
    }
    a[0] ^= kRoundConstants[round];
  }
}

// XORs len bytes (at most kRate) into the state from byte 0.
void absorb(uint64_t a[25], const uint8_t* in, size_t len) {
  for (size_t i = 0; i < len; ++i) a[i / 8] ^= static_cast<uint64_t>(in[i]) << (8 * (i % 8));
}

}  // namespace

int sha3_256(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen) {
  if (!out || outlen > kMaxOut || (!in && inlen > 0)) return -1;
  uint64_t a[25];
  memset(a, 0, sizeof(a));
  // A message of exactly 136 bytes leaves inlen 0 here, so a block of padding alone still follows.
  for (; inlen >= kRate; in += kRate, inlen -= kRate) {
    absorb(a, in, kRate);
    keccak_f1600(a);
  }
  uint8_t last[kRate];
  memset(last, 0, sizeof(last));
  if (inlen > 0) memcpy(last, in, inlen);
  // XOR matters when 135 bytes remain: both padding marks land on byte 135, giving 0x81.
  last[inlen] ^= kDomainByte;
  last[kRate - 1] ^= kFinalBit;
  absorb(a, last, kRate);
  keccak_f1600(a);
  for (size_t i = 0; i < outlen; ++i) out[i] = static_cast<uint8_t>(a[i / 8] >> (8 * (i % 8)));
  return 0;
}
