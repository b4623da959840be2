// qel::Signal: watches one POSIX signal on a reactor's loop and calls a function on the reactor
// thread each time it arrives. Every operation, construction included, runs on the reactor
// thread. While its libuv handle is open the handle holds a reference to the object.
#pragma once

#include <functional>

#include "qel/qel_counter.h"
#include "qel/qel_reactor.h"
#include "qel/qel_smartptr.h"

namespace qel {

class Signal : public Object {
 public:
  // Opens the handle on the reactor's loop; a failure is logged and leaves no open handle.
  Signal(const SmartPtr<Reactor, MutexNull>& reactor, int signum, std::function<void(int)> callback);
  virtual ~Signal();

  // Called on the reactor thread with the signal number; the base calls the callback.
  virtual void onSignal(int signum);
  // 0; -1 when the handle is not open or is closing; else libuv's code (the handle is then closed).
  int start();
  // Stops watching and closes the handle; the handle's reference goes in the close callback.
  void close();

  struct Pimpl;

 private:
  ObjectCounterProxy counter_;
  Pimpl* pimpl_;
};

}  // namespace qel
