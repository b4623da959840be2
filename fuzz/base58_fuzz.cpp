// Base58 text to bytes: the measured count is what a decode into exactly that room gives, a
// smaller room is refused with nothing written, and the bytes encode back to the same text
// (Base58 has one spelling per byte string).
#include <string.h>

#include <vector>

#include "fuzz_target.h"
#include "qel/qel_encode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo_fuzz::quietLogs();
  if (size > 4096) return 0;  // quadratic by design; longer texts add nothing
  const char* text = reinterpret_cast<const char*>(data);
  int need = qel_base58_decode(nullptr, 0, text, size);
  if (need < 0) return 0;
  std::vector<unsigned char> out(static_cast<size_t>(need) + 1, 0xAA);
  int n = qel_base58_decode(out.data(), static_cast<size_t>(need), text, size);
  VEXO_FUZZ_CHECK(n == need);
  VEXO_FUZZ_CHECK(out[static_cast<size_t>(need)] == 0xAA);
  if (need > 0) {
    std::vector<unsigned char> small(static_cast<size_t>(need), 0x55);
    VEXO_FUZZ_CHECK(qel_base58_decode(small.data(), static_cast<size_t>(need) - 1, text, size) ==
                    static_cast<int>(0x81010004u));
  }
  int len = qel_base58_encode(nullptr, 0, out.data(), static_cast<size_t>(n));
  VEXO_FUZZ_CHECK(len >= 0);
  std::vector<char> back(static_cast<size_t>(len) + 1);
  VEXO_FUZZ_CHECK(qel_base58_encode(back.data(), back.size(), out.data(), static_cast<size_t>(n)) == len);
  VEXO_FUZZ_CHECK(static_cast<size_t>(len) == size && (size == 0 || memcmp(back.data(), text, size) == 0));
  return 0;
}
