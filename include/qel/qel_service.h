// qel::Service: the skeleton of a program built on the framework. A program derives from it, makes
// one instance, sets its host settings and machine types, calls VirtualMachineStub::initStub with
// the service as reactor, and returns main(argc, argv) from its own entry point. main reads the
// command line and runs one role on the service's reactor, whose loop runs on the calling thread:
//   daemon ("daemon", "console"): boots the "vmhost" and "stormhost" machines and listens for
//     remote calls;
//   worker ("work"): a daemon's child (--vmguid), which asks its parent over a local socket for its
//     machine; a stand-alone named worker (--vmname), which boots its machine from the command
//     line; or an interactive worker (neither), driven by commands on standard input.
//
// Threads: main, both role runners, every hook, the terminal reader, the signal watchers, the
// timer and the parent link run on the thread that called main (the reactor thread). Machines
// booted by the roles run on the scheduler's workers. Nothing here is locked.
#pragma once

#include <stdint.h>

#include <string>

#include "qel/qdp_base.h"
#include "qel/qdp_storm_vm.h"
#include "qel/qel_dblock.h"
#include "qel/qel_handler.h"
#include "qel/qel_reactor.h"
#include "qel/qel_smartptr.h"
#include "qel/qel_subprocess.h"
#include "qel/qel_timer.h"

namespace qel {

// What the command line gave a service.
struct AppOptions {
  qdp_base::qvm_t vm;        // the worker's descriptor: vmtype, vmname, vmpath, vmguid, vmport, args
  std::string mode;          // "daemon" or "work"; empty before a subcommand was parsed
  std::string pidfile;       // written by the daemon role when not empty
  std::string logsuffix;     // stored for the program only
  std::string configpath;    // stored for the program only
  std::string helptarget;    // the subcommand "help" was asked about
};

class Service : public Reactor {
 public:
  // The standard-input reader of an interactive worker.
  class ServiceStdInput;
  // The worker's end of its parent link.
  class SubProcessStream;

  // name: the reactor's name and the program name the command line shows. Makes this service the
  // process's instance and its qel::Reactor singleton.
  explicit Service(const char* name);
  // Clears the process's instance.
  virtual ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The current service, or null. Any thread.
  static Service* instance();

  bool isDaemonProcess() const { return options_.mode == "daemon"; }
  bool isWorkProcess() const { return options_.mode == "work"; }

  // Reads the command line and runs the chosen role; the process's exit code. No arguments or the
  // subcommand "help" print help and end the process with 0; a parse error (or -h) returns the
  // parser's exit code after its messages. REQUIRES: called once, on the thread that will own the
  // reactor.
  int main(int& argc, const char** argv);
  // The daemon role: writes the PID file when one is set, runs the loop, then onDaemonStop.
  // 0 after the loop ended; 1 when it could not start.
  int runPosixDaemon(int argc, const char** argv);
  // The worker role: runs the loop, then onWorkerStop decides (true 0, false 1); a loop that could
  // not start or an exception gives 1. Removes this process's marker at the end, and the
  // parent's socket "/tmp/" + vmguid when nothing listens on it any more.
  int runWorkerProcess();

  // Starts the 1000 ms timer, then the role: onDaemonStart, or for a worker its terminal and
  // signals (interactive) or its marker and parent-death signal, then onWorkerStart. -1 (the loop
  // does not run) for a mode that is neither role or a marker that cannot be written. A child of a
  // daemon (--vmguid) whose parent is no longer the process named by QEL_VMHOST_PID (which a
  // host sets for its children; without it the parent at load) ends at once by SIGKILL, after
  // removing its marker and the host's socket when nothing listens on it.
  int onReactorStart() override;
  // Releases the timer, the terminal and the signal watchers.
  void onReactorStop() override;
  // Every 1000 ms: the host's delayed starts (daemon) or a new parent link when none is held
  // (worker).
  virtual void onTimer();
  // A command read from standard input, blanks and line ends stripped: "x" stops the reactor, "o"
  // prints the statistics, anything else is ignored.
  virtual void onStdinCommand(std::string cmd);
  // Registers "vmhost" and "stormhost" (once per process), boots the host, the broker unless
  // stormport is 65535 (no broker), and listens on listenaddr:listenport unless listenport is
  // 65535. False on the first failure (logged).
  virtual bool onDaemonStart();
  // After the daemon's loop ended, on its thread: stops and drops the host machine, and stops the
  // broker (its listener and connections close).
  virtual void onDaemonStop();
  // A child connects to its parent; any other worker boots its machine from the command line.
  virtual bool onWorkerStart();
  // Called after a worker's loop ended: true for a clean exit (code 0).
  virtual bool onWorkerStop() = 0;
  // Logs the object counters and the block pool's size classes ("stat:" lines, level 2).
  virtual void printServiceStatus();
  // Cancels the timer, stops the host machine and the reactor. True.
  virtual bool shutdownDaemonAndWorker();
  // SIGHUP, SIGINT or SIGTERM of an interactive worker: shutdownDaemonAndWorker.
  virtual void onSignal(int signum);

  // Opens the parent link to the local socket "/tmp/" + vmguid. 0 when the attempt started; a
  // negative result drops the link (the timer tries again). first: the attempt of onWorkerStart
  // (changes nothing).
  int connectToFatherProcess(bool first);
  // Stores vm as the descriptor and, once per process when vmname and vmguid are set, listens on
  // vmaddr ("" means loopback) at vmport unless it is 65535, reports a port chosen for vmport 0 to
  // the parent (66) and boots the machine. The listen result, or 0 without a listener.
  int startVMFromFather(qdp_base::qvm_t vm, RefBlock upload);
  // Stores vm as the descriptor and reports it to the parent (66) when a link is held.
  void updateVMStatus(const qdp_base::qvm_t& vm);

  AppOptions& options() { return options_; }
  // The host settings; a program sets them before main. The service reads hostvmname, listenaddr,
  // listenport and stormport and hands a copy to the host machine.
  SubProcessHost::HostContext& hostContext() { return host_context_; }
  // argv[0], stored by main.
  const std::string& programPath() const { return program_path_; }
  const SmartPtr<SubProcessHost>& hostMachine() const { return host_vm_; }
  const SmartPtr<qdp::StormVM>& stormMachine() const { return storm_vm_; }
  const SmartPtr<SubProcess>& parentLink() const { return parent_; }
  const SmartPtr<Object>& workerMachine() const { return sub_vm_; }

 private:
  friend class SubProcessStream;

  // Sends request 66 with the descriptor when the parent link's stream is a qdp stream.
  void reportToParent(const qdp_base::qvm_t& vm);

  AppOptions options_;
  std::string program_path_;
  SmartPtr<Tty> tty_;                         // interactive worker: standard input
  SmartPtr<ServiceStdInput> stdin_reader_;    // above tty_
  SmartPtr<Signal> signals_[3];               // interactive worker: SIGHUP, SIGINT, SIGTERM
  SmartPtr<Timer> timer_;                     // 1000 ms, from onReactorStart
  SmartPtr<SubProcessHost> host_vm_;          // daemon: the "vmhost" machine
  SmartPtr<qdp::StormVM> storm_vm_;           // daemon: the "stormhost" machine
  SubProcessHost::HostContext host_context_;
  SmartPtr<SubProcess> parent_;               // worker: the link to the parent's socket
  SmartPtr<Object> sub_vm_;                   // worker: its own machine
};

}  // namespace qel
