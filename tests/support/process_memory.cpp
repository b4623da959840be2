/*
 * Scans a process's status text in /proc for one line and scales its number to bytes.
 */
#include "support/process_memory.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace vexo_test {

long long resident_bytes(pid_t pid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/status", static_cast<int>(pid));
  FILE* f = fopen(path, "re");
  if (!f) return -1;
  char line[256];
  long long kib = -1;
  while (fgets(line, sizeof(line), f)) {
    if (strncmp(line, "VmRSS:", 6) == 0) {
      kib = strtoll(line + 6, nullptr, 10);
      break;
    }
  }
  fclose(f);
  // The kernel's figure is in kB, so 2048 becomes 2097152.
  return kib < 0 ? -1 : kib * 1024;
}

}  // namespace vexo_test
