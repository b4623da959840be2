// The "stormhost" machine: a Storm broker hosted as a named machine of a daemon.
//
// Starting the machine creates a broker on the given reactor and scheduler and lets it listen on
// the configured address; stopping it stops and drops the broker. The machine answers no calls.
// start, stop and call_dblock run on the machine's queue (see qel::qvm::Machine); the broker's
// own listen and stop run on its reactor and wait for it there.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "qel/qdp_storm.h"
#include "qel/qvm.h"

namespace qel {
namespace qdp {

class StormVM : public qvm::Machine {
 public:
  // host: the address the broker listens on ("" for every IPv4 address); port: its port.
  StormVM(const std::string& name, const SmartPtr<qvm::VirtualMachineStub>& stub, const SmartPtr<Reactor>& reactor,
          const SmartPtr<Scheduler>& scheduler, uint16_t shardid, const std::string& host, uint16_t port);
  ~StormVM() override;

  // Creates a broker and returns its listen result. A broker kept from an earlier start is
  // stopped first, so that its port and connections are given up before the new one binds. The
  // new broker is kept even when its listen fails (a later stop stops it).
  int start() override;
  // Stops and drops the broker; nothing when there is none.
  void stop() override;
  // The broker takes no calls: always -1, reply is never called.
  int call_dblock(long code, const std::string& method, RefBlock& body, int timeout, const qvm::ReplyFn& reply) override;

  // The running broker; null before start and after stop.
  SmartPtr<Storm> broker() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qdp
}  // namespace qel
