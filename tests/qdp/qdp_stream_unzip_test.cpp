// qel::qdp::qdp_stream expanding a large compressed packet on a worker, over a real connection
// (TCP, a local socket, TCP under TLS 1.2 and 1.3): while the worker is held, the stream reads
// no further, so the kernel holds the peer back and what the stream buffers stays small; once
// the worker is done every packet follows in order. Several compressed packets read together
// are expanded one after the other, each behind the one before, and reading goes on after the
// last, up to the peer's end or reset. A hand-back the reactor's full task queue refuses still
// comes back, and so does one made while the reactor's loop is stopped, at its next start; a
// close while the expansion waits leaves nothing buffered, and the expansion that ends
// afterwards delivers nothing. A stopped reactor let go with the hand-back still waiting is
// freed, with the stream and the socket. A hold the protocol takes before the stream reads holds
// from the first read. Our side connects; the peer is a blocking socket on a thread of its own
// that sends (part of it only when the test says so), then reads until our side ends the
// connection, or ends or resets it itself.
#include "qel/qdp_stream.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "qel/qel_handler.h"
#include "qel/qel_mbpool.h"
#include "qel/qel_reactor.h"
#include "support/descriptors.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/object_counts.h"
#include "support/peer_conn.h"
#include "support/stream_recorder.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "support/transport_case.h"
#include "support/transport_chain.h"
#include "support/wait_for.h"

namespace {

using qel::Any;
using qel::IStream;
using qel::Reactor;
using qel::RefBlock;
using qel::SmartPtr;
using qel::Socket;
using qel::qdp::qdp_head;
using qel::qdp::qdp_stream;
using vexo_test::Gate;
using vexo_test::LogCapture;
using vexo_test::on_reactor;
using vexo_test::PeerConn;
using vexo_test::TransportCase;
using vexo_test::waitFor;

constexpr int kBoundMs = 60000;
constexpr size_t kLargeBody = 20000;  // expands on the worker: above 10240 bytes

qel::ObjectCounter& test_counter() {
  static qel::ObjectCounter counter("qdp_stream_unzip_test");
  return counter;
}

const char kCountedReactors[] = "qdp_stream_unzip_test_reactor";
const char kCountedStreams[] = "qdp_stream_unzip_test_stream";

// The test's reactor, counted while it lives.
class CountedReactor : public Reactor {
 public:
  CountedReactor() : Reactor("qdp-unzip-test"), counter_(counter()) {}

 private:
  static qel::ObjectCounter& counter() {
    static qel::ObjectCounter c(kCountedReactors);
    return c;
  }
  qel::ObjectCounterProxy counter_;
};

const vexo_test::TestCertificates& certificates() { return vexo_test::TestCertificates::get(); }

std::string text_body(size_t n) {
  std::string body(n, ' ');
  for (size_t i = 0; i < n; ++i) body[i] = "qdp "[i % 4];
  return body;
}

// A plain request packet of sequence seq whose body starts with seq (4 bytes, big-endian).
std::string plain_packet(uint32_t seq, size_t body_size) {
  std::string body(body_size, static_cast<char>(seq));
  for (int i = 0; i < 4; ++i) body[i] = static_cast<char>(seq >> (24 - 8 * i));
  qdp_head h;
  h.msgmid = 2;
  h.msgseq = seq;
  h.length = static_cast<int32_t>(body.size());
  std::string out(10, '\0');
  qel::qdp::qdp_pack(h, reinterpret_cast<uint8_t*>(&out[0]), 10, 0);
  return out + body;
}

// kLargeBody bytes of text as a bzip2 request packet of sequence seq.
std::string zipped_packet(uint32_t seq) {
  const std::string body = text_body(kLargeBody);
  RefBlock b = qel::BlockPool::acquire_dblock(10 + body.size(), test_counter());
  b.copy(std::string(10, '\0').data(), 10);
  b.copy(body.data(), body.size());
  EXPECT_GT(qel::qdp::qdp_serialize_dblock(b, 2, seq, QEL_COMPRESS_BZIP2, static_cast<uint32_t>(body.size()), 0, 0), 0);
  std::string out(reinterpret_cast<const char*>(b.rd_ptr()), b.length());
  EXPECT_EQ(out[1], 1) << "the body must compress";
  return out;
}

// Packets of sequences first, first + 2, ...: zipped compressed ones, then plain ones of
// body_size bytes.
std::string packets(uint32_t first, size_t zipped, size_t plain, size_t body_size) {
  std::string out;
  uint32_t seq = first;
  for (size_t i = 0; i < zipped; ++i, seq += 2) out += zipped_packet(seq);
  for (size_t i = 0; i < plain; ++i, seq += 2) out += plain_packet(seq, body_size);
  return out;
}

// A zipped packet of sequence 2, then count plain packets of body_size bytes, sequences 4, 6, ...
std::string zipped_then_plain(size_t count, size_t body_size) { return packets(2, 1, count, body_size); }

// A protocol stream whose expansions wait for a worker the test holds: the runner parks each
// one until run_parked. Records each packet's sequence and whether its body is what was sent.
class HeldStream : public qdp_stream {
 public:
  explicit HeldStream(const SmartPtr<Reactor>& reactor) : qdp_stream(reactor, 0), counter_(counter()) {
    set_unzip_runner([this](std::function<void()> work) {
      std::lock_guard<std::mutex> lk(m_);
      parked_.push_back(std::move(work));
      ++offered_;
      return 0;
    });
  }
  void on_open(bool passive, const _qel_sockaddr_t& remote) override {
    opened_ = true;
    qdp_stream::on_open(passive, remote);
  }
  void on_close() override {
    qdp_stream::on_close();
    closed_ = true;
  }
  int on_packet(const qdp_head& head, const RefBlock& body, const RefBlock& whole, const Any&) override {
    const std::string got(reinterpret_cast<const char*>(body.rd_ptr()), body.length());
    // whole is the packet as it came: its head still tells whether the body travelled compressed.
    qdp_head sent;
    bool intact = qel::qdp::qdp_unpack(sent, whole.rd_ptr(), static_cast<int>(whole.length()), 0) == 10;
    if (sent.zip() != 0) {
      intact = intact && got == text_body(kLargeBody);
    } else {
      uint32_t mark = 0;
      for (size_t i = 0; i < 4 && i < got.size(); ++i) mark = (mark << 8) | static_cast<uint8_t>(got[i]);
      intact = intact && got.size() >= 4 && mark == head.msgseq;
    }
    std::lock_guard<std::mutex> lk(m_);
    seqs_.push_back(head.msgseq);
    if (!intact) ++damaged_;
    return 0;
  }
  // The held worker runs what was parked, on a thread of its own, and ends.
  void run_parked() {
    std::vector<std::function<void()>> work;
    {
      std::lock_guard<std::mutex> lk(m_);
      work.swap(parked_);
    }
    if (work.empty()) return;
    std::thread([&work] {
      for (auto& w : work) w();
    }).join();
  }
  size_t buffered() { return buffered_bytes(); }  // reactor thread
  void hold() { hold_packets(); }                  // reactor thread
  void release() { release_packets(); }            // reactor thread
  int offered() {
    std::lock_guard<std::mutex> lk(m_);
    return offered_;
  }
  std::vector<uint32_t> seqs() {
    std::lock_guard<std::mutex> lk(m_);
    return seqs_;
  }
  int damaged() {
    std::lock_guard<std::mutex> lk(m_);
    return damaged_;
  }

  std::atomic<bool> opened_{false};
  std::atomic<bool> closed_{false};

 private:
  static qel::ObjectCounter& counter() {
    static qel::ObjectCounter c(kCountedStreams);
    return c;
  }
  qel::ObjectCounterProxy counter_;
  std::mutex m_;  // guards everything below
  std::vector<std::function<void()>> parked_;
  int offered_ = 0;
  std::vector<uint32_t> seqs_;
  int damaged_ = 0;
};

// What the peer does once it has sent everything.
enum class PeerEnd {
  kReads,   // reads until our side ends the connection
  kEnds,    // ends its sending side, then reads until our side ends the connection
  kResets,  // resets the connection (on a local socket, which cannot, it closes it)
};

// Our chain (transport, TLS as a client when asked, the held stream) connected to a listening
// peer that runs on a thread of its own.
class UnzipFixture {
 protected:
  void open(const TransportCase& transport) {
    transport_ = transport;
    if (transport_.tls) {
      ASSERT_TRUE(certificates().ok());
    }
    path_ = dir_.file("unzip.sock");
    listen_fd_ = transport_.pipe ? vexo_test::listen_local(path_) : vexo_test::listen_loopback(&port_);
    ASSERT_GE(listen_fd_, 0);
    reactor_ = new CountedReactor();
    ASSERT_EQ(reactor_->start(false), 0);
  }

  void close_all() {
    // A peer still told to wait sends, then stops, instead of waiting out its bound.
    rest_gate_.open();
    if (reactor_ && socket_) {
      on_reactor(reactor_, [this] { socket_->close(); });
      EXPECT_TRUE(waitFor([this] { return stream_->closed_.load(); }, kBoundMs));
    }
    if (peer_.joinable()) peer_.join();
    EXPECT_EQ(peer_failure(), "");
    socket_ = nullptr;
    stream_ = nullptr;
    if (reactor_) reactor_->stop();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

  // Connects our chain while the peer accepts and sends first in 1 MiB pieces, then rest once
  // send_rest is called (at once when rest is empty), then does what end says. False (with a
  // failure) when the chain did not open.
  bool start(const std::string& first, const std::string& rest = "", PeerEnd end = PeerEnd::kReads) {
    connect(first, rest, end);
    const bool opened = waitFor([this] { return stream_->opened_.load(); }, kBoundMs);
    EXPECT_TRUE(opened) << peer_failure();
    return opened;
  }
  // start without waiting for the open; before_link, when given, runs on the reactor thread
  // before the chain is built, after_link once it is built and connecting.
  void connect(const std::string& first, const std::string& rest = "", PeerEnd end = PeerEnd::kReads,
               std::function<void()> before_link = nullptr, std::function<void()> after_link = nullptr) {
    peer_ = std::thread([this, first, rest, end] { run_peer(first, rest, end); });
    stream_ = new HeldStream(reactor_);
    on_reactor(reactor_, [&] {
      if (before_link) before_link();
      socket_ = vexo_test::connect_chain(reactor_, transport_, path_, port_, stream_.get());
      if (after_link) after_link();
    });
  }
  // Lets go of everything the test made: the peer is told to finish and joined, the listening
  // socket closed; the stream, the socket and the reactor are dropped as they are.
  void let_go() {
    rest_gate_.open();
    if (peer_.joinable()) peer_.join();
    EXPECT_EQ(peer_failure(), "");
    socket_ = nullptr;
    stream_ = nullptr;
    reactor_ = nullptr;
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
  }
  void send_rest() { rest_gate_.open(); }

  void run_peer(const std::string& first, const std::string& rest, PeerEnd end) {
    const int fd = vexo_test::accept_within(listen_fd_, kBoundMs);
    if (fd < 0) return fail("no connection came");
    PeerConn conn(fd);
    if (transport_.tls &&
        !conn.tls_accept(transport_.tls, certificates().path("server.pem"), certificates().path("server.key")))
      return fail(conn.error());
    peer_fd_ = fd;
    if (!send_all(conn, first)) return;
    if (!rest.empty()) {
      if (!rest_gate_.wait(std::chrono::seconds(kBoundMs / 1000))) return fail("never told to send the rest");
      if (!send_all(conn, rest)) return;
    }
    if (end == PeerEnd::kResets) {
      // The close that follows resets the connection; under TLS without a close_notify.
      linger reset{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
      peer_fd_ = -1;
      return;
    }
    if (end == PeerEnd::kEnds) conn.shutdown_write();
    std::string unread;
    conn.read_to_end(&unread, kBoundMs);
    peer_fd_ = -1;
  }
  bool send_all(PeerConn& conn, const std::string& payload) {
    const size_t piece = 1u << 20;
    for (size_t at = 0; at < payload.size(); at += piece) {
      if (!conn.send(payload.substr(at, piece))) {
        fail("send: " + conn.error());
        return false;
      }
      sent_ += std::min(piece, payload.size() - at);
    }
    return true;
  }

  void fail(const std::string& why) {
    std::lock_guard<std::mutex> lk(m_);
    failure_ = why;
  }
  std::string peer_failure() {
    std::lock_guard<std::mutex> lk(m_);
    return failure_;
  }

  // The peer's socket has no room: the kernel holds its sending back.
  bool peer_held_back() {
    pollfd p{peer_fd_.load(), POLLOUT, 0};
    return p.fd >= 0 && ::poll(&p, 1, 0) == 0;
  }
  bool read_paused() {
    bool paused = false;
    on_reactor(reactor_, [&] { paused = socket_->read_paused(); });
    return paused;
  }
  // Bytes the peer sent lie unread in our side's socket.
  bool unread_here() {
    uv_os_fd_t fd = -1;
    on_reactor(reactor_, [&] {
      if (uv_fileno(socket_->handle(), &fd) != 0) fd = -1;
    });
    pollfd p{fd, POLLIN, 0};
    return fd >= 0 && ::poll(&p, 1, 0) == 1;
  }
  size_t buffered() {
    size_t n = 0;
    on_reactor(reactor_, [&] { n = stream_->buffered(); });
    return n;
  }
  // Runs the parked expansions until count packets arrived: the stream hands the next
  // expansion to the worker only once the one before it came back. False when they did not.
  bool run_parked_until(size_t count) {
    return waitFor(
        [&] {
          stream_->run_parked();
          return stream_->seqs().size() >= count;
        },
        kBoundMs);
  }

  TransportCase transport_{};
  vexo_test::TempDir dir_;
  std::string path_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  SmartPtr<Reactor> reactor_;
  SmartPtr<Socket> socket_;  // set on the reactor thread in start
  SmartPtr<HeldStream> stream_;
  std::thread peer_;
  std::atomic<int> peer_fd_{-1};
  std::atomic<size_t> sent_{0};
  Gate rest_gate_;  // opened when the peer may send the rest
  std::mutex m_;
  std::string failure_;  // under m_
};

class UnzipWaitTest : public UnzipFixture, public ::testing::TestWithParam<TransportCase> {
 protected:
  void SetUp() override { open(GetParam()); }
  void TearDown() override { close_all(); }
};

// The sequences of the first count packets the peer sends: 2, 4, ...
std::vector<uint32_t> expected_seqs(size_t count) {
  std::vector<uint32_t> seqs;
  for (size_t i = 0; i < count; ++i) seqs.push_back(static_cast<uint32_t>(2 + 2 * i));
  return seqs;
}

// The peer sends one compressed packet, then 40 MiB of plain ones: far more than the kernel's
// socket buffers hold. While the worker is held nothing is handed on and the stream buffers no
// more than a read brought in; the peer waits in the kernel.
TEST_P(UnzipWaitTest, AStreamWaitingForAnExpansionReadsNoFurtherAndThenDeliversAllInOrder) {
  const size_t kPlain = 10240;
  const std::string payload = zipped_then_plain(kPlain, 4096);
  ASSERT_TRUE(start(payload));
  ASSERT_TRUE(waitFor([this] { return stream_->offered() == 1; }, kBoundMs)) << peer_failure();

  const bool settled = waitFor([&] { return sent_.load() == payload.size() || (read_paused() && peer_held_back()); },
                               kBoundMs);
  ASSERT_TRUE(settled) << "sent " << sent_.load();
  const size_t held = buffered();
  EXPECT_LT(sent_.load(), payload.size()) << "the peer sent everything while the worker was held; the stream "
                                          << "buffers " << held << " bytes";
  EXPECT_LE(held, 1u << 20);
  EXPECT_TRUE(stream_->seqs().empty());

  stream_->run_parked();
  ASSERT_TRUE(waitFor([&] { return stream_->seqs().size() == kPlain + 1; }, kBoundMs))
      << stream_->seqs().size() << " of " << kPlain + 1 << " packets; " << peer_failure();
  // The peer counts a piece once its send returned, which can be after the stream read it.
  EXPECT_TRUE(waitFor([&] { return sent_.load() == payload.size(); }, kBoundMs)) << "sent " << sent_.load();
  EXPECT_EQ(stream_->seqs(), expected_seqs(kPlain + 1));
  EXPECT_EQ(stream_->damaged(), 0);
  EXPECT_EQ(stream_->offered(), 1);
  EXPECT_FALSE(read_paused());
  EXPECT_FALSE(stream_->closed_.load());
}

// The worker finishes while the reactor's task queue is over its limit (its thread is blocked
// in a task while the test fills the queue), so that an ordinary task would be refused. The
// hand-back is not: the compressed packet and those behind it arrive in order, and reading
// resumes.
TEST_P(UnzipWaitTest, ARefusedHandBackStillComesBackAndTheStreamGoesOn) {
  const size_t kPlain = 3;
  ASSERT_TRUE(start(zipped_then_plain(kPlain, 100)));
  ASSERT_TRUE(waitFor([this] { return stream_->offered() == 1; }, kBoundMs)) << peer_failure();

  auto inside = std::make_shared<Gate>();
  auto release = std::make_shared<Gate>();
  ASSERT_EQ(reactor_->delegate(false, "blocked", [inside, release] {
    inside->open();
    release->wait(std::chrono::seconds(kBoundMs / 1000));
  }), 0);
  ASSERT_TRUE(inside->wait());
  LogCapture logs;
  size_t queued = 0;
  while (queued < 200000 && reactor_->delegate(false, "filler", [] {}) == 0) ++queued;
  EXPECT_GE(queued, 100000u);
  EXPECT_LT(queued, 200000u) << "the queue never refused";

  stream_->run_parked();
  EXPECT_NE(reactor_->delegate(false, "filler", [] {}), 0) << "the queue took tasks again";
  EXPECT_FALSE(logs.contains("task:qdp_unzip")) << "the hand-back was refused";
  release->open();

  ASSERT_TRUE(waitFor([&] { return stream_->seqs().size() == kPlain + 1; }, kBoundMs))
      << stream_->seqs().size() << " of " << kPlain + 1 << " packets";
  EXPECT_EQ(stream_->seqs(), expected_seqs(kPlain + 1));
  EXPECT_EQ(stream_->damaged(), 0);
  EXPECT_FALSE(read_paused());
  EXPECT_FALSE(stream_->closed_.load());
}

// The application closes the stream while its expansion waits: nothing stays buffered, and the
// expansion that ends afterwards hands nothing on.
TEST_P(UnzipWaitTest, ACloseWhileAnExpansionWaitsHoldsNothingAndTheLateExpansionDeliversNothing) {
  ASSERT_TRUE(start(zipped_then_plain(3, 100)));
  ASSERT_TRUE(waitFor([this] { return stream_->offered() == 1; }, kBoundMs)) << peer_failure();

  on_reactor(reactor_, [this] { stream_->close(); });
  ASSERT_TRUE(waitFor([this] { return stream_->closed_.load(); }, kBoundMs));
  EXPECT_EQ(buffered(), 0u);

  stream_->run_parked();
  // The worker's hand-back was posted before this task: it has run when this one has.
  on_reactor(reactor_, [] {});
  EXPECT_TRUE(stream_->seqs().empty());
}

// The reactor's loop stops while the worker expands the packet, so that its hand-back meets a
// stopped loop; it comes at the loop's next start, and the stream goes on: the packet, the two
// read behind it and the ten the peer sends after the restart arrive in order. A stream that
// closed instead would be sound too, but none may stay paused.
TEST_P(UnzipWaitTest, AHandBackMadeWhileTheLoopIsStoppedComesAtItsNextStartAndTheStreamGoesOn) {
  const size_t kPackets = 13;
  ASSERT_TRUE(start(packets(2, 1, 2, 100), packets(8, 0, 10, 100)));
  ASSERT_TRUE(waitFor([this] { return stream_->offered() == 1; }, kBoundMs)) << peer_failure();

  reactor_->stop();
  stream_->run_parked();
  ASSERT_EQ(reactor_->start(false), 0);
  send_rest();

  const bool settled =
      waitFor([this] { return stream_->seqs().size() == kPackets || stream_->closed_.load(); }, kBoundMs);
  ASSERT_TRUE(settled) << stream_->seqs().size() << " of " << kPackets << " packets, and the stream is still open";
  const std::vector<uint32_t> seqs = stream_->seqs();
  EXPECT_EQ(seqs, expected_seqs(seqs.size()));
  EXPECT_EQ(stream_->damaged(), 0);
  if (!stream_->closed_.load()) {
    EXPECT_FALSE(read_paused());
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, UnzipWaitTest, ::testing::ValuesIn(vexo_test::kTransports),
                         [](const ::testing::TestParamInfo<TransportCase>& info) {
                           return std::string(info.param.name);
                         });

// When the worker hands the expansion of a closed stream back, against the stop of the loop.
enum class HandBack {
  kToTheStoppedLoop,  // waits there when the reactor is let go
  kBeforeTheStop,     // runs before the stop
  kAtOneMoreStart,    // waits, then runs at one more start, stopped again
};

struct LetGo {
  const char* name;
  HandBack hand_back;
};

const LetGo kLetGos[] = {
    {"HandBackWaitsInTheStoppedLoop", HandBack::kToTheStoppedLoop},
    {"HandBackCameBeforeTheStop", HandBack::kBeforeTheStop},
    {"HandBackCameAtOneMoreStart", HandBack::kAtOneMoreStart},
};

void PrintTo(const LetGo& c, std::ostream* os) { *os << c.name; }

class UnzipLetGoTest : public UnzipFixture, public ::testing::TestWithParam<std::tuple<TransportCase, LetGo>> {
 protected:
  void TearDown() override { close_all(); }
};

// The application closes its stream while the packet's expansion waits for the worker, stops
// the reactor's loop, and the worker hands the expansion back; then it lets go of the reactor,
// the stream and the socket. Every one of them is freed, with every descriptor they opened, also
// when the hand-back waits in the stopped loop: it is dropped with the reactor.
TEST_P(UnzipLetGoTest, AStoppedReactorLetGoWithItsStreamsHandBackWaitingLeavesNothing) {
  const LetGo& c = std::get<1>(GetParam());
  // The process's first loop opens what libuv keeps for every later one.
  SmartPtr<Reactor>(new Reactor("first"));
  const size_t descriptors = vexo_test::open_descriptor_count();
  const long reactors = vexo_test::live_objects(kCountedReactors);
  const long streams = vexo_test::live_objects(kCountedStreams);
  const long sockets = vexo_test::live_objects("Socket");
  open(std::get<0>(GetParam()));
  ASSERT_TRUE(start(zipped_then_plain(3, 100)));
  ASSERT_TRUE(waitFor([this] { return stream_->offered() == 1; }, kBoundMs)) << peer_failure();
  on_reactor(reactor_, [this] { socket_->close(); });
  ASSERT_TRUE(waitFor([this] { return stream_->closed_.load(); }, kBoundMs));

  if (c.hand_back == HandBack::kBeforeTheStop) {
    stream_->run_parked();
    on_reactor(reactor_, [] {});
  }
  reactor_->stop();
  if (c.hand_back != HandBack::kBeforeTheStop) stream_->run_parked();
  if (c.hand_back == HandBack::kAtOneMoreStart) {
    ASSERT_EQ(reactor_->start(false), 0);
    on_reactor(reactor_, [] {});
    reactor_->stop();
  }
  EXPECT_TRUE(stream_->seqs().empty());
  let_go();

  EXPECT_EQ(vexo_test::live_objects(kCountedReactors) - reactors, 0) << "reactors left";
  EXPECT_EQ(vexo_test::live_objects(kCountedStreams) - streams, 0) << "streams left";
  EXPECT_EQ(vexo_test::live_objects("Socket") - sockets, 0) << "sockets left";
  EXPECT_EQ(vexo_test::open_descriptor_count(), descriptors) << vexo_test::open_descriptors();
}

INSTANTIATE_TEST_SUITE_P(Transports, UnzipLetGoTest,
                         ::testing::Combine(::testing::ValuesIn(vexo_test::kTransports), ::testing::ValuesIn(kLetGos)),
                         [](const ::testing::TestParamInfo<std::tuple<TransportCase, LetGo>>& info) {
                           return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

// When the protocol takes its hold: on the stream before it is linked above its transport, or
// once the chain is built and connecting (before the transport reads).
struct EarlyHold {
  const char* name;
  bool before_link;
};

const EarlyHold kEarlyHolds[] = {{"TakenOnceLinked", false}, {"TakenBeforeTheLink", true}};

void PrintTo(const EarlyHold& c, std::ostream* os) { *os << c.name; }

class EarlyHoldTest : public UnzipFixture, public ::testing::TestWithParam<std::tuple<TransportCase, EarlyHold>> {
 protected:
  void SetUp() override { open(std::get<0>(GetParam())); }
  void TearDown() override { close_all(); }
};

// The protocol holds its stream before the stream reads and the peer sends 16 MiB: far more
// than the kernel's socket buffers hold while nothing reads. Taken once the chain is linked, the hold keeps the
// transport from reading at all: what the peer sent waits in our side's socket (under TLS its
// handshake waits too, and the stream opens after the release), and the peer's socket fills.
// Taken before the link, it holds from the first read that reaches the stream. After the
// release every packet arrives in order and reading goes on.
TEST_P(EarlyHoldTest, AHoldTakenBeforeTheStreamReadsHoldsFromTheFirstReadThenReleaseDeliversAllInOrder) {
  const bool tls = std::get<0>(GetParam()).tls != 0;
  const EarlyHold& c = std::get<1>(GetParam());
  const size_t kPlain = 4096;
  const std::string payload = packets(2, 0, kPlain, 4096);
  auto hold = [this] { stream_->hold(); };
  if (c.before_link) {
    connect(payload, "", PeerEnd::kReads, hold, nullptr);
  } else {
    connect(payload, "", PeerEnd::kReads, nullptr, hold);
  }
  // Linked before it opens, a stream under TLS waits for its handshake, which waits for the
  // release: the peer is held back in the handshake, before it sends a byte of the payload.
  const bool unopened = tls && !c.before_link;
  const bool settled = waitFor(
      [&] {
        return read_paused() && unread_here() && (unopened ? stream_->opened_.load() == false : peer_held_back());
      },
      kBoundMs);
  const size_t held = buffered();
  ASSERT_TRUE(settled) << "sent " << sent_.load() << ", buffered " << held << "; " << peer_failure();
  EXPECT_LT(sent_.load(), payload.size());
  if (c.before_link) {
    EXPECT_LE(held, 64u << 10) << "more than a read";
  } else {
    EXPECT_EQ(held, 0u) << "the transport read while the stream was held";
  }
  EXPECT_TRUE(stream_->seqs().empty());

  on_reactor(reactor_, [this] { stream_->release(); });
  ASSERT_TRUE(waitFor([&] { return stream_->seqs().size() == kPlain; }, kBoundMs))
      << stream_->seqs().size() << " of " << kPlain << " packets; " << peer_failure();
  EXPECT_TRUE(waitFor([&] { return sent_.load() == payload.size(); }, kBoundMs)) << "sent " << sent_.load();
  EXPECT_EQ(stream_->seqs(), expected_seqs(kPlain));
  EXPECT_EQ(stream_->damaged(), 0);
  EXPECT_TRUE(stream_->opened_.load());
  EXPECT_FALSE(read_paused());
  EXPECT_FALSE(stream_->closed_.load());
}

INSTANTIATE_TEST_SUITE_P(Transports, EarlyHoldTest,
                         ::testing::Combine(::testing::ValuesIn(vexo_test::kTransports),
                                            ::testing::ValuesIn(kEarlyHolds)),
                         [](const ::testing::TestParamInfo<std::tuple<TransportCase, EarlyHold>>& info) {
                           return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

// Several compressed packets and a plain one the peer sends at once, so that the stream reads
// them together; then, once the first expansion waits, ten plain ones, which the stream can only
// read after the last expansion, and what the peer does last.
struct Burst {
  const char* name;
  size_t zipped;
  PeerEnd end;
};

const Burst kBursts[] = {
    {"TwoZippedThenReads", 2, PeerEnd::kReads},
    {"ThreeZippedThenReads", 3, PeerEnd::kReads},
    {"TwoZippedThenEnds", 2, PeerEnd::kEnds},
    {"TwoZippedThenResets", 2, PeerEnd::kResets},
};

void PrintTo(const Burst& b, std::ostream* os) { *os << b.name; }

class UnzipBurstTest : public UnzipFixture, public ::testing::TestWithParam<std::tuple<TransportCase, Burst>> {
 protected:
  void SetUp() override { open(std::get<0>(GetParam())); }
  void TearDown() override { close_all(); }
};

// Each expansion waits for the one before it; every packet is handed on in the order it came,
// reading goes on after the last expansion, and the peer's end or reset behind the packets
// closes the stream.
TEST_P(UnzipBurstTest, CompressedPacketsReadTogetherAreAllHandedOnAndReadingGoesOnToThePeersEnd) {
  const Burst& burst = std::get<1>(GetParam());
  const size_t first = burst.zipped + 1;
  const size_t total = first + 10;
  ASSERT_TRUE(start(packets(2, burst.zipped, 1, 100), packets(static_cast<uint32_t>(2 + 2 * first), 0, 10, 100),
                    burst.end));
  ASSERT_TRUE(waitFor([this] { return stream_->offered() == 1; }, kBoundMs)) << peer_failure();
  send_rest();

  ASSERT_TRUE(run_parked_until(total)) << stream_->seqs().size() << " of " << total << " packets; " << peer_failure();
  EXPECT_EQ(stream_->seqs(), expected_seqs(total));
  EXPECT_EQ(stream_->damaged(), 0);
  EXPECT_EQ(stream_->offered(), static_cast<int>(burst.zipped));
  if (burst.end == PeerEnd::kReads) {
    EXPECT_FALSE(read_paused());
    EXPECT_FALSE(stream_->closed_.load());
  } else {
    // Seen only by reading on: a stream still paused would never close.
    EXPECT_TRUE(waitFor([this] { return stream_->closed_.load(); }, kBoundMs)) << "the peer's end was never seen";
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, UnzipBurstTest,
                         ::testing::Combine(::testing::ValuesIn(vexo_test::kTransports), ::testing::ValuesIn(kBursts)),
                         [](const ::testing::TestParamInfo<std::tuple<TransportCase, Burst>>& info) {
                           return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

}  // namespace
