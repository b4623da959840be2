// The "vmhost" machine on a real reactor, spawning this test program as its VMs: the child
// protocol against a raw local-socket peer (exact bytes), start-time restoring, delayed starts
// and restarts through a clock seam, the VM commands, watched external programs, log forwarding
// to a real Storm broker, a peer of another user, what is removed at a VM's socket path and
// what stays, and descriptors, zombies, sockets and markers over many create/delete cycles.
//
// Given "work" this program is a VM: it connects to its host's socket, asks for its descriptor
// (64), reports it with vmport 4321 (66) and ends on "QUIT" (128). QEL_TEST_MODE=silent keeps it
// from connecting; QEL_TEST_EXIT=N ends it with N once its report was answered;
// QEL_TEST_STUBBORN=1 makes it ignore SIGTERM and "QUIT"; QEL_TEST_MARKER_MS=N makes it rewrite
// its own marker over and over instead, each write slowed by N ms. Given "idle" it only waits.
// Either ends after 60 s at the latest and dies with the test.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "libqel/core/qel_handler_internal.h"
#include "libqel/core/qel_process_internal.h"
#include "libqel/core/qel_subprocess_internal.h"
#include "qel/qdp_storm.h"
#include "qel/qel_counter.h"
#include "qel/qel_error.h"
#include "qel/qel_filesystem.h"
#include "qel/qel_log.h"
#include "qel/qel_process_marker.h"
#include "qel/qel_subprocess.h"
#include "qel/qel_task.h"
#include "qel/qel_time.h"
#include "qel/qel_timer.h"
#include "qvm/qvm_test_support.h"
#include "support/descriptors.h"
#include "support/elapsed.h"
#include "support/log_capture.h"
#include "support/sqlite3_cli.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

using vexo_test::child_processes;
using vexo_test::zombie_children;

using qel::Any;
using qel::Process;
using qel::Reactor;
using qel::RefBlock;
using qel::SmartPtr;
using qel::SubProcessHost;
using vexo_test::LogCapture;
using vexo_test::waitFor;
using qvm_test::make_packet;
using qvm_test::Packet;

// ---- the child side ----

void die_with_parent() {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  alarm(60);
}

int run_work(int argc, char** argv) {
  die_with_parent();
  std::string guid, vmname;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--vmguid") guid = argv[i + 1];
    if (std::string(argv[i]) == "--vmname") vmname = argv[i + 1];
  }
  const char* mode = getenv("QEL_TEST_MODE");
  const bool stubborn = getenv("QEL_TEST_STUBBORN") != nullptr;
  if (stubborn) signal(SIGTERM, SIG_IGN);
  if (const char* pause_text = getenv("QEL_TEST_MARKER_MS")) {
    // A hosted worker rewrites its marker as it starts; here it never stops doing so, so that
    // the host looks at the marker while it is being rewritten whenever it looks.
    static int pause_ms = atoi(pause_text);
    qel::process_marker_detail::write_pause.store([] { qel_msleep(pause_ms); });
    for (;;) qel::process_marker::writeNameMarker(static_cast<uint64_t>(getpid()), vmname);
  }
  if (mode != nullptr && std::string(mode) == "silent") {
    for (;;) pause();
  }
  const char* exit_text = getenv("QEL_TEST_EXIT");
  SmartPtr<Reactor> reactor(new Reactor("work"));
  reactor->start(false);
  SmartPtr<qel::SubProcess> link(new qel::SubProcess(reactor));
  auto stream_of = [](qel::SubProcess* l) { return dynamic_cast<qel::qdp::qdp_stream*>(l->getStreamPtr().get()); };
  link->connectProcess(
      guid,
      [stream_of](qel::SubProcess* l) {
        stream_of(l)->requestArgs(64, 5000, Any(0), QEL_COMPRESS_NONE, 32, std::string("QUEFYVM"));
      },
      [](qel::SubProcess*) { _exit(3); },
      [stream_of, stubborn, exit_text](qel::SubProcess* l, const qel::qdp::qdp_head& head, const RefBlock& whole,
                                       const Any&) {
        const uint8_t* body = whole.rd_ptr() + qel::qdp::QDP_HEADLEN;
        const int length = static_cast<int>(whole.length()) - qel::qdp::QDP_HEADLEN;
        if (head.msgmid == 65) {
          qdp_base::qvm_t vm;
          qel::qdp::qds_unpack_multi(body, length, nullptr, true, vm);
          vm.vmport = 4321;
          stream_of(l)->requestArgs(66, 3000, Any(0), QEL_COMPRESS_NONE, 32, vm);
        } else if (head.msgmid == 67 && exit_text != nullptr) {
          _exit(atoi(exit_text));
        } else if (head.msgmid == 128 && !stubborn) {
          _exit(0);
        }
      });
  for (;;) pause();
}

// ---- helpers ----

// A raw client of a local socket: writes bytes and reads with bounded waits.
class UnixPeer {
 public:
  ~UnixPeer() { close(); }
  bool connect(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  bool send(const std::string& bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size(); }
  bool read_at_least(size_t n, std::string* out, int timeout_ms) {
    uint64_t end = qel_tick() + timeout_ms;
    while (out->size() < n) {
      int left = static_cast<int>(end - qel_tick());
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) return false;
      char buf[4096];
      ssize_t r = ::recv(fd_, buf, sizeof(buf), 0);
      if (r <= 0) return false;
      out->append(buf, static_cast<size_t>(r));
    }
    return true;
  }
  // True when the host closed the connection within timeout_ms (nothing else arriving).
  bool closed_by_peer(int timeout_ms, std::string* got) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[256];
    ssize_t r = ::recv(fd_, buf, sizeof(buf), 0);
    if (r > 0) got->append(buf, static_cast<size_t>(r));
    // A close with our bytes unread resets the connection.
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }
  bool next(Packet* out, int timeout_ms = 10000) { return qvm_test::next_packet(*this, buf_, out, timeout_ms); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

template <class... V>
std::string pack(const V&... values) {
  int n = qel::qdp::qds_pack_multi(nullptr, 0, nullptr, true, values...);
  std::string out(static_cast<size_t>(n), '\0');
  if (n > 0) qel::qdp::qds_pack_multi(reinterpret_cast<uint8_t*>(&out[0]), n, nullptr, true, values...);
  return out;
}

RefBlock block_of(const std::string& bytes) { return qvm_test::text_block(bytes, 0); }

struct Reply {
  int ret = -100;
  int code = -100;
  std::string body;
  int calls = 0;
};

qdp_base::nspair_t env(const std::string& name, const std::string& value) {
  qdp_base::nspair_t p;
  p.name = name;
  p.value = value;
  return p;
}

// Objects of a counted class alive now.
long live(const char* name);

bool pid_gone(uint32_t pid) { return pid == 0 || (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH); }

// True while pid is a child of this process that was not waited for, running or exited (looked
// at without reaping it).
bool unreaped_child(pid_t pid) {
  siginfo_t info;
  memset(&info, 0, sizeof(info));
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// The decimal number that follows prefix in the first captured line holding it, or 0.
long number_after(const LogCapture& log, const std::string& prefix) {
  for (const std::string& line : log.lines()) {
    const size_t at = line.find(prefix);
    if (at != std::string::npos) return std::strtol(line.c_str() + at + prefix.size(), nullptr, 10);
  }
  return 0;
}

// While it lives, this process's marker directory cannot be used: the real uid, which names the
// directory, becomes one whose directory does not exist (the effective uid stays root), and a
// plain file takes that directory's place. REQUIRES: root.
class UnusableMarkerDir {
 public:
  UnusableMarkerDir() {
    for (uid_t candidate = 40000 + static_cast<uid_t>(getpid() % 20000);; ++candidate) {
      path_ = "/tmp/qel-" + std::to_string(candidate);
      if (access(("/run/user/" + std::to_string(candidate)).c_str(), F_OK) != 0 && access(path_.c_str(), F_OK) != 0) {
        uid_ = candidate;
        break;
      }
    }
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return;
    close(fd);
    active_ = setresuid(uid_, static_cast<uid_t>(-1), static_cast<uid_t>(-1)) == 0;
  }
  ~UnusableMarkerDir() {
    if (active_) setresuid(0, static_cast<uid_t>(-1), static_cast<uid_t>(-1));
    unlink(path_.c_str());
  }
  bool active() const { return active_; }
  const std::string& path() const { return path_; }

 private:
  uid_t uid_ = 0;
  std::string path_;
  bool active_ = false;
};

// ---- the fixture: a host on its own reactor, a temp database, a movable clock ----

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qlg_setlevel(0);
    reactor_ = new Reactor("vmhost-test");
    ASSERT_EQ(reactor_->start(false), 0);
    ASSERT_TRUE(waitFor([this] { return reactor_->thread_id() != 0; }));
    ctx_.dbfile = dir_.file("subvm.db");
    // Each test's VMs run silent unless the test says otherwise.
    setenv("QEL_TEST_MODE", "normal", 1);
    unsetenv("QEL_TEST_EXIT");
    unsetenv("QEL_TEST_STUBBORN");
  }
  void TearDown() override {
    if (host_) {
      std::vector<std::string> names;
      std::vector<uint32_t> pids;
      std::vector<SmartPtr<Process>> processes;
      on_reactor([&] {
        for (auto& e : host_->queryAllSubProcess()) {
          names.push_back(e.first);
          pids.push_back(e.second->pid());
          processes.push_back(e.second);
        }
        return 0;
      });
      for (uint32_t pid : pids)
        if (pid) kill(static_cast<pid_t>(pid), SIGKILL);
      for (const std::string& n : names) host_->stopSubProcess(n);
      for (uint32_t pid : pids) EXPECT_TRUE(waitFor([pid] { return pid_gone(pid); }));
      // The children of VMs that the test deleted are in no table and may still be ending: they
      // must be gone while the loop runs, since nothing reaps them once it has ended.
      EXPECT_TRUE(waitFor([] { return child_processes() == 0; })) << child_processes() << " children left";
      // Every child's socket closed before the loop ends, so that no link outlives it.
      EXPECT_TRUE(waitFor([&] {
        return on_reactor([&] {
                 for (auto& p : processes)
                   if (p->isRunning()) return 0;
                 return 1;
               }) == 1;
      }));
      processes.clear();
      host_ = nullptr;
    }
    if (reactor_) reactor_->stop();
    unsetenv("QEL_TEST_MODE");
  }

  void make_host() {
    host_ = new SubProcessHost(SmartPtr<qel::qvm::VirtualMachineStub>(), reactor_, ctx_);
    on_reactor([this] {
      host_->impl()->now_us_ = [this] { return qel_timestamp_now() + offset_us_.load(); };
      // Frozen but for the test's steps: announcement ages are exact.
      const uint64_t base = static_cast<uint64_t>(qel_tick());
      host_->impl()->tick_ms_ = [this, base] { return base + offset_us_.load() / 1000; };
      return 0;
    });
  }
  void start_host() {
    make_host();
    ASSERT_EQ(host_->start(), 0);
  }
  void advance_seconds(int64_t s) { offset_us_ += s * 1000000; }

  template <class F>
  int on_reactor(F f) {
    int result = -1;
    EXPECT_EQ(reactor_->delegate(true, "test", [&] { result = f(); }), 0);
    return result;
  }

  // A command's answer as the reactor thread gives it.
  struct Answer {
    std::mutex lock;
    Reply reply;  // under lock
    std::chrono::steady_clock::time_point at;  // under lock: when it came
    int calls() {
      std::lock_guard<std::mutex> guard(lock);
      return reply.calls;
    }
  };
  // Sends the command; its answer comes later when it has a grace to wait.
  template <class... V>
  std::shared_ptr<Answer> send(const std::string& method, const V&... values) {
    auto answer = std::make_shared<Answer>();
    RefBlock body = block_of(pack(values...));
    const int ret = host_->call_dblock(7, method, body, 0, [answer](int code, RefBlock&& b) {
      std::lock_guard<std::mutex> guard(answer->lock);
      answer->reply.code = code;
      answer->reply.body.assign(reinterpret_cast<const char*>(b.rd_ptr()), b.length());
      answer->at = std::chrono::steady_clock::now();
      ++answer->reply.calls;
    });
    std::lock_guard<std::mutex> guard(answer->lock);
    answer->reply.ret = ret;
    return answer;
  }
  // Sends the command and waits for its answer: a stop of a running child answers after its
  // grace; a refusal (a negative result) has been answered, if at all, before the return.
  template <class... V>
  Reply call(const std::string& method, const V&... values) {
    std::shared_ptr<Answer> answer = send(method, values...);
    bool refused;
    {
      std::lock_guard<std::mutex> guard(answer->lock);
      refused = answer->reply.ret < 0;
    }
    if (!refused) {
      EXPECT_TRUE(waitFor([&] { return answer->calls() > 0; })) << method << " not answered";
    }
    std::lock_guard<std::mutex> guard(answer->lock);
    return answer->reply;
  }

  Process::ProcessInfo info(const std::string& name) {
    Process::ProcessInfo copy;
    on_reactor([&] {
      SmartPtr<Process> p;
      if (host_->querySubProcess(name, p) == 0) copy = p->processInfo();
      return 0;
    });
    return copy;
  }
  bool managed(const std::string& name) {
    SmartPtr<Process> p;
    return host_->querySubProcess(name, p) == 0;
  }
  bool connected(const std::string& name) {
    return on_reactor([&] {
             SmartPtr<Process> p;
             return host_->querySubProcess(name, p) == 0 && p->isRunning() ? 1 : 0;
           }) == 1;
  }
  std::vector<Process::ProcessInfo> rows() {
    std::vector<Process::ProcessInfo> out;
    on_reactor([&] { return host_->impl()->_instanceQueryAll(out); });
    return out;
  }
  // Writes a row as a former run of the host left it.
  void put_row(const std::string& name, uint32_t autoadd, uint32_t vmstatus) {
    SmartPtr<SubProcessHost> writer(new SubProcessHost(SmartPtr<qel::qvm::VirtualMachineStub>(), SmartPtr<Reactor>(), ctx_));
    ASSERT_EQ(writer->impl()->_createDatabase(), 0);
    Process::ProcessInfo row;
    row.vmname = name;
    row.vmtype = "t";
    row.vmguid = "qelhosttest-" + std::to_string(getpid()) + "-" + name;
    row.autoadd = autoadd;
    row.vmstatus = vmstatus;
    ASSERT_EQ(writer->impl()->_instanceUpsert(row, true), 0);
  }

  vexo_test::TempDir dir_;
  SmartPtr<Reactor> reactor_;
  SubProcessHost::HostContext ctx_;
  SmartPtr<SubProcessHost> host_;
  std::atomic<int64_t> offset_us_{0};
};

// ---- the child protocol against a raw peer ----

class HostProtocol : public HostTest {
 protected:
  // A managed VM whose child stays silent, so that the raw peer is its socket's one connection.
  void SetUp() override {
    HostTest::SetUp();
    setenv("QEL_TEST_MODE", "silent", 1);
    ctx_.oncommand = nullptr;
  }
  void TearDown() override {
    peer_.close();
    HostTest::TearDown();
  }
  void open_vm() {
    start_host();
    Reply r = call("newVM", std::string("t"), std::string("vm1"));
    ASSERT_EQ(r.code, 1);
    vm_ = info("vm1");
    ASSERT_TRUE(peer_.connect(qel::_toPipeName(vm_.vmguid)));
    ASSERT_TRUE(waitFor([this] { return connected("vm1"); }));
  }
  Packet exchange(uint16_t id, uint32_t seq, const std::string& body) {
    Packet p;
    EXPECT_TRUE(peer_.send(make_packet(id, seq, body)));
    EXPECT_TRUE(peer_.next(&p));
    return p;
  }

  Process::ProcessInfo vm_;
  UnixPeer peer_;
};

TEST_F(HostProtocol, DescriptorPingAndUnknownRegistrationsAnswerExactly) {
  open_vm();
  vm_ = info("vm1");
  Packet p = exchange(64, 0x222, "QUEFYVM");
  EXPECT_EQ(p.raw, make_packet(65, 0x222, pack(static_cast<const qdp_base::qvm_t&>(vm_), RefBlock())));
  EXPECT_EQ(vm_.vmstatus & 2u, 2u);

  p = exchange(68, 0x224, "anything");
  EXPECT_EQ(p.raw, make_packet(69, 0x224, pack(0)));

  // A registration whose body lacks the pid and flag gets the decode error; nothing registers.
  qdp_base::qvm_t ext;
  ext.vmname = "ext";
  p = exchange(70, 0x226, pack(ext));
  int code = 0;
  ASSERT_GE(qel::qdp::qds_unpack_multi(reinterpret_cast<const uint8_t*>(p.body.data()), (int)p.body.size(), nullptr,
                                       true, code), 0);
  EXPECT_LT(code, 0);
  EXPECT_EQ(p.head.msgmid, 71);
  EXPECT_FALSE(managed("ext"));

  p = exchange(72, 0x228, pack(std::string("nobody")));
  EXPECT_EQ(p.raw, make_packet(73, 0x228, pack(static_cast<int>(QEL_ERR_NOT_FOUND))));
}

TEST_F(HostProtocol, ReportsStoreAndPublishOnlyChangesAndAlwaysApplyTheLimit) {
  LogCapture log;
  open_vm();
  vm_ = info("vm1");
  qdp_base::qvm_t same = vm_;
  same.env = {env("maxInstanceCount", "1")};
  Packet p = exchange(66, 0x230, pack(same));
  EXPECT_EQ(p.raw, make_packet(67, 0x230, pack(0)));
  EXPECT_EQ(log.count("update: vm1"), 0u);
  // The limit of one "t" is reached by vm1 itself.
  EXPECT_EQ(call("newVM", std::string("t"), std::string("vm2")).code, QEL_ERR_OVERFLOW);

  qdp_base::qvm_t changed = vm_;
  changed.vmport = 777;
  changed.vmguid = "another";
  p = exchange(66, 0x232, pack(changed));
  EXPECT_EQ(p.raw, make_packet(67, 0x232, pack(0)));
  EXPECT_TRUE(log.contains("assertion failed for 'qvm_info.vmguid == pimpl_->process_info_.vmguid'"));
  EXPECT_TRUE(log.contains("vmport update: vm1 guid:another port: 777"));
  EXPECT_EQ(info("vm1").vmport, 777);
  bool stored = false;
  for (auto& row : rows()) stored |= row.vmname == "vm1" && row.vmport == 777;
  EXPECT_TRUE(stored);

  // A report that does not decode changes nothing and is answered with the decode error.
  p = exchange(66, 0x234, std::string("\x7f\x7f\x7f", 3));
  EXPECT_EQ(p.head.msgmid, 67);
  EXPECT_NE(p.raw, make_packet(67, 0x234, pack(0)));
  EXPECT_EQ(info("vm1").vmport, 777);
  EXPECT_EQ(info("vm1").vmguid, vm_.vmguid);
}

TEST_F(HostProtocol, UnknownIdsGoToTheHookOrOneLogLineAndQuitLeavesNoPendingEntry) {
  LogCapture log;
  open_vm();
  EXPECT_TRUE(peer_.send(make_packet(100, 0x240, "abc")));
  EXPECT_TRUE(waitFor([&] { return log.contains("Unknow Command|100|3|"); }));
  std::string got;
  EXPECT_FALSE(peer_.closed_by_peer(300, &got));
  EXPECT_TRUE(got.empty());

  // "QUIT" goes out with sequence 0 and no time-out: no answer is awaited.
  on_reactor([&] {
    SmartPtr<Process> p;
    host_->querySubProcess("vm1", p);
    return p->requestArgs(128, 0, Any(0), QEL_COMPRESS_NONE, 32, std::string("QUIT"));
  });
  Packet p;
  ASSERT_TRUE(peer_.next(&p));
  EXPECT_EQ(p.head.msgmid, 128);
  EXPECT_EQ(p.body, pack(std::string("QUIT")));
  // Unanswered, it never times out on the host: the link stays and no failed answer is logged.
  std::string more;
  EXPECT_FALSE(peer_.closed_by_peer(300, &more));
  EXPECT_TRUE(connected("vm1"));
}

TEST_F(HostProtocol, TheHookReceivesUnknownRequestsAndNothingIsLogged) {
  std::atomic<int> hooked{0};
  std::string hooked_body;
  start_host();
  host_ = nullptr;
  ctx_.oncommand = [&](const SmartPtr<Process>&, const qel::qdp::qdp_head& head, const RefBlock& body, const Any&) {
    hooked_body.assign(reinterpret_cast<const char*>(body.rd_ptr()), body.length());
    hooked = head.msgmid;
  };
  LogCapture log;
  open_vm();
  EXPECT_TRUE(peer_.send(make_packet(100, 0x250, "xyz")));
  EXPECT_TRUE(waitFor([&] { return hooked.load() == 100; }));
  EXPECT_EQ(hooked_body, "xyz");
  EXPECT_FALSE(log.contains("Unknow Command"));
}

TEST_F(HostProtocol, ASecondConnectionIsClosedAndTheFirstKeepsItsLink) {
  LogCapture log;
  open_vm();
  UnixPeer second;
  ASSERT_TRUE(second.connect(qel::_toPipeName(vm_.vmguid)));
  std::string got;
  EXPECT_TRUE(second.closed_by_peer(10000, &got));
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(log.contains("Process vm1 refused a second connection on its socket"));
  Packet p = exchange(68, 0x260, "");
  EXPECT_EQ(p.raw, make_packet(69, 0x260, pack(0)));
}

TEST_F(HostProtocol, APeerOfAnotherUserGetsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  open_vm();
  peer_.close();
  ASSERT_TRUE(waitFor([this] { return !connected("vm1"); }));
  // Opened to all, so that the other user can connect at all.
  std::string path = qel::_toPipeName(vm_.vmguid);
  ASSERT_EQ(chmod(path.c_str(), 0777), 0);
  // The peer, a forked copy of this test turned into user 65534, sends a ping and reports how
  // many bytes came back before the host closed (-1: no close within 10 s).
  const std::string ping = make_packet(68, 0x270, "");
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  if (child == 0) {
    long n = -2;
    if (setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0) {
      UnixPeer other;
      n = -3;
      if (other.connect(path)) {
        // The host may already have closed: a refused send is a closed link too.
        std::string got;
        if (!other.send(ping)) n = 0;
        else n = other.closed_by_peer(10000, &got) ? static_cast<long>(got.size()) : -1;
      }
    }
    ssize_t w = write(report[1], &n, sizeof(n));
    _exit(w == sizeof(n) ? 0 : 1);
  }
  close(report[1]);
  long n = -4;
  ASSERT_EQ(read(report[0], &n, sizeof(n)), (ssize_t)sizeof(n));
  close(report[0]);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(connected("vm1"));
}

// ---- start: restoring rows and the auto-create list ----

TEST_F(HostTest, StartDeletesUnlistedRowsKeepsStoppedOnesAndStartsInNameOrder) {
  setenv("QEL_TEST_MODE", "silent", 1);
  put_row("old-auto", 1, 0);
  put_row("kept-stopped", 0, 1);
  put_row("b-restored", 0, 0);
  qdp_base::qvm_t listed;
  listed.vmname = "a-listed";
  listed.vmtype = "auto";
  make_host();
  host_->addAutoCreateProcess(listed);
  std::vector<std::string> vetted;
  on_reactor([&] {
    host_->impl()->context_.onrestore = [&](const SmartPtr<Process>& p) {
      vetted.push_back(p->processInfo().vmname);
      return 0;
    };
    return 0;
  });
  ASSERT_EQ(host_->start(), 0);
  // Rows in table order, then the remaining auto-create entries.
  EXPECT_EQ(vetted, (std::vector<std::string>{"kept-stopped", "b-restored", "a-listed"}));
  EXPECT_FALSE(managed("old-auto"));
  EXPECT_TRUE(managed("kept-stopped"));
  EXPECT_EQ(info("kept-stopped").pid, 0u);
  EXPECT_NE(info("b-restored").pid, 0u);
  EXPECT_NE(info("a-listed").pid, 0u);
  EXPECT_EQ(info("a-listed").autoadd, 1u);
  std::vector<std::string> names;
  for (auto& r : rows()) names.push_back(r.vmname);
  EXPECT_EQ(std::count(names.begin(), names.end(), "old-auto"), 0);
}

TEST_F(HostTest, ARestoreHookRefusingEverythingDeletesEveryRowAndStartsNothing) {
  put_row("one", 0, 0);
  put_row("two", 0, 0);
  ctx_.onrestore = [](const SmartPtr<Process>&) { return -1; };
  start_host();
  EXPECT_FALSE(managed("one"));
  EXPECT_FALSE(managed("two"));
  EXPECT_TRUE(rows().empty());
}

// ---- exits, delays and restarts ----

struct DelayCase {
  uint32_t delayed;
  int64_t early;  // seconds after the exit: still waiting
};

class HostDelay : public HostTest, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(HostDelay, AnExitedVmStartsAgainOnlyOnceItsDelayPassed) {
  const DelayCase c = GetParam();
  LogCapture log;
  setenv("QEL_TEST_EXIT", "5", 1);
  start_host();
  qdp_base::qvm_t vm;
  vm.vmname = "d";
  SmartPtr<Process> p = host_->createSubProcess(vm, false, RefBlock());
  p->processInfo().delayed = c.delayed;
  ASSERT_EQ(host_->invoke(p), 0);
  // The first start is immediate (no earlier end); the child exits with 5 after its report.
  ASSERT_TRUE(waitFor([&] { return log.contains("SubProcessHost restart subprocess d after exit code 5"); }));
  unsetenv("QEL_TEST_EXIT");
  setenv("QEL_TEST_MODE", "silent", 1);
  // The line names the seconds still to wait: the delay, or less when a second passed meanwhile.
  const std::string prefix = "SubProcess d delayed start, will start after ";
  ASSERT_TRUE(waitFor([&] { return log.contains(prefix); }));  // logged just after the restart line
  long named = -1;
  for (const std::string& line : log.lines()) {
    const size_t at = line.find(prefix);
    if (at != std::string::npos) named = std::strtol(line.c_str() + at + prefix.size(), nullptr, 10);
  }
  EXPECT_LE(named, static_cast<long>(c.delayed));
  EXPECT_GE(named, static_cast<long>(c.delayed) - 2);
  advance_seconds(c.early);
  host_->checkDelayedStart();
  EXPECT_EQ(info("d").pid, 0u);
  advance_seconds(c.delayed - c.early);
  ASSERT_TRUE(waitFor([&] { return info("d").pid != 0; }));
}

INSTANTIATE_TEST_SUITE_P(Delays, HostDelay, ::testing::Values(DelayCase{10, 9}, DelayCase{5000, 4999}));

TEST_F(HostTest, ARestartWhoseOldChildStaysIsAbandonedAfterThirtySeconds) {
  LogCapture log;
  setenv("QEL_TEST_STUBBORN", "1", 1);
  start_host();
  ASSERT_EQ(call("newVM", std::string("t"), std::string("s")).code, 1);
  ASSERT_TRUE(waitFor([&] { return connected("s"); }));
  Reply r = call("restartVM", std::string("s"));
  EXPECT_EQ(r.code, 1);
  advance_seconds(29);
  host_->checkDelayedStart();
  EXPECT_FALSE(log.contains("aborted"));
  advance_seconds(2);
  host_->checkDelayedStart();
  EXPECT_TRUE(log.contains("SubProcessHost restart subprocess s aborted: old process still alive after"));
  EXPECT_TRUE(on_reactor([this] { return (int)host_->impl()->delayed_.size(); }) == 0);
}

// ---- stops: the grace between "QUIT" and SIGTERM, and a child that outlives its stop ----

// A child that ignores "QUIT" and SIGTERM outlives its stopVM, whose row says pid 0; the host
// still holds it: a restartVM of the VM waits for it to go, as for any old child, and the host's
// stop ends it like any other child (SIGKILL 3 s after SIGTERM), reaped before the stop returns.
TEST_F(HostTest, AChildThatOutlivesStopVmIsEndedByTheHostsStop) {
  LogCapture log;
  setenv("QEL_TEST_STUBBORN", "1", 1);
  start_host();
  ASSERT_EQ(call("newVM", std::string("t"), std::string("s")).code, 1);
  ASSERT_TRUE(waitFor([&] { return connected("s"); }));
  const pid_t pid = static_cast<pid_t>(info("s").pid);
  ASSERT_EQ(call("stopVM", std::string("s")).code, 1);
  EXPECT_EQ(info("s").pid, 0u);
  EXPECT_FALSE(pid_gone(static_cast<uint32_t>(pid)));

  EXPECT_EQ(call("restartVM", std::string("s")).code, 1);
  advance_seconds(31);
  host_->checkDelayedStart();
  EXPECT_TRUE(log.contains("SubProcessHost restart subprocess s aborted: old process still alive after"));

  const vexo_test::Clock::time_point begun = vexo_test::Clock::now();
  host_->stop();
  const long took_ms = vexo_test::ms_between(begun, vexo_test::Clock::now());
  EXPECT_TRUE(pid_gone(static_cast<uint32_t>(pid)));
  EXPECT_FALSE(unreaped_child(pid));
  EXPECT_LT(took_ms, 5000);  // 200 ms, 3 s, SIGKILL: not a stop that gives up after 6 s
}

// A child that ignores "QUIT" and SIGTERM also outlives the removal of its VM, by the deleteVM
// command or by the program's stopSubProcess: the VM leaves the tables, but the host still holds
// the child, and its stop ends and reaps it like any other child.
struct RemovalCase {
  const char* how;
  bool command;  // deleteVM, else stopSubProcess
};

class HostRemoval : public HostTest, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(HostRemoval, AChildThatOutlivesItsVmsRemovalIsEndedByTheHostsStop) {
  setenv("QEL_TEST_STUBBORN", "1", 1);
  start_host();
  ASSERT_EQ(call("newVM", std::string("t"), std::string("s")).code, 1);
  ASSERT_TRUE(waitFor([&] { return connected("s"); }));
  const pid_t pid = static_cast<pid_t>(info("s").pid);
  if (GetParam().command) {
    ASSERT_EQ(call("deleteVM", std::string("s")).code, 1);
  } else {
    ASSERT_EQ(host_->stopSubProcess("s"), 0);
  }
  SmartPtr<Process> gone;
  EXPECT_EQ(host_->querySubProcess("s", gone), -1);
  EXPECT_FALSE(pid_gone(static_cast<uint32_t>(pid)));

  const vexo_test::Clock::time_point begun = vexo_test::Clock::now();
  host_->stop();
  const long took_ms = vexo_test::ms_between(begun, vexo_test::Clock::now());
  EXPECT_TRUE(pid_gone(static_cast<uint32_t>(pid)));
  EXPECT_FALSE(unreaped_child(pid));
  EXPECT_LT(took_ms, 5000);  // 200 ms, 3 s, SIGKILL
}

INSTANTIATE_TEST_SUITE_P(Removals, HostRemoval,
                         ::testing::Values(RemovalCase{"deleteVM", true}, RemovalCase{"stopSubProcess", false}),
                         [](const ::testing::TestParamInfo<RemovalCase>& i) { return std::string(i.param.how); });

// The end of a deleted VM's child is no exit of the VM made under its name since: that one is
// neither restarted nor recorded for it.
TEST_F(HostTest, TheEndOfADeletedVmsChildLeavesTheVmMadeSinceAlone) {
  LogCapture log;
  setenv("QEL_TEST_STUBBORN", "1", 1);
  start_host();
  ASSERT_EQ(call("newVM", std::string("t"), std::string("s")).code, 1);
  ASSERT_TRUE(waitFor([&] { return connected("s"); }));
  const pid_t old_pid = static_cast<pid_t>(info("s").pid);
  ASSERT_EQ(call("deleteVM", std::string("s")).code, 1);
  ASSERT_EQ(call("newVM", std::string("t"), std::string("s")).code, 1);
  ASSERT_TRUE(waitFor([&] { return connected("s"); }));
  const uint32_t new_pid = info("s").pid;
  ASSERT_NE(new_pid, static_cast<uint32_t>(old_pid));

  ASSERT_EQ(kill(old_pid, SIGKILL), 0);
  EXPECT_TRUE(waitFor([&] { return log.contains("SubProcessHost ignore exit from unmanaged subprocess s code 137"); }));
  EXPECT_FALSE(log.contains("SubProcessHost restart subprocess s after exit"));
  EXPECT_EQ(info("s").pid, new_pid);
  EXPECT_TRUE(connected("s"));
}

// The grace is a timer on the host's reactor: while five VMs are stopped one after another (the
// commands sent at once, held, and answered in order a full grace apart), a 10 ms timer on that
// reactor keeps its pace.
TEST_F(HostTest, TheReactorKeepsServingWhileFiveVmsAreStopped) {
  setenv("QEL_TEST_MODE", "silent", 1);
  start_host();
  std::vector<std::string> names;
  for (int i = 0; i < 5; ++i) {
    names.push_back("p" + std::to_string(i));
    ASSERT_EQ(call("newVM", std::string("t"), names.back()).code, 1);
  }
  struct Pace {
    std::mutex lock;
    vexo_test::Clock::time_point last;  // under lock
    long widest_ms = 0;                 // under lock
    int ticks = 0;                      // under lock
  };
  auto pace = std::make_shared<Pace>();
  SmartPtr<qel::Timer> ticker;
  on_reactor([&] {
    ticker = reactor_->scheduleTimer(SmartPtr<qel::TaskQueue>(), 10, true, [pace](qel::Timer*) {
      std::lock_guard<std::mutex> guard(pace->lock);
      const vexo_test::Clock::time_point now = vexo_test::Clock::now();
      if (pace->ticks++ > 0) pace->widest_ms = std::max(pace->widest_ms, vexo_test::ms_between(pace->last, now));
      pace->last = now;
    });
    return 0;
  });
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> guard(pace->lock);
    return pace->ticks > 1;
  }));
  std::vector<std::shared_ptr<Answer>> answers;
  for (const std::string& name : names) answers.push_back(send("stopVM", name));
  for (auto& answer : answers) ASSERT_TRUE(waitFor([&] { return answer->calls() > 0; }));
  // The ticks after the last answer measure the gap that spans it.
  auto ticks = [&] {
    std::lock_guard<std::mutex> guard(pace->lock);
    return pace->ticks;
  };
  const int answered_at = ticks();
  ASSERT_TRUE(waitFor([&] { return ticks() > answered_at + 1; }));
  on_reactor([&] {
    ticker->cancel();
    return 0;
  });
  for (size_t i = 0; i < answers.size(); ++i) {
    std::lock_guard<std::mutex> guard(answers[i]->lock);
    EXPECT_EQ(answers[i]->reply.code, 1) << names[i];
    if (i == 0) continue;
    std::lock_guard<std::mutex> previous(answers[i - 1]->lock);
    EXPECT_GE(vexo_test::ms_between(answers[i - 1]->at, answers[i]->at), 200) << names[i];
  }
  std::lock_guard<std::mutex> guard(pace->lock);
  EXPECT_LT(pace->widest_ms, 150);
}

// A child that ends during a command's grace (another VM's, killed meanwhile) does not shorten
// it: the answer comes a full 200 ms after the command. Its SIGCHLD lands on the reactor's
// thread, the test's threads blocking it.
TEST_F(HostTest, AChildEndingDuringACommandsGraceDoesNotShortenIt) {
  setenv("QEL_TEST_MODE", "silent", 1);
  start_host();
  sigset_t chld, before;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &chld, &before), 0);
  for (const std::string command : {"stopVM", "restartVM", "deleteVM"}) {
    SCOPED_TRACE(command);
    const std::string stopped = command + "-a", other = command + "-b";
    ASSERT_EQ(call("newVM", std::string("t"), stopped).code, 1);
    ASSERT_EQ(call("newVM", std::string("t"), other).code, 1);
    const pid_t other_pid = static_cast<pid_t>(info(other).pid);
    const vexo_test::Clock::time_point sent = vexo_test::Clock::now();
    std::shared_ptr<Answer> answer;
    // The other child is killed in the grace: on the loop, right after the command began it.
    ASSERT_EQ(on_reactor([&] {
                answer = send(command, stopped);
                return kill(other_pid, SIGKILL);
              }),
              0);
    ASSERT_TRUE(waitFor([&] { return answer->calls() > 0; }));
    std::lock_guard<std::mutex> guard(answer->lock);
    EXPECT_EQ(answer->reply.code, 1);
    EXPECT_GE(vexo_test::ms_between(sent, answer->at), 200);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// On a stopped host reactor (not released) a command runs in place, the calling thread driving
// the loop meanwhile, a stop's grace included: "stopVM", "restartVM" and "deleteVM" of a running
// child give it SIGTERM and answer after their 200 ms, before call_dblock returns, and "listVM"
// behind them answers. The same holds when the loop stopped while such a grace was under way.
struct StoppedLoopCase {
  const char* command;
  bool stopped_in_grace;  // sent while the loop ran, which stopped at once; else sent after the stop
};

class HostOnAStoppedLoop : public HostTest, public ::testing::WithParamInterface<StoppedLoopCase> {};

TEST_P(HostOnAStoppedLoop, AGraceRunsInPlaceAndTheCommandsBehindItAnswer) {
  const StoppedLoopCase c = GetParam();
  setenv("QEL_TEST_MODE", "silent", 1);
  start_host();
  // The VM is made in place, so that its child is this thread's: the test's children end when
  // the thread that spawned them does, and the reactor's thread ends with its stop.
  reactor_->stop();
  ASSERT_EQ(call("newVM", std::string("t"), std::string("s")).code, 1);
  SmartPtr<Process> p;
  ASSERT_EQ(host_->querySubProcess("s", p), 0);
  pid_t pid = 0;
  ASSERT_EQ(qel::reactor_detail::runOnLoop(*reactor_, [&] { pid = static_cast<pid_t>(p->pid()); }), 0);
  ASSERT_GT(pid, 0);
  std::shared_ptr<Answer> first;
  vexo_test::Clock::time_point sent;
  if (c.stopped_in_grace) {
    ASSERT_EQ(reactor_->start(false), 0);
    Reactor* reactor = reactor_.get();
    sent = vexo_test::Clock::now();
    ASSERT_EQ(on_reactor([&] {
                first = send(std::string(c.command), std::string("s"));
                return reactor->stop();
              }),
              0);
    ASSERT_TRUE(waitFor([&] { return !reactor_->isStart(); }));
  } else {
    sent = vexo_test::Clock::now();
    first = send(std::string(c.command), std::string("s"));
    EXPECT_EQ(first->calls(), 1) << "not answered when call_dblock returned";
  }
  std::shared_ptr<Answer> list = send(std::string("listVM"));
  EXPECT_EQ(list->calls(), 1) << "listVM held";
  {
    std::lock_guard<std::mutex> guard(first->lock);
    EXPECT_EQ(first->reply.calls, 1);
    EXPECT_EQ(first->reply.code, 1);
    EXPECT_GE(vexo_test::ms_between(sent, first->at), 200);
  }
  // The signal that ended the child: read from the child while it is not reaped, else from the
  // exit the loop driven in place recorded as it reaped it.
  int signal_seen = 0;
  auto ended = [&] {
    siginfo_t child;
    memset(&child, 0, sizeof(child));
    if (waitid(P_PID, static_cast<id_t>(pid), &child, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (child.si_pid != pid) return false;
      signal_seen = child.si_code == CLD_KILLED ? child.si_status : -1;
      return true;
    }
    int code = 0;
    qel::reactor_detail::runOnLoop(*reactor_, [&] { code = p->processInfo().exitcode; });
    signal_seen = code > 128 ? code - 128 : -1;
    return true;
  };
  EXPECT_TRUE(waitFor(ended)) << "the child runs on";
  EXPECT_EQ(signal_seen, SIGTERM);
  p = nullptr;
  // The fixture ends its VMs on a running loop.
  ASSERT_EQ(reactor_->start(false), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, HostOnAStoppedLoop,
    ::testing::Values(StoppedLoopCase{"stopVM", false}, StoppedLoopCase{"restartVM", false},
                      StoppedLoopCase{"deleteVM", false}, StoppedLoopCase{"stopVM", true}),
    [](const ::testing::TestParamInfo<StoppedLoopCase>& i) {
      return std::string(i.param.command) + (i.param.stopped_in_grace ? "_stopped_in_its_grace" : "_after_the_stop");
    });

// A stopped host (a daemon that ends) lets its children go and starts none again: a child
// spawned then would outlive the daemon. Its table, closed by the stop, holds each child's stop
// (no pid, not running, the end time), and the exit that follows stores nothing. The VMs are not
// stopped on request.
TEST_F(HostTest, ExitsAfterTheHostStoppedAreNotRestarted) {
  LogCapture log;
  start_host();
  ASSERT_EQ(call("newVM", std::string("t"), std::string("w")).code, 1);
  ASSERT_TRUE(waitFor([&] { return connected("w"); }));
  const uint32_t pid = info("w").pid;
  host_->stop();
  std::string row;
  ASSERT_TRUE(vexo_test::sqlite3_cli(ctx_.dbfile, "SELECT pid, vmstatus, endtime > starttime FROM subvm0;", &row));
  EXPECT_EQ(row, "0|0|1\n");
  ASSERT_TRUE(waitFor([&] { return log.contains("SubProcessHost keep subprocess w stopped after exit code"); }));
  EXPECT_TRUE(waitFor([&] { return pid_gone(pid); }));
  EXPECT_FALSE(log.contains("upsert exit state failed"));
  advance_seconds(10);
  host_->checkDelayedStart();
  EXPECT_FALSE(log.contains("SubProcessHost restart subprocess w"));
  EXPECT_EQ(info("w").vmstatus & 1u, 0u);  // not stopped on request: a new start brings it back
  EXPECT_TRUE(managed("w"));
}

// A stopped host (a daemon that ends) closes its VM table: the file holds every row on its own,
// with no write-ahead log or index left beside it. The next start opens it again.
TEST_F(HostTest, StopLeavesTheTableFileCheckpointedAndTheNextStartOpensIt) {
  setenv("QEL_TEST_MODE", "silent", 1);
  start_host();
  ASSERT_EQ(call("newVM", std::string("t"), std::string("w")).code, 1);
  struct stat st;
  const std::string wal = ctx_.dbfile + "-wal", shm = ctx_.dbfile + "-shm";
  EXPECT_EQ(lstat(wal.c_str(), &st), 0);  // open, the table writes ahead
  EXPECT_EQ(lstat(shm.c_str(), &st), 0);
  host_->stop();
  EXPECT_NE(lstat(wal.c_str(), &st), 0);
  EXPECT_NE(lstat(shm.c_str(), &st), 0);
  std::string out;
  ASSERT_TRUE(vexo_test::sqlite3_cli(ctx_.dbfile, "SELECT vmname, vmtype FROM subvm0;", &out)) << out;
  EXPECT_EQ(out, "w|t\n");
  ASSERT_EQ(host_->start(), 0);
  std::vector<std::string> names;
  for (auto& r : rows()) names.push_back(r.vmname);
  EXPECT_EQ(names, std::vector<std::string>{"w"});
}

// A VM's child that ignores SIGTERM and "QUIT", and a program the host restarted for a watched
// external process: what ends the hosting (the host's stop, or the reactor let go without it)
// has ended and reaped both when it returns.
class HostChildrenEnd : public HostTest {
 protected:
  // True once pid has set SIGTERM to be ignored.
  static bool ignores_sigterm(uint32_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.compare(0, 7, "SigIgn:") == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return false;
  }
  void start_children() {
    setenv("QEL_TEST_MODE", "silent", 1);
    setenv("QEL_TEST_STUBBORN", "1", 1);
    start_host();
    ASSERT_EQ(call("newVM", std::string("t"), std::string("s")).code, 1);
    vm_pid_ = info("s").pid;
    ASSERT_NE(vm_pid_, 0u);
    ASSERT_TRUE(waitFor([this] { return ignores_sigterm(vm_pid_); }));
    ASSERT_EQ(on_reactor([this] {
                Process::ProcessInfo record;
                record.vmname = "ext";
                record.exepath = qel::getModulePath();
                record.args = {"idle"};
                record.autoadd = 3;
                SmartPtr<Process> p = host_->impl()->createSubProcess(record, false);
                host_->impl()->processes_["ext"] = p;
                return host_->impl()->restartExternalProcess(p);
              }),
              0);
    ext_pid_ = info("ext").pid;
    ASSERT_NE(ext_pid_, 0u);
  }
  uint32_t vm_pid_ = 0;
  uint32_t ext_pid_ = 0;
};

TEST_F(HostChildrenEnd, TheHostsStopReturnsOnceEveryChildIsReapedKillingOneThatIgnoresSigterm) {
  LogCapture log;
  start_children();
  host_->stop();
  EXPECT_TRUE(pid_gone(vm_pid_)) << "the VM's child is not reaped";
  EXPECT_TRUE(pid_gone(ext_pid_)) << "the external program is not reaped";
  EXPECT_EQ(vexo_test::zombie_children(), 0);
  EXPECT_TRUE(log.contains("Force killing subprocess s (pid=" + std::to_string(vm_pid_) + ") with SIGKILL"));
  EXPECT_EQ(on_reactor([this] { return host_->impl()->processes_["s"]->processInfo().exitcode; }), 128 + SIGKILL);
  EXPECT_EQ(on_reactor([this] { return static_cast<int>(host_->impl()->external_children_.size()); }), 0)
      << "a handle is still open";
}

// These children ask for SIGKILL when the thread that spawned them (the reactor's) ends, so they
// end with the reactor's stop here; the release still has to reap them and close their handles.
// (The SIGTERM and the grace of a release are seen in the process tests' host orders.)
TEST_F(HostChildrenEnd, AReactorLetGoWhileItsHostsChildrenRunReapsThem) {
  start_children();
  const long reactors = live("Reactor");
  reactor_->stop();
  host_ = nullptr;
  reactor_ = nullptr;
  EXPECT_TRUE(pid_gone(vm_pid_)) << "the VM's child is not reaped";
  EXPECT_TRUE(pid_gone(ext_pid_)) << "the external program is not reaped";
  EXPECT_EQ(vexo_test::zombie_children(), 0);
  EXPECT_EQ(live("Reactor"), reactors - 1) << "the reactor is kept";
}

// ---- the commands ----

TEST_F(HostTest, CommandsReplyTheirBodyLengthAndRefuseBadArguments) {
  setenv("QEL_TEST_MODE", "silent", 1);
  start_host();
  struct Case {
    const char* method;
    std::string body;
    int code;
    int ret;
  };
  const std::vector<Case> cases = {
      {"newVM", pack(std::string("t"), std::string("n1")), 1, 0},
      {"newVM", pack(std::string("t"), std::string("n1")), QEL_ERR_DUPLICATE, 0},
      {"newVM", pack(std::string("t")), -100, -100},  // arg2 fails: code is the decode error
      {"newVM", pack(std::string("t"), std::string("../x")), QEL_ERR_INVALID, 0},
      {"newVM", pack(std::string("t"), std::string("a/b")), QEL_ERR_INVALID, 0},
      {"newVM", pack(std::string("t"), std::string("")), QEL_ERR_INVALID, 0},
      {"newVM", pack(std::string("t"), std::string("bell\x07")), QEL_ERR_INVALID, 0},
      {"startVM", pack(std::string("nobody")), -1, -1},
      {"stopVM", pack(std::string("nobody")), -1, -1},
      {"restartVM", pack(std::string("nobody")), -1, -1},
      {"deleteVM", pack(std::string("nobody")), -1, -1},
      {"deannounceVM", pack(std::string("")), QEL_ERR_INVALID, 0},
      {"deannounceVM", pack(std::string("x")), 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.code));
    Reply r;
    RefBlock body = block_of(c.body);
    r.ret = host_->call_dblock(1, c.method, body, 0, [&r](int code, RefBlock&& b) {
      r.code = code;
      r.body.assign(reinterpret_cast<const char*>(b.rd_ptr()), b.length());
      ++r.calls;
    });
    EXPECT_EQ(r.calls, 1);
    if (c.code == -100) {
      EXPECT_LT(r.code, 0);
      EXPECT_EQ(r.ret, r.code);
      continue;
    }
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.ret, c.ret);
    if (c.code > 0) EXPECT_EQ(r.body, pack(0));
    else EXPECT_TRUE(r.body.empty());
  }
  // uploadVM without its third value fails on "arg3"; an unknown method gets no reply.
  LogCapture log;
  qdp_base::qvm_t up;
  up.vmname = "u";
  Reply r = call("uploadVM", up, block_of("data"));
  EXPECT_LT(r.code, 0);
  EXPECT_TRUE(log.contains("unpack arg3 failed"));
  EXPECT_FALSE(managed("u"));
  r = call("noSuchMethod");
  EXPECT_EQ(r.ret, -1);
  EXPECT_EQ(r.calls, 0);
  // An uploaded vmguid must name a plain socket.
  up.vmguid = "../etc";
  EXPECT_EQ(call("uploadVM", up, block_of("data"), true).code, QEL_ERR_INVALID);
}

TEST_F(HostTest, UploadedDataReachesTheChildAndListShowsHostAndVms) {
  setenv("QEL_TEST_MODE", "silent", 1);
  ctx_.hostvalue = 99;
  start_host();
  qdp_base::qvm_t up;
  up.vmname = "u";
  up.vmtype = "t";
  up.vmguid = "qelhosttest-" + std::to_string(getpid()) + "-upload";
  up.stormtopic = "ignored";
  Reply r = call("uploadVM", up, block_of("payload"), true);
  EXPECT_EQ(r.code, 1);
  Process::ProcessInfo u = info("u");
  EXPECT_EQ(u.vmguid, up.vmguid);
  EXPECT_EQ(u.stormtopic, "QEL.Subprocess.u." + up.vmguid);
  UnixPeer peer;
  ASSERT_TRUE(peer.connect(qel::_toPipeName(up.vmguid)));
  ASSERT_TRUE(peer.send(make_packet(64, 2, "QUEFYVM")));
  Packet p;
  ASSERT_TRUE(peer.next(&p));
  qdp_base::qvm_t got;
  RefBlock data;
  ASSERT_GE(qel::qdp::qds_unpack_multi(reinterpret_cast<const uint8_t*>(p.body.data()), (int)p.body.size(), nullptr,
                                       true, got, data), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.rd_ptr()), data.length()), "payload");

  r = call("listVM");
  qdp_base::qvm_host_t hostrec;
  std::vector<qdp_base::qvm_t> list;
  ASSERT_GE(qel::qdp::qds_unpack_multi(reinterpret_cast<const uint8_t*>(r.body.data()), (int)r.body.size(), nullptr,
                                       true, hostrec, list), 0);
  EXPECT_EQ(r.code, (int)r.body.size());
  EXPECT_EQ(hostrec.hostvalue, 99u);
  EXPECT_EQ(hostrec.stormport, 65535);
  EXPECT_GT(hostrec.buildtime, 1600000000u);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].vmname, "u");
}

TEST_F(HostTest, TypeLimitAndAFailedStoreLeavesNoBlockedName) {
  setenv("QEL_TEST_MODE", "silent", 1);
  start_host();
  on_reactor([this] {
    host_->impl()->setMaxNumByType("lim", 2);
    return 0;
  });
  EXPECT_EQ(call("newVM", std::string("lim"), std::string("l1")).code, 1);
  EXPECT_EQ(call("newVM", std::string("lim"), std::string("l2")).code, 1);
  EXPECT_EQ(call("newVM", std::string("lim"), std::string("l3")).code, QEL_ERR_OVERFLOW);
  EXPECT_EQ(call("newVM", std::string("free"), std::string("f1")).code, 1);

  // Without the table the store fails: the name is not kept, so a later create succeeds.
  SmartPtr<qel::qdb::Database> db;
  on_reactor([&] {
    db = host_->impl()->db_;
    host_->impl()->db_ = nullptr;
    return 0;
  });
  Reply r = call("newVM", std::string("free"), std::string("f2"));
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.ret, -1);
  EXPECT_FALSE(managed("f2"));
  on_reactor([&] {
    host_->impl()->db_ = db;
    return 0;
  });
  EXPECT_EQ(call("newVM", std::string("free"), std::string("f2")).code, 1);
}

TEST_F(HostTest, StopStartRestartAndTheirRefusals) {
  LogCapture log;
  start_host();
  ASSERT_EQ(call("newVM", std::string("t"), std::string("v")).code, 1);
  ASSERT_TRUE(waitFor([&] { return connected("v"); }));
  // The child's report was stored and published nowhere (no broker): vmport 4321 arrived.
  ASSERT_TRUE(waitFor([&] { return info("v").vmport == 4321; }));
  EXPECT_EQ(call("startVM", std::string("v")).code, -1);  // already running

  uint32_t old_pid = info("v").pid;
  Reply r = call("stopVM", std::string("v"));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.ret, 0);
  ASSERT_TRUE(waitFor([&] { return log.contains("SubProcessHost keep subprocess v stopped after exit code"); }));
  EXPECT_TRUE(pid_gone(old_pid) || waitFor([&] { return pid_gone(old_pid); }));
  EXPECT_EQ(info("v").vmstatus & 1u, 1u);
  bool stopped_row = false;
  for (auto& row : rows()) stopped_row |= row.vmname == "v" && (row.vmstatus & 1u) && row.pid == 0;
  EXPECT_TRUE(stopped_row);

  EXPECT_EQ(call("startVM", std::string("v")).code, 1);
  EXPECT_EQ(info("v").vmstatus & 1u, 0u);
  ASSERT_TRUE(waitFor([&] { return connected("v"); }));
  EXPECT_EQ(call("startVM", std::string("v")).code, -1);

  uint32_t second = info("v").pid;
  EXPECT_EQ(call("restartVM", std::string("v")).code, 1);
  ASSERT_TRUE(waitFor([&] { return log.contains("SubProcessHost defer restart subprocess v"); }));
  ASSERT_TRUE(waitFor([&] { return info("v").pid != 0 && info("v").pid != second; }));

  EXPECT_EQ(call("deleteVM", std::string("v")).code, 1);
  EXPECT_FALSE(managed("v"));
}

TEST_F(HostTest, AFailedStartRestoresTheStoppedState) {
  setenv("QEL_TEST_MODE", "silent", 1);
  start_host();
  LogCapture log;
  ASSERT_EQ(call("newVM", std::string("t"), std::string("r")).code, 1);
  ASSERT_EQ(call("stopVM", std::string("r")).code, 1);
  ASSERT_TRUE(waitFor([&] { return log.contains("SubProcessHost keep subprocess r stopped after exit code"); }));
  // An environment entry without a usable name makes the start fail.
  on_reactor([this] {
    SmartPtr<Process> p;
    host_->querySubProcess("r", p);
    p->processInfo().env = {env("A=B", "1")};
    host_->impl()->delayed_["r"] = p;
    return 0;
  });
  Reply r = call("startVM", std::string("r"));
  EXPECT_EQ(r.code, -22);
  EXPECT_EQ(info("r").vmstatus & 1u, 1u);
  EXPECT_EQ(on_reactor([this] { return (int)host_->impl()->delayed_.count("r"); }), 1);
  EXPECT_TRUE(log.contains("SubProcessHost::startVM subprocess r invoke failed ret=-22"));
}

// ---- what is at a VM's socket path: only a socket nothing is bound to is removed ----

enum class Occupant {
  kStale,
  kListening,
  kBound,
  kListeningByRelativePath,
  kListeningByDoubleSlash,
  kOtherUsersSocket,
  kBoundInOtherNetns,
  kFile,
  kLink,
  kDirectory,
};

// A local stream socket bound to path (listening when asked), or -1. Safe after fork.
int bound_socket(const sockaddr_un& addr, bool listening) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || (listening && listen(fd, 4) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  return addr;
}

// Puts an occupant at a path and keeps whatever holds it (a descriptor, a child in a network
// namespace of its own) until it is destroyed, which also removes what it put there. A stale
// socket's path is left to whoever listens there by then.
class PathOccupant {
 public:
  PathOccupant(const std::string& path, const std::string& elsewhere) : path_(path), elsewhere_(elsewhere) {}
  ~PathOccupant() {
    if (fd_ >= 0) close(fd_);
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    struct stat st;
    if (what_ == Occupant::kStale) {
      qel::pipe_detail::removeStaleSocket(path_);
    } else if (lstat(path_.c_str(), &st) == 0) {
      S_ISDIR(st.st_mode) ? rmdir(path_.c_str()) : unlink(path_.c_str());
    }
    unlink(elsewhere_.c_str());
  }
  // Empty when made; else why it cannot be made here.
  std::string make(Occupant what) {
    what_ = what;
    listening_ = what == Occupant::kListening || what == Occupant::kListeningByRelativePath ||
                 what == Occupant::kListeningByDoubleSlash;
    switch (what) {
      case Occupant::kStale:
        return stale(path_);
      case Occupant::kListening:
      case Occupant::kBound:
        fd_ = bound_socket(address_of(path_), what == Occupant::kListening);
        return fd_ >= 0 ? "" : "bind failed";
      case Occupant::kListeningByRelativePath: {
        // Bound from the path's own folder by its bare name.
        const size_t slash = path_.rfind('/');
        const int cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (cwd < 0 || chdir(path_.substr(0, slash).c_str()) != 0) return "chdir failed";
        fd_ = bound_socket(address_of(path_.substr(slash + 1)), true);
        const bool back = fchdir(cwd) == 0;
        close(cwd);
        return fd_ >= 0 && back ? "" : "relative bind failed";
      }
      case Occupant::kListeningByDoubleSlash: {
        const size_t slash = path_.rfind('/');
        fd_ = bound_socket(address_of(path_.substr(0, slash) + "/" + path_.substr(slash)), true);
        return fd_ >= 0 ? "" : "bind failed";
      }
      case Occupant::kOtherUsersSocket: {
        if (geteuid() != 0) return "needs root to give a socket to another user";
        const std::string why = stale(path_);
        if (!why.empty()) return why;
        return chown(path_.c_str(), 65534, 65534) == 0 ? "" : "chown failed";
      }
      case Occupant::kBoundInOtherNetns:
        return bind_in_own_netns();
      case Occupant::kFile:
        std::ofstream(path_) << "not a socket";
        return "";
      case Occupant::kLink: {
        const std::string why = stale(elsewhere_);
        if (!why.empty()) return why;
        return symlink(elsewhere_.c_str(), path_.c_str()) == 0 ? "" : "symlink failed";
      }
      case Occupant::kDirectory:
        return mkdir(path_.c_str(), 0700) == 0 ? "" : "mkdir failed";
    }
    return "unknown occupant";
  }
  // The listening socket this holds, or -1.
  int listener() const { return listening_ ? fd_ : -1; }

  // A socket file with nothing bound to it, as a program that was killed leaves it.
  static std::string stale(const std::string& path) {
    const int fd = bound_socket(address_of(path), false);
    if (fd < 0) return "bind failed";
    close(fd);
    return "";
  }

 private:
  // A child that enters a network namespace of its own (as root, or as this user in a user
  // namespace of its own), binds the path there and holds it until it is killed.
  std::string bind_in_own_netns() {
    const sockaddr_un addr = address_of(path_);
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return "pipe failed";
    child_ = fork();
    if (child_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      alarm(60);
      char ok = 0;
      if (unshare(CLONE_NEWNET) == 0 || unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0)
        ok = bound_socket(addr, false) >= 0 ? 1 : 0;
      if (write(ready[1], &ok, 1) != 1 || !ok) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char ok = 0;
    pollfd p{ready[0], POLLIN, 0};
    const bool bound = child_ > 0 && poll(&p, 1, 15000) == 1 && read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
    return bound ? "" : "no network namespace of its own can be made here";
  }

  std::string path_;
  std::string elsewhere_;  // the link's target
  Occupant what_ = Occupant::kStale;
  bool listening_ = false;
  int fd_ = -1;
  pid_t child_ = -1;
};

struct OccupantCase {
  const char* label;
  Occupant what;
  int refusal;  // startVM's answer on that path; 0: it is stale, removed and the VM starts
};

// The host's start removes the stale sockets of its VMs; everything else at those paths stays,
// whoever holds the socket and however it was bound. A start of the VM on a path that is not
// free is refused and leaves the occupant as it was; a stale socket there makes way for it.
TEST_F(HostTest, OnlySocketsNothingIsBoundToAreRemovedAtStartAndByAStart) {
  setenv("QEL_TEST_MODE", "silent", 1);
  const OccupantCase cases[] = {
      {"stale socket", Occupant::kStale, 0},
      {"listening socket", Occupant::kListening, UV_EADDRINUSE},
      {"socket bound, not listening", Occupant::kBound, UV_EADDRINUSE},
      {"listening socket bound by a relative path", Occupant::kListeningByRelativePath, UV_EADDRINUSE},
      {"listening socket bound as /tmp//name", Occupant::kListeningByDoubleSlash, UV_EADDRINUSE},
      {"another user's stale socket", Occupant::kOtherUsersSocket, UV_EEXIST},
      {"socket bound in another network namespace", Occupant::kBoundInOtherNetns, UV_EADDRINUSE},
      {"regular file", Occupant::kFile, UV_EEXIST},
      {"link to a stale socket", Occupant::kLink, UV_EEXIST},
      {"directory", Occupant::kDirectory, UV_EEXIST},
  };
  const size_t n = sizeof(cases) / sizeof(cases[0]);
  std::vector<std::unique_ptr<PathOccupant>> occupants;
  std::vector<std::string> names, paths, skipped(n);
  std::vector<struct stat> before(n);
  for (size_t i = 0; i < n; ++i) {
    names.push_back("occupied-" + std::to_string(i));
    put_row(names[i], 0, 1);  // stopped on request: the start itself starts nothing
    paths.push_back(qel::_toPipeName("qelhosttest-" + std::to_string(getpid()) + "-" + names[i]));
    occupants.emplace_back(new PathOccupant(paths[i], dir_.file("target-" + std::to_string(i) + ".sock")));
    skipped[i] = occupants[i]->make(cases[i].what);
    if (!skipped[i].empty()) {
      std::cout << "row skipped, " << cases[i].label << ": " << skipped[i] << "\n";
      continue;
    }
    ASSERT_EQ(lstat(paths[i].c_str(), &before[i]), 0) << cases[i].label;
  }
  // The occupant of row i is still there, the same file.
  auto intact = [&](size_t i) {
    struct stat st;
    return lstat(paths[i].c_str(), &st) == 0 && st.st_ino == before[i].st_ino && st.st_mode == before[i].st_mode;
  };
  LogCapture log;
  start_host();

  for (size_t i = 0; i < n; ++i) {
    if (!skipped[i].empty()) continue;
    SCOPED_TRACE(cases[i].label);
    if (cases[i].refusal == 0) {
      EXPECT_FALSE(intact(i));
      EXPECT_TRUE(log.contains("Removed stale socket " + paths[i]));
      continue;
    }
    EXPECT_FALSE(log.contains("Removed stale socket " + paths[i]));
    EXPECT_TRUE(intact(i));
  }

  for (size_t i = 0; i < n; ++i) {
    if (!skipped[i].empty()) continue;
    SCOPED_TRACE(cases[i].label);
    if (cases[i].refusal == 0) {
      ASSERT_EQ(PathOccupant::stale(paths[i]), "");
      EXPECT_EQ(call("startVM", names[i]).code, 1);
      EXPECT_TRUE(log.contains("Process Pipe Listening on: " + paths[i]));
      // The host's own socket took its place: it answers where the stale one refused.
      UnixPeer client;
      EXPECT_TRUE(client.connect(paths[i]));
      EXPECT_TRUE(waitFor([&] { return connected(names[i]); }));
      continue;
    }
    EXPECT_EQ(call("startVM", names[i]).code, cases[i].refusal);
    EXPECT_TRUE(log.contains("Process Pipe Listen failed: " + paths[i] + ", ret=" + std::to_string(cases[i].refusal)));
    EXPECT_EQ(info(names[i]).pid, 0u);
    EXPECT_EQ(info(names[i]).vmstatus & 1u, 1u);  // still stopped
    EXPECT_TRUE(intact(i));
    if (occupants[i]->listener() >= 0) {
      // Its own program's listener still answers at the path.
      UnixPeer client;
      EXPECT_TRUE(client.connect(paths[i]));
      pollfd p{occupants[i]->listener(), POLLIN, 0};
      EXPECT_EQ(poll(&p, 1, 10000), 1);
    }
  }
}

// Once the handle of a child whose marker could not be written is closed, libuv no longer waits
// for that child: the host itself must reap it, or it stays a zombie for the host's life.
TEST_F(HostTest, AChildWhoseMarkerCannotBeWrittenIsKilledAndReaped) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take another real uid";
  setenv("QEL_TEST_MODE", "silent", 1);
  start_host();
  LogCapture log;
  Reply r;
  std::string dir;
  {
    UnusableMarkerDir unusable;
    ASSERT_TRUE(unusable.active());
    dir = unusable.path();
    r = call("newVM", std::string("t"), std::string("m"));
  }
  EXPECT_EQ(r.code, -1);
  EXPECT_TRUE(log.contains("process marker dir invalid path=" + dir));
  const pid_t child = static_cast<pid_t>(number_after(log, "write process marker failed for m pid="));
  ASSERT_GT(child, 0);
  EXPECT_EQ(info("m").pid, 0u);
  EXPECT_EQ(info("m").vmstatus & 2u, 0u);
  EXPECT_TRUE(waitFor([child] { return !unreaped_child(child); }));
}

// A child that ignores SIGTERM is killed once the grace has passed, and reaped.
TEST_F(HostTest, AnAbandonedChildThatIgnoresSigtermIsKilledAndReaped) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    signal(SIGTERM, SIG_IGN);
    alarm(60);
    const char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(1);
    for (;;) pause();
  }
  ASSERT_GT(child, 0);
  close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  char c = 0;
  const bool ignoring = poll(&p, 1, 15000) == 1 && read(ready[0], &c, 1) == 1;
  close(ready[0]);
  if (!ignoring) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  ASSERT_TRUE(ignoring);
  LogCapture log;
  ASSERT_EQ(kill(child, SIGTERM), 0);
  on_reactor([this, child] {
    qel::process_detail::reapAbandonedChild(reactor_.get(), child);
    return 0;
  });
  EXPECT_TRUE(waitFor([child] { return !unreaped_child(child); }));
  EXPECT_TRUE(log.contains("abandoned child pid=" + std::to_string(child) + " did not end after SIGTERM, sending SIGKILL"));
}

TEST_F(HostTest, CommandsOnAnUnknownNameAndPastATypeLimitAreRefusedWithTheirLines) {
  setenv("QEL_TEST_MODE", "silent", 1);
  start_host();
  LogCapture log;
  for (const char* command : {"startVM", "stopVM", "restartVM"}) {
    EXPECT_EQ(call(command, std::string("nobody")).code, -1) << command;
    EXPECT_TRUE(log.contains(std::string("SubProcessHost::") + command + " subprocess nobody not found")) << command;
  }
  on_reactor([this] {
    host_->impl()->setMaxNumByType("t", 1);
    return 0;
  });
  ASSERT_EQ(call("newVM", std::string("t"), std::string("first")).code, 1);
  EXPECT_EQ(call("newVM", std::string("t"), std::string("second")).code, QEL_ERR_OVERFLOW);
  EXPECT_TRUE(log.contains("SubProcessHost::newVM subprocess type t has reached max limit 1"));
  EXPECT_FALSE(managed("second"));
  EXPECT_EQ(call("deleteVM", std::string("first")).code, 1);
}

TEST_F(HostTest, AnnouncementsLiveNinetySeconds) {
  start_host();
  qdp_base::qvm_t a;
  a.vmname = "remote-a";
  qdp_base::qvm_t b;
  b.vmname = "remote-b";
  EXPECT_EQ(call("announceVM", a).code, 1);
  EXPECT_EQ(call("announceVM", b).code, 1);
  EXPECT_EQ(call("announceVM", qdp_base::qvm_t()).code, QEL_ERR_INVALID);
  offset_us_ += 90000 * 1000;  // exactly 90000 ms: both stay
  EXPECT_EQ(call("announceVM", b).code, 1);  // b refreshed
  auto names = [&] {
    Reply r = call("listVM");
    qdp_base::qvm_host_t h;
    std::vector<qdp_base::qvm_t> list;
    qel::qdp::qds_unpack_multi(reinterpret_cast<const uint8_t*>(r.body.data()), (int)r.body.size(), nullptr, true, h,
                               list);
    std::vector<std::string> out;
    for (auto& vm : list) out.push_back(vm.vmname);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"remote-a", "remote-b"}));
  offset_us_ += 1000;  // a is 90001 ms old
  LogCapture log;
  EXPECT_EQ(names(), (std::vector<std::string>{"remote-b"}));
  EXPECT_TRUE(log.contains("SubProcessHost::listVM evicting stale announced VM 'remote-a'"));
}

// ---- external programs ----

class HostExternal : public HostProtocol {
 protected:
  void TearDown() override {
    for (pid_t pid : spawned_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    HostProtocol::TearDown();
  }
  pid_t spawn_idle() {
    pid_t pid = fork();
    if (pid == 0) {
      std::string self = qel::getModulePath();
      execl(self.c_str(), self.c_str(), "idle", static_cast<char*>(nullptr));
      _exit(127);
    }
    spawned_.push_back(pid);
    return pid;
  }
  int reg(const qdp_base::qvm_t& vm, uint32_t pid, bool restart, uint32_t seq) {
    Packet p = exchange(70, seq, pack(vm, pid, restart));
    int code = -100;
    qel::qdp::qds_unpack_multi(reinterpret_cast<const uint8_t*>(p.body.data()), (int)p.body.size(), nullptr, true,
                               code);
    return code;
  }
  std::vector<pid_t> spawned_;
};

TEST_F(HostExternal, RegistrationsAreCheckedAndMakeAProcessOfTheirOwn) {
  open_vm();
  qdp_base::qvm_t bare;
  bare.vmname = "bare";
  EXPECT_EQ(reg(bare, 0, false, 0x300), 0);
  EXPECT_EQ(reg(bare, 0, false, 0x302), QEL_ERR_DUPLICATE);
  // The registering child keeps its identity; the registered name is a process of its own.
  EXPECT_EQ(info("vm1").vmguid, vm_.vmguid);
  EXPECT_EQ(info("bare").autoadd, 2u);

  pid_t idle = spawn_idle();
  qdp_base::qvm_t wrong;
  wrong.vmname = "wrong";
  wrong.vmpath = "/bin/sh";
  EXPECT_EQ(reg(wrong, static_cast<uint32_t>(idle), false, 0x304), QEL_ERR_INVALID);
  wrong.vmpath = "/no/such/file";
  EXPECT_EQ(reg(wrong, 0, false, 0x306), QEL_ERR_INVALID);
  EXPECT_FALSE(managed("wrong"));

  Packet p = exchange(72, 0x308, pack(std::string("vm1")));
  EXPECT_EQ(p.raw, make_packet(73, 0x308, pack(static_cast<int>(QEL_ERR_INVALID))));
  p = exchange(72, 0x30a, pack(std::string("bare")));
  EXPECT_EQ(p.raw, make_packet(73, 0x30a, pack(0)));
  EXPECT_FALSE(managed("bare"));

  // Pid 0 without a path is never found alive and never marked exited.
  EXPECT_EQ(reg(bare, 0, true, 0x30c), 0);
  LogCapture log;
  advance_seconds(60);
  on_reactor([this] {
    host_->impl()->checkExternalProcesses();
    return 0;
  });
  EXPECT_FALSE(log.contains("External process bare"));
  EXPECT_EQ(info("bare").autoadd, 3u);
}

TEST_F(HostExternal, AnExitIsSeenAfterFiveSecondsAndTheProgramRestartsFiveSecondsLater) {
  open_vm();
  pid_t idle = spawn_idle();
  ASSERT_TRUE(waitFor([&] { return Process::isProcessExists(idle, qel::getFileName(qel::getModulePath().c_str())); }));
  qdp_base::qvm_t ext;
  ext.vmname = "ext";
  ext.vmpath = qel::getModulePath();
  ext.args = {"idle"};
  ASSERT_EQ(reg(ext, static_cast<uint32_t>(idle), true, 0x310), 0);
  EXPECT_EQ(info("ext").vmstatus & 2u, 2u);
  kill(idle, SIGKILL);
  waitpid(idle, nullptr, 0);
  LogCapture log;
  auto check = [this] {
    on_reactor([this] {
      host_->impl()->checkExternalProcesses();
      host_->impl()->checkDelayedStart();
      return 0;
    });
  };
  advance_seconds(4);
  check();
  EXPECT_FALSE(log.contains("External process ext"));  // within 5 s of its registration
  advance_seconds(2);
  check();
  EXPECT_TRUE(log.contains("External process ext (PID " + std::to_string(idle) + ") has exited"));
  EXPECT_TRUE(log.contains("Will restart external process ext after 5 seconds"));
  EXPECT_EQ(info("ext").pid, 0u);
  advance_seconds(4);
  check();
  EXPECT_EQ(info("ext").pid, 0u);
  advance_seconds(2);
  check();
  uint32_t fresh = info("ext").pid;
  ASSERT_NE(fresh, 0u);
  EXPECT_NE(fresh, static_cast<uint32_t>(idle));
  EXPECT_TRUE(log.contains("External process ext restarted with PID " + std::to_string(fresh)));
  EXPECT_TRUE(Process::isProcessExists(fresh, qel::getFileName(qel::getModulePath().c_str())));
  EXPECT_EQ(info("ext").vmstatus & 2u, 2u);
  kill(static_cast<pid_t>(fresh), SIGKILL);
  ASSERT_TRUE(waitFor([&] { return pid_gone(fresh); }));
}

TEST_F(HostExternal, AFailedRelaunchReturnsTheLaunchErrorAndStaysDelayed) {
  start_host();
  qdp_base::qvm_t vm;
  vm.vmname = "gone";
  int ret = on_reactor([&] {
    Process::ProcessInfo record;
    static_cast<qdp_base::qvm_t&>(record) = vm;
    record.exepath = "/no/such/program";
    record.autoadd = 3;
    SmartPtr<Process> p = host_->impl()->createSubProcess(record, false);
    host_->impl()->processes_["gone"] = p;
    host_->impl()->delayed_["gone"] = p;
    host_->impl()->checkDelayedStart();
    return host_->impl()->restartExternalProcess(p);
  });
  EXPECT_EQ(ret, UV_ENOENT);
  EXPECT_EQ(on_reactor([this] { return (int)host_->impl()->delayed_.count("gone"); }), 1);
  EXPECT_EQ(info("gone").pid, 0u);
}

TEST_F(HostExternal, TheHostGoingAwaySignalsOnlyItsOwnChildren) {
  start_host();
  pid_t stranger = spawn_idle();
  ASSERT_TRUE(waitFor([&] { return Process::isProcessExists(stranger, qel::getFileName(qel::getModulePath().c_str())); }));
  // A record whose pid now belongs to another program of the same executable (no marker).
  on_reactor([&] {
    qdp_base::qvm_t vm;
    vm.vmname = "stale";
    SmartPtr<Process> p = host_->impl()->createSubProcess(vm, false, RefBlock());
    p->processInfo().pid = static_cast<uint32_t>(stranger);
    host_->impl()->processes_["stale"] = p;
    return 0;
  });
  host_ = nullptr;
  qel_msleep(100);
  EXPECT_EQ(kill(stranger, 0), 0);
  int status = 0;
  EXPECT_EQ(waitpid(stranger, &status, WNOHANG), 0);
}

// ---- log forwarding through a real broker ----

struct Inbox : public qel::Object {
  std::mutex m;
  std::vector<std::string> pubs;
  static int on_publish(const Any& ctx, int, const int64_t*, int64_t, const uint8_t* data, uint32_t length) {
    Inbox* in = dynamic_cast<Inbox*>(ctx.object());
    std::lock_guard<std::mutex> lk(in->m);
    in->pubs.emplace_back(reinterpret_cast<const char*>(data), length);
    return 0;
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lk(m);
    return pubs;
  }
};

// Objects of a counted class alive now.
long live(const char* name) {
  std::vector<qel::ObjectMonitor::object_stat> rows;
  qel::Singleton<qel::ObjectMonitor, qel::MutexNull>::instance()->get_objects(name, rows);
  return rows.empty() ? 0 : static_cast<long>(rows[0].created) - static_cast<long>(rows[0].destroyed);
}

// The log callback sees the lines of the process logger, made before any thread runs and ended
// after the last one.
class HostForwarding : public HostTest {
 protected:
  void SetUp() override {
    qlg_param param = {"vmhost", 0, logs_.path().c_str(), nullptr};
    qlg_init(nullptr, &param);
    HostTest::SetUp();
    qlg_setlevel(2);
  }
  void TearDown() override {
    // The host's client leaves the broker before the broker ends.
    HostTest::TearDown();
    if (sub_) sub_->stop();
    sub_ = nullptr;
    // A few loop turns let the broker see its clients go and run its handles' close callbacks.
    auto drain = [this] {
      for (int i = 0; broker_reactor_ && i < 10; ++i) broker_reactor_->delegate(true, "drain", [] {});
    };
    drain();
    if (broker_) broker_->stop();
    broker_ = nullptr;
    drain();
    // The broker's connections close on its reactor; a loop ended before their handles closed
    // would keep them, and the broker's core with them.
    EXPECT_TRUE(waitFor([] { return live("StormChild") == 0 && live("Storm::Pimpl") == 0; }))
        << live("StormChild") << " connections, " << live("Storm::Pimpl") << " broker cores";
    if (broker_reactor_) broker_reactor_->stop();
    broker_reactor_ = nullptr;
    if (scheduler_) scheduler_->stop();
    scheduler_ = nullptr;
    qlg_fini();
    qlg_setlevel(0);
  }
  vexo_test::TempDir logs_;
  SmartPtr<Reactor> broker_reactor_;
  SmartPtr<qel::Scheduler> scheduler_;
  SmartPtr<qel::qdp::Storm> broker_;
  SmartPtr<qel::qdp::StormClient> sub_;
};

TEST_F(HostForwarding, WarningsAndChildReportsArePublishedOnTheHostTopic) {
  broker_reactor_ = new Reactor("broker");
  ASSERT_EQ(broker_reactor_->start(false), 0);
  scheduler_ = new qel::Scheduler();
  ASSERT_EQ(scheduler_->active(2), 0);
  uint16_t port = vexo_test::closedLoopbackPort();
  broker_ = new qel::qdp::Storm(broker_reactor_, scheduler_, 1, Any(0), nullptr, nullptr);
  ASSERT_EQ(broker_->listen("127.0.0.1", port), 0);
  ctx_.stormport = port;
  ctx_.hostvmname = "HostUnderTest";
  start_host();
  std::string topic = on_reactor([] { return 0; }) == 0 ? host_->context().hosttopic : "";
  EXPECT_EQ(topic.compare(0, 17, "QEL.Process.Host."), 0);
  SmartPtr<Inbox> inbox(new Inbox());
  sub_ = new qel::qdp::StormClient(broker_reactor_, "sub", "", Any(static_cast<qel::Object*>(inbox.get())),
                                                                 &Inbox::on_publish, nullptr, nullptr, nullptr);
  SmartPtr<qel::qdp::StormClient> sub = sub_;
  ASSERT_GE(sub->connect("127.0.0.1", port), 0);
  sub->subscribe(topic);
  ASSERT_TRUE(waitFor([&] { return host_->impl()->stormclient_->getClientId() != 0; }));
  ASSERT_TRUE(waitFor([&] { return sub->getTopicId(topic) != 0; }));

  QLG_LOG(2, "test", 1, "informational line");
  QLG_LOG(3, "test", 1, "warning line");  // the logger ends the line with a line feed
  ASSERT_TRUE(waitFor([&] { return !inbox->get().empty(); }));
  uint32_t lead = 1;
  qdp_base::logtext_t text;
  std::string first = inbox->get()[0];
  ASSERT_GE(qel::qdp::qds_unpack_multi(reinterpret_cast<const uint8_t*>(first.data()), (int)first.size(), nullptr,
                                       true, lead, text), 0);
  EXPECT_EQ(lead, 0u);
  EXPECT_EQ(text.level, 3);
  EXPECT_EQ(text.source, "HostUnderTest");
  ASSERT_GE(text.text.size(), 12u);
  EXPECT_EQ(text.text.substr(text.text.size() - 12), "warning line");  // the line feed is gone
  for (auto& pub : inbox->get()) EXPECT_EQ(pub.find("informational line"), std::string::npos);

  // A child's changed report is published with the leading int 1 and its descriptor.
  ASSERT_EQ(call("newVM", std::string("t"), std::string("rep")).code, 1);
  ASSERT_TRUE(waitFor([&] {
    for (auto& pub : inbox->get()) {
      int lead1 = 0;
      qdp_base::qvm_t vm;
      if (qel::qdp::qds_unpack_multi(reinterpret_cast<const uint8_t*>(pub.data()), (int)pub.size(), nullptr, true,
                                     lead1, vm) >= 0 &&
          lead1 == 1 && vm.vmname == "rep" && vm.vmport == 4321)
        return true;
    }
    return false;
  }));
  host_->stop();
  size_t before = inbox->get().size();
  QLG_LOG(4, "test", 1, "after stop");
  qel_msleep(300);
  for (size_t i = before; i < inbox->get().size(); ++i) EXPECT_EQ(inbox->get()[i].find("after stop"), std::string::npos);
}

// ---- many cycles ----

// Each child rewrites its own marker, slowly, for as long as it runs; once it has begun, the host
// is asked to start, stop and delete it at once: whatever the marker reads when the host looks,
// the host stops the child it spawned, and nothing is left running or unreaped.
TEST_F(HostTest, FiftyRapidCyclesAgainstSlowMarkerRewritesLeaveNoChild) {
  setenv("QEL_TEST_MODE", "silent", 1);
  setenv("QEL_TEST_MARKER_MS", "30", 1);
  start_host();
  std::vector<uint32_t> pids;
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    const std::string name = "r" + std::to_string(i);
    ASSERT_EQ(call("newVM", std::string("t"), name).code, 1);
    pids.push_back(info(name).pid);
    // The child is under way once it rewrote the marker the host wrote at the spawn.
    const std::string marker = qel::process_marker::markerPath(pids.back());
    struct stat spawned;
    ASSERT_EQ(stat(marker.c_str(), &spawned), 0);
    ASSERT_TRUE(waitFor([&] {
      struct stat now;
      return stat(marker.c_str(), &now) == 0 &&
             (now.st_ino != spawned.st_ino || now.st_mtim.tv_sec != spawned.st_mtim.tv_sec ||
              now.st_mtim.tv_nsec != spawned.st_mtim.tv_nsec);
    }));
    EXPECT_EQ(call("startVM", name).code, -1);  // already running
    EXPECT_EQ(call("stopVM", name).code, 1);
    EXPECT_EQ(call("deleteVM", name).code, 1);
  }
  unsetenv("QEL_TEST_MARKER_MS");
  for (uint32_t pid : pids) EXPECT_TRUE(waitFor([pid] { return pid_gone(pid); })) << "pid " << pid;
  EXPECT_TRUE(waitFor([] { return child_processes() == 0; })) << child_processes() << " children left";
  EXPECT_EQ(zombie_children(), 0);
  // What a child killed in the middle of a rewrite left is swept with its marker.
  qel::process_marker::cleanupStaleNameMarkers();
  for (uint32_t pid : pids) {
    const std::string marker = qel::process_marker::markerPath(pid);
    EXPECT_FALSE(qel::isFilePathExists(marker.c_str()));
    DIR* d = opendir(qel::process_marker::markerDir().c_str());
    ASSERT_NE(d, nullptr);
    const std::string prefix = std::to_string(pid) + ".name";
    while (struct dirent* e = readdir(d)) EXPECT_NE(std::string(e->d_name).rfind(prefix, 0), 0u) << e->d_name;
    closedir(d);
  }
  EXPECT_TRUE(rows().empty());
}

TEST_F(HostTest, TwentyCreateDeleteCyclesLeakNothing) {
  start_host();
  ASSERT_EQ(call("newVM", std::string("t"), std::string("warm")).code, 1);
  ASSERT_TRUE(waitFor([&] { return connected("warm"); }));
  ASSERT_EQ(call("deleteVM", std::string("warm")).code, 1);
  ASSERT_TRUE(waitFor([] { return zombie_children() == 0; }));
  qel_msleep(100);
  const size_t fds = vexo_test::open_descriptor_count();
  std::vector<std::string> guids;
  std::vector<uint32_t> pids;
  for (int i = 0; i < 20; ++i) {
    std::string name = "c" + std::to_string(i);
    ASSERT_EQ(call("newVM", std::string("t"), name).code, 1);
    ASSERT_TRUE(waitFor([&] { return connected(name); }));
    guids.push_back(info(name).vmguid);
    pids.push_back(info(name).pid);
    ASSERT_EQ(call("deleteVM", name).code, 1);
  }
  for (uint32_t pid : pids) ASSERT_TRUE(waitFor([pid] { return pid_gone(pid); }));
  ASSERT_TRUE(waitFor([] { return zombie_children() == 0; }));
  EXPECT_TRUE(waitFor([&] { return vexo_test::open_descriptor_count() <= fds; }));
  for (const std::string& g : guids) EXPECT_TRUE(waitFor([&] { return !qel::isFilePathExists(qel::_toPipeName(g).c_str()); }));
  for (uint32_t pid : pids)
    EXPECT_FALSE(qel::isFilePathExists(qel::process_marker::markerPath(pid).c_str()));
  EXPECT_TRUE(rows().empty());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "work") return run_work(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "idle") {
    die_with_parent();
    for (;;) pause();
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
