// The client's WebSocket frame engine (frames from the server must not be masked) fed a
// server's bytes whole and in arbitrary pieces; the properties are those of ws_engine_fuzz.h.
#include "ws_engine_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vexo_fuzz::ws_fuzz_one(false, data, size);
}
