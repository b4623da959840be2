// qvm remote calls against a raw socket ping-pong of the same bytes, in one binary: an echo
// call through a proxy and a listener of this process (loopback TCP and a local socket) versus
// a blocking echo thread on a plain socket, with random bodies (bzip2 cannot shrink them, so they
// travel plain) and compressible ones (above 10240 bytes they pay the compression); calls per
// second with 1, 16 and 128 in flight; the latency of 64-byte calls on a second proxy of the
// same reactor while a 1 MiB call is packed and sent; the bzip2 packing and unpacking a call
// body of more than 10240 bytes goes through, alone; and batches of calls without a time-out (to
// a handler that lets go of its reply), alone or every tenth among answered ones, against the
// same batches answered, each followed by a call with a time-out whose wait is reported.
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
#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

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

// Echoes every call; "drop" it lets go of unanswered, as a handler of calls that want no answer
// may.
class Echo : public qel::qvm::Machine {
 public:
  using qel::qvm::Machine::Machine;
  int start() override { return 0; }
  void stop() override {}
  int call_dblock(long code, const std::string& method, RefBlock& body, int, const qel::qvm::ReplyFn& reply) override {
    if (method == "drop") return 0;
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
  SmartPtr<qel::qvm::Machine> tcp_proxy2;  // a second connection served by the same reactor
  SmartPtr<qel::qvm::Machine> pipe_proxy;
  SmartPtr<qel::qvm::Machine> untimed_proxy;  // its default time-out is 0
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
    w->tcp_proxy2 = SmartPtr<qel::qvm::Machine>::__dynamic_cast(
        stub()->boot("echo", "127.0.0.1", w->port, false, 10000, nullptr, nullptr));
    w->pipe_proxy = SmartPtr<qel::qvm::Machine>::__dynamic_cast(
        stub()->boot("echo", "pipe://" + w->pipe_name, 0, false, 10000, nullptr, nullptr));
    w->untimed_proxy = SmartPtr<qel::qvm::Machine>::__dynamic_cast(
        stub()->boot("echo", "127.0.0.1", w->port, false, 0, nullptr, nullptr));
    return w;
  }();
  return *w;
}

// A body of n bytes: compressible text, or random bytes bzip2 cannot shrink.
RefBlock body_of(size_t n, bool compressible = true) {
  static qel::ObjectCounter counter("qvm_bench");
  RefBlock b = qel::BlockPool::acquire_dblock(n + 16, counter);
  std::string text(n, 'x');
  if (compressible) {
    for (size_t i = 0; i < n; i += 13) text[i] = static_cast<char>('a' + i % 26);
  } else {
    std::mt19937 rng(static_cast<unsigned>(n));
    for (char& c : text) c = static_cast<char>(rng());
  }
  if (n) b.copy(text.data(), n);
  return b;
}

// Keeps `inflight` calls of proto's bytes going until `total` have been answered.
void run_calls(qel::qvm::Machine* proxy, const RefBlock& proto, int inflight, int total) {
  std::mutex m;
  std::condition_variable cv;
  int answered = 0;
  int issued = 0;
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

// range(0): body bytes; range(1): 1 compressible, 0 random.
void echo(benchmark::State& state, qel::qvm::Machine* proxy) {
  const size_t size = static_cast<size_t>(state.range(0));
  const RefBlock proto = body_of(size, state.range(1) != 0);
  for (auto _ : state) run_calls(proxy, proto, 1, 1);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size) * 2);
}

void BM_QvmEchoTcp(benchmark::State& state) { echo(state, world().tcp_proxy.get()); }

void BM_QvmEchoPipe(benchmark::State& state) { echo(state, world().pipe_proxy.get()); }

void BM_QvmInflightTcp(benchmark::State& state) {
  auto& w = world();
  const int inflight = static_cast<int>(state.range(0));
  const int batch = 512;
  const RefBlock proto = body_of(64);
  for (auto _ : state) run_calls(w.tcp_proxy.get(), proto, inflight, batch);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
}

// One 1 MiB call on the first proxy (range(0): 1 compressible, 0 random), made from its own
// thread, and meanwhile 64-byte calls one after another on the second proxy: their latency
// (p50, p99 and max, in microseconds) while the large call is packed, sent and answered.
void BM_QvmSmallBesideLarge(benchmark::State& state) {
  auto& w = world();
  const RefBlock large = body_of(1u << 20, state.range(0) != 0);
  const RefBlock small = body_of(64);
  std::vector<double> lat;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::thread caller([&] {
      run_calls(w.tcp_proxy.get(), large, 1, 1);
      done = true;
    });
    while (!done.load()) {
      const auto t0 = std::chrono::steady_clock::now();
      run_calls(w.tcp_proxy2.get(), small, 1, 1);
      lat.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    caller.join();
  }
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    state.counters["small_p50_us"] = lat[lat.size() / 2];
    state.counters["small_p99_us"] = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    state.counters["small_max_us"] = lat.back();
    state.counters["small_calls"] = static_cast<double>(lat.size());
  }
}

// range(0) calls of 64 bytes made at once, every `oneway_every`-th one without a time-out (to
// "drop"; 0: none), the others with one of 10 s, then one more with a time-out: the batch ends
// when that one and every answered one are answered. Reports the longest wait of the last call
// (ms), which went behind all the others.
void call_batch(benchmark::State& state, int oneway_every) {
  auto& w = world();
  const int n = static_cast<int>(state.range(0));
  const RefBlock proto = body_of(64);
  double longest_ms = 0;
  for (auto _ : state) {
    std::mutex m;
    std::condition_variable cv;
    int answered = 0;
    int expected = 1;
    qel::qvm::ReplyFn reply = [&](int, RefBlock&&) {
      std::lock_guard<std::mutex> lk(m);
      if (++answered == expected) cv.notify_all();
    };
    for (int i = 0; i < n; ++i) {
      RefBlock b(proto);
      const bool oneway = oneway_every != 0 && i % oneway_every == 0;
      if (oneway) {
        w.untimed_proxy->call_dblock(i, "drop", b, 0, nullptr);
      } else {
        {
          std::lock_guard<std::mutex> lk(m);
          ++expected;
        }
        w.untimed_proxy->call_dblock(i, "echo", b, 10000, reply);
      }
    }
    const auto made = std::chrono::steady_clock::now();
    RefBlock last(proto);
    w.untimed_proxy->call_dblock(n, "echo", last, 10000, reply);
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return answered == expected; });
    longest_ms = std::max(longest_ms,
                          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - made).count());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (n + 1));
  state.counters["last_call_ms_max"] = longest_ms;
}

void BM_QvmAnsweredCalls(benchmark::State& state) { call_batch(state, 0); }
void BM_QvmOneWayCalls(benchmark::State& state) { call_batch(state, 1); }
void BM_QvmTenthOneWayCalls(benchmark::State& state) { call_batch(state, 10); }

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

// Body sizes, each with random (0) and compressible (1) bodies; the raw ping-pong moves the
// same number of bytes (its content plays no part).
void Sizes(benchmark::internal::Benchmark* b) {
  for (int size : {1024, 10240, 10241, 65536, 262144, 1 << 20})
    for (int compressible : {0, 1}) b->Args({size, compressible});
  b->ArgNames({"bytes", "compressible"})->UseRealTime();
}
void RawSizes(benchmark::internal::Benchmark* b) {
  for (int size : {1024, 10240, 10241, 65536, 262144, 1 << 20}) b->Arg(size);
  b->ArgNames({"bytes"})->UseRealTime();
}

BENCHMARK(BM_QvmEchoTcp)->Apply(Sizes);
BENCHMARK(BM_RawPingPongTcp)->Apply(RawSizes);
BENCHMARK(BM_QvmEchoPipe)->Apply(Sizes);
BENCHMARK(BM_RawPingPongLocal)->Apply(RawSizes);
BENCHMARK(BM_QvmInflightTcp)->Arg(1)->Arg(16)->Arg(128)->UseRealTime();
BENCHMARK(BM_QvmSmallBesideLarge)->Arg(0)->Arg(1)->ArgNames({"compressible"})->UseRealTime();
BENCHMARK(BM_QvmBodyBzip2)->Arg(10241)->Arg(262144);
BENCHMARK(BM_QvmAnsweredCalls)->Arg(5000)->Arg(20000)->ArgNames({"calls"})->UseRealTime();
BENCHMARK(BM_QvmOneWayCalls)->Arg(5000)->Arg(20000)->ArgNames({"calls"})->UseRealTime();
BENCHMARK(BM_QvmTenthOneWayCalls)->Arg(5000)->Arg(20000)->ArgNames({"calls"})->UseRealTime();

}  // namespace

VEXO_BENCH_MAIN()
