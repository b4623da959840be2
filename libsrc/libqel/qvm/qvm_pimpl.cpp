// The stub's private part: the machine registry (boot, look-up, destroy, calls by name) and the
// servant registry. Any thread; vm_lock_ and serve_lock_ are never held while a factory, a
// machine or a servant runs.
#include "libqel/qvm/qvm_pimpl.h"

#include <vector>

#include "libqel/qvm/qvm_rpc_listen.h"
#include "qel/qel_log.h"
#include "qel/qel_logger.h"
#include "qel/qvm_rpc.h"

namespace qel {
namespace qvm {

namespace {
// Maps keys to machines and object ids to listeners. boot_vm looks a key up, claims it in booting_
// and lets boot_new run the factory, register the machine and queue its start(). Remote calls and
// stops likewise go to the machine's own queue instead of running on the calling thread. Servants
// add themselves when they start and take themselves out when they stop.
const char kFile[] = "libsrc/libqel/qvm/qvm_pimpl";
}  // namespace

VirtualMachineStubPimpl::VirtualMachineStubPimpl(const SmartPtr<Scheduler>& scheduler,
                                                 const SmartPtr<Reactor>& reactor, const std::string& hostDir)
    : host_dir_(hostDir), scheduler_(scheduler), reactor_(reactor) {}

VirtualMachineStubPimpl::~VirtualMachineStubPimpl() {}

SmartPtr<Machine> VirtualMachineStubPimpl::boot_vm(const std::string& key, bool served,
                                                   const std::function<SmartPtr<Machine>()>& factory) {
  QLG_WRITE(0, kFile, __LINE__, key);
  for (;;) {
    {
      GuardRead<MutexReadWrite> guard(vm_lock_);
      auto it = vms_.find(key);
      if (it != vms_.end()) {
        QLG_LOG(4, kFile, __LINE__, "vm %s already exist", key.c_str());
        return it->second.vm;
      }
    }
    // One boot per name at a time: a second boot of the name waits for the first and then
    // finds its machine, so the factory runs once.
    std::unique_lock<std::mutex> lk(boot_mutex_);
    if (booting_.count(key) == 0) {
      booting_.insert(key);
      break;
    }
    // The condition variable is shared by all names, so the predicate tests this key again after
    // each wake-up. The loop then starts over: if the first boot failed, there is no machine to
    // find, and this thread claims the key and runs its own factory.
    boot_cv_.wait(lk, [&] { return booting_.count(key) == 0; });
  }
  // A boot of the name may have ended between the look above and the claim.
  SmartPtr<Machine> vm = get_vm(key);
  if (vm) {
    QLG_LOG(4, kFile, __LINE__, "vm %s already exist", key.c_str());
  } else {
    vm = boot_new(key, served, factory);
  }
  {
    // The claim ends only after boot_new has registered the machine. Dropped earlier, it would let
    // a waiter miss the machine and run a second factory.
    std::lock_guard<std::mutex> lk(boot_mutex_);
    booting_.erase(key);
  }
  // Waiters for different names share boot_cv_; waking just one could pick a thread whose name is
  // still booting.
  boot_cv_.notify_all();
  return vm;
}

SmartPtr<Machine> VirtualMachineStubPimpl::boot_new(const std::string& key, bool served,
                                                    const std::function<SmartPtr<Machine>()>& factory) {
  SmartPtr<Machine> vm = factory ? factory() : SmartPtr<Machine>();
  // A missing factory and one that returns nothing end alike: no entry is made, and the key can be
  // booted again.
  if (!vm) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "vmptr");
    return SmartPtr<Machine>();
  }
  {
    GuardWrite<MutexReadWrite> guard(vm_lock_);
    auto it = vms_.find(key);
    if (it != vms_.end()) {
      QLG_WRITE(4, kFile, __LINE__, "vm %s already exist", key);
      return it->second.vm;
    }
    // Registered before start() is queued, so that code run by start() can already find the
    // machine by name.
    vms_[key] = Entry{vm, served};
  }
  SmartPtr<Machine> self(vm);
  // self keeps the machine alive until the task has run. ret tells only whether the task was
  // taken, since the function returns nothing from start().
  const int ret = vm->delegate(false, "qvm", [self] { self->start(); });
  if (ret < 0) {
    GuardWrite<MutexReadWrite> guard(vm_lock_);
    auto it = vms_.find(key);
    // The entry is taken back only if it still holds this machine; a destroy may have removed it
    // meanwhile.
    if (it != vms_.end() && it->second.vm == vm) vms_.erase(it);
    return SmartPtr<Machine>();
  }
  return vm;
}

SmartPtr<Machine> VirtualMachineStubPimpl::get_vm(const std::string& name) {
  GuardRead<MutexReadWrite> guard(vm_lock_);
  auto it = vms_.find(name);
  return it == vms_.end() ? SmartPtr<Machine>() : it->second.vm;
}

void VirtualMachineStubPimpl::destroy(const SmartPtr<Object>& obj) {
  SmartPtr<Machine> vm = SmartPtr<Machine>::__dynamic_cast(obj);
  if (!vm) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "qvm");
    return;
  }
  {
    GuardWrite<MutexReadWrite> guard(vm_lock_);
    auto it = vms_.find(vm->full_name());
    // A machine no longer in the table is still stopped below. If the name belongs to another
    // machine, nothing is erased or stopped.
    if (it != vms_.end()) {
      if (it->second.vm != vm) {
        QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "it->second == qvm");
        return;
      }
      vms_.erase(it);
    }
  }
  // Sent after the entry is gone, so no new look-up by name returns a machine that is stopping;
  // the captured pointer keeps it until stop() has run.
  vm->delegate(false, "destroy", [vm] { vm->stop(); });
}

int VirtualMachineStubPimpl::call_dblock_by_vmname(const std::string& vmname, long code, const std::string& method,
                                                   RefBlock& body, const SmartPtr<RpcStream>& stream,
                                                   const ReplyFn& reply) {
  SmartPtr<Machine> vm;
  {
    // The pointer is copied under the lock, so a destroy on another thread cannot free the machine
    // before the call is queued.
    GuardRead<MutexReadWrite> guard(vm_lock_);
    auto it = vms_.find(vmname);
    // A proxy's full name answers like an unknown name: no listener relays calls to a peer.
    if (it != vms_.end() && it->second.served) vm = it->second.vm;
  }
  if (!vm) {
    QLG_LOG(4, kFile, __LINE__, "vm %s not exist", vmname.c_str());
    return -1;
  }
  // Moved only once the machine is known: for an unknown name the caller keeps its body.
  RefBlock moved(std::move(body));
  return vm->delegate(false, "call_dblock_by_vmname",
                      [vm, vmname, code, method, moved = std::move(moved), stream, reply]() mutable {
                        const int ret = vm->call_dblock_from_remote(code, method, moved, stream, reply);
                        if (ret < 0)
                          QLG_LOG(0, kFile, __LINE__, "call_dblock %s.%s ret 0x%x", vmname.c_str(), method.c_str(),
                                  static_cast<unsigned>(ret));
                      });
}

void VirtualMachineStubPimpl::add_rpc_serve(const SmartPtr<RpcServant>& servant) {
  GuardWrite<MutexReadWrite> guard(serve_lock_);
  serves_[servant->__get_oid()] = servant;
}

void VirtualMachineStubPimpl::del_rpc_serve(RpcServant* servant) {
  SmartPtr<RpcServant> dropped;  // released outside the lock
  // Locals are destroyed in reverse order, so this guard unlocks before dropped lets the servant
  // go. Swapping the two declarations could run a servant's destructor under serve_lock_.
  GuardWrite<MutexReadWrite> guard(serve_lock_);
  auto it = serves_.find(servant->__get_oid());
  if (it != serves_.end()) {
    dropped = it->second;
    serves_.erase(it);
  }
}

void VirtualMachineStubPimpl::stop_all_rpc_serves() {
  std::vector<SmartPtr<RpcServant>> all;
  {
    GuardWrite<MutexReadWrite> guard(serve_lock_);
    for (auto& entry : serves_) all.push_back(entry.second);
    serves_.clear();
  }
  // stop() calls del_rpc_serve, which takes serve_lock_ for writing, so it must run after the
  // block above has released it. The map is already empty, and that call finds nothing to remove.
  for (auto& servant : all) servant->stop();
}

uint16_t VirtualMachineStubPimpl::default_listen_port_once(uint16_t port) {
  uint16_t expected = 0;
  // Succeeds only while the port is still 0: after 22505, a listener on 22506 leaves it alone and
  // gets 22505 back.
  default_port_.compare_exchange_strong(expected, port);
  return default_port_.load();
}

}  // namespace qvm
}  // namespace qel
