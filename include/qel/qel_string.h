// Small string functions: formatting, trimming, splitting, symbol reading, number texts and UTF-8
// cutting and validation. Reentrant; any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// printf-style text cut to at most max - 1 characters; "" when max is 0, fmt is null or
// formatting fails.
std::string qel_string_format(unsigned max, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// text without the leading and trailing characters that occur in chars.
std::string qel_trim(const std::string& text, const std::string& chars);
// Scientific notation with seven digits after the point and an explicit sign (+1.0000000e+00).
std::string qel_format_scientific(double value);
// When ch occurs within the first n characters of p, returns the length of the text before its
// first occurrence and assigns that text to out when it is not empty; otherwise 0, out unchanged.
int64_t qel_symbol_read(const char* p, int n, std::string& out, char ch);
// The same with the first CR or LF as the end mark.
int64_t qel_symbol_read_linefeed(const char* p, int n, std::string& out);
// Decimal conversion as strtoll in base 10; 0 for a null text.
int64_t qel_atoi64(const char* text);

namespace qel {
namespace templates {

// Length of a terminated text of any character type.
template <class T>
size_t tcslen(const T* text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

// Walks a terminated text piece by piece; each separator character ends a piece. Borrows both
// texts, which must outlive it. One thread.
template <class T>
class StringSplitter {
 public:
  typedef std::basic_string<T> tstring;

  StringSplitter(const T* text, const T* separators) : pos_(text), separators_(separators) {}

  // True while the position is not at the terminator.
  bool more() const { return *pos_ != 0; }

  // The text up to the next separator (possibly empty); the position moves behind the separator,
  // or to the terminator when there is none.
  tstring next() {
    const T* start = pos_;
    while (*pos_ && !is_separator(*pos_)) ++pos_;
    tstring piece(start, pos_);
    if (*pos_) ++pos_;
    return piece;
  }

  // Appends all remaining pieces.
  void split(std::vector<tstring>& pieces) {
    while (more()) pieces.push_back(next());
  }

 private:
  bool is_separator(T c) const {
    for (const T* s = separators_; *s; ++s)
      if (*s == c) return true;
    return false;
  }

  const T* pos_;
  const T* separators_;
};

template <class T>
void split(std::vector<std::basic_string<T>>& pieces, const T* text, const T* separators) {
  StringSplitter<T>(text, separators).split(pieces);
}

}  // namespace templates

// The pieces of text between separator characters: "a,b,,c" gives a, b, "" and c; ",a" gives ""
// and a; "a," gives only a; an empty or null text gives none.
std::vector<std::string> split(const char* text, const char* separators);

// The longest prefix of at most limit bytes that does not end inside a character, judged from
// lead bytes only.
std::string utf8_strip(const char* text, size_t length, size_t limit);
// True when text holds only well-formed UTF-8 sequences (no overlong forms, surrogates or values
// above U+10FFFF), none cut by the end. A null text is valid only with length 0.
bool utf8_isvalid(const char* text, size_t length);

}  // namespace qel
