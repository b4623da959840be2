// A relay on 127.0.0.1 in front of the test OPC UA server that behaves, on command, as servers the
// bundled one cannot stand for:
//   - it stops the way node-opcua's server does on SIGTERM: before it closes a connection, it
//     answers every Publish request still waiting there with a ServiceFault carrying
//     BadSessionClosed, where the bundled server closes at once;
//   - it holds Publish requests, as a server that keeps them unanswered: the server behind it
//     never sees them, so it publishes nothing once those it had are spent, while it answers
//     everything else. Held requests are then passed on (the server answers them late) or
//     forgotten (never answered, as a server that dropped them), and later ones pass again;
//   - it answers Read requests itself with a ServiceFault of a given status.
// Whatever it does not hold or answer it passes on unchanged but for the secure channel's
// sequence numbers, which it keeps consecutive on both sides. It relays each new connection to
// the server's port (a connection that finds no server there is closed at once), so a server
// started again on that port is reached through it. Construct and call from one thread; the
// relaying runs on a thread of its own. Security policy None: chunks are plain.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace vexo_test {

class UaRelay {
 public:
  // Listens on a port the system picks, for the server on server_port.
  explicit UaRelay(uint16_t server_port);
  ~UaRelay();
  UaRelay(const UaRelay&) = delete;
  UaRelay& operator=(const UaRelay&) = delete;

  bool listening() const { return listen_fd_ >= 0; }
  // "opc.tcp://127.0.0.1:PORT/" of the relay.
  std::string url() const;

  // Answers each Publish request waiting on every relayed connection with a ServiceFault
  // (BadSessionClosed), then closes those connections on both sides. The number of answers sent,
  // or -1 when the relay did not do it within 10 s.
  int closeGracefully();

  // From now on, Publish requests stop at the relay, on every connection, new ones included.
  void holdPublishes() { holding_ = true; }
  // Sends the held Publish requests on to the server, in their order, and lets later ones pass.
  // The number passed on, or -1 when the relay did not do it within 10 s.
  int passOnHeldPublishes();
  // Lets later Publish requests pass; the held ones are never passed on. The number forgotten, or
  // -1 when the relay did not do it within 10 s.
  int forgetHeldPublishes();

  // Answers every Read request from now on with a ServiceFault of status, instead of passing it
  // on, and then, when pass_on_held, at once sends the Publish requests held on that connection
  // on to the server and lets later ones pass (as passOnHeldPublishes); 0 passes Reads on again.
  void faultReads(uint32_t status, bool pass_on_held) {
    pass_on_after_fault_ = pass_on_held;
    read_fault_ = status;
  }
  // How many Read requests were answered so.
  int faultedReads() const { return faulted_reads_.load(); }

 private:
  void relay();
  // Has the relaying thread do command ('g', 'p' or 'f') and waits for its answer: -1 when none
  // came within 10 s.
  int command(char what);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  uint16_t server_port_;
  std::atomic<bool> holding_{false};
  std::atomic<uint32_t> read_fault_{0};
  std::atomic<bool> pass_on_after_fault_{false};
  std::atomic<int> faulted_reads_{0};
  int wake_[2] = {-1, -1};  // a command byte for the relaying thread
  int done_[2] = {-1, -1};  // its answer: an int
  std::thread thread_;
};

}  // namespace vexo_test
