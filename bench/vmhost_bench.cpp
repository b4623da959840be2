// The VM host against plain process and socket work, in one binary: "newVM" until the spawned
// child holds its descriptor (reply 65) versus posix_spawn of the same executable connecting to
// a Unix socket; and a 68/69 ping on a child's socket versus a raw Unix-socket ping-pong.
// Given "work" this program is the host's child; given "peer <path>" it connects and exits.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "qel/qdp_stream.h"
#include "qel/qel_filesystem.h"
#include "qel/qel_log.h"
#include "qel/qel_mbpool.h"
#include "qel/qel_reactor.h"
#include "qel/qel_subprocess.h"
#include "bench_common.h"

// One executable plays three parts: main() sends "work" to run_work(), "peer" with a path to
// run_peer(), and otherwise runs the benchmarks, which start children in those two roles. In the
// spawn benchmark a child asks its host for a descriptor and reports its arrival, the host's
// command hook counts the report, and the waiting benchmark thread wakes. The two ping benchmarks
// send the same packet and read an 11-byte reply, so they differ in who answers.
extern char** environ;

namespace {

using qel::Any;
using qel::RefBlock;
using qel::SmartPtr;

// ---- child side ----

int run_work(int argc, char** argv) {
  // The kernel kills this process when the thread that spawned it ends, so children do not outlive
  // an aborted run.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::string guid;
  // Stopping one short of argc ensures that an option found has a value after it.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--vmguid") guid = argv[i + 1];
  // BM_HostPing sets this variable so that the child stays alive without connecting, and the
  // benchmark can open the child's socket itself.
  if (getenv("BENCH_SILENT") != nullptr) {
    for (;;) pause();
  }
  SmartPtr<qel::Reactor> reactor(new qel::Reactor("work"));
  reactor->start(false);
  SmartPtr<qel::SubProcess> link(new qel::SubProcess(reactor));
  auto stream_of = [](qel::SubProcess* l) { return dynamic_cast<qel::qdp::qdp_stream*>(l->getStreamPtr().get()); };
  link->connectProcess(
      guid,
      [stream_of](qel::SubProcess* l) {
        // First step of the exchange: 64 goes out, the reply 65 arrives in the last callback, and
        // that sends 100, which raises arrived in the host.
        stream_of(l)->requestArgs(64, 5000, Any(0), QEL_COMPRESS_NONE, 32, std::string("QUEFYVM"));
      },
      [](qel::SubProcess*) { _exit(0); },
      [stream_of](qel::SubProcess* l, const qel::qdp::qdp_head& head, const RefBlock&, const Any&) {
        // Tells the host (through its command hook) that the descriptor arrived.
        if (head.msgmid == 65) stream_of(l)->requestArgs(100, 0, Any(0), QEL_COMPRESS_NONE, 32, 0);
        // _exit() skips static destructors and exit handlers, which would otherwise run while the
        // reactor thread is still active.
        if (head.msgmid == 128) _exit(0);
      });
  // The callbacks do the remaining work. pause() returns after a handled signal, hence the loop.
  for (;;) pause();
}

int run_peer(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 1;
  // One byte tells the parent, which waits for it after accept(), that this process is running and
  // connected.
  char c = 'x';
  return write(fd, &c, 1) == 1 ? 0 : 1;
}

// ---- helpers ----

int unix_connect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // BM_HostPing may call this many times while the socket is not there yet, so a failed try must
    // give its descriptor back.
    close(fd);
    return -1;
  }
  return fd;
}

// A stream socket may deliver a message in pieces, for example 4 and then 7 of 11 bytes, so this
// reads on until n are in. End of stream or an error gives false.
bool read_n(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

std::string packet(uint16_t msgid, uint32_t seq) {
  static qel::ObjectCounter counter("vmhost_bench");
  RefBlock b = qel::BlockPool::acquire_dblock(64, counter);
  memset(b.wr_ptr_cow(), 0, qel::qdp::QDP_HEADLEN);
  b.wr_ptr(qel::qdp::QDP_HEADLEN);
  qel::qdp::qdp_serialize_dblock(b, msgid, seq, QEL_COMPRESS_NONE, 0, 0, 0);
  return std::string(reinterpret_cast<const char*>(b.rd_ptr()), b.length());
}

// A host on its own reactor whose command hook counts the children's "got it" packets.
struct Host {
  SmartPtr<qel::Reactor> reactor;
  SmartPtr<qel::SubProcessHost> host;
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::string dir;

  Host() {
    qlg_setlevel(4);
    char tmpl[] = "/tmp/vmhost_bench.XXXXXX";
    dir = mkdtemp(tmpl);
    reactor = new qel::Reactor("vmhost-bench");
    reactor->start(false);
    while (reactor->thread_id() == 0) usleep(1000);
    qel::SubProcessHost::HostContext ctx;
    ctx.dbfile = dir + "/subvm.db";
    ctx.oncommand = [this](const SmartPtr<qel::Process>&, const qel::qdp::qdp_head&, const RefBlock&, const Any&) {
      // arrived is shared with the benchmark thread in wait_arrived(), so both use m.
      std::lock_guard<std::mutex> lk(m);
      ++arrived;
      cv.notify_all();
    };
    host = new qel::SubProcessHost(SmartPtr<qel::qvm::VirtualMachineStub>(), reactor, ctx);
    host->start();
  }
  ~Host() {
    // The host goes before the reactor, because its answers may still need the reactor thread.
    host->stop();
    host = nullptr;
    reactor->stop();
    std::string cmd = "rm -rf " + dir;
    if (system(cmd.c_str()) != 0) {}
  }
  int call(const std::string& method, const std::string& a, const std::string& b = std::string()) {
    // Packing into a null buffer only yields the size; the same arguments are then packed into a
    // block that is large enough. An empty b is left out altogether, so a method receives one
    // argument or two.
    int n = b.empty() ? qel::qdp::qds_pack_multi(nullptr, 0, nullptr, true, a)
                      : qel::qdp::qds_pack_multi(nullptr, 0, nullptr, true, a, b);
    static qel::ObjectCounter counter("vmhost_bench");
    RefBlock body = qel::BlockPool::acquire_dblock(static_cast<size_t>(n) + 16, counter);
    int w = b.empty() ? qel::qdp::qds_pack_multi(body.wr_ptr_cow(), n, nullptr, true, a)
                      : qel::qdp::qds_pack_multi(body.wr_ptr_cow(), n, nullptr, true, a, b);
    body.wr_ptr(w);
    // A stop answers after its grace, on the reactor thread.
    struct Answer {
      std::mutex m;
      std::condition_variable cv;
      int code = -100;
      bool done = false;
    };
    // Shared with the callback, because an answer may arrive after the ten-second wait has given
    // up and this function has returned.
    auto answer = std::make_shared<Answer>();
    const int ret = host->call_dblock(0, method, body, 0, [answer](int c, RefBlock&&) {
      std::lock_guard<std::mutex> lk(answer->m);
      answer->code = c;
      answer->done = true;
      answer->cv.notify_all();
    });
    // Locked only after call_dblock(), so a callback that runs inside that call can take the
    // mutex. An answer that is already there is seen by the predicate. With no answer the result
    // stays -100.
    std::unique_lock<std::mutex> lk(answer->m);
    if (ret >= 0) answer->cv.wait_for(lk, std::chrono::seconds(10), [&] { return answer->done; });
    return answer->code;
  }
  bool wait_arrived(int n) {
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return arrived >= n; });
  }
};

void BM_NewVmUntilDescriptor(benchmark::State& state) {
  unsetenv("BENCH_SILENT");
  Host h;
  int i = 0;
  for (auto _ : state) {
    // i rises here, so it equals the number of children made so far. arrived is a running total
    // too: "b0" waits for 1, "b1" for 2.
    std::string name = "b" + std::to_string(i++);
    if (h.call("newVM", "bench", name) != 1 || !h.wait_arrived(i)) {
      state.SkipWithError("newVM failed");
      break;
    }
    // Removing the child may include a grace period, which is not part of the start-up time.
    state.PauseTiming();
    h.call("deleteVM", name);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_NewVmUntilDescriptor)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_PosixSpawnUntilConnected(benchmark::State& state) {
  std::string path = "/tmp/vmhost_bench_peer." + std::to_string(getpid());
  // bind() fails if the path already exists, so a leftover socket file is removed first.
  unlink(path.c_str());
  int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  // Listening starts before the first spawn, so the child's connect() finds a listener.
  listen(lfd, 8);
  std::string self = qel::getModulePath();
  for (auto _ : state) {
    pid_t pid = 0;
    char* argv[] = {&self[0], const_cast<char*>("peer"), &path[0], nullptr};
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int fd = accept(lfd, nullptr, nullptr);
    char c = 0;
    read_n(fd, &c, 1);
    close(fd);
    state.PauseTiming();
    // Reaps the child so that no zombies pile up, outside the measured time.
    waitpid(pid, nullptr, 0);
    state.ResumeTiming();
  }
  close(lfd);
  unlink(path.c_str());
}
BENCHMARK(BM_PosixSpawnUntilConnected)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_HostPing(benchmark::State& state) {
  // Set before the child is made, so that it can inherit the variable; it is removed at the end so
  // that later children connect as usual.
  setenv("BENCH_SILENT", "1", 1);
  Host h;
  h.call("newVM", "bench", "ping");
  SmartPtr<qel::Process> p;
  h.host->querySubProcess("ping", p);
  std::string guid;
  // The process information is read on the reactor thread.
  h.reactor->delegate(true, "guid", [&] { guid = p->processInfo().vmguid; });
  int fd = -1;
  // The child's socket may not exist yet, so this tries up to 1000 times with 1 ms between tries.
  // If all fail, fd stays -1 and the first write ends the benchmark with an error.
  for (int i = 0; i < 1000 && fd < 0; ++i) {
    fd = unix_connect(qel::_toPipeName(guid));
    if (fd < 0) usleep(1000);
  }
  const std::string ping = packet(68, 2);
  char reply[64];
  for (auto _ : state) {
    if (write(fd, ping.data(), ping.size()) != (ssize_t)ping.size() || !read_n(fd, reply, 11)) {
      state.SkipWithError("ping failed");
      break;
    }
  }
  close(fd);
  h.call("deleteVM", "ping");
  unsetenv("BENCH_SILENT");
}
BENCHMARK(BM_HostPing)->Unit(benchmark::kMicrosecond);

void BM_RawUnixPingPong(benchmark::State& state) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  std::thread echo([fd = sv[1]] {
    char buf[10];
    // Takes 10 bytes and returns 11, the reply size both ping loops read. The 10 has to equal the
    // length of packet(68, 2), or requests and replies would fall out of step.
    while (read_n(fd, buf, 10)) {
      char out[11] = {0};
      memcpy(out, buf, 10);
      if (write(fd, out, 11) != 11) break;
    }
  });
  const std::string ping = packet(68, 2);
  char reply[64];
  for (auto _ : state) {
    if (write(sv[0], ping.data(), ping.size()) != (ssize_t)ping.size() || !read_n(sv[0], reply, 11)) break;
  }
  // Ends the stream, so read_n() in the echo thread returns false and join() can finish. sv[1] is
  // closed only after that, as the thread uses it until then.
  shutdown(sv[0], SHUT_RDWR);
  close(sv[0]);
  echo.join();
  close(sv[1]);
}
BENCHMARK(BM_RawUnixPingPong)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The child roles are decided before the benchmark library is set up, so a child never runs
  // benchmarks itself.
  if (argc > 1 && std::string(argv[1]) == "work") return run_work(argc, argv);
  if (argc > 2 && std::string(argv[1]) == "peer") return run_peer(argv[2]);
  if (!vexo_bench::initialize(&argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
