// TRON wallet functions: the Keccak-256 hash, the TRON address of a secp256k1 private key and
// the recoverable signature of a 32-byte hash. Private keys are text of exactly 64 hexadecimal
// digits (either case), the scalar most significant digit first. Results go into a new block
// that replaces the caller's RefBlock; a failing call leaves it as it was unless said below.
// No shared state beyond the object counters; any thread.
#pragma once

#include <stdint.h>

namespace qel {
class RefBlock;
}

// Keccak-256 (the padding before FIPS 202: not SHA3-256) of len bytes into out[0..31].
void Keccak256(const void* data, uint64_t len, uint8_t* out);

// The 34-character Base58Check text of the address (0x41, the last 20 bytes of Keccak-256 of
// the public point X || Y, a 4-byte double SHA-256 checksum) in out; returns its length.
// 0x8101000E for a key text that is not 64 hexadecimal digits or not a usable scalar,
// 0x81010005 when the public point cannot be encoded, 0x81010001 when no block can be had.
int qwt_tron_wallet_from_privatekey(qel::RefBlock& out, const char* key, int len);

// The 65-byte signature r || s || (27 + recovery id) of the 32-byte hash, signed as given with
// an RFC 6979 nonce (the same input gives the same bytes): 0 with it in out; 0x8101000E for a
// hash that is not 32 bytes or a key text that is not 64 hexadecimal digits (and, having
// already replaced out by an empty block, when no block can be had); 0x81010011 for a scalar
// of 0 or not below the curve order.
int qwt_tron_signhash(qel::RefBlock& out, const void* hash, int hash_len, const char* key, int key_len);
