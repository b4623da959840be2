// RemoteLogger: sends each log line as one UDP datagram to a collector. Fields are written only
// while it is installed (open, then setAppName); afterwards any thread may call write() at once:
// each line is one sendmsg on the shared non-blocking socket.
#pragma once

#include <stdint.h>

#include <string>

#include "qel/qel_addr.h"
#include "qel/qel_object.h"

class RemoteLogger : public qel::Object {
 public:
  RemoteLogger();
  virtual ~RemoteLogger();

  // Resolves host and opens a non-blocking UDP socket of its family; 0, or negative with no
  // socket open.
  int open(const char* host, uint16_t port);
  bool isOpen() const { return socket_ >= 0; }
  // A null name counts as "qlg".
  void setAppName(const char* name);
  const std::string& appName() const { return app_name_; }
  static std::string sanitizeApp(const char* name);

  // Sends text (cut to fit 1400 bytes) at level & 7; 0 when sent or dropped on a full socket
  // buffer, -1 without a socket or on another send error.
  int write(unsigned level, const char* text, unsigned length);
  int sendScatter(unsigned level, const char* text, unsigned length);

  static unsigned socketAddrlen(const _qel_sockaddr_t& address);
  static int setNonBlocking(int fd);

 private:
  int socket_;
  _qel_sockaddr_t destination_;
  std::string app_name_;
  uint8_t ext_;
};
