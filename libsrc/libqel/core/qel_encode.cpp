// Hexadecimal, Base64, Base58 and Base32 over caller buffers, and digest texts. The tables are
// filled before main and only read afterwards; every function is reentrant.
#include "qel/qel_encode.h"

#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "qel/qel_digest.h"
#include "qel/qel_error.h"
#include "qel/qel_log.h"

namespace {

const char kFile[] = "libsrc/libqel/core/qel_encode";

const char szHexChars[] = "0123456789abcdef";
const char szHexUpperChars[] = "0123456789ABCDEF";

const char base64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kBase64Pad = '=';
unsigned char base64decoder[256];  // character -> 6-bit value
unsigned char base64member[256];   // 1 for an alphabet character

struct initbase64 {
  initbase64() {
    for (int i = 0; i < 64; ++i) {
      unsigned char c = static_cast<unsigned char>(base64[i]);
      base64decoder[c] = static_cast<unsigned char>(i);
      base64member[c] = 1;
    }
  }
};
const initbase64 __initbase64;

const char BASE58_ALPHABET[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

const char Base32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int base58_char_to_value(char c) {
  const char* p = c ? strchr(BASE58_ALPHABET, c) : nullptr;
  return p ? static_cast<int>(p - BASE58_ALPHABET) : -1;
}

int base32_char_to_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

bool is_base64_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Multiplies the big number in the low `used` digits of work[0..size) (most significant first) by
// `base` and adds `carry`, in digits of `radix`; returns the new number of digits in use.
// REQUIRES: size is large enough for the result.
size_t mul_add(unsigned char* work, size_t size, size_t used, unsigned base, unsigned carry, unsigned radix) {
  size_t j = 0;
  for (size_t i = size; i > 0 && (carry != 0 || j < used); --i, ++j) {
    carry += base * work[i - 1];
    work[i - 1] = static_cast<unsigned char>(carry % radix);
    carry /= radix;
  }
  return j;
}

// The streaming updates take 32-bit lengths: longer inputs go in pieces.
const size_t kMaxPiece = UINT32_MAX;

template <class Update>
void update_in_pieces(qel_digest_ctx** slot, const unsigned char* data, size_t len, Update update) {
  while (len > 0) {
    size_t piece = len < kMaxPiece ? len : kMaxPiece;
    update(slot, data, static_cast<uint32_t>(piece));
    data += piece;
    len -= piece;
  }
}

std::string digest_text(const unsigned char* digest, size_t size, unsigned char* copy, bool upper) {
  if (copy) memcpy(copy, digest, size);
  std::string text(size * 2, '\0');
  qel_to_hex(&text[0], text.size(), digest, size, upper);
  return text;
}

}  // namespace

size_t qel_to_hex(char* out, size_t out_size, const unsigned char* in, size_t in_size, bool upper) {
  if (!(out && in && out_size >= (in_size << 1))) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "out && in && out_size >= (in_size << 1)");
    return 0;  // nothing was converted
  }
  const char* digits = upper ? szHexUpperChars : szHexChars;
  for (size_t i = 0; i < in_size; ++i) {
    *out++ = digits[in[i] >> 4];
    *out++ = digits[in[i] & 0x0F];
  }
  return in_size;
}

std::string qel_to_hex(const unsigned char* in, size_t len) {
  if (!in || len == 0) return std::string();
  std::string text(len * 2, '\0');
  qel_to_hex(&text[0], text.size(), in, len, false);
  return text;
}

std::string qel_to_hex(const std::vector<unsigned char>& in) { return qel_to_hex(in.data(), in.size()); }

int qel_from_hex(unsigned char* out, size_t out_size, const char* text, size_t text_len) {
  if (!out || !text) return -1;
  const size_t count = (text_len + 1) / 2;
  if (out_size < count) return -1;
  size_t i = text_len;
  size_t o = count;
  while (i > 0) {
    int low = hex_value(text[--i]);
    if (low < 0) return -1;
    int high = 0;
    if (i > 0) {
      high = hex_value(text[--i]);
      if (high < 0) return -1;
    }
    out[--o] = static_cast<unsigned char>(high << 4 | low);
  }
  return static_cast<int>(count);
}

std::vector<unsigned char> qel_from_hex(const std::string& text) {
  std::vector<unsigned char> bytes((text.size() + 1) / 2, 0);
  if (!bytes.empty()) qel_from_hex(bytes.data(), bytes.size(), text.data(), text.size());
  return bytes;
}

int qel_base64_encode(char* out, const unsigned char* in, size_t len) {
  char* p = out;
  size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    unsigned v = static_cast<unsigned>(in[i]) << 16 | static_cast<unsigned>(in[i + 1]) << 8 | in[i + 2];
    *p++ = base64[v >> 18];
    *p++ = base64[(v >> 12) & 0x3F];
    *p++ = base64[(v >> 6) & 0x3F];
    *p++ = base64[v & 0x3F];
  }
  if (len - i == 1) {
    unsigned v = static_cast<unsigned>(in[i]) << 16;
    *p++ = base64[v >> 18];
    *p++ = base64[(v >> 12) & 0x3F];
    *p++ = kBase64Pad;
    *p++ = kBase64Pad;
  } else if (len - i == 2) {
    unsigned v = static_cast<unsigned>(in[i]) << 16 | static_cast<unsigned>(in[i + 1]) << 8;
    *p++ = base64[v >> 18];
    *p++ = base64[(v >> 12) & 0x3F];
    *p++ = base64[(v >> 6) & 0x3F];
    *p++ = kBase64Pad;
  }
  return static_cast<int>(p - out);
}

int qel_base64_decode(unsigned char* out, const char* text, size_t len) {
  unsigned char* p = out;
  unsigned group = 0;  // bits of the members of the current group
  int members = 0;     // members in the current group
  bool padded = false;
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == kBase64Pad) {
      padded = true;
      break;
    }
    if (!base64member[c]) continue;
    group = group << 6 | base64decoder[c];
    if (++members == 4) {
      *p++ = static_cast<unsigned char>(group >> 16);
      *p++ = static_cast<unsigned char>(group >> 8);
      *p++ = static_cast<unsigned char>(group);
      group = 0;
      members = 0;
    }
  }
  if (members != 0) {
    if (!padded || members == 1) return -1;
    group <<= 6 * (4 - members);
    *p++ = static_cast<unsigned char>(group >> 16);
    if (members == 3) *p++ = static_cast<unsigned char>(group >> 8);
  }
  return static_cast<int>(p - out);
}

size_t qel_base64_length(const char* text) {
  if (!text) return 0;
  size_t n = 0;
  for (; text[n]; ++n) {
    char c = text[n];
    if (!base64member[static_cast<unsigned char>(c)] && c != kBase64Pad && !is_base64_space(c)) break;
  }
  return n;
}

int qel_base58_encode(char* out, size_t out_size, const unsigned char* in, size_t len) {
  size_t zeros = 0;
  while (zeros < len && in[zeros] == 0) ++zeros;
  // log(256) / log(58) < 1.38 digits per byte; a smaller area loses the last carry.
  const size_t size = len * 138 / 100 + 1;
  std::vector<unsigned char> work(size, 0);
  size_t used = 0;
  for (size_t i = zeros; i < len; ++i) used = mul_add(work.data(), size, used, 256, in[i], 58);
  size_t first = size - used;
  while (first < size && work[first] == 0) ++first;

  const size_t text_len = zeros + (size - first);
  if (!out) return static_cast<int>(text_len);
  if (out_size < text_len) return QEL_ERR_LENGTH_EXCEEDED;
  memset(out, '1', zeros);
  for (size_t i = first, o = zeros; i < size; ++i, ++o) out[o] = BASE58_ALPHABET[work[i]];
  return static_cast<int>(text_len);
}

int qel_base58_decode(unsigned char* out, size_t out_size, const char* text, size_t len) {
  size_t zeros = 0;
  while (zeros < len && text[zeros] == '1') ++zeros;
  // log(58) / log(256) < 0.733 bytes per character.
  const size_t size = len * 733 / 1000 + 1;
  std::vector<unsigned char> work(size, 0);
  size_t used = 0;
  for (size_t i = zeros; i < len; ++i) {
    int value = base58_char_to_value(text[i]);
    if (value < 0) return -1;
    used = mul_add(work.data(), size, used, 58, static_cast<unsigned>(value), 256);
  }
  size_t first = size - used;
  while (first < size && work[first] == 0) ++first;

  const size_t count = zeros + (size - first);
  if (!out) return static_cast<int>(count);
  if (out_size < count) return QEL_ERR_LENGTH_EXCEEDED;
  memset(out, 0, zeros);
  memcpy(out + zeros, work.data() + first, size - first);
  return static_cast<int>(count);
}

int qel_base32_encode(char* out, const unsigned char* in, size_t len) {
  char* p = out;
  unsigned bits = 0;     // pending bits, the newest in the lowest positions
  int pending = 0;       // number of pending bits, below 5 between bytes
  for (size_t i = 0; i < len; ++i) {
    bits = (bits << 8 | in[i]) & 0xFFF;
    pending += 8;
    while (pending >= 5) {
      pending -= 5;
      *p++ = Base32Alphabet[(bits >> pending) & 0x1F];
    }
  }
  if (pending > 0) *p++ = Base32Alphabet[(bits << (5 - pending)) & 0x1F];
  return static_cast<int>(p - out);
}

int qel_base32_decode(unsigned char* out, const char* text, size_t len) {
  unsigned char* p = out;
  unsigned bits = 0;
  int pending = 0;
  for (size_t i = 0; i < len; ++i) {
    int value = base32_char_to_value(text[i]);
    if (value < 0) return -1;
    bits = (bits << 5 | static_cast<unsigned>(value)) & 0xFFF;
    pending += 5;
    if (pending >= 8) {
      pending -= 8;
      *p++ = static_cast<unsigned char>(bits >> pending);
    }
  }
  return static_cast<int>(p - out);
}

std::string qel_md5sum(const char* path) {
  if (!path) return std::string();
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  qel_digest_ctx* slot = nullptr;
  qel_md5_init(&slot);
  unsigned char buf[2048];
  ssize_t n;
  // A read error ends the input like the end of the file.
  while ((n = read(fd, buf, sizeof(buf))) > 0) qel_md5_update(&slot, buf, static_cast<uint32_t>(n));
  close(fd);
  std::vector<unsigned char> digest(QEL_MD5_SIZE, 0);
  qel_md5_final(digest.data(), &slot);
  return qel_to_hex(digest);
}

std::string qel_hash_md5(const char* data, size_t len, unsigned char* digest, bool upper) {
  unsigned char md[QEL_MD5_SIZE] = {0};
  qel_digest_ctx* slot = nullptr;
  qel_md5_init(&slot);
  update_in_pieces(&slot, reinterpret_cast<const unsigned char*>(data), len, qel_md5_update);
  qel_md5_final(md, &slot);
  return digest_text(md, sizeof(md), digest, upper);
}

std::string qel_hash_sha256(const unsigned char* data, size_t len, unsigned char* digest, bool upper) {
  unsigned char md[QEL_SHA256_SIZE] = {0};
  qel_digest_ctx* slot = nullptr;
  qel_sha256_init(&slot);
  update_in_pieces(&slot, data, len, qel_sha256_update);
  qel_sha256_final(&slot, md);
  return digest_text(md, sizeof(md), digest, upper);
}
