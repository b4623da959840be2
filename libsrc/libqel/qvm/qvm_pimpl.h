// The stub's private part: the machine and servant registries.
// Any thread: each registry is under its own read/write lock, never held while a factory, a
// machine or a servant runs, and never together with the other.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "qel/qel_singleton.h"
#include "qel/qvm.h"

namespace qel {
namespace qvm {

class VirtualMachineStubPimpl : public Object {
 public:
  VirtualMachineStubPimpl(const SmartPtr<Scheduler>& scheduler, const SmartPtr<Reactor>& reactor,
                          const std::string& hostDir);
  virtual ~VirtualMachineStubPimpl();

  // The server side of a remote call: the call goes to the queue of the machine booted from a
  // descriptor under vmname. -1 for an unknown name (proxies are never served); else the
  // delegation's result.
  int call_dblock_by_vmname(const std::string& vmname, long code, const std::string& method, RefBlock& body,
                            const SmartPtr<RpcStream>& stream, const ReplyFn& reply);

  // The registry boot: the registered machine of key, else the factory's machine registered and
  // started on its own queue. served: calls from other processes may reach it by name.
  SmartPtr<Machine> boot_vm(const std::string& key, bool served, const std::function<SmartPtr<Machine>()>& factory);
  SmartPtr<Machine> get_vm(const std::string& name);
  void destroy(const SmartPtr<Object>& vm);

  void add_rpc_serve(const SmartPtr<RpcServant>& servant);
  void del_rpc_serve(RpcServant* servant);
  void stop_all_rpc_serves();
  uint16_t default_listen_port() const { return default_port_.load(); }
  void default_listen_port(uint16_t port) { default_port_.store(port); }
  // Sets the default listen port when it is still 0; the port it holds afterwards.
  uint16_t default_listen_port_once(uint16_t port);

  const std::string& hostDir() const { return host_dir_; }
  const SmartPtr<Reactor>& reactor_ptr() const { return reactor_; }
  const SmartPtr<Scheduler>& scheduler_ptr() const { return scheduler_; }

 private:
  // The registry boot of a name no other thread is booting.
  SmartPtr<Machine> boot_new(const std::string& key, bool served, const std::function<SmartPtr<Machine>()>& factory);

  struct Entry {
    SmartPtr<Machine> vm;
    bool served;  // booted from a descriptor
  };

  std::string host_dir_;
  std::atomic<uint16_t> default_port_{0};
  SmartPtr<Scheduler> scheduler_;
  SmartPtr<Reactor> reactor_;
  MutexReadWrite vm_lock_;                  // guards vms_
  std::map<std::string, Entry> vms_;
  std::mutex boot_mutex_;                   // guards booting_; never held with vm_lock_
  std::condition_variable boot_cv_;
  std::set<std::string> booting_;           // names whose factory runs now
  MutexReadWrite serve_lock_;               // guards serves_
  std::map<int64_t, SmartPtr<RpcServant>> serves_;
};

}  // namespace qvm
}  // namespace qel

