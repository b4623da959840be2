// Shared pieces of the service tests: the service program's path, a fake parent, a plain
// blocking local-socket listener at "/tmp/<guid>" that plays a daemon's side of the parent/child
// link with exact packets, and a plain peer on a real host's child socket. One thread uses each.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "qvm/qvm_test_support.h"
#include "support/program_process.h"

namespace service_test {

inline std::string program() { return QEL_SERVICE_PROGRAM; }

// A vmguid no other test run uses.
inline std::string fresh_guid() {
  static std::atomic<int> n{0};
  return "qelsvc-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

// Tagged qds values one after another, as a packet body.
template <class... V>
std::string pack(const V&... values) {
  const int n = qel::qdp::qds_pack_multi(nullptr, 0, nullptr, true, values...);
  std::string body(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) qel::qdp::qds_pack_multi(reinterpret_cast<uint8_t*>(&body[0]), n, nullptr, true, values...);
  return body;
}

template <class... V>
bool unpack(const std::string& body, V&... values) {
  return qel::qdp::qds_unpack_multi(reinterpret_cast<const uint8_t*>(body.data()), static_cast<int>(body.size()),
                                    nullptr, true, values...) >= 0;
}

class FakeParent {
 public:
  explicit FakeParent(const std::string& guid) : path_("/tmp/" + guid) {
    ::unlink(path_.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path_.c_str());
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listen_fd_, 4) != 0) {
      ADD_FAILURE() << "cannot listen on " << path_;
    }
  }
  ~FakeParent() {
    close_conn();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    ::unlink(path_.c_str());
  }
  FakeParent(const FakeParent&) = delete;
  FakeParent& operator=(const FakeParent&) = delete;

  bool accept(int timeout_ms = 15000) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    close_conn();
    conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_fd_ >= 0;
  }
  void close_conn() {
    if (conn_fd_ >= 0) ::close(conn_fd_);
    conn_fd_ = -1;
    buf_.clear();
  }
  bool send(const std::string& bytes) {
    return conn_fd_ >= 0 && ::send(conn_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads until out holds at least n bytes (bounded); the peer's end of stream is false.
  bool read_at_least(size_t n, std::string* out, int timeout_ms) {
    while (out->size() < n) {
      pollfd p{conn_fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) != 1) return false;
      char b[4096];
      ssize_t r = ::recv(conn_fd_, b, sizeof(b), 0);
      if (r <= 0) return false;
      out->append(b, static_cast<size_t>(r));
    }
    return true;
  }
  bool next(qvm_test::Packet* packet, int timeout_ms = 15000) {
    return qvm_test::next_packet(*this, buf_, packet, timeout_ms);
  }
  // True when the child closed its end within timeout_ms.
  bool wait_closed(int timeout_ms = 15000) {
    for (;;) {
      pollfd p{conn_fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) != 1) return false;
      char b[4096];
      ssize_t r = ::recv(conn_fd_, b, sizeof(b), 0);
      if (r <= 0) return true;
    }
  }

  // Stops listening and leaves the socket file behind, as a parent that was killed does; the
  // accepted connection stays.
  void stop_listening() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
  }

  // The answer 65 to the child's request 64: its descriptor and an empty upload block.
  bool answer_query(uint32_t seq, const qdp_base::qvm_t& vm) {
    return send(qvm_test::make_packet(65, seq, pack(vm, qel::RefBlock())));
  }
  // The request 128 "QUIT", which expects no answer.
  bool send_quit() { return send(qvm_test::make_packet(128, 0, pack(std::string("QUIT")))); }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  std::string buf_;
};

// A peer on a host's child socket "/tmp/<guid>", as a program that registers itself with the
// host speaks: blocking, one thread.
class HostSocketPeer {
 public:
  explicit HostSocketPeer(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~HostSocketPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  HostSocketPeer(const HostSocketPeer&) = delete;
  HostSocketPeer& operator=(const HostSocketPeer&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes) {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  bool read_at_least(size_t n, std::string* out, int timeout_ms) {
    while (out->size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) != 1) return false;
      char b[4096];
      ssize_t r = ::recv(fd_, b, sizeof(b), 0);
      if (r <= 0) return false;
      out->append(b, static_cast<size_t>(r));
    }
    return true;
  }
  bool next(qvm_test::Packet* packet, int timeout_ms = 15000) {
    return qvm_test::next_packet(*this, buf_, packet, timeout_ms);
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

}  // namespace service_test
