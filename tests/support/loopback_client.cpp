// A blocking socket with poll-bounded reads.
#include "support/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "support/poll_read.h"

namespace vexo_test {


LoopbackClient::~LoopbackClient() { close(); }

// Drops an earlier connection first, so one object can connect repeatedly. After a failed connect
// the socket stays in fd_ until the next connect, close or the destructor.
bool LoopbackClient::connect(uint16_t port) {
  close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

bool LoopbackClient::connect_local(const std::string& path) {
  close();
  sockaddr_un addr{};
  // One byte must remain for the terminating zero: with Linux's 108-byte sun_path the longest path
  // taken is 107 bytes.
  if (path.size() >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  // copy writes no terminator; the zeroed addr supplies it.
  path.copy(addr.sun_path, path.size());
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

// The kernel may take only part of the bytes, so the loop goes on from done. MSG_NOSIGNAL turns a
// write to a closed connection into a false result instead of a SIGPIPE that would end the test.
bool LoopbackClient::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool LoopbackClient::read_to_eof(std::string* out, int timeout_ms) {
  // One deadline for the whole call, so a peer that trickles bytes cannot stretch the wait.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    ssize_t n = poll_read(fd_, out, end, true);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

bool LoopbackClient::read_until(const std::string& text, std::string* out, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Searches all of out each time, so text split between two reads is found, and text already
  // there returns true without reading.
  while (out->find(text) == std::string::npos) {
    if (poll_read(fd_, out, end, true) <= 0) return false;
  }
  return true;
}

bool LoopbackClient::read_at_least(size_t n, std::string* out, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Bytes already in out count towards n, and out may end up longer than n.
  while (out->size() < n) {
    if (poll_read(fd_, out, end, true) <= 0) return false;
  }
  return true;
}

// Reading stays possible, so a test can still collect the answer to what it sent.
void LoopbackClient::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void LoopbackClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Forgetting the number makes a second close harmless; it may by then belong to another
  // descriptor.
  fd_ = -1;
}

int connect_with_receive_buffer(uint16_t port, int rcvbuf) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connecting, because TCP settles its window scaling in the handshake. Linux doubles
  // the value given, to allow for its own bookkeeping.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace vexo_test
