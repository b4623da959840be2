// Value converters of the XML binding: each writer puts one typed value into a caller's buffer in
// attribute form ( name="text") or element form (<name>text</name> and a line feed); each reader
// turns the decoded text of an attribute or element back into a value. Pure functions; any thread
// (the time converters follow the process's local time zone).
//
// Writers return the characters written (a NUL behind them not counted), or 0x81010001 when the
// text does not fit: with a NUL, size must exceed the count; the buffer may then hold a cut text.
// String texts are written with &, <, >, " and ' escaped as entities, so a value can never end its
// attribute or element; the parser decodes them again. Scalar readers never fail: text that does
// not parse reads as 0. A null text reads like an empty one.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// Attribute form.
int qxml_char_to_attr(char* buffer, int size, const char* name, int8_t value);
int qxml_uchar_to_attr(char* buffer, int size, const char* name, uint8_t value);
int qxml_short_to_attr(char* buffer, int size, const char* name, int16_t value);
int qxml_ushort_to_attr(char* buffer, int size, const char* name, uint16_t value);
int qxml_long_to_attr(char* buffer, int size, const char* name, int32_t value);
int qxml_ulong_to_attr(char* buffer, int size, const char* name, uint32_t value);
int qxml_longlong_to_attr(char* buffer, int size, const char* name, int64_t value);
int qxml_ulonglong_to_attr(char* buffer, int size, const char* name, uint64_t value);
// An IPv4 address in host order (first octet in the high byte) as a dotted quad.
int qxml_ip_to_attr(char* buffer, int size, const char* name, uint32_t value);
// Seconds since 1970 as local time "YYYY-MM-DD hh:mm:ss"; 0 (or a time that cannot be converted)
// as the text 0.
int qxml_time_to_attr(char* buffer, int size, const char* name, uint32_t value);
// "true" for a value other than 0, else "false".
int qxml_bool_to_attr(char* buffer, int size, const char* name, uint8_t value);
// conversion: a printf floating-point conversion without its "%" (".3f", "e", "10.4g"); null
// means "f". Anything else, or one whose built format needs 256 characters or more, gives
// 0x81010001 with nothing written.
int qxml_float_to_attr(char* buffer, int size, const char* name, float value, const char* conversion);
int qxml_double_to_attr(char* buffer, int size, const char* name, double value, const char* conversion);
int qxml_string_to_attr(char* buffer, int size, const char* name, const std::string& value);
int qxml_astring_to_attr(char* buffer, int size, const char* name, const std::string& value);

// Element form (none for the 64-bit kinds and astring).
int qxml_char_to_elem(char* buffer, int size, const char* name, int8_t value);
int qxml_uchar_to_elem(char* buffer, int size, const char* name, uint8_t value);
int qxml_short_to_elem(char* buffer, int size, const char* name, int16_t value);
int qxml_ushort_to_elem(char* buffer, int size, const char* name, uint16_t value);
int qxml_long_to_elem(char* buffer, int size, const char* name, int32_t value);
int qxml_ulong_to_elem(char* buffer, int size, const char* name, uint32_t value);
int qxml_ip_to_elem(char* buffer, int size, const char* name, uint32_t value);
int qxml_time_to_elem(char* buffer, int size, const char* name, uint32_t value);
int qxml_bool_to_elem(char* buffer, int size, const char* name, uint8_t value);
int qxml_float_to_elem(char* buffer, int size, const char* name, float value, const char* conversion);
int qxml_double_to_elem(char* buffer, int size, const char* name, double value, const char* conversion);
// Under the name "value" only the escaped text, without tags or line feed (the text of the
// enclosing element).
int qxml_string_to_elem(char* buffer, int size, const char* name, const std::string& value);

// Readers of attribute or element text.
int8_t qxml_char_from_attr(const char* text);
uint8_t qxml_uchar_from_attr(const char* text);
int16_t qxml_short_from_attr(const char* text);
uint16_t qxml_ushort_from_attr(const char* text);
int32_t qxml_long_from_attr(const char* text);
uint32_t qxml_ulong_from_attr(const char* text);
int64_t qxml_longlong_from_attr(const char* text);
uint64_t qxml_ulonglong_from_attr(const char* text);
// 0xFFFFFFFF for text that is no IPv4 address.
uint32_t qxml_ip_from_attr(const char* text);
// Local time fields "Y-M-D h:m:s", read with daylight saving time taken as not in effect (a time
// written while it is in effect reads back one hour later); 0 for the text 0 or other text, and
// for a number beyond an int or a year or month that the C library's fields cannot hold.
uint32_t qxml_time_from_attr(const char* text);
// "true" in any case gives 1, "false" in any case 0, other text 1 when it reads as a number not 0.
uint8_t qxml_bool_from_attr(const char* text);
float qxml_float_from_attr(const char* text);
double qxml_double_from_attr(const char* text);
std::string qxml_string_from_attr(const char* text);
std::string qxml_astring_from_attr(const char* text);

// The shared templates to which the named converters forward, for writing node classes over
// other integer typedefs. Provided for the kinds of the named converters only: the signed
// writers and readers for int8_t, int16_t and int32_t, the unsigned ones for uint8_t, uint16_t
// and uint32_t, the floating ones for float and double (conversion as above), the list writers
// for vectors of int16_t, uint16_t, int32_t, uint32_t and int64_t. Results as the named ones.
template <class T>
int qxml_signed_to_attr(char* buffer, int size, const char* name, T value);
template <class T>
int qxml_unsigned_to_attr(char* buffer, int size, const char* name, T value);
template <class T>
int qxml_signed_to_elem(char* buffer, int size, const char* name, T value);
template <class T>
int qxml_unsigned_to_elem(char* buffer, int size, const char* name, T value);
template <class T>
int qxml_fp_to_attr(char* buffer, int size, const char* name, T value, const char* conversion);
template <class T>
int qxml_fp_to_elem(char* buffer, int size, const char* name, T value, const char* conversion);
// atoi of the text cut to T (signed and unsigned kinds alike).
template <class T>
T qxml_val_from_attr(const char* text);
template <class T>
T qxml_fp_from_attr(const char* text);
// The list attribute ( name="1,2,3", no NUL after the closing quote; an empty vector gives an
// empty value) and element (<name>1,2,3</name> and a line feed).
template <class T>
int qxml_int_array_to_attr(char* buffer, int size, const char* name, const std::vector<T>& v);
template <class T>
int qxml_int_array_to_elem(char* buffer, int size, const char* name, const std::vector<T>& v);

// Bytes: up to 32 bytes (attribute) or 64 bytes (element) as two lower-case hex digits per byte;
// longer data as "B:" and standard Base64. The Base64 forms need exactly their text's room and
// write no NUL behind it.
int qxml_binary_to_attr(char* buffer, int size, const char* name, const char* data, size_t length);
int qxml_binary_to_elem(char* buffer, int size, const char* name, const char* data, size_t length);
// Replaces v with the bytes of text (length characters): "B:" and Base64, or hex digits (an odd
// last digit is ignored). 0; -1 for a length below 2, an empty Base64 run or a character that is
// no hex digit (v then holds the bytes before it); Base64's own error code (v cleared).
template <class T>
int qxml_binary_from_attr(std::vector<T>& v, const char* text, size_t length);

// Integer lists: the numbers in decimal joined by ",". Returns the characters written, or
// 0x81010001 as soon as the text reaches size.
int qxml_intarry_encode(char* buffer, int size, const int16_t* values, size_t count);
int qxml_intarry_encode(char* buffer, int size, const uint16_t* values, size_t count);
int qxml_intarry_encode(char* buffer, int size, const int32_t* values, size_t count);
int qxml_intarry_encode(char* buffer, int size, const uint32_t* values, size_t count);
int qxml_intarry_encode(char* buffer, int size, const int64_t* values, size_t count);
// Appends the numbers of a comma list (at most length characters, up to a NUL) to v, each cut
// to T; an empty token between commas gives 0, an empty last token nothing. 0; -1 at a token
// longer than 31 characters (the numbers before it stay appended).
template <class T>
int qxml_intarray_from_attr(std::vector<T>& v, const char* text, size_t length);
// True and the digit's value in out for 0-9, a-f and A-F.
bool qxml_hex_to_unsigned_char(char c, uint8_t& out);

// Array forms, chosen by the value's type; the last argument is not used. Vectors of char and
// unsigned char are bytes (an empty one writes an empty value); a string goes to the string writer.
int qxml_builtin_array_to_attr(char* buffer, int size, const char* name, const std::vector<char>& v,
                               const char* unused = nullptr);
int qxml_builtin_array_to_attr(char* buffer, int size, const char* name, const std::vector<unsigned char>& v,
                               const char* unused = nullptr);
int qxml_builtin_array_to_attr(char* buffer, int size, const char* name, const std::vector<int16_t>& v,
                               const char* unused = nullptr);
int qxml_builtin_array_to_attr(char* buffer, int size, const char* name, const std::vector<uint16_t>& v,
                               const char* unused = nullptr);
int qxml_builtin_array_to_attr(char* buffer, int size, const char* name, const std::vector<int32_t>& v,
                               const char* unused = nullptr);
int qxml_builtin_array_to_attr(char* buffer, int size, const char* name, const std::vector<uint32_t>& v,
                               const char* unused = nullptr);
int qxml_builtin_array_to_attr(char* buffer, int size, const char* name, const std::vector<int64_t>& v,
                               const char* unused = nullptr);
int qxml_builtin_array_to_attr(char* buffer, int size, const char* name, const std::string& v,
                               const char* unused = nullptr);
int qxml_builtin_array_to_elem(char* buffer, int size, const char* name, const std::vector<char>& v,
                               const char* unused = nullptr);
int qxml_builtin_array_to_elem(char* buffer, int size, const char* name, const std::vector<unsigned char>& v,
                               const char* unused = nullptr);
int qxml_builtin_array_to_elem(char* buffer, int size, const char* name, const std::vector<int16_t>& v,
                               const char* unused = nullptr);
int qxml_builtin_array_to_elem(char* buffer, int size, const char* name, const std::vector<uint16_t>& v,
                               const char* unused = nullptr);
int qxml_builtin_array_to_elem(char* buffer, int size, const char* name, const std::vector<int32_t>& v,
                               const char* unused = nullptr);
int qxml_builtin_array_to_elem(char* buffer, int size, const char* name, const std::vector<uint32_t>& v,
                               const char* unused = nullptr);
int qxml_builtin_array_to_elem(char* buffer, int size, const char* name, const std::vector<int64_t>& v,
                               const char* unused = nullptr);
int qxml_builtin_array_to_elem(char* buffer, int size, const char* name, const std::string& v,
                               const char* unused = nullptr);
// One element per string under the same name (under "value" the bare texts follow each other);
// 0 for an empty vector; 0x81010001 at the first that does not fit.
int qxml_builtin_array_to_elem(char* buffer, int size, const char* name, const std::vector<std::string>& v,
                               const char* unused = nullptr);

// Readers of the array forms (length characters of text).
int qxml_builtin_array_from_attr(std::vector<char>& v, const char* text, size_t length);
int qxml_builtin_array_from_attr(std::vector<unsigned char>& v, const char* text, size_t length);
int qxml_builtin_array_from_attr(std::vector<int16_t>& v, const char* text, size_t length);
int qxml_builtin_array_from_attr(std::vector<uint16_t>& v, const char* text, size_t length);
int qxml_builtin_array_from_attr(std::vector<int32_t>& v, const char* text, size_t length);
int qxml_builtin_array_from_attr(std::vector<uint32_t>& v, const char* text, size_t length);
int qxml_builtin_array_from_attr(std::vector<int64_t>& v, const char* text, size_t length);
// Assigns the text; returns length.
int qxml_builtin_array_from_attr(std::string& v, const char* text, size_t length);
// Replaces v with the pieces of the text between commas; returns length.
int qxml_builtin_array_from_attr(std::vector<std::string>& v, const char* text, size_t length);
