// What every fuzz target shares: the libFuzzer entry point it defines, a check that ends the
// run on a broken property, and log lines kept quiet (a refused input logs, and the fuzzer runs
// millions of them). Single-threaded: the fuzzer and the replay main call one input at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "qel/qel_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace vexo_fuzz {

// A property every input must keep; a broken one is a finding.
#define VEXO_FUZZ_CHECK(cond)                                                        \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond);  \
      abort();                                                                       \
    }                                                                                \
  } while (0)

// Only failed internal checks (level 5) are logged while a target runs.
inline void quietLogs() {
  static const bool once = (qlg_setlevel(5), true);
  (void)once;
}

// The input as a terminated text (inputs may hold NUL bytes; C-text readers stop there).
inline std::string text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace vexo_fuzz
