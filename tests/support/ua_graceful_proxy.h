// A relay on 127.0.0.1 in front of the test OPC UA server that stops the way node-opcua's server
// does on SIGTERM: before it closes a connection, it answers every Publish request still waiting
// there with a ServiceFault carrying BadSessionClosed, where the bundled server closes at once.
// It passes every other byte through as it comes, and relays each new connection to the server's
// port (a connection that finds no server there is closed at once), so a server started again on
// that port is reached through it. Construct and call from one thread; the relaying runs on a
// thread of its own.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

namespace vexo_test {

class UaGracefulProxy {
 public:
  // Listens on a port the system picks, for the server on server_port.
  explicit UaGracefulProxy(uint16_t server_port);
  ~UaGracefulProxy();
  UaGracefulProxy(const UaGracefulProxy&) = delete;
  UaGracefulProxy& operator=(const UaGracefulProxy&) = delete;

  bool listening() const { return listen_fd_ >= 0; }
  // "opc.tcp://127.0.0.1:PORT/" of the relay.
  std::string url() const;

  // Answers each Publish request waiting on every relayed connection with a ServiceFault
  // (BadSessionClosed), then closes those connections on both sides. The number of answers sent,
  // or -1 when the relay did not do it within 10 s.
  int closeGracefully();

 private:
  void relay();

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  uint16_t server_port_;
  int wake_[2] = {-1, -1};  // a byte on wake_[1] tells the relay to close gracefully
  int done_[2] = {-1, -1};  // the relay answers with the number of answers sent, or stops
  std::thread thread_;
};

}  // namespace vexo_test
