// The C logging interface: line format and limits, level letters, thresholds, the per-file
// level table, routing to file, console, callback and the remote collectors.
#include "qel/qel_log.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libqel/log/qel_log_config.h"
#include "qel/qel_logcollector.h"
#include "qel/qel_logger.h"
#include "qel/qel_process.h"
#include "qel/qel_smartptr.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/udp_receiver.h"

namespace {

// No level is registered for this text, so calls that pass it are held back by the process
// threshold alone.
const char kTestFile[] = "tests/log/qel_log_test";
// Registered at level 3: calls passing this very text below 3 are dropped.
const char kQuietFile[] = "tests/log/quiet";
// Constructed before main runs, so the entry is in place for each test in this program.
qel_loglevel quiet_registration(3, kQuietFile);

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Uses the real clock and local time, as these tests give the logger no other clock. On 7 March
// "thr" gives thr-03-07.001.log; 001 is right because each test has a new directory.
std::string today_file(const char* prefix) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char name[256];
  snprintf(name, sizeof(name), "%s-%.2d-%.2d.001.log", prefix, tm.tm_mon + 1, tm.tm_mday);
  return name;
}

// Every test starts and ends without a process logger.
class QlgTest : public ::testing::Test {
 protected:
  // qlg_init returns an existing logger instead of making one, so a leftover would keep its old
  // name and directory in the next test.
  void SetUp() override { qlg_fini(); }
  void TearDown() override { qlg_fini(); }

  // The result is a plain pointer. A test that uses the logger beyond qlg_fini has to hold a
  // SmartPtr of its own.
  LoggerConfig* init(const char* name, const char* content_prefix = nullptr) {
    qlg_param p = {name, 0, dir_.path().c_str(), content_prefix};
    return qlg_init(nullptr, &p);
  }
  std::string log_text(const char* name) { return read_all(dir_.file(today_file(name))); }

  vexo_test::TempDir dir_;
};

TEST(QlgFormat, HeaderHasTimeLevelProcessThreadPrefixAndFunction) {
  // In UTC the time of day is simply the epoch seconds modulo 86400, which the last check uses.
  setenv("TZ", "UTC0", 1);
  tzset();
  char buf[512];
  // Taken on both sides of the call, since the second may change in between.
  time_t before = time(nullptr);
  unsigned n = qlg_snprintf(buf, sizeof(buf), 3, "fn", kTestFile, 1, "x=%d", 42);
  time_t after = time(nullptr);
  std::string line(buf, n);
  std::smatch m;
  // Must stop the test on failure, because the groups are read below: 1 to 3 are the time, 4 the
  // milliseconds, 5 the process and 6 the thread.
  ASSERT_TRUE(std::regex_match(line, m,
                               std::regex(R"(\[(\d\d):(\d\d):(\d\d)\.(\d{3})\]\[W\]\[(\d+)\]\[(\d+)\]\{fn\}\tx=42\n)")))
      << line;
  // The returned length counts the line feed but not the terminator.
  EXPECT_EQ(buf[n], '\0');
  EXPECT_EQ(std::stoul(m[5].str()), static_cast<unsigned long>(getpid()));
  EXPECT_EQ(std::stol(m[6].str()), qel_thread_id());
  // 13:02:05 becomes 46800 + 120 + 5 = 46925.
  long secs = std::stol(m[1].str()) * 3600 + std::stol(m[2].str()) * 60 + std::stol(m[3].str());
  // time() reads the kernel's tick-granular clock, which may trail the precise clock the line
  // takes its time from by a tick: the line's second may be one past `after`.
  EXPECT_TRUE(secs == before % 86400 || secs == after % 86400 || secs == (after + 1) % 86400) << line;
}

TEST(QlgFormat, LevelLetters) {
  // Levels 0 to 7 have letters of their own; 9 stands for values beyond them and gives U.
  const struct {
    _qlg_level level;
    const char* letter;
  } cases[] = {{0, "[V]"}, {1, "[D]"}, {2, "[I]"}, {3, "[W]"}, {4, "[E]"},
               {5, "[F]"}, {6, "[B]"}, {7, "[N]"}, {9, "[U]"}};
  for (const auto& c : cases) {
    char buf[256];
    qlg_snprintf(buf, sizeof(buf), c.level, "f", kTestFile, 1, "m");
    // The time field "[hh:mm:ss.mmm]" takes 14 characters, so the level field starts at index 14.
    EXPECT_EQ(std::string(buf).substr(14, 3), c.letter) << c.level;
  }
}

TEST(QlgFormat, RoomLimits) {
  char buf[100];
  // The filler shows whether a call that reports 0 has still written into the buffer.
  memset(buf, '#', sizeof(buf));
  EXPECT_EQ(qlg_snprintf(buf, 3, 2, "f", kTestFile, 1, "%s", "abc"), 0u);
  EXPECT_EQ(std::string(buf, 3), "###");

  std::string msg(200, 'm');
  // A 100-byte buffer yields 97 characters: 96 of header and message, then the feed at index 96.
  // The terminator sits at 97, outside the count.
  EXPECT_EQ(qlg_snprintf(buf, sizeof(buf), 2, "f", kTestFile, 1, "%s", msg.c_str()), 97u);
  EXPECT_EQ(buf[95], 'm');
  EXPECT_EQ(buf[96], '\n');
  EXPECT_EQ(buf[97], '\0');

  // A header longer than the room is cut like a message; the line still ends with its feed.
  std::string fn(300, 'f');
  EXPECT_EQ(qlg_snprintf(buf, sizeof(buf), 2, fn.c_str(), kTestFile, 1, "%s", "lost"), 97u);
  EXPECT_EQ(buf[96], '\n');
  // The header alone uses up the room, so nothing of the message is left.
  EXPECT_EQ(std::string(buf, 96).find("lost"), std::string::npos);
}

TEST_F(QlgTest, LongMessageIsCutTo4092BytesPlusLineFeed) {
  vexo_test::LogCapture capture;
  std::string msg(5000, 'x');
  qlg_logv(2, "f", kTestFile, 1, "%s", msg.c_str());
  ASSERT_EQ(capture.lines().size(), 1u);
  const std::string line = capture.lines()[0];
  // The 4092 bytes before the feed include the header, so somewhat less than that remains for the
  // message.
  EXPECT_EQ(line.size(), 4093u);
  EXPECT_EQ(line.back(), '\n');
  // The terminator must not be counted into the length handed on.
  EXPECT_EQ(line.find('\0'), std::string::npos);
}

TEST_F(QlgTest, WithoutProcessLoggerLevelIsZeroAndOnlyLevel7ReachesStdout) {
  EXPECT_EQ(qlg_getlevel(), 0u);
  EXPECT_EQ(qlg_getseq(), 0);
  // There is no logger to store the level in, so the call changes nothing.
  qlg_setlevel(5);
  EXPECT_EQ(qlg_getlevel(), 0u);
  vexo_test::LogCapture capture;
  ::testing::internal::CaptureStdout();
  qlg_logv(6, "f", kTestFile, 1, "not on the console");
  qlg_logv(7, "f", kTestFile, 1, "on the console %d", 7);
  // Empties the stdio buffer before the captured text is taken.
  fflush(stdout);
  std::string out = ::testing::internal::GetCapturedStdout();
  // The capture sees both lines even without a process logger; the console gets just level 7.
  EXPECT_EQ(capture.lines().size(), 2u);
  EXPECT_NE(out.find("[N]"), std::string::npos);
  EXPECT_NE(out.find("on the console 7\n"), std::string::npos);
  EXPECT_EQ(out.find("not on the console"), std::string::npos);
  EXPECT_TRUE(files_in(dir_.path()).empty());
}

TEST_F(QlgTest, ThresholdFiltersFileCallbackAndCapture) {
  init("thr");
  qlg_setlevel(3);
  EXPECT_EQ(qlg_getlevel(), 3u);
  std::vector<std::string> seen;
  qel::Logger::setCallback([&](unsigned, const char* text, size_t len) { seen.emplace_back(text, len); });
  vexo_test::LogCapture capture;
  qlg_logv(2, "f", kTestFile, 1, "dropped");
  qlg_logv(3, "f", kTestFile, 1, "kept");
  ASSERT_EQ(capture.lines().size(), 1u);
  // The level letter is looked for in the captured line because the callback's text comes without
  // a header.
  EXPECT_NE(capture.lines()[0].find("[W]"), std::string::npos);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "kept\n");
  std::string file = log_text("thr");
  EXPECT_EQ(file.find("dropped"), std::string::npos);
  EXPECT_NE(file.find("[W]"), std::string::npos);
  EXPECT_EQ(qlg_getseq(), 1);
}

TEST_F(QlgTest, RegisteredFileLevelMatchesThatTextOnly) {
  vexo_test::LogCapture capture;
  qlg_logv(2, "f", kQuietFile, 1, "registered text");
  // An array of its own guarantees another address; two equal literals might be merged into one.
  // Registration goes by address, so the same characters here are not held back.
  const char same_characters[] = "tests/log/quiet";
  qlg_logv(2, "f", same_characters, 1, "other text");
  // Equal to the registered level is enough: lines below 3 are dropped, not 3 itself.
  qlg_logv(3, "f", kQuietFile, 1, "at the registered level");
  EXPECT_FALSE(capture.contains("registered text"));
  EXPECT_TRUE(capture.contains("other text"));
  EXPECT_TRUE(capture.contains("at the registered level"));
}

TEST_F(QlgTest, SecondInitSharesTheFirstLogger) {
  LoggerConfig* first = init("first", "P:");
  qlg_param other = {"second", 0, dir_.path().c_str(), nullptr};
  // The second call gets the existing logger and its name is ignored, so no file called "second"
  // may appear.
  EXPECT_EQ(qlg_init(nullptr, &other), first);
  qlg_logv(2, "fn", kTestFile, 1, "hello");
  // The content prefix is put directly in front of the function name, inside the braces.
  EXPECT_NE(log_text("first").find("{P:fn}\thello\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_.file(today_file("second"))));

  // An existing logger given to qlg_init becomes the process logger; the caller's copy lives on.
  qel::SmartPtr<LoggerConfig> keep(first);
  qlg_fini();
  EXPECT_EQ(qlg_getlevel(), 0u);
  // With a logger given, the parameters may be null.
  EXPECT_EQ(qlg_init(first, nullptr), first);
}

TEST_F(QlgTest, CallbackGetsMessageWithoutHeaderAndIsNotReentered) {
  init("cb");
  std::vector<std::string> seen;
  qel::Logger::setCallback([&](unsigned level, const char* text, size_t len) {
    seen.emplace_back(std::to_string(level) + ":" + std::string(text, len));
    // The nested line goes to the file but does not call the callback again. Otherwise the two
    // would call each other without end.
    qlg_logv(3, "inner", kTestFile, 1, "from inside the callback");
  });
  qlg_logv(4, "outer", kTestFile, 1, "outer %s", "line");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "4:outer line\n");
  std::string file = log_text("cb");
  EXPECT_NE(file.find("{outer}\touter line\n"), std::string::npos);
  EXPECT_NE(file.find("{inner}\tfrom inside the callback\n"), std::string::npos);

  // Another thread may log while this one is inside the callback: it gets its own call.
  seen.clear();
  // The callback runs on the logging thread and fills the same unlocked vector, so the thread is
  // joined before the vector is read.
  std::thread([] { qlg_logv(2, "t", kTestFile, 1, "other thread"); }).join();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "2:other thread\n");

  // qel_fini removes the callback.
  qel_init();
  qel_fini();
  seen.clear();
  qlg_logv(4, "outer", kTestFile, 1, "after fini");
  EXPECT_TRUE(seen.empty());
}

TEST_F(QlgTest, CallbackNeedsProcessLogger) {
  int calls = 0;
  // A LogCapture sees lines without a process logger, as other tests here rely on; the callback
  // does not.
  qel::Logger::setCallback([&](unsigned, const char*, size_t) { ++calls; });
  qlg_logv(4, "f", kTestFile, 1, "no logger");
  EXPECT_EQ(calls, 0);
}

TEST_F(QlgTest, LinesOfManyThreadsAreWrittenWhole) {
  init("threads");
  vexo_test::LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // Four threads with 200 lines each give the 800 expected below.
      for (int i = 0; i < 200; ++i)
        qlg_logv(2, "w", kTestFile, 1, "thread %d line %d %s", t, i, std::string(100, 'z').c_str());
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(capture.lines().size(), 800u);
  std::istringstream in(log_text("threads"));
  std::string line;
  int count = 0;
  // Matched against the whole line, so text of two threads mixed into one line fails. One digit is
  // enough for thread numbers 0 to 3.
  std::regex form(R"(\[\d\d:\d\d:\d\d\.\d{3}\]\[I\]\[\d+\]\[\d+\]\{w\}\tthread \d line \d+ z{100})");
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_match(line, form)) << line;
    ++count;
  }
  // Catches lost lines, which matching the remaining ones would not notice.
  EXPECT_EQ(count, 800);
}

TEST_F(QlgTest, RawprintWritesTextUnchangedToTheFile) {
  // Without a process logger the text is dropped; it must not turn up in the file opened next.
  qlg_rawprint(2, "nowhere\n");
  init("raw");
  qlg_rawprint(2, "raw text without feed");
  qlg_rawprint(9, "|second");
  // Neither a header nor a line feed is added, so the two texts stand side by side.
  EXPECT_EQ(log_text("raw"), "raw text without feed|second");
}

TEST_F(QlgTest, CleanupThroughTheProcessLogger) {
  // Has to do nothing when there is no process logger.
  qlg_cleanup(0);
  init("clean");
  qlg_logv(2, "f", kTestFile, 1, "one");
  std::ofstream(dir_.file("other-01-02.003.log")) << "x";
  qlg_cleanup(0);
  // The logger's own file is deleted although it was written a moment ago; the one with another
  // prefix stays.
  EXPECT_EQ(files_in(dir_.path()), std::vector<std::string>{"other-01-02.003.log"});
}

// The remote and business loggers stay for the life of the process: each test runs in a child.
struct RemoteCase {
  const char* host;
};
// Adds the collector's address as a parameter, so each test runs once over IPv4 and once over
// IPv6.
class QlgRemoteTest : public QlgTest, public ::testing::WithParamInterface<RemoteCase> {};

TEST_P(QlgRemoteTest, RemoteTakesEveryLineInsteadOfFileAndConsole) {
  // Opened before the child starts, so the child inherits the socket and knows its port.
  vexo_test::UdpReceiver collector(GetParam().host);
  if (!collector.ok()) GTEST_SKIP() << GetParam().host << " is not available here";
  int rc = vexo_test::run_in_child([&] {
    init("vexo");
    std::vector<std::string> seen;
    qel::Logger::setCallback([&](unsigned, const char* text, size_t len) { seen.emplace_back(text, len); });
    // Set after init, so the datagrams carry the process logger's name "vexo".
    qlg_setremote(GetParam().host, collector.port());
    ::testing::internal::CaptureStdout();
    // Level 7 would normally reach the console, so the empty output below shows that the collector
    // takes its place.
    qlg_logv(7, "f", kTestFile, 1, "to the collector %d", 1);
    qlg_rawprint(3, "raw");
    fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    std::string d;
    ASSERT_TRUE(collector.receive(&d));
    logcollector::ParsedPacket p;
    ASSERT_EQ(logcollector::parseLogPacket(reinterpret_cast<const uint8_t*>(d.data()), d.size(), &p), 0);
    EXPECT_EQ(p.level, 7);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.app_name), p.app_name_len), "vexo");
    std::string text(reinterpret_cast<const char*>(p.text), p.text_len);
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[[^\]]+\]\[N\]\[\d+\]\[\d+\]\{f\}\tto the collector 1\n)")))
        << text;
    ASSERT_TRUE(collector.receive(&d));
    // Two head bytes, the 4 of the name and the 3 of the text follow each other without a
    // separator: 9 bytes.
    EXPECT_EQ(d, std::string("\x58\x40vexoraw", 9));
    EXPECT_TRUE(files_in(dir_.path()).empty());
    // The callback still gets the log line while lines go to a collector, but not the raw text.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "to the collector 1\n");
  });
  EXPECT_EQ(rc, 0);
}

TEST_P(QlgRemoteTest, BusinessCollectorGetsLevel6MessageTextOnly) {
  vexo_test::UdpReceiver collector(GetParam().host);
  if (!collector.ok()) GTEST_SKIP() << GetParam().host << " is not available here";
  int rc = vexo_test::run_in_child([&] {
    // Has to come before init, as this test is about a business logger opened while no process
    // logger exists.
    qlg_bizremote(GetParam().host, collector.port());
    init("biz");
    qlg_logv(6, "f", kTestFile, 1, "price=%d", 12);
    qlg_logv(5, "f", kTestFile, 1, "not business");
    std::string big(5000, 'b');
    // 5000 bytes exceed what one line can hold, so this message is cut. The datagram with "last"
    // coming second proves that neither it nor the level-5 line was sent.
    qlg_logv(6, "f", kTestFile, 1, "%s", big.c_str());
    qlg_logv(6, "f", kTestFile, 1, "last");
    std::string d;
    // The length 10 is given because the second head byte is zero and would end a plain C string.
    ASSERT_TRUE(collector.receive(&d));
    // No process logger when the business logger was set: no application name.
    EXPECT_EQ(d, std::string("\x70\x00price=12", 10));
    // The cut message never reaches the business collector.
    ASSERT_TRUE(collector.receive(&d));
    EXPECT_EQ(d, std::string("\x70\x00last", 6));
    // Unlike the remote collector, the business collector does not replace the file: the line is
    // there as well, with its header.
    std::string file = log_text("biz");
    EXPECT_NE(file.find("[B]"), std::string::npos);
    EXPECT_NE(file.find("}\tprice=12\n"), std::string::npos);
  });
  EXPECT_EQ(rc, 0);
}

INSTANTIATE_TEST_SUITE_P(Loopback, QlgRemoteTest, ::testing::Values(RemoteCase{"127.0.0.1"}, RemoteCase{"::1"}),
                         [](const ::testing::TestParamInfo<RemoteCase>& info) {
                           // Test names may not contain dots or colons, so the address itself
                           // cannot serve as one. A colon marks the IPv6 address.
                           return std::string(strchr(info.param.host, ':') ? "IPv6" : "IPv4");
                         });

// Inside a network namespace of its own the collector's name cannot be resolved: opening it
// fails. Sockets made before keep working in the namespace they were made in.
bool enter_network_namespace() {
  // A new network namespace alone needs privileges. Together with a user namespace, an ordinary
  // process may often create one.
  if (unshare(CLONE_NEWNET) == 0 || unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) return true;
  printf("no network namespace here (%s)\n", strerror(errno));
  return false;
}
// The top-level domain .invalid is reserved and never resolves.
const char kUnresolvable[] = "no-such-collector.invalid";

TEST_F(QlgTest, FailedSetremoteKeepsTheFileAndConsole) {
  int rc = vexo_test::run_in_child([&] {
    init("keep");
    // Created before the failing call, so that it sees the assertion record which that call logs.
    vexo_test::LogCapture capture;
    ASSERT_TRUE(enter_network_namespace());
    qlg_setremote(kUnresolvable, 9);
    EXPECT_TRUE(capture.contains(vexo_test::assertion_text("libsrc/libqel/log/qel_log", 131, "ret >= 0")));
    qlg_logv(3, "f", kTestFile, 1, "still in the file");
    EXPECT_NE(log_text("keep").find("still in the file"), std::string::npos);
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(QlgTest, FailedSetremoteKeepsThePreviousCollector) {
  vexo_test::UdpReceiver collector("127.0.0.1");
  ASSERT_TRUE(collector.ok());
  int rc = vexo_test::run_in_child([&] {
    // Must come before the namespace is changed: the socket made here is the one that can still
    // reach the collector.
    qlg_setremote("127.0.0.1", collector.port());
    ASSERT_TRUE(enter_network_namespace());
    qlg_setremote(kUnresolvable, 9);
    qlg_logv(3, "f", kTestFile, 1, "still collected");
    std::string d;
    // Other datagrams may arrive first, such as the record of the failed call, so the loop reads
    // on until the text is found or nothing more comes.
    bool found = false;
    while (!found && collector.receive(&d)) found = d.find("still collected") != std::string::npos;
    EXPECT_TRUE(found);
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
