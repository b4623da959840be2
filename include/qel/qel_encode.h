// Byte-to-text encodings (hexadecimal, Base64, Base58, Base32) and digest texts. The encoders
// work on caller buffers, write no terminator and return counts; read-only tables, any thread.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

// Hexadecimal.

// Two digits per byte, high nibble first, lower case unless upper; returns in_size. Writes nothing,
// logs a failed check and returns 0 when out or in is null or out_size < 2 x in_size.
size_t qel_to_hex(char* out, size_t out_size, const unsigned char* in, size_t in_size, bool upper);
// 2 x len lower-case digits; "" for null or empty input.
std::string qel_to_hex(const unsigned char* in, size_t len);
std::string qel_to_hex(const std::vector<unsigned char>& in);
// Decodes text_len digits (either case) from the end backwards; an odd first digit is the low
// nibble of the first byte. Returns (text_len + 1) / 2, or -1 for a null pointer, an out_size
// below that count or a bad digit (the bytes behind a bad digit are then already written).
int qel_from_hex(unsigned char* out, size_t out_size, const char* text, size_t text_len);
// (length + 1) / 2 bytes; a bad digit is not reported (the bytes in front of it stay 0).
std::vector<unsigned char> qel_from_hex(const std::string& text);

// Base64 (RFC 4648 alphabet, '=' padding, no line breaks).

// Writes 4 x ceil(len / 3) characters and returns that count. REQUIRES: out holds them.
int qel_base64_encode(char* out, const unsigned char* in, size_t len);
// Decodes len characters, skipping non-alphabet characters; '=' ends the input. Returns the byte
// count, or -1 for a partial group without padding or a lone character before '='.
// REQUIRES: out holds 3 x ceil(len / 4) bytes.
int qel_base64_decode(unsigned char* out, const char* text, size_t len);
// Length of the leading run of alphabet characters, '=' and white space of a terminated text.
size_t qel_base64_length(const char* text);

// Base58 (the Bitcoin alphabet; each leading zero byte is a '1').

// Returns the text length; with out null only measures. 0x81010004 (nothing written) when out_size
// is smaller than the text.
int qel_base58_encode(char* out, size_t out_size, const unsigned char* in, size_t len);
// Returns the byte count; with out null only measures. -1 for a character outside the alphabet,
// 0x81010004 (nothing written) when out_size is smaller than the byte count.
int qel_base58_decode(unsigned char* out, size_t out_size, const char* text, size_t len);

// Base32 (RFC 4648 alphabet, upper case, no padding written or accepted).

// Writes ceil(8 x len / 5) characters and returns that count. REQUIRES: out holds them.
int qel_base32_encode(char* out, const unsigned char* in, size_t len);
// Returns floor(5 x len / 8) bytes, or -1 at the first character outside the alphabet; leftover
// bits are dropped. REQUIRES: out holds that many bytes.
int qel_base32_decode(unsigned char* out, const char* text, size_t len);

// Digest texts; inputs of any length are hashed whole.

// Lower-case hex of the MD5 of the file's content; "" when the file cannot be opened.
std::string qel_md5sum(const char* path);
// Hex of MD5(data) (32 digits); the 16 raw bytes also go to digest when it is not null.
std::string qel_hash_md5(const char* data, size_t len, unsigned char* digest, bool upper);
// Hex of SHA-256(data) (64 digits); the 32 raw bytes also go to digest when it is not null.
std::string qel_hash_sha256(const unsigned char* data, size_t len, unsigned char* digest, bool upper);
