// The CSV import on any file content: the first byte picks the separator and whether the first
// line is skipped, the rest is the file. The matrix holds one row per line with a number.
#include <stdio.h>
#include <unistd.h>

#include "fuzz_target.h"
#include "qel/qel_mat.h"

namespace {

// One file per process, rewritten for every input and removed at exit.
const std::string& scratchPath() {
  static const std::string path = [] {
    char name[] = "/tmp/vexo_csv_fuzz_XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    static std::string kept = name;
    atexit([] { unlink(kept.c_str()); });
    return kept;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo_fuzz::quietLogs();
  if (size == 0) return 0;
  static const char kSeparators[] = {',', ';', '\t', ' '};
  const char separator = kSeparators[data[0] & 3];
  const bool skip_first = (data[0] & 4) != 0;
  const std::string& path = scratchPath();
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return 0;
  fwrite(data + 1, 1, size - 1, f);
  fclose(f);
  qel::MatrixD m = qel::import_matrix_from_csv(path, separator, skip_first);
  size_t lines = 1;
  for (size_t i = 1; i < size; ++i) lines += data[i] == '\n';
  VEXO_FUZZ_CHECK(static_cast<size_t>(m.rows()) <= lines);
  VEXO_FUZZ_CHECK(m.rows() == 0 || m.cols() > 0);
  qel::matrix_to_csv_string(m, separator, 6, false);
  return 0;
}
