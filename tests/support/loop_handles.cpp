// Threads as loop_handles.h says.
#include "support/loop_handles.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qel/qel_process.h"

namespace vexo_test {

// A const array at namespace scope would be private to this source; the extern declarations in the
// header are what let tests link to these names.
const char kCountedReactors[] = "vexo_test_reactor";
const char kCountedLayers[] = "vexo_test_layer";

namespace {

// Built on first use, so it does not depend on the order in which static objects are set up, and
// shared by each CountedReactor.
qel::ObjectCounter& reactor_counter() {
  static qel::ObjectCounter c(kCountedReactors);
  return c;
}

qel::ObjectCounter& layer_counter() {
  static qel::ObjectCounter c(kCountedLayers);
  return c;
}

}  // namespace

CountedReactor::CountedReactor(const char* name) : qel::Reactor(name), counter_(reactor_counter()) {}

Layer::Layer(const qel::SmartPtr<qel::Reactor>& reactor, std::shared_ptr<Heard> heard)
    : reactor_(reactor), heard_(std::move(heard)), counter_(layer_counter()) {}

void Layer::on_open(bool passive, const _qel_sockaddr_t& remote) {
  ++heard_->opens;
  qel::IStream::on_open(passive, remote);
}

void Layer::on_close() {
  const long tid = qel_thread_id();
  // The thread facts are stored before closes rises, so a test that waits for the count finds them
  // filled in.
  heard_->close_tid = tid;
  heard_->close_on_loop = reactor_->thread_id() == static_cast<unsigned long>(tid);
  ++heard_->closes;
  qel::IStream::on_close();
}

// The records exist before any stream does, and they are shared with the layers, so a test can
// read them after the streams are gone.
Handles::Handles() {
  for (auto& h : heard) h = std::make_shared<Heard>();
}

void Handles::drop() {
  // The acceptor's factory may be setting accepted on the loop at this moment.
  std::lock_guard<std::mutex> lk(lock);
  acceptor = nullptr;
  connected = nullptr;
  accepted = nullptr;
  pipes[0] = pipes[1] = nullptr;
  timer = nullptr;
  signal = nullptr;
}

void Handles::open(qel::Reactor* reactor) {
  qel::SmartPtr<qel::Reactor> r(reactor);
  std::shared_ptr<Heard> accepted_heard = heard[kAccepted];
  // Runs for each incoming connection and writes accepted through this, so the Handles must
  // outlive the acceptor's accepting. The new stream gets its layer before it is returned, so that
  // the layer hears the open.
  acceptor = new qel::Acceptor(r, [this, loop = qel::LoopRef(r), accepted_heard]() -> qel::Tcp* {
    qel::Tcp* tcp = new qel::Tcp(loop, 16);
    tcp->link(qel::SmartPtr<qel::IStream>(new Layer(loop, accepted_heard)));
    std::lock_guard<std::mutex> lk(lock);
    accepted = tcp;
    return tcp;
  });
  ASSERT_EQ(acceptor->listen("127.0.0.1", 0, nullptr), 0);
  // Listening on port 0 lets the system choose; the real port is known only now, and the connect
  // below needs it.
  port = acceptor->port();
  connected = new qel::Tcp(r, 16);
  connected->link(qel::SmartPtr<qel::IStream>(new Layer(r, heard[kConnected])));
  // This only begins the connection. Both ends are open once tcp_open() says so, which needs the
  // loop to run on.
  ASSERT_GE(connected->connect("127.0.0.1", port), 0);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  for (int i = 0; i < 2; ++i) {
    pipes[i] = new qel::Pipe(r, 16);
    // The two pipes are the ends of one socket pair; kPipeA + 1 is kPipeB.
    pipes[i]->link(qel::SmartPtr<qel::IStream>(new Layer(r, heard[kPipeA + i])));
    ASSERT_EQ(pipes[i]->open(fds[i]), 0);
  }
  // Its function holds the timer: only a cancel, or the release, lets it go.
  timer = r->scheduleTimer(qel::SmartPtr<qel::TaskQueue>(), 5, true, [](qel::Timer*) {});
  signal = new qel::Signal(r, SIGUSR2, [](int) {});
  ASSERT_EQ(signal->start(), 0);
}

// SO_REUSEADDR keeps old connections in TIME_WAIT from making the port look taken, while a socket
// still listening there makes the bind fail.
bool port_free(unsigned short port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(fd, 1) == 0;
  close(fd);
  return ok;
}

}  // namespace vexo_test
