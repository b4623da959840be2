// Plain blocking sockets with poll-bounded waits.
#include "support/loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace vexo_test {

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

bool LoopbackPeer::accept(int timeout_ms) {
  pollfd p{listen_fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return false;
  conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  return conn_fd_ >= 0;
}

bool LoopbackPeer::send(const std::string& text) {
  return ::send(conn_fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

namespace {
// Reads what is there; 0 at end of stream, -1 on time-out or error.
ssize_t read_some(int fd, std::string* out, std::chrono::steady_clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
  if (left <= 0) return -1;
  pollfd p{fd, POLLIN, 0};
  int n = ::poll(&p, 1, static_cast<int>(left));
  if (n < 0 && errno == EINTR) return 1;
  if (n != 1) return -1;
  char buf[65536];
  ssize_t got = ::recv(fd, buf, sizeof buf, 0);
  if (got > 0) out->append(buf, static_cast<size_t>(got));
  return got < 0 ? -1 : got;
}
}  // namespace

bool LoopbackPeer::read_to_eof(std::string* out, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    ssize_t n = read_some(conn_fd_, out, end);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

bool LoopbackPeer::read_at_least(size_t want, std::string* out, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out->size() < want) {
    if (read_some(conn_fd_, out, end) <= 0) return false;
  }
  return true;
}

void LoopbackPeer::close_conn() {
  if (conn_fd_ >= 0) ::close(conn_fd_);
  conn_fd_ = -1;
}

}  // namespace vexo_test
