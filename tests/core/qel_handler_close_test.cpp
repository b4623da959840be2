// The lingering close of the stream transports: after a close request everything written before
// it reaches the peer, followed by a clean end (close_notify under TLS), whatever the peer does
// meanwhile: stays silent, sends after the request, or has bytes lying unread in the kernel when
// the request is made. Nothing the peer sends after the request reaches the layers above. The
// linger ends at its bound when the peer never ends its side; a refused write (the cap), a reset
// and a failed TLS handshake close at once, and so does a stream still lingering when its loop
// stops. Bytes read only to be discarded keep no connection past its idle bound. The stream under
// test is the connecting side, over TCP and a local socket, plain and as a TLS 1.2 and 1.3 client
// (whose TLS 1.3 peer sends its session tickets after the handshake); the peer is a blocking
// socket on a thread of its own.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>

#include "qel/qel_error.h"
#include "qel/qel_handler.h"
#include "support/peer_conn.h"
#include "support/stream_recorder.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "support/transport_case.h"
#include "support/transport_chain.h"
#include "support/wait_for.h"

namespace {

using qel::IStream;
using qel::Reactor;
using qel::RefBlock;
using qel::SmartPtr;
using qel::Socket;
using qel::Tcp;
using vexo_test::on_reactor;
using vexo_test::PeerConn;
using vexo_test::StreamRecorder;
using vexo_test::kTransports;
using vexo_test::TransportCase;
using vexo_test::waitFor;

constexpr int kBoundMs = 30000;

// What the peer does around our close request.
enum class PeerAct {
  kSilent,      // only reads, to the end
  kSendsAfter,  // sends once the request is made (and the queue handed to the kernel), then reads
  kLeftUnread,  // its bytes lie unread in our kernel buffer when the request is made
};
const char* act_name(PeerAct a) {
  return a == PeerAct::kSilent ? "PeerSilent" : a == PeerAct::kSendsAfter ? "PeerSendsAfter" : "PeerBytesUnread";
}
void PrintTo(PeerAct a, std::ostream* os) { *os << act_name(a); }

const size_t kSizes[] = {1, 1u << 20};

std::string payload(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 4093) & 0xFF);
  return s;
}

const vexo_test::TestCertificates& certificates() { return vexo_test::TestCertificates::get(); }

// Where two strings first differ, for a failure message.
std::string first_difference(const std::string& got, const std::string& want) {
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return "got " + std::to_string(got.size()) + " of " + std::to_string(want.size()) + " bytes, equal up to " +
         std::to_string(at);
}

// A Tcp whose idle clock a test can move back, instead of waiting out the idle bound.
class AgingTcp : public Tcp {
 public:
  using Tcp::Tcp;
  void age(uint32_t ms) { last_active_ -= ms; }
  // Reactor thread: a close was made (by the idle rule, say).
  bool closing() const { return closing_.value() > 0; }
};

// A listening peer, our connecting chain on a reactor, and the peer's thread.
class ClosingFixture {
 protected:
  void start(const TransportCase& t) {
    transport_ = t;
    if (t.tls) {
      ASSERT_TRUE(certificates().ok());
    }
    path_ = dir_.file("close.sock");
    listen_fd_ = t.pipe ? vexo_test::listen_local(path_) : vexo_test::listen_loopback(&port_);
    ASSERT_GE(listen_fd_, 0);
    reactor_ = new Reactor("close-test");
    ASSERT_EQ(reactor_->start(false), 0);
  }

  void stop() {
    if (peer_.joinable()) peer_.join();
    if (reactor_) {
      on_reactor(reactor_, [this] {
        if (socket_) socket_->close();
      });
      if (top_) {
        EXPECT_TRUE(top_->wait_closed(kBoundMs));
      }
      socket_ = nullptr;
      top_ = nullptr;
      reactor_->stop();
    }
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

  // Our chain: the transport with linger_ms as its bound, TLS as a client when asked, the
  // recorder on top; connects. Reactor thread.
  void connect(uint32_t linger_ms) {
    top_ = new StreamRecorder;
    on_reactor(reactor_, [&] {
      socket_ = vexo_test::connect_chain(reactor_, transport_, path_, port_, top_.get(),
                                         [this] { return new AgingTcp(reactor_, 16); });
      socket_->set_linger_close(linger_ms);
    });
  }

  // The peer's side of the connection, TLS shaken as the server when asked; null on failure.
  std::unique_ptr<PeerConn> accept_peer(std::string* failure) {
    const int fd = vexo_test::accept_within(listen_fd_, kBoundMs);
    if (fd < 0) {
      *failure = "no connection came";
      return nullptr;
    }
    std::unique_ptr<PeerConn> conn(new PeerConn(fd));
    if (transport_.tls &&
        !conn->tls_accept(transport_.tls, certificates().path("server.pem"), certificates().path("server.key"))) {
      *failure = conn->error();
      return nullptr;
    }
    return conn;
  }

  // Bytes in our transport's kernel receive buffer not read yet. Reactor thread.
  int unread_bytes() {
    uv_os_fd_t fd = -1;
    int n = 0;
    if (uv_fileno(socket_->handle(), &fd) != 0 || ioctl(fd, FIONREAD, &n) != 0) return -1;
    return n;
  }

  // The close request, as the application above makes it. Reactor thread.
  int close_request() {
    RefBlock empty;
    return top_->write(empty, IStream::ISTREAM_WRITEOPT_DEFAULT);
  }
  int write_bytes(const std::string& bytes) {
    RefBlock block(new qel::DataBlock(bytes.size(), nullptr, nullptr));
    block.copy(bytes.data(), bytes.size());
    return top_->write(block, IStream::ISTREAM_WRITEOPT_DEFAULT);
  }

  TransportCase transport_{};
  vexo_test::TempDir dir_;
  std::string path_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  SmartPtr<Reactor> reactor_;
  SmartPtr<Socket> socket_;  // set on the reactor thread before the test's writes
  SmartPtr<StreamRecorder> top_;
  std::thread peer_;
};

using Param = std::tuple<TransportCase, PeerAct, size_t>;

class LingeringCloseTest : public ClosingFixture, public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override { start(std::get<0>(GetParam())); }
  void TearDown() override { stop(); }
};

TEST_P(LingeringCloseTest, EveryByteArrivesThenACleanEnd) {
  const PeerAct act = std::get<1>(GetParam());
  const std::string bytes = payload(std::get<2>(GetParam()));
  std::atomic<bool> reactor_waits{false}, peer_sent{false}, requested{false};
  std::string failure, got;
  PeerConn::End end = PeerConn::kFailed;
  peer_ = std::thread([&] {
    std::unique_ptr<PeerConn> conn = accept_peer(&failure);
    if (!conn) return;
    if (act == PeerAct::kLeftUnread) {
      // Sent while our reactor waits inside the task that then makes the request: nothing can
      // read these bytes before it.
      if (!waitFor([&] { return reactor_waits.load(); }, kBoundMs) || !conn->send("abc")) {
        failure = "could not send before the request: " + conn->error();
        return;
      }
      peer_sent = true;
    }
    if (act == PeerAct::kSendsAfter) {
      if (!waitFor([&] { return requested.load(); }, kBoundMs)) {
        failure = "no close request";
        return;
      }
      // Best after the whole queue went to the kernel, where a closed socket would answer with a
      // reset; a queue the kernel cannot take at once is still being sent meanwhile.
      waitFor([&] { return socket_->queued_bytes() == 0; }, 2000);
      if (!conn->send("abc")) {
        failure = "could not send after the request: " + conn->error();
        return;
      }
    }
    end = conn->read_to_end(&got, kBoundMs);
  });

  connect(Socket::LINGER_CLOSE_MSEC);
  ASSERT_TRUE(top_->wait_open(kBoundMs)) << "the stream never opened";
  int written = -1, requested_result = -1;
  bool unread = true;
  on_reactor(reactor_, [&] {
    if (act == PeerAct::kLeftUnread) {
      reactor_waits = true;
      unread = waitFor([&] { return peer_sent.load() && unread_bytes() > 0; }, kBoundMs);
    }
    written = write_bytes(bytes);
    requested_result = close_request();
    requested = true;
  });
  peer_.join();
  EXPECT_TRUE(unread) << "the peer's bytes never lay unread";
  EXPECT_GE(written, 0);
  EXPECT_EQ(requested_result, 0);
  ASSERT_EQ(failure, "");
  EXPECT_EQ(PeerConn::end_name(end), PeerConn::end_name(PeerConn::kClean));
  EXPECT_TRUE(got == bytes) << first_difference(got, bytes);
  // The peer ended its side by closing: the linger ends with it.
  EXPECT_TRUE(top_->wait_closed(kBoundMs));
  EXPECT_EQ(top_->bytes(), "") << "the peer's bytes after the request went up";
}

INSTANTIATE_TEST_SUITE_P(
    Transports, LingeringCloseTest,
    ::testing::Combine(::testing::ValuesIn(kTransports),
                       ::testing::Values(PeerAct::kSilent, PeerAct::kSendsAfter, PeerAct::kLeftUnread),
                       ::testing::ValuesIn(kSizes)),
    [](const ::testing::TestParamInfo<Param>& info) {
      return std::string(std::get<0>(info.param).name) + act_name(std::get<1>(info.param)) +
             (std::get<2>(info.param) == 1 ? "OneByte" : "OneMiB");
    });

class LingerBoundTest : public ClosingFixture, public ::testing::TestWithParam<TransportCase> {
 protected:
  void SetUp() override { start(GetParam()); }
  void TearDown() override { stop(); }
};

// A peer that reads everything but never ends its side, and keeps sending: the stream still
// closes once its bound has passed, and nothing the peer sent went up.
TEST_P(LingerBoundTest, ClosesAtTheBoundWhenThePeerNeverEnds) {
  const uint32_t kLingerMs = 400;
  std::atomic<bool> done{false};
  std::string failure, got;
  PeerConn::End end = PeerConn::kFailed;
  peer_ = std::thread([&] {
    std::unique_ptr<PeerConn> conn = accept_peer(&failure);
    if (!conn) return;
    end = conn->read_to_end(&got, kBoundMs);
    // Our side answers with a reset at its close, which ends the sending.
    while (!done.load() && conn->send(std::string(1024, 'p'))) {
    }
    waitFor([&] { return done.load(); }, kBoundMs);
  });
  connect(kLingerMs);
  ASSERT_TRUE(top_->wait_open(kBoundMs));
  std::chrono::steady_clock::time_point requested;
  on_reactor(reactor_, [&] {
    write_bytes("last words");
    requested = std::chrono::steady_clock::now();
    close_request();
  });
  const bool closed = top_->wait_closed(kBoundMs);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - requested).count();
  done = true;
  peer_.join();
  ASSERT_EQ(failure, "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "last words");
  EXPECT_EQ(PeerConn::end_name(end), PeerConn::end_name(PeerConn::kClean));
  // The timer's clock may run a few milliseconds behind the test's.
  EXPECT_GE(ms, static_cast<long>(kLingerMs) - 50);
  EXPECT_EQ(top_->bytes(), "");
}

INSTANTIATE_TEST_SUITE_P(Transports, LingerBoundTest, ::testing::ValuesIn(kTransports),
                         [](const ::testing::TestParamInfo<TransportCase>& info) { return std::string(info.param.name); });

// Closes that do not linger, though the bound is a minute and the peer never ends its side.
enum class AtOnce { kOverflow, kResetWhileLingering, kFailedHandshake };

class CloseAtOnceTest : public ClosingFixture, public ::testing::TestWithParam<AtOnce> {
 protected:
  void SetUp() override {
    static const TransportCase kPlain{"Tcp", false, 0};
    static const TransportCase kTls{"Tls13", false, TLS1_3_VERSION};
    // The failed handshake is the client's: the peer answers it with no TLS at all.
    start(GetParam() == AtOnce::kFailedHandshake ? kTls : kPlain);
  }
  void TearDown() override { stop(); }
};

TEST_P(CloseAtOnceTest, ClosesWithoutLingering) {
  const AtOnce c = GetParam();
  std::atomic<bool> done{false};
  std::string failure;
  peer_ = std::thread([&] {
    const int fd = vexo_test::accept_within(listen_fd_, kBoundMs);
    if (fd < 0) {
      failure = "no connection came";
      return;
    }
    PeerConn conn(fd);
    if (c == AtOnce::kFailedHandshake) {
      conn.send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    } else if (c == AtOnce::kResetWhileLingering) {
      std::string got;
      conn.read_to_end(&got, kBoundMs);
      linger reset{1, 0};
      setsockopt(conn.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
      return;  // the close resets the connection
    }
    // Neither reads nor ends its side until the test is over.
    waitFor([&] { return done.load(); }, 2 * kBoundMs);
  });
  connect(60000);
  if (c != AtOnce::kFailedHandshake) {
    ASSERT_TRUE(top_->wait_open(kBoundMs));
  }
  int refused = 0;
  if (c == AtOnce::kOverflow) {
    on_reactor(reactor_, [&] {
      socket_->set_write_limit(64u << 10);
      // More than the kernel takes at once: the rest stays queued, so the next write passes the
      // cap; the default handler closes the stream.
      write_bytes(payload(16u << 20));
      refused = write_bytes("over the cap");
    });
    EXPECT_EQ(refused, QEL_ERR_OVERFLOW);
  } else if (c == AtOnce::kResetWhileLingering) {
    on_reactor(reactor_, [&] {
      write_bytes("bye");
      close_request();
    });
  }
  EXPECT_TRUE(top_->wait_closed(kBoundMs / 2)) << "the stream lingered";
  done = true;
  peer_.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(top_->bytes(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseAtOnceTest,
                         ::testing::Values(AtOnce::kOverflow, AtOnce::kResetWhileLingering, AtOnce::kFailedHandshake),
                         [](const ::testing::TestParamInfo<AtOnce>& info) {
                           return info.param == AtOnce::kOverflow              ? std::string("CapRefusal")
                                  : info.param == AtOnce::kResetWhileLingering ? std::string("ResetWhileLingering")
                                                                               : std::string("FailedHandshake");
                         });

class LoopStopTest : public ClosingFixture, public ::testing::TestWithParam<TransportCase> {
 protected:
  void SetUp() override { start(GetParam()); }
  void TearDown() override { stop(); }
};

// A stream still lingering when its loop is stopped closes with the loop, as it closed before it
// lingered: its descriptor is closed (the peer's bytes meet no socket any more), on_close comes,
// and nothing holds the reactor afterwards. The bound is a minute and the peer never ends its side.
TEST_P(LoopStopTest, ALingeringStreamClosesWithItsLoop) {
  std::atomic<bool> peer_saw_end{false}, stopped{false};
  std::atomic<bool> refused{false};
  std::string failure, got;
  PeerConn::End end = PeerConn::kFailed;
  peer_ = std::thread([&] {
    std::unique_ptr<PeerConn> conn = accept_peer(&failure);
    if (!conn) return;
    end = conn->read_to_end(&got, kBoundMs);
    peer_saw_end = true;
    // Raw bytes, also under TLS: a lingering socket reads and discards them, a closed one resets.
    waitFor([&] { return stopped.load(); }, kBoundMs);
    refused = waitFor([&] { return ::send(conn->fd(), "p", 1, MSG_NOSIGNAL) < 0; }, kBoundMs);
  });
  connect(60000);
  ASSERT_TRUE(top_->wait_open(kBoundMs));
  on_reactor(reactor_, [&] {
    write_bytes("last words");
    close_request();
  });
  ASSERT_TRUE(waitFor([&] { return peer_saw_end.load(); }, kBoundMs)) << "the peer never saw our end";
  EXPECT_EQ(top_->closes(), 0) << "closed before its loop stopped";
  reactor_->stop();
  stopped = true;
  EXPECT_EQ(top_->closes(), 1) << "on_close never came";
  peer_.join();
  ASSERT_EQ(failure, "");
  EXPECT_EQ(got, "last words");
  EXPECT_EQ(PeerConn::end_name(end), PeerConn::end_name(PeerConn::kClean));
  EXPECT_TRUE(refused) << "the descriptor is still open";
  socket_ = nullptr;
  top_ = nullptr;
  EXPECT_EQ(reactor_->__get_ref_count(), 1) << "the closed chain still holds its reactor";
  EXPECT_EQ(reactor_->__get_inner_count(), 0) << "the closed chain still holds its reactor";
}

INSTANTIATE_TEST_SUITE_P(Transports, LoopStopTest, ::testing::ValuesIn(kTransports),
                         [](const ::testing::TestParamInfo<TransportCase>& info) { return std::string(info.param.name); });

// After a close request the bytes the peer sends are read only to be thrown away. They are no
// sign of life: a peer that trickles them while it takes nothing of a large queue is closed at the
// idle bound, as when reading was paused for the queue. A peer that drains the queue keeps the
// connection. The idle clock is moved back instead of waited out.
struct IdleCase {
  const char* name;
  bool peer_reads;  // the peer takes part of the queue after the close request
  bool closes;      // the idle rule closes the stream
};

class CloseRequestIdleTest : public ClosingFixture, public ::testing::TestWithParam<IdleCase> {
 protected:
  void SetUp() override { start(TransportCase{"Tcp", false, 0}); }
  void TearDown() override { stop(); }
};

TEST_P(CloseRequestIdleTest, DiscardedBytesAreNoActivity) {
  const IdleCase c = GetParam();
  std::atomic<int> asked{0}, sent{0};  // bytes the peer was asked to trickle, and sent
  std::atomic<bool> take{false}, done{false};
  std::string failure, got;
  peer_ = std::thread([&] {
    std::unique_ptr<PeerConn> conn = accept_peer(&failure);
    if (!conn) return;
    for (;;) {
      waitFor([&] { return asked.load() > sent.load() || take.load() || done.load(); }, kBoundMs);
      if (done.load()) return;
      if (asked.load() > sent.load()) {
        if (!conn->send("t")) return;
        ++sent;
        continue;
      }
      if (take.load()) conn->read_at_least(8u << 20, &got, kBoundMs);
      waitFor([&] { return done.load(); }, kBoundMs);
      return;
    }
  });
  connect(60000);
  ASSERT_TRUE(top_->wait_open(kBoundMs));
  AgingTcp* tcp = static_cast<AgingTcp*>(socket_.get());
  const size_t kQueued = 32u << 20;
  on_reactor(reactor_, [&] {
    // An HTTP server's layout: reading pauses for the queue, then the close request resumes it.
    socket_->set_read_pause(Socket::DEFAULT_READ_PAUSE);
    // In blocks small enough that each write the peer's reading lets through completes.
    const std::string block = payload(16u << 10);
    for (size_t n = 0; n < kQueued; n += block.size()) write_bytes(block);
    close_request();
  });
  // One round: a tick, from which the peer's part is judged; a byte the peer trickles, read and
  // thrown away; the peer's draining, when asked; the tick an idle period later. True once a tick
  // closed the stream.
  size_t queued = 0;
  auto round = [&](bool drain) {
    bool closing = false;
    on_reactor(reactor_, [&] {
      tcp->handle_timeout(qel::Any(0));
      tcp->age(Tcp::IDLE_TIMEOUT_MSEC - 1000);
      closing = tcp->closing();
      queued = socket_->queued_bytes();
    });
    if (closing) return true;
    ++asked;
    int unread = -1;
    EXPECT_TRUE(waitFor([&] {
      on_reactor(reactor_, [&] { unread = unread_bytes(); });
      return sent.load() == asked.load() && unread == 0;
    }, kBoundMs)) << "the trickled byte was never read";
    if (drain) {
      take = true;
      EXPECT_TRUE(waitFor([&] { return socket_->queued_bytes() + (1u << 20) <= queued; }, kBoundMs));
    }
    on_reactor(reactor_, [&] {
      tcp->age(1000);
      tcp->handle_timeout(qel::Any(0));
      closing = tcp->closing();
    });
    return closing;
  };
  if (c.closes) {
    // What the kernel takes of the queue counts as the peer's: it may take some while its buffers
    // fill, and a little later as the peer's window opens by a little. Rounds follow each other
    // until a tick finds the queue standing still since the last one; a discarded byte that
    // counted as the peer's would keep the stream through every round.
    constexpr int kRounds = 20;
    int rounds = 0;
    bool closing = false;
    while (!closing && rounds < kRounds) {
      ++rounds;
      closing = round(false);
      if (rounds == 1) {
        ASSERT_GT(queued, Socket::DEFAULT_READ_PAUSE) << "the kernel took the whole queue";
      }
    }
    std::printf("closed in round %d\n", rounds);
    EXPECT_TRUE(closing) << "the trickle kept the connection through " << rounds << " rounds";
    EXPECT_TRUE(top_->wait_closed(kBoundMs));
  } else {
    EXPECT_FALSE(round(true)) << "a draining queue was taken for idleness";
    ASSERT_GT(queued, Socket::DEFAULT_READ_PAUSE) << "the kernel took the whole queue";
  }
  done = true;
  on_reactor(reactor_, [&] { socket_->close(); });
  peer_.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(top_->bytes(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseRequestIdleTest,
                         ::testing::Values(IdleCase{"PeerOnlyTrickles", false, true},
                                           IdleCase{"PeerDrainsTheQueue", true, false}),
                         [](const ::testing::TestParamInfo<IdleCase>& info) { return std::string(info.param.name); });

}  // namespace
