// Process markers: the marker file name parser, the start-tick parse of /proc/<pid>/stat, and the
// marker directory, file and sweep as an ordinary user. Directory cases run as root in forked
// children that take a test uid of their own, so the runtime directory can be present, absent or
// a symbolic link without touching any real user's files.
#include "qel/qel_process_marker.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "libqel/core/qel_process_internal.h"
#include "qel/qel_log.h"
#include "qel/qel_process.h"
#include "support/child_process.h"
#include "support/log_capture.h"

namespace pm = qel::process_marker;

namespace {

// A file that cannot be opened gives an empty string, not an error, so a missing marker shows up
// in the callers as a mismatch with the expected text.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates and rewrites the file in place, without going through the library. The tests use it to
// plant marker contents that writeNameMarker would not produce, such as wrong ticks or carriage
// returns.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// lstat looks at the path itself, so a symbolic link is not followed to its target. A failed
// lookup gives 0, which differs from every mode the tests expect. The mask drops the file type
// bits and keeps only the permission bits.
mode_t mode_of(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Field 22 of /proc/<pid>/stat counted naively from the first ") ", as a parser that trusts the
// command name would.
std::string naive_field22(pid_t pid) {
  std::string line = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(line.substr(line.find(") ") + 2));
  std::string token;
  // The text after ") " starts with the state, which is field 3. For a process named "a) b" the
  // cut falls inside the name, so "b)" is counted as field 3 and every later token moves up by
  // one: the token returned as 22 is really field 21.
  for (int field = 3; fields >> token; ++field)
    if (field == 22) return token;
  return std::string();
}

struct PidCase {
  const char* name;
  bool ok;
  uint64_t pid;
};

TEST(ParseMarkerPid, AcceptsOnlyDecimalIdsInThePidRange) {
  // The bounds come from the kernel: process ids on 64-bit Linux stay below 4194304 (2^22), so
  // 4194303 is the last one accepted. 18446744073709551617 is 2^64 + 1 and would wrap to the valid
  // id 1 if the digits were summed without an overflow check.
  const PidCase cases[] = {
      {"12.name", true, 12},
      {"1.name", true, 1},
      {"4194303.name", true, 4194303},
      {"12x.name", false, 0},
      {".name", false, 0},
      {"0.name", false, 0},
      {"00.name", false, 0},
      {"12.names", false, 0},
      {"12.nam", false, 0},
      {"12", false, 0},
      {"", false, 0},
      {"-5.name", false, 0},   // kill(-5, 0) would probe process group 5
      {"+5.name", false, 0},
      {" 5.name", false, 0},
      {"5 .name", false, 0},
      {"4194304.name", false, 0},
      {"4294967295.name", false, 0},  // as a pid_t this is -1: every process
      {"18446744073709551617.name", false, 0},
  };
  for (const PidCase& c : cases) {
    // 777 is a sentinel: a refused name must leave the output argument as it was, so the check
    // below expects 777 again and not 0.
    uint64_t pid = 777;
    EXPECT_EQ(pm::parseMarkerPid(c.name, pid), c.ok) << c.name;
    EXPECT_EQ(pid, c.ok ? c.pid : 777u) << c.name;
  }
  uint64_t pid = 777;
  EXPECT_FALSE(pm::parseMarkerPid(nullptr, pid));
  EXPECT_EQ(pid, 777u);
}

// Reads the start ticks of one child before and after it renames itself. A rename does not change
// the start time, so equal results show that the parser is not misled by the parenthesis in the
// new name. Two pipes keep the steps in order: ready carries the child's progress, go the parent's
// permission to rename.
TEST(ProcessStartTicks, CountsFieldsAfterTheLastParenthesisOfTheCommandName) {
  int go[2], ready[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c = 0;
    if (write(ready[1], "1", 1) != 1) _exit(2);
    // Blocks until the parent has taken the first reading; without this wait the rename could
    // happen before it and both readings would see the new name.
    if (read(go[0], &c, 1) != 1) _exit(2);
    prctl(PR_SET_NAME, "a) b");
    if (write(ready[1], "2", 1) != 1) _exit(2);
    // Keeps the child alive, so that its /proc entry can be read until the parent kills it.
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  std::string before;
  ASSERT_TRUE(pm::processStartTicks(static_cast<uint64_t>(child), before));
  ASSERT_EQ(write(go[1], "g", 1), 1);
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  // Confirms that the rename took effect; otherwise the equality below would prove nothing.
  EXPECT_EQ(read_file("/proc/" + std::to_string(child) + "/comm"), "a) b\n");

  std::string after;
  EXPECT_TRUE(pm::processStartTicks(static_cast<uint64_t>(child), after));
  EXPECT_EQ(after, before);
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(before.find_first_not_of("0123456789"), std::string::npos) << before;
  // The renamed child's line really does mislead a parser that stops at the first ") ".
  EXPECT_NE(naive_field22(child), before);

  kill(child, SIGKILL);
  // The child has to be reaped, not just killed: a zombie still has a readable stat file, and the
  // lookup of a gone process below would then succeed.
  waitpid(child, nullptr, 0);
  close(go[0]);
  close(go[1]);
  close(ready[0]);
  close(ready[1]);

  std::string gone = "unchanged";
  EXPECT_FALSE(pm::processStartTicks(static_cast<uint64_t>(child), gone));
  EXPECT_EQ(gone, "unchanged");
}

TEST(MarkerText, TrimRemovesOnlyTrailingCarriageReturns) {
  // The carriage return in the middle has to survive; only the run of two at the end goes.
  std::string s = "vm\r1\r\r";
  pm::trimMarkerLineEnd(s);
  EXPECT_EQ(s, "vm\r1");
}

// A uid of its own per test run (two builds may run the suite at once), with its runtime directory
// and fallback directory removed before and after.
class MarkerUser : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here still runs TearDown, which sees uid_ at 0 and removes nothing.
    if (geteuid() != 0) GTEST_SKIP() << "marker directory cases need root to take a test uid";
    // A uid nobody has, whose directories do not exist yet: only what the test makes is removed.
    for (uid_t candidate = 40000 + static_cast<uid_t>(getpid() % 20000);; ++candidate) {
      runtime_ = "/run/user/" + std::to_string(candidate);
      fallback_ = "/tmp/qel-" + std::to_string(candidate);
      target_ = "/tmp/qel-target-" + std::to_string(candidate);
      // A candidate is taken only when it has no account and none of its three paths exists. The
      // search starts from the process id, for example 23456 gives 43456, and counts up until one
      // fits.
      if (getpwuid(candidate) == nullptr && access(runtime_.c_str(), F_OK) != 0 &&
          access(fallback_.c_str(), F_OK) != 0 && access(target_.c_str(), F_OK) != 0) {
        uid_ = candidate;
        break;
      }
    }
  }
  void TearDown() override {
    if (uid_ != 0) clean();
  }
  // Besides the teardown, tests call this between cases to start again from no directories under
  // the same uid.
  void clean() {
    std::string cmd = "rm -rf '" + runtime_ + "' '" + fallback_ + "' '" + target_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  void make_runtime_dir() {
    ASSERT_EQ(system("mkdir -p /run/user"), 0);
    // Created by root and then handed to the test uid, as a login session would leave it: owned by
    // the user and closed to others.
    ASSERT_EQ(mkdir(runtime_.c_str(), 0700), 0);
    ASSERT_EQ(chown(runtime_.c_str(), uid_, uid_), 0);
  }
  // Runs body in a forked child that has dropped root for the test uid; true when it passed.
  bool as_user(const std::function<void()>& body) {
    uid_t uid = uid_;
    // The body runs in another process, so the files it makes are there for the parent to check
    // afterwards, while changes to variables are lost. Its failed expectations reach the parent
    // only as a nonzero result.
    int rc = vexo_test::run_in_child([&] {
      // The order matters: groups and gid go first, because once the uid is dropped the process no
      // longer has the right to change them. Setting the real, effective and saved ids leaves no
      // way back to root.
      if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) {
        ADD_FAILURE() << "cannot take uid " << uid;
        return;
      }
      // Level 0 lets the level 2 match messages through, which the log checks in the bodies depend
      // on.
      qlg_setlevel(0);
      body();
    });
    return rc == 0;
  }

  // 0 also means that no test uid was taken.
  uid_t uid_ = 0;
  std::string runtime_;
  std::string fallback_;
  std::string target_;
};

enum class Runtime { kPresent, kAbsent, kSymlink };

TEST_F(MarkerUser, DirectoryIsTheRuntimeOneOnlyWhenItIsAnOwnedRealDirectory) {
  struct Case {
    Runtime runtime;
    bool use_runtime;
  };
  const Case cases[] = {{Runtime::kPresent, true}, {Runtime::kAbsent, false}, {Runtime::kSymlink, false}};
  for (const Case& c : cases) {
    // The directories made by the previous case would otherwise decide this one.
    clean();
    if (c.runtime == Runtime::kPresent) make_runtime_dir();
    if (c.runtime == Runtime::kSymlink) {
      // The target is owned by the test uid with mode 0700, so being reached through a link is the
      // only thing that can rule it out.
      ASSERT_EQ(mkdir(target_.c_str(), 0700), 0);
      ASSERT_EQ(chown(target_.c_str(), uid_, uid_), 0);
      ASSERT_EQ(system("mkdir -p /run/user"), 0);
      ASSERT_EQ(symlink(target_.c_str(), runtime_.c_str()), 0);
    }
    // Inside the runtime directory the markers get a subdirectory of their own; the fallback
    // already carries the uid in its name and is used directly.
    std::string expected = c.use_runtime ? runtime_ + "/qel" : fallback_;
    uid_t uid = uid_;
    EXPECT_TRUE(as_user([&] {
      EXPECT_EQ(pm::markerDir(), expected);
      uint64_t self = static_cast<uint64_t>(getpid());
      EXPECT_EQ(pm::markerPath(self), expected + "/" + std::to_string(getpid()) + ".name");
      ASSERT_TRUE(pm::writeNameMarker(self, "vm-one"));

      std::string ticks;
      ASSERT_TRUE(pm::processStartTicks(self, ticks));
      // The marker is two lines, the name and then the start ticks, each ended by a newline.
      EXPECT_EQ(read_file(pm::markerPath(self)), "vm-one\n" + ticks + "\n");
      EXPECT_EQ(mode_of(pm::markerPath(self)), 0600u);
      EXPECT_EQ(mode_of(expected), 0700u);
      struct stat st;
      ASSERT_EQ(lstat(expected.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, uid);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_TRUE(pm::isNameMarkerMatched(self, "vm-one"));
    })) << static_cast<int>(c.runtime);
    // The symlink's target was never written into.
    if (c.runtime == Runtime::kSymlink) {
      DIR* d = opendir(target_.c_str());
      ASSERT_NE(d, nullptr);
      int entries = 0;
      while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++entries;
      closedir(d);
      EXPECT_EQ(entries, 0);
    }
  }
}

TEST_F(MarkerUser, WideDirectoryModeIsNarrowedTo0700) {
  std::string dir = fallback_;
  EXPECT_TRUE(as_user([&] {
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // mkdir applies the umask, so chmod sets the exact mode that the test starts from.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    EXPECT_EQ(mode_of(dir), 0755u);
    EXPECT_TRUE(pm::ensureMarkerDir());
    EXPECT_EQ(mode_of(dir), 0700u);
    // Widened a second time to show that writing a marker narrows the directory too, without a
    // separate ensureMarkerDir call.
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    EXPECT_TRUE(pm::writeNameMarker(static_cast<uint64_t>(getpid()), "vm"));
    EXPECT_EQ(mode_of(dir), 0700u);
  }));
}

TEST_F(MarkerUser, DirectoryOfAnotherUserOrALinkIsNeverUsedNorChanged) {
  // Owned by root, mode 0777: a planted directory.
  ASSERT_EQ(mkdir(fallback_.c_str(), 0777), 0);
  // The umask would have taken write permission away from others; with 0777 the user could write
  // here, so a refusal can only come from the ownership.
  ASSERT_EQ(chmod(fallback_.c_str(), 0777), 0);
  std::string dir = fallback_;
  EXPECT_TRUE(as_user([&] {
    vexo_test::LogCapture log;
    EXPECT_FALSE(pm::ensureMarkerDir());
    EXPECT_FALSE(pm::writeNameMarker(static_cast<uint64_t>(getpid()), "vm"));
    EXPECT_FALSE(pm::isNameMarkerMatched(static_cast<uint64_t>(getpid()), "vm"));
    // One message for each of the three calls: creating, writing and matching all check the
    // directory.
    EXPECT_EQ(log.count("process marker dir invalid path=" + dir), 3u);
  }));
  // Checked from the parent as root: the refusal did not try to repair the mode.
  EXPECT_EQ(mode_of(fallback_), 0777u);
  EXPECT_EQ(access((fallback_ + "/" + std::to_string(getpid()) + ".name").c_str(), F_OK), -1);

  // A symbolic link to a directory the user owns is refused the same way.
  clean();
  ASSERT_EQ(mkdir(target_.c_str(), 0700), 0);
  ASSERT_EQ(chown(target_.c_str(), uid_, uid_), 0);
  ASSERT_EQ(symlink(target_.c_str(), fallback_.c_str()), 0);
  EXPECT_TRUE(as_user([&] {
    vexo_test::LogCapture log;
    EXPECT_FALSE(pm::writeNameMarker(static_cast<uint64_t>(getpid()), "vm"));
    EXPECT_EQ(log.count("process marker dir invalid path=" + dir), 1u);
  }));
}

TEST_F(MarkerUser, MarkerMatchesOnlyItsNameAndTheCurrentStartTicks) {
  EXPECT_TRUE(as_user([&] {
    uint64_t self = static_cast<uint64_t>(getpid());
    unsigned long id = static_cast<unsigned long>(self);
    std::string ticks;
    ASSERT_TRUE(pm::processStartTicks(self, ticks));
    ASSERT_TRUE(pm::writeNameMarker(self, "vm-a"));
    // The path is kept because the cases below rewrite this one file in place and match against it
    // again.
    std::string path = pm::markerPath(self);
    vexo_test::LogCapture log;
    char line[512];

    EXPECT_TRUE(pm::isNameMarkerMatched(self, "vm-a"));
    snprintf(line, sizeof(line), "process marker pid=%lu vmname='vm-a' start='%s' current='%s' -> true", id,
             ticks.c_str(), ticks.c_str());
    EXPECT_TRUE(log.contains(line));

    // A different name settles the result by itself: the message shows the name found in the
    // marker and no ticks.
    EXPECT_FALSE(pm::isNameMarkerMatched(self, "vm-b"));
    snprintf(line, sizeof(line), "process marker pid=%lu vmname='vm-b' marker='vm-a' -> false", id);
    EXPECT_TRUE(log.contains(line));

    // A reused process id: the same name but another start time.
    std::string other = std::to_string(std::stoull(ticks) + 1);
    // One tick more than the real start time, say 5001 for 5000, is enough to make the marker
    // belong to another process.
    write_file(path, "vm-a\n" + other + "\n");
    EXPECT_FALSE(pm::isNameMarkerMatched(self, "vm-a"));
    snprintf(line, sizeof(line), "process marker pid=%lu vmname='vm-a' start='%s' current='%s' -> false", id,
             other.c_str(), ticks.c_str());
    EXPECT_TRUE(log.contains(line));

    // Line ends written with carriage returns still match.
    write_file(path, "vm-a\r\n" + ticks + "\r\n");
    EXPECT_TRUE(pm::isNameMarkerMatched(self, "vm-a"));
    // No stored ticks never match.
    write_file(path, "vm-a\n");
    EXPECT_FALSE(pm::isNameMarkerMatched(self, "vm-a"));

    pm::removeNameMarker(self);
    EXPECT_EQ(access(path.c_str(), F_OK), -1);
    EXPECT_FALSE(pm::isNameMarkerMatched(self, "vm-a"));
    snprintf(line, sizeof(line), "process marker pid=%lu vmname='vm-a' -> false (marker missing)", id);
    EXPECT_TRUE(log.contains(line));

    // Process id 0 and an empty name are refused as invalid keys, with a message that differs from
    // the one for a missing marker.
    EXPECT_FALSE(pm::isNameMarkerMatched(0, "vm-a"));
    EXPECT_TRUE(log.contains("process marker pid=0 vmname='vm-a' -> false (invalid marker key)"));
    EXPECT_FALSE(pm::isNameMarkerMatched(self, ""));
    snprintf(line, sizeof(line), "process marker pid=%lu vmname='' -> false (invalid marker key)", id);
    EXPECT_TRUE(log.contains(line));
  }));
}

TEST_F(MarkerUser, WriteRefusesMissingKeysAndProcesses) {
  EXPECT_TRUE(as_user([&] {
    vexo_test::LogCapture log;
    EXPECT_FALSE(pm::writeNameMarker(0, "vm"));
    EXPECT_FALSE(pm::writeNameMarker(static_cast<uint64_t>(getpid()), ""));
    // Missing keys are refused without a log line, unlike the unreadable process below.
    EXPECT_TRUE(log.lines().empty());

    pid_t gone = fork();
    if (gone == 0) _exit(0);
    // Reaping the child removes its /proc entry, so its start ticks can no longer be read and no
    // marker may be written for it.
    waitpid(gone, nullptr, 0);
    EXPECT_FALSE(pm::writeNameMarker(static_cast<uint64_t>(gone), "vm"));
    EXPECT_TRUE(log.contains("read process start ticks failed pid=" + std::to_string(gone) + " vmname=vm"));
    EXPECT_EQ(access(pm::markerPath(static_cast<uint64_t>(gone)).c_str(), F_OK), -1);
  }));
}

// A marker rewritten while a host reads it (a hosted child rewrites its own as it starts): every
// read finds a whole marker that matches, however slowly the writes go, and no temporary file is
// left beside it.
TEST_F(MarkerUser, ReadersNeverSeeAMarkerBeingRewritten) {
  EXPECT_TRUE(as_user([&] {
    const uint64_t self = static_cast<uint64_t>(getpid());
    std::string ticks;
    ASSERT_TRUE(pm::processStartTicks(self, ticks));
    ASSERT_TRUE(pm::writeNameMarker(self, "vm-slow"));
    const std::string whole = "vm-slow\n" + ticks + "\n";
    qlg_setlevel(3);  // each match is logged at level 2
    // The 2 ms sleep slows the writer down, so that the loop below gets well past 100 reads while
    // the 100 writes are under way.
    qel::process_marker_detail::write_pause.store([] { qel_msleep(2); });
    // Written by the writer thread and read by this one, hence atomic. The counters below belong
    // to the reading thread alone.
    std::atomic<bool> writing{true};
    std::thread writer([&] {
      for (int i = 0; i < 100; ++i) EXPECT_TRUE(pm::writeNameMarker(self, "vm-slow"));
      writing = false;
    });
    int reads = 0, torn = 0, unmatched = 0;
    while (writing) {
      // A marker that is missing for a moment reads as an empty string and counts as torn too, so
      // removing the old file before putting the new one in place would fail here.
      if (read_file(pm::markerPath(self)) != whole) ++torn;
      if (!pm::isNameMarkerMatched(self, "vm-slow")) ++unmatched;
      ++reads;
    }
    writer.join();
    // Cleared only after the join, when no write can still be using it.
    qel::process_marker_detail::write_pause.store(nullptr);
    EXPECT_GT(reads, 100);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(unmatched, 0);
    DIR* d = opendir(pm::markerDir().c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> entries;
    while (struct dirent* e = readdir(d))
      if (e->d_name[0] != '.') entries.push_back(e->d_name);
    closedir(d);
    // Exactly one entry: any temporary file left by one of the 101 writes would appear in this
    // list.
    EXPECT_EQ(entries, std::vector<std::string>{std::to_string(self) + ".name"});
    EXPECT_EQ(mode_of(pm::markerPath(self)), 0600u);
  }));
}

TEST_F(MarkerUser, SweepDeletesOnlyMarkersOfGoneProcesses) {
  EXPECT_TRUE(as_user([&] {
    ASSERT_TRUE(pm::ensureMarkerDir());
    std::string dir = pm::markerDir();
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    std::string self = std::to_string(getpid()) + ".name";
    std::string root_owned = "1.name";  // alive; kill(1, 0) gives EPERM to this user
    std::string dead = std::to_string(gone) + ".name";
    // A temporary marker file a writer left unrenamed goes with its process's marker.
    std::string dead_temp = dead + ".Ab12Cd";
    std::string live_temp = self + ".Ab12Cd";
    // Names that look almost right must stay. The suffix of a temporary file has exactly six
    // characters, so ".Ab12" with four and ".Ab12Cd7" with seven are not taken for one even though
    // the process is dead, and live_temp stays because its process is running.
    const std::vector<std::string> kept_others = {"notes.txt",        "-5.name",         "4294967295.name",
                                                  "x.name",           "x.name.Ab12Cd",   dead + ".Ab12",
                                                  dead + ".Ab12Cd7", live_temp};
    ASSERT_TRUE(pm::writeNameMarker(static_cast<uint64_t>(getpid()), "self"));
    // The ticks stored here are not the real ones of process 1, yet the marker must stay: the
    // sweep asks whether the process exists, not whether the marker matches.
    write_file(dir + "/" + root_owned, "init\n1\n");
    write_file(dir + "/" + dead, "dead\n1\n");
    write_file(dir + "/" + dead_temp, "dead\n");
    for (const std::string& name : kept_others) write_file(dir + "/" + name, "x\n");

    pm::cleanupStaleNameMarkers();
    EXPECT_EQ(access((dir + "/" + dead).c_str(), F_OK), -1);
    EXPECT_EQ(access((dir + "/" + dead_temp).c_str(), F_OK), -1);
    EXPECT_EQ(access((dir + "/" + self).c_str(), F_OK), 0);
    EXPECT_EQ(access((dir + "/" + root_owned).c_str(), F_OK), 0);
    for (const std::string& name : kept_others) EXPECT_EQ(access((dir + "/" + name).c_str(), F_OK), 0) << name;
  }));
}

}  // namespace
