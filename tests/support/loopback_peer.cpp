// Plain blocking sockets with poll-bounded waits.
#include "support/loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "support/poll_read.h"

namespace vexo_test {

// The zeroed address carries port 0, so bind picks a free port and getsockname writes it back into
// addr. port_ stays 0 if one of the steps fails.
LoopbackPeer::LoopbackPeer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(listen_fd_, 16) == 0 &&
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port_ = ntohs(addr.sin_port);
}

LoopbackPeer::~LoopbackPeer() {
  close_conn();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// poll bounds the wait that accept alone would not. The descriptor kept from an earlier accept is
// overwritten, so close_conn comes before accepting again.
bool LoopbackPeer::accept(int timeout_ms) {
  pollfd p{listen_fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return false;
  conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  return conn_fd_ >= 0;
}

bool LoopbackPeer::send(const std::string& text) {
  // One call with no retry: a partial send counts as a failure. This suits short texts.
  return ::send(conn_fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}


bool LoopbackPeer::read_to_eof(std::string* out, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Zero is the far side's end of stream; a negative result is a time-out or an error. The
    // deadline covers the whole loop, not each read.
    ssize_t n = poll_read(conn_fd_, out, end);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

bool LoopbackPeer::read_at_least(size_t want, std::string* out, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // False also when the stream ends early; what arrived until then stays in out for the test to
  // look at.
  while (out->size() < want) {
    if (poll_read(conn_fd_, out, end) <= 0) return false;
  }
  return true;
}

// The connection can still be read afterwards, unlike after close_conn.
void LoopbackPeer::shutdown_write() {
  if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_WR);
}

void LoopbackPeer::close_conn() {
  if (conn_fd_ >= 0) ::close(conn_fd_);
  // Reset so that the destructor does not close the same number again.
  conn_fd_ = -1;
}

}  // namespace vexo_test
