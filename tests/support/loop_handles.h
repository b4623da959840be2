// What a program leaves open on a reactor when it stops without closing its streams: a listening
// acceptor, an accepted and a connected TCP stream and a pair of local-socket streams, each with a
// layer above it that notes what it hears, a repeating timer and a signal watcher. Tests let the
// reactor go in some order and check that all of it is gone. Handles::open runs on the loop; the
// rest on any thread, Handles::lock guarding the accepted stream, which the acceptor's factory sets
// on the loop.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "qel/qel_handler.h"
#include "qel/qel_reactor.h"
#include "qel/qel_timer.h"

namespace vexo_test {

// The object counter names of CountedReactor and Layer.
extern const char kCountedReactors[];
extern const char kCountedLayers[];

// A reactor the library counts by kCountedReactors.
class CountedReactor : public qel::Reactor {
 public:
  explicit CountedReactor(const char* name = "released");

 private:
  qel::ObjectCounterProxy counter_;
};

// What the layer above a stream heard.
struct Heard {
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};
  std::atomic<long> close_tid{0};          // the thread on_close came on
  std::atomic<bool> close_on_loop{false};  // that thread was then the reactor's
};

// A layer above a stream: names its reactor as a chain layer does, and notes what it hears.
class Layer : public qel::IStream {
 public:
  Layer(const qel::SmartPtr<qel::Reactor>& reactor, std::shared_ptr<Heard> heard);
  void on_open(bool passive, const _qel_sockaddr_t& remote) override;
  void on_close() override;

 private:
  qel::LoopRef reactor_;
  std::shared_ptr<Heard> heard_;
  qel::ObjectCounterProxy counter_;
};

struct Handles {
  enum { kAccepted, kConnected, kPipeA, kPipeB, kStreams };

  qel::SmartPtr<qel::Acceptor> acceptor;
  qel::SmartPtr<qel::Tcp> connected;
  qel::SmartPtr<qel::Tcp> accepted;  // guarded by lock
  qel::SmartPtr<qel::Pipe> pipes[2];
  qel::SmartPtr<qel::Timer> timer;
  qel::SmartPtr<qel::Signal> signal;
  std::shared_ptr<Heard> heard[kStreams];
  std::mutex lock;
  unsigned short port = 0;

  Handles();
  // Both ends of the TCP connection have opened.
  bool tcp_open() const { return heard[kAccepted]->opens == 1 && heard[kConnected]->opens == 1; }
  // Lets go of every reference the test keeps; the open handles keep their owners anyway.
  void drop();
  // On the loop of reactor: opens everything (fatal gtest failures on error).
  void open(qel::Reactor* reactor);
};

// Whether a socket can bind the loopback port and listen on it now.
bool port_free(unsigned short port);

}  // namespace vexo_test
