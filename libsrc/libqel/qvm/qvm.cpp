// qel::qvm::VirtualMachineStub: the process-wide entry to the machine registry and the RPC
// listeners. Any thread; the private part is published once by initStub (under init_lock_) and
// read through an atomic pointer afterwards.
#include "qel/qvm.h"

#include <stdlib.h>

#include "libqel/qvm/qvm_pimpl.h"
#include "libqel/qvm/qvm_rpc_listen.h"
#include "qel/qel_error.h"
#include "qel/qel_filesystem.h"
#include "qel/qel_log.h"
#include "qel/qel_logger.h"
#include "qel/qel_singleton.h"
#include "qel/qel_string.h"
#include "qel/qel_tss.h"
#include "qel/qvm_rpc.h"

namespace qel {
namespace qvm {

namespace {
// Gives callers on any thread one object through which machines are booted, found, called and
// destroyed and listeners are opened. Its methods take a counted pointer from pimpl_ptr() and work
// on that, so before initStub they hand back an empty result, an error or do nothing. The two boot
// overloads wrap a descriptor or a remote address in a factory and leave registration and start to
// boot_vm. Calls go to the machine's own queue, while the listen methods create servants that
// enter themselves in the registry when they start.
const char kFile[] = "libsrc/libqel/qvm/qvm";

void set_not_initialized() {
  // An empty pointer from boot or get_vm does not say why it is empty; last_error_ carries the
  // reason.
  Tss::global_t* g = Tss::getGlobal(true);
  if (g) g->last_error_ = QEL_ERR_NOT_INITIALIZED;
}

// A machine name that can be a directory below the host directory.
bool safe_dir_name(const std::string& name) {
  // vmHomeDir puts the name behind the host directory, so "..", or "a/b", would lead to another
  // place than one entry below it. Only the whole name is compared with the dots: "a..b" passes.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}
}  // namespace

VirtualMachineStub::VirtualMachineStub() {}

VirtualMachineStub::~VirtualMachineStub() {
  // Gives back the reference that initStub took by hand; the exchange leaves null behind, so it is
  // given back once.
  VirtualMachineStubPimpl* p = pimpl_.exchange(nullptr);
  if (p) static_cast<const Object*>(p)->__decref();
}

VirtualMachineStub* VirtualMachineStub::instance() { return Singleton<VirtualMachineStub, Mutex>::instance(); }

SmartPtr<VirtualMachineStubPimpl> VirtualMachineStub::pimpl_ptr() const {
  // The acquire pairs with the release store in initStub: a thread that sees the pointer also sees
  // the finished object behind it.
  return SmartPtr<VirtualMachineStubPimpl>(pimpl_.load(std::memory_order_acquire));
}

int VirtualMachineStub::initStub(const SmartPtr<Scheduler>& scheduler, const SmartPtr<Reactor>& reactor,
                                 const std::string& hostDir) {
  // Makes the test and the store one step: of two threads calling at once, the second gets
  // QEL_ERR_DUPLICATE and builds nothing.
  Guard<Mutex> guard(init_lock_);
  if (pimpl_.load()) return QEL_ERR_DUPLICATE;
  VirtualMachineStubPimpl* p = new VirtualMachineStubPimpl(scheduler, reactor, hostDir);
  // pimpl_ is a plain atomic pointer and counts nothing itself, so its reference is taken here,
  // before other threads can see p.
  static_cast<const Object*>(p)->__addref();
  if (!hostDir.empty()) makeDir(hostDir.c_str());
  pimpl_.store(p, std::memory_order_release);
  return 0;
}

SmartPtr<Reactor> VirtualMachineStub::getReactorPtr() {
  auto p = pimpl_ptr();
  return p ? p->reactor_ptr() : SmartPtr<Reactor>();
}

SmartPtr<Scheduler> VirtualMachineStub::getSchedulerPtr() {
  auto p = pimpl_ptr();
  return p ? p->scheduler_ptr() : SmartPtr<Scheduler>();
}

std::string VirtualMachineStub::hostDir() {
  auto p = pimpl_ptr();
  return p ? p->hostDir() : std::string();
}

std::string VirtualMachineStub::vmHomeDir(const qdp_base::qvm_t& vm) {
  if (!safe_dir_name(vm.vmname)) return std::string();
  std::string dir = hostDir();
  // With no host directory the home lies below the current one: machine "a" gets "./a".
  if (dir.empty()) dir = ".";
  dir += "/";
  dir += vm.vmname;
  makeDir(dir.c_str());
  return dir;
}

SmartPtr<Object> VirtualMachineStub::boot(const qdp_base::qvm_t& vm, RefBlock upload) {
  auto p = pimpl_ptr();
  if (!p) {
    set_not_initialized();
    return SmartPtr<Object>();
  }
  SmartPtr<VirtualMachineStub> self(this);
  // Captures by reference, which holds only because boot_vm runs the factory on this thread before
  // it returns. A factory that is stored or queued would have to own copies.
  auto factory = [&vm, &self, &upload]() -> SmartPtr<Machine> {
    QLG_WRITE(0, kFile, __LINE__, vm.vmname);
    auto creator = qvm_creator::instance()->get_creator(vm.vmtype);
    // An unregistered vmtype gives an empty machine, which boot_new turns into an empty result
    // with nothing registered.
    if (!creator) return SmartPtr<Machine>();
    return creator(vm, self, upload);
  };
  // When the name is already booted, the existing machine comes back and this descriptor and
  // upload go unused.
  return SmartPtr<Object>(p->boot_vm(vm.vmname, true, factory).get());
}

SmartPtr<Object> VirtualMachineStub::boot(const std::string& vmname, const std::string& host, uint16_t port, bool tls,
                                          int timeout, std::function<void()> on_open,
                                          std::function<void()> on_close) {
  auto p = pimpl_ptr();
  if (!p) {
    set_not_initialized();
    return SmartPtr<Object>();
  }
  SmartPtr<Proxy> proxy(new Proxy(SmartPtr<VirtualMachineStub>(this), host, port, tls, vmname, timeout,
                                  std::move(on_open), std::move(on_close)));
  // The object id in the key keeps proxies to the same target apart, so a second boot opens its
  // own connection. Host "h", port 80, name "a" and id 31 give "h:80:a:1f".
  const std::string full = qel_string_format(1024, "%s:%hu:%s:%x", host.c_str(), port, vmname.c_str(),
                                             static_cast<unsigned>(proxy->__get_oid()));
  // destroy looks the entry up by full_name(), so the proxy must carry the very string it is
  // registered under.
  proxy->set_fullname(full);
  return SmartPtr<Object>(p->boot_vm(full, false, [proxy] { return SmartPtr<Machine>(proxy.get()); }).get());
}

SmartPtr<Object> VirtualMachineStub::get_vm(const std::string& name) {
  auto p = pimpl_ptr();
  if (!p) {
    set_not_initialized();
    return SmartPtr<Object>();
  }
  return SmartPtr<Object>(p->get_vm(name).get());
}

void VirtualMachineStub::destroy(const SmartPtr<Object>& vm) {
  auto p = pimpl_ptr();
  if (p) p->destroy(vm);
}

int VirtualMachineStub::rpc_call_dblock(const SmartPtr<Object>& obj, long code, const std::string& method,
                                        RefBlock&& body, int timeout, const ReplyFn& reply) {
  SmartPtr<Machine> vm = SmartPtr<Machine>::__dynamic_cast(obj);
  if (!vm) return QVM_ERR_INVALID_OP;
  // The call runs after this method may have returned, so the queued function owns the body. It is
  // mutable because call_dblock takes the body by non-const reference.
  RefBlock moved(std::move(body));
  return vm->delegate(false, "rpc_call_dblock", [vm, code, method, moved = std::move(moved), timeout, reply]() mutable {
    const int ret = vm->call_dblock(code, method, moved, timeout, reply);
    // A refused call is answered here, with the code as its result. A machine that returns a
    // negative value must therefore not have called reply itself, or the caller hears twice.
    if (ret < 0) {
      QLG_LOG(4, kFile, __LINE__, "rpc_call_dblock failed, ret=0x%x\n", static_cast<unsigned>(ret));
      if (reply) reply(ret, RefBlock());
    }
  });
}

int VirtualMachineStub::listen(const char* host, uint16_t port) {
  auto p = pimpl_ptr();
  if (!p) return -1;
  // The empty prefix lets every method name through, and a null or empty host binds loopback only.
  // The registry holds the servant once start() succeeds, so it outlives this pointer.
  SmartPtr<RpcServantRemote> servant(new RpcServantRemote(this, std::string(), host, port, false, nullptr, nullptr));
  const int64_t ret = servant->start();
  if (ret < 0) return static_cast<int>(ret);
  const uint16_t def = p->default_listen_port_once(servant->listen_port());
  QLG_WRITE(0, kFile, __LINE__, "default listen port", def, servant->listen_port());
  // Never negative: the low 31 bits of the object id.
  return static_cast<int>(ret & 0x7FFFFFFF);
}

int VirtualMachineStub::listenPipe(const char* path) {
  auto p = pimpl_ptr();
  if (!p) return -1;
  SmartPtr<RpcServantPipe> servant(new RpcServantPipe(this, std::string(), path));
  const int64_t ret = servant->start();
  if (ret < 0) return static_cast<int>(ret);
  // Masked as in listen: an id of 0x80000005 comes back as 5, not as a negative int that reads as
  // a failure.
  return static_cast<int>(ret & 0x7FFFFFFF);
}

int VirtualMachineStub::listenSchema(const char* schema) {
  if (!pimpl_ptr() || !schema) return -1;
  const std::string s(schema);
  if (start_with(s, "tcp://")) {
    const std::string rest = s.substr(6);
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos) return QEL_ERR_INVALID;
    const std::string host = rest.substr(0, colon);
    const std::string port_text = rest.substr(colon + 1);
    // strtol alone would accept a sign, leading blanks or trailing text. Five digits at most also
    // keep the value at or below 99999, so only the range check is left.
    if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos)
      return QEL_ERR_INVALID;
    const long port = strtol(port_text.c_str(), nullptr, 10);
    if (port > 65535) return QEL_ERR_INVALID;
    return listen(host.c_str(), static_cast<uint16_t>(port));
  }
  if (start_with(s, "pipe://")) {
    // The name stays one entry of /tmp.
    const std::string name = s.substr(7);
    if (name.empty() || name.find('/') != std::string::npos) return QEL_ERR_INVALID;
    return listenPipe(("/tmp/" + name).c_str());
  }
  QLG_WRITE(4, kFile, __LINE__, "listenSchema: unknown scheme", s);
  return QEL_ERR_INVALID;
}

void VirtualMachineStub::stopAllServants() {
  auto p = pimpl_ptr();
  if (p) p->stop_all_rpc_serves();
}

void VirtualMachineStub::setTlsSetting(const QvmTlsSetting& setting) {
  // Connections copy the setting while they are being built, so a change reaches later connections
  // and not those already open.
  Guard<Mutex> guard(tls_lock_);
  tls_ = setting;
}

QvmTlsSetting VirtualMachineStub::tlsSetting() {
  Guard<Mutex> guard(tls_lock_);
  return tls_;
}

}  // namespace qvm
}  // namespace qel
