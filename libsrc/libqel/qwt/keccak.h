// Keccak-256 as used by Ethereum and TRON: the Keccak-f[1600] sponge with a rate of 136 bytes,
// domain byte 0x01 and final bit 0x80 (the padding before FIPS 202, so not SHA3-256). Pure
// functions; any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Writes the first outlen bytes (at most 32) of the Keccak-256 hash of in. Returns 0, or -1
// (nothing written) when out is null, outlen is above 32, or in is null with inlen above 0.
int sha3_256(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen);
