// Path, directory, environment and descriptor functions, and qel::File, a counted descriptor
// with block-addressed seeking. The functions keep no state and may run on any thread;
// addToPath, setEnvVar and chdirToModulePath change process-wide state and belong to start-up.
// A qel::File has one user at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <string>

#include "qel/qel_object.h"

extern "C" {

// One system call each; results and errno as the system gives them. Files are always created
// with mode 0644 (before the umask): mode and reserved are not used.
int qel_open(const char* path, int flags, unsigned short mode, void* reserved);
long qel_llseek(int fd, long offset, int whence);
int qel_ftruncate(int fd, long len);
long qel_read(int fd, void* buf, size_t size);
long qel_write(int fd, const void* buf, size_t len);
long qel_writev(int fd, const struct iovec* iov, int count);
int qel_close(int fd);

}  // extern "C"

namespace qel {

// Behind the last '/' or '\\' of path (its terminator when path ends with one); path itself
// when it has no separator.
const char* getFileName(const char* path);
// 0 when stat succeeds, else -1.
int statFile(const char* path, struct stat* st);
bool isFilePathExists(const char* path);
// 0 when the file cannot be examined.
uint64_t getFileSize(const char* path);
// The running executable's full path; "" when it cannot be read or is longer than 255 bytes.
std::string getModulePath();
// The executable's directory + "/" + name ("log" names the log folder).
std::string matchModulePath(const char* name);
// The canonical absolute path as realpath resolves it, or what realpath left of it on failure;
// "" when that is longer than 255 bytes.
std::string getAbsolutePath(const char* path);
// Creates path (separators '/' or '\\') with every missing parent. True when each exists
// afterwards or an entry of that name already did; false when a mkdir fails or the path is
// longer than 511 bytes.
bool makeDir(const char* path);
// Writes len bytes to path (created or truncated), making its directories first; true only
// when every byte reached the file. False for a null path or data or a zero len.
bool writeFile(const char* path, const void* data, size_t len);
// Moves the working directory to the executable's directory.
void chdirToModulePath();

// Appends ":" + dir to PATH. 0, or -1 (logged) when PATH is unset or cannot be set.
int addToPath(const char* dir);
// setenv(name, value, 1). -1 for a null, empty or '='-holding name, a null value, or (logged)
// when the system refuses.
int setEnvVar(const char* name, const char* value);

// A file descriptor with seeking by blocks of block_size bytes counted from first_block.
// Closed when destroyed.
class File : public Object {
 public:
  // block_size is kept in 8 bits (256 becomes 0).
  File(unsigned block_size, unsigned first_block);
  virtual ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // The descriptor, or -1; a descriptor opened earlier is not closed.
  int open(const char* path, int flags);
  long read(void* buf, size_t size);
  long write(const void* buf, size_t len);
  long writev(const struct iovec* iov, int count);
  // Seeks to (block_id + first block) x block size; 0, or -1 (logged) when the seek fails or
  // lands elsewhere. block_id ~0 is refused.
  int lseek_block(uint64_t block_id);
  // 0 when the new position is pos; else -1 (logged), also for a relative seek landing elsewhere.
  int lseek(uint64_t pos, int whence);
  int ftruncate(long len);
  // fstat's size, or -1 (logged).
  long size();
  // Closes an open descriptor once.
  void close();

  int fd() const { return fd_; }

 private:
  int fd_;
  uint8_t block_size_;
  uint32_t first_block_;
};

}  // namespace qel
