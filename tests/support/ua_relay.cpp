// The relay: one thread polls the listener, a wake-up pipe and both ends of every relayed
// connection. It passes whole chunks on as they complete, reading their heads on the way (the
// secure channel's ids and sequence numbers, the type and request handle of a request that opens
// a message), and holds, answers or renumbers them as the commands of the moment say. Security
// policy None: chunks are plain.
#include "support/ua_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "support/peer_conn.h"

namespace vexo_test {
namespace {

const uint16_t kReadRequest = 631;     // binary encoding ids
const uint16_t kPublishRequest = 826;
const uint16_t kServiceFault = 397;
const uint32_t kBadSessionClosed = 0x80260000u;
const size_t kMsgHead = 24;  // "MSG", chunk type, size, channel id, token id, sequence, request id
const uint32_t kLargestChunk = 1u << 24;

uint32_t le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
uint16_t le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
void set32(std::string* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<char>(v >> (8 * i));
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

// Where the sequence header of an OPN chunk begins: after the channel id, the security policy
// URI, the sender certificate and the receiver's thumbprint; 0 when they do not fit.
size_t openSequenceAt(const std::string& chunk) {
  size_t at = 12;
  for (int field = 0; field < 3; ++field) {
    if (at + 4 > chunk.size()) return 0;
    const int32_t length = static_cast<int32_t>(le32(chunk, at));
    at += 4 + (length > 0 ? static_cast<size_t>(length) : 0);
  }
  return at + 8 <= chunk.size() ? at : 0;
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

// What the relay does with the requests it reads, as the commands of the moment say.
struct Orders {
  std::atomic<bool>* holding;  // Publish requests stop at the relay
  uint32_t read_fault;         // 0: Reads pass on
  bool pass_on_after_fault;    // the held Publish requests follow a faulted Read
};

// One direction's numbering: the sequence number the receiving side expects next.
struct Numbering {
  bool known = false;
  uint32_t next = 0;

  // An OPN chunk sets the number anew on both sides; other chunks carry the next one.
  void renumber(std::string* chunk, size_t sequence_at, bool opens) {
    if (opens || !known) {
      known = true;
      next = le32(*chunk, sequence_at) + 1;
      return;
    }
    set32(chunk, sequence_at, next++);
  }
};

struct Conn {
  int client = -1;
  int server = -1;
  std::string from_client;  // bytes of a chunk not yet whole
  std::string from_server;
  bool framed = true;  // false once a chunk could not be framed: bytes then pass as they come
  Numbering to_server;
  Numbering to_client;
  bool have_channel = false;  // the server's ids below are known
  uint32_t channel = 0;
  uint32_t token = 0;
  std::map<uint32_t, uint32_t> publishes;  // request id -> request handle, not yet answered
  std::vector<std::string> held;           // Publish chunks held, in their order

  ~Conn() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }

  // Bytes read from one side; false when the other side could not take them.
  bool take(bool client_side, const char* data, size_t n, const Orders& orders, std::atomic<int>* faulted_reads) {
    if (!framed) return sendAll(client_side ? server : client, data, n);
    std::string& buf = client_side ? from_client : from_server;
    buf.append(data, n);
    while (buf.size() >= 8) {
      const uint32_t size = le32(buf, 4);
      if (size < 8 || size > kLargestChunk) {
        framed = false;
        const bool sent = sendAll(client_side ? server : client, buf.data(), buf.size());
        buf.clear();
        return sent;
      }
      if (buf.size() < size) return true;
      std::string chunk = buf.substr(0, size);
      buf.erase(0, size);
      const bool sent = client_side ? fromClient(&chunk, orders, faulted_reads) : fromServer(&chunk);
      if (!sent) return false;
    }
    return true;
  }

  bool fromClient(std::string* chunk, const Orders& orders, std::atomic<int>* faulted_reads) {
    if (chunk->compare(0, 3, "OPN") == 0) {
      if (const size_t at = openSequenceAt(*chunk)) to_server.renumber(chunk, at, true);
      return sendAll(server, chunk->data(), chunk->size());
    }
    const bool symmetric = chunk->compare(0, 3, "MSG") == 0 || chunk->compare(0, 3, "CLO") == 0;
    if (!symmetric || chunk->size() < kMsgHead) return sendAll(server, chunk->data(), chunk->size());
    if (chunk->compare(0, 4, "MSGF") == 0) {
      const uint32_t request_id = le32(*chunk, 20);
      uint32_t handle = 0;
      const uint16_t type = requestType(*chunk, &handle);
      if (type == kPublishRequest) {
        publishes[request_id] = handle;
        if (orders.holding->load()) {
          held.push_back(*chunk);
          return true;
        }
      } else if (type == kReadRequest && orders.read_fault != 0) {
        ++*faulted_reads;
        if (!answer(le32(*chunk, 8), le32(*chunk, 12), request_id, handle, orders.read_fault)) return false;
        if (!orders.pass_on_after_fault) return true;
        *orders.holding = false;
        return passOnHeld() >= 0;
      }
    }
    return toServer(*chunk);
  }

  bool fromServer(std::string* chunk) {
    if (chunk->compare(0, 3, "OPN") == 0) {
      if (const size_t at = openSequenceAt(*chunk)) to_client.renumber(chunk, at, true);
      return sendAll(client, chunk->data(), chunk->size());
    }
    const bool symmetric = chunk->compare(0, 3, "MSG") == 0 || chunk->compare(0, 3, "CLO") == 0;
    if (!symmetric || chunk->size() < kMsgHead) return sendAll(client, chunk->data(), chunk->size());
    have_channel = true;
    channel = le32(*chunk, 8);
    token = le32(*chunk, 12);
    if ((*chunk)[3] != 'C') publishes.erase(le32(*chunk, 20));
    to_client.renumber(chunk, 16, false);
    return sendAll(client, chunk->data(), chunk->size());
  }

  bool toServer(std::string chunk) {
    to_server.renumber(&chunk, 16, false);
    return sendAll(server, chunk.data(), chunk.size());
  }

  // The type of the request a MSGF chunk opens (its body's binary encoding id, four-byte form),
  // and its request handle (after the authentication token and the time); 0 for anything else.
  static uint16_t requestType(const std::string& chunk, uint32_t* handle) {
    const std::string body = chunk.substr(kMsgHead);
    if (body.size() < 4 || body[0] != 0x01 || body[1] != 0) return 0;
    const size_t token_length = nodeIdLength(body, 4);
    if (token_length == 0 || 4 + token_length + 12 > body.size()) return 0;
    *handle = le32(body, 4 + token_length + 8);
    return le16(body, 2);
  }

  // A ServiceFault with status for the request, in the client's sequence.
  bool answer(uint32_t channel_id, uint32_t token_id, uint32_t request_id, uint32_t handle, uint32_t status) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const uint64_t now =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count()) * 10 +
        116444736000000000ull;
    std::string body;
    body.push_back(0x01);
    body.push_back(0x00);
    body.push_back(static_cast<char>(kServiceFault & 0xFF));
    body.push_back(static_cast<char>(kServiceFault >> 8));
    put64(&body, now);
    put32(&body, handle);
    put32(&body, status);            // service result
    body.push_back(0x00);            // no diagnostics
    put32(&body, 0);                 // no string table
    body.append("\x00\x00\x00", 3);  // no additional header
    std::string chunk("MSGF");
    put32(&chunk, static_cast<uint32_t>(kMsgHead + body.size()));
    put32(&chunk, channel_id);
    put32(&chunk, token_id);
    put32(&chunk, 0);  // the sequence number, set below
    put32(&chunk, request_id);
    chunk += body;
    to_client.renumber(&chunk, 16, false);
    return sendAll(client, chunk.data(), chunk.size());
  }

  // ServiceFault(BadSessionClosed) for every waiting Publish: the number sent.
  int answerPublishes() {
    if (!have_channel) return 0;
    int sent = 0;
    for (const auto& p : publishes) {
      if (!answer(channel, token, p.first, p.second, kBadSessionClosed)) break;
      ++sent;
    }
    publishes.clear();
    return sent;
  }

  // The held Publish requests go on to the server: the number passed on, or -1 when it is gone.
  int passOnHeld() {
    int passed = 0;
    for (const std::string& chunk : held) {
      if (!toServer(chunk)) return -1;
      ++passed;
    }
    held.clear();
    return passed;
  }
};

}  // namespace

UaRelay::UaRelay(uint16_t server_port) : server_port_(server_port) {
  listen_fd_ = listen_loopback(&port_);
  if (listen_fd_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0 || ::pipe2(done_, O_CLOEXEC) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  thread_ = std::thread([this] { relay(); });
}

UaRelay::~UaRelay() {
  if (thread_.joinable()) {
    const char stop = 'x';
    (void)!::write(wake_[1], &stop, 1);
    thread_.join();
  }
  for (int fd : {listen_fd_, wake_[0], wake_[1], done_[0], done_[1]})
    if (fd >= 0) ::close(fd);
}

std::string UaRelay::url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_) + "/"; }

int UaRelay::closeGracefully() { return command('g'); }
int UaRelay::passOnHeldPublishes() { return command('p'); }
int UaRelay::forgetHeldPublishes() { return command('f'); }

int UaRelay::command(char what) {
  if (!thread_.joinable()) return -1;
  if (::write(wake_[1], &what, 1) != 1) return -1;
  pollfd p{done_[0], POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return -1;
  int answer = -1;
  return ::read(done_[0], &answer, sizeof(answer)) == static_cast<ssize_t>(sizeof(answer)) ? answer : -1;
}

void UaRelay::relay() {
  std::vector<std::unique_ptr<Conn>> conns;
  for (;;) {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const auto& c : conns) {
      fds.push_back({c->client, POLLIN, 0});
      fds.push_back({c->server, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) return;
    if (fds[0].revents) {
      char what = 0;
      if (::read(wake_[0], &what, 1) != 1 || what == 'x') return;
      int answer = 0;
      if (what == 'g') {
        for (const auto& c : conns) answer += c->answerPublishes();
        conns.clear();
      } else {
        // Under the relay's own hand: no Publish request is held after those flushed here.
        holding_ = false;
        for (auto& c : conns) {
          if (what == 'f') {
            answer += static_cast<int>(c->held.size());
            c->held.clear();
            continue;
          }
          const int passed = c->passOnHeld();
          if (passed < 0) c.reset();
          else answer += passed;
        }
        conns.erase(std::remove(conns.begin(), conns.end(), nullptr), conns.end());
      }
      (void)!::write(done_[1], &answer, sizeof(answer));
      continue;
    }
    const Orders orders{&holding_, read_fault_.load(), pass_on_after_fault_.load()};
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
        open = n > 0 && c.take(side == 0, buf, static_cast<size_t>(n), orders, &faulted_reads_);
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
