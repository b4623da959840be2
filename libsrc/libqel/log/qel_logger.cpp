// The stream log record and hex_t output; one thread per record.
#include "qel/qel_logger.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <ios>

template <class T>
static std::ostream& put_hex(std::ostream& os, T v) {
  os << std::hex << v << std::dec;
  return os;
}

std::ostream& operator<<(std::ostream& os, const hex_t<long>& h) {
  return put_hex(os, static_cast<unsigned long>(h.value));
}
std::ostream& operator<<(std::ostream& os, const hex_t<int>& h) {
  return put_hex(os, static_cast<unsigned int>(h.value));
}
std::ostream& operator<<(std::ostream& os, const hex_t<unsigned long>& h) { return put_hex(os, h.value); }

namespace qel {

Logger::Logger(_qlg_level level, const char* name, const char* file, int line, const char* separator)
    : level_(level), line_(line), name_(name ? name : ""), file_(file ? file : ""),
      separator_(separator ? separator : "") {}

Logger::~Logger() {}

void Logger::log_args(double d) {
  stream_.precision(16);
  stream_ << d;
  sep();
}

namespace {
// UTF-8 of a wide text; empty when a character cannot be converted.
std::string wide_to_utf8(const wchar_t* s, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = static_cast<uint32_t>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      if (c >= 0xD800 && c <= 0xDFFF) return std::string();
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c <= 0x10FFFF) {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      return std::string();
    }
  }
  return out;
}
}  // namespace

void Logger::log_args(const wchar_t* s) {
  if (!s) {
    put("null");
    return;
  }
  put(wide_to_utf8(s, wcslen(s)));
}

void Logger::log_args(const std::wstring& s) { put(wide_to_utf8(s.data(), s.size())); }

void Logger::log_args(const _qel_sockaddr_t& addr) {
  char text[128] = {0};
  if (qel_inet_ntoa(text, sizeof(text), &addr, true) < 0) text[0] = 0;
  put(text);
}

void Logger::flush() {
  std::string text = stream_.str();
  qlg_logv(level_, name_.c_str(), file_.c_str(), line_, "%s", text.c_str());
}

}  // namespace qel
