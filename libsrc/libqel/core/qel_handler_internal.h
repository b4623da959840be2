// What the local-socket listener and the process host decide about a socket file at a path:
// whether it is stale, that is whether any socket is still bound to it. Any thread; no state.
#pragma once

#include <string>

namespace qel {
namespace pipe_detail {

// Removes the file at path when it is a stale local socket: a socket (looked at with lstat, so a
// link is never followed) owned by this user to which no socket of any process is bound, in any
// network namespace, listening or not, whatever path text it was bound by. Returns 1 when it was
// removed and 0 when nothing is at path. Anything else stays, with UV_EEXIST when it is not this
// user's socket (a file, directory, link or another user's socket), UV_EADDRINUSE when a socket
// is bound to it or that cannot be told, or another negative errno when path cannot be looked at.
int removeStaleSocket(const std::string& path);

}  // namespace pipe_detail
}  // namespace qel
