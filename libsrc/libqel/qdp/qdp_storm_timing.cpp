// The one StormTiming of the process, and the kernel's word on unread bytes. Any thread, except
// peer_bytes_waiting (the socket's reactor thread).
#include "libqel/qdp/qdp_storm_timing.h"

#include <sys/ioctl.h>
#include <uv.h>

#include "qel/qel_handler.h"

namespace qel {
namespace qdp {

StormTiming& storm_timing() {
  static StormTiming timing;
  return timing;
}

bool peer_bytes_waiting(const Socket* socket) {
  uv_handle_t* handle = socket ? socket->handle() : nullptr;
  if (!handle || uv_is_closing(handle)) return false;
  uv_os_fd_t fd;
  if (uv_fileno(handle, &fd) != 0) return false;
  int unread = 0;
  return ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
}

}  // namespace qdp
}  // namespace qel
