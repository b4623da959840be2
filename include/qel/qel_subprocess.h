// Process hosting: qel::Process, one hosted service (VM) of a VM host as a child process and the
// host end of its local socket; qel::SubProcess, the child's link to its host's socket; and
// qel::SubProcessHost, the "vmhost" machine that keeps a daemon's VMs running and serves the VM
// commands.
//
// Threads: every libuv handle (the child's process handle, the listener, the sockets) belongs to
// the host reactor's loop, and so does every host table: every host operation, the machine's
// start, stop and commands included, runs on the host reactor's thread (a call made elsewhere is
// posted there and waited for; while the loop is stopped it runs in place, the calling thread
// driving the stopped loop meanwhile). A reactor let go while children it hosts still run ends
// and reaps them as it is released: SIGTERM to every one first, then SIGKILL to those still
// running 3 s later. No locks.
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
#include "qel/qvm.h"

namespace qel {

class SubProcessHost;

// "/tmp/" + name: the local socket of a VM's parent/child link.
std::string _toPipeName(const std::string& name);

// One hosted VM: its record, the child process that runs it and the host end of its socket (a
// qdp stream whose transport is the accepted qel::Pipe). Owned by the host's tables through
// SmartPtr; a spawned child's libuv handle holds one more reference until the handle closed.
// When the reactor is released with that handle open, the child is ended with the loop's other
// hosted children (SIGTERM, SIGKILL 3 s later) and reaped on the releasing thread, its exit
// recorded once, and the handle closed.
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

  // host: not owned; gives the reactor and the VM table. A host that goes first cuts the process
  // loose (as detachHost), whoever made it. Made with a host, the construction and the
  // destruction each run once on the host reactor's loop (waited for off its thread). onexit:
  // called with the exit code on the reactor thread once a spawned child's handle closed.
  Process(SubProcessHost* host, const ProcessInfo& info, bool inherit, std::function<void(int)> onexit);
  virtual ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts or attaches the child: 0 when nothing needs doing (external program, socket already
  // connected); attach when pid still runs this VM (its marker matches); else spawns it. Spawn
  // results: 0, -1 (no vmguid or exepath, marker not written), -22 (an unusable vmguid, or an
  // environment entry whose name is empty or holds "=" or a NUL), 0x8101000B while the earlier
  // child's handle is still active or closing, the listener's or libuv's negative code. A
  // spawned child gets the host's environment with the record's entries and QEL_VMHOST_PID, the
  // host's process id.
  int startProcess();
  // Signals the child (0 means SIGTERM): through the handle while a child this host spawned is
  // not reaped (even once a stop on request recorded pid 0), else with kill(2). -1 when there is
  // no such child and pid is 0, or there is no host; else the call's result.
  int kill(int signal);
  // Reactor thread, as the record's other fields.
  uint32_t pid() const;
  // True while the child's socket is connected. Reactor thread.
  bool isRunning() const;
  // Cuts the process loose from its host: the socket listener closes and later starts, kills and
  // stores fail with -1 (the exit function stays; it must check that its host still lives).
  // Reactor thread.
  void detachHost();
  // The host, null once detached.
  SubProcessHost* host() const;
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
  // The host end of the parent/child protocol: requests 64, 66, 68, 70 and 72 are answered, any
  // other id goes to the host's oncommand hook or is logged at level 2. 0, but for request 68
  // the result of sending its answer. Reactor thread.
  int on_packet(const qdp::qdp_head& head, const RefBlock& body, const RefBlock& whole, const Any& ctx) override;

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

// The "vmhost" machine: a daemon's hosted services (VMs) as child processes, keyed by vmname.
// Restores them at start from the VM table and the auto-create list, starts them with their
// delay, restarts them on exit unless stopped on request, serves the VM commands through
// call_dblock, watches programs that registered themselves on a child's socket and forwards the
// process's warning and error log lines to the local Storm broker.
// Threads: every operation below runs on the host reactor's thread (posted there and waited for
// when called elsewhere, in place while the loop is stopped); the tables are that thread's alone.
class SubProcessHost : public qvm::Machine {
 public:
  // The host settings.
  struct HostContext {
    std::string dbfile = "subvm.db";   // database file of the VM table
    std::string tablename = "subvm0";  // name of the VM table
    bool inheritstdio = false;         // children write to the host's stdout and stderr
    // Vets every process made at start; a negative result drops it and deletes its row.
    std::function<int(const SmartPtr<Process>&)> onrestore;
    std::function<void(const SmartPtr<Process>&)> onconnect;     // a child's socket opened
    std::function<void(const SmartPtr<Process>&)> ondisconnect;  // a child's socket closed
    // Requests of ids the parent/child protocol does not know: nothing is sent for them.
    std::function<void(const SmartPtr<Process>&, const qdp::qdp_head&, const RefBlock&, const Any&)> oncommand;
    std::string hostvmname = "VMHost";  // the machine's name; source of forwarded log lines
    // Address of the daemon's remote-call listener and broker. Loopback by default: a remote
    // caller can spawn processes with arguments and environment of its choice.
    std::string listenaddr = "127.0.0.1";
    uint16_t listenport = 65535;  // 65535: no remote-call listener
    uint16_t stormport = 65535;   // 65535: no broker, no Storm client
    std::string rootdir = ".";
    std::string hosttopic;  // set by start when there is a broker
    uint32_t hostvalue = 262144;
  };

  // The machine named hostvmname on stub (null: a host whose commands are only called directly).
  // Sweeps the markers of processes that no longer exist.
  SubProcessHost(const SmartPtr<qvm::VirtualMachineStub>& stub, const SmartPtr<Reactor>& reactor,
                 const HostContext& context);
  // Signals (SIGTERM) every managed child that is still this VM's own process; sends no "QUIT".
  // Cuts every process made with the host loose (Process::detachHost), the program's own too.
  virtual ~SubProcessHost();
  SubProcessHost(const SubProcessHost&) = delete;
  SubProcessHost& operator=(const SubProcessHost&) = delete;

  // Connects the Storm client, restores and starts the VMs, arms the 1000 ms check. The stale
  // sockets of the table's VMs (left by a run that was killed) are removed first. 0.
  int start() override;
  // "QUIT" to every managed child, 200 ms, then SIGTERM to those still running (a watched
  // external program the host restarted included; a child the host spawned and has not reaped
  // whatever its marker reads, or the pid its row records: one that "stopVM" left running when
  // it ignored SIGTERM is ended like the others). The 200 ms are waited in full on the calling
  // thread, signals notwithstanding; off the reactor thread its loop goes on serving meanwhile.
  // Commands held behind a command's grace are answered 0x8101000A; a command in its grace ends
  // first. Each signalled child's row records the stop (pid 0, the end time,
  // the status without the running bit, so a VM not stopped on request starts again at the next
  // start); its exit, which comes later, stores nothing. The tables stay. The children's sockets
  // close, the log forwarding ends and the VM table's file is closed, checkpointed, with no
  // write-ahead log left beside it (the next start opens it again).
  // Returns once every child of the host has ended and been reaped and its handle has closed, so
  // that the program has its SIGCHLD setting back as soon as the reactor has no other hosted
  // child: a child still running 3 s after SIGTERM gets SIGKILL. The wait happens on the calling
  // thread while the loop runs elsewhere; on a stopped loop the calling thread runs it in place
  // for each look. On the reactor thread the children are reaped there, the loop waiting, and
  // their handles finish closing at the end of the loop's current pass.
  void stop() override;
  // The VM commands: "listVM", "newVM", "uploadVM", "startVM", "stopVM", "restartVM",
  // "deleteVM", "announceVM", "deannounceVM". -1 (no reply) for another method; else reply is
  // called once, on the reactor thread. "stopVM", "restartVM" and "deleteVM" of a VM whose child
  // runs send "QUIT" and answer after a grace of 200 ms (a timer: the loop goes on serving), then
  // SIGTERM: they return 0 at once, and a failure after the grace is only answered. Commands that
  // come during a grace are held (0 returned) and run in order after it; those still held when
  // the host stops or goes are answered 0x8101000A. Every other command, and these when there is
  // no child to end, is answered before the return. On a stopped loop the calling thread drives
  // it through the grace (one begun before the loop stopped included): the command, and one held
  // behind a grace, is answered before the return.
  int call_dblock(long code, const std::string& method, RefBlock& body, int timeout,
                  const qvm::ReplyFn& reply) override;

  // Adds or replaces the auto-create entry of vm.vmname; used by the next start. 0.
  int addAutoCreateProcess(const qdp_base::qvm_t& vm);
  // A new process for vm (not yet managed): the host's executable, a new vmguid when vm has
  // none, the Storm topic "QEL.Subprocess." + vmname + "." + vmguid.
  SmartPtr<Process> createSubProcess(const qdp_base::qvm_t& vm, bool inherit, RefBlock upload);
  // Manages and starts (or delays) the process: -1 when another process holds its name, else the
  // start result or 0 when delayed.
  int invoke(const SmartPtr<Process>& process);
  // -1 not managed, -2 stopping failed (still managed), else stopped, row deleted, removed: 0.
  // A running child gets "QUIT", then SIGTERM 200 ms later, waited in full on the calling thread
  // (off the reactor thread, the loop goes on serving).
  int stopSubProcess(const std::string& vmname);
  // -1 when not managed, else 0 with the process.
  int querySubProcess(const std::string& vmname, SmartPtr<Process>& process);
  // The managed processes. REQUIRES: called on the reactor thread.
  const std::map<std::string, SmartPtr<Process>>& queryAllSubProcess() const;
  // Starts the delayed VMs whose delay has passed (restarts of external programs included).
  void checkDelayedStart();

  const SmartPtr<Reactor>& reactor_ptr() const;
  const HostContext& context() const;

  class Impl;
  Impl* impl() const { return impl_; }

 private:
  Impl* impl_;
};

// A program's link, as a child, to its VM host's socket "/tmp/" + name: a qel::Pipe with a qdp
// stream on top. Callbacks run on the link's reactor thread; connectProcess and close post
// themselves there. The link never reconnects by itself. It names its reactor as the owner of a
// handle does (a qel::LoopRef): a reactor the program let go is released even while the link is
// open; the release closes the pipe (the stream hears its close, the closed callback runs once)
// and later calls are refused (-1).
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
