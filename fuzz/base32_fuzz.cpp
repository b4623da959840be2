// Base32 text to bytes: floor(5 x len / 8) bytes or a refusal, and the bytes encode to a text
// that decodes to them again.
#include <string.h>

#include <vector>

#include "fuzz_target.h"
#include "qel/qel_encode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo_fuzz::quietLogs();
  const char* text = reinterpret_cast<const char*>(data);
  std::vector<unsigned char> out(5 * size / 8 + 1);
  int n = qel_base32_decode(out.data(), text, size);
  if (n < 0) return 0;
  VEXO_FUZZ_CHECK(static_cast<size_t>(n) == 5 * size / 8);
  std::vector<char> encoded((8 * static_cast<size_t>(n) + 4) / 5 + 1);
  int m = qel_base32_encode(encoded.data(), out.data(), static_cast<size_t>(n));
  VEXO_FUZZ_CHECK(m >= 0 && static_cast<size_t>(m) < encoded.size());
  std::vector<unsigned char> again(5 * static_cast<size_t>(m) / 8 + 1);
  int k = qel_base32_decode(again.data(), encoded.data(), static_cast<size_t>(m));
  VEXO_FUZZ_CHECK(k == n && memcmp(again.data(), out.data(), static_cast<size_t>(n)) == 0);
  return 0;
}
