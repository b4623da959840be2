// Base64 text to bytes: any text decodes within the stated room or is refused, and decoded bytes
// encode to a text that decodes to them again.
#include <string.h>

#include <vector>

#include "fuzz_target.h"
#include "qel/qel_encode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo_fuzz::quietLogs();
  const std::string text = vexo_fuzz::text(data, size);
  qel_base64_length(text.c_str());
  std::vector<unsigned char> out(3 * ((size + 3) / 4) + 1);
  int n = qel_base64_decode(out.data(), text.data(), size);
  if (n < 0) return 0;
  VEXO_FUZZ_CHECK(static_cast<size_t>(n) < out.size());
  std::vector<char> encoded(4 * ((n + 2) / 3) + 1);
  int m = qel_base64_encode(encoded.data(), out.data(), static_cast<size_t>(n));
  VEXO_FUZZ_CHECK(m >= 0 && static_cast<size_t>(m) < encoded.size());
  std::vector<unsigned char> again(3 * ((m + 3) / 4) + 1);
  int k = qel_base64_decode(again.data(), encoded.data(), static_cast<size_t>(m));
  VEXO_FUZZ_CHECK(k == n && memcmp(again.data(), out.data(), static_cast<size_t>(n)) == 0);
  return 0;
}
