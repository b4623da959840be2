/*
 * Opens one datagram socket on a port the kernel picks and exchanges packets with loopback peers
 * through it. The constructor stores the descriptor in fd_ only once every step has succeeded;
 * otherwise fd_ stays -1 and receive and send_to return false at once. The address family found
 * there is kept in v6_ and decides which loopback destination send_to builds.
 */
#include "support/udp_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexo_test {

UdpReceiver::UdpReceiver(const char* host) : fd_(-1), port_(0) {
  sockaddr_storage ss;
  // The port stays zero, so bind picks a free one, and getsockname writes it back into ss.
  memset(&ss, 0, sizeof(ss));
  socklen_t len;
  bool v6 = strchr(host, ':') != nullptr;
  if (v6) {
    sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, host, &a->sin6_addr) != 1) return;
    len = sizeof(*a);
  } else {
    sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    if (inet_pton(AF_INET, host, &a->sin_addr) != 1) return;
    len = sizeof(*a);
  }
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return;
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    close(fd);
    return;
  }
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  fd_ = fd;
  v6_ = v6;
}

UdpReceiver::~UdpReceiver() {
  if (fd_ >= 0) close(fd_);
}

bool UdpReceiver::receive(std::string* datagram, int timeout_ms) {
  if (fd_ < 0) return false;
  pollfd p = {fd_, POLLIN, 0};
  // Zero means time-out and a negative result an error, such as a signal's interruption; both end
  // the wait.
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  // UDP's 16-bit length keeps a payload below this size, so recv cuts nothing off; an empty
  // datagram gives n = 0 and still counts as received.
  char buf[65536];
  ssize_t n = recv(fd_, buf, sizeof(buf), 0);
  if (n < 0) return false;
  datagram->assign(buf, static_cast<size_t>(n));
  return true;
}

bool UdpReceiver::send_to(uint16_t port, const std::string& datagram) {
  if (fd_ < 0) return false;
  sockaddr_storage ss;
  memset(&ss, 0, sizeof(ss));
  socklen_t len;
  if (v6_) {
    sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    len = sizeof(*a);
  } else {
    sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    len = sizeof(*a);
  }
  ssize_t n = sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  return n == static_cast<ssize_t>(datagram.size());
}

}  // namespace vexo_test
