#include "support/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>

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

std::string open_descriptors() {
  std::string out;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return out;
  while (struct dirent* e = readdir(dir)) {
    // The listing's own descriptor is no one's: it takes the lowest free number, which changes
    // whenever a lower one is closed.
    if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(dir)) continue;
    char target[512];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    target[n > 0 ? n : 0] = 0;
    out += std::string(e->d_name) + " -> " + target + "\n";
  }
  closedir(dir);
  return out;
}

namespace {

// Children of this process; only those that have exited and were not waited for when
// zombies_only.
int count_children(bool zombies_only) {
  int count = 0;
  DIR* d = opendir("/proc");
  if (!d) return 0;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // Read with plain calls: a process that ends between the open and the read makes the read
    // fail (ESRCH), which a stream buffer would throw as an exception.
    const int fd = open((std::string("/proc/") + e->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n <= 0) continue;
    const std::string stat(buf, static_cast<size_t>(n));
    // The name in parentheses may hold spaces: the fields follow its closing parenthesis.
    const size_t close = stat.rfind(") ");
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    fields >> state >> ppid;
    if (ppid == getpid() && (!zombies_only || state == "Z")) ++count;
  }
  closedir(d);
  return count;
}

}  // namespace

int zombie_children() { return count_children(true); }

int child_processes() { return count_children(false); }

}  // namespace vexo_test
