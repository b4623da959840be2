// The "stormhost" machine. The broker pointer is read by broker() from any thread, so it is kept
// under the Impl's lock; start and stop themselves run one at a time on the machine's queue.
#include "qel/qdp_storm_vm.h"

#include "qel/qel_sync.h"

namespace qel {
namespace qdp {

struct StormVM::Impl {
  SmartPtr<Reactor> reactor;
  SmartPtr<Scheduler> scheduler;
  uint16_t shardid;
  std::string host;
  uint16_t port;
  mutable Mutex lock;
  SmartPtr<Storm> broker;  // under lock
};

StormVM::StormVM(const std::string& name, const SmartPtr<qvm::VirtualMachineStub>& stub,
                 const SmartPtr<Reactor>& reactor, const SmartPtr<Scheduler>& scheduler, uint16_t shardid,
                 const std::string& host, uint16_t port)
    : qvm::Machine(name, stub), impl_(new Impl{reactor, scheduler, shardid, host, port, {}, {}}) {}

StormVM::~StormVM() { stop(); }

int StormVM::start() {
  SmartPtr<Storm> old;
  {
    Guard<Mutex> guard(impl_->lock);
    old = impl_->broker;
  }
  if (old) old->stop();
  SmartPtr<Storm> broker(new Storm(impl_->reactor, impl_->scheduler, impl_->shardid, Any(0), nullptr, nullptr));
  {
    Guard<Mutex> guard(impl_->lock);
    impl_->broker = broker;
  }
  return broker->listen(impl_->host.c_str(), impl_->port);
}

void StormVM::stop() {
  SmartPtr<Storm> broker;
  {
    Guard<Mutex> guard(impl_->lock);
    broker = std::move(impl_->broker);
  }
  if (broker) broker->stop();
}

int StormVM::call_dblock(long, const std::string&, RefBlock&, int, const qvm::ReplyFn&) { return -1; }

SmartPtr<Storm> StormVM::broker() const {
  Guard<Mutex> guard(impl_->lock);
  return impl_->broker;
}

}  // namespace qdp
}  // namespace qel
