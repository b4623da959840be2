// The RPC listeners: qel::qvm::RpcServantRemote (TCP, optionally TLS) and
// qel::qvm::RpcServantPipe (local socket). Each accepted connection gets its own RpcStream.
// start and stop may be called from any thread except a task the stub's reactor waits on; they
// wait for the reactor, on which every acceptor is made, listens and is closed.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

#include "qel/qel_handler.h"
#include "qel/qvm_rpc.h"

namespace qel {

namespace acceptor_detail {
// Closes the acceptor when set and clears the pointer.
void closeAndReset(SmartPtr<Acceptor>& acceptor);
}  // namespace acceptor_detail

namespace qvm {

class RpcServant : public Object {
 public:
  RpcServant(VirtualMachineStub* stub, std::string&& prefix);
  virtual ~RpcServant();
  // The low bits of the object id (not negative) when listening; a negative code otherwise.
  virtual int64_t start() = 0;
  virtual int stop() = 0;
  const std::string& method_prefix() const { return prefix_; }

 protected:
  ObjectCounterProxy counter_;
  std::string prefix_;
  SmartPtr<VirtualMachineStub> stub_;
};

class RpcServantRemote : public RpcServant {
 public:
  // host null or empty: 127.0.0.1. cert, key null: none.
  RpcServantRemote(VirtualMachineStub* stub, std::string&& prefix, const char* host, uint16_t port, bool tls,
                   const char* cert, const char* key);
  virtual ~RpcServantRemote();
  int64_t start() override;
  int stop() override;
  uint16_t listen_port() const { return port_; }
  const std::string& host() const { return host_; }

 private:
  Tcp* make_connection();

  std::string host_;
  uint16_t port_;
  bool tls_;
  std::string cert_;
  std::string key_;
  Mutex lock_;                  // guards acceptor_
  SmartPtr<Acceptor> acceptor_;
};

class RpcServantPipe : public RpcServant {
 public:
  RpcServantPipe(VirtualMachineStub* stub, std::string&& prefix, const char* path);
  virtual ~RpcServantPipe();
  int64_t start() override;
  int stop() override;

 private:
  Pipe* make_connection();

  std::string path_;
  Mutex lock_;                      // guards acceptor_
  SmartPtr<PipeAcceptor> acceptor_;
};

namespace rpc_detail {

struct TcpListenOutcome {
  SmartPtr<Acceptor> acceptor;
  uint16_t port = 0;
  int error = 0;
};

// Runs f on the reactor thread (at once when already there, result 0) and waits for it; the
// delegation's result.
int runOnReactorSync(const SmartPtr<Reactor>& reactor, const char* name, const std::function<void()>& f);
// Listens on host and port, or with port 0 on the first free port of base_port ..
// base_port + max_tries.
TcpListenOutcome listenTcpWithRetry(const SmartPtr<Reactor>& reactor, std::function<Tcp*()> factory,
                                    const std::string& host, uint16_t port, uint16_t base_port, int max_tries);

}  // namespace rpc_detail
}  // namespace qvm
}  // namespace qel
