// Tests of the qvm RPC stream, the proxy and TCP/TLS listeners on explicit free ports. Raw
// socket peers write and read exact packets on either side: the hello, heartbeat answers,
// unknown ids, unknown machines, the method prefix, the version check, heartbeats and their
// time-out, queueing, compression (also of answers read together, or still being expanded at a
// close), closing with calls in flight, and the bounds of an accepted connection's calls in
// flight (a caller held at the bound and read again at half, a flooding caller held back by the
// kernel). Proxies then call an echo machine of this process through a real listener over TCP
// and TLS, and call back over a reused connection. Stops of proxies and listeners asked from
// another thread take effect whatever the reactor's queue holds, and while its loop is stopped.
#include "qel/qvm_rpc.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "libqel/qvm/qvm_pimpl.h"
#include "libqel/qvm/qvm_rpc_listen.h"
#include "qel/qel_error.h"
#include "qvm/qvm_test_support.h"
#include "support/descriptors.h"
#include "support/elapsed.h"
#include "support/gate.h"
#include "support/heap_use.h"
#include "support/log_capture.h"
#include "support/loopback_client.h"
#include "support/loopback_peer.h"
#include "support/object_counts.h"
#include "support/peer_process.h"
#include "support/poll_read.h"
#include "support/queue_past_cap.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "support/wait_for.h"

using qel::Any;
using qel::RefBlock;
using qel::SmartPtr;
using qel::qvm::Proxy;
using qel::qvm::RpcStream;
using qvm_test::control;
using qvm_test::EchoMachine;
using qvm_test::items_of;
using qvm_test::next_packet;
using qvm_test::Packet;
using qvm_test::record_packet;
using qvm_test::Replies;
using qvm_test::stub;
using vexo_test::LogCapture;
using vexo_test::LoopbackClient;
using vexo_test::LoopbackPeer;
using vexo_test::waitFor;

namespace {

const int kDisconnected = static_cast<int>(0x82100004u);
const int kTimedOut = static_cast<int>(0x81010008u);
using Items = std::vector<std::pair<std::string, std::string>>;

qel::qvm::VirtualMachineRegister echo_type("echo", [](const qdp_base::qvm_t& vm,
                                                      const SmartPtr<qel::qvm::VirtualMachineStub>& s, RefBlock&) {
  return SmartPtr<qel::qvm::Machine>(new EchoMachine(vm.vmname, s));
});

// Serves "back" by calling the caller's machine "echo_home" over the same connection (within the
// reused proxy's time-out of 3 s; "backlong" within 20 s), and "stopback" by stopping that
// reused proxy.
class CallbackMachine : public EchoMachine {
 public:
  using EchoMachine::EchoMachine;
  int call_dblock_from_remote(long code, const std::string& method, RefBlock& body, const SmartPtr<RpcStream>& stream,
                              const qel::qvm::ReplyFn& reply) override {
    auto proxy = SmartPtr<Proxy>::__dynamic_cast(
        qel::qvm::getOrBootReuseVM(qel::qvm::toObjectHandle(stream), "echo_home", 3000));
    if (!proxy) return -7;
    if (method == "plain") {
      reply(static_cast<int>(code), std::move(body));
      return 0;
    }
    if (method == "stopback") {
      proxy->stop();
      reply(0, RefBlock());
      return 0;
    }
    const bool same = qel::qvm::getOrBootReuseVM(qel::qvm::toObjectHandle(stream), "echo_home", 3000).get() ==
                      static_cast<qel::Object*>(proxy.get());
    qel::qvm::ReplyFn outer = reply;
    const int timeout = method == "backlong" ? 20000 : 0;
    auto backs = backs_;
    return proxy->call_dblock(code, "echo", body, timeout, [outer, same, backs, code](int r, RefBlock&& b) {
      ++(r == static_cast<int>(code) ? backs->answered : backs->failed);
      outer(same ? r : -99, std::move(b));
    });
  }
  // How the call-backs ended: answered with the call's own code, or not.
  struct Backs {
    std::atomic<size_t> answered{0};
    std::atomic<size_t> failed{0};
  };
  std::shared_ptr<Backs> backs() const { return backs_; }

 private:
  std::shared_ptr<Backs> backs_ = std::make_shared<Backs>();
};

qel::qvm::VirtualMachineRegister callback_type("callback", [](const qdp_base::qvm_t& vm,
                                                              const SmartPtr<qel::qvm::VirtualMachineStub>& s,
                                                              RefBlock&) {
  return SmartPtr<qel::qvm::Machine>(new CallbackMachine(vm.vmname, s));
});

class Env : public ::testing::Environment {
 public:
  void TearDown() override { qvm_test::stop_threads(); }
  void SetUp() override {
    ASSERT_EQ(qvm_test::init_stub(""), 0);
    ASSERT_TRUE(qvm_test::boot_echo("echo1"));
    ASSERT_TRUE(qvm_test::boot_echo("echo_home"));
    qdp_base::qvm_t vm;
    vm.vmtype = "callback";
    vm.vmname = "cb";
    ASSERT_TRUE(stub()->boot(vm, RefBlock()));
  }
};
::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new Env);

// A plain listener of this process on a free port (made once).
uint16_t served_port() {
  static uint16_t port = [] {
    const uint16_t p = vexo_test::closedLoopbackPort();
    EXPECT_GE(stub()->listen("127.0.0.1", p), 0);
    return p;
  }();
  return port;
}

// The certificates of the TLS rows and tests.
const vexo_test::TestCertificates& tls_files() { return vexo_test::TestCertificates::get(); }

qdp_base::MSG_RPCCALL_REQ call_req(const std::string& vm, long code, const std::string& method,
                                   const std::string& body) {
  qdp_base::MSG_RPCCALL_REQ req;
  req.proxy.vmname = vm;
  req.proxy.code = code;
  req.method = method;
  req.body = qvm_test::text_block(body);
  return req;
}

qdp_base::MSG_RPCCALL_RES response_of(const Packet& p) {
  qdp_base::MSG_RPCCALL_RES res;
  EXPECT_EQ(p.head.msgmid, 9);
  EXPECT_TRUE(qvm_test::decode(res, p.body));
  return res;
}

Items control_items(const Packet& p) {
  qdp_base::MSG_NONE_REQ msg;
  EXPECT_EQ(p.head.msgmid, 0);
  EXPECT_TRUE(qvm_test::decode(msg, p.body));
  return items_of(msg);
}

// A raw client of a listener that has read the hello.
struct RawClient {
  LoopbackClient sock;
  std::string buf;
  bool open(uint16_t port) {
    if (!sock.connect(port)) return false;
    Packet hello;
    return next_packet(sock, buf, &hello) && hello.head.msgmid == 0;
  }
  Packet next() {
    Packet p;
    EXPECT_TRUE(next_packet(sock, buf, &p));
    return p;
  }
};

// Shortens the heartbeat period of the proxies and accepted streams made in its scope.
struct ShortHeartbeat {
  explicit ShortHeartbeat(unsigned ms = 200) { qel::qvm::rpc_detail::setHeartbeatIntervalMs(ms); }
  ~ShortHeartbeat() { qel::qvm::rpc_detail::setHeartbeatIntervalMs(qel::qvm::QVM_HEARTBEAT_INTERVAL_MS); }
};

// Sets the bounds of the proxies made in its scope: how long a call waits before its time-out
// counts, what may wait in a proxy (0: the default).
struct ProxyBounds {
  explicit ProxyBounds(unsigned queue_wait_ms, size_t queue_limit = 0) {
    qel::qvm::rpc_detail::setQueueWaitMs(queue_wait_ms);
    qel::qvm::rpc_detail::setQueueLimit(queue_limit);
  }
  ~ProxyBounds() {
    qel::qvm::rpc_detail::setQueueWaitMs(0);
    qel::qvm::rpc_detail::setQueueLimit(0);
  }
};
// Longer than any test runs.
const unsigned kLongMs = 600000;

// What the process's heap holds, less the blocks the stub's reactor caches for reuse.
size_t heap_now() { return vexo_test::heap_held({qvm_test::runtime().reactor.get()}); }

// ---- the accepting side, seen from a raw client ----

TEST(RpcStreamServing, HelloIsTheFirstPacketOnAccept) {
  LoopbackClient sock;
  ASSERT_TRUE(sock.connect(served_port()));
  std::string buf;
  Packet hello;
  ASSERT_TRUE(next_packet(sock, buf, &hello));
  EXPECT_EQ(hello.raw, record_packet(control({{"ver", "1.0"}, {"heartbeat", "1"}}), 2));
}

TEST(RpcStreamServing, HeartbeatsAreAcknowledgedWithTheirSequence) {
  struct Case {
    Items heartbeat;
    Items ack;
  } cases[] = {
      {{{"type", "heartbeat"}, {"seq", "7"}}, {{"type", "heartbeat_ack"}, {"seq", "7"}}},
      {{{"type", "heartbeat"}}, {{"type", "heartbeat_ack"}}},
  };
  for (const auto& c : cases) {
    RawClient client;
    ASSERT_TRUE(client.open(served_port()));
    ASSERT_TRUE(client.sock.send(record_packet(control(c.heartbeat), 4)));
    Packet ack = client.next();
    EXPECT_EQ(control_items(ack), c.ack);
    EXPECT_NE(ack.head.msgseq, 0u);  // sent as a request of its own
  }
}

TEST(RpcStreamServing, UnknownRequestIdsAreAnsweredOnlyWithASequence) {
  RawClient client;
  ASSERT_TRUE(client.open(served_port()));
  LogCapture log;
  // No answer: sequence 0, and an odd (answer) id.
  ASSERT_TRUE(client.sock.send(qvm_test::make_packet(10, 0, "x")));
  ASSERT_TRUE(client.sock.send(qvm_test::make_packet(11, 4, "x")));
  ASSERT_TRUE(client.sock.send(qvm_test::make_packet(10, 6, "x")));
  Packet p = client.next();
  EXPECT_EQ(p.head.msgseq, 6u);
  EXPECT_EQ(response_of(p).result, static_cast<int>(0x8101000Eu));
  EXPECT_EQ(p.raw, qvm_test::make_packet(9, 6, qvm_test::encode([] {
                                          qdp_base::MSG_RPCCALL_RES r;
                                          r.result = static_cast<int>(0x8101000Eu);
                                          return r;
                                        }())));
  EXPECT_TRUE(log.contains("qvm rpc unknown msgmid 0xa seq=0"));
}

TEST(RpcStreamServing, CallsReachTheNamedMachineAndUnknownNamesGetMinusOne) {
  RawClient client;
  ASSERT_TRUE(client.open(served_port()));
  ASSERT_TRUE(client.sock.send(record_packet(call_req("ghost", 1, "m", ""), 8)));
  Packet p = client.next();
  EXPECT_EQ(p.head.msgseq, 8u);
  EXPECT_EQ(response_of(p).result, -1);
  ASSERT_TRUE(client.sock.send(record_packet(call_req("echo1", 5, "echo", "hi"), 10)));
  p = client.next();
  EXPECT_EQ(p.head.msgseq, 10u);
  auto res = response_of(p);
  EXPECT_EQ(res.result, 5);
  EXPECT_EQ(qvm_test::block_text(res.body), "hi");
  // A machine that refuses the call sends nothing: the next answer is for the next request.
  ASSERT_TRUE(client.sock.send(record_packet(call_req("echo1", 5, "fail", "x"), 12)));
  ASSERT_TRUE(client.sock.send(record_packet(call_req("echo1", 6, "echo", "y"), 14)));
  p = client.next();
  EXPECT_EQ(p.head.msgseq, 14u);
  EXPECT_EQ(response_of(p).result, 6);
}

TEST(RpcStreamServing, AListenerPrefixDropsOtherMethods) {
  auto echo = SmartPtr<qel::qvm::Machine>::__dynamic_cast(stub()->get_vm("echo1"));
  const uint16_t port = vexo_test::closedLoopbackPort();
  auto servant = echo->rpc_serve("127.0.0.1", port, false, nullptr, nullptr, "svc.");
  ASSERT_TRUE(servant);
  RawClient client;
  ASSERT_TRUE(client.open(port));
  LogCapture log;
  ASSERT_TRUE(client.sock.send(record_packet(call_req("echo1", 1, "other.ping", ""), 2)));
  ASSERT_TRUE(client.sock.send(record_packet(call_req("echo1", 2, "svc.ping", "p"), 4)));
  Packet p = client.next();
  EXPECT_EQ(p.head.msgseq, 4u);
  EXPECT_EQ(response_of(p).result, 2);
  EXPECT_TRUE(log.contains("method_prefix_.empty() || start_with(req.method, method_prefix_)"));
  // The same request on a listener without a prefix is served.
  RawClient plain;
  ASSERT_TRUE(plain.open(served_port()));
  ASSERT_TRUE(plain.sock.send(record_packet(call_req("echo1", 1, "other.ping", ""), 2)));
  EXPECT_EQ(response_of(plain.next()).result, 1);
  servant->stop();
}

// Echoes, and keeps the stream of the last call so that the test can look at its transport.
class WatchMachine : public EchoMachine {
 public:
  using EchoMachine::EchoMachine;
  int call_dblock_from_remote(long code, const std::string&, RefBlock& body, const SmartPtr<RpcStream>& stream,
                              const qel::qvm::ReplyFn& reply) override {
    {
      std::lock_guard<std::mutex> lk(m);
      last = stream;
    }
    ++calls;
    reply(static_cast<int>(code), std::move(body));
    return 0;
  }
  SmartPtr<RpcStream> stream() {
    std::lock_guard<std::mutex> lk(m);
    return last;
  }
  SmartPtr<RpcStream> last;  // under m
};

qel::qvm::VirtualMachineRegister watch_type("watch", [](const qdp_base::qvm_t& vm,
                                                        const SmartPtr<qel::qvm::VirtualMachineStub>& s, RefBlock&) {
  return SmartPtr<qel::qvm::Machine>(new WatchMachine(vm.vmname, s));
});

TEST(RpcStreamServing, ACallerThatDoesNotReadIsSlowedAndGetsEveryAnswer) {
  qdp_base::qvm_t vm;
  vm.vmtype = "watch";
  vm.vmname = "watch1";
  auto watch = SmartPtr<WatchMachine>::__dynamic_cast(stub()->boot(vm, RefBlock()));
  ASSERT_TRUE(watch);
  // A caller with a small receive buffer, so that unread answers wait in the server.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 32 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(served_port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  const std::string one = record_packet(call_req("watch1", 3, "echo", std::string(1024, 'r')), 2);
  std::string burst;
  for (int i = 0; i < 64; ++i) burst += one;
  const int bursts = 256;
  std::thread sender([&] {
    for (int i = 0; i < bursts; ++i) {
      if (::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(burst.size())) break;
    }
  });
  // The server stops reading while the answers wait. Its queue stays near the mark: on top of it
  // come only the answers to calls read before the pause.
  bool paused = false;
  size_t queued = 0;
  EXPECT_TRUE(waitFor([&] {
    SmartPtr<RpcStream> stream = watch->stream();
    if (!stream) return false;
    stream->reactor_ptr()->delegate(true, "look", [&] {
      qel::Socket* socket = stream->transport();
      paused = socket && socket->read_paused();
      queued = socket ? socket->queued_bytes() : 0;
    });
    return paused;
  }));
  EXPECT_LE(queued, qel::Socket::DEFAULT_READ_PAUSE + 4u * 1024 * 1024);
  EXPECT_LT(watch->calls.load(), 64 * bursts);
  // Another caller is served meanwhile.
  RawClient other;
  ASSERT_TRUE(other.open(served_port()));
  ASSERT_TRUE(other.sock.send(record_packet(call_req("echo1", 5, "echo", "hi"), 4)));
  EXPECT_EQ(response_of(other.next()).result, 5);
  // Once the caller reads, every call is answered: the hello, then one answer per call.
  std::string buf;
  int answers = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool hello = false;
  while (answers < 64 * bursts) {
    if (buf.size() >= qel::qdp::QDP_HEADLEN) {
      qel::qdp::qdp_head head;
      ASSERT_GE(qel::qdp::qdp_unpack(head, reinterpret_cast<const uint8_t*>(buf.data()), static_cast<int>(buf.size()), 0),
                0);
      const size_t total = qel::qdp::QDP_HEADLEN + static_cast<size_t>(head.length);
      if (buf.size() >= total) {
        if (head.msgmid == 9) {
          ++answers;
        } else {
          EXPECT_FALSE(hello);
          hello = true;
        }
        buf.erase(0, total);
        continue;
      }
    }
    if (vexo_test::poll_read(fd, &buf, end) <= 0) break;
  }
  sender.join();
  EXPECT_EQ(answers, 64 * bursts);
  EXPECT_EQ(watch->calls.load(), 64 * bursts);
  ::close(fd);
}

// ---- a caller that ends its sending side ----

// A local-socket listener of this process (made once).
const std::string& served_pipe() {
  static const std::string path = [] {
    const std::string p = "/tmp/qvm_rpc_test_end_" + std::to_string(getpid());
    EXPECT_GE(stub()->listenPipe(p.c_str()), 0);
    return p;
  }();
  return path;
}

struct Endpoint {
  const char* name;
  std::function<bool(LoopbackClient&)> connect;
};

const Endpoint kEndpoints[] = {
    {"tcp", [](LoopbackClient& c) { return c.connect(served_port()); }},
    {"pipe", [](LoopbackClient& c) { return c.connect_local(served_pipe()); }},
};

// The client writes its calls and ends its side in one go, so that the end reaches the server
// while every answer is still being made on the machine's worker.
TEST(RpcStreamServing, CallsSentBeforeTheCallerEndsItsSideAreAllAnsweredThenTheStreamEnds) {
  for (const Endpoint& ep : kEndpoints) {
    for (int calls : {0, 1, 10, 100}) {
      SCOPED_TRACE(std::string(ep.name) + " calls=" + std::to_string(calls));
      LoopbackClient sock;
      ASSERT_TRUE(ep.connect(sock));
      std::string sent;
      for (int i = 0; i < calls; ++i)
        sent += record_packet(call_req("echo1", 1000 + i, "echo", "call " + std::to_string(i)), 2u * (i + 1));
      ASSERT_TRUE(sock.send(sent));
      sock.shutdown_write();
      std::string buf;
      Packet hello;
      ASSERT_TRUE(next_packet(sock, buf, &hello));
      EXPECT_EQ(hello.head.msgmid, 0);
      std::vector<bool> answered(static_cast<size_t>(calls), false);
      for (int k = 0; k < calls; ++k) {
        Packet p;
        ASSERT_TRUE(next_packet(sock, buf, &p)) << "answers so far: " << k;
        const int i = static_cast<int>(p.head.msgseq / 2) - 1;
        ASSERT_TRUE(p.head.msgseq % 2 == 0 && i >= 0 && i < calls) << "seq " << p.head.msgseq;
        EXPECT_FALSE(answered[static_cast<size_t>(i)]) << "seq " << p.head.msgseq << " answered twice";
        answered[static_cast<size_t>(i)] = true;
        const auto res = response_of(p);
        EXPECT_EQ(res.result, 1000 + i);
        EXPECT_EQ(qvm_test::block_text(res.body), "call " + std::to_string(i));
      }
      // Then the end of the stream, with nothing behind the answers.
      EXPECT_TRUE(sock.read_to_eof(&buf));
      EXPECT_EQ(buf, "");
    }
  }
}

// A call whose machine never answers holds the ended stream no longer than the call needs: not
// at all when the machine let go of the reply, until the call's time-out when it keeps it.
TEST(RpcStreamServing, UnansweredCallsHoldTheEndedStreamAtMostUntilTheirTimeOut) {
  auto echo = SmartPtr<EchoMachine>::__dynamic_cast(stub()->get_vm("echo1"));
  ASSERT_TRUE(echo);
  struct Case {
    const char* method;
    int timeout_ms;
    int min_wait_ms;  // from the send to the end of the stream
  } cases[] = {
      {"fail", 0, 0},      // refused after the machine took it: the reply is dropped
      {"hold", 400, 400},  // the machine keeps the reply and never calls it
  };
  for (const Endpoint& ep : kEndpoints) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(ep.name) + " " + c.method);
      RawClient client;
      ASSERT_TRUE(ep.connect(client.sock));
      Packet hello;
      ASSERT_TRUE(next_packet(client.sock, client.buf, &hello));
      qdp_base::MSG_RPCCALL_REQ silent = call_req("echo1", 1, c.method, "s");
      silent.timeout = c.timeout_ms;
      const auto start = std::chrono::steady_clock::now();
      ASSERT_TRUE(client.sock.send(record_packet(silent, 2) + record_packet(call_req("echo1", 7, "echo", "e"), 4)));
      client.sock.shutdown_write();
      // The call that is answered is answered; the other never is.
      Packet p = client.next();
      EXPECT_EQ(p.head.msgseq, 4u);
      EXPECT_EQ(response_of(p).result, 7);
      EXPECT_TRUE(client.sock.read_to_eof(&client.buf));
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      EXPECT_EQ(client.buf, "");
      // The server's clock counts whole milliseconds and may lag the test's by a few.
      EXPECT_GE(waited, c.min_wait_ms - 20);
      std::lock_guard<std::mutex> lk(echo->m);
      echo->held.clear();
    }
  }
}

// ---- an accepted stream's calls in flight ----

// Keeps the reply of "keep" until the test answers it (with the call's code); serves "slow"
// after slow_ms on its worker; answers anything else at once with the call's code. Keeps the
// stream of its last call.
class LoadMachine : public EchoMachine {
 public:
  using EchoMachine::EchoMachine;
  int call_dblock_from_remote(long code, const std::string& method, RefBlock&, const SmartPtr<RpcStream>& stream,
                              const qel::qvm::ReplyFn& reply) override {
    {
      std::lock_guard<std::mutex> lk(m);
      last = stream;
      ++calls;
      if (method == "keep") {
        held.push_back([reply, code](int, RefBlock&&) { reply(static_cast<int>(code), RefBlock()); });
        return 0;
      }
    }
    if (method == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms.load()));
    reply(static_cast<int>(code), RefBlock());
    return 0;
  }
  // Answers the n replies kept first.
  void answer(size_t n) {
    std::vector<qel::qvm::ReplyFn> now;
    {
      std::lock_guard<std::mutex> lk(m);
      n = std::min(n, held.size());
      now.assign(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
    }
    for (auto& reply : now) reply(0, RefBlock());
  }
  size_t kept() {
    std::lock_guard<std::mutex> lk(m);
    return held.size();
  }
  SmartPtr<RpcStream> stream() {
    std::lock_guard<std::mutex> lk(m);
    return last;
  }
  std::atomic<int> slow_ms{0};
  SmartPtr<RpcStream> last;  // under m
};

qel::qvm::VirtualMachineRegister load_type("load", [](const qdp_base::qvm_t& vm,
                                                      const SmartPtr<qel::qvm::VirtualMachineStub>& s, RefBlock&) {
  return SmartPtr<qel::qvm::Machine>(new LoadMachine(vm.vmname, s));
});

SmartPtr<LoadMachine> boot_load(const std::string& name) {
  qdp_base::qvm_t vm;
  vm.vmtype = "load";
  vm.vmname = name;
  return SmartPtr<LoadMachine>::__dynamic_cast(stub()->boot(vm, RefBlock()));
}

// What an accepted stream counts of its calls in flight, seen on the reactor thread.
struct InFlight {
  size_t calls = 0;
  size_t bytes = 0;
  bool held = false;
};

InFlight in_flight(const SmartPtr<RpcStream>& stream) {
  InFlight f;
  qvm_test::on_reactor([&] {
    f.calls = stream->calls_in_flight();
    f.bytes = stream->call_bytes_in_flight();
    f.held = stream->calls_held();
  });
  return f;
}

// What the calls of one connection were answered with, by sequence.
using Answers = std::map<uint32_t, int>;

// Reads from client until it has n answers (other packets are passed over); false on a
// time-out or an answer given twice.
bool read_answers(RawClient& client, size_t n, Answers* answers) {
  while (answers->size() < n) {
    Packet p;
    if (!next_packet(client.sock, client.buf, &p, 30000)) return false;
    if (p.head.msgmid != 9) continue;
    if (!answers->emplace(p.head.msgseq, response_of(p).result).second) return false;
  }
  return true;
}

// How many of calls 0 to n-1 (call i under sequence seq(i)) were not answered with result(i).
size_t wrong_answers(const Answers& answers, size_t n, const std::function<uint32_t(size_t)>& seq,
                     const std::function<int(size_t)>& result) {
  size_t wrong = 0;
  for (size_t i = 0; i < n; ++i) {
    auto it = answers.find(seq(i));
    if (it == answers.end() || it->second != result(i)) ++wrong;
  }
  return wrong;
}

uint32_t nth_seq(size_t i) { return static_cast<uint32_t>(2 * (i + 1)); }

// A thread that writes to a socket; at the end of the scope it is joined, the socket shut down
// first when it still writes (a failed test may leave it blocked in a write to a held server).
class Writer {
 public:
  Writer(int fd, std::function<void()> write) : fd_(fd), thread_(std::move(write)) {}
  ~Writer() {
    if (!thread_.joinable()) return;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
  }
  void join() { thread_.join(); }

 private:
  const int fd_;
  std::thread thread_;
};

// The connection is held at exactly the bound reached first, and reads on once its calls in
// flight are down to half: a row per bound, the machine keeping the replies until the test
// answers them. Every call is answered in the end.
TEST(RpcStreamLoad, ACallerIsHeldAtTheBoundAndReadsOnAtHalf) {
  auto machine = boot_load("load_edge");
  ASSERT_TRUE(machine);
  struct Case {
    const char* bound;
    size_t body;
  } cases[] = {{"calls", 16}, {"bytes", 16 * 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    const std::string body(c.body, 'k');
    const size_t per = record_packet(call_req("load_edge", 1000, "keep", body), 2).size() + RpcStream::CALL_OVERHEAD;
    const size_t bound = std::min(RpcStream::HOLD_CALLS, (RpcStream::HOLD_CALL_BYTES + per - 1) / per);
    const size_t half = std::min(RpcStream::HOLD_CALLS / 2, RpcStream::HOLD_CALL_BYTES / 2 / per);
    ASSERT_EQ(bound == RpcStream::HOLD_CALLS, std::string(c.bound) == "calls");
    const size_t total = 2 * bound;
    std::string calls;
    for (size_t i = 0; i < total; ++i)
      calls += record_packet(call_req("load_edge", static_cast<long>(1000 + i), "keep", body), nth_seq(i));
    const int before = machine->calls.load();
    auto taken = [&] { return static_cast<size_t>(machine->calls.load() - before); };
    RawClient client;
    ASSERT_TRUE(client.open(served_port()));
    // The server does not take all of it at once: the writes end on another thread.
    Writer sender(client.sock.fd(), [&] { EXPECT_TRUE(client.sock.send(calls)); });
    ASSERT_TRUE(waitFor([&] { return taken() == bound; }, 30000)) << taken();
    SmartPtr<RpcStream> stream = machine->stream();
    InFlight f = in_flight(stream);
    EXPECT_TRUE(f.held);
    EXPECT_EQ(f.calls, bound);
    EXPECT_EQ(f.bytes, bound * per);
    // Answered down to one above half, it stays held: it reads nothing more.
    machine->answer(bound - half - 1);
    ASSERT_TRUE(waitFor([&] { return in_flight(stream).calls == half + 1; }));
    EXPECT_TRUE(in_flight(stream).held);
    EXPECT_EQ(taken(), bound);
    // At half it reads on, up to the bound again.
    machine->answer(1);
    ASSERT_TRUE(waitFor([&] { return taken() == 2 * bound - half; }, 30000)) << taken();
    f = in_flight(stream);
    EXPECT_TRUE(f.held);
    EXPECT_EQ(f.calls, bound);
    // Answered as they come, every call is read and answered with its own code.
    ASSERT_TRUE(waitFor(
        [&] {
          machine->answer(machine->kept());
          return taken() == total && machine->kept() == 0;
        },
        30000));
    sender.join();
    Answers answers;
    ASSERT_TRUE(read_answers(client, total, &answers));
    EXPECT_EQ(wrong_answers(answers, total, nth_seq, [](size_t i) { return static_cast<int>(1000 + i); }), 0u);
    EXPECT_FALSE(in_flight(stream).held);
  }
}

// Calls that end at once (refused, or dropped by their machine) never hold the connection: two
// calls sent behind three times the bound of them are both answered.
TEST(RpcStreamLoad, CallsThatEndAtOnceNeverHoldTheCaller) {
  struct Case {
    const char* vm;
    const char* method;
    bool answered;  // refused calls are answered at once (-1), dropped ones never
  } cases[] = {{"ghost", "m", true}, {"echo1", "fail", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.vm) + "." + c.method);
    const size_t n = 3 * RpcStream::HOLD_CALLS;
    RawClient client;
    ASSERT_TRUE(client.open(served_port()));
    std::string calls;
    for (size_t i = 0; i < n; ++i) calls += record_packet(call_req(c.vm, 1, c.method, "x"), nth_seq(i));
    for (size_t i = n; i < n + 2; ++i)
      calls += record_packet(call_req("echo1", static_cast<long>(i), "echo", "last"), nth_seq(i));
    // A few hundred KiB: the kernel takes them even from a held connection.
    ASSERT_TRUE(client.sock.send(calls));
    Answers answers;
    EXPECT_TRUE(read_answers(client, c.answered ? n + 2 : 2, &answers));
    const size_t first = c.answered ? 0 : n;
    auto result = [n](size_t i) { return i < n ? -1 : static_cast<int>(i); };
    EXPECT_EQ(wrong_answers(answers, n + 2 - first, [first](size_t i) { return nth_seq(first + i); },
                            [&](size_t i) { return result(first + i); }),
              0u);
  }
}

// A caller that writes calls as fast as it can from a socket that never blocks, up to a cap,
// each call a copy of one packet under a sequence of its own; it stops on a packet's end.
class Flood {
 public:
  Flood(int fd, std::string packet) : fd_(fd), packet_(std::move(packet)) {
    qel::qdp::qdp_unpack(head_, reinterpret_cast<const uint8_t*>(packet_.data()), static_cast<int>(packet_.size()),
                         0);
    thread_ = std::thread([this] { run(); });
  }
  // A flood still writing (a failed test) ends with its socket shut down.
  ~Flood() {
    if (!thread_.joinable()) return;
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
  }
  // Stops writing at the end of the packet under way, and waits for it.
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  static uint32_t seq_of(size_t i) { return static_cast<uint32_t>(2 * (i % 0x7FFFF + 1)); }
  static constexpr size_t kCap = 20000;
  // Whole calls written.
  size_t calls() const { return calls_.load(); }
  // How long the writes have been blocked, in ms; 0 while they go on.
  long blocked_ms() const {
    const long since = blocked_since_.load();
    return since < 0 ? 0 : now_ms() - since;
  }

 private:
  static long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(vexo_test::Clock::now().time_since_epoch()).count();
  }
  void run() {
    std::string packet = packet_;
    size_t off = 0;
    while (calls_.load() < kCap) {
      if (off == 0) {
        if (stop_) break;
        qel::qdp::qdp_head head = head_;
        head.msgseq = seq_of(calls_.load());
        qel::qdp::qdp_reset_seq(head, reinterpret_cast<uint8_t*>(&packet[0]), static_cast<int>(packet.size()), 0);
      }
      const ssize_t n = ::send(fd_, packet.data() + off, packet.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        blocked_since_ = -1;
        off += static_cast<size_t>(n);
        if (off == packet.size()) {
          off = 0;
          ++calls_;
        }
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (blocked_since_.load() < 0) blocked_since_ = now_ms();
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 10);
        continue;
      }
      break;
    }
    blocked_since_ = -1;
  }

  const int fd_;
  const std::string packet_;
  qel::qdp::qdp_head head_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> calls_{0};
  std::atomic<long> blocked_since_{-1};
  std::thread thread_;
};

// A caller that floods a slow machine with calls and never reads: the server holds no more of
// them than its bounds while TCP (or the local socket) holds the caller back, another
// connection is served meanwhile, and once the caller reads every call it sent is answered.
TEST(RpcStreamLoad, AFloodingCallerIsHeldBackAndEveryCallIsAnswered) {
  auto machine = boot_load("load_flood");
  ASSERT_TRUE(machine);
  for (const Endpoint& ep : kEndpoints) {
    SCOPED_TRACE(ep.name);
    const bool tcp = std::string(ep.name) == "tcp";
    machine->slow_ms = 10;
    RawClient client;
    ASSERT_TRUE(ep.connect(client.sock));
    Packet hello;
    ASSERT_TRUE(next_packet(client.sock, client.buf, &hello));
    const std::string packet = record_packet(call_req("load_flood", 77, "slow", std::string(4000, 'f')), 2);
    const size_t per = packet.size() + RpcStream::CALL_OVERHEAD;
    Flood flood(client.sock.fd(), packet);
    // The caller is held back: its writes stay blocked while the machine works.
    EXPECT_TRUE(waitFor([&] { return flood.blocked_ms() >= 500 || flood.calls() >= Flood::kCap; }, 30000));
    EXPECT_LT(flood.calls(), Flood::kCap);
    SmartPtr<RpcStream> stream = machine->stream();
    ASSERT_TRUE(stream);
    // Meanwhile the server holds no more calls than its bounds, and serves another connection.
    auto proxy = SmartPtr<Proxy>::__dynamic_cast(
        stub()->boot("echo1", tcp ? "127.0.0.1" : "pipe://" + served_pipe().substr(5), tcp ? served_port() : 0, false,
                     5000, nullptr, nullptr));
    ASSERT_TRUE(proxy);
    Replies replies;
    RefBlock b = qvm_test::text_block("meanwhile");
    ASSERT_EQ(proxy->call_dblock(9, "echo", b, 0, replies.fn()), 0);
    InFlight most;
    bool held = false;
    const auto sample_end = vexo_test::Clock::now() + std::chrono::milliseconds(1500);
    while (vexo_test::Clock::now() < sample_end || replies.size() == 0) {
      const InFlight f = in_flight(stream);
      most.calls = std::max(most.calls, f.calls);
      most.bytes = std::max(most.bytes, f.bytes);
      held = held || f.held;
      if (vexo_test::Clock::now() > sample_end + std::chrono::seconds(15)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(held);
    EXPECT_LE(most.calls, RpcStream::HOLD_CALLS);
    EXPECT_LT(most.bytes, RpcStream::HOLD_CALL_BYTES + per);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies.at(0), std::make_pair(9, std::string("meanwhile")));
    stub()->destroy(SmartPtr<qel::Object>(proxy.get()));
    // The caller stops and reads: every call it wrote is answered once.
    machine->slow_ms = 0;
    flood.finish();
    const size_t sent = flood.calls();
    Answers answers;
    ASSERT_TRUE(read_answers(client, sent, &answers)) << answers.size() << " of " << sent;
    EXPECT_EQ(wrong_answers(answers, sent, Flood::seq_of, [](size_t) { return 77; }), 0u);
  }
}

// A machine that finishes its calls by calling back over the same connection keeps being
// answered past the bound: the stream goes on reading for the answers its callbacks wait for.
TEST(RpcStreamLoad, CallsThatCallBackOverTheConnectionAreServedPastTheBound) {
  const size_t total = RpcStream::HOLD_CALLS + 200;
  RawClient client;
  ASSERT_TRUE(client.open(served_port()));
  std::string calls;
  for (size_t i = 0; i < total; ++i)
    calls += record_packet(call_req("cb", static_cast<long>(100 + i), "back", "b"), nth_seq(i));
  ASSERT_TRUE(client.sock.send(calls));
  // The callbacks are answered only once the reused proxy's window is full (a bound's worth
  // less one): more calls than the bound are in flight then, every one waiting for its answer.
  std::vector<Packet> callbacks;
  Answers answers;
  auto answer_callback = [&](const Packet& p) {
    qdp_base::MSG_RPCCALL_REQ req;
    ASSERT_TRUE(qvm_test::decode(req, p.body));
    qdp_base::MSG_RPCCALL_RES res;
    res.result = static_cast<int>(req.proxy.code);
    ASSERT_TRUE(client.sock.send(record_packet(res, p.head.msgseq)));
  };
  while (callbacks.size() < RpcStream::HOLD_CALLS - 1) {
    Packet p = client.next();
    ASSERT_EQ(p.head.msgmid, 8) << "answers so far: " << answers.size();
    callbacks.push_back(p);
  }
  for (const Packet& p : callbacks) answer_callback(p);
  while (answers.size() < total) {
    Packet p;
    ASSERT_TRUE(next_packet(client.sock, client.buf, &p, 30000)) << answers.size();
    if (p.head.msgmid == 8) {
      answer_callback(p);
    } else if (p.head.msgmid == 9) {
      EXPECT_TRUE(answers.emplace(p.head.msgseq, response_of(p).result).second);
    }
  }
  EXPECT_EQ(wrong_answers(answers, total, nth_seq, [](size_t i) { return static_cast<int>(100 + i); }), 0u);
}

// A proxy's heartbeat rule, applied to what a raw client receives: at every period's end, a
// connection that received nothing during the whole period misses once; the third miss in a
// row closes it.
class MissedBeats {
 public:
  explicit MissedBeats(std::chrono::milliseconds period)
      : period_(period), last_(vexo_test::Clock::now()), tick_(last_ + period) {}
  void received() { last_ = vexo_test::Clock::now(); }
  // Applies the period ends passed by now; true once the rule closed the connection.
  bool closed() {
    for (const auto now = vexo_test::Clock::now(); tick_ <= now && misses_ < 3; tick_ += period_)
      misses_ = tick_ - last_ >= period_ ? misses_ + 1 : 0;
    return misses_ >= 3;
  }

 private:
  const std::chrono::milliseconds period_;
  vexo_test::Clock::time_point last_;
  vexo_test::Clock::time_point tick_;
  unsigned misses_ = 0;
};

// Reads what the server sends for a while, as a proxy would that applies the heartbeat rule;
// false when the rule closed the connection. What arrived stays in the client's buffer.
bool kept_by_heartbeat_rule(RawClient& client, std::chrono::milliseconds period, std::chrono::milliseconds watch) {
  MissedBeats rule(period);
  // A period's end is judged once what arrived by then was taken: bytes that came while this
  // thread did not run count as received.
  auto take_arrived = [&] {
    char buf[65536];
    bool got = false;
    for (ssize_t n; (n = ::recv(client.sock.fd(), buf, sizeof buf, MSG_DONTWAIT)) > 0; got = true)
      client.buf.append(buf, static_cast<size_t>(n));
    if (got) rule.received();
  };
  const auto end = vexo_test::Clock::now() + watch;
  while (vexo_test::Clock::now() < end) {
    take_arrived();
    if (rule.closed()) return false;
    const auto step = std::min(end, vexo_test::Clock::now() + period / 4);
    if (vexo_test::poll_read(client.sock.fd(), &client.buf, step) > 0) rule.received();
  }
  take_arrived();
  return !rule.closed();
}

// A caller held at a bound by calls that last longer than three heartbeat periods is told that
// the server is alive: it receives heartbeats, so that a proxy keeps the connection, and every
// call is answered in the end. A row per bound.
TEST(RpcStreamLoad, AHeldConnectionBeatsSoThatItsCallerKeepsIt) {
  const std::chrono::milliseconds period(300);
  ShortHeartbeat hb(static_cast<unsigned>(period.count()));
  auto machine = boot_load("load_beat");
  ASSERT_TRUE(machine);
  struct Case {
    const char* bound;
    size_t calls;
    size_t body;
  } cases[] = {{"calls", RpcStream::HOLD_CALLS + 76, 32}, {"bytes", 100, 64 * 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    const std::string body(c.body, 'h');
    std::string calls;
    for (size_t i = 0; i < c.calls; ++i)
      calls += record_packet(call_req("load_beat", static_cast<long>(500 + i), "keep", body), nth_seq(i));
    const int before = machine->calls.load();
    auto taken = [&] { return static_cast<size_t>(machine->calls.load() - before); };
    RawClient client;
    ASSERT_TRUE(client.open(served_port()));
    Writer sender(client.sock.fd(), [&] { EXPECT_TRUE(client.sock.send(calls)); });
    ASSERT_TRUE(waitFor([&] {
      SmartPtr<RpcStream> stream = machine->stream();
      return stream && taken() > 0 && in_flight(stream).held;
    }, 30000));
    EXPECT_LT(taken(), c.calls);
    // Held for four periods, the server tells the caller it is alive.
    EXPECT_TRUE(kept_by_heartbeat_rule(client, period, 4 * period));
    Packet beat;
    ASSERT_TRUE(next_packet(client.sock, client.buf, &beat));
    const Items items = control_items(beat);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], std::make_pair(std::string("type"), std::string("heartbeat")));
    EXPECT_EQ(items[1].first, "seq");
    // Answered as they come, every call is read and answered with its own code.
    ASSERT_TRUE(waitFor(
        [&] {
          machine->answer(machine->kept());
          return taken() == c.calls && machine->kept() == 0;
        },
        30000));
    sender.join();
    Answers answers;
    ASSERT_TRUE(read_answers(client, c.calls, &answers));
    EXPECT_EQ(wrong_answers(answers, c.calls, nth_seq, [](size_t i) { return static_cast<int>(500 + i); }), 0u);
  }
}

// ---- the connecting side, against a raw server ----

// Counts a proxy's open and close callbacks; the counters outlive the test's scope, since a
// destroyed proxy reports its close later on the reactor thread.
struct Callbacks {
  std::shared_ptr<std::atomic<int>> open_count = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> close_count = std::make_shared<std::atomic<int>>(0);
  int opens() const { return open_count->load(); }
  int closes() const { return close_count->load(); }
  std::function<void()> on_open() {
    auto n = open_count;
    return [n] { ++*n; };
  }
  std::function<void()> on_close() {
    auto n = close_count;
    return [n] { ++*n; };
  }
};

// A proxy booted to a raw server that has accepted it.
struct RawServer {
  LoopbackPeer peer;
  std::string buf;
  Callbacks cb;
  SmartPtr<Proxy> proxy;
  bool boot(const std::string& vmname, int timeout = 5000) {
    proxy = SmartPtr<Proxy>::__dynamic_cast(
        stub()->boot(vmname, "127.0.0.1", peer.port(), false, timeout, cb.on_open(), cb.on_close()));
    return proxy && peer.accept();
  }
  bool hello(const std::string& ver, const std::string& heartbeat = "1") {
    return peer.send(record_packet(control({{"ver", ver}, {"heartbeat", heartbeat}}), 2));
  }
  Packet next() {
    Packet p;
    EXPECT_TRUE(next_packet(peer, buf, &p));
    return p;
  }
  int call(const std::string& method, const std::string& body, Replies& r, int timeout = 0) {
    RefBlock b = qvm_test::text_block(body);
    return proxy->call_dblock(1, method, b, timeout, r.fn());
  }
  ~RawServer() {
    if (proxy) stub()->destroy(SmartPtr<qel::Object>(proxy.get()));
  }
};

TEST(ProxyHandshake, VersionsBelowOnePointZeroCloseTheConnection) {
  struct Case {
    const char* ver;
    bool opens;
    unsigned parsed;
  } cases[] = {{"1.0", true, 10000}, {"1.5", true, 10500}, {"0.9", false, 900},
               {"0.99", false, 9900}, {"2", false, 0},     {"1.2.3", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ver);
    LogCapture log;
    RawServer server;
    ASSERT_TRUE(server.boot("versioned"));
    ASSERT_TRUE(server.hello(c.ver));
    if (c.opens) {
      ASSERT_TRUE(waitFor([&] { return server.cb.opens() == 1; }));
      EXPECT_EQ(server.proxy->state(), 2);
      continue;
    }
    std::string rest;
    EXPECT_TRUE(server.peer.read_to_eof(&rest));
    ASSERT_TRUE(waitFor([&] { return server.cb.closes() == 1; })) << server.cb.closes() << " state " << server.proxy->state();
    EXPECT_EQ(server.cb.opens(), 0);
    char line[128];
    snprintf(line, sizeof(line), "qvm rpc version too low: %s (parsed %u); closing", c.ver, c.parsed);
    EXPECT_TRUE(log.contains(line)) << line;
  }
}

TEST(ProxyHandshake, AResponseBeforeTheHelloFailsTheCallWithVersionMismatch) {
  LoopbackPeer peer;
  SmartPtr<Proxy> proxy(new Proxy(SmartPtr<qel::qvm::VirtualMachineStub>(stub()), "127.0.0.1", peer.port(), false,
                                  "early", 5000, nullptr, nullptr));
  SmartPtr<RpcStream> stream;
  qvm_test::on_reactor([&] {
    stream = new RpcStream(SmartPtr<qel::qvm::VirtualMachineStub>(stub()), proxy);
    RpcStream::make_handler(proxy, stream, false)->connect("127.0.0.1", peer.port());
  });
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(waitFor([&] {
    bool open = false;
    qvm_test::on_reactor([&] { open = stream->remote().sa.sa_family != 0; });
    return open;
  }));
  Replies replies;
  SmartPtr<qel::qvm::ProxyCallContext> ctx(new qel::qvm::ProxyCallContext);
  ctx->req = call_req("early", 1, "m", "");
  ctx->reply = replies.fn();
  qvm_test::on_reactor([&] {
    EXPECT_GE(stream->request(ctx->req, 5000, Any(static_cast<qel::Object*>(ctx.get())), QEL_COMPRESS_NONE), 0);
  });
  std::string buf;
  Packet req;
  ASSERT_TRUE(next_packet(peer, buf, &req));
  qdp_base::MSG_RPCCALL_RES res;
  res.result = 0;
  ASSERT_TRUE(peer.send(record_packet(res, req.head.msgseq)));
  ASSERT_TRUE(replies.wait(1));
  EXPECT_EQ(replies.at(0).first, static_cast<int>(0x81010013u));
  qvm_test::on_reactor([&] { stream->close(); });
}

TEST(ProxyQueue, TenCallsQueuedWhileConnectingSendSixAtTheOpen) {
  RawServer server;
  ASSERT_TRUE(server.boot("queued"));
  Replies replies;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(server.call("m" + std::to_string(i), "", replies), 0);
  qvm_test::on_reactor([] {});  // the ten calls are queued
  EXPECT_EQ(server.proxy->state(), 1);
  ASSERT_TRUE(server.hello("1.0"));
  std::vector<Packet> sent;
  for (int i = 0; i < 6; ++i) sent.push_back(server.next());
  // Nothing more until an answer or a time-out drains the queue again.
  EXPECT_FALSE(server.peer.read_at_least(server.buf.size() + 1, &server.buf, 300));
  qdp_base::MSG_RPCCALL_RES res;
  res.result = 42;
  ASSERT_TRUE(server.peer.send(record_packet(res, sent[0].head.msgseq)));
  for (int i = 0; i < 4; ++i) sent.push_back(server.next());
  for (size_t i = 0; i < sent.size(); ++i) {
    qdp_base::MSG_RPCCALL_REQ req;
    ASSERT_TRUE(qvm_test::decode(req, sent[i].body));
    EXPECT_EQ(req.method, "m" + std::to_string(i));
    EXPECT_EQ(req.proxy.vmname, "queued");
    EXPECT_EQ(req.proxy.code, 1);
    if (i > 0) {
      ASSERT_TRUE(server.peer.send(record_packet(res, sent[i].head.msgseq)));
    }
  }
  ASSERT_TRUE(replies.wait(10));
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(replies.at(i).first, 42);
}

// n bytes bzip2 cannot shrink.
std::string random_text(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// The call a packet carries, expanded first when it travelled compressed.
qdp_base::MSG_RPCCALL_REQ request_of(const Packet& p) {
  qdp_base::MSG_RPCCALL_REQ req;
  EXPECT_EQ(p.head.msgmid, 8);
  if (p.head.zip() == 0) {
    EXPECT_TRUE(qvm_test::decode(req, p.body));
    return req;
  }
  RefBlock in = qvm_test::text_block(p.raw), out;
  EXPECT_EQ(qel::qdp::qdp_unzip(out, in, p.head), 0);
  EXPECT_TRUE(qvm_test::decode(req, std::string(reinterpret_cast<const char*>(out.rd_ptr()) + 10, out.length() - 10)));
  return req;
}

TEST(ProxyQueue, BodiesAboveTenKibibytesGoOutCompressedWhenTheyShrink) {
  struct Case {
    const char* name;
    std::string body;
    int zip;
  };
  const Case cases[] = {
      {"10240 bytes of text", std::string(10240, 'a'), 0},
      {"10241 bytes of text", std::string(10241, 'a'), 1},
      {"10241 random bytes", random_text(10241, 1), 0},
      {"300000 random bytes", random_text(300000, 2), 0},
      {"2 MiB of text", std::string(2u << 20, 'b'), 1},
  };
  RawServer server;
  ASSERT_TRUE(server.boot("zipped"));
  ASSERT_TRUE(server.hello("1.0"));
  ASSERT_TRUE(waitFor([&] { return server.cb.opens() == 1; }));
  Replies replies;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const unsigned saved_level = qlg_getlevel();
    qlg_setlevel(0);
    vexo_test::LogCapture log;
    ASSERT_EQ(server.call("m", c.body, replies, 300), 0);
    Packet p = server.next();
    EXPECT_EQ(p.head.zip(), c.zip);
    if (c.zip) {
      EXPECT_LT(p.raw.size(), c.body.size());
    }
    EXPECT_EQ(qvm_test::block_text(request_of(p).body), c.body);
    // A random body goes out plain without bzip2 being run over all of it.
    if (!c.zip && c.body.size() > 10240) {
      EXPECT_TRUE(log.contains("looks incompressible, plain"));
      EXPECT_FALSE(log.contains("rollback"));
    }
    qlg_setlevel(saved_level);
  }
  // Unanswered: each ends by its time-out while the replies still exist.
  ASSERT_TRUE(replies.wait(sizeof(cases) / sizeof(cases[0])));
  EXPECT_EQ(replies.at(1).first, kTimedOut);
}

// Large calls are packed off the reactor thread (on the caller's thread, or on a worker when
// the caller is the reactor); every call still leaves in the order it was made, and the
// answers reach the right replies.
TEST(ProxyQueue, LargeAndSmallCallsLeaveInTheOrderTheyWereMade) {
  RawServer server;
  ASSERT_TRUE(server.boot("ordered"));
  ASSERT_TRUE(server.hello("1.0"));
  ASSERT_TRUE(waitFor([&] { return server.cb.opens() == 1; }));
  const std::vector<std::string> bodies = {
      "small0", std::string(1u << 20, 'x'), "small2", random_text(300000, 3), std::string(20000, 'y'), "small5",
  };
  Replies replies;
  for (size_t i = 0; i < bodies.size(); ++i) {
    const std::string method = "m" + std::to_string(i);
    if (i == 1 || i == 4) {
      int ret = -1;
      qvm_test::on_reactor([&] { ret = server.call(method, bodies[i], replies, 5000); });
      ASSERT_EQ(ret, 0);
    } else {
      ASSERT_EQ(server.call(method, bodies[i], replies, 5000), 0);
    }
  }
  std::vector<Packet> sent;
  for (size_t i = 0; i < bodies.size(); ++i) sent.push_back(server.next());
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    const qdp_base::MSG_RPCCALL_REQ req = request_of(sent[i]);
    EXPECT_EQ(req.method, "m" + std::to_string(i));
    EXPECT_EQ(qvm_test::block_text(req.body), bodies[i]);
  }
  // Answered in reverse order: each answer finds its own call.
  for (size_t i = sent.size(); i-- > 0;) {
    qdp_base::MSG_RPCCALL_RES res;
    res.result = static_cast<int>(100 + i);
    ASSERT_TRUE(server.peer.send(record_packet(res, sent[i].head.msgseq)));
  }
  ASSERT_TRUE(replies.wait(bodies.size()));
  std::vector<int> results;
  for (size_t i = 0; i < bodies.size(); ++i) results.push_back(replies.at(i).first);
  EXPECT_EQ(results, (std::vector<int>{105, 104, 103, 102, 101, 100}));
}

// n bytes of text bzip2 shrinks well.
std::string compressible_text(size_t n) {
  std::string s(n, 'q');
  for (size_t i = 0; i < n; i += 7) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Holds every worker of the stub's scheduler on a task of its own until release (at the latest
// when it goes), so that work handed to the workers waits meanwhile.
class HeldWorkers {
 public:
  HeldWorkers() : state_(std::make_shared<State>()) {}
  ~HeldWorkers() { release(); }
  // True once every worker runs its holding task.
  bool hold() {
    SmartPtr<qel::Scheduler> scheduler = qvm_test::runtime().scheduler;
    const int n = scheduler->getWorkerCount();
    auto state = state_;
    for (int i = 0; i < n; ++i) {
      SmartPtr<qel::Task> hold = vexo_test::fn_task("hold", [state] {
        ++state->held;
        state->gate.wait(std::chrono::seconds(120));
      });
      scheduler->performExclusive(hold, i);
    }
    return waitFor([&] { return state->held.load() == n; });
  }
  void release() { state_->gate.open(); }
  // After release: true once every worker has run what was handed to it before this call (a
  // task of the shared queue runs on the worker its wake-up went to, in turn with the worker's
  // own tasks).
  bool settle() {
    SmartPtr<qel::Scheduler> scheduler = qvm_test::runtime().scheduler;
    const int n = scheduler->getWorkerCount();
    auto done = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < n; ++i) scheduler->performExclusive(vexo_test::fn_task("settle", [done] { ++*done; }), i);
    return waitFor([&] { return done->load() == n; });
  }

 private:
  struct State {
    vexo_test::Gate gate;
    std::atomic<int> held{0};
  };
  std::shared_ptr<State> state_;
};

// Replies by call name, with the time from made to the answer. The record outlives the test's
// scope: a call a failed test left queued is answered when its proxy closes.
class NamedReplies {
 public:
  NamedReplies() : state_(std::make_shared<State>()) {}
  // Marks the moment the calls are made; answers count their time from it.
  void made() { state_->made = vexo_test::Clock::now(); }
  qel::qvm::ReplyFn fn(const std::string& name) {
    auto state = state_;
    return [state, name](int r, RefBlock&&) {
      const long ms = vexo_test::ms_between(state->made, vexo_test::Clock::now());
      std::lock_guard<std::mutex> lk(state->m);
      state->got[name] = std::make_pair(r, ms);
    };
  }
  size_t size() {
    std::lock_guard<std::mutex> lk(state_->m);
    return state_->got.size();
  }
  // (result, ms); (1, -1) when not answered.
  std::pair<int, long> at(const std::string& name) {
    std::lock_guard<std::mutex> lk(state_->m);
    auto it = state_->got.find(name);
    return it == state_->got.end() ? std::make_pair(1, -1L) : it->second;
  }

 private:
  struct State {
    std::mutex m;
    std::map<std::string, std::pair<int, long>> got;
    vexo_test::Clock::time_point made = vexo_test::Clock::now();
  };
  std::shared_ptr<State> state_;
};

int call_named(RawServer& server, NamedReplies& replies, const std::string& name, const std::string& body,
               int timeout) {
  RefBlock b = qvm_test::text_block(body);
  return server.proxy->call_dblock(1, name, b, timeout, replies.fn(name));
}

// Calls made on the reactor thread behind a large call it made (packed on a worker) all go out
// as soon as its packet is built, also while other threads call the same proxy: none waits for
// an answer, a time-out or a later call to drain the queue. The server answers only once every
// call has arrived.
TEST(ProxyQueue, CallsBehindALargeCallOfTheReactorLeaveOnceItIsPacked) {
  struct Case {
    const char* name;
    int host_threads;  // each makes 20 calls meanwhile, every fifth a large one
  } cases[] = {{"the reactor alone", 0}, {"three host threads beside it", 3}};
  const std::string large = compressible_text(200 * 1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server;
    ASSERT_TRUE(server.boot("behind"));
    ASSERT_TRUE(server.hello("1.0"));
    ASSERT_TRUE(waitFor([&] { return server.cb.opens() == 1; }));
    NamedReplies replies;
    std::vector<std::thread> hosts;
    for (int t = 0; t < c.host_threads; ++t) {
      hosts.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          const std::string name = "h" + std::to_string(t) + "." + std::to_string(i);
          EXPECT_EQ(call_named(server, replies, name, i % 5 == 0 ? large : "small", 60000), 0);
        }
      });
    }
    qvm_test::on_reactor([&] {
      EXPECT_EQ(call_named(server, replies, "r.-1", large, 60000), 0);
      for (int i = 0; i < 20; ++i) EXPECT_EQ(call_named(server, replies, "r." + std::to_string(i), "small", 60000), 0);
    });
    for (auto& h : hosts) h.join();
    const size_t total = 21 + 20 * static_cast<size_t>(c.host_threads);
    std::vector<Packet> sent;
    for (size_t k = 0; k < total; ++k) {
      Packet p;
      ASSERT_TRUE(next_packet(server.peer, server.buf, &p)) << k << " of " << total << " calls reached the server";
      sent.push_back(p);
    }
    std::map<std::string, int> last;  // caller -> index of its last call seen
    std::vector<std::string> names;
    for (const Packet& p : sent) {
      const qdp_base::MSG_RPCCALL_REQ req = request_of(p);
      names.push_back(req.method);
      const size_t dot = req.method.find('.');
      ASSERT_NE(dot, std::string::npos) << req.method;
      const std::string caller = req.method.substr(0, dot);
      const int index = std::stoi(req.method.substr(dot + 1));
      // A caller's calls arrive in the order it made them.
      const int before = last.count(caller) ? last[caller] : (caller == "r" ? -2 : -1);
      EXPECT_EQ(index, before + 1) << req.method;
      last[caller] = index;
      EXPECT_EQ(qvm_test::block_text(req.body), index == -1 || (caller != "r" && index % 5 == 0) ? large : "small");
      qdp_base::MSG_RPCCALL_RES res;
      res.result = 5;
      ASSERT_TRUE(server.peer.send(record_packet(res, p.head.msgseq)));
    }
    ASSERT_TRUE(waitFor([&] { return replies.size() == total; }));
    for (const std::string& name : names) EXPECT_EQ(replies.at(name).first, 5) << name;
  }
}

// With every worker busy, a large call made on the reactor thread and the calls made behind it
// end by their time-outs, counted from when they were made; none of them is sent later, and a
// call behind them with a longer time-out leaves as soon as they have ended. The calls behind
// the large one time out first, so that none of them is at the head of the queue, free to
// leave, before its own time-out.
TEST(ProxyQueue, CallsThatWaitForAPacketEndByTheirTimeOutsAndAreNeverSent) {
  RawServer server;
  ASSERT_TRUE(server.boot("held"));
  ASSERT_TRUE(server.hello("1.0"));
  ASSERT_TRUE(waitFor([&] { return server.cb.opens() == 1; }));
  HeldWorkers workers;
  ASSERT_TRUE(workers.hold());
  struct Call {
    const char* name;
    size_t body;
    int timeout_ms;
  } const timed_out[] = {{"large", 1u << 20, 2000}, {"s1", 5, 1000}, {"s2", 5, 1000}, {"s3", 5, 1000}};
  NamedReplies replies;
  auto call = [&](const std::string& name, const std::string& body, int timeout) {
    EXPECT_EQ(call_named(server, replies, name, body, timeout), 0);
  };
  replies.made();
  qvm_test::on_reactor([&] {
    for (const Call& c : timed_out) call(c.name, compressible_text(c.body), c.timeout_ms);
    call("late", "small", 60000);
  });
  // While the workers are still held.
  const size_t n = sizeof(timed_out) / sizeof(timed_out[0]);
  ASSERT_TRUE(waitFor([&] { return replies.size() >= n; }));
  for (const Call& c : timed_out) {
    SCOPED_TRACE(c.name);
    const std::pair<int, long> r = replies.at(c.name);
    EXPECT_EQ(r.first, kTimedOut);
    EXPECT_GE(r.second, c.timeout_ms - vexo_test::tick_step().count() - 1);
    EXPECT_LT(r.second, c.timeout_ms + 4000);
  }
  Packet p;
  ASSERT_TRUE(next_packet(server.peer, server.buf, &p));
  EXPECT_EQ(request_of(p).method, "late");
  qdp_base::MSG_RPCCALL_RES res;
  res.result = 7;
  ASSERT_TRUE(server.peer.send(record_packet(res, p.head.msgseq)));
  // The packet is built once the workers are free, and dropped: the next call is the next the
  // server sees.
  workers.release();
  ASSERT_TRUE(workers.settle());
  qvm_test::on_reactor([] {});
  qvm_test::on_reactor([&] { call("sentinel", "small", 60000); });
  ASSERT_TRUE(next_packet(server.peer, server.buf, &p));
  EXPECT_EQ(request_of(p).method, "sentinel");
  res.result = 8;
  ASSERT_TRUE(server.peer.send(record_packet(res, p.head.msgseq)));
  ASSERT_TRUE(waitFor([&] { return replies.size() == n + 2; }));
  EXPECT_EQ(replies.at("late").first, 7);
  EXPECT_EQ(replies.at("sentinel").first, 8);
}

// Blocks the reactor thread on a task until release (at the latest when it goes).
class HeldReactor {
 public:
  HeldReactor() : state_(std::make_shared<State>()) {}
  ~HeldReactor() { release(); }
  // Runs f on the reactor thread, which then stays in that task; true once it does.
  bool hold(std::function<void()> f) {
    auto state = state_;
    qvm_test::runtime().reactor->delegate(false, "hold", [state, f] {
      f();
      state->held = true;
      state->gate.wait(std::chrono::seconds(120));
    });
    return waitFor([&] { return state->held.load(); });
  }
  void release() { state_->gate.open(); }

 private:
  struct State {
    vexo_test::Gate gate;
    std::atomic<bool> held{false};
  };
  std::shared_ptr<State> state_;
};

// A worker hands the packet of a large call back while the reactor refuses tasks (more than
// 100000 wait): the packet is still taken, and the call and those behind it go out.
TEST(ProxyQueue, APacketHandedBackToAFullReactorStillGoesOut) {
  RawServer server;
  ASSERT_TRUE(server.boot("full"));
  ASSERT_TRUE(server.hello("1.0"));
  ASSERT_TRUE(waitFor([&] { return server.cb.opens() == 1; }));
  const std::string large = compressible_text(200 * 1024);
  const std::vector<std::string> methods = {"large", "m1", "m2", "m3"};
  NamedReplies replies;
  LogCapture log;
  HeldWorkers workers;
  ASSERT_TRUE(workers.hold());
  HeldReactor reactor;
  ASSERT_TRUE(reactor.hold([&] {
    for (const std::string& m : methods)
      EXPECT_EQ(call_named(server, replies, m, m == "large" ? large : "small", 60000), 0);
  }));
  // Fills the reactor's queue until it refuses.
  int queued = 0;
  while (queued <= 200000 && qvm_test::runtime().reactor->delegate(false, "fill", [] {}) == 0) ++queued;
  ASSERT_LE(queued, 200000);
  workers.release();
  ASSERT_TRUE(workers.settle());
  EXPECT_NE(qvm_test::runtime().reactor->delegate(false, "fill", [] {}), 0) << "the queue took tasks again";
  EXPECT_FALSE(log.contains("task:call_packed")) << "the hand-back was refused";
  reactor.release();
  for (size_t i = 0; i < methods.size(); ++i) {
    Packet p;
    ASSERT_TRUE(next_packet(server.peer, server.buf, &p)) << i << " of " << methods.size() << " calls were sent";
    const qdp_base::MSG_RPCCALL_REQ req = request_of(p);
    EXPECT_EQ(req.method, methods[i]);
    EXPECT_EQ(qvm_test::block_text(req.body), i == 0 ? large : "small");
    qdp_base::MSG_RPCCALL_RES res;
    res.result = static_cast<int>(i);
    ASSERT_TRUE(server.peer.send(record_packet(res, p.head.msgseq)));
  }
  ASSERT_TRUE(waitFor([&] { return replies.size() == methods.size(); }));
  for (size_t i = 0; i < methods.size(); ++i) EXPECT_EQ(replies.at(methods[i]).first, static_cast<int>(i));
}

// Fills the queue of the stub's reactor, which HeldReactor holds, until it refuses a task; the
// number of tasks it took.
int fill_reactor_queue() {
  int queued = 0;
  while (queued <= 200000 && qvm_test::runtime().reactor->delegate(false, "fill", [] {}) == 0) ++queued;
  return queued;
}

// A machine answers a call while the listener's reactor is busy: it holds more than 100000
// waiting tasks, so that an ordinary task would be refused. The answer leaves all the same, and
// a reply the machine lets go without answering still ends its call: the caller, which ended
// its side after the call, then sees the stream end.
TEST(RpcStreamServing, AMachinesAnswerLeavesWhileTheReactorIsBusy) {
  auto echo = SmartPtr<EchoMachine>::__dynamic_cast(stub()->get_vm("echo1"));
  ASSERT_TRUE(echo);
  const struct Case {
    const char* name;
    bool answers;  // else the machine lets the reply go unanswered
  } cases[] = {{"answered", true}, {"let go", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client;
    ASSERT_TRUE(client.open(served_port()));
    ASSERT_TRUE(client.sock.send(record_packet(call_req("echo1", 7, "hold", "held"), 2)));
    client.sock.shutdown_write();
    qel::qvm::ReplyFn reply;
    ASSERT_TRUE(waitFor([&] {
      std::lock_guard<std::mutex> lk(echo->m);
      if (echo->held.empty()) return false;
      reply = echo->held.front();
      echo->held.clear();
      return true;
    }));
    LogCapture log;
    HeldReactor reactor;
    ASSERT_TRUE(reactor.hold([] {}));
    ASSERT_LE(fill_reactor_queue(), 200000);
    if (c.answers) {
      reply(42, qvm_test::text_block("answer"));
    }
    reply = nullptr;
    EXPECT_NE(qvm_test::runtime().reactor->delegate(false, "fill", [] {}), 0) << "the queue took tasks again";
    EXPECT_FALSE(log.contains("task:rpc_response")) << "the answer was refused";
    EXPECT_FALSE(log.contains("task:rpc_call_dropped")) << "the end of the call was refused";
    reactor.release();
    Packet p;
    if (c.answers && next_packet(client.sock, client.buf, &p)) {
      EXPECT_EQ(p.head.msgseq, 2u);
      const qdp_base::MSG_RPCCALL_RES res = response_of(p);
      EXPECT_EQ(res.result, 42);
      EXPECT_EQ(qvm_test::block_text(res.body), "answer");
    } else {
      EXPECT_FALSE(c.answers) << "no answer";
    }
    EXPECT_TRUE(client.sock.read_to_eof(&client.buf)) << "the stream did not end";
    EXPECT_EQ(client.buf, "");
  }
}

const char kCountedReactors[] = "qvm_rpc_test_reactor";
const char kCountedProxies[] = "qvm_rpc_test_proxy";

// A reactor counted while it lives.
class CountedReactor : public qel::Reactor {
 public:
  CountedReactor() : qel::Reactor("qvm_rpc_test_own"), counter_(counter()) {}

 private:
  static qel::ObjectCounter& counter() {
    static qel::ObjectCounter c(kCountedReactors);
    return c;
  }
  qel::ObjectCounterProxy counter_;
};

// A proxy counted while it lives, apart from the other tests' proxies, which their stub lets go
// later.
class CountedProxy : public Proxy {
 public:
  using Proxy::Proxy;

 private:
  static qel::ObjectCounter& counter() {
    static qel::ObjectCounter c(kCountedProxies);
    return c;
  }
  qel::ObjectCounterProxy counter_{counter()};
};

// The lines of vexo_test::open_descriptors() in now that were not in before: descriptors opened
// since, and still open. Other tests' connections that close meanwhile do not count.
std::string descriptors_opened_since(const std::string& before, const std::string& now) {
  std::set<std::string> old;
  std::istringstream in(before);
  for (std::string line; std::getline(in, line);) old.insert(line);
  std::string opened;
  std::istringstream later(now);
  for (std::string line; std::getline(later, line);)
    if (!old.count(line)) opened += line + "\n";
  return opened;
}

// A program with a stub, a reactor and a scheduler of its own makes a large call on its reactor
// thread, to be packed on the one worker, which it holds. It stops the proxy (the call fails at
// the close), stops the reactor's loop, and the worker hands the packet back to the stopped
// loop. Then it lets go of the proxy, the stub, the reactor and the scheduler: the proxy, the
// reactor and the connection's socket are freed, with every descriptor, and the hand-back waiting
// in the stopped loop goes with the reactor.
TEST(ProxyLetGo, AStoppedReactorLetGoWithAPackedCallWaitingLeavesNothing) {
  const std::string descriptors = vexo_test::open_descriptors();
  const long reactors = vexo_test::live_objects(kCountedReactors);
  const long proxies = vexo_test::live_objects(kCountedProxies);
  const long sockets = vexo_test::live_objects("Socket");
  {
    LoopbackPeer peer;
    SmartPtr<qel::Scheduler> scheduler(new qel::Scheduler());
    ASSERT_EQ(scheduler->active(1), 0);
    SmartPtr<qel::Reactor> reactor(new CountedReactor());
    ASSERT_EQ(reactor->start(false), 0);
    SmartPtr<qel::qvm::VirtualMachineStub> own(new qel::qvm::VirtualMachineStub());
    ASSERT_EQ(own->initStub(scheduler, reactor, ""), 0);
    Callbacks cb;
    SmartPtr<Proxy> proxy(new CountedProxy(own, "127.0.0.1", peer.port(), false, "packed", 60000, cb.on_open(),
                                           cb.on_close()));
    ASSERT_EQ(proxy->start(), 0);
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(peer.send(record_packet(control({{"ver", "1.0"}, {"heartbeat", "1"}}), 2)));
    ASSERT_TRUE(waitFor([&] { return cb.opens() == 1; }));

    auto gate = std::make_shared<vexo_test::Gate>();
    auto held = std::make_shared<std::atomic<bool>>(false);
    ASSERT_EQ(scheduler->performExclusive(vexo_test::fn_task("hold",
                                                             [gate, held] {
                                                               *held = true;
                                                               gate->wait(std::chrono::seconds(120));
                                                             }),
                                          0),
              0);
    ASSERT_TRUE(waitFor([&] { return held->load(); }));
    Replies replies;
    ASSERT_EQ(reactor->delegate(true, "call",
                                [&] {
                                  RefBlock body = qvm_test::text_block(compressible_text(200 * 1024));
                                  EXPECT_EQ(proxy->call_dblock(1, "large", body, 60000, replies.fn()), 0);
                                }),
              0);
    proxy->stop();
    ASSERT_TRUE(waitFor([&] { return cb.closes() == 1; }));
    ASSERT_TRUE(replies.wait(1));
    EXPECT_EQ(replies.at(0).first, kDisconnected);
    reactor->stop();
    gate->open();
    // The worker packs the call and hands the packet back to the stopped loop before it runs
    // the next task.
    auto after = std::make_shared<std::atomic<bool>>(false);
    ASSERT_EQ(scheduler->performExclusive(vexo_test::fn_task("after", [after] { *after = true; }), 0), 0);
    ASSERT_TRUE(waitFor([&] { return after->load(); }));
    scheduler->stop();
  }
  EXPECT_EQ(vexo_test::live_objects(kCountedReactors) - reactors, 0) << "reactors left";
  EXPECT_EQ(vexo_test::live_objects(kCountedProxies) - proxies, 0) << "proxies left";
  // Sockets of earlier tests may still be going.
  EXPECT_LE(vexo_test::live_objects("Socket") - sockets, 0) << "sockets left";
  EXPECT_EQ(descriptors_opened_since(descriptors, vexo_test::open_descriptors()), "");
}

// A stop asked from another thread than the stub's reactor's: of a proxy (its connection
// closes), of a TCP and of a local-socket listener (its address refuses connections). It is never
// lost: not while more tasks wait in the reactor's queue than it takes (the reactor's thread held
// up), and not while the loop is stopped, where a listener's stop closes at once (in place) and a
// proxy's at the loop's next start.
enum class StopWhat { kProxy, kTcpListener, kPipeListener };
enum class StopLoop { kPastCap, kStopped };
struct ForeignStopCase {
  const char* name;
  StopWhat what;
  StopLoop loop;
};

class ForeignStop : public ::testing::TestWithParam<ForeignStopCase> {};

TEST_P(ForeignStop, AStopFromAnotherThreadIsNeverLost) {
  const ForeignStopCase c = GetParam();
  vexo_test::TempDir dir;
  LoopbackPeer peer;
  SmartPtr<qel::Scheduler> scheduler(new qel::Scheduler());
  ASSERT_EQ(scheduler->active(1), 0);
  SmartPtr<qel::Reactor> reactor(new qel::Reactor("qvm_rpc_test_stop"));
  ASSERT_EQ(reactor->start(false), 0);
  SmartPtr<qel::qvm::VirtualMachineStub> own(new qel::qvm::VirtualMachineStub());
  ASSERT_EQ(own->initStub(scheduler, reactor, ""), 0);
  Callbacks cb;
  SmartPtr<Proxy> proxy;
  SmartPtr<qel::qvm::RpcServant> servant;
  uint16_t port = 0;
  const std::string path = dir.file("stop.sock");
  switch (c.what) {
    case StopWhat::kProxy:
      proxy = new Proxy(own, "127.0.0.1", peer.port(), false, "stopped", 60000, cb.on_open(), cb.on_close());
      ASSERT_EQ(proxy->start(), 0);
      ASSERT_TRUE(peer.accept());
      ASSERT_TRUE(peer.send(record_packet(control({{"ver", "1.0"}, {"heartbeat", "1"}}), 2)));
      ASSERT_TRUE(waitFor([&] { return cb.opens() == 1; }));
      break;
    case StopWhat::kTcpListener:
      port = vexo_test::closedLoopbackPort();
      servant = new qel::qvm::RpcServantRemote(own.get(), std::string(), "127.0.0.1", port, false, nullptr, nullptr);
      ASSERT_GE(servant->start(), 0);
      break;
    case StopWhat::kPipeListener:
      servant = new qel::qvm::RpcServantPipe(own.get(), std::string(), path.c_str());
      ASSERT_GE(servant->start(), 0);
      break;
  }
  auto refused = [&] {
    LoopbackClient client;
    return !(port ? client.connect(port) : client.connect_local(path));
  };
  if (servant) {
    ASSERT_FALSE(refused()) << "the listener does not listen";
  }
  auto stop = [&] {
    if (proxy) {
      proxy->stop();
      proxy->stop();
    } else {
      servant->stop();
    }
  };
  // The proxy's connection ended and the proxy heard it; the listener refuses connections.
  auto stopped = [&] {
    if (proxy) {
      std::string rest;
      return peer.read_to_eof(&rest, 30000) && waitFor([&] { return cb.closes() == 1; }, 30000);
    }
    return waitFor(refused, 30000);
  };
  if (c.loop == StopLoop::kPastCap) {
    vexo_test::QueuePastCap held(reactor);
    std::atomic<long> asker{0};
    std::atomic<bool> asked{false};
    std::thread other([&] {
      asker = qel_thread_id();
      stop();
      asked = true;
      qel::Tss::releaseGlobal();
    });
    // A listener's stop waits for the reactor (its thread sleeps); a proxy's returns.
    EXPECT_TRUE(waitFor([&] { return asked || (asker != 0 && vexo_test::thread_sleeping(asker)); }, 30000));
    held.let_go();
    other.join();
  } else {
    ASSERT_EQ(reactor->stop(), 0);
    stop();
    if (servant) {
      EXPECT_TRUE(refused()) << "a stop on the stopped loop closes at once";
    }
    ASSERT_EQ(reactor->start(false), 0);
  }
  EXPECT_TRUE(stopped());
  reactor->stop();
  scheduler->stop();
}

const ForeignStopCase kForeignStopCases[] = {
    {"ProxyPastCap", StopWhat::kProxy, StopLoop::kPastCap},
    {"TcpListenerPastCap", StopWhat::kTcpListener, StopLoop::kPastCap},
    {"PipeListenerPastCap", StopWhat::kPipeListener, StopLoop::kPastCap},
    {"ProxyStopped", StopWhat::kProxy, StopLoop::kStopped},
    {"TcpListenerStopped", StopWhat::kTcpListener, StopLoop::kStopped},
    {"PipeListenerStopped", StopWhat::kPipeListener, StopLoop::kStopped},
};

INSTANTIATE_TEST_SUITE_P(Rows, ForeignStop, ::testing::ValuesIn(kForeignStopCases),
                         [](const ::testing::TestParamInfo<ForeignStopCase>& info) {
                           return std::string(info.param.name);
                         });

// A server whose machine answers nothing for a while, as a slow one does, while the program keeps
// 64 KiB calls coming (each timing out after 200 ms, which gives its room in the window back while
// the server still holds it): the server holds at its bound and reads no more, and the proxy
// keeps at most WRITE_AHEAD (and one call) in its transport instead of writing on until its own
// transport's cap closes the connection. The calls that cannot go wait in the proxy until its
// bound refuses more with 0x8101000D; the connection stays (the held server beats), and once the
// machine answers, every call made ends, once.
TEST(ProxyQueue, ASlowServerIsNeverOutrunAndWhatCannotGoWaitsInTheProxyUnderItsBound) {
  ShortHeartbeat hb(1000);
  ProxyBounds bounds(0, 8u << 20);
  LogCapture log;
  auto machine = boot_load("load_slow");
  ASSERT_TRUE(machine);
  Callbacks cb;
  auto proxy = SmartPtr<Proxy>::__dynamic_cast(
      stub()->boot("load_slow", "127.0.0.1", served_port(), false, 200, cb.on_open(), cb.on_close()));
  ASSERT_TRUE(proxy);
  ASSERT_TRUE(waitFor([&] { return cb.opens() == 1; }));
  const int kOverflow = static_cast<int>(0x8101000Du);
  const std::string body = random_text(64 * 1024, 11);
  auto ahead = [&] {
    size_t n = 0;
    qvm_test::on_reactor([&] {
      qel::Socket* transport = proxy->stream() ? proxy->stream()->transport() : nullptr;
      if (transport) n = transport->queued_footprint() + transport->held_bytes();
    });
    return n;
  };
  Replies replies;
  size_t made = 0;
  size_t refused = 0;
  size_t failed = 0;
  size_t most_ahead = 0;
  const auto end = vexo_test::Clock::now() + std::chrono::seconds(10);
  while (vexo_test::Clock::now() < end && cb.closes() == 0) {
    RefBlock b = qvm_test::text_block(body);
    const int ret = proxy->call_dblock(static_cast<long>(made + refused), "keep", b, 0, replies.fn());
    if (ret == 0) {
      ++made;
    } else {
      ++(ret == kOverflow ? refused : failed);
    }
    most_ahead = std::max(most_ahead, ahead());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(cb.closes(), 0);
  EXPECT_FALSE(log.contains("not reading"));
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(failed, 0u);
  EXPECT_LE(most_ahead, Proxy::WRITE_AHEAD + 2 * body.size());
  SmartPtr<RpcStream> stream = machine->stream();
  ASSERT_TRUE(stream);
  EXPECT_TRUE(in_flight(stream).held);
  ASSERT_TRUE(waitFor(
      [&] {
        machine->answer(machine->kept());
        return replies.size() == made;
      },
      60000))
      << replies.size() << " of " << made;
  qvm_test::on_reactor([] {});
  EXPECT_EQ(replies.size(), made);
  EXPECT_EQ(cb.closes(), 0);
  stub()->destroy(SmartPtr<qel::Object>(proxy.get()));
  ASSERT_TRUE(waitFor([&] { return cb.closes() == 1; }));
}

// A listener that accepts and never greets gets nothing: the calls wait for the hello, however
// their time-outs fire meanwhile (a timed call past the queue's bound is answered 0x81010008,
// which runs a drain), and the proxy's stop fails every call still waiting with 0x82100004, the
// calls without a time-out as the others.
TEST(ProxyQueue, NoCallGoesBeforeTheHelloAndAStopFailsEveryCallStillWaiting) {
  ProxyBounds bounds(100);
  RawServer server;
  ASSERT_TRUE(server.boot("silent", 0));
  Replies replies;
  ASSERT_EQ(server.call("timed", "t", replies, 100), 0);
  const size_t waiting = 100;
  for (size_t i = 0; i < waiting; ++i) ASSERT_EQ(server.call("oneway", std::string(50, 'w'), replies, 0), 0);
  ASSERT_TRUE(replies.wait(1));
  EXPECT_EQ(replies.at(0).first, kTimedOut);
  // Long after the drain the time-out ran, nothing has reached the listener.
  EXPECT_FALSE(server.peer.read_at_least(1, &server.buf, 500)) << server.buf.size() << " bytes sent";
  EXPECT_EQ(server.proxy->state(), 1);
  stub()->destroy(SmartPtr<qel::Object>(server.proxy.get()));
  ASSERT_TRUE(replies.wait(1 + waiting)) << replies.size();
  for (size_t i = 1; i <= waiting; ++i) EXPECT_EQ(replies.at(i).first, kDisconnected) << i;
  server.proxy = nullptr;
}

TEST(ProxyQueue, CloseFailsQueuedCallsAtOnceAndCallsInFlightByTheirTimeout) {
  RawServer server;
  ASSERT_TRUE(server.boot("closing"));
  Replies replies;
  // Six go out at the open; the other two stay queued.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(server.call("m", "", replies, 1500), 0);
  qvm_test::on_reactor([] {});
  ASSERT_TRUE(server.hello("1.0"));
  for (int i = 0; i < 6; ++i) server.next();
  server.peer.close_conn();
  ASSERT_TRUE(replies.wait(2));
  ASSERT_TRUE(waitFor([&] { return server.cb.closes() == 1; }));
  EXPECT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies.at(0).first, kDisconnected);
  EXPECT_EQ(replies.at(1).first, kDisconnected);
  ASSERT_TRUE(replies.wait(8));
  for (size_t i = 2; i < 8; ++i) EXPECT_EQ(replies.at(i).first, kTimedOut);
}

// The server answers a call with an answer large enough to be expanded on a worker and closes
// its end at once. The proxy's stream reads nothing while the expansion waits (every worker is
// held), so it learns of the close through its heartbeats; the expansion ends only after the
// close, and what it yields goes nowhere: the call ends by its time-out, as every call in flight
// at a close does, and never with the answer.
TEST(ProxyAnswers, AnAnswerStillExpandingAtACloseIsDroppedAndTheCallEndsByItsTimeOut) {
  // The heartbeat that finds the connection gone gets EPIPE, as in a daemon (whose host ignores
  // SIGPIPE), instead of the signal ending the test.
  signal(SIGPIPE, SIG_IGN);
  ShortHeartbeat hb;
  RawServer server;
  ASSERT_TRUE(server.boot("expanding"));
  ASSERT_TRUE(server.hello("1.0"));
  ASSERT_TRUE(waitFor([&] { return server.cb.opens() == 1; }));
  // Long enough that the close and the workers' release both come well before it.
  const int kCallTimeoutMs = 8000;
  NamedReplies replies;
  replies.made();
  ASSERT_EQ(call_named(server, replies, "m", "", kCallTimeoutMs), 0);
  Packet call;
  do {
    ASSERT_TRUE(next_packet(server.peer, server.buf, &call));
  } while (call.head.msgmid == 0);  // a heartbeat may come first
  ASSERT_EQ(request_of(call).method, "m");

  HeldWorkers workers;
  ASSERT_TRUE(workers.hold());
  qdp_base::MSG_RPCCALL_RES res;
  res.result = 7;
  res.body = qvm_test::text_block(compressible_text(40000));
  const std::string answer = record_packet(res, call.head.msgseq, QEL_COMPRESS_BZIP2);
  ASSERT_EQ(answer[1], 1) << "the answer must travel compressed";
  ASSERT_TRUE(server.peer.send(answer));
  server.peer.close_conn();
  ASSERT_TRUE(waitFor([&] { return server.cb.closes() == 1; }));
  ASSERT_EQ(replies.size(), 0u) << "the call ended before its connection closed";

  workers.release();
  ASSERT_TRUE(workers.settle());
  ASSERT_TRUE(waitFor([&] { return replies.size() == 1; }, kCallTimeoutMs + 15000));
  const std::pair<int, long> r = replies.at("m");
  EXPECT_EQ(r.first, kTimedOut) << "0x" << std::hex << r.first;
  EXPECT_GE(r.second, kCallTimeoutMs - vexo_test::tick_step().count() - 1);
}

// Answers that come after their calls were given up (calls with a time-out that timed out, and
// calls without one) and after the stream's numbers went round: none reaches another call, and
// the calls made meanwhile each get their own answer.
TEST(ProxyAnswers, LateAnswersAfterTheNumbersWrapReachNoOtherCall) {
  RawServer server;
  ASSERT_TRUE(server.boot("late", 0));
  ASSERT_TRUE(server.hello("1.0"));
  ASSERT_TRUE(waitFor([&] { return server.cb.opens() == 1; }));
  const size_t n = 300;
  Replies early;
  for (size_t i = 0; i < n; ++i) {
    RefBlock timed = qvm_test::text_block("t");
    ASSERT_EQ(server.proxy->call_dblock(static_cast<long>(i), "timed", timed, 200, early.fn()), 0);
    RefBlock oneway = qvm_test::text_block("o");
    ASSERT_EQ(server.proxy->call_dblock(static_cast<long>(1000 + i), "oneway", oneway, 0, early.fn()), 0);
  }
  // The server reads every call and answers none in time.
  std::vector<std::pair<uint32_t, int>> given_up;  // sequence and code of each call
  for (size_t i = 0; i < 2 * n; ++i) {
    const Packet p = server.next();
    given_up.emplace_back(p.head.msgseq, static_cast<int>(request_of(p).proxy.code));
  }
  ASSERT_TRUE(early.wait(n));
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(early.at(i).first, kTimedOut);
  // The numbers go round until the next call would take the first call's number again.
  qvm_test::on_reactor([&] {
    const uint32_t first = given_up[0].first;
    const uint32_t before = first == 2 ? 0xFFFFE : first - 2;
    SmartPtr<RpcStream> stream = server.proxy->stream();
    while (stream->next_seq() != before) {
    }
  });
  Replies own;
  for (size_t i = 0; i < n; ++i) {
    RefBlock b = qvm_test::text_block("n");
    ASSERT_EQ(server.proxy->call_dblock(static_cast<long>(5000 + i), "timed", b, 30000, own.fn()), 0);
  }
  std::vector<Packet> made;
  for (size_t i = 0; i < n; ++i) made.push_back(server.next());
  // The late answers come first, then each new call's own.
  std::string answers;
  for (const auto& call : given_up) {
    qdp_base::MSG_RPCCALL_RES res;
    res.result = call.second;
    res.body = qvm_test::text_block("late");
    answers += record_packet(res, call.first);
  }
  for (const Packet& p : made) {
    qdp_base::MSG_RPCCALL_RES res;
    res.result = static_cast<int>(request_of(p).proxy.code);
    res.body = qvm_test::text_block("own");
    answers += record_packet(res, p.head.msgseq);
  }
  ASSERT_TRUE(server.peer.send(answers));
  ASSERT_TRUE(own.wait(n)) << own.size();
  qvm_test::on_reactor([] {});
  size_t wrong = 0;
  std::set<int> codes;
  for (size_t i = 0; i < own.size(); ++i) {
    const auto r = own.at(i);
    codes.insert(r.first);
    if (r.first < 5000 || r.second != "own") ++wrong;
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(codes.size(), n);
  EXPECT_EQ(own.size(), n);
  EXPECT_EQ(early.size(), n);
}

// The server answers two calls at once with answers large enough to be expanded on a worker,
// so that the proxy's stream reads both together: each is expanded behind the other and
// answers its call, and the stream reads on, so that the calls made afterwards are answered too.
TEST(ProxyAnswers, TwoLargeCompressedAnswersInOneWriteLeaveLaterCallsAnswered) {
  RawServer server;
  ASSERT_TRUE(server.boot("answers"));
  ASSERT_TRUE(server.hello("1.0"));
  ASSERT_TRUE(waitFor([&] { return server.cb.opens() == 1; }));
  const std::vector<std::string> answers = {compressible_text(20000), compressible_text(40000), "three", "four"};
  const int kCallTimeoutMs = 10000;
  // The answer of call i (from 0) to the request p, compressed as asked.
  auto answer = [&](size_t i, const Packet& p, OKT_QEL_COMPRESS compression) {
    EXPECT_EQ(request_of(p).method, "m" + std::to_string(i + 1));
    qdp_base::MSG_RPCCALL_RES res;
    res.result = static_cast<int>(i + 1);
    res.body = qvm_test::text_block(answers[i]);
    return record_packet(res, p.head.msgseq, compression);
  };
  Replies replies;
  ASSERT_EQ(server.call("m1", "", replies, kCallTimeoutMs), 0);
  ASSERT_EQ(server.call("m2", "", replies, kCallTimeoutMs), 0);
  std::string both;
  for (size_t i = 0; i < 2; ++i) {
    const std::string packet = answer(i, server.next(), QEL_COMPRESS_BZIP2);
    EXPECT_EQ(packet[1], 1) << "the answer must travel compressed";
    both += packet;
  }
  ASSERT_TRUE(server.peer.send(both));
  ASSERT_TRUE(replies.wait(2, 2 * kCallTimeoutMs));
  for (size_t i = 2; i < 4; ++i) {
    ASSERT_EQ(server.call("m" + std::to_string(i + 1), "", replies, kCallTimeoutMs), 0);
    ASSERT_TRUE(server.peer.send(answer(i, server.next(), QEL_COMPRESS_NONE)));
  }
  ASSERT_TRUE(replies.wait(4, 2 * kCallTimeoutMs));
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE("m" + std::to_string(i + 1));
    const std::pair<int, std::string> reply = replies.at(i);
    EXPECT_EQ(reply.first, static_cast<int>(i + 1)) << "0x" << std::hex << reply.first;
    EXPECT_TRUE(reply.second == answers[i]) << reply.second.size() << " bytes";
  }
}

TEST(ProxyHeartbeat, ASilentPeerGetsHeartbeatsOneAndTwoThenTheConnectionCloses) {
  ShortHeartbeat hb;
  LogCapture log;
  RawServer server;
  ASSERT_TRUE(server.boot("hb"));
  ASSERT_TRUE(server.hello("1.0"));
  EXPECT_EQ(control_items(server.next()), (Items{{"type", "heartbeat"}, {"seq", "1"}}));
  EXPECT_EQ(control_items(server.next()), (Items{{"type", "heartbeat"}, {"seq", "2"}}));
  std::string rest;
  EXPECT_TRUE(server.peer.read_to_eof(&rest));
  ASSERT_TRUE(waitFor([&] { return server.cb.closes() == 1; }));
  char line[160];
  snprintf(line, sizeof(line), "qvm proxy heartbeat timeout svc=hb host=127.0.0.1 port=%u misses=3",
           server.peer.port());
  EXPECT_TRUE(log.contains(line)) << line;
}

TEST(ProxyHeartbeat, AcknowledgementsKeepTheConnectionAndStaleOnesAreLogged) {
  ShortHeartbeat hb;
  LogCapture log;
  RawServer server;
  ASSERT_TRUE(server.boot("hb2"));
  ASSERT_TRUE(server.hello("1.0"));
  Packet first = server.next();
  ASSERT_EQ(control_items(first), (Items{{"type", "heartbeat"}, {"seq", "1"}}));
  ASSERT_TRUE(server.peer.send(record_packet(control({{"type", "heartbeat_ack"}, {"seq", "9"}}), 4)));
  ASSERT_TRUE(waitFor([&] { return log.contains("qvm proxy heartbeat stale ack svc=hb2 seq=9 current=1"); }));
  // Answering every heartbeat keeps the connection: five more periods pass without a close.
  for (int i = 0; i < 5; ++i) {
    Packet p = server.next();
    Items items = control_items(p);
    ASSERT_EQ(items.size(), 2u);
    ASSERT_TRUE(server.peer.send(record_packet(control({{"type", "heartbeat_ack"}, {"seq", items[1].second}}), 4)));
  }
  EXPECT_EQ(server.cb.closes(), 0);
  EXPECT_EQ(server.proxy->state(), 2);
}

TEST(ProxyHeartbeat, AHelloWithoutHeartbeatSupportSendsNone) {
  ShortHeartbeat hb;
  RawServer server;
  ASSERT_TRUE(server.boot("nohb"));
  ASSERT_TRUE(server.hello("1.0", "yes"));
  ASSERT_TRUE(waitFor([&] { return server.cb.opens() == 1; }));
  // Three heartbeat periods of silence: neither a heartbeat nor a close.
  EXPECT_FALSE(server.peer.read_at_least(1, &server.buf, 700));
  EXPECT_EQ(server.cb.closes(), 0);
}

// ---- proxies to machines of this process through real listeners ----

TEST(ProxyCalls, EchoOverTcpWithPlainAndCompressedBodies) {
  Callbacks cb;
  auto proxy = SmartPtr<Proxy>::__dynamic_cast(
      stub()->boot("echo1", "127.0.0.1", served_port(), false, 5000, cb.on_open(), cb.on_close()));
  ASSERT_TRUE(proxy);
  Replies replies;
  for (size_t n : {size_t(0), size_t(5), size_t(10240), size_t(10241), size_t(300000)}) {
    std::string body(n, 'q');
    for (size_t i = 0; i < n; i += 7) body[i] = static_cast<char>('a' + i % 26);
    RefBlock b = qvm_test::text_block(body);
    ASSERT_EQ(proxy->call_dblock(static_cast<long>(n), "echo", b, 0, replies.fn()), 0);
    EXPECT_EQ(b.length(), 0u);
    ASSERT_TRUE(replies.wait(replies.size() + 1));
    EXPECT_EQ(replies.at(replies.size() - 1), std::make_pair(static_cast<int>(n), body));
  }
  EXPECT_EQ(cb.opens(), 1);
  stub()->destroy(SmartPtr<qel::Object>(proxy.get()));
  ASSERT_TRUE(waitFor([&] { return cb.closes() == 1; }));
}

TEST(ProxyCalls, AClosedPortAnswersTheCallOnceAndReportsTheClose) {
  Callbacks cb;
  auto proxy = SmartPtr<Proxy>::__dynamic_cast(stub()->boot(
      "echo1", "127.0.0.1", vexo_test::closedLoopbackPort(), false, 5000, cb.on_open(), cb.on_close()));
  Replies replies;
  RefBlock b = qvm_test::text_block("x");
  ASSERT_EQ(proxy->call_dblock(1, "echo", b, 0, replies.fn()), 0);
  ASSERT_TRUE(replies.wait(1));
  ASSERT_TRUE(waitFor([&] { return cb.closes() >= 1; }));
  qvm_test::on_reactor([] {});
  EXPECT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies.at(0).first, kDisconnected);
  // The boot's own attempt may have failed before the call came; the call then made a second.
  EXPECT_GE(cb.closes(), 1);
  EXPECT_EQ(cb.opens(), 0);
  stub()->destroy(SmartPtr<qel::Object>(proxy.get()));
}

TEST(ProxyCalls, ACallThatCannotStartIsAnsweredOnce) {
  // The kernel refuses a TCP connect to a multicast address at once (nothing is sent): the
  // start fails inside the call's task, the close answers the queued call, and the task's own
  // failure must not answer it again.
  Callbacks cb;
  auto proxy = SmartPtr<Proxy>::__dynamic_cast(
      stub()->boot("echo1", "224.0.0.1", 1, false, 5000, cb.on_open(), cb.on_close()));
  ASSERT_TRUE(proxy);
  qvm_test::on_reactor([] {});
  Replies replies;
  RefBlock b = qvm_test::text_block("x");
  ASSERT_EQ(proxy->call_dblock(1, "echo", b, 0, replies.fn()), 0);
  ASSERT_TRUE(replies.wait(1));
  qvm_test::on_reactor([] {});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a second answer would come from the same task
  qvm_test::on_reactor([] {});
  EXPECT_EQ(replies.size(), 1u);
  EXPECT_LT(replies.at(0).first, 0);
  stub()->destroy(SmartPtr<qel::Object>(proxy.get()));
}

TEST(ProxyCalls, ACallContextAnswersAtMostOnce) {
  qel::qvm::ProxyCallContext ctx;
  Replies replies;
  ctx.reply = replies.fn();
  EXPECT_TRUE(ctx.answer(kDisconnected, RefBlock()));
  EXPECT_FALSE(ctx.answer(-22, RefBlock()));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies.at(0).first, kDisconnected);
}

TEST(ProxyCalls, EchoOverALocalSocket) {
  EXPECT_EQ(qel::qvm::qvm_pipe_path_from_schema("pipe://rpc"), "/tmp/rpc");
  EXPECT_EQ(qel::qvm::qvm_pipe_path_from_schema("pipe://"), "");
  EXPECT_EQ(qel::qvm::qvm_pipe_path_from_schema("127.0.0.1"), "");
  const std::string name = "qvm_rpc_test_" + std::to_string(getpid());
  EXPECT_GE(stub()->listenSchema(("pipe://" + name).c_str()), 0);
  Callbacks cb;
  auto proxy = SmartPtr<Proxy>::__dynamic_cast(
      stub()->boot("echo1", "pipe://" + name, 0, false, 5000, cb.on_open(), cb.on_close()));
  Replies replies;
  for (size_t n : {size_t(3), size_t(10241)}) {
    std::string body(n, 'p');
    RefBlock b = qvm_test::text_block(body);
    ASSERT_EQ(proxy->call_dblock(static_cast<long>(n), "echo", b, 0, replies.fn()), 0);
    ASSERT_TRUE(replies.wait(replies.size() + 1));
    EXPECT_EQ(replies.at(replies.size() - 1), std::make_pair(static_cast<int>(n), body));
  }
  EXPECT_EQ(cb.opens(), 1);
  stub()->destroy(SmartPtr<qel::Object>(proxy.get()));
  ASSERT_TRUE(waitFor([&] { return cb.closes() == 1; }));
  // A name with "/" would leave /tmp: refused on both sides.
  EXPECT_EQ(stub()->listenSchema("pipe://../x"), static_cast<int>(0x8101000Eu));
  auto bad = SmartPtr<Proxy>::__dynamic_cast(stub()->boot("echo1", "pipe://a/b", 0, false, 5000, nullptr, nullptr));
  RefBlock b = qvm_test::text_block("x");
  ASSERT_EQ(bad->call_dblock(1, "echo", b, 0, replies.fn()), 0);
  ASSERT_TRUE(replies.wait(3));
  EXPECT_EQ(replies.at(2).first, static_cast<int>(0x8101000Eu));
  stub()->destroy(SmartPtr<qel::Object>(bad.get()));
}

TEST(ProxyCalls, AServedMachineCallsBackOverTheSameConnection) {
  Callbacks cb;
  auto proxy = SmartPtr<Proxy>::__dynamic_cast(
      stub()->boot("cb", "127.0.0.1", served_port(), false, 5000, cb.on_open(), cb.on_close()));
  Replies replies;
  RefBlock b = qvm_test::text_block("round trip");
  ASSERT_EQ(proxy->call_dblock(11, "back", b, 0, replies.fn()), 0);
  ASSERT_TRUE(replies.wait(1));
  EXPECT_EQ(replies.at(0), std::make_pair(11, std::string("round trip")));
  // Stopping the reused proxy leaves the accepted connection open; calls on the stopped
  // reused proxy fail with 0x82100004.
  RefBlock s;
  ASSERT_EQ(proxy->call_dblock(0, "stopback", s, 0, replies.fn()), 0);
  ASSERT_TRUE(replies.wait(2));
  EXPECT_EQ(replies.at(1).first, 0);
  RefBlock again = qvm_test::text_block("still open");
  ASSERT_EQ(proxy->call_dblock(12, "plain", again, 0, replies.fn()), 0);
  ASSERT_TRUE(replies.wait(3));
  EXPECT_EQ(replies.at(2), std::make_pair(12, std::string("still open")));
  RefBlock back = qvm_test::text_block("x");
  ASSERT_EQ(proxy->call_dblock(13, "back", back, 0, replies.fn()), 0);
  ASSERT_TRUE(replies.wait(4));
  EXPECT_EQ(replies.at(3).first, kDisconnected);
  EXPECT_EQ(cb.closes(), 0);
  EXPECT_EQ(cb.opens(), 1);
  stub()->destroy(SmartPtr<qel::Object>(proxy.get()));
  ASSERT_TRUE(waitFor([&] { return cb.closes() == 1; }));
}

// Many asynchronous calls through the library's proxy to a machine that finishes each by calling
// back over the same connection: the proxy keeps its calls within the server's bounds, so the
// server reads the call-backs' answers, and every call is answered with its call-back's result.
TEST(ProxyCalls, FiveThousandCallsThatCallBackAreAllAnswered) {
  const size_t n = 5000;
  Callbacks cb;
  auto proxy = SmartPtr<Proxy>::__dynamic_cast(
      stub()->boot("cb", "127.0.0.1", served_port(), false, 60000, cb.on_open(), cb.on_close()));
  ASSERT_TRUE(proxy);
  Replies replies;
  // Up to a window's worth of call-backs wait for the caller's one machine at once: a loaded
  // ThreadSanitizer run serves about 300 a second, so each is given 20 s.
  for (size_t i = 0; i < n; ++i) {
    RefBlock b = qvm_test::text_block("back " + std::to_string(i));
    ASSERT_EQ(proxy->call_dblock(static_cast<long>(i), "backlong", b, 0, replies.fn()), 0);
  }
  ASSERT_TRUE(replies.wait(n, 120000)) << replies.size();
  std::set<int> codes;
  size_t wrong = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto r = replies.at(i);
    codes.insert(r.first);
    if (r.first < 0 || r.second != "back " + std::to_string(r.first)) ++wrong;
  }
  EXPECT_EQ(wrong, 0u) << "first result 0x" << std::hex << *codes.begin();
  EXPECT_EQ(codes.size(), n);
  EXPECT_EQ(cb.closes(), 0);
  stub()->destroy(SmartPtr<qel::Object>(proxy.get()));
  ASSERT_TRUE(waitFor([&] { return cb.closes() == 1; }));
}

// Calls without a time-out through the library's proxy go out as fast as the connection takes
// them: 3,000 of them to a machine that finishes each by calling back over the same connection,
// on each kind of endpoint. The server holds at its bound with the call-backs of the calls in
// flight unanswered, and reads on for their answers past the calls it holds: every call-back is
// answered. The calls' own answers, the calls having no time-out, reach no reply.
TEST(ProxyCalls, ThreeThousandUntimedCallsThatCallBackHaveEveryCallBackAnswered) {
  const size_t n = 3000;
  auto machine = SmartPtr<CallbackMachine>::__dynamic_cast(stub()->get_vm("cb"));
  ASSERT_TRUE(machine);
  auto backs = machine->backs();
  ASSERT_TRUE(tls_files().ok());
  const uint16_t tls_port = vexo_test::closedLoopbackPort();
  auto tls_servant = machine->rpc_serve("127.0.0.1", tls_port, true, tls_files().path("self.pem").c_str(),
                                        tls_files().path("self.key").c_str(), nullptr);
  ASSERT_TRUE(tls_servant);
  qel::qvm::QvmTlsSetting unchecked;
  unchecked.no_verify = true;
  stub()->setTlsSetting(unchecked);
  struct Row {
    const char* name;
    std::string host;
    uint16_t port;
    bool tls;
  } rows[] = {
      {"tcp", "127.0.0.1", served_port(), false},
      {"pipe", "pipe://" + served_pipe().substr(5), 0, false},
      {"tls", "127.0.0.1", tls_port, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t answered_before = backs->answered.load();
    const size_t failed_before = backs->failed.load();
    auto ended = [&] { return backs->answered.load() - answered_before + backs->failed.load() - failed_before; };
    Callbacks cb;
    auto proxy = SmartPtr<Proxy>::__dynamic_cast(
        stub()->boot("cb", row.host, row.port, row.tls, 0, cb.on_open(), cb.on_close()));
    ASSERT_TRUE(proxy);
    Replies replies;
    // Each call-back within 20 s, as a loaded run needs (see above).
    for (size_t i = 0; i < n; ++i) {
      RefBlock b = qvm_test::text_block("back " + std::to_string(i));
      ASSERT_EQ(proxy->call_dblock(static_cast<long>(i), "backlong", b, 0, replies.fn()), 0);
    }
    ASSERT_TRUE(waitFor([&] { return ended() == n; }, 120000)) << ended();
    EXPECT_EQ(backs->failed.load() - failed_before, 0u);
    qvm_test::on_reactor([] {});
    EXPECT_EQ(replies.size(), 0u);
    EXPECT_EQ(cb.closes(), 0);
    stub()->destroy(SmartPtr<qel::Object>(proxy.get()));
    ASSERT_TRUE(waitFor([&] { return cb.closes() == 1; }));
  }
  stub()->setTlsSetting(qel::qvm::QvmTlsSetting());
  tls_servant->stop();
}

// One call larger than twice the server's byte bound, whose machine calls back with its body:
// the server does not hold a call alone, reads the call-back's answer and answers the call.
TEST(ProxyCalls, ALoneCallAboveTwiceTheBoundCallsBackAndIsAnswered) {
  const std::string body = random_text(2 * RpcStream::HOLD_CALL_BYTES + (1u << 20), 71);
  Callbacks cb;
  auto proxy = SmartPtr<Proxy>::__dynamic_cast(
      stub()->boot("cb", "127.0.0.1", served_port(), false, 60000, cb.on_open(), cb.on_close()));
  ASSERT_TRUE(proxy);
  Replies replies;
  RefBlock b = qvm_test::text_block(body);
  ASSERT_EQ(proxy->call_dblock(41, "backlong", b, 0, replies.fn()), 0);
  ASSERT_TRUE(replies.wait(1, 60000));
  EXPECT_EQ(replies.at(0).first, 41) << "0x" << std::hex << replies.at(0).first;
  EXPECT_TRUE(replies.at(0).second == body) << replies.at(0).second.size() << " bytes";
  stub()->destroy(SmartPtr<qel::Object>(proxy.get()));
  ASSERT_TRUE(waitFor([&] { return cb.closes() == 1; }));
}

// The library's proxy never has more in flight on its connection than the server's bounds
// allow, so that the server never holds it: the machine keeps every reply, and the server sees
// the window fill and stop below the bound reached first; each answer lets one more call go.
// Calls held back wait without their time-out running (it starts once they are let go), and
// every call is answered with its own code. A call heavier than the byte bound goes alone.
TEST(ProxyQueue, CallsInFlightStayWithinTheServersBounds) {
  // The window alone is judged: the calls held back wait as long as it takes.
  ProxyBounds bounds(kLongMs);
  auto machine = boot_load("load_window");
  ASSERT_TRUE(machine);
  struct Case {
    const char* bound;
    size_t calls;
    size_t body;
    size_t expect_in_flight;  // 0: as many as stay below the byte bound
    bool wait;                // the calls behind wait longer than their own time-out
  } cases[] = {
      {"calls", 2 * RpcStream::HOLD_CALLS + 100, 32, RpcStream::HOLD_CALLS - 1, true},
      {"bytes", 600, 16 * 1024, 0, false},
      {"alone", 3, RpcStream::HOLD_CALL_BYTES + 1, 1, false},
  };
  // The proxy's time-out; the calls behind the window of the row that waits have a short one.
  const int timeout_ms = 60000;
  const int short_ms = 3000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    Callbacks cb;
    auto proxy = SmartPtr<Proxy>::__dynamic_cast(
        stub()->boot("load_window", "127.0.0.1", served_port(), false, timeout_ms, cb.on_open(), cb.on_close()));
    ASSERT_TRUE(proxy);
    const int before = machine->calls.load();
    auto taken = [&] { return static_cast<size_t>(machine->calls.load() - before); };
    // Connected first: each call then lets calls go (queued while connecting, six would go at
    // the open and the rest only with answers).
    ASSERT_TRUE(waitFor([&] { return cb.opens() == 1; }));
    Replies replies;
    const std::string body = random_text(c.body, 7);
    for (size_t i = 0; i < c.calls; ++i) {
      RefBlock b = qvm_test::text_block(body);
      const int timeout = c.wait && i >= c.expect_in_flight ? short_ms : 0;
      ASSERT_EQ(proxy->call_dblock(static_cast<long>(700 + i), "keep", b, timeout, replies.fn()), 0);
    }
    // The proxy lets calls go as its transport takes them until the window is full, and then no
    // more until an answer; the server then gets every call it let go.
    size_t window = 0;
    size_t bytes = 0;
    size_t expect = 0;
    ASSERT_TRUE(waitFor(
        [&] {
          qvm_test::on_reactor([&] {
            window = proxy->window_calls();
            bytes = proxy->window_bytes();
          });
          if (window == 0) return false;
          expect = c.expect_in_flight ? c.expect_in_flight : (RpcStream::HOLD_CALL_BYTES - 1) / (bytes / window);
          return window == expect && taken() == window;
        },
        30000))
        << taken() << " of " << window << ", window of " << expect;
    SmartPtr<RpcStream> stream = machine->stream();
    ASSERT_TRUE(stream);
    const InFlight f = in_flight(stream);
    EXPECT_FALSE(f.held);
    EXPECT_EQ(f.calls, window);
    // The proxy weighs its calls exactly as the server does.
    EXPECT_EQ(f.bytes, bytes);
    EXPECT_LT(f.calls, RpcStream::HOLD_CALLS);
    if (f.calls > 1) {
      EXPECT_LT(f.bytes, RpcStream::HOLD_CALL_BYTES);
    }
    // Held back for longer than their time-out, the calls behind still have all of it once let
    // go: a longer timer started on the reactor after they were made has fired, so theirs would
    // have, had their time-outs been running.
    if (c.wait) {
      std::atomic<bool> passed{false};
      SmartPtr<qel::Timer> marker;
      qvm_test::on_reactor([&] {
        marker = new qel::Timer(qvm_test::runtime().reactor, SmartPtr<qel::TaskQueue>(), short_ms * 3 / 2, false);
        marker->start([&passed] { passed = true; }, true);
      });
      ASSERT_TRUE(waitFor([&] { return passed.load(); }, 60000));
      qvm_test::on_reactor([&] { marker = nullptr; });
    }
    EXPECT_EQ(replies.size(), 0u);
    size_t most = 0;
    ASSERT_TRUE(waitFor(
        [&] {
          const InFlight now = in_flight(stream);
          most = std::max(most, now.calls);
          EXPECT_FALSE(now.held);
          machine->answer(machine->kept());
          return replies.size() == c.calls;
        },
        60000))
        << replies.size();
    EXPECT_LE(most, expect);
    std::set<int> codes;
    for (size_t i = 0; i < c.calls; ++i) codes.insert(replies.at(i).first);
    EXPECT_EQ(codes.size(), c.calls);
    EXPECT_EQ(*codes.begin(), 700);
    EXPECT_EQ(*codes.rbegin(), static_cast<int>(700 + c.calls - 1));
    stub()->destroy(SmartPtr<qel::Object>(proxy.get()));
    ASSERT_TRUE(waitFor([&] { return cb.closes() == 1; }));
  }
}

// A call without a time-out is written only: it goes with sequence 0, the mark of a request that
// expects no answer, and lets go of its reply once it is written; an answer the server sends for
// it anyway reaches no call. A call with a time-out is numbered as ever and gets its answer.
TEST(ProxyCalls, OneWayCallsGoUnnumberedAndAnAnswerToThemReachesNoCall) {
  RawServer server;
  ASSERT_TRUE(server.boot("oneway", 0));
  ASSERT_TRUE(server.hello("1.0"));
  ASSERT_TRUE(waitFor([&] { return server.cb.opens() == 1; }));
  // The one-way call's reply holds a copy of the token.
  auto token = std::make_shared<int>(0);
  Replies replies;
  auto t = token;
  RefBlock one = qvm_test::text_block("one-way");
  ASSERT_EQ(server.proxy->call_dblock(1, "m", one, 0, [&replies, t](int r, RefBlock&& b) { replies.fn()(r, std::move(b)); }),
            0);
  t = nullptr;
  ASSERT_EQ(server.call("m", "timed", replies, 5000), 0);
  const Packet oneway = server.next();
  const Packet timed = server.next();
  ASSERT_EQ(oneway.head.msgmid, 8);
  EXPECT_EQ(oneway.head.msgseq, 0u);
  EXPECT_EQ(qvm_test::block_text(request_of(oneway).body), "one-way");
  ASSERT_EQ(timed.head.msgmid, 8);
  EXPECT_NE(timed.head.msgseq, 0u);
  EXPECT_EQ(qvm_test::block_text(request_of(timed).body), "timed");
  EXPECT_TRUE(waitFor([&] { return token.use_count() == 1; })) << token.use_count();
  qdp_base::MSG_RPCCALL_RES res;
  res.result = 11;
  ASSERT_TRUE(server.peer.send(record_packet(res, oneway.head.msgseq)));
  res.result = 22;
  ASSERT_TRUE(server.peer.send(record_packet(res, timed.head.msgseq)));
  ASSERT_TRUE(replies.wait(1));
  qvm_test::on_reactor([] {});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies.at(0).first, 22);
}

// The servers that answer calls without a time-out with nothing, as the protocol lets them: the
// machine refuses the call, or lets go of its reply, or the listener's prefix drops it.
struct Unanswering {
  const char* name;
  std::string host;
  uint16_t port;
  bool tls;
  const char* unanswered;  // the method the server never answers
  const char* answered;    // one it answers with the call's code
  bool reaches;            // the unanswered calls reach the machine
};

// Listeners for the rows: TLS, and TCP with the method prefix "svc."; stopped with the scope.
struct UnansweringListeners {
  SmartPtr<qel::qvm::RpcServant> tls;
  SmartPtr<qel::qvm::RpcServant> prefixed;
  uint16_t tls_port = vexo_test::closedLoopbackPort();
  uint16_t prefixed_port = vexo_test::closedLoopbackPort();
  UnansweringListeners() {
    auto machine = SmartPtr<EchoMachine>::__dynamic_cast(stub()->get_vm("echo1"));
    EXPECT_TRUE(tls_files().ok());
    tls = machine->rpc_serve("127.0.0.1", tls_port, true, tls_files().path("self.pem").c_str(),
                             tls_files().path("self.key").c_str(), nullptr);
    prefixed = machine->rpc_serve("127.0.0.1", prefixed_port, false, nullptr, nullptr, "svc.");
    qel::qvm::QvmTlsSetting unchecked;
    unchecked.no_verify = true;
    stub()->setTlsSetting(unchecked);
  }
  ~UnansweringListeners() {
    stub()->setTlsSetting(qel::qvm::QvmTlsSetting());
    if (tls) tls->stop();
    if (prefixed) prefixed->stop();
  }
  std::vector<Unanswering> rows() const {
    return {
        {"tcp, refused", "127.0.0.1", served_port(), false, "fail", "echo", true},
        {"tcp, prefix", "127.0.0.1", prefixed_port, false, "other", "svc.echo", false},
        {"pipe, reply let go", "pipe://" + served_pipe().substr(5), 0, false, "drop", "echo", true},
        {"tls, refused", "127.0.0.1", tls_port, true, "fail", "echo", true},
    };
  }
};

// Fire-and-forget calls (the proxy's time-out and theirs 0) that the server never answers hold
// no room: a call with a time-out made behind 1,100 of them is sent at once and answered (not
// timed out) well within its time-out, and the calls made after it reach the server as well.
// Every record goes, and no fire-and-forget call reaches its reply.
TEST(ProxyQueue, CallsTheServerNeverAnswersHoldNoRoomAndATimedCallBehindThemIsAnsweredInTime) {
  UnansweringListeners listeners;
  ASSERT_TRUE(listeners.tls && listeners.prefixed);
  auto echo = SmartPtr<EchoMachine>::__dynamic_cast(stub()->get_vm("echo1"));
  ASSERT_TRUE(echo);
  const size_t unanswered = 1100;
  const size_t after = 10;
  // Long enough for a loaded machine to serve the 1,100 calls in front of it.
  const int timed_ms = 10000;
  for (const Unanswering& row : listeners.rows()) {
    SCOPED_TRACE(row.name);
    Callbacks cb;
    auto proxy = SmartPtr<Proxy>::__dynamic_cast(
        stub()->boot("echo1", row.host, row.port, row.tls, 0, cb.on_open(), cb.on_close()));
    ASSERT_TRUE(proxy);
    ASSERT_TRUE(waitFor([&] { return cb.opens() == 1; }));
    const int before = echo->calls.load();
    auto taken = [&] { return static_cast<size_t>(echo->calls.load() - before); };
    // Each record holds a copy of the token through its reply.
    auto token = std::make_shared<int>(0);
    auto records = [&] { return static_cast<size_t>(token.use_count() - 1); };
    Replies replies;
    auto reply = [&replies, &token]() -> qel::qvm::ReplyFn {
      auto t = token;
      return [&replies, t](int r, RefBlock&& b) { replies.fn()(r, std::move(b)); };
    };
    auto call = [&](long code, const char* method, int timeout) {
      RefBlock b = qvm_test::text_block("u");
      return proxy->call_dblock(code, method, b, timeout, reply());
    };
    for (size_t i = 0; i < unanswered; ++i) ASSERT_EQ(call(static_cast<long>(i), row.unanswered, 0), 0);
    const auto made = vexo_test::Clock::now();
    ASSERT_EQ(call(7001, row.answered, timed_ms), 0);
    for (size_t i = 0; i < after; ++i) ASSERT_EQ(call(static_cast<long>(8000 + i), row.answered, 0), 0);
    ASSERT_EQ(call(7002, row.answered, timed_ms), 0);
    ASSERT_TRUE(replies.wait(2, 60000)) << replies.size() << " replies, " << taken() << " calls taken";
    const long waited = vexo_test::ms_between(made, vexo_test::Clock::now());
    EXPECT_EQ(replies.at(0), std::make_pair(7001, std::string("u")));
    EXPECT_EQ(replies.at(1), std::make_pair(7002, std::string("u")));
    EXPECT_LT(waited, static_cast<long>(timed_ms) + 2000);
    const size_t reach = (row.reaches ? unanswered : 0) + after + 2;
    EXPECT_TRUE(waitFor([&] { return taken() == reach; })) << taken() << " of " << reach;
    EXPECT_TRUE(waitFor([&] { return records() == 0; })) << records();
    EXPECT_EQ(replies.size(), 2u);
    EXPECT_EQ(proxy->queued_weight(), 0u);
    EXPECT_EQ(cb.closes(), 0);
    stub()->destroy(SmartPtr<qel::Object>(proxy.get()));
    ASSERT_TRUE(waitFor([&] { return cb.closes() == 1; }));
  }
}

// Serves "strand" (code: how many) by calling the caller's machine "echo_home" back over the
// connection: that many calls without a time-out that it refuses ("fail"), then one with a
// time-out of 10 s whose result answers the call, then ten more without a time-out that it
// answers.
class StrandBackMachine : public EchoMachine {
 public:
  using EchoMachine::EchoMachine;
  int call_dblock_from_remote(long code, const std::string&, RefBlock&, const SmartPtr<RpcStream>& stream,
                              const qel::qvm::ReplyFn& reply) override {
    auto proxy =
        SmartPtr<Proxy>::__dynamic_cast(qel::qvm::getOrBootReuseVM(qel::qvm::toObjectHandle(stream), "echo_home", 0));
    if (!proxy) return -7;
    auto call = [&proxy](long n, const char* method, int timeout, const qel::qvm::ReplyFn& fn) {
      RefBlock b = qvm_test::text_block("back");
      return proxy->call_dblock(n, method, b, timeout, fn);
    };
    int refused = 0;
    for (long i = 0; i < code; ++i) refused += call(i, "fail", 0, nullptr) < 0;
    refused += call(7001, "echo", 10000, [reply](int r, RefBlock&&) { reply(r, RefBlock()); }) < 0;
    for (long i = 0; i < 10; ++i) refused += call(8000 + i, "echo", 0, nullptr) < 0;
    return refused ? -8 : 0;
  }
};

qel::qvm::VirtualMachineRegister strand_back_type("strandback", [](const qdp_base::qvm_t& vm,
                                                                   const SmartPtr<qel::qvm::VirtualMachineStub>& s,
                                                                   RefBlock&) {
  return SmartPtr<qel::qvm::Machine>(new StrandBackMachine(vm.vmname, s));
});

// The same towards the caller, on each kind of endpoint: a machine calls back over the accepted
// connection 1,100 times without a time-out, each refused by the caller's machine, then once with
// a time-out of 10 s, whose answer answers the caller's call, then ten times more. The call-backs
// hold no room: the timed one is answered well within its time-out, and every one reaches the
// caller's machine.
TEST(ProxyQueue, CallBacksTheCallerNeverAnswersHoldNoRoom) {
  qdp_base::qvm_t vm;
  vm.vmtype = "strandback";
  vm.vmname = "strandback";
  ASSERT_TRUE(stub()->boot(vm, RefBlock()));
  auto home = SmartPtr<EchoMachine>::__dynamic_cast(stub()->get_vm("echo_home"));
  ASSERT_TRUE(home);
  const long unanswered = 1100;
  struct Row {
    const char* name;
    std::string host;
    uint16_t port;
  } rows[] = {
      {"tcp", "127.0.0.1", served_port()},
      {"pipe", "pipe://" + served_pipe().substr(5), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Callbacks cb;
    auto proxy = SmartPtr<Proxy>::__dynamic_cast(
        stub()->boot("strandback", row.host, row.port, false, 60000, cb.on_open(), cb.on_close()));
    ASSERT_TRUE(proxy);
    const int before = home->calls.load();
    const auto made = vexo_test::Clock::now();
    Replies replies;
    RefBlock b = qvm_test::text_block("strand");
    ASSERT_EQ(proxy->call_dblock(unanswered, "strand", b, 0, replies.fn()), 0);
    ASSERT_TRUE(replies.wait(1, 60000)) << home->calls.load() - before << " call-backs taken";
    EXPECT_EQ(replies.at(0).first, 7001) << "0x" << std::hex << replies.at(0).first;
    EXPECT_LT(vexo_test::ms_between(made, vexo_test::Clock::now()), 10000 + 2000);
    const int reach = static_cast<int>(unanswered) + 1 + 10;
    EXPECT_TRUE(waitFor([&] { return home->calls.load() - before == reach; })) << home->calls.load() - before;
    EXPECT_EQ(cb.closes(), 0);
    stub()->destroy(SmartPtr<qel::Object>(proxy.get()));
    ASSERT_TRUE(waitFor([&] { return cb.closes() == 1; }));
  }
}

// A call with a time-out ends by the queue's bound plus its time-out, whatever waits before it:
// behind a window filled by calls the machine keeps, it is answered 0x81010008, never sent, once
// it has waited the bound and then its own time-out.
TEST(ProxyQueue, ATimedCallEndsByTheQueueBoundPlusItsTimeOutWhateverWaitsBeforeIt) {
  const unsigned wait_ms = 300;
  const int timed_ms = 200;
  ProxyBounds bounds(wait_ms);
  auto machine = boot_load("load_wait");
  ASSERT_TRUE(machine);
  {
    Callbacks cb;
    auto proxy = SmartPtr<Proxy>::__dynamic_cast(
        stub()->boot("load_wait", "127.0.0.1", served_port(), false, 60000, cb.on_open(), cb.on_close()));
    ASSERT_TRUE(proxy);
    ASSERT_TRUE(waitFor([&] { return cb.opens() == 1; }));
    const int before = machine->calls.load();
    auto taken = [&] { return static_cast<size_t>(machine->calls.load() - before); };
    Replies kept;
    const size_t window = RpcStream::HOLD_CALLS - 1;
    for (size_t i = 0; i < window; ++i) {
      RefBlock b = qvm_test::text_block("k");
      ASSERT_EQ(proxy->call_dblock(static_cast<long>(i), "keep", b, 0, kept.fn()), 0);
    }
    ASSERT_TRUE(waitFor([&] { return taken() == window; }, 30000)) << taken();
    Replies behind;
    RefBlock b = qvm_test::text_block("behind");
    const auto made = vexo_test::Clock::now();
    ASSERT_EQ(proxy->call_dblock(9001, "echo", b, timed_ms, behind.fn()), 0);
    ASSERT_TRUE(behind.wait(1, 30000));
    const long waited = vexo_test::ms_between(made, vexo_test::Clock::now());
    EXPECT_EQ(behind.at(0).first, kTimedOut) << "0x" << std::hex << behind.at(0).first;
    EXPECT_GE(waited, static_cast<long>(wait_ms) + timed_ms - vexo_test::tick_step().count());
    EXPECT_LT(waited, static_cast<long>(wait_ms) + timed_ms + 20000);
    // Never sent: the machine still has only the window.
    qvm_test::on_reactor([] {});
    EXPECT_EQ(taken(), window);
    EXPECT_EQ(kept.size(), 0u);
    machine->answer(machine->kept());
    EXPECT_TRUE(kept.wait(window));
    stub()->destroy(SmartPtr<qel::Object>(proxy.get()));
    ASSERT_TRUE(waitFor([&] { return cb.closes() == 1; }));
  }
}

// What waits in a proxy is bounded like a transport's write queue: while the proxy is not
// connected, calls queue until what they count reaches the bound, then call_dblock refuses
// 0x8101000D without calling the reply and leaves the caller its body. The count covers what the
// waiting calls hold. Once the calls have left for the wire it takes calls again; and a call that
// finds nothing waiting is taken whatever its size.
TEST(ProxyQueue, WhatWaitsInAProxyIsBoundedAndCallsPastTheBoundAreRefused) {
  const size_t limit = 1u << 20;
  ProxyBounds bounds(kLongMs, limit);
  const int kOverflow = static_cast<int>(0x8101000Du);
  const std::string body(100, 'q');
  // Longer than a string keeps in place.
  const std::string method = "a method of more than fifteen characters";
  // The replies outlive the proxies, whose stop answers what they still hold later.
  auto replies = std::make_shared<Replies>();
  auto reply = [replies](int r, RefBlock&& b) { replies->fn()(r, std::move(b)); };
  {
    RawServer server;
    ASSERT_TRUE(server.boot("bounded", 60000));
    const size_t heap_before = heap_now();
    size_t admitted = 0;
    int refused = 0;
    RefBlock kept;
    for (;;) {
      RefBlock b = qvm_test::text_block(body);
      const int ret = server.proxy->call_dblock(static_cast<long>(admitted), method, b, 0, reply);
      if (ret < 0) {
        refused = ret;
        kept = b;
        break;
      }
      ++admitted;
      ASSERT_LT(admitted, limit / body.size()) << "no bound";
    }
    qvm_test::on_reactor([] {});  // every call admitted is queued
    const size_t counted = server.proxy->queued_weight();
    const long held = static_cast<long>(heap_now()) - static_cast<long>(heap_before);
    EXPECT_EQ(refused, kOverflow);
    EXPECT_EQ(qvm_test::block_text(kept), body);
    EXPECT_GT(admitted, 100u);
    EXPECT_LE(counted, limit);
    EXPECT_GT(counted + counted / admitted, limit);
    // The count weighs what the waiting calls hold.
    EXPECT_LE(held, static_cast<long>(counted))
        << held / static_cast<long>(admitted) << " bytes held a call, " << counted / admitted << " counted";
    EXPECT_EQ(server.proxy->state(), 1);
    // Connected and answered, the calls leave; the bound then takes calls again.
    ASSERT_TRUE(server.hello("1.0"));
    for (size_t answered = 0; answered < admitted;) {
      Packet p;
      ASSERT_TRUE(next_packet(server.peer, server.buf, &p)) << answered;
      if (p.head.msgmid != 8) continue;
      qdp_base::MSG_RPCCALL_RES res;
      res.result = 1;
      ASSERT_TRUE(server.peer.send(record_packet(res, p.head.msgseq)));
      ++answered;
    }
    ASSERT_TRUE(replies->wait(admitted)) << replies->size();
    EXPECT_EQ(replies->size(), admitted);
    EXPECT_EQ(server.proxy->queued_weight(), 0u);
    RefBlock again = qvm_test::text_block(body);
    EXPECT_EQ(server.proxy->call_dblock(1, "m", again, 0, reply), 0);
  }
  {
    RawServer server;
    ASSERT_TRUE(server.boot("bounded", 60000));
    const size_t before = replies->size();
    RefBlock alone = qvm_test::text_block(random_text(2 * limit, 9));
    EXPECT_EQ(server.proxy->call_dblock(1, "m", alone, 0, reply), 0);
    RefBlock next = qvm_test::text_block(body);
    EXPECT_EQ(server.proxy->call_dblock(2, "m", next, 0, reply), kOverflow);
    qvm_test::on_reactor([] {});
    EXPECT_EQ(replies->size(), before);
  }
}

// Serves "flood" (code: how many; body: their size, in decimal text) by calling the caller's
// machine "load_home" back that many times at once with "keep", each within 60 s ("floodfree":
// without a time-out), and keeps the reused proxy. A timed flood is answered with how many
// call-backs were answered with their own code once all ended; an untimed one at once.
class FloodBackMachine : public EchoMachine {
 public:
  using EchoMachine::EchoMachine;
  int call_dblock_from_remote(long code, const std::string& method, RefBlock& body, const SmartPtr<RpcStream>& stream,
                              const qel::qvm::ReplyFn& reply) override {
    auto proxy = SmartPtr<Proxy>::__dynamic_cast(
        qel::qvm::getOrBootReuseVM(qel::qvm::toObjectHandle(stream), "load_home", 60000));
    if (!proxy) return -7;
    {
      std::lock_guard<std::mutex> lk(m);
      reused = proxy;
    }
    const size_t n = static_cast<size_t>(code);
    const bool timed = method == "flood";
    const std::string payload = random_text(std::stoul(qvm_test::block_text(body)), 5);
    auto own = std::make_shared<std::atomic<size_t>>(0);
    auto ended = std::make_shared<std::atomic<size_t>>(0);
    for (size_t i = 0; i < n; ++i) {
      RefBlock b = qvm_test::text_block(payload);
      auto end = [=](int r, RefBlock&&) {
        if (r == static_cast<int>(i)) ++*own;
        if (++*ended == n) reply(static_cast<int>(own->load()), RefBlock());
      };
      // A call refused ends there.
      const int ret = proxy->call_dblock(static_cast<long>(i), "keep", b, timed ? 0 : -1, end);
      if (ret < 0) end(ret, RefBlock());
    }
    issued = true;
    if (!timed) reply(0, RefBlock());
    return 0;
  }
  SmartPtr<Proxy> reused_proxy() {
    std::lock_guard<std::mutex> lk(m);
    return reused;
  }
  std::atomic<bool> issued{false};  // every call-back of the last flood was handed to the proxy
  SmartPtr<Proxy> reused;           // under m
};

qel::qvm::VirtualMachineRegister flood_back_type("floodback", [](const qdp_base::qvm_t& vm,
                                                               const SmartPtr<qel::qvm::VirtualMachineStub>& s,
                                                               RefBlock&) {
  return SmartPtr<qel::qvm::Machine>(new FloodBackMachine(vm.vmname, s));
});

// A machine that calls back over an accepted connection keeps what it has in flight towards the
// caller within the same bounds: the caller's machine keeps every call-back's reply, and the
// timed calls the caller's stream has taken fill the reused proxy's window and stop below the
// bound reached first; each answer lets one more go. Call-backs without a time-out, which take no
// room, stop at the bound itself: the caller's stream holds there, while it still reads the
// answer to its own call. Large call-backs at once no longer overflow the serving side's write
// queue (which closed the connection), and every call-back is answered.
TEST(ProxyQueue, CallBacksInFlightStayWithinTheBoundsTowardsTheCaller) {
  // The window and the caller's hold alone are judged: the 100 MiB of large call-backs made at
  // once all wait in the reused proxy.
  ProxyBounds bounds(kLongMs, 1u << 30);
  auto home = boot_load("load_home");
  ASSERT_TRUE(home);
  qdp_base::qvm_t vm;
  vm.vmtype = "floodback";
  vm.vmname = "floodback";
  auto flood = SmartPtr<FloodBackMachine>::__dynamic_cast(stub()->boot(vm, RefBlock()));
  ASSERT_TRUE(flood);
  struct Case {
    const char* bound;
    size_t calls;
    size_t body;
    size_t expect_in_flight;  // 0: as many as stay below the byte bound
    bool timed;
  } cases[] = {
      {"calls", 2 * RpcStream::HOLD_CALLS + 100, 32, RpcStream::HOLD_CALLS - 1, true},
      {"calls without a time-out", 2 * RpcStream::HOLD_CALLS + 100, 32, RpcStream::HOLD_CALLS, false},
      {"bytes", 100, 1u << 20, 0, true},
      {"alone", 3, RpcStream::HOLD_CALL_BYTES + 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    Callbacks cb;
    auto proxy = SmartPtr<Proxy>::__dynamic_cast(
        stub()->boot("floodback", "127.0.0.1", served_port(), false, 120000, cb.on_open(), cb.on_close()));
    ASSERT_TRUE(proxy);
    const int before = home->calls.load();
    auto taken = [&] { return static_cast<size_t>(home->calls.load() - before); };
    flood->issued = false;
    Replies replies;
    RefBlock b = qvm_test::text_block(std::to_string(c.body));
    ASSERT_EQ(proxy->call_dblock(static_cast<long>(c.calls), c.timed ? "flood" : "floodfree", b, 0, replies.fn()), 0);
    // Once the reactor ran the task of every call-back, the reused proxy lets no more go until an
    // answer; the caller then has taken every call-back it let go (and no more: all of them
    // would mean no window). Without a time-out, the caller takes them up to its bound and holds.
    // A loaded ThreadSanitizer run takes up to a minute to make the large ones.
    ASSERT_TRUE(waitFor([&] { return flood->issued.load(); }, 120000));
    SmartPtr<Proxy> reused = flood->reused_proxy();
    ASSERT_TRUE(reused);
    size_t window = 0;
    size_t window_bytes = 0;
    qvm_test::on_reactor([&] {
      window = reused->window_calls();
      window_bytes = reused->window_bytes();
    });
    size_t expect = c.expect_in_flight;
    if (c.timed) {
      ASSERT_TRUE(waitFor([&] { return taken() == c.calls || (window != 0 && taken() == window); }, 30000))
          << taken() << " of " << window;
    } else {
      EXPECT_EQ(window, 0u);
      ASSERT_TRUE(waitFor([&] { return taken() == expect && home->stream() && in_flight(home->stream()).held; }, 30000))
          << taken() << " of " << expect;
    }
    SmartPtr<RpcStream> stream = home->stream();
    ASSERT_TRUE(stream);
    const InFlight f = in_flight(stream);
    ASSERT_GT(f.calls, 0u);
    if (c.timed) {
      EXPECT_EQ(f.calls, window);
      EXPECT_EQ(f.bytes, window_bytes);
      const size_t per = f.bytes / f.calls;
      if (!expect) expect = (RpcStream::HOLD_CALL_BYTES - 1) / per;
      EXPECT_EQ(window, expect);
      EXPECT_LT(f.calls, RpcStream::HOLD_CALLS);
      if (f.calls > 1) {
        EXPECT_LT(f.bytes, RpcStream::HOLD_CALL_BYTES);
      }
    } else {
      EXPECT_EQ(f.calls, expect);
      // Taken no further while held, though the reused proxy wrote them all.
      qvm_test::on_reactor([] {});
      EXPECT_EQ(taken(), expect);
    }
    // The caller answers what it keeps until every call-back reached it and was answered.
    size_t most = 0;
    ASSERT_TRUE(waitFor(
        [&] {
          most = std::max(most, in_flight(stream).calls);
          home->answer(home->kept());
          return taken() == c.calls && home->kept() == 0 && replies.size() == 1;
        },
        60000))
        << taken() << " call-backs taken";
    EXPECT_LE(most, expect);
    EXPECT_EQ(replies.at(0).first, c.timed ? static_cast<int>(c.calls) : 0);
    EXPECT_TRUE(waitFor([&] {
      qvm_test::on_reactor([&] { window = reused->window_calls(); });
      return window == 0;
    })) << window;
    EXPECT_EQ(cb.closes(), 0);
    stub()->destroy(SmartPtr<qel::Object>(proxy.get()));
    ASSERT_TRUE(waitFor([&] { return cb.closes() == 1; }));
  }
}

// A relay on 127.0.0.1 between one client and a server port, as a slow link: what the client
// sends is passed on `chunk` bytes at a time with a pause between, what the server sends at once.
// Its receive buffer is small, so that the client's bytes wait in the client rather than in the
// kernel.
class SlowRelay {
 public:
  SlowRelay(uint16_t server_port, size_t chunk, std::chrono::milliseconds pause)
      : server_port_(server_port), chunk_(chunk), pause_(pause) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 16 * 1024;
    setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(listen_fd_, 1) == 0 &&
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { run(); });
  }
  ~SlowRelay() {
    stop_ = true;
    for (int fd : {client_fd_.load(), server_fd_.load()})
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    accepter_.join();
    for (int fd : {listen_fd_, client_fd_.load(), server_fd_.load()})
      if (fd >= 0) ::close(fd);
  }
  uint16_t port() const { return port_; }

 private:
  void run() {
    pollfd p{listen_fd_, POLLIN, 0};
    while (!stop_ && ::poll(&p, 1, 50) == 0) {
    }
    if (stop_) return;
    client_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    server_fd_ = vexo_test::connect_with_receive_buffer(server_port_, 1 << 20);
    if (client_fd_ < 0 || server_fd_ < 0) return;
    std::thread down([this] { pass(server_fd_, client_fd_, 65536, std::chrono::milliseconds(0)); });
    pass(client_fd_, server_fd_, chunk_, pause_);
    ::shutdown(client_fd_, SHUT_RDWR);
    ::shutdown(server_fd_, SHUT_RDWR);
    down.join();
  }
  void pass(int from, int to, size_t chunk, std::chrono::milliseconds pause) {
    std::vector<char> buf(chunk);
    while (!stop_) {
      const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::send(to, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) return;
        off += w;
      }
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
  }

  const uint16_t server_port_;
  const size_t chunk_;
  const std::chrono::milliseconds pause_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> client_fd_{-1};
  std::atomic<int> server_fd_{-1};
  std::atomic<bool> stop_{false};
  std::thread accepter_;
};

// A proxy that sends one large call over a slow link for many heartbeat periods hears nothing
// of its own from the server meanwhile (its heartbeats wait behind the call): the server, which
// reads the call's bytes, beats, the proxy keeps the connection, and the call is answered.
TEST(ProxyHeartbeat, AProxySendingOneLargeCallSlowlyKeepsTheConnection) {
  ShortHeartbeat hb(200);
  // More than a second at 1.6 MB/s: more than five heartbeat periods.
  const std::string body = random_text(2u << 20, 72);
  SlowRelay relay(served_port(), 32 * 1024, std::chrono::milliseconds(20));
  ASSERT_NE(relay.port(), 0);
  Callbacks cb;
  auto proxy = SmartPtr<Proxy>::__dynamic_cast(
      stub()->boot("echo1", "127.0.0.1", relay.port(), false, 20000, cb.on_open(), cb.on_close()));
  ASSERT_TRUE(proxy);
  Replies replies;
  ASSERT_TRUE(waitFor([&] { return cb.opens() == 1; }));
  RefBlock b = qvm_test::text_block(body);
  const auto start = vexo_test::Clock::now();
  ASSERT_EQ(proxy->call_dblock(42, "echo", b, 0, replies.fn()), 0);
  ASSERT_TRUE(replies.wait(1, 60000));
  EXPECT_GT(vexo_test::ms_between(start, vexo_test::Clock::now()), 3 * 200);
  EXPECT_EQ(replies.at(0).first, 42) << "0x" << std::hex << replies.at(0).first;
  EXPECT_TRUE(replies.at(0).second == body) << replies.at(0).second.size() << " bytes";
  EXPECT_EQ(cb.closes(), 0);
  stub()->destroy(SmartPtr<qel::Object>(proxy.get()));
  ASSERT_TRUE(waitFor([&] { return cb.closes() == 1; }));
}

size_t open_descriptors() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 0;
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

TEST(ProxyCalls, TwoHundredConnectCloseCyclesLeakNoDescriptor) {
  served_port();
  const size_t before = open_descriptors();
  for (int i = 0; i < 200; ++i) {
    Callbacks cb;
    auto proxy = SmartPtr<Proxy>::__dynamic_cast(
        stub()->boot("echo1", "127.0.0.1", served_port(), false, 5000, cb.on_open(), cb.on_close()));
    Replies replies;
    RefBlock b = qvm_test::text_block("c");
    ASSERT_EQ(proxy->call_dblock(i, "echo", b, 0, replies.fn()), 0);
    ASSERT_TRUE(replies.wait(1));
    ASSERT_EQ(replies.at(0).first, i);
    stub()->destroy(SmartPtr<qel::Object>(proxy.get()));
    ASSERT_TRUE(waitFor([&] { return cb.closes() == 1; }));
  }
  EXPECT_TRUE(waitFor([&] { return open_descriptors() <= before; })) << open_descriptors() << " > " << before;
}

// ---- what a connection keeps after a large call ----

const size_t kLargeCall = 16u << 20;
const int kSmallCalls = 24;

// Reads packets from client until n answers (id 9) came, then lets go of what it read; false on
// a time-out.
bool drain_answers(RawClient& client, int n) {
  for (int got = 0; got < n;) {
    Packet p;
    if (!next_packet(client.sock, client.buf, &p)) return false;
    if (p.head.msgmid == 9) ++got;
  }
  std::string().swap(client.buf);
  return true;
}

// How the small calls after one large call reach the server: in one send, one per send (each
// after the answer to the one before), or in sends that end one byte into the next call.
enum class Arrival { kOneSend, kOnePerSend, kEndingInTheNextHead };

struct AfterLargeCall {
  const char* name;
  Arrival arrival;
};

void PrintTo(const AfterLargeCall& c, std::ostream* os) { *os << c.name; }

class RpcAfterLargeCall : public ::testing::TestWithParam<AfterLargeCall> {};

// However the calls after a large one arrive, once they are answered the connection's stream and
// its transport hold no buffer above REUSE_MAX each, not the large call's.
TEST_P(RpcAfterLargeCall, TheServerKeepsNoLargeBufferOnceSmallCallsFollow) {
  const AfterLargeCall& c = GetParam();
  RawClient client;
  ASSERT_TRUE(client.open(served_port()));
  // The connection's blocks exist before the weighing starts.
  ASSERT_TRUE(client.sock.send(record_packet(call_req("echo1", 1, "echo", "warm"), 2)));
  ASSERT_TRUE(drain_answers(client, 1));
  const std::string large = record_packet(call_req("echo1", 2, "echo", random_text(kLargeCall, 7)), 4);
  std::vector<std::string> smalls;
  for (int i = 0; i < kSmallCalls; ++i)
    smalls.push_back(record_packet(call_req("echo1", 10 + i, "echo", "small"), static_cast<uint32_t>(6 + 2 * i)));
  const size_t before = heap_now();

  switch (c.arrival) {
    case Arrival::kOneSend: {
      ASSERT_TRUE(client.sock.send(large));
      ASSERT_TRUE(drain_answers(client, 1));
      std::string all;
      for (const std::string& p : smalls) all += p;
      ASSERT_TRUE(client.sock.send(all));
      ASSERT_TRUE(drain_answers(client, kSmallCalls));
      break;
    }
    case Arrival::kOnePerSend:
      ASSERT_TRUE(client.sock.send(large));
      ASSERT_TRUE(drain_answers(client, 1));
      for (const std::string& p : smalls) {
        ASSERT_TRUE(client.sock.send(p));
        ASSERT_TRUE(drain_answers(client, 1));
      }
      break;
    case Arrival::kEndingInTheNextHead:
      // The last call stays one byte short of its head.
      ASSERT_TRUE(client.sock.send(large + smalls[0].substr(0, 1)));
      ASSERT_TRUE(drain_answers(client, 1));
      for (int i = 0; i + 1 < kSmallCalls; ++i) {
        ASSERT_TRUE(client.sock.send(smalls[i].substr(1) + smalls[i + 1].substr(0, 1)));
        ASSERT_TRUE(drain_answers(client, 1));
      }
      break;
  }
  const long held = static_cast<long>(heap_now()) - static_cast<long>(before);
  // The buffer and the read block, REUSE_MAX each, and the heap's own bookkeeping.
  const long kSlack = 1 << 20;
  EXPECT_LE(held, static_cast<long>(2 * qel::qdp::qdp_stream::REUSE_MAX) + kSlack);
}

INSTANTIATE_TEST_SUITE_P(Arrivals, RpcAfterLargeCall,
                         ::testing::Values(AfterLargeCall{"SmallCallsInOneSend", Arrival::kOneSend},
                                           AfterLargeCall{"SmallCallsOnePerSend", Arrival::kOnePerSend},
                                           AfterLargeCall{"SendsEndingInTheNextHead", Arrival::kEndingInTheNextHead}),
                         [](const ::testing::TestParamInfo<AfterLargeCall>& info) {
                           return std::string(info.param.name);
                         });

// The proxy's side: a large call's answer, then one small call, then many at once. Neither the
// proxy's stream nor the server's keeps a buffer above REUSE_MAX, nor does either transport.
TEST(ProxyCalls, AfterALargeCallSmallCallsLeaveNoLargeBufferOnEitherSide) {
  // The calls' time-out is as long as the waits: a loaded ThreadSanitizer run echoes the large
  // call in up to 30 s.
  auto proxy = SmartPtr<Proxy>::__dynamic_cast(
      stub()->boot("echo1", "127.0.0.1", served_port(), false, 60000, nullptr, nullptr));
  ASSERT_TRUE(proxy);
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  std::atomic<int> first_wrong{0};  // the result of the first wrong answer
  // Keeps no answer: only its code and length are checked.
  auto call = [&](long code, const std::string& body) {
    RefBlock b = qvm_test::text_block(body);
    const size_t length = body.size();
    return proxy->call_dblock(code, "echo", b, 0,
                              [&answered, &wrong, &first_wrong, code, length](int r, RefBlock&& answer) {
                                if (r != static_cast<int>(code) || answer.length() != length) {
                                  if (wrong++ == 0) first_wrong = r;
                                }
                                ++answered;
                              });
  };
  ASSERT_EQ(call(1, "warm"), 0);
  ASSERT_TRUE(waitFor([&] { return answered.load() == 1; }));
  const size_t before = heap_now();
  {
    const std::string large = random_text(kLargeCall, 9);
    ASSERT_EQ(call(2, large), 0);
    ASSERT_TRUE(waitFor([&] { return answered.load() == 2; }, 60000));
  }
  ASSERT_EQ(call(3, "small"), 0);
  ASSERT_TRUE(waitFor([&] { return answered.load() == 3; }));
  // Two streams, each with its buffer and its transport's read block; the heap's bookkeeping.
  const long kSlack = 1 << 20;
  const long bound = static_cast<long>(4 * qel::qdp::qdp_stream::REUSE_MAX) + kSlack;
  EXPECT_LE(static_cast<long>(heap_now()) - static_cast<long>(before), bound) << "after one small call";
  for (int i = 0; i < kSmallCalls; ++i) ASSERT_EQ(call(100 + i, "at once"), 0);
  ASSERT_TRUE(waitFor([&] { return answered.load() == 3 + kSmallCalls; }));
  EXPECT_LE(static_cast<long>(heap_now()) - static_cast<long>(before), bound) << "after calls at once";
  EXPECT_EQ(wrong.load(), 0) << "first: 0x" << std::hex << first_wrong.load();
  stub()->destroy(SmartPtr<qel::Object>(proxy.get()));
}


// ---- TLS ----

class ProxyTls : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tls_files().ok()); }
  void TearDown() override { stub()->setTlsSetting(qel::qvm::QvmTlsSetting()); }
  std::string f(const char* name) { return tls_files().path(name); }

  SmartPtr<qel::qvm::RpcServant> serve(const char* cert, const char* key, uint16_t* port) {
    auto echo = SmartPtr<qel::qvm::Machine>::__dynamic_cast(stub()->get_vm("echo1"));
    *port = vexo_test::closedLoopbackPort();
    return echo->rpc_serve("127.0.0.1", *port, true, f(cert).c_str(), f(key).c_str(), nullptr);
  }
  // One echo call through a TLS proxy: the reply's result.
  int call(uint16_t port, Callbacks& cb) {
    auto proxy = SmartPtr<Proxy>::__dynamic_cast(
        stub()->boot("echo1", "127.0.0.1", port, true, 5000, cb.on_open(), cb.on_close()));
    Replies replies;
    RefBlock b = qvm_test::text_block("tls");
    EXPECT_EQ(proxy->call_dblock(3, "echo", b, 0, replies.fn()), 0);
    EXPECT_TRUE(replies.wait(1));
    stub()->destroy(SmartPtr<qel::Object>(proxy.get()));
    if (replies.size() == 0) return 1;
    if (replies.at(0).first >= 0) {
      EXPECT_EQ(replies.at(0).second, "tls");
    }
    return replies.at(0).first;
  }
};

TEST_F(ProxyTls, ACaSignedServerWithClientCertificatesServes) {
  qel::qvm::QvmTlsSetting setting;
  setting.ca = f("ca.pem");
  setting.cert = f("client.pem");
  setting.key = f("client.key");
  stub()->setTlsSetting(setting);
  uint16_t port = 0;
  auto servant = serve("server.pem", "server.key", &port);
  ASSERT_TRUE(servant);
  Callbacks cb;
  EXPECT_EQ(call(port, cb), 3);
  EXPECT_EQ(cb.opens(), 1);
  servant->stop();
}

TEST_F(ProxyTls, ASelfSignedServerIsRefusedUnlessChecksAreOff) {
  uint16_t port = 0;
  auto servant = serve("self.pem", "self.key", &port);
  ASSERT_TRUE(servant);
  qel::qvm::QvmTlsSetting setting;
  setting.ca = f("ca.pem");
  stub()->setTlsSetting(setting);
  {
    Callbacks cb;
    // The server requires client certificates too; this proxy fails on the server's.
    EXPECT_EQ(call(port, cb), kDisconnected);
    EXPECT_EQ(cb.opens(), 0);
  }
  {
    qel::qvm::QvmTlsSetting empty;
    stub()->setTlsSetting(empty);  // system store: the self-signed one is unknown there too
    Callbacks cb;
    EXPECT_EQ(call(port, cb), kDisconnected);
  }
  setting = qel::qvm::QvmTlsSetting();
  setting.no_verify = true;
  stub()->setTlsSetting(setting);
  Callbacks cb;
  EXPECT_EQ(call(port, cb), 3);
  servant->stop();
}

TEST_F(ProxyTls, AServantWithACaRefusesClientsWithoutACertificate) {
  qel::qvm::QvmTlsSetting setting;
  setting.ca = f("ca.pem");
  stub()->setTlsSetting(setting);
  uint16_t port = 0;
  auto servant = serve("server.pem", "server.key", &port);
  ASSERT_TRUE(servant);
  vexo_test::TempDir dir;
  FILE* in = fopen(dir.file("in.txt").c_str(), "w");
  ASSERT_NE(in, nullptr);
  fputs("ping\n", in);
  fclose(in);
  auto run = [&](bool with_cert) {
    std::string cmd = "exec openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -CAfile '" +
                      f("ca.pem") + "' -verify_return_error -quiet";
    if (with_cert) cmd += " -cert '" + f("client.pem") + "' -key '" + f("client.key") + "'";
    cmd += " < '" + dir.file("in.txt") + "'";
    vexo_test::PeerProcess client;
    EXPECT_TRUE(client.start({"sh", "-c", cmd})) << client.error();
    const int code = client.wait_exit(15000);
    if (code == -1) client.stop();
    return code;
  };
  EXPECT_NE(run(false), 0);
  servant->stop();
}

}  // namespace
