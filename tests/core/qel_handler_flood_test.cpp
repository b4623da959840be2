// Listeners that keep things on a peer's behalf, flooded by a peer that sends as fast as it can
// and never reads: the qvm listener over TCP and over a local socket (calls for a slow machine
// method), the Storm broker (publishes whose answers pile up), the HTTP server and the WebSocket
// server (requests and messages whose answers pile up). One row per listener; each row runs as
// its own ctest entry, so that a parallel run takes one flood's time for the whole table.
//
// The server runs in a process of its own (this program again, with VEXO_FLOOD_SERVE naming the
// row), so that its resident memory is what it holds alone; the peer is a raw non-blocking
// socket in the test process. Through the whole flood (VEXO_FLOOD_SECONDS, 30 by default, and on
// until the peer is held back) the server's growth over its idle baseline stays within the row's
// bound, and the peer is held back by TCP: its writes stop being accepted (behind a slow handler,
// they are taken only as fast as the server serves). Then the peer reads and ends, and a second,
// normal client is served. Single-threaded on the test's side; the server child runs
// the library's threads.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qel/http_stream.h"
#include "qel/qdp_storm.h"
#include "qel/qel_handler.h"
#include "qel/qel_log.h"
#include "qel/qvm.h"
#include "qel/qvm_rpc.h"
#include "qvm/qvm_test_support.h"
#include "support/poll_read.h"
#include "support/process_memory.h"
#include "support/program_process.h"
#include "support/stream_recorder.h"
#include "support/storm_wire.h"
#include "support/wait_for.h"

#ifndef __has_feature
#define __has_feature(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
#define FLOOD_ASAN 1
#else
#define FLOOD_ASAN 0
#endif

namespace {

using qel::RefBlock;
using qel::SmartPtr;
using Clock = std::chrono::steady_clock;

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * 1024;

// How long the peer floods; VEXO_FLOOD_SECONDS changes it for a manual run.
constexpr int kFloodSeconds = 30;

int flood_seconds() {
  const char* text = getenv("VEXO_FLOOD_SECONDS");
  const int n = text ? atoi(text) : 0;
  return n > 0 ? n : kFloodSeconds;
}

// ---- what the server keeps for one peer, and the rows' bounds ----

// A slow handler takes this long per message.
constexpr int kSlowHandlerMs = 10;
// A call's arguments, a published message, an HTTP answer's body and a WebSocket message.
constexpr size_t kCallBody = 4 * kKiB;
constexpr size_t kPublishData = 16;
constexpr size_t kHttpAnswer = 1 * kKiB;
constexpr size_t kWsMessage = 64;

// Growth of the server process that no row's hold accounts for: the heaps of the worker and
// reactor threads the flood wakes, the pool's and the allocator's free lists after the bursts.
constexpr size_t kProcessSlack = 16 * kMiB;

// The transport pauses reading while more answer bytes than this wait unsent (the qvm listener,
// the HTTP and WebSocket servers set it, and the broker for its connections' unsent answers).
constexpr size_t kReadPause = qel::Socket::DEFAULT_READ_PAUSE;
// A queued answer pins more than its length: its pool block and the queue's entry. Small answers
// (a 21-byte Storm answer, an HTTP head with a 1 KiB body in a block of body + 1 KiB) pin up
// to about eight times their length.
constexpr size_t kQueuedOverhead = 8;

// qvm: an accepted connection is not read while its calls in flight (read, not yet answered)
// pass RpcStream::HOLD_CALLS; each holds its packet (kCallBody plus head, pinned at most twice over) and about
// 1 KiB of record, closure and bookkeeping. The slow method answers with its result alone, so
// that within the flood its answers never fill the kernel's buffers and the transport's read
// pause: the calls in flight are what holds the peer back. Its answers wait in the queue up to
// the read pause, and past it the (small) answers of the calls then in flight.
constexpr size_t kQvmCallsHeld = qel::qvm::RpcStream::HOLD_CALLS;
constexpr size_t kQvmCallHeld = 2 * (kCallBody + kKiB) + kKiB;
constexpr size_t kQvmAnswer = kKiB;
constexpr size_t kQvmBound = kQvmCallsHeld * (kQvmCallHeld + kQvmAnswer) + kReadPause + kProcessSlack;

// Broker: a connection is held past HOLD_REQUESTS requests in flight, each keeping its packet
// (pinned at most twice over) and its request record (about 1 KiB); its transport is not read
// while it holds more than a small bound of unsent answer bytes (the read pause), each answer
// pinning up to kQueuedOverhead times its length. Nobody subscribes to the flooded topic, so no
// copies are held (HOLD_COPIES does not come into it).
constexpr size_t kPublishWire = 64;
constexpr size_t kBrokerBound = qel::qdp::StormChild::HOLD_REQUESTS * (2 * kPublishWire + kKiB) +
                                kQueuedOverhead * kReadPause + kProcessSlack;

// A read of a stream with a read pause takes at most Socket's 2 KiB suggestion and its head
// room: the most requests or messages one read past the mark brings.
constexpr size_t kPausedRead = 4 * kKiB;

// HTTP: the stream holds one request's head (MAX_HEAD_LENGTH) at most, as these requests carry no
// body; its answers wait in the queue up to the read pause, each pinning its block (body plus
// 1 KiB for the head), plus the answers to one read of pipelined requests past the mark.
const char kHttpRequest[] = "GET /flood HTTP/1.1\r\nHost: flood\r\n\r\n";
constexpr size_t kHttpRequestsPerRead = kPausedRead / (sizeof(kHttpRequest) - 1);
constexpr size_t kHttpBound = qel::HttpStream::MAX_HEAD_LENGTH + kQueuedOverhead * kReadPause +
                              kHttpRequestsPerRead * (kHttpAnswer + 2 * kKiB) + kProcessSlack;

// WebSocket: the engine holds at most one frame or message being assembled
// (qel_websocket_pimpl::WS_MAX_PAYLOAD, far more than these small messages need); the echoes
// wait in the queue up to the read pause, plus the echoes of one read past it, each in a small
// pool block.
constexpr size_t kWsWire = kWsMessage + 6;
constexpr size_t kWsBound = qel::qel_websocket_pimpl::WS_MAX_PAYLOAD + kQueuedOverhead * kReadPause +
                            kPausedRead / kWsWire * kKiB + kProcessSlack;

// Under AddressSanitizer the server child runs with a small quarantine (freed memory the
// sanitizer keeps back before reuse) and its allocator's own overhead: every live byte costs its
// shadow (an eighth) and a red zone of at least 16 bytes, which more than doubles small
// allocations. The allowance: the bound three times over, plus the quarantine.
constexpr size_t kAsanQuarantineMb = 16;
constexpr size_t kAsanFactor = 3;

size_t row_bound(size_t plain) {
  return FLOOD_ASAN ? kAsanFactor * plain + kAsanQuarantineMb * kMiB : plain;
}

// The peer is held back: over the last 5 s of the flood (its last third, when shorter) its writes
// took at most this many more bytes in (a server that reads on takes that in milliseconds), plus,
// behind a slow handler, what the server takes in as it serves: one message per handler delay.
// Before the server stops reading, its answers fill the kernel's buffers (a few MiB): a broker
// slowed by a sanitizer and a loaded machine takes up to half the flood for that with 21-byte
// answers, so the flood goes on past its length (within kHeldBackWithinS more) until the peer has
// been held back for a whole window, and is judged by that window.
constexpr size_t kTailBytes = 1 * kMiB;
constexpr int kHeldBackWithinS = 90;

int tail_ms(int seconds) { return std::min(5000, seconds * 1000 / 3); }

size_t tail_allowance(int handler_ms, size_t wire_bytes, int seconds) {
  const size_t served = handler_ms > 0 ? static_cast<size_t>(tail_ms(seconds) / handler_ms) : 0;
  return kTailBytes + served * wire_bytes;
}

// Bytes that no compression shrinks.
std::string noise(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// ---- the server child ----

// The handler delay of the row being served.
int g_handler_ms = 0;

void slow_down() {
  if (g_handler_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_handler_ms));
}

void announce(const std::string& where) {
  printf("listening %s\n", where.c_str());
  fflush(stdout);
}

// The server child has nothing else to do; the test ends it by its pid.
void serve_until_killed() {
  for (;;) pause();
}

// Method "slow" answers with its result alone after the handler delay; anything else gets its
// arguments back at once.
class SlowMachine : public qel::qvm::Machine {
 public:
  SlowMachine(const std::string& name, const SmartPtr<qel::qvm::VirtualMachineStub>& s) : qel::qvm::Machine(name, s) {}
  int start() override { return 0; }
  void stop() override {}
  int call_dblock(long code, const std::string& method, RefBlock& body, int, const qel::qvm::ReplyFn& reply) override {
    if (method == "slow") {
      slow_down();
      reply(static_cast<int>(code), RefBlock());
      return 0;
    }
    reply(static_cast<int>(code), std::move(body));
    return 0;
  }
};

qel::qvm::VirtualMachineRegister slow_type("flood_slow", [](const qdp_base::qvm_t& vm,
                                                            const SmartPtr<qel::qvm::VirtualMachineStub>& s,
                                                            RefBlock&) {
  return SmartPtr<qel::qvm::Machine>(new SlowMachine(vm.vmname, s));
});

void serve_qvm(bool local) {
  ASSERT_EQ(qvm_test::init_stub(""), 0);
  qdp_base::qvm_t vm;
  vm.vmtype = "flood_slow";
  vm.vmname = "slow1";
  ASSERT_TRUE(qvm_test::stub()->boot(vm, RefBlock()));
  // The normal client's machine: its calls do not wait behind the flood's.
  vm.vmname = "quick1";
  ASSERT_TRUE(qvm_test::stub()->boot(vm, RefBlock()));
  if (local) {
    const std::string path = "/tmp/qel_flood_" + std::to_string(getpid());
    ASSERT_GE(qvm_test::stub()->listenPipe(path.c_str()), 0);
    announce("local " + path);
  } else {
    const uint16_t port = vexo_test::closedLoopbackPort();
    ASSERT_GE(qvm_test::stub()->listen("127.0.0.1", port), 0);
    announce("tcp " + std::to_string(port));
  }
  serve_until_killed();
}

void serve_qvm_tcp() { serve_qvm(false); }
void serve_qvm_local() { serve_qvm(true); }

int slow_publish(const qel::Any&, int, const int64_t*, int64_t, const uint8_t*, uint32_t) {
  slow_down();
  return 0;
}

void serve_storm() {
  SmartPtr<qel::Reactor> reactor(new qel::Reactor("flood-storm"));
  ASSERT_EQ(reactor->start(false), 0);
  ASSERT_TRUE(vexo_test::waitFor([&] { return reactor->isStart(); }));
  SmartPtr<qel::Scheduler> scheduler(new qel::Scheduler);
  ASSERT_EQ(scheduler->active(4), 0);
  SmartPtr<qel::qdp::Storm> storm(new qel::qdp::Storm(reactor, scheduler, vexo_test::kShardId, qel::Any(0),
                                                      g_handler_ms > 0 ? slow_publish : nullptr, nullptr));
  const uint16_t port = vexo_test::closedLoopbackPort();
  ASSERT_GE(storm->listen("127.0.0.1", port), 0);
  announce("tcp " + std::to_string(port));
  serve_until_killed();
}

// Answers every request with kHttpAnswer bytes after the handler delay.
class HttpApp : public qel::HttpStream {
 public:
  void on_http_request(const SmartPtr<qel::QEL_HTTP_REQUEST>&, const RefBlock&) override {
    static const std::string body(kHttpAnswer, 'h');
    slow_down();
    field_map fields;
    write_ack(200, reinterpret_cast<const uint8_t*>(body.data()), body.size(), fields);
  }
};

// Above a WebSocket stream: sends every message back after the handler delay.
class WsEcho : public qel::IStream {
 public:
  void on_read(RefBlock& data, const qel::Any&) override {
    static qel::ObjectCounter counter("flood_echo");
    slow_down();
    RefBlock copy = qel::BlockPool::acquire_dblock(data.length() + 16, counter);
    copy.preserv(16);
    copy.copy(data.rd_ptr(), data.length());
    write(copy, ISTREAM_WRITEOPT_DEFAULT);
  }
};

void serve_http(bool websocket) {
  SmartPtr<qel::Reactor> reactor(new qel::Reactor("flood-http"));
  ASSERT_EQ(reactor->start(false), 0);
  SmartPtr<qel::Acceptor> acceptor;
  vexo_test::on_reactor(reactor, [&] {
    acceptor = new qel::Acceptor(reactor, [reactor, websocket]() -> qel::Tcp* {
      qel::Tcp* tcp = new qel::Tcp(reactor, 16);
      if (websocket) {
        SmartPtr<qel::WebSocketStream> ws(new qel::WebSocketStream(2));
        tcp->link(ws.get());
        ws->link(SmartPtr<qel::IStream>(new WsEcho));
      } else {
        tcp->link(SmartPtr<qel::IStream>(new HttpApp));
      }
      return tcp;
    });
    EXPECT_EQ(acceptor->listen("127.0.0.1", 0, nullptr), 0);
  });
  ASSERT_NE(acceptor->port(), 0);
  announce("tcp " + std::to_string(acceptor->port()));
  serve_until_killed();
}

void serve_http_plain() { serve_http(false); }
void serve_websocket() { serve_http(true); }

// ---- the peer's side ----

// Where a server child listens: a loopback TCP port or a local socket path.
struct Address {
  uint16_t port = 0;
  std::string path;
};

// A raw client socket: blocking for handshakes and normal exchanges, non-blocking for the flood.
class PeerSocket {
 public:
  PeerSocket() = default;
  ~PeerSocket() { close(); }
  PeerSocket(const PeerSocket&) = delete;
  PeerSocket& operator=(const PeerSocket&) = delete;

  // rcvbuf (when not 0) holds the receive buffer small, so that what the peer leaves unread
  // waits in the server rather than in the kernel.
  bool connect(const Address& to, int rcvbuf = 0) {
    if (to.path.empty()) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd_ < 0) return false;
      if (rcvbuf) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(to.port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (rcvbuf) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", to.path.c_str());
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  int fd() const { return fd_; }
  bool send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads until out holds at least n bytes (bounded).
  bool read_at_least(size_t n, std::string* out, int timeout_ms = 15000) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out->size() < n) {
      if (vexo_test::poll_read(fd_, out, end) <= 0) return false;
    }
    return true;
  }
  // Reads until out holds text (bounded).
  bool read_until(const std::string& text, std::string* out, int timeout_ms = 15000) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out->find(text) == std::string::npos) {
      if (vexo_test::poll_read(fd_, out, end) <= 0) return false;
    }
    return true;
  }
  // Reads what arrives until nothing came for quiet_ms, or for max_ms in all; the bytes read.
  size_t drain(int quiet_ms, int max_ms) {
    size_t total = 0;
    const auto stop = Clock::now() + std::chrono::milliseconds(max_ms);
    while (Clock::now() < stop) {
      std::string got;
      const ssize_t r = vexo_test::poll_read(fd_, &got, Clock::now() + std::chrono::milliseconds(quiet_ms));
      if (r <= 0) break;
      total += got.size();
    }
    return total;
  }
  // Ends the sending side, then closes.
  void end() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_WR);
    close();
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Copies of one message until the batch holds at least 64 KiB, so that one write call hands the
// kernel a lot.
std::string batch_of(const std::function<std::string(uint32_t)>& message) {
  std::string out;
  for (uint32_t i = 0; out.size() < 64 * kKiB; ++i) out += message(i);
  return out;
}

// -- qvm --

qdp_base::MSG_RPCCALL_REQ call_req(const std::string& vm, const std::string& method, long code,
                                   const std::string& body) {
  qdp_base::MSG_RPCCALL_REQ req;
  req.proxy.vmname = vm;
  req.proxy.code = code;
  req.method = method;
  req.body = qvm_test::text_block(body);
  return req;
}

bool read_hello(PeerSocket& peer, std::string& buf) {
  qvm_test::Packet hello;
  return qvm_test::next_packet(peer, buf, &hello) && hello.head.msgmid == 0;
}

bool open_qvm(PeerSocket& peer, std::string* batch) {
  std::string buf;
  if (!read_hello(peer, buf)) return false;
  const std::string args = noise(kCallBody, 1);
  *batch = batch_of([&](uint32_t i) { return qvm_test::record_packet(call_req("slow1", "slow", 1, args), 2 * i + 2); });
  return true;
}

bool qvm_healthy(PeerSocket& client) {
  std::string buf;
  if (!read_hello(client, buf)) return false;
  if (!client.send(qvm_test::record_packet(call_req("quick1", "echo", 7, "still here"), 2))) return false;
  qvm_test::Packet p;
  while (qvm_test::next_packet(client, buf, &p, 30000)) {
    if (p.head.msgmid != qdp_base::MSG_RPCCALL_RES::MSGID) continue;
    qdp_base::MSG_RPCCALL_RES res;
    return qvm_test::decode(res, p.body) && res.result == 7 && qvm_test::block_text(res.body) == "still here";
  }
  return false;
}

// -- Storm --

// Reads the greeting and registers as ident; the client id, or -1.
int64_t storm_register(PeerSocket& peer, std::string& buf, const std::string& ident) {
  qvm_test::Packet p;
  if (!qvm_test::next_packet(peer, buf, &p) || p.head.msgmid != 0) return -1;
  qdp_storm::MSG_REGIST_REQ req;
  req.ie_clientident = ident;
  if (!peer.send(vexo_test::packet(req, 2))) return -1;
  while (qvm_test::next_packet(peer, buf, &p, 30000)) {
    if (p.head.msgmid != 0x1001) continue;
    qdp_storm::MSG_REGIST_RES res;
    return qvm_test::decode(res, p.body) && res.ie_result == 0 ? res.ie_clientid : -1;
  }
  return -1;
}

std::string publish_packet(int64_t topic, int64_t publisher, const std::string& data, uint32_t seq) {
  qdp_storm::MSG_PUBLISH_REQ req;
  req.ie_topic = topic;
  req.ie_publisher = publisher;
  req.ie_data.assign(data.begin(), data.end());
  return vexo_test::packet(req, seq);
}

// Publishes to the topic of its own identity, which nobody subscribes to: every publish is
// answered, and nothing else is sent.
bool open_storm(PeerSocket& peer, std::string* batch) {
  std::string buf;
  const int64_t id = storm_register(peer, buf, "flooder");
  if (id <= 0) return false;
  const std::string data = noise(kPublishData, 2);
  *batch = batch_of([&](uint32_t i) { return publish_packet(id, id, data, 2 * i + 4); });
  return true;
}

bool storm_healthy(PeerSocket& client) {
  std::string buf;
  const int64_t id = storm_register(client, buf, "bystander");
  if (id <= 0) return false;
  if (!client.send(publish_packet(id, id, "still here", 4))) return false;
  qvm_test::Packet p;
  while (qvm_test::next_packet(client, buf, &p, 30000)) {
    if (p.head.msgmid != 0x1007) continue;
    qdp_storm::MSG_PUBLISH_RES res;
    return qvm_test::decode(res, p.body) && res.ie_result >= 0;
  }
  return false;
}

// -- HTTP --

bool open_http(PeerSocket&, std::string* batch) {
  *batch = batch_of([](uint32_t) { return std::string(kHttpRequest); });
  return true;
}

bool http_healthy(PeerSocket& client) {
  std::string got;
  return client.send(kHttpRequest) && client.read_until("HTTP/1.1 200 OK\r\n", &got, 30000);
}

// -- WebSocket --

const char kUpgrade[] =
    "GET /ws HTTP/1.1\r\nHost: flood\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A masked binary frame of payload (at most 125 bytes), as a client sends it.
std::string client_frame(const std::string& payload) {
  const uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
  std::string out;
  out += static_cast<char>(0x82);
  out += static_cast<char>(0x80 | payload.size());
  out.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ key[i & 3]);
  return out;
}

bool ws_upgrade(PeerSocket& peer) {
  std::string got;
  return peer.send(kUpgrade) && peer.read_until("\r\n\r\n", &got) && got.compare(0, 12, "HTTP/1.1 101") == 0;
}

bool open_websocket(PeerSocket& peer, std::string* batch) {
  if (!ws_upgrade(peer)) return false;
  const std::string frame = client_frame(noise(kWsMessage, 3));
  *batch = batch_of([&](uint32_t) { return frame; });
  return true;
}

bool websocket_healthy(PeerSocket& client) {
  if (!ws_upgrade(client)) return false;
  const std::string message = "still here";
  std::string got;
  // The server's frame: unmasked, a two-byte head for a short message.
  return client.send(client_frame(message)) && client.read_at_least(2 + message.size(), &got, 30000) &&
         got.substr(2, message.size()) == message;
}

// ---- the table ----

struct Row {
  const char* name;
  void (*serve)();                              // in the server child: listens, announces, serves
  int handler_ms;                               // the handler's delay per message
  bool (*open)(PeerSocket&, std::string*);      // the flood's handshake; the batch it then sends
  bool (*healthy)(PeerSocket&);                 // one normal exchange
  size_t wire_bytes;                            // one message of the flood on the wire, at most
  size_t bound;                                 // the server's growth bound in a plain build
};

const Row kRows[] = {
    {"qvm_tcp", serve_qvm_tcp, kSlowHandlerMs, open_qvm, qvm_healthy, kCallBody + kKiB, kQvmBound},
    {"qvm_local", serve_qvm_local, kSlowHandlerMs, open_qvm, qvm_healthy, kCallBody + kKiB, kQvmBound},
    {"storm", serve_storm, 0, open_storm, storm_healthy, kPublishWire, kBrokerBound},
    {"http", serve_http_plain, 0, open_http, http_healthy, sizeof(kHttpRequest), kHttpBound},
    {"websocket", serve_websocket, 0, open_websocket, websocket_healthy, kWsWire, kWsBound},
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// The server child of one row: this program again, running only FloodServer.DISABLED_Serve.
class ServerChild {
 public:
  bool start(const Row& row) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return false;
    self[n] = '\0';
    std::vector<std::string> env = {std::string("VEXO_FLOOD_SERVE=") + row.name};
    if (FLOOD_ASAN) {
      const char* given = getenv("ASAN_OPTIONS");
      env.push_back(std::string("ASAN_OPTIONS=") + (given ? given : "") + ":quarantine_size_mb=" +
                    std::to_string(kAsanQuarantineMb) + ":thread_local_quarantine_size_kb=256:detect_leaks=0");
    }
    if (!process_.start({self, "--gtest_filter=FloodServer.DISABLED_Serve", "--gtest_also_run_disabled_tests"}, env))
      return false;
    std::string where;
    if (!process_.wait_stdout_match("listening (.*)", &where, 60000)) return false;
    if (where.compare(0, 4, "tcp ") == 0) {
      address_.port = static_cast<uint16_t>(atoi(where.c_str() + 4));
    } else {
      address_.path = where.substr(6);
    }
    return true;
  }
  ~ServerChild() {
    process_.stop();
    if (!address_.path.empty()) unlink(address_.path.c_str());
  }
  const Address& address() const { return address_; }
  pid_t pid() const { return process_.pid(); }
  // The end of what the child printed, for failure messages.
  std::string output() {
    const std::string all = process_.out() + process_.err();
    return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
  }

 private:
  vexo_test::ProgramProcess process_;
  Address address_;
};

// What one flood saw.
struct FloodRun {
  long long baseline = 0;     // the server's resident bytes before the flood
  long long peak_growth = 0;  // the most it grew over the baseline while flooded
  bool over_bound = false;    // the flood stopped early: the growth passed the bound
  bool closed = false;        // the server ended the flooding connection
  size_t written = 0;         // bytes the kernel took from the peer
  double last_write_s = 0;    // when the peer's last write was taken
  double length_s = 0;        // how long the flood ran
  size_t tail_written = 0;    // bytes taken in the flood's last tail_ms
  bool full = false;          // the flood ran its whole length
};

// Writes batch over and over from a non-blocking socket for at least seconds, sampling the
// server's resident memory every 100 ms; stops at once when its growth passes bound. Past its
// length it goes on until its last tail_ms took at most allowance bytes (or kHeldBackWithinS more
// seconds passed).
FloodRun flood(PeerSocket& peer, const std::string& batch, pid_t server, size_t bound, int seconds,
               size_t allowance) {
  FloodRun run;
  run.baseline = vexo_test::resident_bytes(server);
  fcntl(peer.fd(), F_SETFL, fcntl(peer.fd(), F_GETFL) | O_NONBLOCK);
  const auto start = Clock::now();
  const auto stop = start + std::chrono::seconds(seconds);
  const auto give_up = stop + std::chrono::seconds(kHeldBackWithinS);
  const auto window = std::chrono::milliseconds(tail_ms(seconds));
  // (when, bytes taken by then), one every 100 ms, back to a window before the last.
  std::deque<std::pair<Clock::time_point, size_t>> marks;
  auto next_sample = start;
  size_t off = 0;
  for (auto now = start;; now = Clock::now()) {
    const ssize_t n = ::send(peer.fd(), batch.data() + off, batch.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      run.written += static_cast<size_t>(n);
      off = (off + static_cast<size_t>(n)) % batch.size();
      run.last_write_s = std::chrono::duration<double>(Clock::now() - start).count();
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{peer.fd(), POLLOUT | POLLRDHUP, 0};
      ::poll(&p, 1, 20);
      if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) {
        run.closed = true;
        break;
      }
    } else if (!(n < 0 && errno == EINTR)) {
      run.closed = true;
      break;
    }
    if (now < next_sample) continue;
    next_sample += std::chrono::milliseconds(100);
    const long long rss = vexo_test::resident_bytes(server);
    run.peak_growth = std::max(run.peak_growth, rss - run.baseline);
    if (run.peak_growth > static_cast<long long>(bound)) {
      run.over_bound = true;
      break;
    }
    marks.emplace_back(now, run.written);
    while (marks.size() > 1 && marks[1].first <= now - window) marks.pop_front();
    if (now < stop) continue;
    run.full = true;
    run.tail_written = run.written - marks.front().second;
    if (run.tail_written <= allowance || now >= give_up) break;
  }
  run.length_s = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

// The flood's growth and how far the peer got, for the record.
void report(const Row& row, const FloodRun& run, size_t bound, size_t read_back) {
  printf("[flood] %s: baseline %.1f MiB, peak growth %.1f MiB (bound %.1f MiB)%s, peer wrote %.1f MiB, "
         "last write taken at %.1f s of %.1f s, %.1f MiB at the end, read back %.1f MiB%s\n",
         row.name, run.baseline / double(kMiB), run.peak_growth / double(kMiB), bound / double(kMiB),
         run.over_bound ? " EXCEEDED, flood stopped" : "", run.written / double(kMiB), run.last_write_s, run.length_s,
         run.full ? run.tail_written / double(kMiB) : 0.0, read_back / double(kMiB),
         run.closed ? ", closed by the server" : "");
  fflush(stdout);
  ::testing::Test::RecordProperty("peak_growth_bytes", std::to_string(run.peak_growth));
  ::testing::Test::RecordProperty("peer_written_bytes", std::to_string(run.written));
}

class Flood : public ::testing::TestWithParam<Row> {};

TEST_P(Flood, TheServerHoldsItsBoundAndTcpHoldsThePeerBack) {
  const Row& row = GetParam();
  const size_t bound = row_bound(row.bound);
  ServerChild server;
  ASSERT_TRUE(server.start(row)) << server.output();
  {
    // Warms the paths the flood takes; the baseline is taken after it.
    PeerSocket client;
    ASSERT_TRUE(client.connect(server.address()));
    ASSERT_TRUE(row.healthy(client)) << "the server did not serve a normal client\n" << server.output();
  }
  PeerSocket peer;
  ASSERT_TRUE(peer.connect(server.address(), 32 * kKiB));
  std::string batch;
  ASSERT_TRUE(row.open(peer, &batch));

  const int seconds = flood_seconds();
  const size_t allowance = tail_allowance(row.handler_ms, row.wire_bytes, seconds);
  const FloodRun run = flood(peer, batch, server.pid(), bound, seconds, allowance);

  size_t read_back = 0;
  if (!run.over_bound) {
    fcntl(peer.fd(), F_SETFL, fcntl(peer.fd(), F_GETFL) & ~O_NONBLOCK);
    read_back = peer.drain(500, 5000);
  }
  report(row, run, bound, read_back);
  EXPECT_FALSE(run.over_bound) << "the server grew by more than " << bound / kMiB << " MiB";
  EXPECT_LE(run.peak_growth, static_cast<long long>(bound));
  EXPECT_FALSE(run.closed) << "the server closed the flooding connection instead of holding it back\n"
                           << server.output();
  if (run.over_bound) return;  // the server holds the flood's memory: nothing more to learn
  if (run.full) {
    EXPECT_LE(run.tail_written, allowance) << "the peer was not held back: " << run.written << " bytes taken";
  }
  EXPECT_GT(read_back, 0u) << "the answers held for the peer did not reach it once it read";
  peer.end();

  PeerSocket second;
  ASSERT_TRUE(second.connect(server.address()));
  EXPECT_TRUE(row.healthy(second)) << "the server did not serve a normal client after the flood\n" << server.output();
}

INSTANTIATE_TEST_SUITE_P(Listeners, Flood, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The server child's body: runs only when a Flood row started this program to serve it.
TEST(FloodServer, DISABLED_Serve) {
  const char* name = getenv("VEXO_FLOOD_SERVE");
  if (!name) GTEST_SKIP() << "serves a flood row when VEXO_FLOOD_SERVE names it";
  qlg_setlevel(4);
  for (const Row& row : kRows) {
    if (strcmp(row.name, name) != 0) continue;
    g_handler_ms = row.handler_ms;
    row.serve();
    return;
  }
  FAIL() << "no row named " << name;
}

}  // namespace
