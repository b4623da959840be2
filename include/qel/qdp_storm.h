/* Storm topic identifiers: 64-bit values whose eight bytes, in memory order, are mostly printable
 * characters built from short codes. A code is read up to its terminating zero and padded with
 * zero bytes to its width (four bytes, two for qdp_server_ident's first code); a null code is
 * empty; letters are upper- or lower-cased as ASCII, bytes of 0x80 and above copied unchanged.
 * Pure functions: any thread. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes 0-3 code a upper-cased, bytes 4-7 code b upper-cased. */
int64_t qdp_create_topic(const char* a, const char* b);
/* Byte 0 the base-62 digit of (n / 62) mod 256, byte 1 the digit of n mod 62, bytes 2-3 the
 * first two characters of a upper-cased, bytes 4-7 code b upper-cased. Digits: 0-9, A-Z, a-z,
 * and ':' for 62 and above. */
int64_t qdp_server_ident(const char* a, uint16_t n, const char* b);
/* Bytes 0-3 n as unsigned 32 bits, bytes 4-7 code b upper-cased. */
int64_t qdp_service_ident(int n, const char* b);
/* Bytes 0-3 n as unsigned 32 bits, bytes 4-7 code b lower-cased. */
int64_t qdp_user_ident(int n, const char* b);
/* Writes the id from byte 0 to byte 7: bytes below 0x80 as they are (zero included), others as
 * two lower-case hexadecimal digits; no terminating zero. REQUIRES: out holds 16 bytes.
 * Returns out. */
char* qdp_printable_topic(char* out, int64_t id);

#ifdef __cplusplus
}
#endif
