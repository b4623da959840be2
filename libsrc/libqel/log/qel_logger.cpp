// The stream log record and hex_t output; one thread per record.
#include "qel/qel_logger.h"

#include <wchar.h>

#include <ios>

#include "qel/qel_charset.h"

// Builds the text of one log record in stream_ from typed arguments, with wide strings turned into
// UTF-8 and addresses into text, until flush() hands it to qlg_logv with the record's level, name,
// file and line. The hex operators leave their stream in decimal.
template <class T>
static std::ostream& put_hex(std::ostream& os, T v) {
  os << std::hex << v << std::dec;
  return os;
}

std::ostream& operator<<(std::ostream& os, const hex_t<long>& h) {
  return put_hex(os, static_cast<unsigned long>(h.value));
}
// The cast keeps the width of int, so -1 prints as ffffffff.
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
  // Sixteen digits print 0.1 as 0.1, where seventeen would give 0.10000000000000001.
  stream_.precision(16);
  stream_ << d;
  sep();
}

void Logger::log_args(const wchar_t* s) {
  if (!s) {
    put("null");
    return;
  }
  put(CharacterConvertor::toUtf8(std::wstring_view(s, wcslen(s))));
}

void Logger::log_args(const std::wstring& s) { put(CharacterConvertor::toUtf8(s)); }

void Logger::log_args(const _qel_sockaddr_t& addr) {
  char text[128] = {0};
  if (qel_inet_ntoa(text, sizeof(text), &addr, true) < 0) text[0] = 0;
  put(text);
}

// The text goes through "%s" so that a percent sign in it is not read as a conversion.
void Logger::flush() {
  std::string text = stream_.str();
  qlg_logv(level_, name_.c_str(), file_.c_str(), line_, "%s", text.c_str());
}

}  // namespace qel
