// The library as a guest in a host program that starts children of its own with fork and exec:
// a C host (only the C functions: an instance, a subscribed OPC UA source on the bundled test
// server, a log file, a remote log) and a qel host (the same, with its own log, and a Tcp
// connection, a listener, a local-socket connection and a process host's VM table) each start a
// child, which must inherit none of the descriptors the library opened. The C host's SIGPIPE
// stays as it set it. Each host runs in a child forked before the library started anything.
#include "libvexo/libvexo.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "qel/qel_handler.h"
#include "qel/qel_log.h"
#include "qel/qel_process.h"
#include "qel/qel_reactor.h"
#include "support/child_process.h"
#include "support/hosted_child.h"
#include "support/stream_recorder.h"
#include "support/temp_dir.h"
#include "support/ua_server_process.h"
#include "support/udp_receiver.h"
#include "support/wait_for.h"

// As in the hub's other tests: open62541 takes its client lock and its event loop's lock in both
// orders, which the hub's serial queue per source keeps apart.
extern "C" const char* __tsan_default_suppressions() {
  return "deadlock:clientHouseKeeping\n"
         "deadlock:initConnect\n";
}

namespace {

namespace ua = vexo_test::ua_test;
using vexo_test::waitFor;
using Descriptors = std::map<int, std::string>;  // descriptor -> what it refers to

std::string target_of(const std::string& link) {
  char buf[PATH_MAX];
  const ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// This process's descriptors; with inheritable_only, those a child started now would get.
Descriptors own_descriptors(bool inheritable_only) {
  Descriptors out;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = atoi(e->d_name);
    if (fd == dirfd(d)) continue;
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || (inheritable_only && (flags & FD_CLOEXEC))) continue;
    out[fd] = target_of(std::string("/proc/self/fd/") + e->d_name);
  }
  closedir(d);
  return out;
}

// The descriptors a child started now with fork and exec holds, as the child lists them.
Descriptors child_descriptors(const std::string& listing) {
  const std::string env_entry = "QEL_HELPER_FDS=" + listing;
  char* const argv[] = {const_cast<char*>(QEL_PROCESS_HELPER), nullptr};
  char* const envp[] = {const_cast<char*>(env_entry.c_str()), nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    execve(QEL_PROCESS_HELPER, argv, envp);
    _exit(127);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  Descriptors out;
  std::ifstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word, target;
    int fd = -1;
    if (words >> word >> fd >> target) out[fd] = target;
  }
  return out;
}

std::string describe(const Descriptors& d) {
  std::string out;
  for (const auto& e : d) out += "\n  " + std::to_string(e.first) + " -> " + e.second;
  return out.empty() ? " none" : out;
}

// What the library opened since before: at least a log file, an epoll instance (an OPC UA
// client's) and sockets (the remote log, the OPC UA connections and whatever the host made).
void expect_library_descriptors(const Descriptors& before, size_t sockets) {
  Descriptors opened;
  for (const auto& e : own_descriptors(false))
    if (!before.count(e.first)) opened.insert(e);
  size_t logs = 0, epolls = 0, socket_count = 0;
  for (const auto& e : opened) {
    logs += e.second.find(".log") != std::string::npos ? 1 : 0;
    epolls += e.second == "anon_inode:[eventpoll]" ? 1 : 0;
    socket_count += e.second.compare(0, 7, "socket:") == 0 ? 1 : 0;
  }
  EXPECT_GE(logs, 1u) << "opened:" << describe(opened);
  EXPECT_GE(epolls, 1u) << "opened:" << describe(opened);
  EXPECT_GE(socket_count, sockets) << "opened:" << describe(opened);
}

bool has_descriptor_to(const std::string& name) {
  for (const auto& e : own_descriptors(false))
    if (e.second.size() >= name.size() && e.second.compare(e.second.size() - name.size(), name.size(), name) == 0)
      return true;
  return false;
}

// The child started now holds what this process held before the library was used, and nothing
// the library opened.
void expect_child_inherits_only(const Descriptors& inheritable_before, const std::string& listing) {
  const Descriptors in_child = child_descriptors(listing);
  Descriptors extra;
  for (const auto& e : in_child)
    if (!inheritable_before.count(e.first)) extra.insert(e);
  EXPECT_TRUE(extra.empty()) << "the child inherited the library's descriptors:" << describe(extra);
  EXPECT_EQ(in_child.size(), inheritable_before.size() + extra.size())
      << "in the child:" << describe(in_child) << "\nbefore:" << describe(inheritable_before);
}

// A subscribed group on the test server: the source's connection and epoll are open.
void open_source(int64_t instance, const vexo_test::UaServerProcess& server) {
  const int64_t source = vexo_test::create_source(instance, server.url(), 100);
  ASSERT_GE(source, 0);
  const int64_t group = vexo_group_create(source, "guest");
  ASSERT_GE(group, 0);
  _vexo_tag tag{VEXO_DATATYPE_NUMBER, ua::kNs, ua::kCounter};
  int64_t handle = -1;
  ASSERT_EQ(vexo_group_subscribe(group, &handle, &tag, 1), 1);
  _vexo_real value;
  EXPECT_TRUE(waitFor([&] {
    return vexo_group_readvalues(group, &value, &handle, 1) == 1 && vexo_is_good_quality(value.time_quality >> 48);
  }));
}

TEST(GuestDescriptors, AChildOfACHostInheritsNoneOfTheLibrarysDescriptors) {
  vexo_test::TempDir dir;
  const int rc = vexo_test::run_in_child(
      [&] {
        struct sigaction dfl;
        memset(&dfl, 0, sizeof(dfl));
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &dfl, nullptr);
        vexo_test::UaServerProcess server;
        ASSERT_TRUE(server.started()) << server.error();
        vexo_test::UdpReceiver collector("127.0.0.1");
        ASSERT_TRUE(collector.ok());
        const Descriptors before = own_descriptors(false);
        const Descriptors inheritable_before = own_descriptors(true);

        const int64_t instance = vexo_instance_create();
        ASSERT_GE(instance, 0);
        ASSERT_EQ(vexo_set_log_level(0), 0);
        open_source(instance, server);
        // The lines logged so far went to the log file, which stays open; from here on they go
        // to the remote log.
        qlg_setremote("127.0.0.1", collector.port());
        open_source(instance, server);
        std::string datagram;
        EXPECT_TRUE(collector.receive(&datagram)) << "the remote log sent nothing";
        expect_library_descriptors(before, 2);
        expect_child_inherits_only(inheritable_before, dir.file("c-host"));

        // Only the C functions were used: SIGPIPE is as the host set it.
        struct sigaction now;
        sigaction(SIGPIPE, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_DFL);
      },
      300);
  EXPECT_EQ(rc, 0);
}

TEST(GuestDescriptors, AChildOfAQelHostInheritsNoneOfTheLibrarysDescriptors) {
  vexo_test::TempDir dir;
  const int rc = vexo_test::run_in_child(
      [&] {
        vexo_test::UaServerProcess server;
        ASSERT_TRUE(server.started()) << server.error();
        vexo_test::UdpReceiver collector("127.0.0.1");
        ASSERT_TRUE(collector.ok());
        const Descriptors before = own_descriptors(false);
        const Descriptors inheritable_before = own_descriptors(true);

        qel_init();
        const std::string log_dir = dir.file("log");
        qlg_param param{"guest", 0, log_dir.c_str(), nullptr};
        qlg_init(nullptr, &param);
        const int64_t instance = vexo_instance_create();
        ASSERT_GE(instance, 0);
        qlg_setlevel(0);
        open_source(instance, server);
        qlg_setremote("127.0.0.1", collector.port());

        // A listener with a connection to it, and a local-socket listener with one.
        qel::SmartPtr<qel::Reactor> reactor(new qel::Reactor("guest"));
        ASSERT_EQ(reactor->start(false), 0);
        qel::SmartPtr<vexo_test::StreamRecorder> accepted(new vexo_test::StreamRecorder());
        qel::SmartPtr<vexo_test::StreamRecorder> connected(new vexo_test::StreamRecorder());
        qel::SmartPtr<vexo_test::StreamRecorder> pipe_accepted(new vexo_test::StreamRecorder());
        qel::SmartPtr<vexo_test::StreamRecorder> pipe_connected(new vexo_test::StreamRecorder());
        qel::SmartPtr<qel::Acceptor> acceptor;
        qel::SmartPtr<qel::PipeAcceptor> pipe_acceptor;
        qel::SmartPtr<qel::Tcp> tcp;
        qel::SmartPtr<qel::Pipe> pipe;
        uint16_t port = 0;
        const std::string path = "/tmp/libvexo_guest_" + std::to_string(getpid());
        vexo_test::on_reactor(reactor, [&] {
          acceptor = new qel::Acceptor(reactor, [&]() -> qel::Tcp* {
            qel::Tcp* t = new qel::Tcp(reactor, 16);
            t->link(accepted.get());
            return t;
          });
          EXPECT_EQ(acceptor->listen("127.0.0.1", 0, [&](unsigned short p) { port = p; }), 0);
          pipe_acceptor = new qel::PipeAcceptor(
              reactor,
              [&]() -> qel::Pipe* {
                qel::Pipe* p = new qel::Pipe(reactor, 16);
                p->link(pipe_accepted.get());
                return p;
              },
              false);
          EXPECT_EQ(pipe_acceptor->listen(path.c_str()), 0);
        });
        ASSERT_NE(port, 0);
        vexo_test::on_reactor(reactor, [&] {
          tcp = new qel::Tcp(reactor, 16);
          tcp->link(connected.get());
          EXPECT_EQ(tcp->connect("127.0.0.1", port), 0);
          pipe = new qel::Pipe(reactor, 16);
          pipe->link(pipe_connected.get());
          qel::SmartPtr<qel::PipeConnector> connector(new qel::PipeConnector(pipe, path));
          EXPECT_EQ(connector->start_connect(), 0);
        });
        ASSERT_TRUE(waitFor([&] {
          return accepted->opens() == 1 && connected->opens() == 1 && pipe_accepted->opens() == 1 &&
                 pipe_connected->opens() == 1;
        }));
        // A process host's VM table, open.
        std::unique_ptr<vexo_test::HostedChild> host(new vexo_test::HostedChild(reactor));
        std::string datagram;
        EXPECT_TRUE(collector.receive(&datagram)) << "the remote log sent nothing";
        expect_library_descriptors(before, 7);
        EXPECT_TRUE(has_descriptor_to("subvm.db")) << "the VM table is not open:" << describe(own_descriptors(false));
        expect_child_inherits_only(inheritable_before, dir.file("qel-host"));

        vexo_test::on_reactor(reactor, [&] {
          tcp->close();
          pipe->close();
          acceptor->close();
          pipe_acceptor->close();
        });
        host.reset();
        vexo_instance_destroy(instance);
        reactor->stop();
      },
      300);
  EXPECT_EQ(rc, 0);
}

}  // namespace
