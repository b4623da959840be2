// qel::qvm::Machine, the machine-factory table and the factory registration. Any thread; the
// table is under its read/write lock.
#include <utility>

#include "libqel/qvm/qvm_pimpl.h"
#include "qel/qel_log.h"
#include "qel/qel_logger.h"
#include "qel/qel_singleton.h"
#include "qel/qvm_rpc.h"
#include "libqel/qvm/qvm_rpc_listen.h"

namespace qel {

// Holds two string helpers, the common base of the machines and the table that maps a type name to
// its factory. Constructing a VirtualMachineRegister fills the table, and VirtualMachineStub::boot
// reads it to build a machine from a descriptor. A Machine is itself a task queue on the stub's
// scheduler, and it reaches other machines, the reactor and new listeners through the stub it
// holds.
bool start_with(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

std::string _get_file_extention(const std::string& path) {
  const size_t dot = path.rfind('.');
  // "a.tar.gz" gives "gz"; a name without a dot or ending in one gives an empty string.
  if (dot == std::string::npos || dot + 1 >= path.size()) return std::string();
  return path.substr(dot + 1);
}

namespace qvm {

namespace {
ObjectCounter Machine_object_counter("Machine");

SmartPtr<Scheduler> stub_scheduler(const SmartPtr<VirtualMachineStub>& stub) {
  // Called while Machine's base is being built, before stub_ exists, hence the parameter; a null
  // stub gives an empty scheduler.
  return stub ? stub->getSchedulerPtr() : SmartPtr<Scheduler>();
}
}  // namespace

Machine::Machine(const std::string& vmname, const SmartPtr<VirtualMachineStub>& stub)
    : TaskQueue(stub_scheduler(stub), 1, nullptr), counter_(Machine_object_counter), vm_name_(vmname), stub_(stub) {}

Machine::~Machine() {}

int Machine::call_dblock_from_remote(long code, const std::string& method, RefBlock& body,
                                     const SmartPtr<RpcStream>&, const ReplyFn& reply) {
  // Unless overridden, a remote call is treated like a local one: the stream is ignored and the
  // time-out is 0.
  return call_dblock(code, method, body, 0, reply);
}

SmartPtr<Machine> Machine::get_vm(const std::string& name) {
  if (!stub_) return SmartPtr<Machine>();
  return SmartPtr<Machine>::__dynamic_cast(stub_->get_vm(name));
}

SmartPtr<Reactor> Machine::reactor_ptr() const { return stub_ ? stub_->getReactorPtr() : SmartPtr<Reactor>(); }

SmartPtr<RpcServant> Machine::rpc_serve(const char* host, uint16_t port, bool tls, const char* cert, const char* key,
                                        const char* prefix) {
  if (!stub_ || !stub_->pimpl_ptr()) return SmartPtr<RpcServant>();
  SmartPtr<RpcServant> servant(
      new RpcServantRemote(stub_.get(), std::string(prefix ? prefix : ""), host, port, tls, cert, key));
  // On success start() has also put the servant into the stub's registry, so stopAllServants
  // reaches it.
  if (servant->start() < 0) return SmartPtr<RpcServant>();
  return servant;
}

VirtualMachineRegister::VirtualMachineRegister(const std::string& vmtype, Factory factory) {
  qvm_creator::instance()->register_creator(vmtype, std::move(factory));
}

}  // namespace qvm
}  // namespace qel

qvm_creator* qvm_creator::instance() { return qel::Singleton<qvm_creator, qel::Mutex>::instance(); }

void qvm_creator::register_creator(const std::string& vmtype, Factory factory) {
  qel::GuardWrite<qel::MutexReadWrite> guard(lock_);
  // A second registration of the same vmtype replaces the first.
  creators_[vmtype] = std::move(factory);
}

qvm_creator::Factory qvm_creator::get_creator(const std::string& vmtype) {
  qel::GuardRead<qel::MutexReadWrite> guard(lock_);
  auto it = creators_.find(vmtype);
  // Returns a copy, so the factory runs after the lock is released and may use the table itself.
  return it == creators_.end() ? Factory() : it->second;
}
