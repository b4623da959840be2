#include "support/descriptors.h"

#include <dirent.h>
#include <string.h>

namespace vexo_test {

size_t open_descriptor_count() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 0;
  size_t n = 0;
  while (struct dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++n;
  }
  closedir(dir);
  return n > 0 ? n - 1 : 0;
}

}  // namespace vexo_test
