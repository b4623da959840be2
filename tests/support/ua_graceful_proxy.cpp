// The relay: one thread polls the listener, a wake-up pipe and both ends of every relayed
// connection; it forwards bytes unchanged and reads the chunk heads of what passes (the secure
// channel's ids and sequence numbers from the server, Publish requests from the client) to answer
// the Publish requests still waiting when it closes gracefully. Security policy None: chunks are
// plain.
#include "support/ua_graceful_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "support/peer_conn.h"

namespace vexo_test {
namespace {

const uint16_t kPublishRequest = 826;  // binary encoding id of PublishRequest
const uint16_t kServiceFault = 397;    // binary encoding id of ServiceFault
const uint32_t kBadSessionClosed = 0x80260000u;
const size_t kMsgHead = 24;  // "MSG", chunk type, size, channel id, token id, sequence, request id

uint32_t le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
uint16_t le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
void put32(std::string* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<char>(v >> (8 * i)));
}
void put64(std::string* b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b->push_back(static_cast<char>(v >> (8 * i)));
}

// The length of the binary NodeId at body[at], or 0 when it does not fit.
size_t nodeIdLength(const std::string& body, size_t at) {
  if (at >= body.size()) return 0;
  size_t n = 0;
  switch (body[at] & 0x3F) {
    case 0: n = 2; break;
    case 1: n = 4; break;
    case 2: n = 7; break;
    case 4: n = 19; break;
    case 3:
    case 5:
      if (at + 7 > body.size()) return 0;
      n = 7 + (static_cast<int32_t>(le32(body, at + 3)) > 0 ? le32(body, at + 3) : 0);
      break;
    default: return 0;
  }
  return at + n <= body.size() ? n : 0;
}

bool sendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

struct Conn {
  int client = -1;
  int server = -1;
  std::string from_client;  // bytes of a chunk not yet whole
  std::string from_server;
  bool have_channel = false;  // the server's ids and last sequence number below are known
  uint32_t channel = 0;
  uint32_t token = 0;
  uint32_t sequence = 0;
  std::map<uint32_t, uint32_t> publishes;  // request id -> request handle, not yet answered

  ~Conn() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }

  // Reads the heads of the whole chunks that passed.
  void track(bool client_side, const char* data, size_t n) {
    std::string& buf = client_side ? from_client : from_server;
    buf.append(data, n);
    while (buf.size() >= 8) {
      const uint32_t size = le32(buf, 4);
      if (size < 8) {
        buf.clear();
        return;
      }
      if (buf.size() < size) return;
      const std::string chunk = buf.substr(0, size);
      buf.erase(0, size);
      if (chunk.compare(0, 3, "MSG") != 0 || size < kMsgHead) continue;
      const uint32_t request_id = le32(chunk, 20);
      if (client_side) {
        if (chunk[3] == 'F') notePublish(chunk.substr(kMsgHead), request_id);
      } else {
        have_channel = true;
        channel = le32(chunk, 8);
        token = le32(chunk, 12);
        sequence = le32(chunk, 16);
        if (chunk[3] != 'C') publishes.erase(request_id);
      }
    }
  }

  // A PublishRequest: type id, then its request header (token, time, handle).
  void notePublish(const std::string& body, uint32_t request_id) {
    if (body.size() < 4 || body[0] != 0x01 || body[1] != 0 || le16(body, 2) != kPublishRequest) return;
    const size_t token_length = nodeIdLength(body, 4);
    if (token_length == 0 || 4 + token_length + 12 > body.size()) return;
    publishes[request_id] = le32(body, 4 + token_length + 8);
  }

  // ServiceFault(BadSessionClosed) for every waiting Publish, in the server's sequence: the number
  // sent.
  int answerPublishes() {
    if (!have_channel) return 0;
    int sent = 0;
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count()) *
                             10 + 116444736000000000ull;
    for (const auto& p : publishes) {
      std::string body;
      body.push_back(0x01);
      body.push_back(0x00);
      body.push_back(static_cast<char>(kServiceFault & 0xFF));
      body.push_back(static_cast<char>(kServiceFault >> 8));
      put64(&body, now);
      put32(&body, p.second);          // request handle
      put32(&body, kBadSessionClosed);  // service result
      body.push_back(0x00);             // no diagnostics
      put32(&body, 0);                  // no string table
      body.append("\x00\x00\x00", 3);   // no additional header
      std::string chunk("MSGF");
      put32(&chunk, static_cast<uint32_t>(kMsgHead + body.size()));
      put32(&chunk, channel);
      put32(&chunk, token);
      put32(&chunk, ++sequence);
      put32(&chunk, p.first);
      chunk += body;
      if (!sendAll(client, chunk.data(), chunk.size())) break;
      ++sent;
    }
    publishes.clear();
    return sent;
  }
};

}  // namespace

UaGracefulProxy::UaGracefulProxy(uint16_t server_port) : server_port_(server_port) {
  listen_fd_ = listen_loopback(&port_);
  if (listen_fd_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0 || ::pipe2(done_, O_CLOEXEC) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  thread_ = std::thread([this] { relay(); });
}

UaGracefulProxy::~UaGracefulProxy() {
  if (thread_.joinable()) {
    const char stop = 'x';
    (void)!::write(wake_[1], &stop, 1);
    thread_.join();
  }
  for (int fd : {listen_fd_, wake_[0], wake_[1], done_[0], done_[1]})
    if (fd >= 0) ::close(fd);
}

std::string UaGracefulProxy::url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_) + "/"; }

int UaGracefulProxy::closeGracefully() {
  if (!thread_.joinable()) return -1;
  const char graceful = 'g';
  if (::write(wake_[1], &graceful, 1) != 1) return -1;
  pollfd p{done_[0], POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return -1;
  int sent = -1;
  return ::read(done_[0], &sent, sizeof(sent)) == static_cast<ssize_t>(sizeof(sent)) ? sent : -1;
}

void UaGracefulProxy::relay() {
  std::vector<std::unique_ptr<Conn>> conns;
  for (;;) {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const auto& c : conns) {
      fds.push_back({c->client, POLLIN, 0});
      fds.push_back({c->server, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) return;
    if (fds[0].revents) {
      char command = 0;
      if (::read(wake_[0], &command, 1) != 1 || command != 'g') return;
      int sent = 0;
      for (const auto& c : conns) sent += c->answerPublishes();
      conns.clear();
      (void)!::write(done_[1], &sent, sizeof(sent));
      continue;
    }
    // Relayed connections, as polled: a far end that closes closes both ends.
    std::vector<std::unique_ptr<Conn>> kept;
    for (size_t i = 0; i < conns.size(); ++i) {
      Conn& c = *conns[i];
      bool open = true;
      for (int side = 0; side < 2 && open; ++side) {
        const pollfd& p = fds[2 + 2 * i + side];
        if (!p.revents) continue;
        char buf[65536];
        const ssize_t n = ::recv(p.fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        open = n > 0 && sendAll(side == 0 ? c.server : c.client, buf, static_cast<size_t>(n));
        if (open) c.track(side == 0, buf, static_cast<size_t>(n));
      }
      if (open) kept.push_back(std::move(conns[i]));
    }
    conns = std::move(kept);
    if (fds[1].revents) {
      int client = accept_within(listen_fd_, 0);
      if (client >= 0) {
        auto c = std::make_unique<Conn>();
        c->client = client;
        c->server = connect_loopback(server_port_);
        if (c->server >= 0) conns.push_back(std::move(c));
      }
    }
  }
}

}  // namespace vexo_test
