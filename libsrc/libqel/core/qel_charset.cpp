// Character-set conversion through iconv; each call opens its own converter, so every function is
// reentrant.
#include "qel/qel_charset.h"

#include <iconv.h>
#include <stdlib.h>
#include <string.h>

namespace {

const char* const kUtf8 = "UTF-8";
const char* const kGb18030 = "GB18030";
const char* const kUtf16 = "UTF-16LE";
const char* const kWide = "UTF-32LE";

static_assert(sizeof(wchar_t) == 4, "wide text is converted as UTF-32");

// Converts in_len bytes in one iconv call into out (room bytes). With out null it converts into a
// scratch buffer of (in_len + 4) x 4 bytes and sets room to that size, so the result is the size
// the output needs. Returns the bytes written, -1 when the converter or the scratch cannot be had,
// -2 when iconv fails. Writes no terminator.
int code_convert(const char* from, const char* to, const char* in, size_t in_len, char* out, size_t& room) {
  size_t given = room;
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return -1;
  char* scratch = nullptr;
  if (!out) {
    given = room = (in_len + 4) * 4;
    scratch = static_cast<char*>(malloc(room));
    if (!scratch) {
      iconv_close(cd);
      return -1;
    }
    out = scratch;
  }
  char* in_pos = const_cast<char*>(in);
  size_t in_left = in_len;
  char* out_pos = out;
  size_t result = iconv(cd, &in_pos, &in_left, &out_pos, &room);
  iconv_close(cd);
  free(scratch);
  if (result == static_cast<size_t>(-1)) return -2;
  return static_cast<int>(given - room);
}

// Converts and answers in units of `unit` bytes.
int convert_units(const char* from, const char* to, const char* in, size_t in_len, char* out, size_t out_units,
                  size_t unit) {
  size_t room = out_units * unit;
  int n = code_convert(from, to, in, in_len, out, room);
  return n < 0 ? n : n / static_cast<int>(unit);
}

// Scratch of count elements for the string forms: inline up to 2048 bytes, else heap memory (get()
// then answers null when it cannot be had).
template <class T>
class tmpbuf {
 public:
  explicit tmpbuf(size_t count)
      : heap_(count * sizeof(T) > 2048 ? static_cast<T*>(malloc(count * sizeof(T))) : nullptr),
        ptr_(count * sizeof(T) > 2048 ? heap_ : store_) {}
  ~tmpbuf() { free(heap_); }
  tmpbuf(const tmpbuf&) = delete;
  tmpbuf& operator=(const tmpbuf&) = delete;

  T* get() { return ptr_; }

 private:
  T store_[2048 / sizeof(T) + 1];
  T* heap_;
  T* ptr_;
};

}  // namespace

namespace qel {

int CharacterConvertor::gb2312_to_utf8(const char* in, size_t in_len, char* out, size_t out_size, bool) {
  return convert_units(kGb18030, kUtf8, in, in_len, out, out_size, 1);
}

int CharacterConvertor::utf8_to_gb2312(const char* in, size_t in_len, char* out, size_t out_size, bool) {
  return convert_units(kUtf8, kGb18030, in, in_len, out, out_size, 1);
}

int CharacterConvertor::utf16_to_utf8(const char16_t* in, size_t units, char* out, size_t out_size) {
  return convert_units(kUtf16, kUtf8, reinterpret_cast<const char*>(in), units * sizeof(char16_t), out, out_size, 1);
}

int CharacterConvertor::utf8_to_utf16(const char* in, size_t in_len, char16_t* out, size_t out_units) {
  return convert_units(kUtf8, kUtf16, in, in_len, reinterpret_cast<char*>(out), out_units, sizeof(char16_t));
}

int CharacterConvertor::utf8_to_wchart(const char* in, size_t in_len, wchar_t* out, size_t out_count) {
  return convert_units(kUtf8, kWide, in, in_len, reinterpret_cast<char*>(out), out_count, sizeof(wchar_t));
}

int CharacterConvertor::wchart_to_utf8(const wchar_t* in, size_t count, char* out, size_t out_size) {
  return convert_units(kWide, kUtf8, reinterpret_cast<const char*>(in), count * sizeof(wchar_t), out, out_size, 1);
}

int CharacterConvertor::gb2312_to_wchart(const char* in, size_t in_len, wchar_t* out, size_t out_count) {
  return convert_units(kGb18030, kWide, in, in_len, reinterpret_cast<char*>(out), out_count, sizeof(wchar_t));
}

std::wstring CharacterConvertor::fromUtf8(std::string_view text) {
  const size_t n = text.size();
  if (n == 0) return std::wstring();
  tmpbuf<wchar_t> buf(n + 5);
  if (!buf.get()) return std::wstring();
  int count = utf8_to_wchart(text.data(), n, buf.get(), n + 4);
  return count > 0 ? std::wstring(buf.get(), static_cast<size_t>(count)) : std::wstring();
}

std::string CharacterConvertor::toUtf8(std::wstring_view text) {
  const size_t n = text.size();
  if (n == 0) return std::string();
  const size_t room = (n + 4) * 4;
  tmpbuf<char> buf(room + 1);
  if (!buf.get()) return std::string();
  int count = wchart_to_utf8(text.data(), n, buf.get(), room);
  return count > 0 ? std::string(buf.get(), static_cast<size_t>(count)) : std::string();
}

std::u16string CharacterConvertor::utf8_to_utf16(const std::string& text) {
  const size_t n = text.size();
  if (n == 0) return std::u16string();
  // UTF-16 never needs more units than UTF-8 has bytes.
  tmpbuf<char16_t> buf(n);
  if (!buf.get()) return std::u16string();
  int count = utf8_to_utf16(text.data(), n, buf.get(), n);
  return count > 0 ? std::u16string(buf.get(), static_cast<size_t>(count)) : std::u16string();
}

std::string CharacterConvertor::utf16_to_utf8(const std::u16string& text) {
  const size_t n = text.size();
  if (n == 0) return std::string();
  const size_t room = (n + 4) * 4;
  tmpbuf<char> buf(room);
  if (!buf.get()) return std::string();
  int count = utf16_to_utf8(text.data(), n, buf.get(), room);
  return count > 0 ? std::string(buf.get(), static_cast<size_t>(count)) : std::string();
}

std::string CharacterConvertor::localToUtf8(std::string_view text) { return std::string(text); }

// The holders share one shape: size the room, take the inline store when the room fits it, convert,
// and accept the result only when it left space for the terminator.

GBKToUtf8::GBKToUtf8(const char* text, size_t length) : length_(0), text_(store_), status_(0) {
  store_[0] = 0;
  if (!text) text = "";
  if (length == 0) length = strlen(text);
  if (length == 0) return;
  const size_t room = length * 3 + 16;
  if (room >= sizeof(store_)) {
    text_ = static_cast<char*>(malloc(room));
    if (!text_) {
      text_ = store_;
      status_ = -1;
      return;
    }
  }
  length_ = CharacterConvertor::gb2312_to_utf8(text, length, text_, room);
  if (length_ >= 0 && static_cast<size_t>(length_) != room) {
    text_[length_] = 0;
  } else {
    status_ = -1;
    text_[0] = 0;
  }
}

GBKToUtf8::~GBKToUtf8() {
  if (text_ != store_) free(text_);
}

GBKFromUtf8::GBKFromUtf8(const char* text, size_t length) : length_(0), text_(store_), status_(0) {
  store_[0] = 0;
  if (!text) text = "";
  if (length == 0) length = strlen(text);
  if (length == 0) return;
  const size_t room = length + 16;
  if (room >= sizeof(store_)) {
    text_ = static_cast<char*>(malloc(room));
    if (!text_) {
      text_ = store_;
      status_ = -1;
      return;
    }
  }
  length_ = CharacterConvertor::utf8_to_gb2312(text, length, text_, room);
  if (length_ >= 0 && static_cast<size_t>(length_) != room && static_cast<size_t>(length_) <= length * 4) {
    text_[length_] = 0;
  } else {
    status_ = -1;
    text_[0] = 0;
  }
}

GBKFromUtf8::~GBKFromUtf8() {
  if (text_ != store_) free(text_);
}

GBKToWChart::GBKToWChart(const char* text, size_t length) : length_(0), text_(store_), status_(0) {
  store_[0] = 0;
  if (!text) text = "";
  if (length == 0) length = strlen(text);
  if (length == 0) return;
  const size_t room = length + 16;  // wide characters
  if (room > sizeof(store_) / sizeof(store_[0])) {
    text_ = static_cast<wchar_t*>(malloc(room * sizeof(wchar_t)));
    if (!text_) {
      text_ = store_;
      status_ = -1;
      return;
    }
  }
  length_ = CharacterConvertor::gb2312_to_wchart(text, length, text_, room);
  if (length_ >= 0 && static_cast<size_t>(length_) != room) {
    text_[length_] = 0;
  } else {
    status_ = -1;
    text_[0] = 0;
  }
}

GBKToWChart::~GBKToWChart() {
  if (text_ != store_) free(text_);
}

}  // namespace qel
