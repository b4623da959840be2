// Paths, directories, environment, descriptor wrappers and qel::File, in a temporary folder
// that each test makes and removes.
#include "qel/qel_filesystem.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "qel/qel_log.h"
#include "support/log_capture.h"

namespace {

// Callback for nftw, where a nonzero return ends the walk. ::remove deletes files and empty
// directories alike, so one call serves both kinds of entry.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs each test inside a fresh temporary folder (the working directory while it runs).
class FileSystemTest : public ::testing::Test {
 protected:
  // mkdtemp overwrites the X's in place, so the template has to be a writable array. The old
  // working directory is saved before the chdir because TearDown needs it to get back.
  void SetUp() override {
    char tmpl[] = "/tmp/qel_filesystem_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  // Steps out of the folder before deleting it. FTW_DEPTH visits the contents before their
  // directory, which is then empty when remove_entry reaches it, and FTW_PHYS keeps the walk from
  // following symbolic links out of the folder.
  void TearDown() override {
    EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
    nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  }
  bool empty_dir() const {
    std::string cmd = "[ -z \"$(ls -A '" + dir_ + "')\" ]";
    return system(cmd.c_str()) == 0;
  }

  std::string dir_;
  std::string old_cwd_;
};

TEST(FileNameTest, PointsBehindTheLastSeparator) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {{"/a/b.txt", "b.txt"}, {"c:\\x\\y", "y"}, {"plain", "plain"}, {"dir/", ""},
               {"a/b\\c", "c"},       {"", ""},          {"/", ""}};
  for (const auto& c : cases) {
    const char* name = qel::getFileName(c.path);
    EXPECT_STREQ(name, c.name) << c.path;
    // Compares addresses, not text: the returned pointer may not lie before the start of the
    // argument.
    EXPECT_GE(name, c.path);
  }
}

TEST_F(FileSystemTest, MakeDirCreatesEveryParent) {
  // Backslashes separate directories just as slashes do, and a trailing one adds no further level.
  EXPECT_TRUE(qel::makeDir("a\\b\\"));
  EXPECT_TRUE(is_dir("a"));
  EXPECT_TRUE(is_dir("a/b"));
  EXPECT_TRUE(qel::makeDir("a/b"));  // already there
  std::string abs = dir_ + "/p/q//r/";
  EXPECT_TRUE(qel::makeDir(abs.c_str()));
  EXPECT_TRUE(is_dir(dir_ + "/p/q/r"));
}

TEST_F(FileSystemTest, MakeDirOfNothingCreatesNothing) {
  EXPECT_TRUE(qel::makeDir(""));
  EXPECT_TRUE(qel::makeDir("///"));
  EXPECT_TRUE(qel::makeDir("\\\\"));
  EXPECT_TRUE(empty_dir());
}

TEST_F(FileSystemTest, MakeDirFailsBelowAFileButAcceptsAFileOfThatName) {
  ASSERT_TRUE(qel::writeFile("f", "x", 1));
  EXPECT_TRUE(qel::makeDir("f"));
  EXPECT_FALSE(qel::makeDir("f/sub"));
  EXPECT_FALSE(qel::makeDir("f/sub/deeper"));
}

TEST_F(FileSystemTest, MakeDirRefusesPathsBeyondItsCopyInsteadOfCuttingThem) {
  // Five 100-byte names and separators: the sixth name starts at byte 505.
  std::string path;
  for (int i = 0; i < 5; ++i) path += std::string(100, char('a' + i)) + "/";
  // 505 + 10 = 515 characters, too long to be accepted; 505 + 6 = 511 below still is.
  std::string longer = path + std::string(10, 'z');
  ASSERT_GT(longer.size(), 511u);
  EXPECT_FALSE(qel::makeDir(longer.c_str()));
  EXPECT_TRUE(empty_dir());  // not even the parents that would fit

  std::string fits = path + "zzzzzz";
  ASSERT_EQ(fits.size(), 511u);
  EXPECT_TRUE(qel::makeDir(fits.c_str()));
  EXPECT_TRUE(is_dir(fits));
}

TEST_F(FileSystemTest, WriteFileMakesItsDirectoriesAndTruncates) {
  EXPECT_TRUE(qel::writeFile("x/y/z.bin", "hello", 5));
  EXPECT_TRUE(is_dir("x/y"));
  EXPECT_EQ(read_file("x/y/z.bin"), "hello");
  // The second text is shorter on purpose: without truncation the file would read "abllo".
  EXPECT_TRUE(qel::writeFile("x/y/z.bin", "ab", 2));
  EXPECT_EQ(read_file("x/y/z.bin"), "ab");
  EXPECT_EQ(qel::getFileSize("x/y/z.bin"), 2u);

  EXPECT_FALSE(qel::writeFile(nullptr, "a", 1));
  EXPECT_FALSE(qel::writeFile("n", nullptr, 1));
  EXPECT_FALSE(qel::writeFile("n", "a", 0));
  // The three refused calls above must not leave an empty file behind.
  EXPECT_FALSE(qel::isFilePathExists("n"));
  EXPECT_FALSE(qel::writeFile("x/y/z.bin/w", "a", 1));
}

TEST_F(FileSystemTest, WriteFileReportsBytesThatNeverReachTheFile) {
  // /dev/full takes every write and fails at the flush.
  if (!qel::isFilePathExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  EXPECT_FALSE(qel::writeFile("/dev/full", "abc", 3));
}

TEST_F(FileSystemTest, StatAndSize) {
  struct stat st;
  EXPECT_EQ(qel::statFile(".", &st), 0);
  EXPECT_EQ(qel::statFile("missing", &st), -1);
  EXPECT_TRUE(qel::isFilePathExists("."));
  EXPECT_FALSE(qel::isFilePathExists("missing"));
  // A missing file reports 0, so a size of 0 alone does not tell it from an empty file.
  EXPECT_EQ(qel::getFileSize("missing"), 0u);
  ASSERT_TRUE(qel::writeFile("s", std::string(1234, 's').data(), 1234));
  EXPECT_EQ(qel::getFileSize("s"), 1234u);
}

TEST_F(FileSystemTest, ModuleAndAbsolutePaths) {
  char exe[PATH_MAX];
  ASSERT_NE(realpath("/proc/self/exe", exe), nullptr);
  std::string module = qel::getModulePath();
  // A path of 256 characters or more is expected to come back empty, not cut short, so the test
  // depends on where the executable lies.
  if (strlen(exe) < 256) {
    EXPECT_EQ(module, exe);
    std::string dir = module.substr(0, module.rfind('/'));
    EXPECT_EQ(qel::matchModulePath("log"), dir + "/log");
  } else {
    EXPECT_EQ(module, "");
  }
  EXPECT_EQ(qel::getAbsolutePath("."), dir_.size() < 256 ? dir_ : "");
  ASSERT_TRUE(qel::makeDir("sub"));
  EXPECT_EQ(qel::getAbsolutePath("sub/../sub"), dir_ + "/sub");
}

TEST_F(FileSystemTest, AbsolutePathLongerThanItsAreaIsEmpty) {
  std::string rel;
  // Three parts of 101 characters give 303, over the 256 limit even before dir_ goes in front, yet
  // short enough for makeDir.
  for (int i = 0; i < 3; ++i) rel += std::string(100, char('a' + i)) + "/";
  ASSERT_TRUE(qel::makeDir(rel.c_str()));
  EXPECT_EQ(qel::getAbsolutePath(rel.c_str()), "");
}

TEST_F(FileSystemTest, ChdirToModulePathLogsItsTarget) {
  _qlg_level old = qlg_getlevel();
  qlg_setlevel(0);
  vexo_test::LogCapture capture;
  qel::chdirToModulePath();
  // Restored before the first ASSERT below, whose early return would otherwise leave the changed
  // level to later tests.
  qlg_setlevel(old);
  std::string target = qel::matchModulePath("");
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // An empty name yields the module directory with its trailing slash, which getcwd leaves off.
  EXPECT_EQ(std::string(cwd) + "/", target);
  EXPECT_EQ(capture.count("chdir to module path: " + target), 1u);
  EXPECT_EQ(capture.count("assertion failed"), 0u);
}

TEST(EnvironmentTest, SetEnvVarRefusesBadNames) {
  unsetenv("QEL_FS_TEST_VAR");
  EXPECT_EQ(qel::setEnvVar("QEL_FS_TEST=VAR", "1"), -1);
  // Environment entries are stored as name=value, so a '=' let through in the name would define
  // QEL_FS_TEST with the value "VAR=1".
  EXPECT_EQ(getenv("QEL_FS_TEST"), nullptr);
  EXPECT_EQ(qel::setEnvVar("", "1"), -1);
  EXPECT_EQ(qel::setEnvVar(nullptr, "1"), -1);
  EXPECT_EQ(qel::setEnvVar("QEL_FS_TEST_VAR", nullptr), -1);
  EXPECT_EQ(getenv("QEL_FS_TEST_VAR"), nullptr);
  EXPECT_EQ(qel::setEnvVar("QEL_FS_TEST_VAR", "a b"), 0);
  EXPECT_STREQ(getenv("QEL_FS_TEST_VAR"), "a b");
  // An empty value is stored as such, while the null value above is refused and creates no
  // variable.
  EXPECT_EQ(qel::setEnvVar("QEL_FS_TEST_VAR", ""), 0);
  EXPECT_STREQ(getenv("QEL_FS_TEST_VAR"), "");
  unsetenv("QEL_FS_TEST_VAR");
}

TEST(EnvironmentTest, AddToPathAppendsOrLogsWhyNot) {
  const char* saved = getenv("PATH");
  // The text is copied because later changes to PATH may invalidate the pointer from getenv. After
  // this, saved only tells whether PATH was set at all.
  std::string old = saved ? saved : "";
  setenv("PATH", "/bin", 1);
  EXPECT_EQ(qel::addToPath("/opt/x"), 0);
  EXPECT_STREQ(getenv("PATH"), "/bin:/opt/x");

  unsetenv("PATH");
  {
    vexo_test::LogCapture capture;
    EXPECT_EQ(qel::addToPath("/opt/x"), -1);
    EXPECT_EQ(capture.count("[F]"), 1u);
    EXPECT_EQ(capture.count("\tgetenv|\n"), 1u);
  }
  // The failed call must not create PATH with the new directory as its only entry.
  EXPECT_EQ(getenv("PATH"), nullptr);
  if (saved) setenv("PATH", old.c_str(), 1);
}

TEST_F(FileSystemTest, OpenCreatesFilesWithMode0644) {
  // With a zero umask the file shows the exact mode passed to the system. Under the common umask
  // 022, a wrong 0666 would also come out as 0644 and go unnoticed.
  mode_t old = umask(0);
  // Asks for 0600 while 0644 is expected below: the mode argument does not decide the permissions
  // of the new file.
  int fd = qel_open("m", O_CREAT | O_WRONLY, 0600, nullptr);
  umask(old);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(qel_write(fd, "abcdef", 6), 6);
  EXPECT_EQ(qel_ftruncate(fd, 3), 0);
  // Truncating leaves the offset at 6. Without this seek to the new end at 3, the next write would
  // leave three zero bytes between "abc" and "1234".
  EXPECT_EQ(qel_llseek(fd, 0, SEEK_END), 3);
  struct iovec iov[2] = {{const_cast<char*>("12"), 2}, {const_cast<char*>("34"), 2}};
  EXPECT_EQ(qel_writev(fd, iov, 2), 4);
  EXPECT_EQ(qel_close(fd), 0);
  EXPECT_EQ(read_file("m"), "abc1234");
  fd = qel_open("m", O_RDONLY, 0, nullptr);
  char buf[8];
  EXPECT_EQ(qel_read(fd, buf, sizeof buf), 7);
  qel_close(fd);
  EXPECT_EQ(qel_open("missing/m", O_RDONLY, 0, nullptr), -1);
}

// Asks the system for the offset through the raw descriptor, so the checks do not rely on File's
// own seek methods. Moving by 0 from SEEK_CUR changes nothing.
long position(const qel::File& f) { return lseek(f.fd(), 0, SEEK_CUR); }

TEST_F(FileSystemTest, FileSeeksByBlocks) {
  qel::File f(16, 2);
  ASSERT_GE(f.open("blocks", O_CREAT | O_RDWR), 0);
  EXPECT_EQ(f.lseek_block(3), 0);
  // (3 + 2) * 16 = 80: the second constructor argument counts blocks that come before block 0. One
  // byte written there makes the size 81. lseek_block itself returns 0 on success, not the offset.
  EXPECT_EQ(position(f), 80);
  EXPECT_EQ(f.write("B", 1), 1);
  EXPECT_EQ(f.size(), 81);

  qel::File g(256, 7);  // block size 256 is kept as 0
  ASSERT_GE(g.open("blocks", O_RDWR), 0);
  EXPECT_EQ(g.lseek_block(5), 0);
  EXPECT_EQ(position(g), 0);
  EXPECT_EQ(g.lseek_block(123456), 0);
  EXPECT_EQ(position(g), 0);
}

TEST_F(FileSystemTest, FileSeekFailuresAreLogged) {
  qel::File f(16, 0);
  ASSERT_GE(f.open("seek", O_CREAT | O_RDWR), 0);
  vexo_test::LogCapture capture;
  // The largest block id is refused with a message of its own, apart from the one for failed
  // seeks.
  EXPECT_EQ(f.lseek_block(~uint64_t(0)), -1);
  EXPECT_EQ(capture.count("File::lseek_blocks, bad block_id\n"), 1u);

  // A block whose offset wraps in 64 bits must not land on a small offset.
  ASSERT_EQ(f.lseek(5, SEEK_SET), 0);
  // 2^60 * 16 = 2^64, which wraps to 0 in 64 bits. The offset was first set to 5 so that a
  // mistaken seek to 0 would show. On Linux errno 75 is EOVERFLOW.
  EXPECT_EQ(f.lseek_block(uint64_t(1) << 60), -1);
  EXPECT_EQ(capture.count("File::lseek_blocks, failed, errno = 75, block_id = 1152921504606846976\n"), 1u);
  EXPECT_EQ(position(f), 5);

  // The call returns -1 although the offset has moved: 5 + 10 = 15 differs from the requested 10.
  // Callers can't take -1 to mean that the position is unchanged.
  EXPECT_EQ(f.lseek(10, SEEK_CUR), -1);  // lands on 15
  EXPECT_EQ(position(f), 15);
  EXPECT_EQ(capture.count("File::lseek, failed, errno = "), 1u);
  EXPECT_EQ(capture.count(", pos = 10, whence=1\n"), 1u);
  EXPECT_EQ(f.lseek(10, SEEK_SET), 0);
  // Nothing was written to this file, so its end is offset 0, equal to the requested position.
  EXPECT_EQ(f.lseek(0, SEEK_END), 0);

  qel::File closed(16, 0);
  EXPECT_EQ(closed.size(), -1);
  // A File that was never opened holds descriptor -1, and fstat on it gives errno 9, EBADF.
  EXPECT_EQ(capture.count("fstat(-1) returned errno=9."), 1u);
  EXPECT_EQ(closed.lseek_block(1), -1);
  // The newline in the pattern matters: without it the earlier message with block_id =
  // 1152921504606846976 would match too.
  EXPECT_EQ(capture.count("block_id = 1\n"), 1u);
}

TEST_F(FileSystemTest, FileClosesItsDescriptorOnce) {
  qel::File f(1, 0);
  int fd = f.open("c", O_CREAT | O_RDWR);
  ASSERT_GE(fd, 0);
  f.close();
  EXPECT_EQ(f.fd(), -1);
  // F_GETFD fails on a number that is not open, which makes it a probe for whether the descriptor
  // was really closed.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  // The number is reused by the next open; a second close must leave that one alone.
  int other = open("c", O_RDONLY);
  // open returns the lowest free number, here the one just released; the check below means nothing
  // unless both are equal.
  ASSERT_EQ(other, fd);
  f.close();
  EXPECT_NE(fcntl(other, F_GETFD), -1);
  {
    qel::File scoped(1, 0);
    ASSERT_GE(scoped.open("c", O_RDONLY), 0);
    // The number is saved because scoped is gone after the block, where its destructor must have
    // closed the descriptor. It differs from other, which is still open.
    fd = scoped.fd();
  }
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  close(other);
}

}  // namespace
