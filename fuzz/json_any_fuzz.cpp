// JSON text to qel::Any: any text gives a value (the text itself when it is not JSON or nests
// too deep), and a value read is written back and read again to the same value.
#include "fuzz_target.h"
#include "qel/qel_any.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo_fuzz::quietLogs();
  const std::string text = vexo_fuzz::text(data, size);
  qel::Any v = qel::Any::fromJsonString(text);
  const std::string compact = v.toJsonString(false);
  v.toJsonString(true);
  if (!v.is_string()) {
    // What was read is written as JSON that reads back to a value written the same way.
    qel::Any again = qel::Any::fromJsonString(compact);
    VEXO_FUZZ_CHECK(!again.is_string());
    VEXO_FUZZ_CHECK(again.toJsonString(false) == compact);
  }
  return 0;
}
