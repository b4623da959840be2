// An in-process TCP peer on 127.0.0.1 built from plain blocking sockets, for tests that must see
// exactly which bytes arrive and when the connection ends. One thread uses it.
#pragma once

#include <cstdint>
#include <string>

namespace vexo_test {

class LoopbackPeer {
 public:
  // Listens on 127.0.0.1 on a port the system picks.
  LoopbackPeer();
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  uint16_t port() const { return port_; }
  // Accepts one connection (bounded); false when none came.
  bool accept(int timeout_ms = 15000);
  // Sends text on the accepted connection.
  bool send(const std::string& text);
  // Reads until the far side closes; false when it did not close within timeout_ms.
  bool read_to_eof(std::string* out, int timeout_ms = 15000);
  // Reads until at least n bytes arrived (bounded).
  bool read_at_least(size_t n, std::string* out, int timeout_ms = 15000);
  // Ends the sending direction of the accepted connection (the far side reads end of stream).
  void shutdown_write();
  // Closes the accepted connection.
  void close_conn();

 private:
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace vexo_test
