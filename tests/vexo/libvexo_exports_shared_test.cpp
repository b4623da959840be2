// The dynamic symbol table of libvexo.so.1: the 21 vexo_ functions are exported, and nothing of
// open62541 is (neither its own functions nor members whose signatures name its types).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// The public header is not on this target's path; one declaration is all the test calls.
extern "C" int vexo_get_log_level(int* level);

namespace {

// Lines of `nm -D` for the library this test is linked with.
std::vector<std::string> nmLines(const std::string& options) {
  const char* dir = std::getenv("VEXO_BUILD_DIR");
  std::string lib = std::string(dir ? dir : ".") + "/libvexo.so.1";
  std::vector<std::string> lines;
  FILE* p = popen(("nm -D " + options + " '" + lib + "' 2>&1").c_str(), "r");
  if (!p) return lines;
  char buf[4096];
  while (fgets(buf, sizeof(buf), p)) lines.emplace_back(buf);
  EXPECT_EQ(0, pclose(p)) << lib;
  return lines;
}

TEST(LibvexoExports, TheTwentyOneFunctionsAndNoOpen62541Symbol) {
  const std::set<std::string> expected = {
      "vexo_instance_create", "vexo_instance_destroy", "vexo_instance_discovery", "vexo_source_create",
      "vexo_source_valid", "vexo_source_set_sync_cache_msec", "vexo_source_get_sync_cache_msec",
      "vexo_source_destroy", "vexo_source_browse", "vexo_source_browse_root", "vexo_source_readvalues",
      "vexo_source_writevalues", "vexo_group_create", "vexo_group_clear", "vexo_group_subscribe",
      "vexo_group_unsubscribe", "vexo_group_readvalues", "vexo_group_writevalues", "vexo_group_destroy",
      "vexo_set_log_level", "vexo_get_log_level"};
  std::set<std::string> vexo_functions;
  for (const std::string& line : nmLines("--defined-only")) {
    std::istringstream in(line);
    std::string addr, type, name;
    in >> addr >> type >> name;
    if (name.compare(0, 5, "vexo_") == 0) {
      EXPECT_EQ("T", type) << name;
      vexo_functions.insert(name);
    }
  }
  EXPECT_EQ(expected, vexo_functions);
  for (const std::string& line : nmLines("")) EXPECT_EQ(std::string::npos, line.find("UA_")) << line;

  // And the library answers through them.
  int level = -1;
  EXPECT_EQ(0, vexo_get_log_level(&level));
  EXPECT_GE(level, 0);
}

}  // namespace
