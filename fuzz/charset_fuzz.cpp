// The character-set conversions on any bytes: each buffer form measures, then converts into
// exactly the measured room (never writing beyond it), and the once-at-construction classes
// convert the same bytes. The input is read as UTF-8, GB18030, UTF-16 units and wide characters.
#include <string.h>

#include <vector>

#include "fuzz_target.h"
#include "qel/qel_charset.h"

namespace {

using qel::CharacterConvertor;

// Measures with a null output, converts into that room plus a guard unit, checks the guard.
template <class Out, class Fn>
void measureThenConvert(Fn fn) {
  int need = fn(static_cast<Out*>(nullptr), 0);
  if (need < 0 || need > (1 << 20)) return;
  std::vector<Out> out(static_cast<size_t>(need) + 1);
  out[static_cast<size_t>(need)] = static_cast<Out>(0x5A);
  int n = fn(out.data(), static_cast<size_t>(need));
  VEXO_FUZZ_CHECK(n <= need);
  VEXO_FUZZ_CHECK(out[static_cast<size_t>(need)] == static_cast<Out>(0x5A));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo_fuzz::quietLogs();
  const char* bytes = reinterpret_cast<const char*>(data);
  measureThenConvert<char>([&](char* o, size_t n) { return CharacterConvertor::gb2312_to_utf8(bytes, size, o, n); });
  measureThenConvert<char>([&](char* o, size_t n) { return CharacterConvertor::utf8_to_gb2312(bytes, size, o, n); });
  measureThenConvert<char16_t>([&](char16_t* o, size_t n) { return CharacterConvertor::utf8_to_utf16(bytes, size, o, n); });
  measureThenConvert<wchar_t>([&](wchar_t* o, size_t n) { return CharacterConvertor::utf8_to_wchart(bytes, size, o, n); });
  measureThenConvert<wchar_t>([&](wchar_t* o, size_t n) { return CharacterConvertor::gb2312_to_wchart(bytes, size, o, n); });

  std::vector<char16_t> units(size / 2);
  if (!units.empty()) memcpy(units.data(), data, units.size() * 2);
  measureThenConvert<char>([&](char* o, size_t n) { return CharacterConvertor::utf16_to_utf8(units.data(), units.size(), o, n); });
  std::vector<wchar_t> wide(size / sizeof(wchar_t));
  if (!wide.empty()) memcpy(wide.data(), data, wide.size() * sizeof(wchar_t));
  measureThenConvert<char>([&](char* o, size_t n) { return CharacterConvertor::wchart_to_utf8(wide.data(), wide.size(), o, n); });

  const std::string text(bytes, size);
  std::wstring w = CharacterConvertor::fromUtf8(text);
  if (!w.empty()) VEXO_FUZZ_CHECK(CharacterConvertor::toUtf8(w) == text);
  std::u16string u = CharacterConvertor::utf8_to_utf16(text);
  if (!u.empty()) VEXO_FUZZ_CHECK(CharacterConvertor::utf16_to_utf8(u) == text);
  CharacterConvertor::toUtf8(std::wstring_view(wide.data(), wide.size()));
  CharacterConvertor::utf16_to_utf8(std::u16string(units.begin(), units.end()));

  if (size > 0) {
    qel::GBKToUtf8 a(bytes, size);
    VEXO_FUZZ_CHECK(static_cast<const char*>(a) != nullptr);
    qel::GBKFromUtf8 b(bytes, size);
    VEXO_FUZZ_CHECK(static_cast<const char*>(b) != nullptr);
    qel::GBKToWChart c(bytes, size);
  }
  return 0;
}
