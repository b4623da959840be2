// The VM host's private side: its tables, the VM table on the qdb facade (SQLite file database,
// type 1) with the record's row binding and its JSON texts, the start and restart decisions, the
// VM commands and the watched external programs. Reactor thread; no locks.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "libqel/core/qel_reactor_internal.h"
#include "qel/qdb_rdb.h"
#include "qel/qdp_storm.h"
#include "qel/qel_log.h"
#include "qel/qel_subprocess.h"
#include "qel/qel_timer.h"

namespace qel {

namespace process_detail {

inline bool onReactorThread(const SmartPtr<Reactor>& reactor) {
  return reactor && reactor->thread_id() == static_cast<unsigned long>(qel_thread_id());
}

// Runs f on the reactor's loop (reactor_detail::runOnLoop): at once on the reactor thread, as a
// waited task while the loop runs elsewhere (however many tasks wait), in place while it is
// stopped (the one-shot timers f armed have fired and the close callbacks of what f closed have
// run when it returns). f's result, or the run's negative code (-1 without a reactor, or once the
// reactor was released). name is kept for the callers' reading.
template <class F>
int runOnReactor(const SmartPtr<Reactor>& reactor, const char* name, F f) {
  (void)name;
  if (!reactor) return -1;
  int result = -1;
  const int ret = reactor_detail::runOnLoop(*reactor, [&result, &f]() { result = f(); });
  return ret < 0 ? ret : result;
}

// Between the "QUIT" a stop sends and its SIGTERM: the child's time to end on its own.
constexpr int kStopGraceMs = 200;
// Waits the whole kStopGraceMs on the calling thread, however many signals arrive meanwhile.
// For a stop whose caller waits for its end; a command's grace is a timer on the loop.
void sleepStopGrace();

// How long a hosted child is given to end after SIGTERM when its hosting ends (the host's stop,
// its reactor's release) before it gets SIGKILL.
constexpr int kChildEndGraceMs = 3000;

// Waits on the calling thread for pid, a child of this process that was sent SIGTERM and that no
// libuv handle waits for any more, to end: SIGKILL once qel_tick() reaches kill_at (children
// signalled together share one kill_at, so that their graces run at once); then reaps it. Its
// exit code (128 + the signal that ended it); -1 when pid is no child of this process.
int reapChild(pid_t pid, uint64_t kill_at);

// Where the child a process spawned stands, as the host's stop waits for it.
enum class ChildState {
  kNone,     // no spawned child, its handle closed
  kRunning,  // the child runs
  kClosing,  // the child was reaped; its handle's close callback has not run yet
};
// Collects the exit of the child the process spawned when it has ended and its reactor has not
// seen it yet (its exit path runs here as libuv's exit callback runs it: the record, then the
// handle's close); then where the child stands. Reactor thread.
ChildState collectChildExit(Process& process);

// A program the host restarted for a watched external process (its libuv handle); defined with
// the host. Reactor thread.
struct ExternalChild;

// The environment variable through which a host gives each child it spawns its own process id:
// the child checks that its parent is still that process around asking for the parent-death
// signal, so that a host which died before the child got that far takes the child along.
extern const char kHostPidEnv[];

// The process id of the child the process spawned while it is not reaped (a stop on request
// has already set the record's pid to 0), else the record's.
uint32_t childPid(const Process& process);

// Sends signal to the child the process spawned while it is not reaped, whether or not the
// process is still with a host: 0, a negative code from the kill, or -1 without such a child.
// Reactor thread.
int signalChild(Process& process, int signal);

// Closes the listener on the process's socket path (the socket file goes with it); the next
// start makes a new one. Reactor thread.
void closeListener(Process& process);
// True while the process holds a child it spawned and whose exit it has not seen yet: that child
// is the host's own whatever its marker reads (the child rewrites the marker as it starts), and
// its pid cannot belong to another program until it is reaped. Reactor thread.
bool ownsUnreapedChild(const Process& process);
// Reaps pid, a child of this process that was sent SIGTERM and whose libuv handle is closed (libuv
// no longer waits for it, so it would stay a zombie): it is looked for on the reactor thread until
// it has ended, and gets SIGKILL when it has not within a second. Where the reactor cannot look
// again, the child is killed and waited for at once. Its pid cannot be reused before it is reaped,
// so no other process is signalled. Reactor thread.
void reapAbandonedChild(Reactor* reactor, pid_t pid);

// SIGCHLD belongs to libuv while a child the library spawned has an open handle on any reactor:
// libuv puts in its own handler at a loop's first spawn, and sets SIG_DFL once the last child
// watcher of the process has stopped, as the last such handle closes. A hold is taken before each
// spawn and given back once the spawn's handle has closed (or when its holder ends): the first
// hold of the process saves the program's disposition, and the give-back that leaves none puts
// it back where libuv left the default. Any thread; the count and the saved disposition are
// process-wide, under one lock. One owner per hold.
class SigchldHold {
 public:
  SigchldHold() = default;
  ~SigchldHold() { giveBack(); }
  SigchldHold(const SigchldHold&) = delete;
  SigchldHold& operator=(const SigchldHold&) = delete;

  // REQUIRES: before the spawn. Nothing when held already.
  void take();
  // Nothing when not held.
  void giveBack();

 private:
  bool held_ = false;
};

// A VM name that can name a row, a marker and a home directory: not empty, not "." or "..",
// without "/" or control characters.
bool isValidVmName(const std::string& vmname);
// Copies an auto-create entry's vmtype, vmaddr, vmport, vmpath and env onto a restored row.
void applyAutoProcessConfiguration(Process::ProcessInfo& row, const qdp_base::qvm_t& entry);

}  // namespace process_detail

// Binds a record's 20 values in column order (args and env as JSON texts); the JSON writer throws
// on a string that is not valid UTF-8, which Connection::execute turns into "sql error".
qdb::Statement& operator<<(qdb::Statement& stmt, const Process::ProcessInfo& info);
// Reads the 20 values in the same order; args and env are parsed from their JSON texts.
qdb::Statement& operator>>(qdb::Statement& stmt, Process::ProcessInfo& info);

// Compact JSON array of the strings, in order.
std::string _serializeArgs(const std::vector<std::string>& args);
// Empty, not JSON or not an array: empty; a non-string element logs "Parse args json failed:%s".
std::vector<std::string> _parseArgs(const std::string& text);
// Compact JSON object, names sorted; of two entries of one name the later value wins.
std::string _serializeEnv(const std::vector<qdp_base::nspair_t>& env);
// Empty, not JSON or not an object: no entries; a non-string value logs "Parse env json
// failed:%s"; else one pair per member in name order.
std::vector<qdp_base::nspair_t> _parseEnv(const std::string& text);

class SubProcessHost::Impl {
 public:
  // A VM another host announced: its descriptor and the qel_tick of the last announcement.
  struct AnnouncedEntry {
    qdp_base::qvm_t vm;
    uint64_t tick = 0;
  };

  Impl(SubProcessHost* host, const SmartPtr<Reactor>& reactor, const HostContext& context);
  ~Impl();

  // ---- the VM table ----
  // Opens "<dbfile>?PRAGMA synchronous=NORMAL;PRAGMA journal_mode=WAL" and makes the table: -1
  // when no database was made, else _createVMTable's result.
  int _createDatabase();
  // Creates the table; a table without the vmstatus column gains it. -1 without a connection.
  int _createVMTable();
  // Every row into rows: 0 or a negative result (rows read before stay). -1 without a connection.
  int _instanceQueryAll(std::vector<Process::ProcessInfo>& rows);
  // Stores one record. Not forced, a record with status bit 1 (stopped on request) is not
  // written: 0. -1 without a connection; a failed store logs and returns its result.
  int _instanceUpsert(const Process::ProcessInfo& info, bool force);
  // Deletes the row of vmname; -1 without a connection.
  int _instanceDelete(const std::string& vmname);

  std::string _createSql() const;
  std::string _probeVMStatusColumnSql() const;
  std::string _addVMStatusColumnSql() const;
  std::string _queryAllSql() const;
  std::string _upsertSql() const;
  std::string _deleteSql() const;

  // ---- the host ----
  int start();
  // The host's stop in two steps around a grace of kStopGraceMs: stop sends "QUIT" to every
  // managed child and answers the held commands QEL_ERR_CLOSED; finishStop ends a command still
  // in its grace (its own grace began earlier), sends SIGTERM to the children still running,
  // records their stop and closes the sockets and the table.
  void stop();
  void finishStop();
  // After stop: waits until every child of the host (the VMs' and the restarted external
  // programs') has ended and been reaped and its handle has closed, SIGKILL going to those still
  // running after kChildEndGraceMs. Off the reactor thread the wait happens on the calling thread
  // and the loop runs meanwhile (or, stopped, is run in place for each look); on the reactor
  // thread the children are reaped in place, the loop waiting, and their handles' close
  // callbacks run at the end of the loop's current pass.
  void awaitChildren();
  SmartPtr<Process> createSubProcess(const qdp_base::qvm_t& vm, bool inherit, const RefBlock& upload);
  // A new process for the record, its exit decided by onExit under its vmname.
  SmartPtr<Process> createSubProcess(const Process::ProcessInfo& record, bool inherit);
  int invoke(const std::string& vmname);
  int invoke(const SmartPtr<Process>& process, bool replace);
  void checkDelayedStart();
  // The exit decision for exited, a process made for vmname: none unless exited is still the
  // VM's managed process (a retired one's exit reaches no VM of that name made since).
  void onExit(const std::string& vmname, const Process* exited, int code);
  bool isSubProcessAlive(const SmartPtr<Process>& process);
  // True when the process's pid is this VM's own child: one this host spawned and has not
  // reaped, or a live process whose marker names the VM (with repair, a mismatching marker of a
  // live process is written anew first). False without a pid.
  bool ownChild(const SmartPtr<Process>& process, bool repair);
  // The stop of one VM comes in two steps around a grace of kStopGraceMs. beginStop: "QUIT"
  // when its socket is connected; true when the VM has a child of its own that has not had its
  // grace yet, and endStop then follows once the grace has passed (false: no grace, endStop at
  // once). endStop: SIGTERM to the child when it is still the VM's own: the kill's result, 0
  // when it ended meanwhile or there is none.
  bool beginStop(const SmartPtr<Process>& process);
  int endStop(const SmartPtr<Process>& process);
  // beginStop of a VM that is to stay stopped: out of restarting_ and delayed_, status bit 1,
  // its row deleted.
  bool beginDoStop(const SmartPtr<Process>& process);
  // stopSubProcess's steps: -1 when vmname is not managed; else 0 with the process and whether
  // the grace is needed before finishRemove, which gives -2 when the stop failed (the VM stays
  // managed) or removes the VM and gives 0.
  int beginRemove(const std::string& vmname, SmartPtr<Process>& process, bool& grace);
  int finishRemove(const SmartPtr<Process>& process);
  int registerVM(const SmartPtr<Process>& process);
  void setMaxNumByType(const std::string& vmtype, int limit);
  int addAutoCreateProcess(const qdp_base::qvm_t& vm);
  // The log callback's body: level 3 and up published on the Storm client.
  static void forwardLog(const SmartPtr<qdp::StormClient>& client, const std::string& source, unsigned level,
                         const char* text, size_t length);

  // ---- the VM commands ----
  // Runs the command, or holds it while another one is in its grace (0; answered later, in the
  // order the commands came). "stopVM", "restartVM" and "deleteVM" of a VM with a child answer
  // after their grace: they return 0 then, and a failure after the grace is only answered.
  int callDblock(long code, const std::string& method, RefBlock& body, int timeout, const qvm::ReplyFn& reply);
  int dispatch(long code, const std::string& method, RefBlock& body, int timeout, const qvm::ReplyFn& reply);
  int listVM(const qvm::ReplyFn& reply);
  int newVM(const std::string& vmtype, const std::string& vmname, const qvm::ReplyFn& reply);
  int uploadVM(const qdp_base::qvm_t& vm, const RefBlock& data, const qvm::ReplyFn& reply);
  int startVM(const std::string& vmname, const qvm::ReplyFn& reply);
  int stopVM(const std::string& vmname, const qvm::ReplyFn& reply);
  int restartVM(const std::string& vmname, const qvm::ReplyFn& reply);
  int deleteVM(const std::string& vmname, const qvm::ReplyFn& reply);
  int announceVM(const qdp_base::qvm_t& vm, const qvm::ReplyFn& reply);
  int deannounceVM(const std::string& vmname, const qvm::ReplyFn& reply);
  static int64_t get_compile_time();
  // Shared steps of the commands above; command is the caller's name, logged as its function.
  // The managed process of that name, or null once "not found" is logged and answered -1.
  SmartPtr<Process> managedOrRefuse(const char* command, const std::string& vmname, const qvm::ReplyFn& reply);
  // True (logged) when vmtype already has as many processes as its configured limit.
  bool typeAtLimit(const char* command, const std::string& vmtype);
  // Registers and starts a new process: the start's result, or the failure (logged, answered).
  int registerAndInvoke(const char* command, const char* register_name, const SmartPtr<Process>& p,
                        const qvm::ReplyFn& reply);

  // A command's grace, a timer on the loop: then runs on the reactor thread once kStopGraceMs
  // have passed, everything else on the loop going on meanwhile, and the commands held during
  // the grace run after it; on a stopped loop the run in place that is under way sees it through.
  // reply is the command's: answered QEL_ERR_CLOSED when the host goes first. One grace at a time
  // (commands are held meanwhile).
  void armGrace(std::function<void()> then, const qvm::ReplyFn& reply);
  // Ends the grace now: its continuation, then the held commands.
  void finishGrace();
  // The held commands, in order, until one begins a grace; each answered QEL_ERR_CLOSED once
  // the host has stopped.
  void runHeld();

  // ---- external programs ----
  int handleExternalRegister(const qdp_base::qvm_t& vm, uint32_t pid, bool auto_restart,
                             const SmartPtr<Process>& registering);
  int handleExternalUnregister(const std::string& vmname);
  void checkExternalProcesses();
  void onExternalProcessExit(const std::string& vmname);
  int restartExternalProcess(const SmartPtr<Process>& process);

  // The clock seam: microseconds since 2000 (qel_timestamp_now) and milliseconds of the monotonic
  // clock (qel_tick); tests move them forward instead of waiting.
  int64_t now() const { return now_us_(); }
  uint64_t tick() const { return tick_ms_(); }
  std::function<int64_t()> now_us_;
  std::function<uint64_t()> tick_ms_;

  SubProcessHost* host_;
  SmartPtr<Reactor> reactor_;
  HostContext context_;
  SmartPtr<qdp::StormClient> stormclient_;
  std::map<std::string, SmartPtr<Process>> processes_;  // managed VMs by vmname
  std::map<std::string, SmartPtr<Process>> delayed_;    // waiting for a delayed start or restart
  std::map<std::string, int64_t> restarting_;           // restart requested at (µs), old child not yet gone
  // Between stop and the next start: exits are not followed by restarts, so that a daemon that
  // ends spawns no child that would outlive it, and they store nothing: stop recorded them in the
  // table before closing it.
  bool stopped_ = false;
  SmartPtr<qdb::Database> db_;
  std::map<std::string, qdp_base::qvm_t> autocreate_;
  std::map<std::string, int> maxnum_;  // instance limit by vmtype
  std::map<std::string, AnnouncedEntry> announced_;
  // Every process made with this host (by the host or by the program) that is neither gone nor
  // cut loose: the host cuts them all loose when it goes, so that none reaches it afterwards.
  // A process enters as it is made and leaves as it goes or is detached.
  std::set<Process*> made_;
  // Processes retired from the tables whose spawned child is not reaped yet (a child that
  // ignored its SIGTERM): cut loose like any retired process, so that their exits store nothing,
  // but the host's stop still ends and reaps their children and its going signals them. Each is
  // dropped once its child has been reaped.
  std::vector<SmartPtr<Process>> lingering_;
  // Exit functions run only while this is set: a removed process's child may outlive the host.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  SmartPtr<Timer> timer_;   // the 1000 ms check
  // The external programs this host restarted whose handles are open or closing.
  std::set<process_detail::ExternalChild*> external_children_;
  uint64_t log_token_ = 0;  // the installed log callback's token; 0 when none is ours

  // A command that came while another one was in its grace.
  struct HeldCommand {
    long code;
    std::string method;
    RefBlock body;
    int timeout;
    qvm::ReplyFn reply;
  };
  std::deque<HeldCommand> held_;
  bool running_held_ = false;  // runHeld is dispatching: commands sent in by a reply are held
  bool in_grace_ = false;      // from armGrace until the continuation has run
  std::function<void()> after_grace_;
  qvm::ReplyFn grace_reply_;
  std::chrono::steady_clock::time_point grace_until_;
  SmartPtr<Timer> grace_timer_;
  // Held while in_grace_: a command run in place on the stopped loop (one held behind the grace
  // included) drives the loop until the grace has ended, wherever it began.
  reactor_detail::LoopStepHold grace_step_;
  // Processes that had a child as the host's stop began: their rows record the stop even when
  // the child ended during the grace.
  std::vector<SmartPtr<Process>> stopping_;

 private:
  // The database's connection (the engine keeps one open); null without one.
  SmartPtr<qdb::Connection> connection();
  // Removes the process-wide log callback when it is still the one this host installed.
  void removeLogCallback();
  // Cuts a process that left the tables loose from the host; one with an unreaped child lingers.
  void retire(const SmartPtr<Process>& process);
  // Drops the lingering processes whose children have been reaped.
  void pruneLingering();
  // Arms the grace timer for ms; on expiry before grace_until_ (the loop's clock lags) it is
  // armed again for the rest.
  void armGraceTimer(int ms);
  // Answers every held command QEL_ERR_CLOSED: the host stops or goes.
  void refuseHeld();
};

}  // namespace qel
