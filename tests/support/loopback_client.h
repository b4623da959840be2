// An in-process client of a TCP listener on 127.0.0.1 or of a local-socket listener, built from a
// plain blocking socket, for tests that send exact bytes (split, pipelined or malformed input) and
// read exactly what comes back. One thread uses it.
#pragma once

#include <cstdint>
#include <string>

namespace vexo_test {

class LoopbackClient {
 public:
  LoopbackClient() = default;
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  // Connects to 127.0.0.1:port; false when refused.
  bool connect(uint16_t port);
  // Connects to the local socket at path; false when refused.
  bool connect_local(const std::string& path);
  bool send(const std::string& bytes);
  // Reads until the far side closes (bounded); false on time-out.
  bool read_to_eof(std::string* out, int timeout_ms = 15000);
  // Reads until out holds text (bounded); false on time-out or end of stream first.
  bool read_until(const std::string& text, std::string* out, int timeout_ms = 15000);
  // Reads until out holds at least n bytes (bounded).
  bool read_at_least(size_t n, std::string* out, int timeout_ms = 15000);
  // Ends the sending direction (the far side reads end of stream).
  void shutdown_write();
  void close();
  // The socket, for a test that writes on it without blocking (send with MSG_DONTWAIT) from
  // another thread while this one waits to read.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A blocking socket connected to 127.0.0.1:port whose receive buffer is held to rcvbuf bytes, so
// that answers a test leaves unread pile up in the server rather than in the kernel; -1 when the
// connect fails. The caller closes it.
int connect_with_receive_buffer(uint16_t port, int rcvbuf);

}  // namespace vexo_test
