// The service program run as a real process: its command line (help texts, parser errors, the
// chosen role and its arguments), the interactive worker's standard-input commands and signals,
// a child worker's link to a fake parent (query, configuration, quit, retries, exit codes, its
// marker, its parent's stale socket), a marker that cannot be written, a child dying with its
// parent, a daemon that boots nothing without the machine registry and one that removes the
// stale sockets of its VMs at start. Nothing here binds the qvm listeners' port range.
#include <errno.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/qel_service_test_support.h"
#include "qel/qel_process_marker.h"
#include "support/descriptors.h"
#include "support/sqlite3_cli.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

using service_test::FakeParent;
using service_test::fresh_guid;
using service_test::program;
using vexo_test::ProgramProcess;
using vexo_test::waitFor;

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// ---- command line -------------------------------------------------------------------------

struct CommandLineCase {
  const char* label;
  std::vector<std::string> args;
  int exit_code;
  std::vector<std::string> out_has;  // in this order on standard output
  std::string err_has;
};

TEST(ServiceCommandLine, HelpTextsParserErrorsAndExitCodes) {
  const std::vector<std::string> program_help = {"qel_service_program", "daemon", "Run as background daemon process",
                                                 "console", "Run as console process", "work", "Run as work process",
                                                 "help", "Show help message for a command"};
  std::vector<std::string> unknown = {"Unknown command: bogus\n\n"};
  unknown.insert(unknown.end(), program_help.begin(), program_help.end());
  const CommandLineCase cases[] = {
      {"no arguments", {}, 0, program_help, ""},
      {"help", {"help"}, 0, program_help, ""},
      {"help work",
       {"help", "work"},
       0,
       {"Run as work process", "--vmguid", "Run as child process connected to given GUID pipe", "--vmtype", "VM type",
        "--vmname", "VM name", "--vmpath", "VM path", "--vmport", "VM port", "--pidfile", "Write pid to file",
        "--logsuffix", "Log file name suffix", "--configpath", "Config file path"},
       ""},
      {"help console", {"help", "console"}, 0, {"Run as console process", "--logsuffix", "--configpath"}, ""},
      {"help bogus", {"help", "bogus"}, 0, unknown, ""},
      {"parser help flag", {"--help"}, 0, program_help, ""},
      {"unknown subcommand", {"bogus"}, static_cast<int>(CLI::ExitCodes::RequiredError), {}, "subcommand"},
      {"port out of range", {"work", "--vmport", "70000"}, static_cast<int>(CLI::ExitCodes::ConversionError), {},
       "70000"},
  };
  for (const CommandLineCase& c : cases) {
    SCOPED_TRACE(c.label);
    ProgramProcess p;
    std::vector<std::string> argv = {program()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(p.start(argv));
    EXPECT_EQ(p.wait_exit(), c.exit_code);
    const std::string out = p.out();
    size_t at = 0;
    for (const std::string& text : c.out_has) {
      const size_t found = out.find(text, at);
      EXPECT_NE(found, std::string::npos) << "missing '" << text << "' in:\n" << out;
      if (found != std::string::npos) at = found + text.size();
    }
    if (c.label == std::string("help bogus")) {
      EXPECT_EQ(out.rfind("Unknown command: bogus\n\n", 0), 0u) << out;
    }
    if (!c.err_has.empty()) {
      EXPECT_NE(p.err().find(c.err_has), std::string::npos) << p.err();
      EXPECT_EQ(out, "");
    }
    // Every argument is logged before the parse, the program path included.
    for (size_t i = 0; i < argv.size(); ++i)
      EXPECT_NE(p.err().find("argv[" + std::to_string(i) + "]=" + argv[i]), std::string::npos) << p.err();
  }
}

// "console" runs the daemon role: its unknown arguments become args and the suffix is stored.
// Without the machine registry the host cannot boot; the daemon says so and keeps running until
// the program's own SIGTERM watcher shuts it down.
TEST(ServiceDaemon, ConsoleWithoutRegistryLogsBootFailureAndRunsOn) {
  ProgramProcess p;
  const size_t fds_before = vexo_test::open_descriptor_count();
  ASSERT_TRUE(p.start({program(), "console", "--logsuffix", "a", "p", "q"}, {"QEL_SVC_NO_STUB=1"}));
  ASSERT_TRUE(p.wait_stdout("daemon started ok=0 listen=none args=p,q suffix=a\n")) << p.out() << p.err();
  // Standard error is a pipe of its own: its lines may arrive after the stdout line.
  EXPECT_TRUE(p.wait_stderr("boot vmhost failed")) << p.err();
  EXPECT_EQ(p.err().find("boot vmstorm failed"), std::string::npos);  // the first failure ends the boot
  EXPECT_NE(p.err().find("argv[4]=p"), std::string::npos);
  EXPECT_TRUE(p.running());
  ASSERT_TRUE(p.kill(SIGTERM));
  EXPECT_EQ(p.wait_exit(), 0) << p.err();
  EXPECT_EQ(vexo_test::open_descriptor_count(), fds_before);
}

// A VM of the table that is not started again (stopped on request) keeps no socket: the host's
// start removes the stale socket of its VM from an earlier run that was killed. What is not a
// socket, a socket somebody listens on and a link stay.
TEST(ServiceDaemon, StartRemovesStaleSocketsOfItsVMs) {
  vexo_test::TempDir dir;
  const std::string stale = fresh_guid(), listened = fresh_guid(), plain = fresh_guid(), link = fresh_guid();
  auto bind_socket = [](const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    if (fd >= 0) ::close(fd);  // the file stays, nothing listens
    return ok;
  };
  const std::string stale_target = dir.file("target.sock");
  ASSERT_TRUE(bind_socket("/tmp/" + stale));
  ASSERT_TRUE(bind_socket(stale_target));
  ASSERT_EQ(symlink(stale_target.c_str(), ("/tmp/" + link).c_str()), 0);
  { std::ofstream("/tmp/" + plain) << "not a socket"; }
  FakeParent live(listened);

  std::string sql =
      "CREATE TABLE subvm0 (vmname TEXT PRIMARY KEY, vmtype TEXT, vmpath TEXT, vmaddr TEXT,vmport INTEGER,workdir "
      "TEXT,exepath TEXT, args TEXT,env TEXT,vmguid TEXT,stormaddr TEXT,stormport INTEGER,stormtopic TEXT,delayed "
      "INTEGER,pid INTEGER,starttime BIGINTEGER,endtime BIGINTEGER,extra TEXT,autoadd INTEGER DEFAULT 0,vmstatus "
      "INTEGER DEFAULT 0);";
  int n = 0;
  for (const std::string& guid : {stale, listened, plain, link})
    sql += "INSERT INTO subvm0 (vmname, vmtype, vmguid, vmstatus, autoadd) VALUES ('v" + std::to_string(++n) +
           "', 'echo', '" + guid + "', 1, 0);";
  std::string out;
  ASSERT_TRUE(vexo_test::sqlite3_cli(dir.file("subvm.db"), sql, &out)) << out;

  ProgramProcess p;
  ASSERT_TRUE(p.start({program(), "daemon"}, {"QEL_SVC_WORKDIR=" + dir.path()}));
  ASSERT_TRUE(p.wait_stdout("daemon started ok=1")) << p.err();
  struct stat st;
  EXPECT_TRUE(waitFor([&] { return lstat(("/tmp/" + stale).c_str(), &st) != 0; })) << p.err();
  EXPECT_TRUE(p.wait_stderr("Removed stale socket /tmp/" + stale)) << p.err();
  ASSERT_EQ(lstat(live.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ASSERT_EQ(lstat(("/tmp/" + plain).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ASSERT_EQ(lstat(("/tmp/" + link).c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(lstat(stale_target.c_str(), &st), 0);
  ASSERT_TRUE(p.kill(SIGTERM));
  EXPECT_EQ(p.wait_exit(), 0) << p.err();
  unlink(("/tmp/" + plain).c_str());
  unlink(("/tmp/" + link).c_str());
  unlink(("/tmp/" + stale).c_str());
}

// The daemon writes the PID file a program set; one it cannot write is logged and the daemon runs.
TEST(ServiceDaemon, WritesThePidFileOrLogsWhyNot) {
  vexo_test::TempDir dir;
  for (const std::string& path : {dir.file("daemon.pid"), dir.file("missing/daemon.pid")}) {
    SCOPED_TRACE(path);
    ProgramProcess p;
    ASSERT_TRUE(p.start({program(), "daemon"}, {"QEL_SVC_NO_STUB=1", "QEL_SVC_PIDFILE=" + path}));
    ASSERT_TRUE(p.wait_stdout("daemon started ok=0"));
    std::ifstream f(path);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (path == dir.file("daemon.pid")) {
      EXPECT_EQ(text, std::to_string(p.pid()) + "\n");
      EXPECT_EQ(p.err().find("Could not write PID file"), std::string::npos);
    } else {
      EXPECT_TRUE(p.wait_stderr("Could not write PID file " + path)) << p.err();
    }
    ASSERT_TRUE(p.kill(SIGTERM));
    EXPECT_EQ(p.wait_exit(), 0);
  }
}

// ---- interactive worker -------------------------------------------------------------------

TEST(ServiceInteractiveWorker, OneCommandPerReadStrippedOfBlanks) {
  ProgramProcess p;
  ASSERT_TRUE(p.start({program(), "work"}));
  ASSERT_TRUE(p.wait_stdout("worker started\n")) << p.err();

  ASSERT_TRUE(p.write_stdin("x o\n"));
  ASSERT_TRUE(p.wait_stdout("cmd=[x o]\n"));
  EXPECT_TRUE(p.running());  // neither "x" nor "o"
  EXPECT_EQ(p.err().find("stat: "), std::string::npos);

  ASSERT_TRUE(p.write_stdin(" o \r\n"));
  ASSERT_TRUE(p.wait_stdout("cmd=[o]\n"));
  ASSERT_TRUE(p.wait_stderr("stat: "));
  EXPECT_TRUE(p.wait_stderr(" max:"));  // the block pool's size classes follow the object counters
  EXPECT_TRUE(p.running());

  ASSERT_TRUE(p.write_stdin("x\n"));
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_NE(p.err().find("run loop exit."), std::string::npos);
}

TEST(ServiceInteractiveWorker, HangupInterruptAndTerminateStopIt) {
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    ProgramProcess p;
    ASSERT_TRUE(p.start({program(), "work"}));
    ASSERT_TRUE(p.wait_stdout("worker started\n"));
    ASSERT_TRUE(p.kill(sig));
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
    EXPECT_NE(p.err().find("run loop exit."), std::string::npos);
  }
}

TEST(ServiceInteractiveWorker, OnWorkerStopFalseExitsOne) {
  ProgramProcess p;
  ASSERT_TRUE(p.start({program(), "work"}, {"QEL_SVC_WORKER_STOP=0"}));
  ASSERT_TRUE(p.wait_stdout("worker started\n"));
  ASSERT_TRUE(p.write_stdin("x\n"));
  EXPECT_EQ(p.wait_exit(), 1);
  EXPECT_NE(p.err().find("run loop exit."), std::string::npos);
}

// ---- child worker -------------------------------------------------------------------------

std::vector<std::string> child_args(const std::string& guid, const std::string& name) {
  return {program(), "work", "--vmguid", guid, "--vmtype", "echo", "--vmname", name};
}

qdp_base::qvm_t child_vm(const std::string& guid, const std::string& name, uint16_t port) {
  qdp_base::qvm_t vm;
  vm.vmtype = "echo";
  vm.vmname = name;
  vm.vmguid = guid;
  vm.vmport = port;
  return vm;
}

// The child asks with 64 "QUEFYVM"; a 65 without a port boots its machine and reports nothing;
// 128 stops it, and onWorkerStop decides the exit code; the marker goes with it.
TEST(ServiceChildWorker, QueryBootAndQuit) {
  struct Case {
    const char* worker_stop;
    int exit_code;
  };
  for (const Case& c : {Case{"1", 0}, Case{"0", 1}}) {
    SCOPED_TRACE(c.worker_stop);
    const std::string guid = fresh_guid();
    FakeParent parent(guid);
    ProgramProcess p;
    ASSERT_TRUE(p.start(child_args(guid, "c1"), {std::string("QEL_SVC_WORKER_STOP=") + c.worker_stop}));
    ASSERT_TRUE(parent.accept()) << p.err();
    qvm_test::Packet query;
    ASSERT_TRUE(parent.next(&query));
    EXPECT_EQ(query.head.msgmid, 64);
    EXPECT_NE(query.head.msgseq, 0u);
    std::string text;
    ASSERT_TRUE(service_test::unpack(query.body, text));
    EXPECT_EQ(text, "QUEFYVM");
    EXPECT_TRUE(waitFor([&] { return access(qel::process_marker::markerPath(p.pid()).c_str(), F_OK) == 0; }));

    ASSERT_TRUE(parent.answer_query(query.head.msgseq, child_vm(guid, "c1", 65535)));
    ASSERT_TRUE(p.wait_stdout("echo started c1\n")) << p.err();
    qvm_test::Packet report;
    EXPECT_FALSE(parent.next(&report, 300)) << "unexpected message " << report.head.msgmid;

    ASSERT_TRUE(parent.send_quit());
    EXPECT_EQ(p.wait_exit(), c.exit_code) << p.err();
    const std::string err = p.err();
    EXPECT_NE(err.find("Received quit message from manager."), std::string::npos);
    EXPECT_LT(err.find("Received quit message from manager."), err.find("run loop exit."));
    EXPECT_NE(access(qel::process_marker::markerPath(static_cast<uint64_t>(p.pid() > 0 ? p.pid() : 0)).c_str(), F_OK),
              0);
  }
}

// At its end a child removes its parent's socket when nothing listens on it any more (a parent
// that was killed leaves it behind); a parent that still listens keeps it.
TEST(ServiceChildWorker, RemovesTheSocketOfAParentThatStoppedListening) {
  for (bool parent_listens : {true, false}) {
    SCOPED_TRACE(parent_listens ? "parent listens" : "parent gone");
    const std::string guid = fresh_guid();
    FakeParent parent(guid);
    ProgramProcess p;
    ASSERT_TRUE(p.start(child_args(guid, "c5")));
    ASSERT_TRUE(parent.accept()) << p.err();
    qvm_test::Packet query;
    ASSERT_TRUE(parent.next(&query));
    ASSERT_TRUE(parent.answer_query(query.head.msgseq, child_vm(guid, "c5", 65535)));
    ASSERT_TRUE(p.wait_stdout("echo started c5\n")) << p.err();
    if (!parent_listens) parent.stop_listening();
    ASSERT_TRUE(parent.send_quit());
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
    struct stat st;
    EXPECT_EQ(lstat(parent.path().c_str(), &st) == 0, parent_listens);
  }
}

// No socket yet: the child keeps trying every second and stays up; once the parent listens the
// next attempt reaches it.
TEST(ServiceChildWorker, RetriesAMissingParentSocketAndStaysUp) {
  const std::string guid = fresh_guid();
  ProgramProcess p;
  ASSERT_TRUE(p.start(child_args(guid, "c2")));
  const std::string failure = "PipeConnector::on_connect /tmp/" + guid + " status -2";
  ASSERT_TRUE(waitFor([&] { return p.count_stderr(failure) >= 3; })) << p.err();
  EXPECT_TRUE(p.running());

  FakeParent parent(guid);
  ASSERT_TRUE(parent.accept()) << p.err();
  qvm_test::Packet query;
  ASSERT_TRUE(parent.next(&query));
  EXPECT_EQ(query.head.msgmid, 64);
  // A link that closes is opened again by the next tick.
  const size_t closes = p.count_stderr("SubProcessStream subprocess connection closed");
  parent.close_conn();
  ASSERT_TRUE(waitFor([&] { return p.count_stderr("SubProcessStream subprocess connection closed") > closes; }));
  ASSERT_TRUE(parent.accept()) << p.err();
  ASSERT_TRUE(parent.next(&query));
  EXPECT_EQ(query.head.msgmid, 64);
  ASSERT_TRUE(parent.send_quit());
  EXPECT_EQ(p.wait_exit(), 0);
}

// A socket at the parent's path that another user listens on is refused before any packet: its
// 128 does not stop the child, which goes on trying.
TEST(ServiceChildWorker, RefusesAParentSocketOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another uid";
  const uid_t uid = 40000 + static_cast<uid_t>(getpid() % 20000);
  const std::string guid = fresh_guid();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t planter = fork();
  ASSERT_GE(planter, 0);
  if (planter == 0) {
    ::close(ready[0]);
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
    {
      FakeParent planted(guid);
      if (::write(ready[1], "r", 1) != 1) _exit(3);
      // Every connection gets a quit at once.
      for (int i = 0; i < 30 && planted.accept(30000); ++i) planted.send_quit();
    }
    _exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);

  ProgramProcess p;
  ASSERT_TRUE(p.start(child_args(guid, "c4")));
  const std::string refused = "SubProcess refused host socket of uid=" + std::to_string(uid);
  EXPECT_TRUE(waitFor([&] { return p.count_stderr(refused) >= 2; })) << p.err();
  EXPECT_TRUE(p.running());
  EXPECT_EQ(p.err().find("Received quit message from manager."), std::string::npos);
  ::kill(planter, SIGKILL);
  int status = 0;
  waitpid(planter, &status, 0);
  ::unlink(("/tmp/" + guid).c_str());
}

// A stand-alone named worker boots its machine from the command line under a fresh GUID, keeps
// trying the parent socket of that GUID, and watches no signal: SIGTERM ends it by default.
TEST(ServiceNamedWorker, BootsFromTheCommandLineAndWatchesNoSignal) {
  ProgramProcess p;
  ASSERT_TRUE(p.start({program(), "work", "--vmtype", "echo", "--vmname", "s1"}));
  ASSERT_TRUE(p.wait_stdout("echo started s1\n")) << p.err();
  EXPECT_TRUE(waitFor([&] { return access(qel::process_marker::markerPath(p.pid()).c_str(), F_OK) == 0; }));
  EXPECT_TRUE(waitFor([&] { return p.count_stderr("PipeConnector::on_connect /tmp/") >= 2; })) << p.err();
  ASSERT_TRUE(p.kill(SIGTERM));
  EXPECT_EQ(p.wait_exit(), 128 + SIGTERM);
}

// The kernel ends a hosted worker when the process that spawned it dies.
TEST(ServiceChildWorker, DiesWithItsParent) {
  const std::string guid = fresh_guid();
  std::string cmd;
  for (const std::string& a : child_args(guid, "c3")) cmd += "'" + a + "' ";
  ProgramProcess shell;
  ASSERT_TRUE(shell.start({"/bin/sh", "-c", cmd + "& echo pid=$!; wait"}));
  std::string pid_text;
  ASSERT_TRUE(shell.wait_stdout_match("^pid=([0-9]+)", &pid_text));
  ASSERT_TRUE(shell.wait_stdout("worker started\n")) << shell.err();
  const pid_t worker = static_cast<pid_t>(std::stol(pid_text));
  EXPECT_FALSE(process_gone(worker));
  ASSERT_TRUE(shell.kill(SIGKILL));
  EXPECT_EQ(shell.wait_exit(), 128 + SIGKILL);
  EXPECT_TRUE(waitFor([&] { return process_gone(worker); }));
  ::kill(worker, SIGKILL);  // never outlive the test, whatever happened
}

// A marker directory that belongs to someone else: the worker does not run (exit 1).
TEST(ServiceChildWorker, UnwritableMarkerEndsTheWorker) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the worker as another uid";
  uid_t uid = 0;
  std::string dir;
  for (uid_t candidate = 40000 + static_cast<uid_t>(getpid() % 20000);; ++candidate) {
    dir = "/tmp/qel-" + std::to_string(candidate);
    if (getpwuid(candidate) == nullptr && access(("/run/user/" + std::to_string(candidate)).c_str(), F_OK) != 0 &&
        access(dir.c_str(), F_OK) != 0) {
      uid = candidate;
      break;
    }
  }
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);  // owned by root, not by the worker's uid
  ProgramProcess p;
  ASSERT_TRUE(p.start(child_args(fresh_guid(), "m1"), {}, uid));
  EXPECT_EQ(p.wait_exit(), 1) << p.err();
  EXPECT_NE(p.err().find("write process marker failed for m1"), std::string::npos) << p.err();
  EXPECT_NE(p.err().find("service worker onReactorStart/startLoop failed"), std::string::npos);
  EXPECT_NE(p.err().find("run loop exit."), std::string::npos);
  EXPECT_EQ(p.out().find("worker started"), std::string::npos);
  rmdir(dir.c_str());
}

}  // namespace
