// qvm remote calls against a raw socket ping-pong of the same bytes, in one binary: an echo
// call through a proxy and a listener of this process (loopback TCP and a local socket) versus
// a blocking echo thread on a plain socket; calls per second with 1, 16 and 128 in flight; and
// the bzip2 packing and unpacking a call body of more than 10240 bytes goes through, alone.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "qel/qel_mbpool.h"
#include "qel/qel_process.h"
#include "qel/qel_reactor.h"
#include "qel/qel_subprocess.h"
#include "qel/qel_task.h"
#include "qel/qvm.h"
#include "qel/qvm_rpc.h"
#include "bench_common.h"

namespace {

using qel::RefBlock;
using qel::SmartPtr;

class Echo : public qel::qvm::Machine {
 public:
  using qel::qvm::Machine::Machine;
  int start() override { return 0; }
  void stop() override {}
  int call_dblock(long code, const std::string&, RefBlock& body, int, const qel::qvm::ReplyFn& reply) override {
    reply(static_cast<int>(code), std::move(body));
    return 0;
  }
};

qel::qvm::VirtualMachineRegister echo_type("bench_echo", [](const qdp_base::qvm_t& vm,
                                                            const SmartPtr<qel::qvm::VirtualMachineStub>& s,
                                                            RefBlock&) {
  return SmartPtr<qel::qvm::Machine>(new Echo(vm.vmname, s));
});

uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

qel::qvm::VirtualMachineStub* stub() { return qel::qvm::VirtualMachineStub::instance(); }

struct World {
  SmartPtr<qel::Scheduler> scheduler;
  SmartPtr<qel::Reactor> reactor;
  uint16_t port = 0;
  std::string pipe_name;
  SmartPtr<qel::qvm::Machine> tcp_proxy;
  SmartPtr<qel::qvm::Machine> pipe_proxy;
};

// The world is never torn down, so its local socket would outlive the run: removed at exit
// (only when it is still a socket).
std::string g_pipe_path;
void remove_pipe() {
  struct stat st;
  if (!g_pipe_path.empty() && lstat(g_pipe_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(g_pipe_path.c_str());
}

World& world() {
  static World* w = [] {
    World* w = new World;
    w->scheduler = new qel::Scheduler();
    w->scheduler->active(2);
    w->reactor = new qel::Reactor("qvm_bench");
    w->reactor->start(false);
    while (w->reactor->thread_id() == 0) std::this_thread::yield();
    stub()->initStub(w->scheduler, w->reactor, "");
    qdp_base::qvm_t vm;
    vm.vmtype = "bench_echo";
    vm.vmname = "echo";
    stub()->boot(vm, RefBlock());
    w->port = free_port();
    stub()->listen("127.0.0.1", w->port);
    w->pipe_name = "qvm_bench_" + std::to_string(getpid());
    g_pipe_path = qel::_toPipeName(w->pipe_name);
    std::atexit(remove_pipe);
    stub()->listenSchema(("pipe://" + w->pipe_name).c_str());
    w->tcp_proxy = SmartPtr<qel::qvm::Machine>::__dynamic_cast(
        stub()->boot("echo", "127.0.0.1", w->port, false, 10000, nullptr, nullptr));
    w->pipe_proxy = SmartPtr<qel::qvm::Machine>::__dynamic_cast(
        stub()->boot("echo", "pipe://" + w->pipe_name, 0, false, 10000, nullptr, nullptr));
    return w;
  }();
  return *w;
}

RefBlock body_of(size_t n) {
  static qel::ObjectCounter counter("qvm_bench");
  RefBlock b = qel::BlockPool::acquire_dblock(n + 16, counter);
  std::string text(n, 'x');
  for (size_t i = 0; i < n; i += 13) text[i] = static_cast<char>('a' + i % 26);
  if (n) b.copy(text.data(), n);
  return b;
}

// Keeps `inflight` calls going until `total` have been answered.
void run_calls(qel::qvm::Machine* proxy, size_t size, int inflight, int total) {
  std::mutex m;
  std::condition_variable cv;
  int answered = 0;
  int issued = 0;
  const RefBlock proto = body_of(size);
  std::function<void()> issue;
  qel::qvm::ReplyFn reply = [&](int, RefBlock&&) {
    bool more;
    {
      std::lock_guard<std::mutex> lk(m);
      ++answered;
      more = issued < total;
      if (more) ++issued;
      if (answered == total) cv.notify_all();
    }
    if (more) issue();
  };
  issue = [&] {
    RefBlock b(proto);
    proxy->call_dblock(1, "echo", b, 0, reply);
  };
  const int first = std::min(inflight, total);
  {
    std::lock_guard<std::mutex> lk(m);
    issued = first;
  }
  for (int i = 0; i < first; ++i) issue();
  std::unique_lock<std::mutex> lk(m);
  cv.wait(lk, [&] { return answered == total; });
}

void BM_QvmEchoTcp(benchmark::State& state) {
  auto& w = world();
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) run_calls(w.tcp_proxy.get(), size, 1, 1);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size) * 2);
}

void BM_QvmEchoPipe(benchmark::State& state) {
  auto& w = world();
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) run_calls(w.pipe_proxy.get(), size, 1, 1);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size) * 2);
}

void BM_QvmInflightTcp(benchmark::State& state) {
  auto& w = world();
  const int inflight = static_cast<int>(state.range(0));
  const int batch = 512;
  for (auto _ : state) run_calls(w.tcp_proxy.get(), 64, inflight, batch);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
}

// ---- the peer: a blocking echo thread on a plain socket pair ----

bool read_full(int fd, char* p, size_t n) {
  while (n) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool write_full(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t r = ::write(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Echoes each message (4-byte length, then the bytes) until the socket closes.
void echo_loop(int fd) {
  std::string buf;
  for (;;) {
    uint32_t len;
    if (!read_full(fd, reinterpret_cast<char*>(&len), 4)) break;
    buf.resize(len);
    if (!read_full(fd, &buf[0], len) || !write_full(fd, reinterpret_cast<char*>(&len), 4) ||
        !write_full(fd, buf.data(), len))
      break;
  }
  close(fd);
}

void raw_ping_pong(benchmark::State& state, int client, size_t size) {
  std::string msg(size, 'x');
  std::string back(size, '\0');
  uint32_t len = static_cast<uint32_t>(size);
  for (auto _ : state) {
    write_full(client, reinterpret_cast<char*>(&len), 4);
    write_full(client, msg.data(), size);
    uint32_t got;
    read_full(client, reinterpret_cast<char*>(&got), 4);
    read_full(client, &back[0], got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size) * 2);
}

void BM_RawPingPongTcp(benchmark::State& state) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t slen = sizeof(sa);
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &slen);
  ::listen(lfd, 1);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  int server = accept(lfd, nullptr, nullptr);
  close(lfd);
  int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  std::thread peer(echo_loop, server);
  raw_ping_pong(state, client, static_cast<size_t>(state.range(0)));
  shutdown(client, SHUT_RDWR);
  close(client);
  peer.join();
}

void BM_RawPingPongLocal(benchmark::State& state) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  std::thread peer(echo_loop, fds[1]);
  raw_ping_pong(state, fds[0], static_cast<size_t>(state.range(0)));
  shutdown(fds[0], SHUT_RDWR);
  close(fds[0]);
  peer.join();
}

// One body packed and unpacked as a call and its answer carry it (the call bodies' bytes).
void BM_QvmBodyBzip2(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const RefBlock body = body_of(n);
  std::string packed(n + n / 100 + 600, '\0'), back(n, '\0');
  for (auto _ : state) {
    size_t packed_len = packed.size(), back_len = back.size();
    if (qel_compress(QEL_COMPRESS_BZIP2, &packed[0], &packed_len, body.rd_ptr(), n) != 0 ||
        qel_decompress(QEL_COMPRESS_BZIP2, &back[0], &back_len, packed.data(), packed_len) != 0 || back_len != n) {
      state.SkipWithError("bzip2 failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

#define QVM_SIZES Arg(64)->Arg(4096)->Arg(10240)->Arg(10241)->Arg(262144)
BENCHMARK(BM_QvmEchoTcp)->QVM_SIZES->UseRealTime();
BENCHMARK(BM_RawPingPongTcp)->QVM_SIZES->UseRealTime();
BENCHMARK(BM_QvmEchoPipe)->QVM_SIZES->UseRealTime();
BENCHMARK(BM_RawPingPongLocal)->QVM_SIZES->UseRealTime();
BENCHMARK(BM_QvmInflightTcp)->Arg(1)->Arg(16)->Arg(128)->UseRealTime();
BENCHMARK(BM_QvmBodyBzip2)->Arg(10241)->Arg(262144);

}  // namespace

VEXO_BENCH_MAIN()
