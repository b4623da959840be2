// PeerConn: one end of a connection for an in-process peer, a blocking socket used plainly or
// under TLS (OpenSSL directly, one exact version), that sends, reads, and tells how the far side
// ended the stream: cleanly (end of stream; under TLS a close_notify), by a reset, or ragged.
// Also the listening and connecting helpers such peers start from, on 127.0.0.1 or a local
// socket path. Every wait is bounded. One thread uses a PeerConn.
#pragma once

#include <stdint.h>

#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace vexo_test {

// A listening socket on 127.0.0.1 on a port the system picks (into *port), or on a local socket
// path; -1 on failure. The caller closes it.
int listen_loopback(uint16_t* port);
int listen_local(const std::string& path);
// One connection from listen_fd within timeout_ms; -1 when none came.
int accept_within(int listen_fd, int timeout_ms);
// A blocking socket connected to 127.0.0.1:port or to the local socket at path; -1 on failure.
int connect_loopback(uint16_t port);
int connect_local(const std::string& path);

class PeerConn {
 public:
  // How the far side ended what read_to_end read.
  enum End {
    kClean,    // end of stream; under TLS only after the peer's close_notify
    kReset,    // the connection was reset
    kRagged,   // under TLS: the connection ended without close_notify
    kTimeout,  // nothing ended it within the bound
    kFailed,   // another error (see error())
  };
  static const char* end_name(End end);

  // Takes over fd (closed by the destructor). The first PeerConn makes the program ignore
  // SIGPIPE: OpenSSL's writes into a closed connection would raise it.
  explicit PeerConn(int fd);
  ~PeerConn();
  PeerConn(const PeerConn&) = delete;
  PeerConn& operator=(const PeerConn&) = delete;

  // The TLS handshake with exactly version (TLS1_2_VERSION or TLS1_3_VERSION): as the server,
  // with the certificate and key files; as the client, accepting any certificate. False on
  // failure (error() says why).
  bool tls_accept(int version, const std::string& cert_file, const std::string& key_file, int timeout_ms = 15000);
  bool tls_connect(int version, int timeout_ms = 15000);

  // Sends all of bytes (under TLS as records); false on failure.
  bool send(const std::string& bytes);
  // Reads until out holds at least n bytes; false on time-out or an end first.
  bool read_at_least(size_t n, std::string* out, int timeout_ms = 15000);
  // Reads until the far side ends the stream, appending to out; how it ended.
  End read_to_end(std::string* out, int timeout_ms = 15000);
  // Ends the sending direction (TCP or local socket shutdown; no close_notify).
  void shutdown_write();

  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }
  const std::string& error() const { return error_; }

 private:
  // One read of up to len bytes with the bound in place: > 0 bytes, 0 the end (how in *end), or
  // -1 with *end set.
  long read_some(char* buf, size_t len, End* end);
  void set_timeout(int timeout_ms);

  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string error_;
};

}  // namespace vexo_test
