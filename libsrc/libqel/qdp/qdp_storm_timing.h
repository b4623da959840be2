// The Storm heartbeat period and silence limit as the broker and the client apply them, and the
// client's own check period and registration limit. They are STORM_HEARTBEAT_MSEC,
// STORM_STREAM_TIMEOUT_MSEC, 1000 and STORM_CLIENT_REGISTER_MSEC; a test shortens them before it
// starts a broker or a client, so that holds longer than the silence limit take seconds, not
// minutes.
// Any thread: the fields are atomic and read when a timer is made or fires. peer_bytes_waiting:
// the reactor thread of the socket.
#pragma once

#include <atomic>

#include "qel/qdp_storm.h"

namespace qel {

class Socket;

namespace qdp {

// How long a client gives a broker to register a connection it opened.
constexpr int STORM_CLIENT_REGISTER_MSEC = 30000;

struct StormTiming {
  // The client beats, and the broker checks its connections (and beats to a held one), this often.
  std::atomic<int> heartbeat_msec{STORM_HEARTBEAT_MSEC};
  // Either side closes a connection it has heard nothing from for this long.
  std::atomic<int> silence_msec{STORM_STREAM_TIMEOUT_MSEC};
  // The client's own check runs this often.
  std::atomic<int> client_check_msec{1000};
  // The client closes a connection the broker has not registered this long after it opened
  // (STORM_CLIENT_REGISTER_MSEC), unless its registration went out less than the request wait
  // (5 s) ago.
  std::atomic<int> client_register_msec{STORM_CLIENT_REGISTER_MSEC};
};

StormTiming& storm_timing();

// Bytes the peer sent wait in the kernel below socket, not yet read (false without a socket or
// when the kernel does not say). Either side asks before it closes a connection for silence: a
// loop kept busy for longer than the limit read nothing meanwhile, though the peer did send, and
// its next poll reads what waits.
bool peer_bytes_waiting(const Socket* socket);

}  // namespace qdp
}  // namespace qel
