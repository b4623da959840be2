// Text conversion between UTF-8, GB18030 (called GB2312 or GBK here, which it contains), UTF-16LE
// and the platform's 32-bit wide characters, all through iconv. Every call opens and closes its own
// converter: reentrant, any thread. No byte-order mark is written or expected.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>

namespace qel {

// Buffer forms return the count written (in the output's units), or -1 when the converter cannot
// be opened or scratch memory cannot be had, or -2 for invalid or incomplete input or too small an
// output (part of the output may then be written). They never write beyond the output room and
// write no terminator. With a null output they only measure: the result is the count needed.
// String forms return an empty string for empty input and for any failure.
class CharacterConvertor {
 public:
  explicit CharacterConvertor(bool flag) : flag_(flag) {}

  // The trailing bool is accepted and changes nothing.
  static int gb2312_to_utf8(const char* in, size_t in_len, char* out, size_t out_size, bool = false);
  static int utf8_to_gb2312(const char* in, size_t in_len, char* out, size_t out_size, bool = false);
  // `units` input code units; out_size bytes of room.
  static int utf16_to_utf8(const char16_t* in, size_t units, char* out, size_t out_size);
  // out_units code units of room; returns units written.
  static int utf8_to_utf16(const char* in, size_t in_len, char16_t* out, size_t out_units);
  // out_count wide characters of room; returns characters written.
  static int utf8_to_wchart(const char* in, size_t in_len, wchar_t* out, size_t out_count);
  static int wchart_to_utf8(const wchar_t* in, size_t count, char* out, size_t out_size);
  static int gb2312_to_wchart(const char* in, size_t in_len, wchar_t* out, size_t out_count);

  static std::wstring fromUtf8(std::string_view text);
  static std::string toUtf8(std::wstring_view text);
  static std::u16string utf8_to_utf16(const std::string& text);
  static std::string utf16_to_utf8(const std::u16string& text);
  // Local text is taken to be UTF-8 already: a plain copy.
  static std::string localToUtf8(std::string_view text);

 private:
  bool flag_;  // kept as given; no conversion reads it
};

// Converts GB18030 text to UTF-8 once, at construction. A length of 0 means strlen(text). The text
// is always terminated: the converted text when status() is 0, else empty. Not copyable: the text
// may live in the object itself.
class GBKToUtf8 {
 public:
  explicit GBKToUtf8(const char* text, size_t length = 0);
  ~GBKToUtf8();
  GBKToUtf8(const GBKToUtf8&) = delete;
  GBKToUtf8& operator=(const GBKToUtf8&) = delete;

  operator const char*() const { return text_; }
  // Bytes of the converted text; on failure the negative code or the exhausted room.
  int length() const { return length_; }
  // 0 success, -1 failure.
  int status() const { return status_; }

 private:
  int length_;
  char* text_;  // store_ or heap memory
  char store_[2048];
  int status_;
};

// Converts UTF-8 text to GB18030 once, at construction; the same contract as GBKToUtf8. Text whose
// GB18030 form exceeds its length + 16 bytes fails.
class GBKFromUtf8 {
 public:
  explicit GBKFromUtf8(const char* text, size_t length = 0);
  ~GBKFromUtf8();
  GBKFromUtf8(const GBKFromUtf8&) = delete;
  GBKFromUtf8& operator=(const GBKFromUtf8&) = delete;

  operator const char*() const { return text_; }
  int length() const { return length_; }
  int status() const { return status_; }

 private:
  int length_;
  char* text_;  // store_ or heap memory
  char store_[2048];
  int status_;
};

// Converts GB18030 text to wide characters once, at construction; the same contract, counted in
// wide characters.
class GBKToWChart {
 public:
  explicit GBKToWChart(const char* text, size_t length = 0);
  ~GBKToWChart();
  GBKToWChart(const GBKToWChart&) = delete;
  GBKToWChart& operator=(const GBKToWChart&) = delete;

  operator const wchar_t*() const { return text_; }
  int length() const { return length_; }
  int status() const { return status_; }

 private:
  int length_;
  wchar_t* text_;  // store_ or heap memory
  wchar_t store_[2048];
  int status_;
};

}  // namespace qel
