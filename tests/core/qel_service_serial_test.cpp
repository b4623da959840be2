// The service program's listeners in the qvm port range (from 22505): a child told port 0 by its
// parent listens, reports the port and boots; a daemon listens or not as its settings say, and a
// default daemon opens no broker port; and the whole road end to end: a daemon, a hosted child
// created, listed, called and stopped through remote calls, its report on the host's Storm topic,
// and SIGTERM ending the daemon and leaving no child and no socket behind, also a watched
// external program that the host restarted; a host killed right after it spawned a child takes
// the child along.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/qel_service_test_support.h"
#include "qel/qdp_storm.h"
#include "qel/qel_process_marker.h"
#include "qel/qel_subprocess.h"
#include "qel/qvm_rpc.h"
#include "support/descriptors.h"
#include "support/sqlite3_cli.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

using qel::RefBlock;
using qel::SmartPtr;
using service_test::FakeParent;
using service_test::fresh_guid;
using service_test::pack;
using service_test::program;
using service_test::unpack;
using vexo_test::ProgramProcess;
using vexo_test::waitFor;

const uint16_t kFirstQvmPort = 22505;

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Gone, or a zombie nobody reaped yet: nothing runs any more.
bool process_ended(pid_t pid) {
  if (process_gone(pid)) return true;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return true;
  const size_t paren = line.rfind(") ");
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

// The arguments of a process, or none when it is gone.
std::vector<std::string> process_args(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(f, arg, '\0')) args.push_back(arg);
  return args;
}

// The value after option in a process's arguments, or "".
std::string process_option(pid_t pid, const std::string& option) {
  const std::vector<std::string> args = process_args(pid);
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == option) return args[i + 1];
  return std::string();
}

// The running processes whose arguments hold "--vmname" followed by vmname.
std::vector<pid_t> hosted_children(const std::string& vmname) {
  std::vector<pid_t> found;
  DIR* d = opendir("/proc");
  if (!d) return found;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    const long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (process_option(static_cast<pid_t>(pid), "--vmname") == vmname && !process_ended(static_cast<pid_t>(pid)))
      found.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return found;
}

// True when a listening TCP socket of /proc/net/tcp or tcp6 holds port, on any address.
bool tcp_listens_on(uint16_t port) {
  char want[16];
  snprintf(want, sizeof(want), ":%04X ", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      if (!(fields >> slot >> local >> remote >> state)) continue;
      if (state == "0A" && (local + " ").find(want) != std::string::npos) return true;
    }
  }
  return false;
}

std::string proc_status(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return text.substr(0, 400);
}

// True when a TCP connection to 127.0.0.1:port is accepted.
bool loopback_accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// True when a listening socket of /proc/net/tcp holds port on 127.0.0.1 (never every address).
bool listens_on_loopback_only(uint16_t port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  char want_lo[32], want_any[32];
  snprintf(want_lo, sizeof(want_lo), "0100007F:%04X", port);
  snprintf(want_any, sizeof(want_any), "00000000:%04X", port);
  bool lo = false;
  while (std::getline(f, line)) {
    if (line.find(want_any) != std::string::npos && line.find(" 0A ") != std::string::npos) return false;
    if (line.find(want_lo) != std::string::npos && line.find(" 0A ") != std::string::npos) lo = true;
  }
  return lo;
}

// ---- child worker told port 0 ------------------------------------------------------------------

TEST(ServiceChildListener, PortZeroListensFromTheRangeReportsAndBoots) {
  const std::string guid = fresh_guid();
  FakeParent parent(guid);
  ProgramProcess p;
  ASSERT_TRUE(p.start({program(), "work", "--vmguid", guid, "--vmtype", "echo", "--vmname", "z1"}));
  ASSERT_TRUE(parent.accept()) << p.err();
  qvm_test::Packet query;
  ASSERT_TRUE(parent.next(&query));
  ASSERT_EQ(query.head.msgmid, 64);
  qdp_base::qvm_t vm;
  vm.vmtype = "echo";
  vm.vmname = "z1";
  vm.vmguid = guid;
  vm.vmport = 0;
  ASSERT_TRUE(parent.answer_query(query.head.msgseq, vm));

  qvm_test::Packet report;
  ASSERT_TRUE(parent.next(&report)) << p.err();
  EXPECT_EQ(report.head.msgmid, 66);
  qdp_base::qvm_t reported;
  ASSERT_TRUE(unpack(report.body, reported));
  EXPECT_EQ(reported.vmguid, guid);
  EXPECT_EQ(reported.vmname, "z1");
  EXPECT_GE(reported.vmport, kFirstQvmPort);
  EXPECT_LT(reported.vmport, kFirstQvmPort + 100);
  ASSERT_TRUE(p.wait_stdout("echo started z1\n"));
  EXPECT_TRUE(loopback_accepts(reported.vmport));
  // An empty vmaddr is no host: the listener is on loopback, not on every address.
  EXPECT_TRUE(listens_on_loopback_only(reported.vmport));

  ASSERT_TRUE(parent.send_quit());
  EXPECT_EQ(p.wait_exit(), 0) << p.err();
}

// ---- daemon ------------------------------------------------------------------------------------

struct DaemonCase {
  const char* label;
  const char* listenport;
  bool listens;
};

TEST(ServiceDaemonListener, BootsHostAndBrokerAndListensAsConfigured) {
  for (const DaemonCase& c : {DaemonCase{"no listener", "65535", false}, DaemonCase{"port 0", "0", true}}) {
    SCOPED_TRACE(c.label);
    vexo_test::TempDir dir;
    const uint16_t storm = vexo_test::closedLoopbackPort();
    ProgramProcess p;
    ASSERT_TRUE(p.start({program(), "daemon"}, {std::string("QEL_SVC_LISTENPORT=") + c.listenport,
                                                "QEL_SVC_STORMPORT=" + std::to_string(storm),
                                                "QEL_SVC_WORKDIR=" + dir.path()}));
    std::string listen;
    ASSERT_TRUE(p.wait_stdout_match("^daemon started ok=1 listen=([a-z0-9]+) ", &listen)) << p.out() << p.err();
    if (c.listens) {
      ASSERT_NE(listen, "none");
      const uint16_t port = static_cast<uint16_t>(std::stoi(listen));
      EXPECT_GE(port, kFirstQvmPort);
      EXPECT_TRUE(loopback_accepts(port));
    } else {
      EXPECT_EQ(listen, "none");
    }
    // The broker listens on listenaddr at stormport.
    EXPECT_TRUE(waitFor([&] { return loopback_accepts(storm); }));
    EXPECT_TRUE(listens_on_loopback_only(storm));
    ASSERT_TRUE(p.kill(SIGTERM));
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
  }
}

// 65535 is "none" for the broker as for the host's Storm client: a daemon left at its defaults
// opens no broker port, so two of them run side by side.
TEST(ServiceDaemonListener, DefaultDaemonsOpenNoBrokerPortAndRunSideBySide) {
  vexo_test::TempDir dir_a, dir_b;
  ProgramProcess a, b;
  ASSERT_TRUE(a.start({program(), "daemon"}, {"QEL_SVC_WORKDIR=" + dir_a.path()}));
  ASSERT_TRUE(a.wait_stdout("daemon started ok=1 listen=none ")) << a.err();
  ASSERT_TRUE(b.start({program(), "daemon"}, {"QEL_SVC_WORKDIR=" + dir_b.path()}));
  ASSERT_TRUE(b.wait_stdout("daemon started ok=1 listen=none ")) << b.err();
  // The boots happen inside onDaemonStart: nothing that was not booted can listen later. The
  // log reaches standard error on its own pipe, so it may come in after the start line.
  for (ProgramProcess* p : {&a, &b}) {
    EXPECT_TRUE(p->wait_stderr("{boot_vm}\tVMHost|")) << p->err();
    EXPECT_EQ(p->err().find("{boot_vm}\tstorm|"), std::string::npos) << p->err();
  }
  EXPECT_FALSE(tcp_listens_on(65535));
  EXPECT_TRUE(a.running());
  EXPECT_TRUE(b.running());
  for (ProgramProcess* p : {&a, &b}) {
    ASSERT_TRUE(p->kill(SIGTERM));
    EXPECT_EQ(p->wait_exit(), 0) << p->err();
  }
}

// ---- end to end ----------------------------------------------------------------------------------

// The test's own side of the remote calls: the stub on a scheduler and a reactor thread.
class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(qvm_test::init_stub(), 0);
    // libuv keeps one spare descriptor per loop from its first TCP handle on (its way out of
    // running short of descriptors); made here, it is not counted as a leak of the test.
    qvm_test::on_reactor([] {
      SmartPtr<qel::Tcp> tcp(new qel::Tcp(qvm_test::runtime().reactor, 0));
      tcp->close();
    });
  }
  static void TearDownTestSuite() { qvm_test::stop_threads(); }

  SmartPtr<qel::qvm::Proxy> proxy(const std::string& vmname, uint16_t port) {
    return SmartPtr<qel::qvm::Proxy>::__dynamic_cast(
        qvm_test::stub()->boot(vmname, "127.0.0.1", port, false, 5000, nullptr, nullptr));
  }

  // One call and its reply (code and body); false when no reply came.
  bool call(const SmartPtr<qel::qvm::Proxy>& to, const std::string& method, const std::string& body,
            std::pair<int, std::string>* reply) {
    qvm_test::Replies replies;
    RefBlock b = qvm_test::text_block(body);
    if (to->call_dblock(7, method, b, 5000, replies.fn()) < 0) return false;
    if (!replies.wait(1)) return false;
    *reply = replies.at(0);
    return true;
  }

  bool list(const SmartPtr<qel::qvm::Proxy>& host, qdp_base::qvm_host_t* info, std::vector<qdp_base::qvm_t>* vms) {
    std::pair<int, std::string> reply;
    return call(host, "listVM", "", &reply) && reply.first >= 0 && unpack(reply.second, *info, *vms);
  }
};

// Publications on the host topic, as the test's Storm client receives them.
struct HostTopicInbox : public qel::Object {
  static int on_publish(const qel::Any& ctx, int, const int64_t*, int64_t, const uint8_t* data, uint32_t length) {
    auto* self = static_cast<HostTopicInbox*>(ctx.object());
    std::lock_guard<std::mutex> lock(self->m);
    self->bodies.emplace_back(reinterpret_cast<const char*>(data), length);
    return 0;
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(m);
    return bodies;
  }
  std::mutex m;
  std::vector<std::string> bodies;
};

// The pid whose marker names vmname, or 0.
pid_t marker_pid(const std::string& vmname) {
  const std::string dir = qel::process_marker::markerDir();
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  pid_t found = 0;
  while (dirent* e = readdir(d)) {
    uint64_t pid = 0;
    if (!qel::process_marker::parseMarkerPid(e->d_name, pid)) continue;
    std::ifstream f(dir + "/" + e->d_name);
    std::string name;
    if (std::getline(f, name) && name == vmname && !process_gone(static_cast<pid_t>(pid))) found = static_cast<pid_t>(pid);
  }
  closedir(d);
  return found;
}

TEST_F(EndToEnd, DaemonHostsAChildThroughRemoteCallsAndEndsCleanly) {
  const size_t fds_before = vexo_test::open_descriptor_count();
  const std::string fds_before_list = vexo_test::open_descriptors();
  vexo_test::TempDir dir;
  const uint16_t storm = vexo_test::closedLoopbackPort();
  ProgramProcess daemon;
  ASSERT_TRUE(daemon.start({program(), "daemon"}, {"QEL_SVC_LISTENPORT=0", "QEL_SVC_STORMPORT=" + std::to_string(storm),
                                                    "QEL_SVC_WORKDIR=" + dir.path()}));
  std::string listen;
  ASSERT_TRUE(daemon.wait_stdout_match("^daemon started ok=1 listen=([0-9]+) ", &listen)) << daemon.err();
  const uint16_t host_port = static_cast<uint16_t>(std::stoi(listen));

  SmartPtr<qel::qvm::Proxy> host = proxy("VMHost", host_port);
  ASSERT_TRUE(host);
  qdp_base::qvm_host_t info;
  std::vector<qdp_base::qvm_t> vms;
  ASSERT_TRUE(list(host, &info, &vms)) << daemon.err();
  EXPECT_TRUE(vms.empty());
  ASSERT_FALSE(info.hosttopic.empty());
  // The host's Storm client registers once the broker listens (it retries each second); a
  // report made before that is not published, so the child is created only afterwards.
  ASSERT_TRUE(daemon.wait_stderr("|" + info.hosttopic + "|")) << daemon.err();

  // Subscribed before the child exists, so its report is seen.
  SmartPtr<HostTopicInbox> inbox(new HostTopicInbox());
  SmartPtr<qel::qdp::StormClient> client(new qel::qdp::StormClient(
      qvm_test::runtime().reactor, "service-e2e", "", qel::Any(static_cast<qel::Object*>(inbox.get())),
      &HostTopicInbox::on_publish, nullptr, nullptr, nullptr));
  ASSERT_GE(client->connect("127.0.0.1", storm), 0);
  std::atomic<int> acked{1};
  ASSERT_EQ(client->subscribe(info.hosttopic, [&](int r) { acked = r; }), 0);
  ASSERT_TRUE(waitFor([&] { return acked.load() != 1; }));
  EXPECT_EQ(acked.load(), 0);

  std::pair<int, std::string> reply;
  ASSERT_TRUE(call(host, "newVM", pack(std::string("echo"), std::string("e1")), &reply));
  int result = -1;
  ASSERT_TRUE(unpack(reply.second, result));
  EXPECT_EQ(result, 0);

  // The child asks with 64, listens from 22505 and reports with 66: the list shows its port.
  qdp_base::qvm_t e1;
  ASSERT_TRUE(waitFor([&] {
    if (!list(host, &info, &vms) || vms.size() != 1) return false;
    e1 = vms[0];
    return e1.vmport >= kFirstQvmPort && e1.vmport != 65535;
  })) << daemon.err();
  EXPECT_EQ(e1.vmname, "e1");
  EXPECT_EQ(e1.vmtype, "echo");
  EXPECT_EQ(e1.vmstatus & 3u, 2u);
  const pid_t child = marker_pid("e1");
  ASSERT_NE(child, 0);

  // The report reached the host topic: int 1 and the descriptor.
  ASSERT_TRUE(waitFor([&] {
    for (const std::string& body : inbox->snapshot()) {
      int one = 0;
      qdp_base::qvm_t vm;
      if (unpack(body, one, vm) && one == 1 && vm.vmname == "e1" && vm.vmport == e1.vmport) return true;
    }
    return false;
  })) << daemon.err();

  SmartPtr<qel::qvm::Proxy> echo = proxy("e1", e1.vmport);
  ASSERT_TRUE(call(echo, "echo", "ping", &reply));
  EXPECT_EQ(reply, std::make_pair(7, std::string("ping")));

  ASSERT_TRUE(call(host, "stopVM", pack(std::string("e1")), &reply));
  ASSERT_TRUE(unpack(reply.second, result));
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(waitFor([&] { return process_gone(child); }));
  ASSERT_TRUE(list(host, &info, &vms));
  ASSERT_EQ(vms.size(), 1u);
  EXPECT_EQ(vms[0].vmstatus & 1u, 1u);
  std::string row;
  ASSERT_TRUE(vexo_test::sqlite3_cli(dir.file("subvm.db"), "SELECT vmstatus, pid FROM subvm0 WHERE vmname='e1';", &row));
  EXPECT_EQ(row, "1|0\n");
  EXPECT_EQ(marker_pid("e1"), 0);  // stays down

  client->stop();
  qvm_test::stub()->destroy(SmartPtr<qel::Object>(echo.get()));
  qvm_test::stub()->destroy(SmartPtr<qel::Object>(host.get()));
  ASSERT_TRUE(daemon.kill(SIGTERM));
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
  EXPECT_EQ(marker_pid("e1"), 0);
  // Proxies, the Storm client and the daemon's pipes are all gone again.
  EXPECT_TRUE(waitFor([&] { return vexo_test::open_descriptor_count() == fds_before; }))
      << "before:\n" << fds_before_list << "after:\n" << vexo_test::open_descriptors();
}

// A daemon whose hosted child runs when SIGTERM comes leaves no child behind.
TEST_F(EndToEnd, TerminatedDaemonLeavesNoChild) {
  vexo_test::TempDir dir;
  ProgramProcess daemon;
  ASSERT_TRUE(daemon.start({program(), "daemon"}, {"QEL_SVC_LISTENPORT=0", "QEL_SVC_WORKDIR=" + dir.path()}));
  std::string listen;
  ASSERT_TRUE(daemon.wait_stdout_match("^daemon started ok=1 listen=([0-9]+) ", &listen)) << daemon.err();
  SmartPtr<qel::qvm::Proxy> host = proxy("VMHost", static_cast<uint16_t>(std::stoi(listen)));
  std::pair<int, std::string> reply;
  ASSERT_TRUE(call(host, "newVM", pack(std::string("echo"), std::string("e2")), &reply));
  ASSERT_TRUE(waitFor([&] { return marker_pid("e2") != 0; }));
  const pid_t child = marker_pid("e2");
  const std::string socket_path = "/tmp/" + process_option(child, "--vmguid");
  ASSERT_NE(socket_path, "/tmp/");
  struct stat st;
  EXPECT_EQ(lstat(socket_path.c_str(), &st), 0);
  qvm_test::stub()->destroy(SmartPtr<qel::Object>(host.get()));
  ASSERT_TRUE(daemon.kill(SIGTERM));
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
  EXPECT_TRUE(waitFor([&] { return process_gone(child); })) << proc_status(child) << daemon.err();
  // The child's socket went with the host.
  EXPECT_NE(lstat(socket_path.c_str(), &st), 0);
}

// SIGTERM to a daemon with three children running: the host records each child's stop in its
// table before it closes it (pid 0, the running bit cleared, the end time), and no exit that
// comes afterwards fails to be stored. Not stopped on request, the VMs come back at the next start.
TEST_F(EndToEnd, TerminatedDaemonRecordsEachChildsStop) {
  vexo_test::TempDir dir;
  ProgramProcess daemon;
  ASSERT_TRUE(daemon.start({program(), "daemon"}, {"QEL_SVC_LISTENPORT=0", "QEL_SVC_WORKDIR=" + dir.path()}));
  std::string listen;
  ASSERT_TRUE(daemon.wait_stdout_match("^daemon started ok=1 listen=([0-9]+) ", &listen)) << daemon.err();
  SmartPtr<qel::qvm::Proxy> host = proxy("VMHost", static_cast<uint16_t>(std::stoi(listen)));
  const std::vector<std::string> names = {"t1", "t2", "t3"};
  std::pair<int, std::string> reply;
  for (const std::string& name : names) ASSERT_TRUE(call(host, "newVM", pack(std::string("echo"), name), &reply));
  // Every child asked for its descriptor, listens and reported its port.
  qdp_base::qvm_host_t info;
  std::vector<qdp_base::qvm_t> vms;
  ASSERT_TRUE(waitFor([&] {
    if (!list(host, &info, &vms) || vms.size() != names.size()) return false;
    for (const qdp_base::qvm_t& vm : vms)
      if ((vm.vmstatus & 2u) == 0 || vm.vmport == 0 || vm.vmport == 65535) return false;
    return true;
  })) << daemon.err();
  std::vector<pid_t> children;
  for (const std::string& name : names) {
    children.push_back(marker_pid(name));
    ASSERT_NE(children.back(), 0) << name;
  }
  const std::string sql = "SELECT vmname, pid, vmstatus, endtime, endtime > starttime FROM subvm0 ORDER BY vmname;";
  std::string rows;
  ASSERT_TRUE(vexo_test::sqlite3_cli(dir.file("subvm.db"), sql, &rows)) << rows;
  EXPECT_EQ(rows, "t1|" + std::to_string(children[0]) + "|2|0|0\nt2|" + std::to_string(children[1]) + "|2|0|0\nt3|" +
                      std::to_string(children[2]) + "|2|0|0\n");

  qvm_test::stub()->destroy(SmartPtr<qel::Object>(host.get()));
  ASSERT_TRUE(daemon.kill(SIGTERM));
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
  for (pid_t child : children) EXPECT_TRUE(waitFor([&] { return process_gone(child); })) << proc_status(child);
  EXPECT_EQ(daemon.err().find("upsert exit state failed"), std::string::npos) << daemon.err();
  ASSERT_TRUE(vexo_test::sqlite3_cli(dir.file("subvm.db"), sql, &rows)) << rows;
  const std::regex stopped("t[123]\\|0\\|0\\|[1-9][0-9]*\\|1");
  std::istringstream lines(rows);
  std::string line;
  int recorded = 0;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(std::regex_match(line, stopped)) << line;
    ++recorded;
  }
  EXPECT_EQ(recorded, 3) << rows;
}

// A program registered through request 70 with automatic restart and started again by the host
// after its exit is the host's child like the VMs it spawns: the daemon's stop ends it.
TEST_F(EndToEnd, ExternalProgramRestartedByTheHostEndsWithTheDaemon) {
  vexo_test::TempDir dir;
  ProgramProcess daemon;
  ASSERT_TRUE(daemon.start({program(), "daemon"}, {"QEL_SVC_LISTENPORT=0", "QEL_SVC_WORKDIR=" + dir.path()}));
  std::string listen;
  ASSERT_TRUE(daemon.wait_stdout_match("^daemon started ok=1 listen=([0-9]+) ", &listen)) << daemon.err();
  SmartPtr<qel::qvm::Proxy> host = proxy("VMHost", static_cast<uint16_t>(std::stoi(listen)));
  std::pair<int, std::string> reply;
  ASSERT_TRUE(call(host, "newVM", pack(std::string("echo"), std::string("x1")), &reply));
  qdp_base::qvm_host_t info;
  std::vector<qdp_base::qvm_t> vms;
  ASSERT_TRUE(waitFor([&] { return list(host, &info, &vms) && vms.size() == 1 && (vms[0].vmstatus & 2u) != 0; }))
      << daemon.err();
  const std::string guid = vms[0].vmguid;
  ASSERT_TRUE(call(host, "stopVM", pack(std::string("x1")), &reply));

  // The stopped VM's socket still listens: a program registers itself there. On a busy machine
  // the stopped child may have connected just before it ended; until the host has read that
  // link's end, it refuses a second connection unserved, and the program connects again.
  ProgramProcess sleeper;
  ASSERT_TRUE(sleeper.start({"/usr/bin/sleep", "1000"}));
  ASSERT_TRUE(waitFor([&] { return process_args(sleeper.pid()) == std::vector<std::string>{"/usr/bin/sleep", "1000"}; }));
  qdp_base::qvm_t ext;
  ext.vmname = "ext1";
  ext.vmpath = "/usr/bin/sleep";
  ext.args = {"1000"};
  std::unique_ptr<service_test::HostSocketPeer> peer;
  qvm_test::Packet answer;
  ASSERT_TRUE(waitFor([&] {
    peer.reset(new service_test::HostSocketPeer("/tmp/" + guid));
    return peer->connected() &&
           peer->send(qvm_test::make_packet(70, 1, pack(ext, static_cast<uint32_t>(sleeper.pid()), true))) &&
           peer->next(&answer);
  })) << daemon.err();
  EXPECT_EQ(answer.head.msgmid, 71);
  int registered = -1;
  ASSERT_TRUE(unpack(answer.body, registered));
  ASSERT_EQ(registered, 0) << daemon.err();

  // Its exit is noticed 5 s after the registration, the restart comes 5 s after that.
  sleeper.stop();
  ASSERT_TRUE(daemon.wait_stderr("External process ext1 restarted with PID ", 60000)) << daemon.err();
  std::smatch m;
  const std::string err = daemon.err();
  ASSERT_TRUE(std::regex_search(err, m, std::regex("External process ext1 restarted with PID ([0-9]+)")));
  const pid_t restarted = static_cast<pid_t>(std::stol(m[1].str()));
  EXPECT_FALSE(process_ended(restarted));
  EXPECT_EQ(process_args(restarted), (std::vector<std::string>{"/usr/bin/sleep", "1000"}));

  qvm_test::stub()->destroy(SmartPtr<qel::Object>(host.get()));
  ASSERT_TRUE(daemon.kill(SIGTERM));
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
  EXPECT_TRUE(waitFor([&] { return process_ended(restarted); })) << proc_status(restarted) << daemon.err();
  if (!process_ended(restarted)) ::kill(restarted, SIGKILL);  // never outlive the test
}

// A host killed at once after spawning a child, before the child could ask for the parent-death
// signal: the child sees that its parent is no longer the host that named itself and ends.
TEST_F(EndToEnd, HostKilledRightAfterNewVMLeavesNoChild) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string vmname = "k" + std::to_string(getpid()) + "-" + std::to_string(round);
    vexo_test::TempDir dir;
    ProgramProcess daemon;
    ASSERT_TRUE(daemon.start({program(), "daemon"}, {"QEL_SVC_LISTENPORT=0", "QEL_SVC_WORKDIR=" + dir.path()}));
    std::string listen;
    ASSERT_TRUE(daemon.wait_stdout_match("^daemon started ok=1 listen=([0-9]+) ", &listen)) << daemon.err();
    SmartPtr<qel::qvm::Proxy> host = proxy("VMHost", static_cast<uint16_t>(std::stoi(listen)));
    std::pair<int, std::string> reply;
    ASSERT_TRUE(call(host, "newVM", pack(std::string("echo"), vmname), &reply));
    // The reply comes once the child was spawned.
    ASSERT_TRUE(daemon.kill(SIGKILL));
    EXPECT_EQ(daemon.wait_exit(), 128 + SIGKILL);
    qvm_test::stub()->destroy(SmartPtr<qel::Object>(host.get()));
    EXPECT_TRUE(waitFor([&] { return hosted_children(vmname).empty(); }));
    for (pid_t left : hosted_children(vmname)) ::kill(left, SIGKILL);  // never outlive the test
  }
}

}  // namespace
