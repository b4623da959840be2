// Named machines and the process-wide machine registry.
//
// qel::qvm::Machine is a named service object on a serial task queue (batch 1) of the stub's
// scheduler: start, stop and every call delivered by the registry run there, one at a time.
// qel::qvm::VirtualMachineStub is the process-wide registry (a qel::Singleton): it boots machines
// of registered types from a descriptor, boots proxies for machines of other processes, routes
// calls and owns the RPC listeners. Every stub operation may be called from any thread; the
// registries are under their own read/write locks, which are never held while a factory, a
// machine or a servant runs.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>

#include "qel/qdp_base.h"
#include "qel/qel_counter.h"
#include "qel/qel_dblock.h"
#include "qel/qel_object.h"
#include "qel/qel_reactor.h"
#include "qel/qel_smartptr.h"
#include "qel/qel_sync.h"
#include "qel/qel_task.h"
#include "qel/qel_task_queue.h"

namespace qel {

// True when s is at least as long as prefix and begins with it (an empty prefix always matches).
bool start_with(const std::string& s, const std::string& prefix);
// The text after the last "."; empty when there is none or it is the last character.
std::string _get_file_extention(const std::string& path);

namespace qvm {

// Codes of this subsystem (the qel_error codes are used besides them).
enum : int {
  QVM_ERR_INVALID_OP = static_cast<int>(0x82100001u),    // "Invalid QVM operation"
  QVM_ERR_DISCONNECTED = static_cast<int>(0x82100004u),  // "Disconnected"
  QVM_ERR_CONNECTING = static_cast<int>(0x82100005u),    // "Connection in progress"
};

class VirtualMachineStub;
class VirtualMachineStubPimpl;
class RpcStream;
class RpcServant;

// The answer of a machine call: result and reply body. See Machine::call_dblock.
using ReplyFn = std::function<void(int, RefBlock&&)>;

// A named machine. Abstract: subclasses give start, stop and call_dblock.
// REQUIRES: made after VirtualMachineStub::initStub (its queue runs on the stub's scheduler).
class Machine : public TaskQueue {
 public:
  Machine(const std::string& vmname, const SmartPtr<VirtualMachineStub>& stub);
  virtual ~Machine();

  // Brings the machine up; runs on its own queue.
  virtual int start() = 0;
  // Takes the machine down; runs on its own queue.
  virtual void stop() = 0;
  // Serves one call. A result of 0 or more leaves the answer to the machine, which calls reply
  // exactly once, now or later, from any thread; a negative result means reply was not and will
  // not be called.
  virtual int call_dblock(long code, const std::string& method, RefBlock& body, int timeout,
                          const ReplyFn& reply) = 0;
  // A call that arrived over RPC on stream; the default forwards to call_dblock with time-out 0.
  // A machine that calls back into the caller's process keeps the stream (getOrBootReuseVM).
  virtual int call_dblock_from_remote(long code, const std::string& method, RefBlock& body,
                                      const SmartPtr<RpcStream>& stream, const ReplyFn& reply);

  const std::string& vm_name() const { return vm_name_; }
  // The full name when set, else the VM name. The registry key of the machine.
  const std::string& full_name() const { return full_name_.empty() ? vm_name_ : full_name_; }
  // REQUIRES: called before the machine is registered (the name is read without a lock).
  void set_fullname(const std::string& name) { full_name_ = name; }
  // The registered machine of that name, or null.
  SmartPtr<Machine> get_vm(const std::string& name);
  SmartPtr<Reactor> reactor_ptr() const;
  const SmartPtr<VirtualMachineStub>& stub() const { return stub_; }
  // A TCP listener (TLS when tls, with the certificate and key files) whose connections accept
  // only methods beginning with prefix; null when it could not listen. Leaves the stub's default
  // listen port alone.
  SmartPtr<RpcServant> rpc_serve(const char* host, uint16_t port, bool tls, const char* cert, const char* key,
                                 const char* prefix);

 private:
  ObjectCounterProxy counter_;
  std::string vm_name_;
  std::string full_name_;
  SmartPtr<VirtualMachineStub> stub_;
};

// The TLS setting of every proxy and listener of the process. ca: a CA file or directory
// (empty: proxies verify against the system's trust store; a listener with a CA requires
// client certificates). cert and key: the client certificate of proxies (may be empty).
// no_verify: turns every certificate and host-name check off.
struct QvmTlsSetting {
  std::string ca;
  std::string cert;
  std::string key;
  bool no_verify = false;
};

// Registers a machine factory for a type for the life of the process. Declare one static
// instance per machine type.
class VirtualMachineRegister {
 public:
  using Factory = std::function<SmartPtr<Machine>(const qdp_base::qvm_t& vm, const SmartPtr<VirtualMachineStub>& stub,
                                                  RefBlock& upload)>;
  VirtualMachineRegister(const std::string& vmtype, Factory factory);
  ~VirtualMachineRegister() {}
};

class VirtualMachineStub : public Object {
 public:
  VirtualMachineStub();
  virtual ~VirtualMachineStub();

  // The process-wide stub.
  static VirtualMachineStub* instance();

  // Once per process, before any machine, proxy or listener: keeps the scheduler (machine
  // queues) and the reactor (streams, proxies, listeners), creates hostDir with its parents.
  // 0; 0x8101000F when already initialised. Cannot be undone.
  int initStub(const SmartPtr<Scheduler>& scheduler, const SmartPtr<Reactor>& reactor, const std::string& hostDir);
  SmartPtr<Reactor> getReactorPtr();
  SmartPtr<Scheduler> getSchedulerPtr();
  std::string hostDir();
  // hostDir (or ".") + "/" + vmname, created with its parents. "" (nothing created) for a name
  // that is empty, ".", ".." or holds "/".
  std::string vmHomeDir(const qdp_base::qvm_t& vm);

  // Boots (or returns the already registered) machine named vm.vmname through the factory of
  // vm.vmtype. Null and the thread's last error 0x81010010 before initStub; null for a type
  // without a factory or a factory that gives null.
  SmartPtr<Object> boot(const qdp_base::qvm_t& vm, RefBlock upload);
  // Boots a proxy for the machine vmname of another process at host:port ("pipe://name" for a
  // local socket); every call makes a new proxy under its own full name.
  SmartPtr<Object> boot(const std::string& vmname, const std::string& host, uint16_t port, bool tls, int timeout,
                        std::function<void()> on_open, std::function<void()> on_close);
  // The registered machine of that name, or null (last error 0x81010010 before initStub).
  SmartPtr<Object> get_vm(const std::string& name);
  // Unregisters the machine and runs its stop on its queue.
  void destroy(const SmartPtr<Object>& vm);
  // Delivers a call to the machine's queue without waiting. 0x82100001 for an object that is no
  // machine; else the delegation's result. A negative call_dblock is answered reply(ret, {}).
  int rpc_call_dblock(const SmartPtr<Object>& vm, long code, const std::string& method, RefBlock&& body, int timeout,
                      const ReplyFn& reply);

  // A TCP listener on host ("" or null: 127.0.0.1; "0.0.0.0" or "::" every address) and port
  // (0: the first free one from 22505). The low 31 bits of the servant's object id, or a
  // negative code (-1 before initStub).
  int listen(const char* host, uint16_t port);
  // A local-socket listener on path.
  int listenPipe(const char* path);
  // "tcp://host:port" or "pipe://name" (the socket /tmp/name). 0x8101000E for any other form.
  int listenSchema(const char* schema);
  // Stops and unregisters every listener.
  void stopAllServants();

  // The TLS setting of later proxies and listeners. Any thread.
  void setTlsSetting(const QvmTlsSetting& setting);
  QvmTlsSetting tlsSetting();

  // Null before initStub.
  SmartPtr<VirtualMachineStubPimpl> pimpl_ptr() const;

 private:
  Mutex init_lock_;                                    // serialises initStub
  std::atomic<VirtualMachineStubPimpl*> pimpl_{nullptr};  // set once, holds one reference
  Mutex tls_lock_;
  QvmTlsSetting tls_;                                  // under tls_lock_
};

// A listener for remote calls to the machines of this process, registered in the stub while it
// listens; each accepted connection gets its own RpcStream, which drops requests whose method
// does not begin with the prefix. The TCP and local-socket listeners are in qel/qvm_rpc_listen.h.
// start and stop may be called from any thread except a task the stub's reactor waits on.
class RpcServant : public Object {
 public:
  RpcServant(VirtualMachineStub* stub, std::string&& prefix);
  virtual ~RpcServant();
  // Listens and registers the servant: the low bits of its object id (not negative), or a
  // negative code.
  virtual int64_t start() = 0;
  // Unregisters the servant and closes its listener; open connections stay. 0.
  virtual int stop() = 0;
  const std::string& method_prefix() const { return prefix_; }

 protected:
  ObjectCounterProxy counter_;
  std::string prefix_;
  SmartPtr<VirtualMachineStub> stub_;
};

}  // namespace qvm
}  // namespace qel

// The process-wide machine-factory table, filled by qel::qvm::VirtualMachineRegister and read by
// the stub's boot. Any thread; the table is under lock_. Registrations are never removed.
class qvm_creator {
 public:
  using Factory = qel::qvm::VirtualMachineRegister::Factory;
  static qvm_creator* instance();
  // Stores (or replaces, for later boots) the factory of vmtype.
  void register_creator(const std::string& vmtype, Factory factory);
  // The factory of vmtype; empty when it has none.
  Factory get_creator(const std::string& vmtype);

 private:
  qel::MutexReadWrite lock_;
  std::map<std::string, Factory> creators_;  // under lock_
};
