// A UDP socket bound to a loopback address on a free port, for tests of datagram senders.
#pragma once

#include <stdint.h>

#include <string>

namespace vexo_test {

class UdpReceiver {
 public:
  // host: "127.0.0.1" or "::1". ok() is false when the address is not available here.
  explicit UdpReceiver(const char* host);
  ~UdpReceiver();
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  // The next datagram, waiting at most timeout_ms; false when none came.
  bool receive(std::string* datagram, int timeout_ms = 10000);
  // Sends datagram from this socket to port on the same loopback address.
  bool send_to(uint16_t port, const std::string& datagram);

 private:
  int fd_;
  bool v6_ = false;
  uint16_t port_;
};

}  // namespace vexo_test
