// Helpers of the tests that call streams from several threads at once over hundreds of real
// connections: threads that meet before each call so that their calls overlap, a node that counts
// the closes coming down through it, a listener whose connections note what they hear, room for
// the descriptors of both ends, and what is left once the test let everything go. Any thread,
// except where a helper says.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qel/qel_handler.h"
#include "qel/qel_reactor.h"
#include "support/loop_handles.h"

namespace vexo_test {

// Runs act(thread, item) on threads threads of its own for each of items items in turn, all
// threads meeting before each item, so that their calls on it overlap. Returns once all are done.
void at_once(int threads, int items, const std::function<void(int thread, int item)>& act);

// A node that counts the closes coming down through it and passes them on (reactor thread).
class CloseCount : public qel::IStream {
 public:
  void close() override;
  std::atomic<int> closes{0};
};

// Raises the soft limit on open descriptors to n when it is lower and the hard limit allows;
// true when n descriptors may be open.
bool allow_descriptors(size_t n);

// A listener on 127.0.0.1, on a port of the system's choice, on reactor's loop: each connection
// it takes is a Tcp under a Layer noting into heard. The reactor's release closes it.
struct FarEnds {
  qel::SmartPtr<qel::Acceptor> acceptor;
  std::shared_ptr<Heard> heard = std::make_shared<Heard>();
  uint16_t port = 0;  // 0 when listening failed
};
// Opens the listener from any thread but reactor's, with its loop running.
void listen_far_ends(const qel::SmartPtr<qel::Reactor>& reactor, FarEnds* ends);

// The objects counted under names, the counted reactors (kCountedReactors) and the open
// descriptors now, against which a test judges what is left once it let everything go.
class Leftovers {
 public:
  explicit Leftovers(std::vector<std::string> names);
  // Nothing counted is left beyond what there was; no more descriptors are open (the log may
  // have closed one meanwhile).
  bool none() const;
  // What is left, for a failure message.
  std::string text() const;

 private:
  std::vector<std::string> names_;
  std::vector<long> live_;  // per name, then the counted reactors
  size_t descriptors_;
};

}  // namespace vexo_test
