// qel::FileMonitor: path resolution, change detection and the three kinds of load text.
#include "qel/qel_conf.h"

#include <gtest/gtest.h>
#include <libgen.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Records what it is given and answers a fixed result.
class RecordingMonitor : public qel::FileMonitor {
 public:
  // The bytes are copied by length, without relying on a terminator. Each call adds one entry, so
  // the size of contents tells whether a load got as far as processing.
  int processContent(const unsigned char* data, unsigned len) override {
    contents.emplace_back(reinterpret_cast<const char*>(data), len);
    return result;
  }
  std::vector<std::string> contents;
  // Neither 0 nor -1, so a load that returns it must have passed on the answer of processContent.
  int result = 7;
};

std::string executable_dir() {
  char buf[4096];
  // readlink adds no terminator, hence the one byte held back here and the zero written at buf[n]
  // below. An empty string stands for failure.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return std::string();
  buf[n] = 0;
  return dirname(buf);
}

class FileMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/qel_conf_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) const {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a test reads it.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Moves the file's modification time to a whole second of our choosing.
  static void set_mtime(const std::string& path, time_t seconds) {
    // The first entry is the access time, the second the modification time; with zero microseconds
    // the tests do not depend on the clock.
    struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(0, utimes(path.c_str(), times));
  }

  std::string dir_;
  RecordingMonitor monitor_;
};

TEST_F(FileMonitorTest, FullPathIsAbsoluteOrBesideTheExecutable) {
  EXPECT_EQ("/etc/x.txt", monitor_.getFullpath("/etc/x.txt"));
  // A bare name is resolved against the executable's directory, not the working directory.
  EXPECT_EQ(executable_dir() + "/mask.txt", monitor_.getFullpath("mask.txt"));
}

TEST_F(FileMonitorTest, InlineTexts) {
  EXPECT_EQ(7, monitor_.load("<a b>"));
  EXPECT_EQ(7, monitor_.load("\xEF\xBB\xBF" "x y"));
  // Both texts were processed as they stand instead of being opened as files, and the three bytes
  // of the mark were removed from the second.
  EXPECT_EQ((std::vector<std::string>{"<a b>", "x y"}), monitor_.contents);
  // A byte-order mark cut short is refused without processing.
  EXPECT_EQ(-1, monitor_.load("\xEF"));
  EXPECT_EQ(-1, monitor_.load("\xEF\xBB"));
  EXPECT_EQ(-1, monitor_.load(nullptr));
  EXPECT_EQ(2u, monitor_.contents.size());
}

TEST_F(FileMonitorTest, FilesAreReadWhole) {
  const std::string path = write("list.txt", "one two\nthree\n");
  // A value other than the default shows that load returns what processContent answers at that
  // moment.
  monitor_.result = 3;
  EXPECT_EQ(3, monitor_.load(path.c_str()));
  ASSERT_EQ(1u, monitor_.contents.size());
  EXPECT_EQ("one two\nthree\n", monitor_.contents[0]);
  EXPECT_EQ(-1, monitor_.load((dir_ + "/missing.txt").c_str()));
  EXPECT_EQ(1u, monitor_.contents.size());

  // A name without '/' is looked up beside the executable.
  const std::string name = "qel_conf_test_" + std::to_string(getpid()) + ".txt";
  const std::string beside = executable_dir() + "/" + name;
  std::ofstream(beside, std::ios::binary) << "beside";
  // The result is kept and the file removed before the checks, so a failed check leaves nothing
  // beside the executable.
  const int r = monitor_.load(name.c_str());
  std::filesystem::remove(beside);
  EXPECT_EQ(3, r);
  EXPECT_EQ("beside", monitor_.contents.back());
}

TEST_F(FileMonitorTest, ChangeDetectionBySecond) {
  const std::string path = write("watched.txt", "a");
  // A file that can't be found counts as unchanged.
  EXPECT_FALSE(monitor_.isChanged((dir_ + "/missing.txt").c_str()));
  set_mtime(path, 1700000000);
  // The first look at an existing file counts as a change, and asking stores the time. The same
  // question again therefore gives false, so a caller must act on the first true.
  EXPECT_TRUE(monitor_.isChanged(path.c_str()));
  EXPECT_FALSE(monitor_.isChanged(path.c_str()));
  set_mtime(path, 1700000005);
  EXPECT_TRUE(monitor_.isChanged(path.c_str()));
  EXPECT_FALSE(monitor_.isChanged(path.c_str()));

  // Loading remembers the time of what it read.
  RecordingMonitor fresh;
  set_mtime(path, 1700000010);
  // Without this load the next isChanged would be true, as it is for any file the monitor has not
  // seen.
  EXPECT_EQ(7, fresh.load(path.c_str()));
  EXPECT_FALSE(fresh.isChanged(path.c_str()));
  set_mtime(path, 1700000011);
  EXPECT_TRUE(fresh.isChanged(path.c_str()));
}

}  // namespace
