/*
 * mkdtemp replaces the X's of the pattern in place and creates the directory; when it fails, path_
 * stays empty and nothing is removed.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace vexo_test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vexo_test_XXXXXX").string();
  if (mkdtemp(pattern.data())) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace vexo_test
