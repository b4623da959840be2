// What the stream transports and the process host share below the public classes: SIGPIPE left
// to the program or ignored, and whether a socket file at a path is stale, that is whether any
// socket is still bound to it. Any thread.
#pragma once

#include <string>

namespace qel {

namespace socket_detail {

// A write into a stream whose peer has gone raises SIGPIPE (libuv writes without MSG_NOSIGNAL),
// whose default ends the program. The first call in a process sets SIGPIPE to ignored when it
// is at its default, so that such a write fails with EPIPE and the stream closes; a handler or
// SIG_IGN the program set stays, and later calls change nothing. Called as each stream
// transport that writes to a peer (qel::Tcp, qel::Pipe) is made, and as a process host starts.
void ignoreSigpipeAtDefault();

}  // namespace socket_detail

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
