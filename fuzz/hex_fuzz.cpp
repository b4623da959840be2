// Hexadecimal text to bytes, both forms: the buffer form never writes beyond its room, and bytes
// decoded whole encode to the same digits (up to case and an odd leading digit).
#include <string.h>

#include <vector>

#include "fuzz_target.h"
#include "qel/qel_encode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo_fuzz::quietLogs();
  const std::string text = vexo_fuzz::text(data, size);
  const size_t need = (size + 1) / 2;
  std::vector<unsigned char> out(need + 1, 0xAA);
  int n = qel_from_hex(out.data(), need, text.data(), size);
  VEXO_FUZZ_CHECK(out[need] == 0xAA);
  std::vector<unsigned char> loose = qel_from_hex(text);
  VEXO_FUZZ_CHECK(loose.size() == need);
  if (n < 0 || need == 0) return 0;
  VEXO_FUZZ_CHECK(static_cast<size_t>(n) == need);
  VEXO_FUZZ_CHECK(need == 0 || memcmp(loose.data(), out.data(), need) == 0);
  const std::string back = qel_to_hex(out.data(), need);
  std::vector<unsigned char> again(need);
  VEXO_FUZZ_CHECK(qel_from_hex(again.data(), need, back.data(), back.size()) == n);
  VEXO_FUZZ_CHECK(memcmp(again.data(), out.data(), need) == 0);
  return 0;
}
