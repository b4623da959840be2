// A blocking socket with poll-bounded reads.
#include "support/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace vexo_test {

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
  // A reset after our refusal was read counts as the end of the stream.
  if (got < 0 && errno == ECONNRESET) return 0;
  return got < 0 ? -1 : got;
}
}  // namespace

LoopbackClient::~LoopbackClient() { close(); }

bool LoopbackClient::connect(uint16_t port) {
  close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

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
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    ssize_t n = read_some(fd_, out, end);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

bool LoopbackClient::read_until(const std::string& text, std::string* out, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out->find(text) == std::string::npos) {
    if (read_some(fd_, out, end) <= 0) return false;
  }
  return true;
}

bool LoopbackClient::read_at_least(size_t n, std::string* out, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out->size() < n) {
    if (read_some(fd_, out, end) <= 0) return false;
  }
  return true;
}

void LoopbackClient::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void LoopbackClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace vexo_test
