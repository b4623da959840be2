// Path, directory, environment and descriptor functions, qel::File and the library's own file
// reads. No state of its own; the environment and working-directory changes are process-wide.
#include "qel/qel_filesystem.h"
#include "libqel/core/qel_filesystem_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <uv.h>

#include "qel/qel_log.h"
#include "qel/qel_logger.h"

namespace {

const char kFile[] = "libsrc/libqel/core/qel_filesystem";

// Paths handed out by the path functions fit in this many bytes with their terminator.
const size_t kPathArea = 256;
// makeDir works on a copy of at most this many bytes.
const size_t kMakeDirArea = 512;

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

extern "C" {

int qel_open(const char* path, int flags, unsigned short, void*) { return ::open(path, flags, 0644); }
long qel_llseek(int fd, long offset, int whence) { return ::lseek(fd, offset, whence); }
int qel_ftruncate(int fd, long len) { return ::ftruncate(fd, len); }
long qel_read(int fd, void* buf, size_t size) { return ::read(fd, buf, size); }
long qel_write(int fd, const void* buf, size_t len) { return ::write(fd, buf, len); }
long qel_writev(int fd, const struct iovec* iov, int count) { return ::writev(fd, iov, count); }
int qel_close(int fd) { return ::close(fd); }

}  // extern "C"

namespace qel {

const char* getFileName(const char* path) {
  const char* end = path + strlen(path);
  for (const char* p = end; p > path; --p)
    if (is_separator(p[-1])) return p;
  return path;
}

int statFile(const char* path, struct stat* st) { return ::stat(path, st) == 0 ? 0 : -1; }

bool isFilePathExists(const char* path) {
  struct stat st;
  return statFile(path, &st) == 0;
}

uint64_t getFileSize(const char* path) {
  struct stat st;
  return statFile(path, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::string getModulePath() {
  // One byte more than a path may have, so that a cut link target is seen and refused.
  char area[kPathArea + 1] = {0};
  ssize_t n = readlink("/proc/self/exe", area, sizeof area);
  if (n <= 0 || static_cast<size_t>(n) >= kPathArea) return std::string();
  return std::string(area, static_cast<size_t>(n));
}

std::string matchModulePath(const char* name) {
  std::string exe = getModulePath();
  std::string dir = dirname(&exe[0]);
  return dir + "/" + name;
}

std::string getAbsolutePath(const char* path) {
  // realpath may write up to PATH_MAX bytes, also the part it resolved before a failure.
  // On failure what realpath resolved so far is the answer, as on success.
  char area[PATH_MAX] = {0};
  if (realpath(path, area) == nullptr && area[0] == '\0') return std::string();
  size_t n = strnlen(area, sizeof area);
  if (n >= kPathArea) return std::string();
  return std::string(area, n);
}

bool makeDir(const char* path) {
  if (!path) return false;
  // A cut copy would create a different, shorter directory.
  size_t len = strnlen(path, kMakeDirArea);
  if (len >= kMakeDirArea) return false;
  char buf[kMakeDirArea];
  memcpy(buf, path, len + 1);
  while (len > 0 && is_separator(buf[len - 1])) buf[--len] = '\0';
  if (len == 0) return true;
  for (size_t i = 0; i < len; ++i)
    if (buf[i] == '\\') buf[i] = '/';
  for (size_t i = 1; i < len; ++i) {
    if (buf[i] != '/') continue;
    buf[i] = '\0';
    int ret = mkdir(buf, 0777);
    buf[i] = '/';
    if (ret != 0 && errno != EEXIST) return false;
  }
  return mkdir(buf, 0777) == 0 || errno == EEXIST;
}

bool readFileText(const std::string& path, std::string* out) {
  out->clear();
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return false;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out->append(buf, n);
  fclose(f);
  return true;
}

bool writeFile(const char* path, const void* data, size_t len) {
  if (!path || !data || len == 0) return false;
  std::string dir(path, static_cast<size_t>(getFileName(path) - path));
  if (!dir.empty() && !makeDir(dir.c_str())) return false;
  FILE* f = fopen(path, "wbe");
  if (!f) return false;
  size_t written = fwrite(data, 1, len, f);
  // Buffered bytes may fail to reach the file only when it is closed.
  bool closed = fclose(f) == 0;
  return written == len && closed;
}

void chdirToModulePath() {
  std::string path = matchModulePath("");
  if (!qel::isFilePathExists(path.c_str()))
    QLG_ASSERT_FAILED("chdirToModulePath", kFile, __LINE__, "qel::isFilePathExists(path.c_str())");
  QLG_LOG(0, kFile, __LINE__, "chdir to module path: %s", path.c_str());
  uv_chdir(path.c_str());
}

int addToPath(const char* dir) {
  const char* old = getenv("PATH");
  if (!old) {
    QLG_WRITE(5, kFile, __LINE__, "getenv");
    return -1;
  }
  size_t old_len = strlen(old), dir_len = strlen(dir);
  char* value = static_cast<char*>(malloc(old_len + 1 + dir_len + 1));
  if (!value) {
    QLG_WRITE(5, kFile, __LINE__, "malloc");
    return -1;
  }
  memcpy(value, old, old_len);
  value[old_len] = ':';
  memcpy(value + old_len + 1, dir, dir_len + 1);
  int ret = setenv("PATH", value, 1);
  free(value);
  if (ret != 0) {
    QLG_WRITE(5, kFile, __LINE__, "setenv");
    return -1;
  }
  return 0;
}

int setEnvVar(const char* name, const char* value) {
  if (!name || !*name || strchr(name, '=') || !value) return -1;
  if (setenv(name, value, 1) != 0) {
    QLG_WRITE(5, kFile, __LINE__, "setenv");
    return -1;
  }
  return 0;
}

File::File(unsigned block_size, unsigned first_block)
    : fd_(-1), block_size_(static_cast<uint8_t>(block_size)), first_block_(first_block) {}

File::~File() { close(); }

int File::open(const char* path, int flags) {
  fd_ = qel_open(path, flags, 0644, nullptr);
  return fd_;
}

long File::read(void* buf, size_t size) { return qel_read(fd_, buf, size); }
long File::write(const void* buf, size_t len) { return qel_write(fd_, buf, len); }
long File::writev(const struct iovec* iov, int count) { return qel_writev(fd_, iov, count); }

int File::lseek_block(uint64_t block_id) {
  if (block_id == ~uint64_t(0)) {
    QLG_LOG(4, kFile, __LINE__, "File::lseek_blocks, bad block_id\n");
    return -1;
  }
  // An offset that wraps or exceeds what lseek takes would land on another block.
  uint64_t offset;
  bool overflow = __builtin_add_overflow(block_id, uint64_t(first_block_), &offset) ||
                  __builtin_mul_overflow(offset, uint64_t(block_size_), &offset) ||
                  offset > static_cast<uint64_t>(LONG_MAX);
  long pos = -1;
  if (overflow)
    errno = EOVERFLOW;
  else
    pos = qel_llseek(fd_, static_cast<long>(offset), SEEK_SET);
  if (pos < 0 || static_cast<uint64_t>(pos) != offset) {
    int err = errno;
    QLG_LOG(4, kFile, __LINE__, "File::lseek_blocks, failed, errno = %d, block_id = %lld\n", err,
            static_cast<long long>(block_id));
    return -1;
  }
  return 0;
}

int File::lseek(uint64_t pos, int whence) {
  long r = qel_llseek(fd_, static_cast<long>(pos), whence);
  if (r < 0 || static_cast<uint64_t>(r) != pos) {
    int err = errno;
    QLG_LOG(4, kFile, __LINE__, "File::lseek, failed, errno = %d, pos = %lld, whence=%u\n", err,
            static_cast<long long>(pos), static_cast<unsigned>(whence));
    return -1;
  }
  return 0;
}

int File::ftruncate(long len) { return qel_ftruncate(fd_, len); }

long File::size() {
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    int err = errno;
    QLG_LOG(4, kFile, __LINE__, "fstat(%d) returned errno=%d.", fd_, err);
    return -1;
  }
  return static_cast<long>(st.st_size);
}

void File::close() {
  if (fd_ >= 0) {
    qel_close(fd_);
    fd_ = -1;
  }
}

}  // namespace qel
