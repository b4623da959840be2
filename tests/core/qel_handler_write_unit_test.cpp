// One caller's write against the transport's cap on queued bytes (Socket::set_write_limit, 1 MiB
// here) on every layer that turns it into several blocks or sends blocks of its own with it: a
// raw write, an HTTP response and a WebSocket message, over TCP and a local socket, plain and
// under TLS 1.2 and 1.3. Onto an empty queue every write arrives whole and in order, also one
// larger than the cap, and the close request behind it ends the stream cleanly. Behind a write
// still queued, a write that would take the queue past the cap is refused whole
// (QEL_ERR_OVERFLOW, the overflow handler runs once) and none of its bytes reach the peer.
// The writer is an accepted chain on the test's reactor whose overflow handler only counts, so
// that what follows a refusal can still be read; the peer is a blocking client on a thread of
// its own (OpenSSL directly for TLS) that reads to the end of the stream.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "qel/http_stream.h"
#include "qel/qel_error.h"
#include "qel/qel_handler.h"
#include "qel/qel_ssl.h"
#include "support/poll_read.h"
#include "support/stream_recorder.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "support/transport_case.h"
#include "support/wait_for.h"

namespace {

using qel::Acceptor;
using qel::IStream;
using qel::Pipe;
using qel::PipeAcceptor;
using qel::Reactor;
using qel::RefBlock;
using qel::SmartPtr;
using qel::Socket;
using qel::Tcp;
using vexo_test::on_reactor;
using vexo_test::StreamRecorder;
using vexo_test::kTransports;
using vexo_test::TransportCase;
using vexo_test::waitFor;

constexpr size_t kCap = 1u << 20;
constexpr int kPeerWaitSeconds = 60;

enum class Layer { kRaw, kHttp, kWebSocket };
const char* layer_name(Layer layer) {
  return layer == Layer::kRaw ? "Raw" : layer == Layer::kHttp ? "HttpBody" : "WebSocketMessage";
}

void PrintTo(Layer layer, std::ostream* os) { *os << layer_name(layer); }

const size_t kSizes[] = {1, kCap - 1, kCap + 1, 2 * kCap};
std::string size_name(size_t n) {
  return n == 1 ? "OneByte" : n == kCap - 1 ? "CapLess1" : n == kCap + 1 ? "CapPlus1" : "TwiceCap";
}

// Bytes that tell both the write and the position apart, so a gap, a reordering or bytes of
// another write show.
std::string payload(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 4093 + static_cast<size_t>(seed) * 101) & 0xFF);
  return s;
}

// Sizes of the messages and, when two lists differ, where.
std::string describe(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  std::string text = "got";
  for (const auto& m : got) text += " " + std::to_string(m.size());
  text += " bytes, want";
  for (const auto& m : want) text += " " + std::to_string(m.size());
  for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
    if (got[i] == want[i]) continue;
    size_t at = 0;
    while (at < got[i].size() && at < want[i].size() && got[i][at] == want[i][at]) ++at;
    text += "; message " + std::to_string(i) + " differs from byte " + std::to_string(at);
    break;
  }
  return text;
}

const vexo_test::TestCertificates& certificates() { return vexo_test::TestCertificates::get(); }

// The HTTP server node: notes each request and leaves the answer to the test.
class HttpWriter : public qel::HttpStream {
 public:
  void on_http_request(const SmartPtr<qel::QEL_HTTP_REQUEST>&, const RefBlock&) override { ++requests; }
  void on_close() override {
    closed = true;
    qel::HttpStream::on_close();
  }
  std::atomic<int> requests{0};
  std::atomic<bool> closed{false};
};

// What the peer read, and why it stopped when that was not the end of the stream.
struct PeerRead {
  std::string bytes;
  std::string failure;
};

int connect_to(const TransportCase& t, uint16_t port, const std::string& path) {
  int fd = ::socket(t.pipe ? AF_UNIX : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int rc;
  if (t.pipe) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  timeval bound{kPeerWaitSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
  return fd;
}

std::string openssl_failure(const char* step) {
  char text[256] = "";
  ERR_error_string_n(ERR_get_error(), text, sizeof(text));
  return std::string(step) + ": " + text;
}

// The client end: connects, shakes hands for TLS, sends the layer's request and reads to the end
// of the stream. A TLS end without close_notify counts as the end: what arrived is judged by its
// bytes.
PeerRead run_peer(const TransportCase& t, Layer layer, uint16_t port, const std::string& path) {
  PeerRead out;
  std::string request;
  if (layer == Layer::kHttp) request = "GET /unit HTTP/1.1\r\nHost: localhost\r\n\r\n";
  if (layer == Layer::kWebSocket)
    request =
        "GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const int fd = connect_to(t, port, path);
  if (fd < 0) {
    out.failure = "connect failed";
    return out;
  }
  if (!t.tls) {
    if (!request.empty() && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      out.failure = "send failed";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kPeerWaitSeconds);
    while (out.failure.empty()) {
      const ssize_t n = vexo_test::poll_read(fd, &out.bytes, end);
      if (n == 0) break;
      if (n < 0) out.failure = "read failed or timed out";
    }
    ::close(fd);
    return out;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
  if (!ssl) {
    out.failure = "no TLS client";
  } else {
    SSL_set_min_proto_version(ssl, t.tls);
    SSL_set_max_proto_version(ssl, t.tls);
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
      out.failure = openssl_failure("handshake");
    } else if (!request.empty() && SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0) {
      out.failure = openssl_failure("request");
    }
    char buf[65536];
    while (out.failure.empty()) {
      const int n = SSL_read(ssl, buf, sizeof(buf));
      if (n > 0) {
        out.bytes.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (SSL_get_error(ssl, n) != SSL_ERROR_ZERO_RETURN) out.failure = openssl_failure("read");
      break;
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return out;
}

// The messages in what the peer read: the raw bytes as one; the bodies of the HTTP responses;
// the WebSocket data frames' payloads, up to the close frame (close_frame tells whether it
// came). error says what did not parse.
struct Messages {
  std::vector<std::string> list;
  bool close_frame = false;
  std::string error;
};

Messages parse(Layer layer, const std::string& bytes) {
  Messages m;
  if (layer == Layer::kRaw) {
    if (!bytes.empty()) m.list.push_back(bytes);
    return m;
  }
  size_t pos = 0;
  if (layer == Layer::kWebSocket) {
    const size_t head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string::npos || bytes.compare(0, 12, "HTTP/1.1 101") != 0) {
      m.error = "no upgrade answer";
      return m;
    }
    pos = head_end + 4;
  }
  while (pos < bytes.size()) {
    if (layer == Layer::kHttp) {
      const size_t head_end = bytes.find("\r\n\r\n", pos);
      const size_t field = bytes.find("\r\nContent-Length: ", pos);
      if (head_end == std::string::npos || bytes.compare(pos, 12, "HTTP/1.1 200") != 0 || field > head_end) {
        m.error = "response head cut or malformed at byte " + std::to_string(pos);
        return m;
      }
      const size_t length = std::stoull(bytes.substr(field + 18, 20));
      pos = head_end + 4;
      if (bytes.size() - pos < length) {
        m.error = "body cut: " + std::to_string(bytes.size() - pos) + " of " + std::to_string(length);
        return m;
      }
      m.list.push_back(bytes.substr(pos, length));
      pos += length;
      continue;
    }
    if (m.close_frame) {
      m.error = "bytes after the close frame";
      return m;
    }
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data()) + pos;
    const size_t left = bytes.size() - pos;
    size_t head = 2, length = left >= 2 ? (p[1] & 0x7F) : 0;
    if (left >= 2 && length == 126) head = 4;
    if (left >= 2 && length == 127) head = 10;
    if (left < head || (p[1] & 0x80)) {
      m.error = "frame head cut or masked at byte " + std::to_string(pos);
      return m;
    }
    if (head > 2) {
      length = 0;
      for (size_t i = 2; i < head; ++i) length = length << 8 | p[i];
    }
    if (left - head < length) {
      m.error = "frame cut: " + std::to_string(left - head) + " of " + std::to_string(length);
      return m;
    }
    const uint8_t opcode = p[0] & 0x0F;
    std::string data = bytes.substr(pos + head, length);
    if (opcode == 8) {
      m.close_frame = true;
    } else if (opcode == 0 && !m.list.empty()) {
      m.list.back() += data;
    } else {
      m.list.push_back(data);
    }
    pos += head + length;
  }
  return m;
}

using Param = std::tuple<TransportCase, Layer, size_t, bool>;

class WriteUnitTest : public ::testing::TestWithParam<Param> {
 protected:
  const TransportCase& transport() const { return std::get<0>(GetParam()); }
  Layer layer() const { return std::get<1>(GetParam()); }

  void SetUp() override {
    if (transport().tls) {
      ASSERT_TRUE(certificates().ok());
    }
    path_ = dir_.file("unit.sock");
    reactor_ = new Reactor("write-unit-test");
    ASSERT_EQ(reactor_->start(false), 0);
    int listened = -1;
    on_reactor(reactor_, [&] {
      if (transport().pipe) {
        pipe_acceptor_ = new PipeAcceptor(reactor_, [this]() -> Pipe* { return accepted(new Pipe(reactor_, 16)); }, false);
        listened = pipe_acceptor_->listen(path_.c_str());
      } else {
        tcp_acceptor_ = new Acceptor(reactor_, [this]() -> Tcp* { return accepted(new Tcp(reactor_, 16)); });
        listened = tcp_acceptor_->listen("127.0.0.1", 0, nullptr);
      }
    });
    ASSERT_EQ(listened, 0);
  }

  void TearDown() override {
    on_reactor(reactor_, [this] {
      if (pipe_acceptor_) pipe_acceptor_->close();
      if (tcp_acceptor_) tcp_acceptor_->close();
      if (socket_) socket_->close();
    });
    if (accepted_.load()) {
      EXPECT_TRUE(waitFor([this] { return http_ ? http_->closed.load() : top_->closes() > 0; }));
    }
    EXPECT_TRUE(waitFor([this] {
      return (!pipe_acceptor_ || pipe_acceptor_->__get_ref_count() == 1) &&
             (!tcp_acceptor_ || tcp_acceptor_->__get_ref_count() == 1);
    }));
    socket_ = nullptr;
    top_ = nullptr;
    http_ = nullptr;
    pipe_acceptor_ = nullptr;
    tcp_acceptor_ = nullptr;
    reactor_->stop();
  }

  // The accepted transport with the cap, a counting overflow handler and the layers above it.
  // Reactor thread.
  template <class T>
  T* accepted(T* socket) {
    socket->set_write_limit(kCap);
    socket->set_overflow_handler([this](size_t) { ++overflows_; });
    SmartPtr<IStream> below(socket);
    if (transport().tls) {
      SmartPtr<IStream> ssl(new qel_ssl(true, nullptr, nullptr, certificates().path("server.pem").c_str(),
                                        certificates().path("server.key").c_str()));
      below->link(ssl);
      below = ssl;
    }
    if (layer() == Layer::kHttp) {
      http_ = new HttpWriter;
      below->link(http_.get());
    } else {
      if (layer() == Layer::kWebSocket) {
        SmartPtr<IStream> ws(new qel::WebSocketStream(2));
        below->link(ws);
        below = ws;
      }
      top_ = new StreamRecorder;
      below->link(top_.get());
    }
    socket_ = socket;
    accepted_ = true;
    return socket;
  }

  // The layer is ready for the application's writes: the transport (and TLS) opened, the HTTP
  // request arrived, the WebSocket handshake is done.
  bool ready() {
    if (!accepted_.load()) return false;
    return http_ ? http_->requests.load() > 0 : top_->opens() > 0;
  }

  // One write through the layer, as its application makes it; the result. Reactor thread.
  int write_through(const std::string& bytes) {
    if (http_) {
      qel::HttpStream::field_map fields;
      return http_->write_ack(200, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), fields);
    }
    RefBlock block(new qel::DataBlock(bytes.size() + 16, nullptr, nullptr));
    block.preserv(16);  // the WebSocket frame head goes in front
    block.copy(bytes.data(), bytes.size());
    return top_->write(block, IStream::ISTREAM_WRITEOPT_DEFAULT);
  }
  // The application's close request. Reactor thread.
  int close_request() {
    RefBlock empty;
    return http_ ? http_->write(empty, IStream::ISTREAM_WRITEOPT_DEFAULT)
                 : top_->write(empty, IStream::ISTREAM_WRITEOPT_DEFAULT);
  }

  vexo_test::TempDir dir_;
  std::string path_;
  SmartPtr<Reactor> reactor_;
  SmartPtr<PipeAcceptor> pipe_acceptor_;
  SmartPtr<Acceptor> tcp_acceptor_;
  // Set once by the factory on the reactor thread before accepted_; read after it.
  SmartPtr<Socket> socket_;
  SmartPtr<StreamRecorder> top_;  // the application's node (raw and WebSocket)
  SmartPtr<HttpWriter> http_;     // the HTTP server node
  std::atomic<bool> accepted_{false};
  std::atomic<int> overflows_{0};
};

TEST_P(WriteUnitTest, ArrivesWholeOrIsRefusedWhole) {
  const size_t size = std::get<2>(GetParam());
  const bool behind = std::get<3>(GetParam());
  const uint16_t port = tcp_acceptor_ ? tcp_acceptor_->port() : 0;
  PeerRead read;
  std::thread peer([&] { read = run_peer(transport(), layer(), port, path_); });

  const bool opened = waitFor([this] { return ready(); }, kPeerWaitSeconds * 1000);
  // What the handshakes wrote has left, so the queue is empty unless the test fills it.
  const bool drained = opened && waitFor([this] { return socket_->queued_bytes() == 0; });
  std::vector<std::string> writes;
  if (behind) writes.push_back(payload(kCap / 2, 1));  // still queued when the next write comes
  writes.push_back(payload(size, 2));
  std::vector<int> results;
  int closed = -1;
  if (drained) {
    on_reactor(reactor_, [&] {
      for (const std::string& w : writes) results.push_back(write_through(w));
      closed = close_request();
    });
  }
  peer.join();
  ASSERT_TRUE(opened) << "the layer never opened; peer: " << read.failure;
  ASSERT_TRUE(drained) << socket_->queued_bytes() << " bytes stayed queued";

  const bool refused = behind && kCap / 2 + size > kCap;
  ASSERT_EQ(results.size(), writes.size());
  if (behind) {
    EXPECT_GE(results[0], 0);
  }
  if (refused) {
    EXPECT_EQ(results.back(), QEL_ERR_OVERFLOW);
    writes.pop_back();
  } else {
    EXPECT_GE(results.back(), 0);
  }
  EXPECT_EQ(overflows_.load(), refused ? 1 : 0);
  EXPECT_EQ(closed, 0);

  EXPECT_EQ(read.failure, "");
  const Messages got = parse(layer(), read.bytes);
  EXPECT_EQ(got.error, "");
  std::vector<std::string> want = writes;
  if (layer() == Layer::kRaw) {
    want.clear();
    std::string all;
    for (const std::string& w : writes) all += w;
    want.push_back(all);
  }
  EXPECT_TRUE(got.list == want) << describe(got.list, want);
  if (layer() == Layer::kWebSocket) {
    EXPECT_TRUE(got.close_frame) << "the close request's close frame";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layers, WriteUnitTest,
    ::testing::Combine(::testing::ValuesIn(kTransports),
                       ::testing::Values(Layer::kRaw, Layer::kHttp, Layer::kWebSocket), ::testing::ValuesIn(kSizes),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<Param>& info) {
      return std::string(std::get<0>(info.param).name) + layer_name(std::get<1>(info.param)) +
             size_name(std::get<2>(info.param)) + (std::get<3>(info.param) ? "BehindHalfTheCap" : "Alone");
    });

}  // namespace
