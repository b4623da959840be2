/*
 * Opens, accepts and connects loopback and local stream sockets, and wraps a connected one so that
 * plain and TLS traffic go through the same calls. A PeerConn starts out plain; a handshake sets
 * ssl_, and from then on send and read_some take the TLS branch. read_at_least and read_to_end
 * turn their timeout into one deadline and loop over read_some, giving each pass only the time
 * left. Failed handshakes, sends and reads leave their text in error_.
 */
#include "support/peer_conn.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

namespace vexo_test {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as no limit. The cast truncates, so 0.9 ms
// left counts as 0.
int ms_left(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Reports the oldest queued error and drops the rest, since entries left in the thread's queue
// would colour what SSL_get_error says about a later call.
std::string openssl_error(const char* step) {
  char text[256] = "";
  ERR_error_string_n(ERR_get_error(), text, sizeof(text));
  ERR_clear_error();
  return std::string(step) + ": " + text;
}

bool local_address(const std::string& path, sockaddr_un* addr) {
  memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  // The path must leave room for its terminating NUL: with the 108 bytes Linux has here, 107
  // characters fit and 108 are refused. The copy below includes that NUL.
  if (path.size() >= sizeof(addr->sun_path)) return false;
  memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

int listen_loopback(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // sin_port stays 0, which makes bind pick a free port; getsockname then writes the chosen one
  // back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// bind creates the socket file, so it fails if path already exists, and closing the descriptor
// does not remove the file.
int listen_local(const std::string& path) {
  sockaddr_un addr;
  if (!local_address(path, &addr)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int accept_within(int listen_fd, int timeout_ms) {
  pollfd p{listen_fd, POLLIN, 0};
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The remaining time is worked out anew on each pass, so interrupted polls do not stretch the
    // total wait.
    const int n = ::poll(&p, 1, ms_left(end));
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return -1;
    return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
}

int connect_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connect_local(const std::string& path) {
  sockaddr_un addr;
  if (!local_address(path, &addr)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

const char* PeerConn::end_name(End end) {
  switch (end) {
    case kClean:
      return "clean";
    case kReset:
      return "reset";
    case kRagged:
      return "ragged";
    case kTimeout:
      return "timeout";
    default:
      return "failed";
  }
}

PeerConn::PeerConn(int fd) : fd_(fd) {
  // OpenSSL writes to the socket without MSG_NOSIGNAL: a peer that sends into a connection the
  // far side closed must see a failed write, not end the test program.
  static const bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)sigpipe_ignored;
}

// Sends no close_notify, so a TLS far side sees the stream just stop unless the caller shut it
// down through ssl(). SSL_set_fd does not hand over the descriptor, so it is closed here.
PeerConn::~PeerConn() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

void PeerConn::set_timeout(int timeout_ms) {
  // 1500 ms becomes 1 s and 500000 us. The limit applies to each blocking socket call, not to a
  // whole handshake or message.
  timeval bound{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  if (timeout_ms <= 0) bound = timeval{0, 1000};  // 0 would mean no bound at all
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
}

bool PeerConn::tls_accept(int version, const std::string& cert_file, const std::string& key_file, int timeout_ms) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    error_ = openssl_error("server context");
    return false;
  }
  ssl_ = SSL_new(ctx_);
  if (!ssl_) {
    error_ = openssl_error("server connection");
    return false;
  }
  // Equal minimum and maximum leave one version to negotiate, so a peer without it fails the
  // handshake.
  SSL_set_min_proto_version(ssl_, version);
  SSL_set_max_proto_version(ssl_, version);
  SSL_set_fd(ssl_, fd_);
  set_timeout(timeout_ms);
  if (SSL_accept(ssl_) != 1) {
    error_ = openssl_error("accept");
    return false;
  }
  return true;
}

bool PeerConn::tls_connect(int version, int timeout_ms) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  // If the context could not be made, ssl_ stays null and the one check below covers both
  // failures.
  ssl_ = ctx_ ? SSL_new(ctx_) : nullptr;
  if (!ssl_) {
    error_ = openssl_error("client connection");
    return false;
  }
  SSL_set_min_proto_version(ssl_, version);
  SSL_set_max_proto_version(ssl_, version);
  SSL_set_verify(ssl_, SSL_VERIFY_NONE, nullptr);
  SSL_set_fd(ssl_, fd_);
  set_timeout(timeout_ms);
  if (SSL_connect(ssl_) != 1) {
    error_ = openssl_error("connect");
    return false;
  }
  return true;
}

bool PeerConn::send(const std::string& bytes) {
  set_timeout(15000);
  size_t done = 0;
  while (done < bytes.size()) {
    const size_t left = bytes.size() - done;
    if (ssl_) {
      // SSL_write takes an int length, so a pass hands over at most 1 GiB.
      const int n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(left > (1u << 30) ? (1u << 30) : left));
      if (n <= 0) {
        error_ = openssl_error("send");
        return false;
      }
      done += static_cast<size_t>(n);
    } else {
      // send may take only part of the data; done moves on by what was taken and the loop offers
      // the rest.
      const ssize_t n = ::send(fd_, bytes.data() + done, left, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = std::string("send: ") + strerror(errno);
        return false;
      }
      done += static_cast<size_t>(n);
    }
  }
  return true;
}

long PeerConn::read_some(char* buf, size_t len, End* end) {
  if (ssl_) {
    const int n = SSL_read(ssl_, buf, static_cast<int>(len));
    if (n > 0) return n;
    const int err = SSL_get_error(ssl_, n);
    const int sys = errno;
    if (err == SSL_ERROR_ZERO_RETURN) {
      *end = kClean;
      return 0;
    }
    if (err == SSL_ERROR_SYSCALL && (sys == EAGAIN || sys == EWOULDBLOCK)) {
      *end = kTimeout;
    } else if (err == SSL_ERROR_SYSCALL && (sys == ECONNRESET || sys == EPIPE)) {
      *end = kReset;
    } else if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_SSL) {
      // OpenSSL 3 reports an end of stream without close_notify as an SSL error.
      *end = kRagged;
    } else {
      *end = kFailed;
    }
    error_ = openssl_error("read");
    return -1;
  }
  const ssize_t n = ::recv(fd_, buf, len, 0);
  if (n > 0) return n;
  // A plain socket has no closing message, so an orderly shutdown by the peer is all that clean
  // can mean here.
  if (n == 0) {
    *end = kClean;
    return 0;
  }
  if (errno == EINTR) return read_some(buf, len, end);
  *end = (errno == EAGAIN || errno == EWOULDBLOCK) ? kTimeout : errno == ECONNRESET ? kReset : kFailed;
  error_ = std::string("read: ") + strerror(errno);
  return -1;
}

bool PeerConn::read_at_least(size_t n, std::string* out, int timeout_ms) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  // What out held on entry counts towards n, and the last read may take it past n.
  while (out->size() < n) {
    const int left = ms_left(end);
    if (left == 0) return false;
    set_timeout(left);
    End how = kFailed;
    const long got = read_some(buf, sizeof(buf), &how);
    if (got <= 0) return false;
    out->append(buf, static_cast<size_t>(got));
  }
  return true;
}

PeerConn::End PeerConn::read_to_end(std::string* out, int timeout_ms) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  for (;;) {
    const int left = ms_left(end);
    if (left == 0) return kTimeout;
    set_timeout(left);
    End how = kFailed;
    const long got = read_some(buf, sizeof(buf), &how);
    // Covers both the clean end (0) and the failures (-1); read_some has set how in either case.
    if (got <= 0) return how;
    out->append(buf, static_cast<size_t>(got));
  }
}

void PeerConn::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

}  // namespace vexo_test
