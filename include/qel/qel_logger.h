// The stream log record: built on the caller's stack, written once with values of mixed types,
// each followed by the separator, and emitted as one message through qlg_logv. One thread.
#pragma once

#include <stddef.h>

#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "qel/qel_addr.h"
#include "qel/qel_log.h"
#include "qel/qel_object.h"

// Wraps an integer so that a log record prints it in lower-case hexadecimal.
template <class T>
struct hex_t {
  explicit hex_t(T v) : value(v) {}
  T value;
};

std::ostream& operator<<(std::ostream& os, const hex_t<long>& h);
std::ostream& operator<<(std::ostream& os, const hex_t<int>& h);
std::ostream& operator<<(std::ostream& os, const hex_t<unsigned long>& h);

namespace qel {

class Logger : public Object {
 public:
  // The linked program's receiver of every logged line: level, message text (line feed
  // included, header excluded) and its length. Runs on the logging thread.
  using Callback = std::function<void(unsigned level, const char* text, size_t len)>;

  // Installs callback in the process logger (an empty one removes it); nothing without one.
  static void setCallback(Callback callback);

  Logger(_qlg_level level, const char* name, const char* file, int line, const char* separator);
  virtual ~Logger();

  template <class... Args>
  void write(Args... args) {
    (log_args(args), ...);
    flush();
  }

  void log_args(const char* s) { put(s ? s : "null"); }
  void log_args(char* s) { put(s ? s : "null"); }
  void log_args(const std::string& s) { put(s); }
  void log_args(std::string_view s) { put(s); }
  void log_args(char c) { stream_.put(c); sep(); }
  void log_args(unsigned char c) { stream_.put(static_cast<char>(c)); sep(); }
  void log_args(bool b) { put(b ? "1" : "0"); }
  void log_args(double d);
  void log_args(const unsigned char* s) { put(s ? reinterpret_cast<const char*>(s) : "null"); }
  // Wide texts in UTF-8; one that cannot be converted writes nothing but its separator.
  void log_args(const wchar_t* s);
  void log_args(wchar_t* s) { log_args(static_cast<const wchar_t*>(s)); }
  void log_args(const std::wstring& s);
  // "address:port"; an address of another family writes nothing but its separator.
  void log_args(const _qel_sockaddr_t& addr);
  template <class T>
  void log_args(const hex_t<T>& h) {
    stream_ << h;
    sep();
  }
  // Integers and enumerations in decimal; other pointers in the stream's pointer form.
  template <class T>
  void log_args(const T& v) {
    if constexpr (std::is_enum_v<T>) {
      stream_ << static_cast<long long>(v);
    } else {
      stream_ << v;
    }
    sep();
  }

  // Emits the text built so far as one "%s" message.
  void flush();

 private:
  void put(std::string_view s) {
    stream_ << s;
    sep();
  }
  void sep() {
    if (!separator_.empty()) stream_ << separator_;
  }

  _qlg_level level_;
  int line_;
  std::string name_;
  std::string file_;
  std::string separator_;
  std::ostringstream stream_;
};

}  // namespace qel

// The calling pattern of every record: test the level, build, write once with "|".
#define QLG_WRITE(level, file, line, ...)                                                 \
  do {                                                                                   \
    if ((_qlg_level)(level) >= qlg_getlevel())                                           \
      qel::Logger((_qlg_level)(level), __func__, (file), (line), "|").write(__VA_ARGS__); \
  } while (0)
