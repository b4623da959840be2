// qel::HttpStream and qel::WebSocketStream over TCP against a client that sends without reading:
// the server stops reading while its answers wait, serves other clients meanwhile, and the client
// gets every answer once it reads; what the server's heap holds for such clients stays near the
// pause.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel/http_stream.h"
#include "qel/qel_handler.h"
#include "support/heap_use.h"
#include "support/loopback_client.h"
#include "support/poll_read.h"
#include "support/stream_recorder.h"
#include "support/wait_for.h"

namespace {

using qel::RefBlock;
using qel::SmartPtr;

// The largest write queue the server's node saw after answering.
class QueueWatch {
 public:
  void note(qel::IStream* node) {
    qel::Socket* socket = node->transport();
    if (!socket) return;
    const size_t queued = socket->queued_bytes();
    size_t seen = max_.load();
    while (queued > seen && !max_.compare_exchange_weak(seen, queued)) {
    }
  }
  size_t max() const { return max_.load(); }

 private:
  std::atomic<size_t> max_{0};
};

// Answers every request with a body of body_bytes. send_buffer: the kernel's send buffer of the
// connection, set at the first request (0: as the kernel grows it, to megabytes).
class App : public qel::HttpStream {
 public:
  App(QueueWatch* watch, size_t body_bytes, int send_buffer)
      : watch_(watch), body_(body_bytes, 'h'), send_buffer_(send_buffer) {}
  void on_http_request(const SmartPtr<qel::QEL_HTTP_REQUEST>&, const RefBlock&) override {
    if (send_buffer_ != 0) {
      int size = send_buffer_;
      if (qel::Socket* socket = transport()) {
        EXPECT_EQ(uv_send_buffer_size(socket->handle(), &size), 0);
      }
      send_buffer_ = 0;
    }
    field_map fields;
    write_ack(200, reinterpret_cast<const uint8_t*>(body_.data()), body_.size(), fields);
    watch_->note(this);
  }

 private:
  QueueWatch* watch_;
  const std::string body_;
  int send_buffer_;
};

// Above a WebSocket stream: sends every message back.
class Echo : public qel::IStream {
 public:
  explicit Echo(QueueWatch* watch) : watch_(watch) {}
  void on_read(RefBlock& data, const qel::Any&) override {
    RefBlock copy(new qel::DataBlock(data.length() + 16, nullptr, nullptr));
    copy.preserv(16);
    copy.copy(data.rd_ptr(), data.length());
    prev()->write(copy, ISTREAM_WRITEOPT_DEFAULT);
    watch_->note(this);
  }

 private:
  QueueWatch* watch_;
};

class Backpressure : public ::testing::Test {
 protected:
  void SetUp() override {
    reactor_ = new qel::Reactor("backpressure");
    ASSERT_EQ(0, reactor_->start(false));
  }
  void TearDown() override {
    vexo_test::on_reactor(reactor_, [this] {
      if (acceptor_) acceptor_->close();
      std::lock_guard<std::mutex> lk(m_);
      for (auto& tcp : tcps_) tcp->close();
    });
    acceptor_ = nullptr;
    reactor_->stop();
    std::lock_guard<std::mutex> lk(m_);
    tcps_.clear();
    nodes_.clear();
  }
  // websocket: Tcp, WebSocketStream (binary), Echo; else Tcp, App.
  void listen(bool websocket) {
    vexo_test::on_reactor(reactor_, [this, websocket] {
      acceptor_ = new qel::Acceptor(reactor_, [this, websocket]() -> qel::Tcp* {
        qel::Tcp* tcp = new qel::Tcp(reactor_, 16);
        std::lock_guard<std::mutex> lk(m_);
        if (websocket) {
          SmartPtr<qel::WebSocketStream> ws(new qel::WebSocketStream(2));
          SmartPtr<Echo> echo(new Echo(&watch_));
          tcp->link(ws.get());
          ws->link(echo.get());
          nodes_.push_back(ws.get());
          nodes_.push_back(echo.get());
        } else {
          SmartPtr<App> app(new App(&watch_, answer_bytes_, send_buffer_));
          tcp->link(app.get());
          nodes_.push_back(app.get());
        }
        tcps_.push_back(tcp);
        return tcp;
      });
      acceptor_->listen("127.0.0.1", 0, nullptr);
    });
    port_ = acceptor_->port();
    ASSERT_NE(0, port_);
  }
  bool paused(size_t i) {
    SmartPtr<qel::Tcp> tcp;
    {
      std::lock_guard<std::mutex> lk(m_);
      if (i >= tcps_.size()) return false;
      tcp = tcps_[i];
    }
    bool p = false;
    vexo_test::on_reactor(reactor_, [&] { p = tcp->read_paused(); });
    return p;
  }
  // A blocking client with a small receive buffer, so that unread answers wait in the server.
  int client() {
    const int fd = vexo_test::connect_with_receive_buffer(port_, 32 * 1024);
    EXPECT_GE(fd, 0);
    return fd;
  }
  // Reads until want bytes arrived in total (out holds them); false on time-out or end.
  static bool read_total(int fd, size_t want, std::string* out) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (out->size() < want) {
      if (vexo_test::poll_read(fd, out, end) <= 0) return false;
    }
    return true;
  }
  static void send_all(int fd, const std::string& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
  }

  SmartPtr<qel::Reactor> reactor_;
  SmartPtr<qel::Acceptor> acceptor_;
  uint16_t port_ = 0;
  size_t answer_bytes_ = 1100;  // the body of every answer of App
  int send_buffer_ = 0;         // see App
  QueueWatch watch_;
  std::mutex m_;  // guards tcps_ and nodes_
  std::vector<SmartPtr<qel::Tcp>> tcps_;
  std::vector<SmartPtr<qel::IStream>> nodes_;
};

const char kRequest[] = "GET /p HTTP/1.1\r\nHost: a\r\nX-Pad: 0123456789\r\n\r\n";

TEST_F(Backpressure, APipeliningClientThatDoesNotReadIsSlowedAndGetsEveryAnswer) {
  listen(false);
  const int batches = 400, per_batch = 64;
  std::string batch;
  for (int i = 0; i < per_batch; ++i) batch += kRequest;
  int fd = client();
  std::thread sender([&] {
    for (int i = 0; i < batches; ++i) send_all(fd, batch);
  });
  EXPECT_TRUE(vexo_test::waitFor([&] { return paused(0); }));

  // Another client is served meanwhile.
  int other = client();
  send_all(other, kRequest);
  std::string one;
  EXPECT_TRUE(read_total(other, 1, &one));
  while (one.find("\r\n\r\n") == std::string::npos || one.size() < one.find("\r\n\r\n") + 4 + 1100) {
    if (!read_total(other, one.size() + 1, &one)) break;
  }
  EXPECT_EQ(0u, one.find("HTTP/1.1 200 "));
  ::close(other);

  // Every answer arrives once the client reads; the connection was never cut.
  std::string got;
  size_t answers = 0, pos = 0;
  const size_t want = static_cast<size_t>(batches) * per_batch;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (answers < want) {
    if (vexo_test::poll_read(fd, &got, end) <= 0) break;
    for (size_t at; (at = got.find("HTTP/1.1 200 ", pos)) != std::string::npos; pos = at + 1) ++answers;
    if (got.size() > (1u << 20)) {  // keep the tail that may hold a split status line
      got.erase(0, got.size() - 12);
      pos = 0;
    }
  }
  sender.join();
  EXPECT_EQ(want, answers);
  // The queue stays near the mark: the answers to one read come on top of it.
  EXPECT_LE(watch_.max(), qel::Socket::DEFAULT_READ_PAUSE + 256u * 1024);
  ::close(fd);
}

// Clients that pipeline requests and never read: each connection's answers wait in the server
// until its reading pauses. What the server's heap holds per paused connection stays near the
// pause mark: each queued answer counts what its block holds, that block holds the answer and no
// spare room, and a block from the reactor's cache counts the whole buffer the cache gave it.
struct PausedAnswers {
  const char* name;
  size_t body;        // bytes of every answer's body
  size_t one_read;    // what the answers to one read of requests hold at most
  size_t heap_bound;  // the heap held per paused connection, at most
};

void PrintTo(const PausedAnswers& c, std::ostream* os) { *os << c.name; }

class PausedConnections : public Backpressure, public ::testing::WithParamInterface<PausedAnswers> {};

TEST_P(PausedConnections, HoldAboutTheirPause) {
  const PausedAnswers& c = GetParam();
  answer_bytes_ = c.body;
  // The kernel then takes few answers: the server holds the rest, and pauses soon.
  send_buffer_ = 32 * 1024;
  listen(false);
  constexpr int kClients = 8;
  const size_t before = vexo_test::heap_held({reactor_.get()});
  std::string batch;
  for (int i = 0; i < 64; ++i) batch += kRequest;
  std::atomic<bool> stop{false};
  std::vector<int> fds;
  std::vector<std::thread> senders;
  for (int i = 0; i < kClients; ++i) {
    const int fd = client();
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    // Sends batch after batch as fast as the server takes them, never reading.
    senders.emplace_back([fd, &batch, &stop] {
      size_t at = 0;
      while (!stop.load()) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 20) != 1) continue;
        const ssize_t n = ::send(fd, batch.data() + at, batch.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
        if (n > 0) at = (at + static_cast<size_t>(n)) % batch.size();
      }
    });
  }
  // Settled: every connection paused, and what each queue holds unchanged since the last look.
  std::vector<size_t> footprints(kClients, 0), last(kClients, 1);
  const bool settled = vexo_test::waitFor(
      [&] {
        bool all = true;
        for (int i = 0; i < kClients; ++i) {
          SmartPtr<qel::Tcp> tcp;
          {
            std::lock_guard<std::mutex> lk(m_);
            if (static_cast<size_t>(i) < tcps_.size()) tcp = tcps_[static_cast<size_t>(i)];
          }
          bool p = false;
          if (tcp) vexo_test::on_reactor(reactor_, [&] { p = tcp->read_paused(); });
          last[i] = footprints[i];
          footprints[i] = tcp ? tcp->queued_footprint() : 0;
          all = all && p && footprints[i] == last[i];
        }
        return all;
      },
      60000);
  const size_t after = vexo_test::heap_held({reactor_.get()});
  stop = true;
  for (auto& t : senders) t.join();
  ASSERT_TRUE(settled) << "the connections never settled paused";
  const long per_connection = (static_cast<long>(after) - static_cast<long>(before)) / kClients;
  printf("[pause] %s: %.2f MiB of heap held per paused connection\n", c.name, per_connection / 1048576.0);
  EXPECT_LE(per_connection, static_cast<long>(c.heap_bound)) << "heap held per paused connection";
  for (int i = 0; i < kClients; ++i) {
    EXPECT_GE(footprints[i], qel::Socket::DEFAULT_READ_PAUSE / 2) << "connection " << i;
    // The answers to the read that passed the mark come on top of it.
    EXPECT_LE(footprints[i], qel::Socket::DEFAULT_READ_PAUSE + c.one_read) << "connection " << i;
  }
  for (int fd : fds) ::close(fd);
}

// A paused stream reads at most 4 KiB, 86 of these requests. 2-byte answers: within twice the
// pause (each in a block of its own, with the queue's overhead). 4 KiB answers: each in an 8 KiB
// buffer of the reactor's cache, and within half the pause over it.
INSTANTIATE_TEST_SUITE_P(Answers, PausedConnections,
                         ::testing::Values(PausedAnswers{"Tiny", 2, 256u << 10, 2 * qel::Socket::DEFAULT_READ_PAUSE},
                                           PausedAnswers{"FourKiB", 4096, 768u << 10,
                                                         3 * qel::Socket::DEFAULT_READ_PAUSE / 2}),
                         [](const ::testing::TestParamInfo<PausedAnswers>& info) { return std::string(info.param.name); });

TEST_F(Backpressure, AWebSocketClientThatDoesNotReadIsSlowedAndGetsEveryMessage) {
  listen(true);
  int fd = client();
  send_all(fd,
           "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) ASSERT_TRUE(read_total(fd, head.size() + 1, &head));
  ASSERT_EQ(0u, head.find("HTTP/1.1 101 "));
  std::string rest = head.substr(head.find("\r\n\r\n") + 4);

  // Binary frames of 1024 bytes, masked with a zero key.
  const size_t payload = 1024, frames = 16384;
  std::string frame;
  frame += static_cast<char>(0x82);
  frame += static_cast<char>(0x80 | 126);
  frame += static_cast<char>(payload >> 8);
  frame += static_cast<char>(payload & 0xFF);
  frame += std::string(4, '\0');
  frame += std::string(payload, 'w');
  std::string burst;
  for (int i = 0; i < 64; ++i) burst += frame;
  std::thread sender([&] {
    for (size_t i = 0; i < frames / 64; ++i) send_all(fd, burst);
  });
  EXPECT_TRUE(vexo_test::waitFor([&] { return paused(0); }));

  const size_t want = frames * (4 + payload);
  EXPECT_TRUE(read_total(fd, want, &rest));
  sender.join();
  EXPECT_EQ(want, rest.size());
  std::string answer = frame;
  answer[1] = 126;  // the server does not mask
  answer.erase(4, 4);
  for (size_t i = 0; i + answer.size() <= rest.size(); i += answer.size()) {
    if (rest.compare(i, answer.size(), answer) != 0) {
      ADD_FAILURE() << "frame " << i / answer.size() << " differs";
      break;
    }
  }
  EXPECT_LE(watch_.max(), qel::Socket::DEFAULT_READ_PAUSE + 256u * 1024);
  ::close(fd);
}

}  // namespace
