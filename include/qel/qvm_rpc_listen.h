// The RPC listeners: qel::qvm::RpcServantRemote (TCP, optionally TLS) and
// qel::qvm::RpcServantPipe (local socket), both qel::qvm::RpcServant. Each accepted connection
// gets its own RpcStream. start and stop may be called from any thread except a task the stub's
// reactor waits on; they wait for the reactor, on which every acceptor is made, listens and is
// closed.
#pragma once

#include <stdint.h>

#include <string>

#include "qel/qel_handler.h"
#include "qel/qel_smartptr.h"
#include "qel/qel_sync.h"
#include "qel/qvm.h"

namespace qel {
namespace qvm {

// A TCP listener; with tls a TLS server with the certificate and key files.
class RpcServantRemote : public RpcServant {
 public:
  // host null or empty: 127.0.0.1. port 0: the first free port from 22505. cert, key null: none.
  RpcServantRemote(VirtualMachineStub* stub, std::string&& prefix, const char* host, uint16_t port, bool tls,
                   const char* cert, const char* key);
  virtual ~RpcServantRemote();
  int64_t start() override;
  int stop() override;
  // The bound port after a successful start (the given port before).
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

// A local-socket listener on a path.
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

}  // namespace qvm
}  // namespace qel
