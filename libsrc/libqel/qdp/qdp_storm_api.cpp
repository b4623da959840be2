// The Storm topic identifier functions of the C interface. Pure functions: any thread.
#include <ctype.h>
#include <stdint.h>
#include <string.h>

#include "qel/qdp_storm.h"

namespace {

// The code's first width bytes up to its terminating zero, zero-padded; a null code is empty.
// Bytes of 0x80 and above are copied as they are; ASCII letters go through the case function.
void copy_code(uint8_t* dst, const char* code, int width, int (*to_case)(int)) {
  memset(dst, 0, static_cast<size_t>(width));
  if (code == nullptr) return;
  for (int i = 0; i < width && code[i] != '\0'; ++i) {
    unsigned char c = static_cast<unsigned char>(code[i]);
    dst[i] = c < 0x80 ? static_cast<uint8_t>(to_case(c)) : c;
  }
}

// The base-62 digit of v: 0-9, A-Z, a-z, and ':' from 62 up.
char ascii_from_byte(unsigned v) {
  if (v < 10) return static_cast<char>('0' + v);
  if (v < 36) return static_cast<char>('A' + (v - 10));
  if (v < 62) return static_cast<char>('a' + (v - 36));
  return ':';
}

int64_t from_bytes(const uint8_t bytes[8]) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[i];
  return static_cast<int64_t>(v);
}

// Bytes 0-3 n as unsigned 32 bits (least significant first).
void put_number(uint8_t* dst, int n) {
  uint32_t u = static_cast<uint32_t>(n);
  for (int i = 0; i < 4; ++i) dst[i] = static_cast<uint8_t>(u >> (8 * i));
}

}  // namespace

extern "C" {

int64_t qdp_create_topic(const char* a, const char* b) {
  uint8_t bytes[8];
  copy_code(bytes, a, 4, toupper);
  copy_code(bytes + 4, b, 4, toupper);
  return from_bytes(bytes);
}

int64_t qdp_server_ident(const char* a, uint16_t n, const char* b) {
  uint8_t bytes[8];
  bytes[0] = static_cast<uint8_t>(ascii_from_byte((n / 62) % 256));
  bytes[1] = static_cast<uint8_t>(ascii_from_byte(n % 62));
  copy_code(bytes + 2, a, 2, toupper);
  copy_code(bytes + 4, b, 4, toupper);
  return from_bytes(bytes);
}

int64_t qdp_service_ident(int n, const char* b) {
  uint8_t bytes[8];
  put_number(bytes, n);
  copy_code(bytes + 4, b, 4, toupper);
  return from_bytes(bytes);
}

int64_t qdp_user_ident(int n, const char* b) {
  uint8_t bytes[8];
  put_number(bytes, n);
  copy_code(bytes + 4, b, 4, tolower);
  return from_bytes(bytes);
}

char* qdp_printable_topic(char* out, int64_t id) {
  static const char kHex[] = "0123456789abcdef";
  uint64_t v = static_cast<uint64_t>(id);
  char* p = out;
  for (int i = 0; i < 8; ++i) {
    unsigned char c = static_cast<unsigned char>(v >> (8 * i));
    if (c < 0x80) {
      *p++ = static_cast<char>(c);
    } else {
      *p++ = kHex[c >> 4];
      *p++ = kHex[c & 0x0F];
    }
  }
  return out;
}

}  // extern "C"
