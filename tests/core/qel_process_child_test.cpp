// Hosted child processes spawned on a real reactor: the child's exact command line and merged
// environment, exit codes, the marker's life, status bits on the socket's open and close, the
// refused start while the earlier handle is open, signals, the liveness check by executable name,
// peers of another user, descriptors and zombies over many cycles, the children a released
// reactor ends, and a process joining and leaving its host while the host's loop is held up.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libqel/core/qel_subprocess_internal.h"
#include "qel/qel_error.h"
#include "qel/qel_filesystem.h"
#include "qel/qel_log.h"
#include "qel/qel_process.h"
#include "qel/qel_process_marker.h"
#include "qel/qel_tss.h"
#include "support/child_process.h"
#include "support/descriptors.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/queue_past_cap.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

using vexo_test::zombie_children;

using qel::Process;
using qel::Reactor;
using qel::SmartPtr;
using qel::SubProcessHost;
using vexo_test::waitFor;
using Info = qel::Process::ProcessInfo;

// This test program started as a child in "work" mode (a missing exepath runs the host's own
// executable) ends at once with this code instead of running the tests again.
const int kWorkModeExit = 42;
// The constructor of the object below runs before main, so a child in "work" mode ends before the
// test framework starts. Without it the child would run the whole test program again and spawn
// children of its own.
struct WorkModeExit {
  WorkModeExit() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // /proc gives the arguments each ended by a NUL, so the first NUL ends the program name and
    // the next argument starts behind it.
    size_t first = all.find('\0');
    // The comparison takes in the NUL after "work", so a longer argument such as "worker" does not
    // match. The explicit length 5 keeps that NUL in the string. _exit leaves without running exit
    // handlers or static destructors.
    if (first != std::string::npos && all.compare(first + 1, 5, std::string("work\0", 5)) == 0) _exit(kWorkModeExit);
  }
} work_mode_exit;

// A file that cannot be opened reads as an empty string, so a caller can poll for one that is not
// there yet.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns what follows the prefix on each matching line, in the order of the text: with the prefix
// "arg ", the line "arg a b" gives "a b".
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line.substr(prefix.size()));
  return out;
}

qdp_base::nspair_t pair(const std::string& name, const std::string& value) {
  qdp_base::nspair_t p;
  p.name = name;
  p.value = value;
  return p;
}

// A host with its database on a running reactor. The loop changes process records while the test
// thread looks on, so records and rows are read on the loop and copied out, and the exit codes are
// kept under a mutex.
class ChildProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    qlg_setlevel(0);
    reactor_ = new Reactor("process-test");
    ASSERT_EQ(reactor_->start(false), 0);
    // Waits until the loop's thread has made itself known before any work is handed to it.
    ASSERT_TRUE(waitFor([this] { return reactor_->thread_id() != 0; }));
    ctx_.dbfile = dir_.file("subvm.db");
    host_ = new SubProcessHost(SmartPtr<qel::qvm::VirtualMachineStub>(), reactor_, ctx_);
    ASSERT_EQ(on_reactor([this] { return host_->impl()->_createDatabase(); }), 0);
  }
  // The order matters: the children are killed and their exits awaited while the loop still runs
  // to handle them, then the process references are dropped on the loop, and the reactor stops
  // last.
  void TearDown() override {
    for (auto& p : processes_) {
      p->kill(SIGKILL);
      EXPECT_TRUE(waitFor([&] { return snapshot(p).pid == 0; }));
    }
    on_reactor([this] {
      processes_.clear();
      return 0;
    });
    reactor_->stop();
  }

  // The lambda and the result live on this stack frame, so the call must wait until the loop has
  // run f. The result stays -1 if f did not run.
  template <class F>
  int on_reactor(F f) {
    int result = -1;
    EXPECT_EQ(reactor_->delegate(true, "test", [&] { result = f(); }), 0);
    return result;
  }

  // The vmguid becomes the name of a socket under /tmp; with this program's pid in it, two runs at
  // once do not collide. The helper writes its arguments and environment to the QEL_HELPER_OUT
  // file.
  Info record(const std::string& name) {
    Info r;
    r.vmname = name;
    r.vmtype = "helper";
    r.vmpath = "/srv/" + name;
    r.vmguid = "qeltest-" + std::to_string(getpid()) + "-" + name;
    r.exepath = QEL_PROCESS_HELPER;
    r.env = {pair("QEL_HELPER_OUT", dir_.file(name + ".out"))};
    return r;
  }

  // The exit callback leaves its code under the mutex, as the test thread polls the list
  // meanwhile. The process is also kept in processes_ so that TearDown can end its child even
  // after a failed assertion.
  SmartPtr<Process> make(const Info& info) {
    SmartPtr<Process> p(new Process(host_.get(), info, false, [this](int code) {
      std::lock_guard<std::mutex> lock(mutex_);
      exit_codes_.push_back(code);
    }));
    processes_.push_back(p);
    return p;
  }
  bool running(const SmartPtr<Process>& p) {
    return on_reactor([&] { return p->isRunning() ? 1 : 0; }) == 1;
  }
  // -1000 stands for no exit yet; it cannot be mistaken for a code the tests expect.
  int last_exit() {
    std::lock_guard<std::mutex> lock(mutex_);
    return exit_codes_.empty() ? -1000 : exit_codes_.back();
  }
  size_t exit_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return exit_codes_.size();
  }
  // Copies the record on the loop, so that an exit handled at the same moment cannot change it
  // halfway through.
  Info snapshot(const SmartPtr<Process>& p) {
    Info copy;
    on_reactor([&] {
      copy = p->processInfo();
      return 0;
    });
    return copy;
  }
  std::vector<Info> rows() {
    std::vector<Info> out;
    on_reactor([&] { return host_->impl()->_instanceQueryAll(out); });
    return out;
  }

  vexo_test::TempDir dir_;
  SmartPtr<Reactor> reactor_;
  // Goes into the host when it is made. A test that sets callbacks here makes a new host
  // afterwards.
  SubProcessHost::HostContext ctx_;
  SmartPtr<SubProcessHost> host_;
  std::vector<SmartPtr<Process>> processes_;
  std::mutex mutex_;
  std::vector<int> exit_codes_;
};

TEST_F(ChildProcess, ChildGetsItsCommandLineAndTheSortedMergedEnvironment) {
  Info info = record("vm1");
  info.args = {"a b", "--x"};
  // PATH replaces a variable the host most likely has already, while ZZ_NEW is given twice: the
  // later value wins and the name appears once.
  info.env.push_back(pair("PATH", "/changed"));
  info.env.push_back(pair("ZZ_NEW", "1"));
  info.env.push_back(pair("ZZ_NEW", "2"));
  info.env.push_back(pair("QEL_HELPER_EXIT", "3"));
  SmartPtr<Process> p = make(info);
  ASSERT_EQ(p->startProcess(), 0);
  ASSERT_TRUE(waitFor([&] { return exit_count() == 1; }));
  EXPECT_EQ(last_exit(), 3);

  std::string out = read_file(dir_.file("vm1.out"));
  // The fixed options come first, then the caller's own arguments unchanged. "a b" arrives as one
  // argument, so no shell splits the line.
  std::vector<std::string> expected_args = {QEL_PROCESS_HELPER, "work",    "--vmguid", info.vmguid,
                                            "--vmtype",         "helper",  "--vmname", "vm1",
                                            "--vmpath",         "/srv/vm1", "a b",     "--x"};
  EXPECT_EQ(lines_with(out, "arg "), expected_args);
  std::vector<std::string> env = lines_with(out, "env ");
  EXPECT_TRUE(std::is_sorted(env.begin(), env.end()));
  EXPECT_EQ(std::count(env.begin(), env.end(), "PATH=/changed"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "ZZ_NEW=2"), 1);
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.compare(0, 7, "ZZ_NEW=") == 0; }),
            1);
  // The rest is the host's own environment.
  const char* home = getenv("HOME");
  if (home) {
    EXPECT_EQ(std::count(env.begin(), env.end(), std::string("HOME=") + home), 1);
  }

  Info after = snapshot(p);
  // The exit clears pid and status but keeps the exit code and the end time in the record.
  EXPECT_EQ(after.pid, 0u);
  EXPECT_EQ(after.exitcode, 3);
  EXPECT_NE(after.endtime, 0);
  EXPECT_EQ(after.vmstatus, 0u);
}

TEST_F(ChildProcess, WithoutOverridesTheChildInheritsTheHostEnvironment) {
  Info info = record("inherit");
  // Drops the QEL_HELPER_OUT that record() put in, so the helper can learn the path from the
  // host's environment alone.
  info.env.clear();
  setenv("QEL_HELPER_OUT", dir_.file("inherit.out").c_str(), 1);
  SmartPtr<Process> p = make(info);
  ASSERT_EQ(p->startProcess(), 0);
  // The child has its own copy of the environment once the start has returned, so the variable can
  // go at once and does not leak into later tests.
  unsetenv("QEL_HELPER_OUT");
  ASSERT_TRUE(waitFor([&] { return exit_count() == 1; }));
  std::vector<std::string> env = lines_with(read_file(dir_.file("inherit.out")), "env ");
  EXPECT_EQ(std::count(env.begin(), env.end(), "QEL_HELPER_OUT=" + dir_.file("inherit.out")), 1);
}

TEST_F(ChildProcess, ExitCodesOfStatusAndSignal) {
  struct Case {
    const char* exit;
    int code;
  };
  // An exit by status gives the status itself, an exit by signal 128 plus its number: SIGKILL is
  // 9, so 137.
  for (const Case& c : {Case{"3", 3}, Case{"KILL", 137}, Case{"0", 0}}) {
    SCOPED_TRACE(c.exit);
    Info info = record(std::string("code") + c.exit);
    info.env.push_back(pair("QEL_HELPER_EXIT", c.exit));
    SmartPtr<Process> p = make(info);
    // The list of exit codes grows over the three cases, so each one waits for one more than it
    // found.
    size_t before = exit_count();
    ASSERT_EQ(p->startProcess(), 0);
    ASSERT_TRUE(waitFor([&] { return exit_count() == before + 1; }));
    EXPECT_EQ(last_exit(), c.code);
    EXPECT_EQ(snapshot(p).exitcode, c.code);
  }
}

TEST_F(ChildProcess, MarkerLivesFromSpawnToExitAndStatusFollowsTheChild) {
  Info info = record("marked");
  // Keeps the child alive for a minute, far longer than the checks take, so they see it running.
  info.env.push_back(pair("QEL_HELPER_HOLD_MS", "60000"));
  SmartPtr<Process> p = make(info);
  ASSERT_EQ(p->startProcess(), 0);
  Info running = snapshot(p);
  ASSERT_NE(running.pid, 0u);
  // The bit is set by the start itself: this helper was not told to connect to the socket.
  EXPECT_EQ(running.vmstatus & 2u, 2u);
  EXPECT_NE(running.starttime, 0);
  std::string ticks;
  ASSERT_TRUE(qel::process_marker::processStartTicks(running.pid, ticks));
  std::string marker = qel::process_marker::markerPath(running.pid);
  // The marker holds the vmname and the child's start ticks. A later process that is given the
  // same pid has other ticks, so the two together name this very child.
  EXPECT_EQ(read_file(marker), "marked\n" + ticks + "\n");
  struct stat st;
  ASSERT_EQ(stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(qel::_isSubProcessExists(running.pid, "qel_process_helper", "marked", false));
  // The same pid and executable under another vmname must not count as this child.
  EXPECT_FALSE(qel::_isSubProcessExists(running.pid, "qel_process_helper", "other", false));

  // Signal 0 means SIGTERM.
  EXPECT_EQ(p->kill(0), 0);
  ASSERT_TRUE(waitFor([&] { return exit_count() == 1; }));
  // SIGTERM is 15, so the code is 143, which shows which signal was sent for 0.
  EXPECT_EQ(last_exit(), 128 + SIGTERM);
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  EXPECT_EQ(snapshot(p).pid, 0u);
  EXPECT_EQ(p->kill(SIGTERM), -1);  // no child: nothing is sent
}

TEST_F(ChildProcess, MissingExecutableRunsTheHostProgram) {
  Info info = record("self");
  info.exepath = dir_.file("no-such-program");
  SmartPtr<Process> p = make(info);
  ASSERT_EQ(p->startProcess(), 0);
  ASSERT_TRUE(waitFor([&] { return exit_count() == 1; }));
  // The program that runs in place of the missing one is this test program. It gets "work" as its
  // first argument, so WorkModeExit ends it with 42.
  EXPECT_EQ(last_exit(), kWorkModeExit);
  // The record is changed to name the program that really ran.
  EXPECT_EQ(snapshot(p).exepath, qel::getModulePath());
}

TEST_F(ChildProcess, BadEnvironmentNamesAndVmGuidsAreRefused) {
  // An empty name has no meaning, A=B with the value v would be read back as A with the value B=v,
  // and a NUL would cut the entry short. The length 3 keeps the NUL in the string.
  const std::string names[] = {"", "A=B", std::string("A\0B", 3)};
  for (const std::string& name : names) {
    Info info = record("envbad");
    info.env.push_back(pair(name, "v"));
    SmartPtr<Process> p = make(info);
    vexo_test::LogCapture logs;
    // -22 is -EINVAL. The refusal comes before anything is spawned, so pid stays 0.
    EXPECT_EQ(p->startProcess(), -22);
    EXPECT_EQ(logs.count("build process envbad environment failed ret=-22"), 1u);
    EXPECT_EQ(snapshot(p).pid, 0u);
  }
  // A vmguid names a file under /tmp that gets replaced: it must stay a plain name there.
  std::string victim = "qeltest-victim-" + std::to_string(getpid());
  // A folder with a file in it that a vmguid containing a slash would reach. The file has to
  // survive all the refused starts.
  ASSERT_EQ(mkdir(("/tmp/" + victim).c_str(), 0700), 0);
  int fd = open(("/tmp/" + victim + "/sock").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  // Names with a slash, the two dot names, one character over the limit of 100, a space, and a
  // path that leaves /tmp and comes back.
  const std::string guids[] = {victim + "/sock", "..", ".", std::string(101, 'a'), "a b", "../tmp/" + victim};
  for (const std::string& guid : guids) {
    SCOPED_TRACE(guid);
    Info info = record("guidbad");
    info.vmguid = guid;
    SmartPtr<Process> p = make(info);
    EXPECT_EQ(p->startProcess(), -22);
  }
  EXPECT_EQ(access(("/tmp/" + victim + "/sock").c_str(), F_OK), 0);
  // A file of another kind at a valid name is left alone and the start fails.
  Info info = record("plain");
  // A regular file where the socket would go. The start must fail rather than remove something
  // that is not a socket.
  fd = open(("/tmp/" + info.vmguid).c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  SmartPtr<Process> p = make(info);
  EXPECT_LT(p->startProcess(), 0);
  EXPECT_EQ(access(("/tmp/" + info.vmguid).c_str(), F_OK), 0);
  unlink(("/tmp/" + info.vmguid).c_str());
  unlink(("/tmp/" + victim + "/sock").c_str());
  rmdir(("/tmp/" + victim).c_str());
  // The accepted side of the same rule: exactly 100 characters, and letters, digits, dot,
  // underscore and hyphen.
  EXPECT_TRUE(qel::process_detail::isValidVmGuid(std::string(100, 'a')));
  EXPECT_TRUE(qel::process_detail::isValidVmGuid("A.z_0-9"));
}

TEST_F(ChildProcess, StartWhileTheEarlierHandleIsOpenIsRefused) {
  Info info = record("twice");
  info.env.push_back(pair("QEL_HELPER_HOLD_MS", "60000"));
  SmartPtr<Process> p = make(info);
  ASSERT_EQ(p->startProcess(), 0);
  // A stop clears pid before the child's handle closed.
  uint32_t pid = 0;
  // Puts the process in that state by hand, on the loop that owns the record. The real pid is kept
  // aside, because kill() on the process sends nothing once its pid is 0.
  on_reactor([&] {
    pid = p->processInfo().pid;
    p->processInfo().pid = 0;
    return 0;
  });
  ASSERT_NE(pid, 0u);
  // The pid alone would say that no child runs, so the refusal must come from the handle that is
  // still open. The cast turns the unsigned literal into the negative int the call returns.
  EXPECT_EQ(p->startProcess(), static_cast<int>(0x8101000Bu));
  // The refused start must not disturb the running child: no exit has been reported.
  EXPECT_EQ(exit_count(), 0u);

  // Once the child's exit closed the handle, a start spawns again.
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(waitFor([&] { return exit_count() == 1; }));
  EXPECT_EQ(last_exit(), 137);
  // Without the hold the second child ends at once, and code 5 tells its exit from the 137 of the
  // first.
  on_reactor([&] {
    auto& env = p->processInfo().env;
    env.erase(std::remove_if(env.begin(), env.end(),
                             [](const qdp_base::nspair_t& e) { return e.name == "QEL_HELPER_HOLD_MS"; }),
              env.end());
    env.push_back(pair("QEL_HELPER_EXIT", "5"));
    return 0;
  });
  ASSERT_EQ(p->startProcess(), 0);
  ASSERT_TRUE(waitFor([&] { return exit_count() == 2; }));
  EXPECT_EQ(last_exit(), 5);
}

TEST_F(ChildProcess, SocketOpenAndCloseSetAndClearTheRunningBit) {
  std::atomic<int> connects{0}, disconnects{0};
  ctx_.onconnect = [&](const SmartPtr<Process>&) { ++connects; };
  ctx_.ondisconnect = [&](const SmartPtr<Process>&) { ++disconnects; };
  // The host of SetUp was made before the callbacks were set, so the test makes another, which
  // needs its database created again.
  host_ = new SubProcessHost(SmartPtr<qel::qvm::VirtualMachineStub>(), reactor_, ctx_);
  ASSERT_EQ(on_reactor([this] { return host_->impl()->_createDatabase(); }), 0);

  Info info = record("linked");
  info.env.push_back(pair("QEL_HELPER_CONNECT", "1"));
  info.env.push_back(pair("QEL_HELPER_HOLD_MS", "60000"));
  SmartPtr<Process> p = make(info);
  ASSERT_EQ(p->startProcess(), 0);
  ASSERT_TRUE(waitFor([&] { return connects.load() == 1; }));
  EXPECT_TRUE(running(p));
  std::vector<Info> stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  // Equal to 2, not merely containing it: with the child connected no other bit is set in the
  // stored row.
  EXPECT_EQ(stored[0].vmstatus, 2u);
  EXPECT_EQ(stored[0].pid, snapshot(p).pid);
  // A start while connected does nothing.
  EXPECT_EQ(p->startProcess(), 0);

  EXPECT_EQ(p->kill(SIGTERM), 0);
  // The close of the socket and the exit of the child are separate events that may come in either
  // order, so the test waits for both.
  ASSERT_TRUE(waitFor([&] { return disconnects.load() == 1 && exit_count() == 1; }));
  EXPECT_FALSE(running(p));
  stored = rows();
  // The row outlives the child. It is updated to status 0 and pid 0, not deleted.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].vmstatus, 0u);
  EXPECT_EQ(stored[0].pid, 0u);
}

TEST_F(ChildProcess, PeerOfAnotherUserIsClosedBeforeAnyPacket) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
  std::atomic<int> connects{0};
  ctx_.onconnect = [&](const SmartPtr<Process>&) { ++connects; };
  host_ = new SubProcessHost(SmartPtr<qel::qvm::VirtualMachineStub>(), reactor_, ctx_);
  Info info = record("guarded");
  info.env.push_back(pair("QEL_HELPER_HOLD_MS", "60000"));
  SmartPtr<Process> p = make(info);
  ASSERT_EQ(p->startProcess(), 0);
  std::string path = "/tmp/" + info.vmguid;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // With the mode opened up, the other user gets past the file's permissions, and the host's own
  // check of the peer's uid has to turn it away.
  chmod(path.c_str(), 0666);  // as a careless mode would leave it
  vexo_test::LogCapture logs;
  // Giving up root cannot be undone, so it happens in a child process and the test keeps its own
  // rights for the cleanup.
  int rc = vexo_test::run_in_child([&] {
    // Groups and gid go before the uid: once the uid is no longer root, the process may not change
    // the others.
    ASSERT_EQ(setgroups(0, nullptr), 0);
    ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
    ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)), 0);
    // A ping; the host closes without reading it.
    const char ping[10] = {'Q', 0, 0, 68, 0, 0, 0, 0, 0, 2};
    (void)!send(fd, ping, sizeof(ping), MSG_NOSIGNAL);
    char buf[16];
    EXPECT_LE(read(fd, buf, sizeof(buf)), 0);  // end of stream, or a reset for the unread ping
    close(fd);
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(logs.contains("Process guarded refused peer uid=65534"));
  // The refused peer must not count as a connection: no callback runs and the process does not
  // become running.
  EXPECT_EQ(connects.load(), 0);
  EXPECT_FALSE(running(p));
  EXPECT_EQ(snapshot(p).vmstatus, 2u);  // the child still runs
}

TEST_F(ChildProcess, KillAndPidWithoutAChild) {
  SmartPtr<Process> p = make(record("idle"));
  // A process that was made but not started has pid 0, and a kill reports -1 instead of passing 0
  // on as a pid.
  EXPECT_EQ(snapshot(p).pid, 0u);
  EXPECT_EQ(p->kill(0), -1);
  EXPECT_FALSE(running(p));
  // Without a host there is neither a loop nor a database to work with, so each of these calls
  // answers -1.
  SmartPtr<Process> hostless(new Process(nullptr, record("hostless"), false, nullptr));
  EXPECT_EQ(hostless->upsert(), -1);
  EXPECT_EQ(hostless->startProcess(), -1);
  EXPECT_EQ(hostless->kill(0), -1);
}

TEST_F(ChildProcess, FailedSpawnClosesItsHandleBeforeTheNextStart) {
  Info info = record("nowhere");
  // The executable exists but the working folder does not, so the failure comes from the spawn
  // itself, after the handle was set up.
  info.workdir = dir_.file("no-such-dir");
  SmartPtr<Process> p = make(info);
  vexo_test::LogCapture logs;
  int ret = p->startProcess();
  EXPECT_LT(ret, 0);
  EXPECT_TRUE(logs.contains("uv_spawn process " QEL_PROCESS_HELPER " failed ret=" + std::to_string(ret)));
  EXPECT_EQ(snapshot(p).pid, 0u);
  // Repairs the record so that the next start can fail only because of the handle.
  on_reactor([&] {
    p->processInfo().workdir = dir_.path();
    return 0;
  });
  // The failed handle closes in the loop's next closing phase; until then a start is refused
  // with QEL_ERR_PENDING_CLOSE, never run over the open handle. Afterwards it succeeds.
  int again = 0;
  // The polled condition is the start itself. Polling ends at the first answer other than the
  // pending close, and that answer is kept for the check below.
  ASSERT_TRUE(waitFor([&] { return (again = p->startProcess()) != QEL_ERR_PENDING_CLOSE; }));
  ASSERT_EQ(again, 0);
  ASSERT_TRUE(waitFor([&] { return exit_count() == 1; }));
  EXPECT_EQ(last_exit(), 0);
}

TEST_F(ChildProcess, ManySpawnExitCyclesLeaveNoDescriptorNorZombie) {
  SmartPtr<Process> p = make(record("cycle"));
  ASSERT_EQ(p->startProcess(), 0);  // the listener is made once, at the first start
  ASSERT_TRUE(waitFor([&] { return exit_count() == 1; }));
  // Taken after the first cycle, because the listener stays open between starts and would
  // otherwise look like a leak.
  size_t fds = vexo_test::open_descriptor_count();
  // i is the total number of exits, so this runs 50 more cycles. One descriptor left behind in
  // each would show as 50 too many.
  for (size_t i = 2; i <= 51; ++i) {
    ASSERT_EQ(p->startProcess(), 0);
    ASSERT_TRUE(waitFor([&] { return exit_count() == i; }));
  }
  EXPECT_EQ(vexo_test::open_descriptor_count(), fds);
  EXPECT_EQ(zombie_children(), 0);
}

// A reactor let go while its host's three children run, each taking a minute over SIGTERM: the
// release signals all of them before it waits for any, so that they share one grace before
// SIGKILL, as the host's own stop does.
TEST(ReleasedReactor, EndsItsHostedChildrenTogetherWithinOneGrace) {
  qlg_setlevel(3);
  vexo_test::TempDir dir;
  SmartPtr<Reactor> reactor(new Reactor("release-children"));
  ASSERT_EQ(reactor->start(false), 0);
  SubProcessHost::HostContext ctx;
  ctx.dbfile = dir.file("subvm.db");
  SmartPtr<SubProcessHost> host(new SubProcessHost(SmartPtr<qel::qvm::VirtualMachineStub>(), reactor, ctx));
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "stubborn" + std::to_string(i);
    const std::string ready = dir.file(name + ".ready");
    qdp_base::qvm_t vm;
    vm.vmname = name;
    vm.vmtype = "helper";
    vm.vmguid = "qeltest-" + std::to_string(getpid()) + "-" + name;
    // The helper is told to hold for a minute and to take another over SIGTERM, far beyond the
    // grace, so SIGKILL has to end it.
    vm.env = {pair("QEL_HELPER_HOLD_MS", "60000"), pair("QEL_HELPER_TERM_MS", "60000"),
              pair("QEL_HELPER_READY", ready)};
    SmartPtr<Process> p = host->createSubProcess(vm, false, qel::RefBlock());
    ASSERT_TRUE(p);
    // createSubProcess takes no executable here, so the path is put into the record on the loop
    // before invoke starts the child.
    ASSERT_EQ(qel::reactor_detail::runOnLoop(*reactor, [&] { p->processInfo().exepath = QEL_PROCESS_HELPER; }), 0);
    ASSERT_EQ(host->invoke(p), 0);
    pid_t pid = 0;
    ASSERT_EQ(qel::reactor_detail::runOnLoop(*reactor, [&] { pid = static_cast<pid_t>(p->pid()); }), 0);
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
    // A child signalled before it is ready might end at the first SIGTERM, and the grace would not
    // be measured.
    ASSERT_TRUE(waitFor([&ready] { return access(ready.c_str(), F_OK) == 0; }));
  }
  // After the stop the test gives up its own reference, which leaves the host's. Dropping the host
  // below is then what releases the reactor, and the clock runs around that line alone.
  reactor->stop();
  reactor = nullptr;
  // The host holds the reactor last: the release runs as it goes.
  const auto begin = std::chrono::steady_clock::now();
  host = nullptr;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // A signal of 0 sends nothing and still succeeds for a zombie, so ESRCH shows that the child has
  // ended and has been reaped.
  for (pid_t pid : pids) EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "child " << pid << " is left";
  EXPECT_EQ(zombie_children(), 0);
  // Sharing one grace takes about as long as a single one, while three in a row would take three
  // times that. The upper bound of two tells the cases apart, the lower one shows that the
  // children were given their time.
  const double grace = qel::process_detail::kChildEndGraceMs / 1000.0;
  EXPECT_GT(seconds, grace - 0.5) << "SIGKILL came before the grace was over";
  EXPECT_LT(seconds, 2 * grace) << "the children were ended one after another";
}

// What a program does with a process made with its host while more tasks wait on the host's
// reactor than its queue takes (the loop held up in a long task): the process joining the host,
// the process leaving it and the host going are the library's own steps, which that queue does
// not refuse; each waits its turn. Then the other of the two goes as well, and nothing reaches
// what has gone.
enum class PastCapStep { kProcessLetGo, kHostLetGo, kProcessMade };

// One step to take while the queue is over its cap; the name becomes the ending of the test's
// name.
struct PastCapCase {
  const char* name;
  PastCapStep step;
};

class HostQueuePastItsCap : public ::testing::TestWithParam<PastCapCase> {};

TEST_P(HostQueuePastItsCap, TheProcessJoinsAndLeavesItsHostAllTheSame) {
  const PastCapStep step = GetParam().step;
  qlg_setlevel(3);
  vexo_test::TempDir dir;
  SmartPtr<Reactor> reactor(new Reactor("past-cap"));
  ASSERT_EQ(reactor->start(false), 0);
  SubProcessHost::HostContext ctx;
  ctx.dbfile = dir.file("subvm.db");
  SmartPtr<SubProcessHost> host(new SubProcessHost(SmartPtr<qel::qvm::VirtualMachineStub>(), reactor, ctx));
  Info info;
  info.vmname = "made";
  info.vmtype = "helper";
  info.vmguid = "qeltest-" + std::to_string(getpid()) + "-past-cap";
  info.exepath = QEL_PROCESS_HELPER;
  SmartPtr<Process> process;
  Process* made = nullptr;
  auto make = [&] {
    process = new Process(host.get(), info, false, std::function<void(int)>());
    // Kept as a key to look up in the host's made_; it is not dereferenced.
    made = process.get();
  };
  // In the other two cases the process has joined its host before the loop is held up, so only the
  // leaving is tested under the full queue.
  if (step != PastCapStep::kProcessMade) make();

  vexo_test::QueuePastCap held(reactor);
  std::atomic<long> actor{0};
  std::atomic<bool> acted{false};
  // The step runs on a thread of its own because it may block until the loop moves again, and this
  // thread has to be free to let the loop go.
  std::thread other([&] {
    actor = qel_thread_id();
    if (step == PastCapStep::kProcessLetGo) process = nullptr;
    if (step == PastCapStep::kHostLetGo) host = nullptr;
    if (step == PastCapStep::kProcessMade) make();
    acted = true;
    qel::Tss::releaseGlobal();
  });
  // The step waits in the queue (its thread sleeps), or it did not wait.
  EXPECT_TRUE(waitFor([&] { return acted || (actor != 0 && vexo_test::thread_sleeping(actor)); }));
  held.let_go();
  other.join();
  // The tasks that filled the queue all ran too, so the library's step did not push any of them
  // out.
  ASSERT_TRUE(waitFor([&] { return held.ran() == held.kFilled; }));

  auto on_loop = [&](const std::function<void()>& f) { return qel::reactor_detail::runOnLoop(*reactor, f); };
  if (step == PastCapStep::kProcessLetGo) {
    // Starts at 1 so that a lambda that did not run cannot pass for an empty list.
    size_t kept = 1;
    ASSERT_EQ(on_loop([&] { kept = host->impl()->made_.size(); }), 0);
    EXPECT_EQ(kept, 0u) << "the host keeps the process that went";
  } else if (step == PastCapStep::kHostLetGo) {
    SubProcessHost* named = nullptr;
    ASSERT_EQ(on_loop([&] { named = process->host(); }), 0);
    EXPECT_EQ(named, nullptr) << "the process names the host that went";
  } else {
    SubProcessHost* named = nullptr;
    size_t kept = 0;
    ASSERT_EQ(on_loop([&] {
      // Joining works in both directions: the process names the host, and the host has the process
      // in made_.
      named = process->host();
      kept = host->impl()->made_.count(made);
    }),
              0);
    EXPECT_EQ(named, host.get()) << "the process was cut loose as it was made";
    EXPECT_EQ(kept, 1u);
  }
  // The second half: whichever of the two is left goes now. If the process outlives the host it
  // must no longer name it, or its own release would reach a host that has gone.
  host = nullptr;
  if (process) {
    bool cut = false;
    ASSERT_EQ(on_loop([&] { cut = process->host() == nullptr; }), 0);
    EXPECT_TRUE(cut) << "the host went without cutting the process loose";
  }
  process = nullptr;
  reactor->stop();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, HostQueuePastItsCap,
    ::testing::Values(PastCapCase{"process_let_go", PastCapStep::kProcessLetGo},
                      PastCapCase{"host_let_go", PastCapStep::kHostLetGo},
                      PastCapCase{"process_made", PastCapStep::kProcessMade}),
    [](const ::testing::TestParamInfo<PastCapCase>& i) { return std::string(i.param.name); });

// The one host a process cannot join is one without a loop: the process is made without a host,
// and says so.
TEST(HostWithoutALoop, AProcessMadeWithItIsCutLooseWithALine) {
  qlg_setlevel(3);
  vexo_test::TempDir dir;
  SubProcessHost::HostContext ctx;
  ctx.dbfile = dir.file("subvm.db");
  // The reactor is null, so the host has no loop on which a process could join.
  SmartPtr<SubProcessHost> host(new SubProcessHost(SmartPtr<qel::qvm::VirtualMachineStub>(), SmartPtr<Reactor>(), ctx));
  Info info;
  info.vmname = "loopless";
  info.vmguid = "qeltest-" + std::to_string(getpid()) + "-loopless";
  info.exepath = QEL_PROCESS_HELPER;
  vexo_test::LogCapture logs;
  SmartPtr<Process> process(new Process(host.get(), info, false, std::function<void(int)>()));
  EXPECT_EQ(process->host(), nullptr);
  EXPECT_TRUE(logs.contains("Process loopless made without its host: the host's loop did not take it (ret=-1)"));
  // From here on it behaves like a process made with a null host: the start answers -1.
  EXPECT_EQ(process->startProcess(), -1);
}

// Liveness by executable name: a copy of the helper named "Worker".
TEST(ProcessExists, MatchesTheExecutablesBaseNameIgnoringCase) {
  vexo_test::TempDir dir;
  std::string worker = dir.file("Worker");
  // A copy under another name, with a capital letter, to test the match against the base name and
  // its case.
  ASSERT_EQ(system(("cp '" QEL_PROCESS_HELPER "' '" + worker + "'").c_str()), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // If the exec fails the child must leave by _exit, or it would go on to run the rest of the
  // tests as a second copy.
  if (pid == 0) {
    setenv("QEL_HELPER_HOLD_MS", "60000", 1);
    execl(worker.c_str(), worker.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Between fork and exec the child still shows this program's command line, so the test waits
  // until the new one is in place.
  ASSERT_TRUE(waitFor([&] { return read_file("/proc/" + std::to_string(pid) + "/cmdline").find("Worker") != std::string::npos; }));
  // Part of the name is enough and case does not matter. "workers" fails below because it is
  // longer than the name it is compared with.
  EXPECT_TRUE(Process::isProcessExists(pid, "work"));
  EXPECT_TRUE(Process::isProcessExists(pid, "WORK"));
  EXPECT_TRUE(Process::isProcessExists(pid, "Worker"));
  EXPECT_FALSE(Process::isProcessExists(pid, "workers"));
  {
    vexo_test::LogCapture logs;
    // An empty name would match any executable, so it is refused with a line of its own.
    EXPECT_FALSE(Process::isProcessExists(pid, ""));
    EXPECT_TRUE(logs.contains("-> false (empty process_name, cannot verify identity)"));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  // Reaps the child. Until then its pid would still exist as a zombie, and the check could not end
  // at ESRCH.
  waitpid(pid, &status, 0);
  {
    vexo_test::LogCapture logs;
    EXPECT_FALSE(Process::isProcessExists(pid, "work"));
    EXPECT_TRUE(logs.contains("-> false (ESRCH)"));
  }
  // 0 is no process: to the kill call it means the caller's own group, which always exists.
  EXPECT_FALSE(Process::isProcessExists(0, "work"));

  // A thread that is not its group's leader.
  std::atomic<long> tid{0};
  std::atomic<bool> done{false};
  std::thread t([&] {
    // On Linux a thread's id can be probed like a pid, so the check has to tell a thread from the
    // leader of its group.
    tid = qel_thread_id();
    while (!done) usleep(1000);
  });
  ASSERT_TRUE(waitFor([&] { return tid.load() != 0; }));
  {
    vexo_test::LogCapture logs;
    EXPECT_FALSE(Process::isProcessExists(static_cast<uint64_t>(tid.load()), "qel_process_child_test"));
    EXPECT_TRUE(logs.contains("-> false (not leader)"));
  }
  done = true;
  t.join();
  // The main thread's id is the pid of this program, so the same kind of name now matches.
  EXPECT_TRUE(Process::isProcessExists(getpid(), "qel_process_child"));
}

}  // namespace
