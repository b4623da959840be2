// Value converters of the XML binding. Every function is reentrant and keeps no state; the time
// converters use the reentrant local-time conversions and follow the process's time zone.
#include "qel/qxml_convertor.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <limits>

#include "qel/qel_encode.h"
#include "qel/qel_string.h"

namespace {

// The cast turns 0x81010001 into a negative int, since its top bit is set. Written lengths are 0
// or more, so a caller tells failure from success with a test for below 0, as the array writers
// here do.
const int kNoRoom = static_cast<int>(0x81010001u);

// Hex holds up to this many bytes; longer data goes as Base64.
const size_t kAttrHexMax = 32;
// The hex buffers of the two binary writers are sized from these limits, as two digits a byte plus
// a NUL, so a higher limit also takes more stack there.
const size_t kElemHexMax = 64;
// A token of an integer list longer than this fails the read.
const size_t kIntTokenMax = 31;

// snprintf's count as the writers' result: kNoRoom when the text and its NUL do not fit.
int fitted(int n, int size) {
  // snprintf returns the length the whole text would have, without its NUL. With size 8 a count of
  // 7 fits, while a count of 8 means the last character was already cut, hence >= and not >. The
  // cut text stays in the buffer after a failure.
  if (n < 0 || n >= size) return kNoRoom;
  return n;
}

// vsnprintf into (buffer, size) with the writers' result; a size of 0 or less never fits.
int put(char* buffer, int size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Most writers end here, so their text is NUL-terminated and their result leaves the NUL out. The
// format attribute on the declaration lets the compiler check each call's arguments, which the
// floating-point writers give up by building their format at run time.
int put(char* buffer, int size, const char* fmt, ...) {
  // Testing size before the cast matters: a negative int turned into size_t would look like an
  // enormous buffer to vsnprintf.
  if (buffer == nullptr || size <= 0) return kNoRoom;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buffer, static_cast<size_t>(size), fmt, ap);
  va_end(ap);
  return fitted(n, size);
}

// A null name is written as an empty one, because passing null to %s is undefined. Names are put
// out unescaped, so the caller has to supply a valid XML name.
const char* safe_name(const char* name) { return name ? name : ""; }
// Lets the readers treat null as empty text: the numeric ones then give 0 and the string ones an
// empty string.
const char* safe_text(const char* text) { return text ? text : ""; }

// text with the five XML special characters as entities, so that it cannot end an attribute
// value or an element.
std::string xml_escape(const std::string& text) {
  // One pass over the source characters, so the '&' of an entity just added is not escaped again:
  // "a<b&c" becomes "a&lt;b&amp;c". The reserve covers text without special characters; each
  // entity beyond that may make the string grow.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c; break;
    }
  }
  return out;
}

// True for a printf floating-point conversion without its '%': flags, width, precision, an
// optional 'l' and one of f F e E g G a A. Anything else (a '%', '*', 'n', 's', 'L', ...) would
// make the built format read or write arguments that are not there.
bool is_fp_conversion(const char* conv) {
  // The steps follow the order printf demands: flags, width, precision, length, letter. For
  // "-8.3f" they consume '-', then '8', then ".3", and leave 'f' as the last character.
  const char* p = conv;
  while (*p && strchr("-+ #0'", *p)) ++p;
  while (*p >= '0' && *p <= '9') ++p;
  // Digits after the point may be missing: printf reads a bare '.' as precision 0, so ".f" is
  // accepted.
  if (*p == '.') {
    ++p;
    while (*p >= '0' && *p <= '9') ++p;
  }
  // The 'l' changes nothing for these conversions, and the argument stays a double. A second 'l'
  // is left standing and fails the letter test below.
  if (*p == 'l') ++p;
  // The test of *p must come first, because strchr also finds the terminating NUL of its set and
  // would accept a conversion without a letter. Requiring the end right after the letter refuses
  // text such as "f%s".
  return *p && strchr("fFeEgGaA", *p) && p[1] == '\0';
}

// Builds the format for conversion from pattern (holding one %s for it) into a 256-character
// buffer; false when the conversion is not a floating one or the format does not fit.
bool build_fp_format(char (&fmt)[256], const char* pattern, const char* conversion) {
  // Null selects plain "f", which prints six decimals. An empty conversion is not the same as
  // null: it has no letter and is refused.
  const char* conv = conversion ? conversion : "f";
  if (!is_fp_conversion(conv)) return false;
  // This is the first of two formatting passes. The pattern's doubled percent signs become single
  // ones here, so the attribute pattern with ".2f" yields %s for the name and %.2f for the value,
  // ready for the second snprintf.
  int n = snprintf(fmt, sizeof(fmt), pattern, conv);
  return n >= 0 && n < static_cast<int>(sizeof(fmt));
}

// Local time text of value; "0" for 0 or a time localtime_r cannot convert.
std::string time_text(uint32_t value) {
  // The "0" written here reads back as 0: qxml_time_from_attr finds no '-' after the first number
  // and returns 0.
  if (value == 0) return "0";
  time_t t = static_cast<time_t>(value);
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return "0";
  // A 32-bit time stays within four-digit years, so the text takes 19 characters and a NUL, well
  // inside the 64.
  char text[64];
  snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

// The six numbers of "Y-M-D h:m:s" as sscanf's "%d-%d-%d %d:%d:%d" reads them (blanks before a
// number, any blanks between date and time), except that a number that does not fit an int is
// refused instead of being cut to one.
bool time_fields(const char* text, int (&f)[6]) {
  // The separator expected after each of the first five numbers. The blank stands for any run of
  // white space, even an empty one; the others must match exactly. "2024-1-2 3:4:5" gives 2024, 1,
  // 2, 3, 4, 5.
  static const char kAfter[5] = {'-', '-', ' ', ':', ':'};
  const char* p = text;
  for (int i = 0; i < 6; ++i) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a value left from an
    // earlier call would be taken for a range error.
    errno = 0;
    const long v = strtol(p, &end, 10);
    // end == p means that no digits were found. The int limits are tested as well as ERANGE
    // because a long can be wider than an int.
    if (end == p || errno == ERANGE || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
      return false;
    f[i] = static_cast<int>(v);
    p = end;
    // Nothing after the seconds is looked at, so trailing text does not make the read fail.
    if (i == 5) break;
    if (kAfter[i] == ' ') {
      while (isspace(static_cast<unsigned char>(*p))) ++p;
    } else if (*p == kAfter[i]) {
      ++p;
    } else {
      return false;
    }
  }
  return true;
}

std::string ip_text(uint32_t value) {
  char text[16];
  snprintf(text, sizeof(text), "%d.%d.%d.%d", static_cast<int>((value >> 24) & 0xFF),
           static_cast<int>((value >> 16) & 0xFF), static_cast<int>((value >> 8) & 0xFF),
           static_cast<int>(value & 0xFF));
  return text;
}

// Number of Base64 characters (alphabet, '=' and white space) at the start of text, reading at
// most length characters.
size_t base64_run(const char* text, size_t length) {
  // Only membership is checked, not the grouping or where '=' stands; that is left to the decoder.
  // A quote, a '<' or a NUL ends the run.
  size_t n = 0;
  while (n < length) {
    unsigned char c = static_cast<unsigned char>(text[n]);
    bool member = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                  c == '/' || c == '=' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
                  c == '\r';
    if (!member) break;
    ++n;
  }
  return n;
}

// Four characters for each started group of three bytes: 33 bytes give 4 * 11 = 44, 34 bytes give
// 4 * 12 = 48. put_base64 checks its room with this and returns it, so it has to match what
// qel_base64_encode writes.
size_t base64_size(size_t length) { return 4 * ((length + 2) / 3); }

// One list element: the printf conversion of each element type.
inline int put_number(char* buffer, int size, int16_t v) { return put(buffer, size, "%hd", v); }
inline int put_number(char* buffer, int size, uint16_t v) { return put(buffer, size, "%hu", v); }
inline int put_number(char* buffer, int size, int32_t v) { return put(buffer, size, "%d", v); }
inline int put_number(char* buffer, int size, uint32_t v) { return put(buffer, size, "%u", v); }
// int64_t is long on some platforms and long long on others; the cast makes the argument fit %lld
// on both.
inline int put_number(char* buffer, int size, int64_t v) {
  return put(buffer, size, "%lld", static_cast<long long>(v));
}

// Joins the values with commas, with none after the last, and returns the length without the NUL.
// {1,-2,3} gives the six characters "1,-2,3" and needs a size of 7; with 6 the last number finds
// one byte left, which its NUL needs. A new element type needs its own put_number overload.
template <class T>
int intarry_encode(char* buffer, int size, const T* values, size_t count) {
  if (buffer == nullptr || size <= 0) return kNoRoom;
  int n = 0;
  // With a count of 0 the loop writes nothing, so this leaves a valid empty string and the result
  // is 0.
  buffer[0] = '\0';
  for (size_t i = 0; i < count; ++i) {
    int w = put_number(buffer + n, size - n, values[i]);
    if (w < 0) return kNoRoom;
    n += w;
    if (i + 1 < count) {
      // Both the comma and the NUL after it must fit. This keeps n below size, so the next
      // put_number gets at least one byte.
      if (n + 1 >= size) return kNoRoom;
      buffer[n++] = ',';
      buffer[n] = '\0';
    }
  }
  return n;
}

// An empty vector is written here without passing on its data(), which may be null. Both byte
// types share the hex and Base64 rules of qxml_binary_to_attr.
template <class V>
int byte_vector_to_attr(char* buffer, int size, const char* name, const V& v) {
  if (v.empty()) return put(buffer, size, " %s=\"\"", safe_name(name));
  return qxml_binary_to_attr(buffer, size, name, reinterpret_cast<const char*>(v.data()), v.size());
}

// An empty vector still gives an element, an opening and a closing tag with nothing between, so
// the name stays in the output.
template <class V>
int byte_vector_to_elem(char* buffer, int size, const char* name, const V& v) {
  if (v.empty()) return put(buffer, size, "<%s></%s>\n", safe_name(name), safe_name(name));
  return qxml_binary_to_elem(buffer, size, name, reinterpret_cast<const char*>(v.data()), v.size());
}

// Writes "B:" and the Base64 of data between prefix and suffix, with no NUL; kNoRoom (nothing
// written) when size is below the whole text.
int put_base64(char* buffer, int size, const std::string& prefix, const char* data, size_t length,
               const std::string& suffix) {
  // The exact length is worked out before anything is written. A name "k" with 33 bytes of data as
  // an attribute takes 4 + 2 + 44 + 1 = 51 characters. Unlike put, this accepts a size equal to
  // the length, as no NUL is counted.
  size_t need = prefix.size() + 2 + base64_size(length) + suffix.size();
  if (buffer == nullptr || size <= 0 || need > static_cast<size_t>(size)) return kNoRoom;
  char* p = buffer;
  memcpy(p, prefix.data(), prefix.size());
  p += prefix.size();
  *p++ = 'B';
  *p++ = ':';
  // The suffix goes where the encoder says it stopped, while the result is the length computed
  // above, so the two must agree.
  p += qel_base64_encode(p, reinterpret_cast<const unsigned char*>(data), length);
  memcpy(p, suffix.data(), suffix.size());
  return static_cast<int>(need);
}

}  // namespace

// ---- the shared templates of the typed families

// Integer writers: the 8- and 16-bit kinds are printed as values of their own type.
template <class T>
int qxml_signed_to_attr(char* buffer, int size, const char* name, T value) {
  // The text starts with a blank, so attributes can be written one after another behind a tag
  // name. The cast to int makes an int8_t of 65 come out as 65 and not as a letter.
  return put(buffer, size, " %s=\"%d\"", safe_name(name), static_cast<int>(value));
}
template <class T>
int qxml_unsigned_to_attr(char* buffer, int size, const char* name, T value) {
  return put(buffer, size, " %s=\"%u\"", safe_name(name), static_cast<unsigned>(value));
}
template <class T>
int qxml_signed_to_elem(char* buffer, int size, const char* name, T value) {
  // The element forms end in a newline, which is part of the returned length.
  return put(buffer, size, "<%s>%d</%s>\n", safe_name(name), static_cast<int>(value), safe_name(name));
}
template <class T>
int qxml_unsigned_to_elem(char* buffer, int size, const char* name, T value) {
  return put(buffer, size, "<%s>%u</%s>\n", safe_name(name), static_cast<unsigned>(value), safe_name(name));
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// Goes round put because the format is built at run time, so it repeats put's check of buffer and
// size. With ".2f" the value 2.5 under the name k comes out as k="2.50" after the leading blank. A
// refused conversion gives the same kNoRoom as a short buffer.
template <class T>
int qxml_fp_to_attr(char* buffer, int size, const char* name, T value, const char* conversion) {
  char fmt[256] = {0};
  if (!build_fp_format(fmt, " %%s=\"%%%s\"", conversion)) return kNoRoom;
  if (buffer == nullptr || size <= 0) return kNoRoom;
  return fitted(snprintf(buffer, static_cast<size_t>(size), fmt, safe_name(name), static_cast<double>(value)),
                size);
}
// Works like the attribute form, but the built format holds two %s around the number, so the name
// is passed before and after the value.
template <class T>
int qxml_fp_to_elem(char* buffer, int size, const char* name, T value, const char* conversion) {
  char fmt[256] = {0};
  if (!build_fp_format(fmt, "<%%s>%%%s</%%s>\n", conversion)) return kNoRoom;
  if (buffer == nullptr || size <= 0) return kNoRoom;
  return fitted(snprintf(buffer, static_cast<size_t>(size), fmt, safe_name(name), static_cast<double>(value),
                         safe_name(name)),
                size);
}
#pragma GCC diagnostic pop

// Integer readers: atoi cut to the kind's width.
template <class T>
T qxml_val_from_attr(const char* text) {
  // Text without a leading number gives 0, and anything after the digits is ignored. The cast
  // keeps the low bits: "300" read as uint8_t is 300 - 256 = 44, and "-1" read as uint16_t is
  // 65535.
  return static_cast<T>(atoi(safe_text(text)));
}
template <class T>
T qxml_fp_from_attr(const char* text) {
  // Reads the longest numeric prefix, so "1.5px" gives 1.5 and text without a number gives 0. The
  // decimal point follows the program's numeric locale, as it does in the floating-point writers.
  return static_cast<T>(strtod(safe_text(text), nullptr));
}

// Writes the opening part, the list and the quote in turn, each behind the last. For the name v
// and {1,2} that is 4 + 3 + 1 = 8 characters, and a size of 8 is enough. Callers must go by the
// returned length: the empty case ends in a NUL, the filled one does not.
template <class T>
int qxml_int_array_to_attr(char* buffer, int size, const char* name, const std::vector<T>& v) {
  if (v.empty()) return put(buffer, size, " %s=\"\"", safe_name(name));
  int head = put(buffer, size, " %s=\"", safe_name(name));
  if (head < 0) return head;
  // The overload is picked by the element type, and it gets only the room left after the head.
  int list = qxml_intarry_encode(buffer + head, size - head, v.data(), v.size());
  if (list < 0) return list;
  // The closing quote takes the place of the list's NUL; no NUL follows it.
  if (head + list + 1 > size) return kNoRoom;
  buffer[head + list] = '"';
  return head + list + 1;
}

// Here the closing tag goes through put, so the result is NUL-terminated, unlike the attribute
// form. The name v with {1,2} gives 3 + 3 + 5 = 11 characters and needs a size of 12.
template <class T>
int qxml_int_array_to_elem(char* buffer, int size, const char* name, const std::vector<T>& v) {
  if (v.empty()) return put(buffer, size, "<%s></%s>\n", safe_name(name), safe_name(name));
  int head = put(buffer, size, "<%s>", safe_name(name));
  if (head < 0) return head;
  int list = qxml_intarry_encode(buffer + head, size - head, v.data(), v.size());
  if (list < 0) return list;
  // The closing tag starts on the list's NUL and overwrites it, which joins the pieces into one
  // string.
  int tail = put(buffer + head + list, size - head - list, "</%s>\n", safe_name(name));
  if (tail < 0) return tail;
  return head + list + tail;
}

// Instances for the kinds of the named converters; other types are not provided.
template int qxml_signed_to_attr<int8_t>(char*, int, const char*, int8_t);
template int qxml_signed_to_attr<int16_t>(char*, int, const char*, int16_t);
template int qxml_signed_to_attr<int32_t>(char*, int, const char*, int32_t);
template int qxml_unsigned_to_attr<uint8_t>(char*, int, const char*, uint8_t);
template int qxml_unsigned_to_attr<uint16_t>(char*, int, const char*, uint16_t);
template int qxml_unsigned_to_attr<uint32_t>(char*, int, const char*, uint32_t);
template int qxml_signed_to_elem<int8_t>(char*, int, const char*, int8_t);
template int qxml_signed_to_elem<int16_t>(char*, int, const char*, int16_t);
template int qxml_signed_to_elem<int32_t>(char*, int, const char*, int32_t);
template int qxml_unsigned_to_elem<uint8_t>(char*, int, const char*, uint8_t);
template int qxml_unsigned_to_elem<uint16_t>(char*, int, const char*, uint16_t);
template int qxml_unsigned_to_elem<uint32_t>(char*, int, const char*, uint32_t);
template int qxml_fp_to_attr<float>(char*, int, const char*, float, const char*);
template int qxml_fp_to_attr<double>(char*, int, const char*, double, const char*);
template int qxml_fp_to_elem<float>(char*, int, const char*, float, const char*);
template int qxml_fp_to_elem<double>(char*, int, const char*, double, const char*);
template int8_t qxml_val_from_attr<int8_t>(const char*);
template uint8_t qxml_val_from_attr<uint8_t>(const char*);
template int16_t qxml_val_from_attr<int16_t>(const char*);
template uint16_t qxml_val_from_attr<uint16_t>(const char*);
template int32_t qxml_val_from_attr<int32_t>(const char*);
template uint32_t qxml_val_from_attr<uint32_t>(const char*);
template float qxml_fp_from_attr<float>(const char*);
template double qxml_fp_from_attr<double>(const char*);
template int qxml_int_array_to_attr<int16_t>(char*, int, const char*, const std::vector<int16_t>&);
template int qxml_int_array_to_attr<uint16_t>(char*, int, const char*, const std::vector<uint16_t>&);
template int qxml_int_array_to_attr<int32_t>(char*, int, const char*, const std::vector<int32_t>&);
template int qxml_int_array_to_attr<uint32_t>(char*, int, const char*, const std::vector<uint32_t>&);
template int qxml_int_array_to_attr<int64_t>(char*, int, const char*, const std::vector<int64_t>&);
template int qxml_int_array_to_elem<int16_t>(char*, int, const char*, const std::vector<int16_t>&);
template int qxml_int_array_to_elem<uint16_t>(char*, int, const char*, const std::vector<uint16_t>&);
template int qxml_int_array_to_elem<int32_t>(char*, int, const char*, const std::vector<int32_t>&);
template int qxml_int_array_to_elem<uint32_t>(char*, int, const char*, const std::vector<uint32_t>&);
template int qxml_int_array_to_elem<int64_t>(char*, int, const char*, const std::vector<int64_t>&);

// The named converters fix the value type and leave the work to the shared templates. They return
// the length without the NUL, or kNoRoom.
int qxml_char_to_attr(char* buffer, int size, const char* name, int8_t value) {
  return qxml_signed_to_attr(buffer, size, name, value);
}
int qxml_uchar_to_attr(char* buffer, int size, const char* name, uint8_t value) {
  return qxml_unsigned_to_attr(buffer, size, name, value);
}
int qxml_short_to_attr(char* buffer, int size, const char* name, int16_t value) {
  return qxml_signed_to_attr(buffer, size, name, value);
}
int qxml_ushort_to_attr(char* buffer, int size, const char* name, uint16_t value) {
  return qxml_unsigned_to_attr(buffer, size, name, value);
}
int qxml_long_to_attr(char* buffer, int size, const char* name, int32_t value) {
  return qxml_signed_to_attr(buffer, size, name, value);
}
int qxml_ulong_to_attr(char* buffer, int size, const char* name, uint32_t value) {
  return qxml_unsigned_to_attr(buffer, size, name, value);
}
// Formats directly, because the shared integer template casts to int and would cut a 64-bit value.
int qxml_longlong_to_attr(char* buffer, int size, const char* name, int64_t value) {
  return put(buffer, size, " %s=\"%lld\"", safe_name(name), static_cast<long long>(value));
}
int qxml_ulonglong_to_attr(char* buffer, int size, const char* name, uint64_t value) {
  return put(buffer, size, " %s=\"%llu\"", safe_name(name), static_cast<unsigned long long>(value));
}
// The temporary string from ip_text lives until the whole call has ended, so its c_str() stays
// valid while put reads it. The same holds for the time and string writers.
int qxml_ip_to_attr(char* buffer, int size, const char* name, uint32_t value) {
  return put(buffer, size, " %s=\"%s\"", safe_name(name), ip_text(value).c_str());
}
int qxml_time_to_attr(char* buffer, int size, const char* name, uint32_t value) {
  return put(buffer, size, " %s=\"%s\"", safe_name(name), time_text(value).c_str());
}
// Any non-zero value counts as true, not only 1.
int qxml_bool_to_attr(char* buffer, int size, const char* name, uint8_t value) {
  return put(buffer, size, " %s=\"%s\"", safe_name(name), value ? "true" : "false");
}
// The conversion is a printf one without its '%', such as ".3f"; null means "f".
int qxml_float_to_attr(char* buffer, int size, const char* name, float value, const char* conversion) {
  return qxml_fp_to_attr(buffer, size, name, value, conversion);
}
int qxml_double_to_attr(char* buffer, int size, const char* name, double value, const char* conversion) {
  return qxml_fp_to_attr(buffer, size, name, value, conversion);
}
// The length to plan for is that of the escaped text: a single '"' in the value takes six
// characters.
int qxml_string_to_attr(char* buffer, int size, const char* name, const std::string& value) {
  return put(buffer, size, " %s=\"%s\"", safe_name(name), xml_escape(value).c_str());
}
int qxml_astring_to_attr(char* buffer, int size, const char* name, const std::string& value) {
  return qxml_string_to_attr(buffer, size, name, value);
}

int qxml_char_to_elem(char* buffer, int size, const char* name, int8_t value) {
  return qxml_signed_to_elem(buffer, size, name, value);
}
int qxml_uchar_to_elem(char* buffer, int size, const char* name, uint8_t value) {
  return qxml_unsigned_to_elem(buffer, size, name, value);
}
int qxml_short_to_elem(char* buffer, int size, const char* name, int16_t value) {
  return qxml_signed_to_elem(buffer, size, name, value);
}
int qxml_ushort_to_elem(char* buffer, int size, const char* name, uint16_t value) {
  return qxml_unsigned_to_elem(buffer, size, name, value);
}
int qxml_long_to_elem(char* buffer, int size, const char* name, int32_t value) {
  return qxml_signed_to_elem(buffer, size, name, value);
}
int qxml_ulong_to_elem(char* buffer, int size, const char* name, uint32_t value) {
  return qxml_unsigned_to_elem(buffer, size, name, value);
}
// Takes the address with its first number in the highest byte, the same layout that
// qxml_ip_from_attr returns.
int qxml_ip_to_elem(char* buffer, int size, const char* name, uint32_t value) {
  return put(buffer, size, "<%s>%s</%s>\n", safe_name(name), ip_text(value).c_str(), safe_name(name));
}
int qxml_time_to_elem(char* buffer, int size, const char* name, uint32_t value) {
  return put(buffer, size, "<%s>%s</%s>\n", safe_name(name), time_text(value).c_str(), safe_name(name));
}
int qxml_bool_to_elem(char* buffer, int size, const char* name, uint8_t value) {
  return put(buffer, size, "<%s>%s</%s>\n", safe_name(name), value ? "true" : "false", safe_name(name));
}
int qxml_float_to_elem(char* buffer, int size, const char* name, float value, const char* conversion) {
  return qxml_fp_to_elem(buffer, size, name, value, conversion);
}
int qxml_double_to_elem(char* buffer, int size, const char* name, double value, const char* conversion) {
  return qxml_fp_to_elem(buffer, size, name, value, conversion);
}
// The exact name "value" is special: only the escaped text is written, with no tags and no
// newline. The attribute writer has no such case.
int qxml_string_to_elem(char* buffer, int size, const char* name, const std::string& value) {
  if (name != nullptr && strcmp(name, "value") == 0) return put(buffer, size, "%s", xml_escape(value).c_str());
  return put(buffer, size, "<%s>%s</%s>\n", safe_name(name), xml_escape(value).c_str(), safe_name(name));
}

int8_t qxml_char_from_attr(const char* text) { return qxml_val_from_attr<int8_t>(text); }
uint8_t qxml_uchar_from_attr(const char* text) { return qxml_val_from_attr<uint8_t>(text); }
int16_t qxml_short_from_attr(const char* text) { return qxml_val_from_attr<int16_t>(text); }
uint16_t qxml_ushort_from_attr(const char* text) { return qxml_val_from_attr<uint16_t>(text); }
int32_t qxml_long_from_attr(const char* text) { return qxml_val_from_attr<int32_t>(text); }
uint32_t qxml_ulong_from_attr(const char* text) { return qxml_val_from_attr<uint32_t>(text); }
// Reads with atoll, since the shared integer reader goes through atoi and the width of an int.
int64_t qxml_longlong_from_attr(const char* text) { return atoll(safe_text(text)); }
uint64_t qxml_ulonglong_from_attr(const char* text) {
  // Unsigned reading keeps the values above the signed maximum.
  return strtoull(safe_text(text), nullptr, 10);
}
uint32_t qxml_ip_from_attr(const char* text) { return ntohl(inet_addr(safe_text(text))); }
// Reads "Y-M-D h:m:s" as local time. The result 0 stands for every failure: a malformed text, a
// time before 1970 and one beyond 32 bits.
uint32_t qxml_time_from_attr(const char* text) {
  int f[6];
  if (!time_fields(safe_text(text), f)) return 0;
  // The C library counts years from 1900 and months from 0: fields that cannot take that shift
  // are no time.
  if (f[0] < std::numeric_limits<int>::min() + 1900 || f[1] < std::numeric_limits<int>::min() + 1) return 0;
  struct tm tm;
  // struct tm can have more members than the ones set below, so all of it is cleared before mktime
  // reads it.
  memset(&tm, 0, sizeof(tm));
  // The year 2024 is stored as 124 and, below, March as 2.
  tm.tm_year = f[0] - 1900;
  tm.tm_mon = f[1] - 1;
  tm.tm_mday = f[2];
  tm.tm_hour = f[3];
  tm.tm_min = f[4];
  tm.tm_sec = f[5];
  tm.tm_isdst = 0;
  // mktime carries fields outside their usual range instead of refusing them: "2024-02-30 0:0:0"
  // is taken as the first of March.
  time_t t = mktime(&tm);
  // The test for below 0 also catches the -1 that mktime returns on failure.
  if (t < 0 || t > static_cast<time_t>(std::numeric_limits<uint32_t>::max())) return 0;
  return static_cast<uint32_t>(t);
}
// The two words are matched in any letter case; other text counts as a number. So "2" gives 1,
// while "yes", having no digits, gives 0.
uint8_t qxml_bool_from_attr(const char* text) {
  const char* t = safe_text(text);
  if (strcasecmp(t, "true") == 0) return 1;
  if (strcasecmp(t, "false") == 0) return 0;
  return atoi(t) != 0 ? 1 : 0;
}
float qxml_float_from_attr(const char* text) { return qxml_fp_from_attr<float>(text); }
double qxml_double_from_attr(const char* text) { return qxml_fp_from_attr<double>(text); }
// The text is copied as it stands: entities that xml_escape wrote are not turned back here.
std::string qxml_string_from_attr(const char* text) { return safe_text(text); }
std::string qxml_astring_from_attr(const char* text) { return safe_text(text); }

// Short data becomes hex, longer data "B:" and Base64. The reader can tell them apart because ':'
// is no hex digit. 32 bytes give 64 hex digits, 33 bytes give 2 + 44 characters. The hex form ends
// in a NUL and the Base64 form does not, so callers need the returned length.
int qxml_binary_to_attr(char* buffer, int size, const char* name, const char* data, size_t length) {
  // Null data counts as no bytes whatever the length says, so nothing is read through the pointer
  // and the attribute comes out empty.
  if (data == nullptr) length = 0;
  if (length <= kAttrHexMax) {
    char hex[2 * kAttrHexMax + 1];
    if (length > 0) qel_to_hex(hex, sizeof(hex), reinterpret_cast<const unsigned char*>(data), length, false);
    // Sets the end for every length, including 0, when qel_to_hex is not called and the array is
    // otherwise uninitialized.
    hex[2 * length] = '\0';
    return put(buffer, size, " %s=\"%s\"", safe_name(name), hex);
  }
  return put_base64(buffer, size, std::string(" ") + safe_name(name) + "=\"", data, length, "\"");
}

// Same choice of form as for attributes, with the limit at 64 bytes. 65 bytes under the name d
// take 3 + 2 + 88 + 5 = 98 characters and, being Base64, have no NUL after them.
int qxml_binary_to_elem(char* buffer, int size, const char* name, const char* data, size_t length) {
  if (data == nullptr) length = 0;
  if (length <= kElemHexMax) {
    char hex[2 * kElemHexMax + 1];
    if (length > 0) qel_to_hex(hex, sizeof(hex), reinterpret_cast<const unsigned char*>(data), length, false);
    hex[2 * length] = '\0';
    return put(buffer, size, "<%s>%s</%s>\n", safe_name(name), hex, safe_name(name));
  }
  std::string n = safe_name(name);
  return put_base64(buffer, size, "<" + n + ">", data, length, "</" + n + ">\n");
}

// out is set only when the result is true, so a caller must not read it after false. The letters
// continue after 9 in either case: 'c' and 'C' both give 12.
bool qxml_hex_to_unsigned_char(char c, uint8_t& out) {
  if (c >= '0' && c <= '9') {
    out = static_cast<uint8_t>(c - '0');
  } else if (c >= 'a' && c <= 'f') {
    out = static_cast<uint8_t>(c - 'a' + 10);
  } else if (c >= 'A' && c <= 'F') {
    out = static_cast<uint8_t>(c - 'A' + 10);
  } else {
    return false;
  }
  return true;
}

// Reads what the binary writers produce: "B:" leads to the Base64 branch, anything else is taken
// as hex. The result is 0 on success, not a byte count, which the caller takes from v.size().
template <class T>
int qxml_binary_from_attr(std::vector<T>& v, const char* text, size_t length) {
  // Text of fewer than two characters, the empty text included, gives -1 and leaves v as it was.
  if (text == nullptr || length < 2) return -1;
  if (text[0] == 'B' && text[1] == ':') {
    // Only the leading Base64 characters go to the decoder, so a quote or tag behind the data does
    // no harm. When there are none, v keeps its old contents.
    size_t run = base64_run(text + 2, length - 2);
    if (run == 0) return -1;
    // Room for three bytes per started group of four characters, and one more: a run of 44 gives 3
    // * 11 + 1 = 34. White space in the run only makes this larger than needed; the resize below
    // cuts it to the decoded length.
    v.assign(3 * ((run + 3) / 4) + 1, 0);
    int n = qel_base64_decode(reinterpret_cast<unsigned char*>(v.data()), text + 2, run);
    if (n < 0) {
      v.clear();
      return n;
    }
    v.resize(static_cast<size_t>(n));
    return 0;
  }
  // Exactly the decoded bytes: old contents are replaced, not mixed into.
  size_t count = length / 2;
  // An odd last digit is dropped by the halving: "ABC" gives the single byte 0xAB.
  v.assign(count, 0);
  for (size_t i = 0; i < count; ++i) {
    uint8_t hi, lo;
    if (!qxml_hex_to_unsigned_char(text[2 * i], hi) || !qxml_hex_to_unsigned_char(text[2 * i + 1], lo)) {
      // Keeps the bytes before the bad pair: "12G4" returns -1 with v holding just 0x12. The
      // Base64 branch instead clears v when the decoder fails.
      v.resize(i);
      return -1;
    }
    // The first digit is the high half: "Af" gives 10 * 16 + 15 = 175.
    v[i] = static_cast<T>((hi << 4) | lo);
  }
  return 0;
}
// Both element types are one byte wide, which the cast of v.data() to unsigned char in the Base64
// branch depends on.
template int qxml_binary_from_attr<char>(std::vector<char>&, const char*, size_t);
template int qxml_binary_from_attr<unsigned char>(std::vector<unsigned char>&, const char*, size_t);

// These overloads are the outside entry to the file-local template, and the array writers above
// use them too. The text is NUL-terminated, and the result is its length or kNoRoom.
int qxml_intarry_encode(char* buffer, int size, const int16_t* values, size_t count) {
  return intarry_encode(buffer, size, values, count);
}
int qxml_intarry_encode(char* buffer, int size, const uint16_t* values, size_t count) {
  return intarry_encode(buffer, size, values, count);
}
int qxml_intarry_encode(char* buffer, int size, const int32_t* values, size_t count) {
  return intarry_encode(buffer, size, values, count);
}
int qxml_intarry_encode(char* buffer, int size, const uint32_t* values, size_t count) {
  return intarry_encode(buffer, size, values, count);
}
int qxml_intarry_encode(char* buffer, int size, const int64_t* values, size_t count) {
  return intarry_encode(buffer, size, values, count);
}

// Appends the numbers to v without clearing it, so a caller that wants only the new ones passes an
// empty vector. Null text is no error and adds nothing. The result is 0 or -1, never a count.
template <class T>
int qxml_intarray_from_attr(std::vector<T>& v, const char* text, size_t length) {
  if (text == nullptr) return 0;
  // The list ends at length or at a NUL, whichever comes first.
  size_t end = strnlen(text, length);
  size_t start = 0;
  while (start < end) {
    // The search is bounded by end, because the list may be part of a longer text with further
    // commas behind it.
    const char* comma = static_cast<const char*>(memchr(text + start, ',', end - start));
    size_t stop = comma ? static_cast<size_t>(comma - text) : end;
    size_t len = stop - start;
    // Blanks count towards the limit of 31. On failure the numbers appended before this token stay
    // in v.
    if (len > kIntTokenMax) return -1;
    // qel_atoi64 gets no length, so each token is copied out and terminated; the list itself has a
    // comma there or just the end of the range.
    char token[kIntTokenMax + 1];
    memcpy(token, text + start, len);
    token[len] = '\0';
    // An empty token between two commas is still converted and appended, so "1,,2" adds three
    // values. The cast cuts to the element type: 70000 as int16_t becomes 70000 - 65536 = 4464.
    v.push_back(static_cast<T>(qel_atoi64(token)));
    if (!comma) break;
    start = stop + 1;  // a comma at the very end leaves an empty last token: nothing appended
  }
  return 0;
}
template int qxml_intarray_from_attr<int16_t>(std::vector<int16_t>&, const char*, size_t);
template int qxml_intarray_from_attr<uint16_t>(std::vector<uint16_t>&, const char*, size_t);
template int qxml_intarray_from_attr<int32_t>(std::vector<int32_t>&, const char*, size_t);
template int qxml_intarray_from_attr<uint32_t>(std::vector<uint32_t>&, const char*, size_t);
template int qxml_intarray_from_attr<int64_t>(std::vector<int64_t>&, const char*, size_t);

// This overload set picks the writer by container type: bytes go out as hex or Base64, integers as
// a comma list, strings escaped. The unnamed last argument is ignored in each overload, here and
// in the element set.
int qxml_builtin_array_to_attr(char* buffer, int size, const char* name, const std::vector<char>& v, const char*) {
  return byte_vector_to_attr(buffer, size, name, v);
}
int qxml_builtin_array_to_attr(char* buffer, int size, const char* name, const std::vector<unsigned char>& v,
                               const char*) {
  return byte_vector_to_attr(buffer, size, name, v);
}
int qxml_builtin_array_to_attr(char* buffer, int size, const char* name, const std::vector<int16_t>& v,
                               const char*) {
  return qxml_int_array_to_attr(buffer, size, name, v);
}
int qxml_builtin_array_to_attr(char* buffer, int size, const char* name, const std::vector<uint16_t>& v,
                               const char*) {
  return qxml_int_array_to_attr(buffer, size, name, v);
}
int qxml_builtin_array_to_attr(char* buffer, int size, const char* name, const std::vector<int32_t>& v,
                               const char*) {
  return qxml_int_array_to_attr(buffer, size, name, v);
}
int qxml_builtin_array_to_attr(char* buffer, int size, const char* name, const std::vector<uint32_t>& v,
                               const char*) {
  return qxml_int_array_to_attr(buffer, size, name, v);
}
int qxml_builtin_array_to_attr(char* buffer, int size, const char* name, const std::vector<int64_t>& v,
                               const char*) {
  return qxml_int_array_to_attr(buffer, size, name, v);
}
// A string is written as text with entities, not as hex, although it holds bytes like the vectors
// of char.
int qxml_builtin_array_to_attr(char* buffer, int size, const char* name, const std::string& v, const char*) {
  return qxml_string_to_attr(buffer, size, name, v);
}

// The element set follows the same choice by type and adds a vector of strings, which has no
// attribute form here.
int qxml_builtin_array_to_elem(char* buffer, int size, const char* name, const std::vector<char>& v, const char*) {
  return byte_vector_to_elem(buffer, size, name, v);
}
int qxml_builtin_array_to_elem(char* buffer, int size, const char* name, const std::vector<unsigned char>& v,
                               const char*) {
  return byte_vector_to_elem(buffer, size, name, v);
}
int qxml_builtin_array_to_elem(char* buffer, int size, const char* name, const std::vector<int16_t>& v,
                               const char*) {
  return qxml_int_array_to_elem(buffer, size, name, v);
}
int qxml_builtin_array_to_elem(char* buffer, int size, const char* name, const std::vector<uint16_t>& v,
                               const char*) {
  return qxml_int_array_to_elem(buffer, size, name, v);
}
int qxml_builtin_array_to_elem(char* buffer, int size, const char* name, const std::vector<int32_t>& v,
                               const char*) {
  return qxml_int_array_to_elem(buffer, size, name, v);
}
int qxml_builtin_array_to_elem(char* buffer, int size, const char* name, const std::vector<uint32_t>& v,
                               const char*) {
  return qxml_int_array_to_elem(buffer, size, name, v);
}
int qxml_builtin_array_to_elem(char* buffer, int size, const char* name, const std::vector<int64_t>& v,
                               const char*) {
  return qxml_int_array_to_elem(buffer, size, name, v);
}
// The special name "value" applies here too, so such a string is written without tags.
int qxml_builtin_array_to_elem(char* buffer, int size, const char* name, const std::string& v, const char*) {
  return qxml_string_to_elem(buffer, size, name, v);
}
// Writes one element per string, each behind the last: {"a","b"} under the name s gives two
// elements of 9 characters, 18 in all. Under the name "value" the texts run together as "ab". An
// empty vector returns 0 and leaves the buffer untouched, without even a NUL.
int qxml_builtin_array_to_elem(char* buffer, int size, const char* name, const std::vector<std::string>& v,
                               const char*) {
  int n = 0;
  for (const std::string& s : v) {
    // Each success leaves w below the room it was given, so size - n stays at least 1 and the next
    // string starts on the previous NUL.
    int w = qxml_string_to_elem(buffer + n, size - n, name, s);
    // Elements already written stay in the buffer, but their length is not returned.
    if (w < 0) return kNoRoom;
    n += w;
  }
  return n;
}

// The readers are picked by container type as well, and their results differ: byte and integer
// vectors give 0 on success, the string kinds the length of the text.
int qxml_builtin_array_from_attr(std::vector<char>& v, const char* text, size_t length) {
  return qxml_binary_from_attr(v, text, length);
}
int qxml_builtin_array_from_attr(std::vector<unsigned char>& v, const char* text, size_t length) {
  return qxml_binary_from_attr(v, text, length);
}
// The integer kinds append to v, while the byte and string kinds replace what it held.
int qxml_builtin_array_from_attr(std::vector<int16_t>& v, const char* text, size_t length) {
  return qxml_intarray_from_attr(v, text, length);
}
int qxml_builtin_array_from_attr(std::vector<uint16_t>& v, const char* text, size_t length) {
  return qxml_intarray_from_attr(v, text, length);
}
int qxml_builtin_array_from_attr(std::vector<int32_t>& v, const char* text, size_t length) {
  return qxml_intarray_from_attr(v, text, length);
}
int qxml_builtin_array_from_attr(std::vector<uint32_t>& v, const char* text, size_t length) {
  return qxml_intarray_from_attr(v, text, length);
}
int qxml_builtin_array_from_attr(std::vector<int64_t>& v, const char* text, size_t length) {
  return qxml_intarray_from_attr(v, text, length);
}
// Takes exactly length bytes, NULs among them, and does not stop at the first one as the integer
// list does.
int qxml_builtin_array_from_attr(std::string& v, const char* text, size_t length) {
  // The length has to be zeroed before the assign below, which would otherwise read that many
  // bytes from the empty literal.
  if (text == nullptr) length = 0;
  v.assign(text ? text : "", length);
  return static_cast<int>(length);
}
int qxml_builtin_array_from_attr(std::vector<std::string>& v, const char* text, size_t length) {
  if (text == nullptr) length = 0;
  // The copy supplies the NUL that split relies on, since it gets a plain pointer and the text may
  // run on past length.
  std::string whole(text ? text : "", length);
  v = qel::split(whole.c_str(), ",");
  // This is the length of the text read, not the number of strings in v.
  return static_cast<int>(length);
}
