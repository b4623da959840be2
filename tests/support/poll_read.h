// One bounded read from a blocking socket, shared by the loopback client and peer.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace vexo_test {

// Appends what is there to out. Returns the byte count, 0 at the end of the stream, -1 on time-out
// or error, 1 when poll was interrupted (the caller reads again). With reset_is_end, a reset
// counts as the end of the stream (a peer that refused and closed may reset what we had not read).
inline ssize_t poll_read(int fd, std::string* out, std::chrono::steady_clock::time_point end,
                         bool reset_is_end = false) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
  if (left <= 0) return -1;
  pollfd p{fd, POLLIN, 0};
  int n = ::poll(&p, 1, static_cast<int>(left));
  if (n < 0 && errno == EINTR) return 1;
  if (n != 1) return -1;
  char buf[65536];
  ssize_t got = ::recv(fd, buf, sizeof buf, 0);
  if (got > 0) out->append(buf, static_cast<size_t>(got));
  if (got < 0 && reset_is_end && errno == ECONNRESET) return 0;
  return got < 0 ? -1 : got;
}

}  // namespace vexo_test
