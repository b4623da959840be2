// The process logger: file names and sequence skipping, rotation by size and by day, syslog
// fallback, cleanup by age, the directory rules and the file-prefix sanitiser.
#include "libqel/log/qel_log_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qel/qel_smartptr.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// The logger's clock: a settable instant, in UTC.
time_t fake_now;
// Given to the loggers through setClock, so a test changes the day by assigning fake_now.
time_t fake_clock() { return fake_now; }

// timegm ignores the time zone. Years count from 1900 and months from 0, so March 2026 is stored
// as 126 and 2; minutes and seconds stay 0 from the memset.
time_t utc(int year, int month, int day, int hour) {
  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  return timegm(&tm);
}

// A file that cannot be opened reads as an empty string, so the caller's comparison fails instead
// of this helper.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The error code turns a missing directory into an empty list instead of an exception. Directory
// order is unspecified, hence the sort before lists are compared.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The text "old" lets a test tell a file left alone from one the logger has written.
void touch(const std::string& path) { std::ofstream(path) << "old"; }

class LoggerConfigTest : public ::testing::Test {
 protected:
  // With the zone set to UTC, local dates in file names agree with the instants utc() builds. The
  // clock is reset for each test because fake_now is a global.
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
    fake_now = utc(2026, 3, 7, 12);
  }

  // The clock is replaced before the logger is handed out, so no line is dated by the real time.
  qel::SmartPtr<LoggerConfig> make(const char* name, int max_size = 0) {
    qlg_param p = {name, max_size, dir_.path().c_str(), nullptr};
    qel::SmartPtr<LoggerConfig> logger(new LoggerConfig(&p));
    logger->setClock(fake_clock);
    return logger;
  }
  void write(LoggerConfig* logger, const std::string& line, unsigned level = 2) {
    logger->log(line.data(), static_cast<unsigned>(line.size()), level);
  }

  vexo_test::TempDir dir_;
};

TEST_F(LoggerConfigTest, FirstLineOpensTodaysFirstFreeSequence) {
  auto logger = make("vexo");
  EXPECT_EQ(logger->getseq(), 0);
  // Construction opens no file: the sequence stays 0 until there is a line to write.
  EXPECT_TRUE(files_in(dir_.path()).empty());
  write(logger, "a\n");
  EXPECT_EQ(files_in(dir_.path()), std::vector<std::string>{"vexo-03-07.001.log"});
  EXPECT_EQ(logger->getseq(), 1);

  vexo_test::TempDir other;
  // With 001 to 004 taken, the first line must go to 005 and leave the existing files untouched.
  for (int i = 1; i <= 4; ++i) touch(other.file("vexo-03-07.00" + std::to_string(i) + ".log"));
  qlg_param p = {"vexo", 0, other.path().c_str(), nullptr};
  qel::SmartPtr<LoggerConfig> second(new LoggerConfig(&p));
  second->setClock(fake_clock);
  write(second, "b\n");
  EXPECT_EQ(second->getseq(), 5);
  EXPECT_EQ(read_all(other.file("vexo-03-07.005.log")), "b\n");
  EXPECT_EQ(read_all(other.file("vexo-03-07.004.log")), "old");
}

TEST_F(LoggerConfigTest, RotatesAfterTheLineThatReachesTheSize) {
  auto logger = make("rot", 1048576);
  // 1024 * 1023 is 1047552 bytes, which leaves exactly 1024 below the limit for the next line.
  std::string chunk(1024 * 1023, 'a');
  chunk.back() = '\n';
  write(logger, chunk);                          // 1047552 bytes
  write(logger, std::string(1023, 'b') + "\n");  // reaches 1048576: still this file
  // Reaching the limit creates nothing yet; file 002 appears with the line after it.
  EXPECT_EQ(files_in(dir_.path()).size(), 1u);
  write(logger, "next\n");
  EXPECT_EQ(files_in(dir_.path()), (std::vector<std::string>{"rot-03-07.001.log", "rot-03-07.002.log"}));
  EXPECT_EQ(std::filesystem::file_size(dir_.file("rot-03-07.001.log")), 1048576u);
  EXPECT_EQ(read_all(dir_.file("rot-03-07.002.log")), "next\n");
}

TEST_F(LoggerConfigTest, SmallMaxSizeMeansFourMebibytes) {
  auto logger = make("big", 1000);
  // A limit of 1000 would already be passed here, yet the next line must share the file.
  write(logger, std::string(2 * 1048576, 'x'));
  write(logger, "same file\n");
  EXPECT_EQ(files_in(dir_.path()), std::vector<std::string>{"big-03-07.001.log"});
  // 2097152 + 10 + 2097152 is 4194314 bytes, past the 4194304 of four mebibytes, so the line after
  // this one opens file 002.
  write(logger, std::string(2 * 1048576, 'y'));
  write(logger, "new file\n");
  EXPECT_EQ(read_all(dir_.file("big-03-07.002.log")), "new file\n");
}

TEST_F(LoggerConfigTest, NewDayStartsAgainAt001) {
  auto logger = make("day");
  write(logger, "one\n");
  // One hour later it is still the same date, so the file is kept.
  fake_now = utc(2026, 3, 7, 12) + 3600;
  write(logger, "two\n");
  EXPECT_EQ(read_all(dir_.file("day-03-07.001.log")), "one\ntwo\n");
  // Leaves 001 free below two taken numbers: the search takes the lowest free number, not the one
  // after the highest.
  for (int i = 2; i <= 3; ++i) touch(dir_.file("day-03-08.00" + std::to_string(i) + ".log"));
  // Midnight itself already belongs to the new day.
  fake_now = utc(2026, 3, 8, 0);
  write(logger, "three\n");
  EXPECT_EQ(read_all(dir_.file("day-03-08.001.log")), "three\n");
  EXPECT_EQ(logger->getseq(), 1);
}

TEST_F(LoggerConfigTest, SequenceStopsAt1000AndReusesIt) {
  for (int i = 1; i <= 1000; ++i) {
    char name[64];
    // The precision pads to at least three digits, so the last name carries 1000 in full.
    snprintf(name, sizeof(name), "cap-03-07.%.3d.log", i);
    touch(dir_.file(name));
  }
  auto logger = make("cap", 1048576);
  // No number is free, so the logger settles on 1000. This one line also fills the file to its
  // limit, which forces a rotation at the next line.
  write(logger, std::string(1048576, 'x'));
  EXPECT_EQ(logger->getseq(), 1000);
  write(logger, "again\n");
  EXPECT_EQ(logger->getseq(), 1000);
  // The rotation opened 1000 again and emptied it: neither "old" nor the x bytes are left.
  EXPECT_EQ(read_all(dir_.file("cap-03-07.1000.log")), "again\n");
}

TEST_F(LoggerConfigTest, UnwritableDirectoryRetriesTheOpenWithEveryLine) {
  // A regular file where a parent directory is needed makes both creating the directory and
  // opening the log fail.
  touch(dir_.file("plain"));
  std::string dir = dir_.file("plain/sub");
  qlg_param p = {"nodir", 0, dir.c_str(), nullptr};
  qel::SmartPtr<LoggerConfig> logger(new LoggerConfig(&p));
  logger->setClock(fake_clock);
  std::string line = "lost\n";
  logger->log(line.data(), 5, 2);
  // The number is chosen even though the open failed.
  EXPECT_EQ(logger->getseq(), 1);
  // With the obstacle gone, the next line creates the directory and the file. The text is found
  // there once, since the first line was not kept for later.
  std::filesystem::remove(dir_.file("plain"));
  logger->log(line.data(), 5, 2);
  EXPECT_EQ(read_all(dir_.file("plain/sub/nodir-03-07.001.log")), "lost\n");
}

// Syslog goes to a datagram socket the test binds at /dev/log in a private mount namespace.
TEST_F(LoggerConfigTest, WithoutFileLinesAboveLevel2GoToSyslog) {
  // The mounts are made in a child process, so the test program keeps its own /dev.
  int rc = vexo_test::run_in_child([&] {
    // Marking the mounts private keeps the tmpfs from spreading back to the parent namespace.
    // Where the rights for this are missing, the child returns without checking anything.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0) {
      printf("no private /dev here (%s); syslog fallback not tested\n", strerror(errno));
      return;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // A line that never arrives ends recv after 10 seconds instead of blocking the test.
    timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

    // The log file cannot be opened below a regular file, which is what sends the lines to syslog.
    touch(dir_.file("plain"));
    std::string dir = dir_.file("plain/sub");
    qlg_param p = {"sysid", 0, dir.c_str(), nullptr};
    qel::SmartPtr<LoggerConfig> logger(new LoggerConfig(&p));
    // A syslog priority is facility times 8 plus severity. 28 is 3 * 8 + 4, a daemon warning; 27
    // is an error and 26 critical, which levels 5 and 7 share. Null means that no datagram is
    // expected.
    const struct {
      unsigned level;
      const char* priority;
    } cases[] = {{2, nullptr}, {3, "<28>"}, {4, "<27>"}, {5, "<26>"}, {7, "<26>"}};
    for (const auto& c : cases) {
      std::string line = "line at " + std::to_string(c.level) + "\n";
      logger->log(line.data(), static_cast<unsigned>(line.size()), c.level);
      // Receiving here would wait out the timeout, as level 2 sends nothing.
      if (!c.priority) continue;
      char buf[1024];
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      ASSERT_GT(n, 0);
      std::string got(buf, static_cast<size_t>(n));
      EXPECT_EQ(got.substr(0, 4), c.priority) << got;
      EXPECT_NE(got.find("sysid[" + std::to_string(getpid()) + "]: "), std::string::npos) << got;
      // The level-2 line sent first never arrives: the first datagram is the level-3 one.
      EXPECT_NE(got.find(line), std::string::npos) << got;
    }
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(LoggerConfigTest, DirectoryRules) {
  std::string exe_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  // The process id keeps runs at the same time from sharing a directory, as this one lies beside
  // the executable and not in the temporary directory.
  std::string word = "qel_log_config_test_dir_" + std::to_string(getpid());
  qlg_param p = {"w", 0, word.c_str(), nullptr};
  {
    // Lives in a block of its own, so that the logger is released before its directory is removed.
    qel::SmartPtr<LoggerConfig> logger(new LoggerConfig(&p));
    EXPECT_EQ(logger->getDirectory(), exe_dir + "/" + word);
    EXPECT_TRUE(std::filesystem::is_directory(exe_dir + "/" + word));
  }
  std::filesystem::remove_all(exe_dir + "/" + word);

  std::string nested = dir_.file("a/b/c");
  // A path with slashes is used as given and its parents are created. The null name falls back to
  // "qlg", while the content prefix is kept separately.
  qlg_param q = {nullptr, 0, nested.c_str(), "pre"};
  qel::SmartPtr<LoggerConfig> logger(new LoggerConfig(&q));
  EXPECT_EQ(logger->getDirectory(), nested);
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  EXPECT_STREQ(logger->getLogPrefix(), "qlg");
  EXPECT_STREQ(logger->getContentPrefix(), "pre");
}

TEST(LogFilePrefix, Sanitised) {
  // A refused character becomes one underscore, however many bytes it has: c2 85 gives one. Bytes
  // that form no valid character are replaced singly, so c0 af gives two.
  const struct {
    const char* name;
    const char* prefix;
  } cases[] = {
      {"vexo", "vexo"},
      {"a:b/c", "a_b_c"},
      {"\xff", "_"},
      {"", "qlg"},
      {nullptr, "qlg"},
      {"t\tx\x7f", "t_x_"},
      {"q\"*<>?\\|", "q_______"},
      {"\xe6\x97\xa5\xe5\xbf\x97", "\xe6\x97\xa5\xe5\xbf\x97"},  // two CJK characters kept whole
      {"\xc2\x85z", "_z"},                                       // U+0085 is a control character
      {"\xc0\xafx", "__x"},                                      // overlong '/' is two invalid bytes
      {"\xed\xa0\x80", "___"},                                   // a surrogate is not a character
      {"\xe6\x97", "__"},                                        // a sequence cut by the end
  };
  for (const auto& c : cases) EXPECT_EQ(qel::sanitizeLogFilenamePrefix(c.name), c.prefix) << (c.name ? c.name : "null");
}

TEST(LogFilePrefix, Utf8Reader) {
  // Length 0 means refused. For c3 a9 the low bits 3 and 29 (hex) join to e9. f4 8f bf bf is the
  // last code point, 10ffff, and f4 90 80 80 would be 110000. The other refusals are an overlong
  // form, a lone continuation byte and a missing one.
  const struct {
    const char* bytes;
    int len;
    uint32_t cp;
  } cases[] = {{"A", 1, 0x41},
               {"\xc3\xa9", 2, 0xE9},
               {"\xe2\x82\xac", 3, 0x20AC},
               {"\xf0\x9f\x98\x80", 4, 0x1F600},
               {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
               {"\xf4\x90\x80\x80", 0, 0},
               {"\xe0\x80\xaf", 0, 0},
               {"\x80", 0, 0},
               {"\xc3(", 0, 0}};
  for (const auto& c : cases) {
    uint32_t cp = 0;
    EXPECT_EQ(qel::readUtf8CodePoint(c.bytes, strlen(c.bytes), &cp), c.len) << c.bytes;
    // After a refusal the output value is not checked, so the table promises nothing about it.
    if (c.len) {
      EXPECT_EQ(cp, c.cp);
    }
  }
}

// File names carry no year. Early January makes a December name belong to the year before instead
// of lying eleven months ahead.
class LogCleanupTest : public LoggerConfigTest {
 protected:
  void SetUp() override {
    // The base goes first because it sets the zone and its own date, which the next line replaces.
    LoggerConfigTest::SetUp();
    fake_now = utc(2026, 1, 2, 12);
  }
};

TEST_F(LogCleanupTest, DeletesOnlyOwnFilesOlderThanTheDays) {
  auto logger = make("app");
  // The files are created just now, so their ages can come only from the names. Those that must
  // survive have another prefix, a one-digit month, a two-digit sequence or something after .log.
  for (const char* name :
       {"app-12-31.001.log", "app-01-01.001.log", "app-01-02.001.log", "app-12-30.1000.log", "other-12-01.001.log",
        "x-01-02.003.log.bak", "app-12-01.001.log.bak", "app-1-01.001.log", "myapp-12-01.001.log", "app-12-01.01.log"})
    touch(dir_.file(name));
  // A directory is left alone even though its name fits and is old enough.
  std::filesystem::create_directory(dir_.file("app-12-01.002.log"));
  vexo_test::LogCapture capture;
  qlg_setlevel(0);
  logger->cleanup_logfiles(2);
  // 31 December of the previous year is 2.5 days before 2 January noon; 1 January only 1.5.
  EXPECT_EQ(files_in(dir_.path()),
            (std::vector<std::string>{"app-01-01.001.log", "app-01-02.001.log", "app-1-01.001.log",
                                      "app-12-01.001.log.bak", "app-12-01.002.log", "app-12-01.01.log",
                                      "myapp-12-01.001.log", "other-12-01.001.log", "x-01-02.003.log.bak"}));
  EXPECT_TRUE(capture.contains("Deleted: " + dir_.file("app-12-31.001.log") + "\n"));
  EXPECT_TRUE(capture.contains("{cleanup_logfiles}\tDeleted: " + dir_.file("app-12-30.1000.log")));

  // With 0 days, today's name goes too, because its date counts from midnight, 12 hours before the
  // clock. What is left does not fit the name pattern.
  logger->cleanup_logfiles(0);
  EXPECT_EQ(
      files_in(dir_.path()),
      (std::vector<std::string>{"app-1-01.001.log", "app-12-01.001.log.bak", "app-12-01.002.log", "app-12-01.01.log",
                                "myapp-12-01.001.log", "other-12-01.001.log", "x-01-02.003.log.bak"}));
}

TEST_F(LogCleanupTest, DaysZeroDeletesTheCurrentFileToo) {
  auto logger = make("cur");
  write(logger, "a\n");
  // The open file gets no exception: its name is dated like the others.
  logger->cleanup_logfiles(0);
  EXPECT_TRUE(files_in(dir_.path()).empty());
  write(logger, "b\n");  // into the deleted file until the next rotation
  EXPECT_TRUE(files_in(dir_.path()).empty());
}

TEST_F(LogCleanupTest, DirectoryWithNonAsciiName) {
  std::string dir = dir_.file("\xe6\x97\xa5\xe5\xbf\x97");
  qlg_param p = {"app", 0, dir.c_str(), nullptr};
  qel::SmartPtr<LoggerConfig> logger(new LoggerConfig(&p));
  logger->setClock(fake_clock);
  // This relies on the constructor having created the directory.
  touch(dir + "/app-12-01.001.log");
  write(logger, "today\n");
  logger->cleanup_logfiles(2);
  // One file is left: the old one was found through the non-ASCII path and deleted, and today's
  // was written there.
  EXPECT_EQ(files_in(dir), std::vector<std::string>{"app-01-02.001.log"});
}

TEST_F(LogCleanupTest, MissingDirectoryYieldsNothing) {
  auto logger = make("gone");
  std::filesystem::remove_all(dir_.path());
  // The directory vanished after the logger was made; cleanup has to return without an exception.
  logger->cleanup_logfiles(0);
  // Put back so that the fixture's directory exists again when the fixture is destroyed.
  std::filesystem::create_directory(dir_.path());
}

}  // namespace
