// What the RPC listeners share inside the library: running a step on the reactor and waiting
// (a close that is never refused), and listening on the first free TCP port of a range. Any thread except a task the reactor
// waits on.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

#include "qel/qel_handler.h"
#include "qel/qvm_rpc.h"
#include "qel/qvm_rpc_listen.h"

namespace qel {

namespace acceptor_detail {
// Closes the acceptor when set and clears the pointer.
void closeAndReset(SmartPtr<Acceptor>& acceptor);
}  // namespace acceptor_detail

namespace qvm {

namespace rpc_detail {

struct TcpListenOutcome {
  SmartPtr<Acceptor> acceptor;
  uint16_t port = 0;
  int error = 0;
};

// Runs f on the reactor thread (at once when already there, result 0) and waits for it; the
// delegation's result.
int runOnReactorSync(const SmartPtr<Reactor>& reactor, const char* name, const std::function<void()>& f);
// Runs a listener's close f on the reactor's loop and waits for it (reactor_detail::runOnLoop):
// never refused for the number of tasks waiting, and run in place while the loop is stopped, so
// that a stop always closes. 0; -1 without a reactor or once it was released (its release
// closed every listener); a negative libuv code when the wake-up failed.
int closeOnLoop(const SmartPtr<Reactor>& reactor, const std::function<void()>& f);
// Listens on host and port, or with port 0 on the first free port of base_port ..
// base_port + max_tries.
TcpListenOutcome listenTcpWithRetry(const SmartPtr<Reactor>& reactor, std::function<Tcp*()> factory,
                                    const std::string& host, uint16_t port, uint16_t base_port, int max_tries);

}  // namespace rpc_detail
}  // namespace qvm
}  // namespace qel
