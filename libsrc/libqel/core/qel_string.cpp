// Small string functions and UTF-8 cutting and validation; reentrant, any thread.
#include "qel/qel_string.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Formats with a max up to this size use a stack buffer; a larger max is formatted straight into
// the returned string.
const unsigned kStackFormatSize = 1024;

bool is_continuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

// Length of the well-formed UTF-8 sequence at p (at most `left` bytes), or 0.
size_t utf8_sequence_length(const unsigned char* p, size_t left) {
  // Reads p[0] before looking at left, so the caller must pass at least one byte.
  const unsigned char b = p[0];
  if (b < 0x80) return 1;
  size_t n;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  // C0 and C1 could only start overlong forms of ASCII, so they fall through to 0, as does a stray
  // continuation byte.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b == 0xE0) {
    n = 3, low = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    n = 3;
  } else if (b == 0xED) {
    n = 3, high = 0x9F;  // no surrogates
  } else if (b == 0xF0) {
    n = 4, low = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    n = 4;
  } else if (b == 0xF4) {
    n = 4, high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Must come before p[1] is read: a sequence cut off by the end of the text counts as malformed.
  if (left < n) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < n; ++i)
    if (!is_continuation(p[i])) return 0;
  return n;
}

// Assigns the text before position `end` to out when it is not empty; returns its length.
int64_t take_symbol(const char* p, size_t end, std::string& out) {
  // With end 0, out keeps its old content, so a separator in first place looks to the caller just
  // like none found.
  if (end > 0) out.assign(p, end);
  return static_cast<int64_t>(end);
}

}  // namespace

std::string qel_string_format(unsigned max, const char* fmt, ...) {
  if (max == 0 || !fmt) return std::string();
  va_list ap;
  va_start(ap, fmt);
  std::string text;
  if (max <= kStackFormatSize) {
    char buf[kStackFormatSize];
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    if (n >= 0) {
      size_t len = static_cast<size_t>(n);
      // vsnprintf returns the untruncated length, which may exceed buf. With max 8, a 20-character
      // result is cut to 7.
      if (len > max - 1) len = max - 1;
      text.assign(buf, len);
    }
  } else {
    text.resize(max);
    int n = vsnprintf(&text[0], max, fmt, ap);
    if (n < 0)
      text.clear();
    else
      text.resize(static_cast<size_t>(n) < max - 1 ? static_cast<size_t>(n) : max - 1);
  }
  va_end(ap);
  return text;
}

std::string qel_trim(const std::string& text, const std::string& chars) {
  size_t first = text.find_first_not_of(chars);
  // Past this check some character is kept, so the search for last cannot fail.
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(chars);
  return text.substr(first, last - first + 1);
}

std::string qel_format_scientific(double value) {
  char buf[64];
  snprintf(buf, sizeof(buf), "%+.7e", value);
  return buf;
}

int64_t qel_symbol_read(const char* p, int n, std::string& out, char ch) {
  if (!p || n <= 0) return 0;
  const void* mark = memchr(p, ch, static_cast<size_t>(n));
  return mark ? take_symbol(p, static_cast<size_t>(static_cast<const char*>(mark) - p), out) : 0;
}

// Stops at the first CR or LF: for "ab\r\n" it returns 2 and the caller still has both line-end
// bytes to skip.
int64_t qel_symbol_read_linefeed(const char* p, int n, std::string& out) {
  if (!p || n <= 0) return 0;
  for (size_t i = 0; i < static_cast<size_t>(n); ++i)
    if (p[i] == '\r' || p[i] == '\n') return take_symbol(p, i, out);
  return 0;
}

int64_t qel_atoi64(const char* text) { return text ? strtoll(text, nullptr, 10) : 0; }

namespace qel {

std::vector<std::string> split(const char* text, const char* separators) {
  std::vector<std::string> pieces;
  if (!text) return pieces;
  templates::split<char>(pieces, text, separators ? separators : "");
  return pieces;
}

std::string utf8_strip(const char* text, size_t length, size_t limit) {
  static const unsigned char masks[6] = {0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
  if (!text) return std::string();
  size_t p = 0, start = 0;
  while (p < length && p < limit) {
    start = p;
    const unsigned char b = static_cast<unsigned char>(text[p]);
    if (b < 0x80) {
      p += 1;
      continue;
    }
    // k becomes the count of leading one bits, taken as the sequence length: 0xE4 gives 3, a stray
    // continuation byte 1. The following bytes are not checked.
    size_t k = 1;
    while (k < 6 && (b & masks[k]) == masks[k]) ++k;
    p += k;
  }
  // A last sequence that overruns limit or length is dropped whole: "ab" plus a 3-byte character
  // with limit 4 moves p from 2 to 5, so the cut falls back to start, 2.
  const size_t cut = (p <= limit && p <= length) ? p : start;
  return std::string(text, cut);
}

bool utf8_isvalid(const char* text, size_t length) {
  if (!text) return length == 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < length) {
    size_t n = utf8_sequence_length(p + i, length - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace qel
