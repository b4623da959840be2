// The UDP sender of log lines and the log datagram reader. write() may run on many threads at
// once without a lock; open() and setAppName() run only while the sender is being installed.
#include "libqel/log/qel_remote_logger.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include "libqel/log/qel_log_config.h"
#include "qel/qel_logcollector.h"

namespace {

// Sends each log line as one UDP datagram of at most 1400 bytes: a header, the application name,
// then the text. The header's flag byte carries version, level, compression and type, and its
// second byte the name length; parseLogPacket() reads the same layout back. write() reads the
// socket, destination, name and ext_ without a lock, so open() and setAppName() must be finished
// before lines flow.
const unsigned kMaxDatagram = 1400;

}  // namespace

namespace logcollector {

// An invalid byte becomes one "_" and is skipped alone, while an unsafe character becomes one "_"
// however many bytes it takes.
std::string sanitizeAppName(const char* name) {
  std::string out;
  if (!name) return out;
  size_t len = strlen(name);
  size_t i = 0;
  while (i < len && out.size() <= kMaxAppLen - 1) {
    uint32_t cp = 0;
    int n = qel::readUtf8CodePoint(name + i, len - i, &cp);
    if (n == 0) {
      out += '_';
      ++i;
    } else if (qel::isUnsafeLogFilenameCodePoint(cp)) {
      out += '_';
      i += static_cast<size_t>(n);
    } else {
      // A character is kept whole or not at all: with one byte of room left, a two-byte character
      // ends the name.
      if (out.size() + static_cast<size_t>(n) > kMaxAppLen) break;
      out.append(name + i, static_cast<size_t>(n));
      i += static_cast<size_t>(n);
    }
  }
  return out;
}

// On success the name and text pointers point into data, without a terminating zero, so the buffer
// must outlive the packet. On a nonzero return the packet is left untouched.
int parseLogPacket(const uint8_t* data, size_t length, ParsedPacket* packet) {
  if (!data || length < kHeaderSize) return 1;
  uint8_t flag = data[0];
  if (getVersion(flag) != kProtocolVersion) return 2;
  // Tested before compression, so a compressed command gives 4, not 3.
  if (getType(flag) == kTypeCommand) return 4;
  if (getCompress(flag) != kCompressNone) return 3;
  uint8_t n = getAppLen(data[1]);
  // The name length comes from the sender; without this test the subtraction for text_len could
  // wrap around.
  if (length < kHeaderSize + n) return 1;
  packet->version = getVersion(flag);
  packet->level = getLevel(flag);
  packet->compression = getCompress(flag);
  packet->type = getType(flag);
  packet->app_name = n > 0 ? data + kHeaderSize : nullptr;
  packet->app_name_len = n;
  size_t text_len = length - kHeaderSize - n;
  packet->text = text_len > 0 ? data + kHeaderSize + n : nullptr;
  packet->text_len = static_cast<uint32_t>(text_len);
  return 0;
}

}  // namespace logcollector

RemoteLogger::RemoteLogger() : socket_(-1), ext_(0) { memset(&destination_, 0, sizeof(destination_)); }

RemoteLogger::~RemoteLogger() {
  if (socket_ >= 0) close(socket_);
}

int RemoteLogger::open(const char* host, uint16_t port) {
  int ret = qel_inet_aton(&destination_, host, port);
  if (ret < 0) return ret;
  int family = destination_.sa.sa_family == AF_INET6 ? AF_INET6 : AF_INET;
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return -1;
  if (setNonBlocking(fd) < 0) {
    close(fd);
    return -1;
  }
  // Stored only once the socket is non-blocking, so after a failure here the new descriptor is
  // closed and never reaches socket_.
  socket_ = fd;
  return 0;
}

// The name and ext_ must change together, since ext_ tells the reader where the name ends and the
// text begins.
void RemoteLogger::setAppName(const char* name) {
  app_name_ = sanitizeApp(name ? name : "qlg");
  ext_ = logcollector::makeExt(static_cast<uint8_t>(app_name_.size()));
}

std::string RemoteLogger::sanitizeApp(const char* name) { return logcollector::sanitizeAppName(name); }

int RemoteLogger::write(unsigned level, const char* text, unsigned length) {
  return sendScatter(level & 7, text, length);
}

int RemoteLogger::sendScatter(unsigned level, const char* text, unsigned length) {
  if (socket_ < 0) return -1;
  if (!text) length = 0;
  uint8_t head[logcollector::kHeaderSize] = {
      logcollector::makeFlag(logcollector::kProtocolVersion, static_cast<uint8_t>(level & 7),
                             logcollector::kCompressNone, logcollector::kTypeLog),
      ext_};
  unsigned name_len = static_cast<unsigned>(app_name_.size());
  // The name takes its bytes from the text's share, so a longer name means an earlier cut.
  unsigned room = kMaxDatagram - logcollector::kHeaderSize - name_len;
  if (length > room) length = room;
  iovec iov[3];
  int count = 0;
  iov[count].iov_base = head;
  iov[count++].iov_len = sizeof(head);
  if (name_len > 0) {
    iov[count].iov_base = const_cast<char*>(app_name_.data());
    iov[count++].iov_len = name_len;
  }
  if (length > 0) {
    iov[count].iov_base = const_cast<char*>(text);
    iov[count++].iov_len = length;
  }
  msghdr msg;
  memset(&msg, 0, sizeof(msg));
  // The socket is never connected, so each message carries its destination.
  msg.msg_name = &destination_;
  msg.msg_namelen = socketAddrlen(destination_);
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<size_t>(count);
  if (sendmsg(socket_, &msg, MSG_DONTWAIT) >= 0) return 0;
  // A full socket buffer drops the line: logging never waits for the network.
  if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  return -1;
}

// The Linux sizes of sockaddr_in6 and sockaddr_in.
unsigned RemoteLogger::socketAddrlen(const _qel_sockaddr_t& address) {
  return address.sa.sa_family == AF_INET6 ? 28 : 16;
}

// F_SETFL replaces the status flags, so the current ones are read first and kept.
int RemoteLogger::setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return -1;
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
  return 0;
}
