// Process hosting: qel::Process, one hosted service (VM) of a VM host as a child process and the
// host end of its local socket; qel::SubProcess, the child's link to its host's socket; and the
// host's settings and tables as far as the processes use them (qel::SubProcessHost).
//
// Threads: every libuv handle (the child's process handle, the listener, the sockets) belongs to
// the host reactor's loop, so starting, signalling through the handle and every socket and exit
// event run on that reactor's thread; a call made elsewhere is posted there and waited for.
// Records and tables are not locked: one thread at a time, in practice the reactor's.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qel/qdp_base.h"
#include "qel/qdp_stream.h"
#include "qel/qel_dblock.h"
#include "qel/qel_handler.h"
#include "qel/qel_reactor.h"
#include "qel/qel_smartptr.h"

namespace qel {

class SubProcessHost;

// "/tmp/" + name: the local socket of a VM's parent/child link.
std::string _toPipeName(const std::string& name);

// One hosted VM: its record, the child process that runs it and the host end of its socket (a
// qdp stream whose transport is the accepted qel::Pipe). Owned by the host's tables through
// SmartPtr; a spawned child's libuv handle holds one more reference until the handle closed.
// All operations on the host reactor's thread (startProcess and kill post themselves there).
class Process : public qdp::qdp_stream {
 public:
  // One VM record: the descriptor plus what the host keeps about the child.
  struct ProcessInfo : public qdp_base::qvm_t {
    std::string exepath;  // empty or missing at spawn: the host program's own executable
    uint32_t delayed = 0;  // seconds to wait after endtime before a start
    uint32_t pid = 0;      // 0: no child
    int64_t starttime = 0;  // qel_timestamp_now of the last spawn or registration
    int64_t endtime = 0;    // qel_timestamp_now of the last exit or stop
    RefBlock upload;        // sent to the child with its configuration; not stored
    std::string extra;
    int32_t exitcode = 0;  // of the last exit; not stored
    uint32_t autoadd = 0;  // 0 requested or restored, 1 auto-create list, 2/3 external program
  };

  // vmstatus bits: 1 stopped on request (survives an exit), 2 the child runs.
  static const uint32_t kStoppedVmStatusPersistMask = 1;
  static const uint32_t kRunningVmStatus = 2;
  // Keeps only the bits that survive an exit.
  static void clearStoppedVmStatus(ProcessInfo& info) { info.vmstatus &= kStoppedVmStatusPersistMask; }

  // host: not owned, must outlive the process; gives the reactor and the VM table. onexit: called
  // with the exit code on the reactor thread once a spawned child's handle closed.
  Process(SubProcessHost* host, const ProcessInfo& info, bool inherit, std::function<void(int)> onexit);
  virtual ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts or attaches the child: 0 when nothing needs doing (external program, socket already
  // connected); attach when pid still runs this VM (its marker matches); else spawns it. Spawn
  // results: 0, -1 (no vmguid or exepath, marker not written), -22 (an unusable vmguid, or an
  // environment entry whose name is empty or holds "=" or a NUL), 0x8101000B while the earlier
  // child's handle is still active or closing, the listener's or libuv's negative code.
  int startProcess();
  // Signals the child (0 means SIGTERM): through the handle when this host spawned it, else with
  // kill(2). -1 when pid is 0 or there is no host; else the call's result.
  int kill(int signal);
  // Reactor thread, as the record's other fields.
  uint32_t pid() const;
  // True while the child's socket is connected. Reactor thread.
  bool isRunning() const;
  const ProcessInfo& processInfo() const;
  ProcessInfo& processInfo();
  void setContextPtr(const SmartPtr<Object>& context);
  const SmartPtr<Object>& getContextPtr() const;
  // Stores the record in the host's VM table (not forced): its result, -1 without a host.
  int upsert();

  // True when pid is a live thread-group leader whose executable's base name begins with name,
  // ignoring ASCII case. Every outcome is logged at level 2.
  static bool isProcessExists(uint64_t pid, const std::string& name);

  // A child connected: refused (closed before any packet) when its uid is neither ours nor 0;
  // else marked connected, status bit 2 set and stored, the host's onconnect called.
  void on_open(bool passive, const _qel_sockaddr_t& remote) override;
  // The child's socket closed: pending requests fail, the stream below is unlinked, the status
  // keeps bit 1 (for VMs this host starts) and is stored, the host's ondisconnect called.
  void on_close() override;

  class Impl;

 private:
  Impl* impl_;
};

// True when pid runs executable exe_name (Process::isProcessExists) and its marker names vmname
// with the current start ticks; with repair a live process whose marker does not match gets it
// written anew and the result is a fresh match.
bool _isSubProcessExists(uint64_t pid, const std::string& exe_name, const std::string& vmname, bool repair);

namespace process_detail {

// Environment names are compared as given.
std::string canonicalEnvName(const std::string& name);
// The child's environment: the host's own with each override replacing or adding its entry,
// "name=value" strings sorted byte-wise by name, and pointers to them ending in null. No
// overrides: 0 with both outputs empty (the child inherits). -22 for a name that is empty or
// holds "=" or a NUL; uv_os_environ's error.
int buildProcessEnvironment(const std::vector<qdp_base::nspair_t>& overrides, std::vector<std::string>& strings,
                            std::vector<char*>& pointers);
// -22 for a null acceptor or path; else the listen result, the acceptor being closed and cleared
// when it failed. Reactor thread.
int listenPipeOrReset(SmartPtr<PipeAcceptor>& acceptor, const char* path);
// A vmguid usable as a socket name: 1 to 100 characters of [A-Za-z0-9._-], not "." or "..".
bool isValidVmGuid(const std::string& vmguid);

}  // namespace process_detail

// The host of the VMs: its reactor, its settings and its VM table, as the processes use them.
// Tables and settings are read and changed on the reactor thread.
class SubProcessHost : public Object {
 public:
  // The host settings.
  struct HostContext {
    std::string dbfile = "subvm.db";   // database file of the VM table
    std::string tablename = "subvm0";  // name of the VM table
    bool inheritstdio = false;         // children write to the host's stdout and stderr
    std::function<int(const SmartPtr<Process>&)> onrestore;
    std::function<void(const SmartPtr<Process>&)> onconnect;
    std::function<void(const SmartPtr<Process>&)> ondisconnect;
    std::function<void(const SmartPtr<Process>&, const qdp::qdp_head&, const RefBlock&, const Any&)> oncommand;
    std::string hostvmname = "VMHost";
    std::string listenaddr = "0.0.0.0";
    uint16_t listenport = 65535;
    uint16_t stormport = 65535;  // 65535: none
    std::string rootdir = ".";
    std::string hosttopic;
    uint32_t hostvalue = 262144;
  };

  // Sweeps the markers of processes that no longer exist.
  SubProcessHost(const SmartPtr<Reactor>& reactor, const HostContext& context);
  virtual ~SubProcessHost();
  SubProcessHost(const SubProcessHost&) = delete;
  SubProcessHost& operator=(const SubProcessHost&) = delete;

  const SmartPtr<Reactor>& reactor_ptr() const;
  const HostContext& context() const;

  class Impl;
  Impl* impl() const { return impl_; }

 private:
  Impl* impl_;
};

// A program's link, as a child, to its VM host's socket "/tmp/" + name: a qel::Pipe with a qdp
// stream on top. Callbacks run on the link's reactor thread; connectProcess and close post
// themselves there. The link never reconnects by itself.
class SubProcess : virtual public Object {
 public:
  using OpenedFn = std::function<void(SubProcess*)>;
  using ClosedFn = std::function<void(SubProcess*)>;
  // head, the whole packet as received (head included) and the request's context.
  using PacketFn = std::function<void(SubProcess*, const qdp::qdp_head&, const RefBlock&, const Any&)>;

  explicit SubProcess(const SmartPtr<Reactor>& reactor);
  virtual ~SubProcess();
  SubProcess(const SubProcess&) = delete;
  SubProcess& operator=(const SubProcess&) = delete;

  // Connects a new stream reporting through the callbacks. A pipe of an earlier connect is closed
  // first. 0 when the attempt started, else the connector's negative result. A listening end
  // whose uid is neither ours nor 0 is closed before any packet (the closed callback follows).
  int connectProcess(const std::string& name, OpenedFn opened, ClosedFn closed, PacketFn packet);
  // The same with a stream of the caller's.
  int connectProcess(const std::string& name, const SmartPtr<IStream>& stream);
  // Closes the current pipe and forgets it; nothing without one.
  void close();
  // The stream above the current pipe; null without a pipe.
  SmartPtr<IStream> getStreamPtr() const;

  class Impl;

 private:
  Impl* impl_;
};

}  // namespace qel
