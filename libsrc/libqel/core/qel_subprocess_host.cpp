// The "vmhost" machine (qel::SubProcessHost): restoring, starting, restarting and stopping the
// hosted VMs, the VM commands, the host end of the parent/child protocol (Process::on_packet),
// the watched external programs and the log forwarding to Storm.
// Threads: every host operation runs on the host reactor's thread; the public operations post
// themselves there and wait (in place while the loop is stopped), so the tables and the libuv
// handles never see two threads; the stop waits for the children between such runs, on the
// calling thread. The grace between a stop's "QUIT" and its SIGTERM never sleeps on the loop: a
// command's is a timer (commands coming meanwhile are held), the host's stop and stopSubProcess
// wait on their caller's thread. The log callback runs on any logging thread and touches only
// its own Storm client reference.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "libqel/core/qel_handler_internal.h"
#include "libqel/core/qel_subprocess_internal.h"
#include "qel/qel_error.h"
#include "qel/qel_filesystem.h"
#include "qel/qel_guid.h"
#include "qel/qel_log.h"
#include "qel/qel_logger.h"
#include "qel/qel_mbpool.h"
#include "qel/qel_process_marker.h"
#include "qel/qel_string.h"
#include "qel/qel_time.h"

namespace qel {

namespace {

const char kFile[] = "libsrc/libqel/core/qel_subprocess_host";
const uint16_t kNoPort = 65535;
const uint32_t kStopped = Process::kStoppedVmStatusPersistMask;
const uint32_t kRunning = Process::kRunningVmStatus;
const int64_t kUsPerSecond = 1000000;
// A restart whose old child is still alive after this long is given up.
const int64_t kRestartAbandonUs = 29999999;
// An external program is examined only this long after its start or registration.
const int64_t kExternalGraceUs = 4999999;
// How often the host's stop looks at the children it waits for.
const int kChildPollMs = 5;
// An announcement older than this leaves the list.
const uint64_t kAnnouncedLifeMs = 90000;

// Which host's log callback is installed (0: none of ours), so that a host removes only its own.
std::atomic<uint64_t> log_owner{0};
std::atomic<uint64_t> log_token_seq{0};
// Set while this thread forwards a line: lines logged by the publish itself are not forwarded.
thread_local bool forwarding_log = false;

std::string exe_name(const std::string& exepath) {
  return exepath.empty() ? std::string() : std::string(getFileName(exepath.c_str()));
}

const qdp_base::qvm_t& descriptor(const Process::ProcessInfo& info) { return info; }

// The reply of a command: the values packed into a block of exactly their size, the code being
// that size. 0 once reply was called (0x81010001 with the unfilled block when none could be
// had); the measuring error, without calling reply, when the values cannot be packed.
template <class... V>
int sendResponse(const qvm::ReplyFn& reply, const V&... values) {
  const int size = qdp::qds_pack_multi(nullptr, 0, nullptr, true, values...);
  if (size < 0) return size;
  static ObjectCounter counter("sendResponse");
  RefBlock block = BlockPool::acquire_dblock(static_cast<size_t>(size), counter);
  if (block.space() < static_cast<size_t>(size)) {
    reply(QEL_ERR_NOMEM, std::move(block));
    return 0;
  }
  if (size > 0) {
    const int ret = qdp::qds_pack_multi(block.wr_ptr_cow(), size, nullptr, true, values...);
    if (ret < 0) return ret;
    block.wr_ptr(ret);
  }
  reply(size, std::move(block));
  return 0;
}

void replyError(const qvm::ReplyFn& reply, int code) { reply(code, RefBlock()); }

}  // namespace

namespace process_detail {

// A program restarted by the host for a watched external process: its handle lives until the
// program exited and the handle closed; the host follows the exit through the process id. The
// host's stop waits for it, and its reactor's release ends and reaps it. Reactor thread.
struct ExternalChild {
  ExternalChild() : closer(this, endForRelease, signalForRelease) { memset(&handle, 0, sizeof(handle)); }

  // The child was reaped (by libuv, by the host's stop or by the release): the handle closes.
  void finish() {
    exited = true;
    closer.unlist();
    uv_close(reinterpret_cast<uv_handle_t*>(&handle), onClose);
  }
  // As Process's: reaps the child when it has ended and libuv has not seen it yet.
  ChildState collectExit() {
    if (!exited) {
      pid_t ret;
      do {
        ret = waitpid(handle.pid, nullptr, WNOHANG);
      } while (ret < 0 && errno == EINTR);
      if (ret == 0) return ChildState::kRunning;
      finish();
    }
    return ChildState::kClosing;
  }
  static void onExit(uv_process_t* handle, int64_t, int) { static_cast<ExternalChild*>(handle->data)->finish(); }
  static void onClose(uv_handle_t* handle) {
    ExternalChild* child = static_cast<ExternalChild*>(handle->data);
    if (child->host) child->host->external_children_.erase(child);
    delete child;
  }
  // The release signals every hosted child of the loop before it waits for any.
  static void signalForRelease(void* owner) {
    ExternalChild* child = static_cast<ExternalChild*>(owner);
    if (child->release_kill_at != 0) return;
    uv_process_kill(&child->handle, SIGTERM);
    child->release_kill_at = qel_tick() + kChildEndGraceMs;
  }
  static void endForRelease(void* owner) {
    ExternalChild* child = static_cast<ExternalChild*>(owner);
    signalForRelease(owner);
    reapChild(child->handle.pid, child->release_kill_at);
    child->finish();
  }

  uv_process_t handle;
  SigchldHold sigchld;  // given back as the closed handle deletes the child
  LoopCloser closer;    // listed from the spawn until the child was reaped
  SubProcessHost::Impl* host = nullptr;  // the host that waits for it; null once that is gone
  bool exited = false;
  uint64_t release_kill_at = 0;  // the release's SIGKILL time once it signalled the child; 0 before
};

void sleepStopGrace() {
  // sleep_until goes back to sleep after a signal: a child's SIGCHLD does not shorten the grace.
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopGraceMs));
}

bool isValidVmName(const std::string& vmname) {
  if (vmname.empty() || vmname == "." || vmname == "..") return false;
  for (char c : vmname) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

void applyAutoProcessConfiguration(Process::ProcessInfo& row, const qdp_base::qvm_t& entry) {
  row.vmtype = entry.vmtype;
  row.vmaddr = entry.vmaddr;
  row.vmport = entry.vmport;
  row.vmpath = entry.vmpath;
  row.env = entry.env;
}

}  // namespace process_detail

// ---------------------------------------------------------------------------------------------
// qel::SubProcessHost

SubProcessHost::SubProcessHost(const SmartPtr<qvm::VirtualMachineStub>& stub, const SmartPtr<Reactor>& reactor,
                               const HostContext& context)
    : qvm::Machine(context.hostvmname, stub), impl_(new Impl(this, reactor, context)) {
  process_marker::cleanupStaleNameMarkers();
}

SubProcessHost::~SubProcessHost() { delete impl_; }

int SubProcessHost::start() {
  return process_detail::runOnReactor(impl_->reactor_, "SubProcessHost::start", [this]() { return impl_->start(); });
}

void SubProcessHost::stop() {
  process_detail::runOnReactor(impl_->reactor_, "SubProcessHost::stop", [this]() {
    impl_->stop();
    return 0;
  });
  process_detail::sleepStopGrace();
  process_detail::runOnReactor(impl_->reactor_, "SubProcessHost::stop", [this]() {
    impl_->finishStop();
    return 0;
  });
  impl_->awaitChildren();
}

int SubProcessHost::call_dblock(long code, const std::string& method, RefBlock& body, int timeout,
                                const qvm::ReplyFn& reply) {
  return process_detail::runOnReactor(impl_->reactor_, "SubProcessHost::call_dblock", [&]() {
    return impl_->callDblock(code, method, body, timeout, reply);
  });
}

int SubProcessHost::addAutoCreateProcess(const qdp_base::qvm_t& vm) {
  return process_detail::runOnReactor(impl_->reactor_, "addAutoCreateProcess",
                                      [&]() { return impl_->addAutoCreateProcess(vm); });
}

SmartPtr<Process> SubProcessHost::createSubProcess(const qdp_base::qvm_t& vm, bool inherit, RefBlock upload) {
  SmartPtr<Process> made;
  process_detail::runOnReactor(impl_->reactor_, "createSubProcess", [&]() {
    made = impl_->createSubProcess(vm, inherit, upload);
    return 0;
  });
  return made;
}

int SubProcessHost::invoke(const SmartPtr<Process>& process) {
  if (!process) return -1;
  return process_detail::runOnReactor(impl_->reactor_, "SubProcessHost::invoke",
                                      [&]() { return impl_->invoke(process, false); });
}

int SubProcessHost::stopSubProcess(const std::string& vmname) {
  SmartPtr<Process> process;
  bool grace = false;
  const int ret = process_detail::runOnReactor(impl_->reactor_, "stopSubProcess",
                                               [&]() { return impl_->beginRemove(vmname, process, grace); });
  if (ret < 0) return ret;
  if (grace) process_detail::sleepStopGrace();
  return process_detail::runOnReactor(impl_->reactor_, "stopSubProcess",
                                      [&]() { return impl_->finishRemove(process); });
}

int SubProcessHost::querySubProcess(const std::string& vmname, SmartPtr<Process>& process) {
  return process_detail::runOnReactor(impl_->reactor_, "querySubProcess", [&]() {
    auto it = impl_->processes_.find(vmname);
    if (it == impl_->processes_.end()) return -1;
    process = it->second;
    return 0;
  });
}

const std::map<std::string, SmartPtr<Process>>& SubProcessHost::queryAllSubProcess() const {
  return impl_->processes_;
}

void SubProcessHost::checkDelayedStart() {
  process_detail::runOnReactor(impl_->reactor_, "checkDelayedStart", [this]() {
    impl_->checkDelayedStart();
    return 0;
  });
}

const SmartPtr<Reactor>& SubProcessHost::reactor_ptr() const { return impl_->reactor_; }
const SubProcessHost::HostContext& SubProcessHost::context() const { return impl_->context_; }

// ---------------------------------------------------------------------------------------------
// SubProcessHost::Impl: life, starts and exits

SubProcessHost::Impl::Impl(SubProcessHost* host, const SmartPtr<Reactor>& reactor, const HostContext& context)
    : now_us_([]() { return qel_timestamp_now(); }),
      tick_ms_([]() { return static_cast<uint64_t>(qel_tick()); }),
      host_(host),
      reactor_(reactor),
      context_(context) {}

SubProcessHost::Impl::~Impl() {
  process_detail::runOnReactor(reactor_, "SubProcessHost::~Impl", [this]() {
    if (timer_) timer_->cancel();
    timer_ = nullptr;
    if (grace_timer_) grace_timer_->cancel();
    grace_timer_ = nullptr;
    grace_step_.giveBack();
    if (in_grace_ && grace_reply_) replyError(grace_reply_, QEL_ERR_CLOSED);
    after_grace_ = nullptr;
    grace_reply_ = nullptr;
    refuseHeld();
    removeLogCallback();
    // Only a child that is still this VM's own process is signalled: a recorded pid may long
    // belong to another program.
    for (auto& entry : processes_) {
      const SmartPtr<Process>& p = entry.second;
      if (ownChild(p, false)) p->kill(SIGTERM);
    }
    for (const SmartPtr<Process>& p : lingering_) process_detail::signalChild(*p, SIGTERM);
    alive_.reset();
    for (process_detail::ExternalChild* child : external_children_) child->host = nullptr;
    external_children_.clear();
    for (auto& entry : processes_) entry.second->detachHost();
    for (auto& entry : delayed_) entry.second->detachHost();
    // The processes the program made with the host as well: none may reach it once it is gone.
    // A process whose last holder let go elsewhere is still whole here: its destructor waits for
    // this run before it goes on.
    std::set<Process*> made;
    made.swap(made_);
    for (Process* p : made) p->detachHost();
    processes_.clear();
    delayed_.clear();
    lingering_.clear();
    if (stormclient_) stormclient_->stop();
    return 0;
  });
  stormclient_ = nullptr;
}

void SubProcessHost::Impl::removeLogCallback() {
  uint64_t mine = log_token_;
  log_token_ = 0;
  if (mine != 0 && log_owner.compare_exchange_strong(mine, 0)) Logger::setCallback(Logger::Callback());
}

void SubProcessHost::Impl::retire(const SmartPtr<Process>& process) {
  // Its socket closes and its child's last events store nothing; its exit is still reported
  // (as unmanaged) while the host lives.
  process->detachHost();
  pruneLingering();
  if (process_detail::ownsUnreapedChild(*process)) lingering_.push_back(process);
}

void SubProcessHost::Impl::pruneLingering() {
  lingering_.erase(std::remove_if(lingering_.begin(), lingering_.end(),
                                  [](const SmartPtr<Process>& p) { return !process_detail::ownsUnreapedChild(*p); }),
                   lingering_.end());
}

void SubProcessHost::Impl::forwardLog(const SmartPtr<qdp::StormClient>& client, const std::string& source,
                                      unsigned level, const char* text, size_t length) {
  if (forwarding_log || !client || level < 3 || text == nullptr || length == 0) return;
  const int64_t topic = client->getClientId();
  if (topic == 0) return;
  if (text[length - 1] == '\n') --length;
  if (length == 0) return;
  qdp_base::logtext_t record;
  record.time = qel_timestamp_now();
  record.level = static_cast<uint8_t>(level);
  record.text.assign(text, length);
  record.source = source;
  forwarding_log = true;
  client->publishMessage(topic, static_cast<uint32_t>(0), record);
  forwarding_log = false;
}

int SubProcessHost::Impl::start() {
  stopped_ = false;
  // A child that dies while the host writes to its socket must not take the host with it.
  socket_detail::ignoreSigpipeAtDefault();
  if (context_.stormport != kNoPort) {
    context_.hosttopic = "QEL.Process.Host." + Guid15(0).toString();
    stormclient_ = new qdp::StormClient(reactor_, context_.hosttopic, "", Any(0), nullptr, nullptr,
                                        std::function<void()>(), std::function<void()>());
    stormclient_->connect("127.0.0.1", context_.stormport);
    // The callback holds its own client reference: it may run on another thread while the host
    // replaces or drops its own.
    SmartPtr<qdp::StormClient> client = stormclient_;
    std::string source = context_.hostvmname;
    removeLogCallback();
    log_token_ = ++log_token_seq;
    log_owner.store(log_token_);
    Logger::setCallback([client, source](unsigned level, const char* text, size_t length) {
      forwardLog(client, source, level, text, length);
    });
  }

  std::vector<Process::ProcessInfo> rows;
  if (_createDatabase() < 0 || _instanceQueryAll(rows) < 0) rows.clear();

  // The sockets of VMs of an earlier run that ended without closing them (killed, or a VM that
  // is not started again) would pile up under /tmp.
  for (const Process::ProcessInfo& row : rows) {
    if (!process_detail::isValidVmGuid(row.vmguid)) continue;
    const std::string path = _toPipeName(row.vmguid);
    if (pipe_detail::removeStaleSocket(path) > 0) QLG_LOG(2, kFile, __LINE__, "Removed stale socket %s", path.c_str());
  }

  std::vector<std::string> doomed;
  for (Process::ProcessInfo& row : rows) {
    auto entry = autocreate_.find(row.vmname);
    if (row.autoadd != 0 && entry == autocreate_.end()) {
      doomed.push_back(row.vmname);
      continue;
    }
    if (entry != autocreate_.end()) process_detail::applyAutoProcessConfiguration(row, entry->second);
    if (row.exepath.empty()) row.exepath = getModulePath();
    row.vmstatus &= kStopped;
    row.stormport = context_.stormport;
    SmartPtr<Process> p = createSubProcess(row, context_.inheritstdio);
    if (context_.onrestore && context_.onrestore(p) < 0) {
      doomed.push_back(row.vmname);
      continue;
    }
    processes_.emplace(row.vmname, p);
  }
  for (const auto& entry : autocreate_) {
    if (processes_.count(entry.first) != 0) continue;
    Process::ProcessInfo record;
    static_cast<qdp_base::qvm_t&>(record) = entry.second;
    if (record.vmguid.empty()) record.vmguid = Guid15(0).toString();
    record.exepath = getModulePath();
    record.vmstatus = 0;
    record.stormport = context_.stormport;
    record.autoadd = 1;
    SmartPtr<Process> p = createSubProcess(record, context_.inheritstdio);
    if (context_.onrestore && context_.onrestore(p) < 0) {
      doomed.push_back(entry.first);
      continue;
    }
    processes_.emplace(entry.first, p);
  }
  for (const std::string& name : doomed) _instanceDelete(name);

  std::vector<SmartPtr<Process>> startable;
  for (const auto& entry : processes_)
    if ((entry.second->processInfo().vmstatus & kStopped) == 0) startable.push_back(entry.second);
  for (const SmartPtr<Process>& p : startable) invoke(p, false);

  if (timer_) timer_->cancel();
  timer_ = reactor_->scheduleTimer(SmartPtr<TaskQueue>(), 1000, true, [this](Timer*) {
    checkDelayedStart();
    checkExternalProcesses();
  });
  return 0;
}

void SubProcessHost::Impl::stop() {
  stopped_ = true;
  refuseHeld();
  std::vector<SmartPtr<Process>> all;
  for (const auto& entry : processes_) all.push_back(entry.second);
  stopping_.clear();
  for (const SmartPtr<Process>& p : all) {
    if (ownChild(p, p->isRunning())) stopping_.push_back(p);
    QLG_LOG(2, kFile, __LINE__, "Stopping subprocess %s via IPC...", p->processInfo().vmname.c_str());
    p->requestArgs(128, 0, Any(0), QEL_COMPRESS_NONE, qdp::QDP_HEAD_ROOM, std::string("QUIT"));
  }
}

void SubProcessHost::Impl::finishStop() {
  // A command's grace began before the host's: it has passed, and the command ends while the
  // table is still open.
  if (in_grace_) finishGrace();
  refuseHeld();
  std::vector<SmartPtr<Process>> all;
  for (const auto& entry : processes_) all.push_back(entry.second);
  std::set<Process*> stopping;
  for (const SmartPtr<Process>& p : stopping_) stopping.insert(p.get());
  stopping_.clear();
  const int64_t stopped_at = now();
  for (const SmartPtr<Process>& p : all) {
    const Process::ProcessInfo& info = p->processInfo();
    if (ownChild(p, p->isRunning())) {
      QLG_LOG(2, kFile, __LINE__, "Force killing subprocess %s (pid=%d)...", info.vmname.c_str(),
              static_cast<int>(process_detail::childPid(*p)));
      p->kill(SIGTERM);
    } else if (stopping.count(p.get()) == 0) {
      continue;
    }
    // The child's exit is seen only after the table below has closed, or was seen during the
    // grace, when the stopped host stores none: its row records the stop now, as a stop on
    // request would, but without the stopped bit, so that the next start brings the VM back.
    Process::ProcessInfo row = info;
    row.pid = 0;
    row.endtime = stopped_at;
    Process::clearStoppedVmStatus(row);
    _instanceUpsert(row, false);
  }
  // Children of retired VMs that outlived their SIGTERM end with the others.
  for (const SmartPtr<Process>& p : lingering_) {
    QLG_LOG(2, kFile, __LINE__, "Force killing removed subprocess %s (pid=%d)...", p->processInfo().vmname.c_str(),
            static_cast<int>(process_detail::childPid(*p)));
    process_detail::signalChild(*p, SIGTERM);
  }
  // The children's sockets go with the host; a later start listens anew.
  for (const SmartPtr<Process>& p : all) process_detail::closeListener(*p);
  removeLogCallback();
  // Closing the VM table's last connection checkpoints it into its file and removes the write-
  // ahead log and its index beside it; a later start opens it again. In between the table
  // operations find no connection.
  db_ = nullptr;
}

void SubProcessHost::Impl::awaitChildren() {
  const bool on_loop = process_detail::onReactorThread(reactor_);
  const uint64_t kill_at = static_cast<uint64_t>(qel_tick()) + process_detail::kChildEndGraceMs;
  // A killed child ends at once; this bounds a loop that never gets to close a handle.
  const uint64_t give_up_at = kill_at + process_detail::kChildEndGraceMs;
  bool kill = false;
  bool killed = false;
  for (;;) {
    int waiting = 0;
    process_detail::runOnReactor(reactor_, "SubProcessHost::awaitChildren", [&]() {
      std::set<Process*> seen;
      std::vector<SmartPtr<Process>> all;
      for (const auto& entry : processes_)
        if (seen.insert(entry.second.get()).second) all.push_back(entry.second);
      for (const auto& entry : delayed_)
        if (seen.insert(entry.second.get()).second) all.push_back(entry.second);
      for (const SmartPtr<Process>& p : lingering_)
        if (seen.insert(p.get()).second) all.push_back(p);
      for (const SmartPtr<Process>& p : all) {
        const process_detail::ChildState state = process_detail::collectChildExit(*p);
        if (state == process_detail::ChildState::kRunning) {
          ++waiting;
          if (kill) {
            QLG_LOG(4, kFile, __LINE__, "Force killing subprocess %s (pid=%d) with SIGKILL...",
                    p->processInfo().vmname.c_str(), static_cast<int>(process_detail::childPid(*p)));
            process_detail::signalChild(*p, SIGKILL);
          }
        } else if (state == process_detail::ChildState::kClosing && !on_loop) {
          ++waiting;
        }
      }
      std::vector<process_detail::ExternalChild*> externals(external_children_.begin(), external_children_.end());
      for (process_detail::ExternalChild* child : externals) {
        const process_detail::ChildState state = child->collectExit();
        if (state == process_detail::ChildState::kRunning) {
          ++waiting;
          if (kill) uv_process_kill(&child->handle, SIGKILL);
        } else if (!on_loop) {
          ++waiting;
        }
      }
      pruneLingering();
      return 0;
    });
    if (waiting == 0) return;
    if (kill) {
      kill = false;
      killed = true;
    }
    const uint64_t now_ms = static_cast<uint64_t>(qel_tick());
    if (!killed && now_ms >= kill_at) {
      kill = true;
      continue;
    }
    if (now_ms >= give_up_at) {
      QLG_LOG(4, kFile, __LINE__, "SubProcessHost stop: %d children not closed", waiting);
      return;
    }
    qel_msleep(kChildPollMs);
  }
}

SmartPtr<Process> SubProcessHost::Impl::createSubProcess(const qdp_base::qvm_t& vm, bool inherit,
                                                         const RefBlock& upload) {
  Process::ProcessInfo record;
  static_cast<qdp_base::qvm_t&>(record) = vm;
  record.exepath = getModulePath();
  record.upload = upload;
  record.vmstatus = 0;
  record.stormport = context_.stormport;
  if (record.vmguid.empty()) record.vmguid = Guid15(0).toString();
  record.stormtopic = "QEL.Subprocess." + record.vmname + "." + record.vmguid;
  return createSubProcess(record, inherit);
}

SmartPtr<Process> SubProcessHost::Impl::createSubProcess(const Process::ProcessInfo& record, bool inherit) {
  const std::string name = record.vmname;
  std::weak_ptr<int> alive = alive_;
  // The exit names its process: the VM may have been removed and made anew meanwhile.
  auto made_as = std::make_shared<const Process*>(nullptr);
  SmartPtr<Process> made(new Process(host_, record, inherit, [this, alive, name, made_as](int code) {
    if (alive.lock()) onExit(name, *made_as, code);
  }));
  *made_as = made.get();
  return made;
}

int SubProcessHost::Impl::invoke(const std::string& vmname) {
  auto it = processes_.find(vmname);
  if (it == processes_.end()) {
    QLG_LOG(4, kFile, __LINE__, "SubProcessHost::invoke subprocess %s not found", vmname.c_str());
    return -1;
  }
  if ((it->second->processInfo().vmstatus & kStopped) != 0) {
    QLG_LOG(4, kFile, __LINE__, "SubProcessHost::invoke subprocess %s is runonce, cannot invoke again",
            vmname.c_str());
    return -1;
  }
  SmartPtr<Process> p = it->second;
  return invoke(p, false);
}

int SubProcessHost::Impl::invoke(const SmartPtr<Process>& process, bool replace) {
  Process::ProcessInfo& info = process->processInfo();
  const std::string name = info.vmname;
  auto it = processes_.find(name);
  if (it == processes_.end()) {
    processes_.emplace(name, process);
  } else if (it->second.get() != process.get()) {
    if (!replace) {
      QLG_LOG(4, kFile, __LINE__, "SubProcessHost::invoke subprocess %s already exists, cannot invoke again",
              name.c_str());
      return -1;
    }
    retire(it->second);
    it->second = process;
  }
  _instanceUpsert(info, false);
  const int64_t elapsed = now() - info.endtime;
  const int64_t delay = static_cast<int64_t>(info.delayed) * kUsPerSecond;
  if (elapsed >= delay) return process->startProcess();
  delayed_.emplace(name, process);
  QLG_LOG(2, kFile, __LINE__, "SubProcess %s delayed start, will start after %u seconds", name.c_str(),
          info.delayed - static_cast<uint32_t>(elapsed / kUsPerSecond));
  return 0;
}

void SubProcessHost::Impl::checkDelayedStart() {
  if (stopped_) return;
  const int64_t now_us = now();
  std::vector<std::string> names;
  for (const auto& entry : delayed_) names.push_back(entry.first);
  for (const std::string& name : names) {
    auto it = delayed_.find(name);
    if (it == delayed_.end()) continue;
    SmartPtr<Process> p = it->second;
    const Process::ProcessInfo& info = p->processInfo();
    if (now_us - info.endtime < static_cast<int64_t>(info.delayed) * kUsPerSecond) continue;
    int result;
    if (info.autoadd <= 1) {
      auto restart = restarting_.find(name);
      if (restart != restarting_.end() && isSubProcessAlive(p)) {
        const int64_t waited = now_us - restart->second;
        if (waited > kRestartAbandonUs) {
          QLG_LOG(4, kFile, __LINE__, "SubProcessHost restart subprocess %s aborted: old process still alive after %lld us",
                  name.c_str(), static_cast<long long>(waited));
          restarting_.erase(name);
          delayed_.erase(name);
        }
        continue;
      }
      result = p->startProcess();
    } else {
      result = restartExternalProcess(p);
    }
    if (result < 0) continue;
    restarting_.erase(name);
    delayed_.erase(name);
  }
}

void SubProcessHost::Impl::onExit(const std::string& vmname, const Process* exited, int code) {
  pruneLingering();
  auto it = processes_.find(vmname);
  if (it == processes_.end() || it->second.get() != exited) {
    QLG_LOG(2, kFile, __LINE__, "SubProcessHost ignore exit from unmanaged subprocess %s code %d", vmname.c_str(),
            code);
    return;
  }
  if ((it->second->processInfo().vmstatus & kStopped) != 0 || stopped_) {
    QLG_LOG(2, kFile, __LINE__, "SubProcessHost keep subprocess %s stopped after exit code %d", vmname.c_str(), code);
    return;
  }
  if (restarting_.count(vmname) != 0) {
    QLG_LOG(2, kFile, __LINE__, "SubProcessHost defer restart subprocess %s after exit code %d", vmname.c_str(),
            code);
    return;
  }
  QLG_LOG(2, kFile, __LINE__, "SubProcessHost restart subprocess %s after exit code %d", vmname.c_str(), code);
  int ret = invoke(vmname);
  if (ret < 0) QLG_LOG(4, kFile, __LINE__, "SubProcessHost restart subprocess %s failed ret=%d", vmname.c_str(), ret);
}

bool SubProcessHost::Impl::isSubProcessAlive(const SmartPtr<Process>& process) {
  if (process->isRunning()) return true;
  return ownChild(process, false);
}

bool SubProcessHost::Impl::ownChild(const SmartPtr<Process>& process, bool repair) {
  const Process::ProcessInfo& info = process->processInfo();
  // A child spawned here and not yet reaped cannot be another program, whatever its marker
  // reads while the child rewrites it; it stays the VM's after a stop on request recorded pid 0.
  if (process_detail::ownsUnreapedChild(*process)) return true;
  if (info.pid == 0) return false;
  return _isSubProcessExists(info.pid, exe_name(info.exepath), info.vmname, repair);
}

bool SubProcessHost::Impl::beginStop(const SmartPtr<Process>& process) {
  const bool connected = process->isRunning();
  if (!ownChild(process, connected)) return false;
  // A child whose stop on request already gave it its grace and SIGTERM (its row says pid 0)
  // gets SIGTERM again at once.
  if (process->processInfo().pid == 0) return false;
  if (connected) {
    QLG_LOG(2, kFile, __LINE__, "Stopping subprocess %s via IPC...", process->processInfo().vmname.c_str());
    process->requestArgs(128, 0, Any(0), QEL_COMPRESS_NONE, qdp::QDP_HEAD_ROOM, std::string("QUIT"));
  }
  return true;
}

int SubProcessHost::Impl::endStop(const SmartPtr<Process>& process) {
  // The loop served the grace: a child that ended on "QUIT" may be gone and its pid free.
  if (!ownChild(process, process->isRunning())) return 0;
  return process->kill(SIGTERM);
}

bool SubProcessHost::Impl::beginDoStop(const SmartPtr<Process>& process) {
  Process::ProcessInfo& info = process->processInfo();
  restarting_.erase(info.vmname);
  delayed_.erase(info.vmname);
  info.vmstatus |= kStopped;
  _instanceDelete(info.vmname);
  return beginStop(process);
}

int SubProcessHost::Impl::beginRemove(const std::string& vmname, SmartPtr<Process>& process, bool& grace) {
  auto it = processes_.find(vmname);
  if (it == processes_.end()) return -1;
  process = it->second;
  grace = beginDoStop(process);
  return 0;
}

int SubProcessHost::Impl::finishRemove(const SmartPtr<Process>& process) {
  if (endStop(process) < 0) return -2;
  const std::string vmname = process->processInfo().vmname;
  auto it = processes_.find(vmname);
  // Removed or replaced during the grace: the process is cut loose all the same.
  if (it != processes_.end() && it->second.get() == process.get()) processes_.erase(it);
  retire(process);
  return 0;
}

void SubProcessHost::Impl::armGrace(std::function<void()> then, const qvm::ReplyFn& reply) {
  in_grace_ = true;
  grace_step_.take(reactor_.get());
  after_grace_ = std::move(then);
  grace_reply_ = reply;
  grace_until_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(process_detail::kStopGraceMs);
  armGraceTimer(process_detail::kStopGraceMs);
}

void SubProcessHost::Impl::armGraceTimer(int ms) {
  if (grace_timer_) grace_timer_->cancel();
  grace_timer_ = reactor_->scheduleTimer(SmartPtr<TaskQueue>(), ms, false, [this](Timer*) {
    if (!in_grace_) return;
    // libuv counts from the loop time cached at the start of its turn, which may lag.
    const auto left = grace_until_ - std::chrono::steady_clock::now();
    if (left > std::chrono::steady_clock::duration::zero()) {
      armGraceTimer(static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
      return;
    }
    finishGrace();
  });
}

void SubProcessHost::Impl::finishGrace() {
  if (grace_timer_) grace_timer_->cancel();
  grace_timer_ = nullptr;
  std::function<void()> then = std::move(after_grace_);
  after_grace_ = nullptr;
  grace_reply_ = nullptr;
  // Still in the grace while it runs: a command its reply sends in waits behind the held ones.
  if (then) then();
  in_grace_ = false;
  grace_step_.giveBack();
  runHeld();
}

void SubProcessHost::Impl::runHeld() {
  if (running_held_) return;
  running_held_ = true;
  while (!in_grace_ && !held_.empty()) {
    HeldCommand command = std::move(held_.front());
    held_.pop_front();
    if (stopped_) {
      replyError(command.reply, QEL_ERR_CLOSED);
      continue;
    }
    dispatch(command.code, command.method, command.body, command.timeout, command.reply);
  }
  running_held_ = false;
}

void SubProcessHost::Impl::refuseHeld() {
  std::deque<HeldCommand> held;
  held.swap(held_);
  for (HeldCommand& command : held) replyError(command.reply, QEL_ERR_CLOSED);
}

int SubProcessHost::Impl::registerVM(const SmartPtr<Process>& process) {
  const std::string name = process->processInfo().vmname;
  if (processes_.count(name) != 0) {
    QLG_LOG(4, kFile, __LINE__, "SubProcessHost::registerVM subprocess %s already exists", name.c_str());
    return QEL_ERR_DUPLICATE;
  }
  processes_.emplace(name, process);
  int ret = _instanceUpsert(process->processInfo(), false);
  // A VM whose row could not be written is not kept: its name would stay blocked.
  if (ret < 0) processes_.erase(name);
  return ret;
}

void SubProcessHost::Impl::setMaxNumByType(const std::string& vmtype, int limit) { maxnum_[vmtype] = limit; }

int SubProcessHost::Impl::addAutoCreateProcess(const qdp_base::qvm_t& vm) {
  autocreate_[vm.vmname] = vm;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// SubProcessHost::Impl: the VM commands

int SubProcessHost::Impl::callDblock(long code, const std::string& method, RefBlock& body, int timeout,
                                     const qvm::ReplyFn& reply) {
  static const char* const kCommands[] = {"listVM",    "newVM",    "uploadVM",   "startVM",     "stopVM",
                                          "restartVM", "deleteVM", "announceVM", "deannounceVM"};
  bool known = false;
  for (const char* name : kCommands) known = known || method == name;
  // An unknown method is never answered: it is not held, its caller learns at once.
  if (known && (in_grace_ || running_held_)) {
    held_.push_back(HeldCommand{code, method, body, timeout, reply});
    return 0;
  }
  return dispatch(code, method, body, timeout, reply);
}

int SubProcessHost::Impl::dispatch(long code, const std::string& method, RefBlock& body, int,
                                   const qvm::ReplyFn& reply) {
  QLG_WRITE(0, kFile, __LINE__, "SubProcessHost::callDblock", code, method, body.length());
  // A call without arguments may come with no block at all.
  const uint8_t* in = body.length() ? body.rd_ptr() : nullptr;
  const int length = static_cast<int>(body.length());
  int pos = 0;
  // Decodes the next argument from where the previous one ended; false after a failure, which
  // has been logged and answered.
  int failed = 0;
  auto next = [&](const char* arg, auto& value) {
    int ret = qdp::qds_unpack_multi(in ? in + pos : in, length - pos, nullptr, true, value);
    if (ret < 0) {
      QLG_LOG(4, kFile, __LINE__, "unpack %s failed, ret=0x%x\n", arg, static_cast<unsigned>(ret));
      replyError(reply, ret);
      failed = ret;
      return false;
    }
    pos += ret;
    return true;
  };

  if (method == "listVM") return listVM(reply);
  if (method == "newVM") {
    std::string vmtype, vmname;
    if (!next("arg1", vmtype) || !next("arg2", vmname)) return failed;
    return newVM(vmtype, vmname, reply);
  }
  if (method == "uploadVM") {
    qdp_base::qvm_t vm;
    RefBlock data;
    bool flag = false;
    if (!next("arg1", vm) || !next("arg2", data) || !next("arg3", flag)) return failed;
    return uploadVM(vm, data, reply);
  }
  if (method == "startVM" || method == "stopVM" || method == "restartVM" || method == "deleteVM" ||
      method == "deannounceVM") {
    std::string vmname;
    if (!next("arg", vmname)) return failed;
    if (method == "startVM") return startVM(vmname, reply);
    if (method == "stopVM") return stopVM(vmname, reply);
    if (method == "restartVM") return restartVM(vmname, reply);
    if (method == "deleteVM") return deleteVM(vmname, reply);
    return deannounceVM(vmname, reply);
  }
  if (method == "announceVM") {
    qdp_base::qvm_t vm;
    if (!next("arg", vm)) return failed;
    return announceVM(vm, reply);
  }
  QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "false");
  return -1;
}

int64_t SubProcessHost::Impl::get_compile_time() {
  std::string text = std::string(__DATE__) + " " + __TIME__;
  struct tm parsed;
  memset(&parsed, 0, sizeof(parsed));
  if (strptime(text.c_str(), "%b %d %Y %H:%M:%S", &parsed) == nullptr) return 0;
  parsed.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&parsed));
}

int SubProcessHost::Impl::listVM(const qvm::ReplyFn& reply) {
  qdp_base::qvm_host_t host;
  host.hosttopic = context_.hosttopic;
  host.stormport = context_.stormport;
  host.word0 = 0;
  host.hostvalue = context_.hostvalue;
  host.buildtime = static_cast<uint32_t>(get_compile_time());
  std::vector<qdp_base::qvm_t> list;
  for (const auto& entry : processes_) list.push_back(descriptor(entry.second->processInfo()));
  const uint64_t now_ms = tick();
  for (auto it = announced_.begin(); it != announced_.end();) {
    if (now_ms - it->second.tick <= kAnnouncedLifeMs) {
      list.push_back(it->second.vm);
      ++it;
      continue;
    }
    QLG_LOG(2, kFile, __LINE__, "SubProcessHost::listVM evicting stale announced VM '%s'", it->first.c_str());
    it = announced_.erase(it);
  }
  return sendResponse(reply, host, list);
}

SmartPtr<Process> SubProcessHost::Impl::managedOrRefuse(const char* command, const std::string& vmname,
                                                         const qvm::ReplyFn& reply) {
  auto it = processes_.find(vmname);
  if (it != processes_.end()) return it->second;
  if (4 >= qlg_getlevel())
    qlg_logv(4, command, kFile, __LINE__, "SubProcessHost::%s subprocess %s not found", command, vmname.c_str());
  replyError(reply, -1);
  return SmartPtr<Process>();
}

bool SubProcessHost::Impl::typeAtLimit(const char* command, const std::string& vmtype) {
  auto limit = maxnum_.find(vmtype);
  if (limit == maxnum_.end()) return false;
  int count = 0;
  for (const auto& entry : processes_)
    if (entry.second->processInfo().vmtype == vmtype) ++count;
  if (count < limit->second) return false;
  if (4 >= qlg_getlevel())
    qlg_logv(4, command, kFile, __LINE__, "SubProcessHost::%s subprocess type %s has reached max limit %d", command,
             vmtype.c_str(), limit->second);
  return true;
}

int SubProcessHost::Impl::registerAndInvoke(const char* command, const char* register_name,
                                            const SmartPtr<Process>& p, const qvm::ReplyFn& reply) {
  const char* vmname = p->processInfo().vmname.c_str();
  int ret = registerVM(p);
  if (ret < 0) {
    if (4 >= qlg_getlevel())
      qlg_logv(4, command, kFile, __LINE__, "SubProcessHost::%s subprocess %s register failed ret=%d", register_name,
               vmname, ret);
    replyError(reply, ret);
    return ret;
  }
  ret = invoke(p, false);
  if (ret < 0) {
    if (4 >= qlg_getlevel())
      qlg_logv(4, command, kFile, __LINE__, "SubProcessHost::createVM subprocess %s invoke failed ret=%d", vmname,
               ret);
    replyError(reply, ret);
  }
  return ret;
}

int SubProcessHost::Impl::newVM(const std::string& vmtype, const std::string& vmname, const qvm::ReplyFn& reply) {
  // The name becomes a table row, a marker and a home directory: it must stay one plain name.
  if (!process_detail::isValidVmName(vmname)) {
    QLG_LOG(4, kFile, __LINE__, "SubProcessHost::newVM rejected: invalid vmname '%s'", vmname.c_str());
    replyError(reply, QEL_ERR_INVALID);
    return 0;
  }
  if (processes_.count(vmname) != 0) {
    QLG_LOG(4, kFile, __LINE__, "SubProcessHost::newVM subprocess %s already exists", vmname.c_str());
    replyError(reply, QEL_ERR_DUPLICATE);
    return 0;
  }
  if (typeAtLimit("newVM", vmtype)) {
    replyError(reply, QEL_ERR_OVERFLOW);
    return 0;
  }
  qdp_base::qvm_t vm;
  vm.vmtype = vmtype;
  vm.vmname = vmname;
  SmartPtr<Process> p = createSubProcess(vm, context_.inheritstdio, RefBlock());
  const int ret = registerAndInvoke("newVM", "newVM", p, reply);
  return ret < 0 ? ret : sendResponse(reply, ret);
}

int SubProcessHost::Impl::uploadVM(const qdp_base::qvm_t& vm, const RefBlock& data, const qvm::ReplyFn& reply) {
  if (!process_detail::isValidVmName(vm.vmname) ||
      (!vm.vmguid.empty() && !process_detail::isValidVmGuid(vm.vmguid))) {
    QLG_LOG(4, kFile, __LINE__, "SubProcessHost::uploadVM rejected: invalid vmname '%s' or vmguid '%s'",
            vm.vmname.c_str(), vm.vmguid.c_str());
    replyError(reply, QEL_ERR_INVALID);
    return 0;
  }
  if (processes_.count(vm.vmname) != 0) {
    QLG_LOG(4, kFile, __LINE__, "SubProcessHost::createVM subprocess %s already exists", vm.vmname.c_str());
    replyError(reply, QEL_ERR_DUPLICATE);
    return 0;
  }
  if (typeAtLimit("uploadVM", vm.vmtype)) {
    replyError(reply, QEL_ERR_OVERFLOW);
    return 0;
  }
  SmartPtr<Process> p = createSubProcess(vm, context_.inheritstdio, data);
  const int ret = registerAndInvoke("uploadVM", "createVM", p, reply);
  return ret < 0 ? ret : sendResponse(reply, 0);
}

int SubProcessHost::Impl::startVM(const std::string& vmname, const qvm::ReplyFn& reply) {
  SmartPtr<Process> p = managedOrRefuse("startVM", vmname, reply);
  if (!p) return -1;
  Process::ProcessInfo& info = p->processInfo();
  const bool stopped = (info.vmstatus & kStopped) != 0;
  const bool alive = ownChild(p, p->isRunning());
  if (alive && stopped) {
    info.vmstatus &= ~kStopped;
    restarting_.erase(vmname);
    delayed_.erase(vmname);
    int ret = _instanceUpsert(info, false);
    if (ret < 0) {
      info.vmstatus |= kStopped;
      QLG_LOG(4, kFile, __LINE__, "SubProcessHost::startVM subprocess %s resume failed ret=%d", vmname.c_str(), ret);
      replyError(reply, ret);
      return ret;
    }
    return sendResponse(reply, 0);
  }
  if (alive) {
    QLG_LOG(4, kFile, __LINE__, "SubProcessHost::startVM subprocess %s already running", vmname.c_str());
    replyError(reply, -1);
    return -1;
  }
  auto restart = restarting_.find(vmname);
  const bool had_restart = restart != restarting_.end();
  const int64_t restart_at = had_restart ? restart->second : 0;
  auto delayed = delayed_.find(vmname);
  SmartPtr<Process> was_delayed = delayed != delayed_.end() ? delayed->second : SmartPtr<Process>();
  info.vmstatus &= ~kStopped;
  restarting_.erase(vmname);
  delayed_.erase(vmname);
  int ret = invoke(p, false);
  if (ret >= 0) return sendResponse(reply, ret);
  int restored = 0;
  if (stopped) {
    info.vmstatus |= kStopped;
    restored = _instanceUpsert(info, true);
  }
  if (had_restart) restarting_[vmname] = restart_at;
  if (was_delayed) delayed_[vmname] = was_delayed;
  if (restored < 0) {
    QLG_LOG(4, kFile, __LINE__, "SubProcessHost::startVM subprocess %s restore stopped state failed ret=%d invoke_ret=%d",
            vmname.c_str(), restored, ret);
    replyError(reply, restored);
    return restored;
  }
  QLG_LOG(4, kFile, __LINE__, "SubProcessHost::startVM subprocess %s invoke failed ret=%d", vmname.c_str(), ret);
  replyError(reply, ret);
  return ret;
}

int SubProcessHost::Impl::stopVM(const std::string& vmname, const qvm::ReplyFn& reply) {
  SmartPtr<Process> p = managedOrRefuse("stopVM", vmname, reply);
  if (!p) return -1;
  Process::ProcessInfo& info = p->processInfo();
  auto restart = restarting_.find(vmname);
  const bool had_restart = restart != restarting_.end();
  const int64_t restart_at = had_restart ? restart->second : 0;
  auto delayed = delayed_.find(vmname);
  SmartPtr<Process> was_delayed = delayed != delayed_.end() ? delayed->second : SmartPtr<Process>();
  const int64_t endtime = info.endtime;
  restarting_.erase(vmname);
  delayed_.erase(vmname);
  info.vmstatus |= kStopped;
  info.endtime = now();
  auto finish = [this, p, vmname, had_restart, restart_at, was_delayed, endtime, reply]() {
    Process::ProcessInfo& info = p->processInfo();
    int ret = endStop(p);
    if (ret < 0) {
      info.vmstatus &= ~kStopped;
      info.endtime = endtime;
      if (had_restart) restarting_[vmname] = restart_at;
      if (was_delayed) delayed_[vmname] = was_delayed;
      QLG_LOG(4, kFile, __LINE__, "SubProcessHost::stopVM subprocess %s stop failed ret=%d", vmname.c_str(), ret);
      replyError(reply, ret);
      return ret;
    }
    // The row says the VM is down; a child that ignores SIGTERM is still held by its handle
    // until it is reaped, and the host's stop ends it.
    info.pid = 0;
    info.vmstatus &= kStopped;
    int stored = _instanceUpsert(info, true);
    if (stored < 0) {
      QLG_LOG(4, kFile, __LINE__, "SubProcessHost::stopVM subprocess %s persistence update failed ret=%d",
              vmname.c_str(), stored);
      replyError(reply, stored);
      return stored;
    }
    return sendResponse(reply, ret);
  };
  if (!beginStop(p)) return finish();
  armGrace(finish, reply);
  return 0;
}

int SubProcessHost::Impl::restartVM(const std::string& vmname, const qvm::ReplyFn& reply) {
  SmartPtr<Process> p = managedOrRefuse("restartVM", vmname, reply);
  if (!p) return -1;
  Process::ProcessInfo& info = p->processInfo();
  const bool stopped = (info.vmstatus & kStopped) != 0;
  auto restart = restarting_.find(vmname);
  const bool had_restart = restart != restarting_.end();
  const int64_t restart_at = had_restart ? restart->second : 0;
  auto delayed = delayed_.find(vmname);
  SmartPtr<Process> was_delayed = delayed != delayed_.end() ? delayed->second : SmartPtr<Process>();
  info.vmstatus &= ~kStopped;
  restarting_[vmname] = now();
  auto finish = [this, p, vmname, stopped, had_restart, restart_at, was_delayed, reply]() {
    Process::ProcessInfo& info = p->processInfo();
    int ret = endStop(p);
    if (ret < 0) {
      restarting_.erase(vmname);
      if (had_restart) restarting_[vmname] = restart_at;
      if (was_delayed) delayed_[vmname] = was_delayed;
      if (stopped) info.vmstatus |= kStopped;
      QLG_LOG(4, kFile, __LINE__, "SubProcessHost::restartVM subprocess %s stop failed ret=%d", vmname.c_str(),
              ret);
      replyError(reply, ret);
      return ret;
    }
    info.endtime = now();
    delayed_[vmname] = p;
    _instanceUpsert(info, false);
    return sendResponse(reply, 0);
  };
  if (!beginStop(p)) return finish();
  armGrace(finish, reply);
  return 0;
}

int SubProcessHost::Impl::deleteVM(const std::string& vmname, const qvm::ReplyFn& reply) {
  auto answer = [vmname, reply](int ret) {
    if (ret < 0) {
      QLG_LOG(4, kFile, __LINE__, "SubProcessHost::deleteVM subprocess %s stop failed ret=%d", vmname.c_str(), ret);
      replyError(reply, ret);
      return ret;
    }
    return sendResponse(reply, 0);
  };
  SmartPtr<Process> p;
  bool grace = false;
  int ret = beginRemove(vmname, p, grace);
  if (ret < 0) return answer(ret);
  if (!grace) return answer(finishRemove(p));
  armGrace([this, p, answer]() { answer(finishRemove(p)); }, reply);
  return 0;
}

int SubProcessHost::Impl::announceVM(const qdp_base::qvm_t& vm, const qvm::ReplyFn& reply) {
  if (vm.vmname.empty()) {
    QLG_LOG(4, kFile, __LINE__, "SubProcessHost::announceVM rejected: empty vmname");
    replyError(reply, QEL_ERR_INVALID);
    return 0;
  }
  if (processes_.count(vm.vmname) != 0) {
    QLG_LOG(4, kFile, __LINE__, "SubProcessHost::announceVM rejected: vmname '%s' already managed as subprocess",
            vm.vmname.c_str());
    replyError(reply, QEL_ERR_DUPLICATE);
    return 0;
  }
  QLG_LOG(2, kFile, __LINE__, "SubProcessHost::announceVM vmname=%s vmtype=%s vmaddr=%s vmport=%u",
          vm.vmname.c_str(), vm.vmtype.c_str(), vm.vmaddr.c_str(), static_cast<unsigned>(vm.vmport));
  AnnouncedEntry& entry = announced_[vm.vmname];
  entry.vm = vm;
  entry.tick = tick();
  return sendResponse(reply, 0);
}

int SubProcessHost::Impl::deannounceVM(const std::string& vmname, const qvm::ReplyFn& reply) {
  if (vmname.empty()) {
    QLG_LOG(4, kFile, __LINE__, "SubProcessHost::deannounceVM rejected: empty vmname");
    replyError(reply, QEL_ERR_INVALID);
    return 0;
  }
  QLG_LOG(2, kFile, __LINE__, "SubProcessHost::deannounceVM vmname=%s", vmname.c_str());
  announced_.erase(vmname);
  return sendResponse(reply, 0);
}

// ---------------------------------------------------------------------------------------------
// SubProcessHost::Impl: external programs

int SubProcessHost::Impl::handleExternalRegister(const qdp_base::qvm_t& vm, uint32_t pid, bool auto_restart,
                                                 const SmartPtr<Process>&) {
  if (processes_.count(vm.vmname) != 0) {
    QLG_LOG(4, kFile, __LINE__, "External process %s already registered", vm.vmname.c_str());
    return QEL_ERR_DUPLICATE;
  }
  std::string name;
  if (!vm.vmpath.empty()) {
    if (!isFilePathExists(vm.vmpath.c_str())) {
      QLG_LOG(4, kFile, __LINE__, "Vmpath %s does not exist", vm.vmpath.c_str());
      return QEL_ERR_INVALID;
    }
    name = exe_name(vm.vmpath);
  }
  if (pid != 0 && !Process::isProcessExists(pid, name)) {
    QLG_LOG(4, kFile, __LINE__, "Process PID %u does not exist or name mismatch", pid);
    return QEL_ERR_INVALID;
  }
  // A process of its own: the child whose socket carried the request keeps its identity.
  Process::ProcessInfo record;
  static_cast<qdp_base::qvm_t&>(record) = vm;
  record.exepath = vm.vmpath;
  record.pid = pid;
  record.autoadd = auto_restart ? 3 : 2;
  record.starttime = now();
  record.vmstatus = pid != 0 ? kRunning : 0;
  record.stormport = context_.stormport;
  SmartPtr<Process> p = createSubProcess(record, context_.inheritstdio);
  processes_.emplace(vm.vmname, p);
  int ret = _instanceUpsert(record, false);
  if (ret < 0) {
    processes_.erase(vm.vmname);
    return ret;
  }
  QLG_LOG(2, kFile, __LINE__, "External process %s (PID %u, auto_restart=%d) registered via Pipe",
          vm.vmname.c_str(), pid, auto_restart ? 1 : 0);
  return 0;
}

int SubProcessHost::Impl::handleExternalUnregister(const std::string& vmname) {
  auto it = processes_.find(vmname);
  if (it == processes_.end()) {
    QLG_LOG(4, kFile, __LINE__, "Process %s not found for unregister", vmname.c_str());
    return QEL_ERR_NOT_FOUND;
  }
  const uint32_t autoadd = it->second->processInfo().autoadd;
  if (autoadd < 2) {
    QLG_LOG(4, kFile, __LINE__, "Cannot unregister managed process %s (autoadd=%d)", vmname.c_str(),
            static_cast<int>(autoadd));
    return QEL_ERR_INVALID;
  }
  _instanceDelete(vmname);
  retire(it->second);
  processes_.erase(it);
  // A pending restart of a program nobody watches any more would launch an orphan.
  delayed_.erase(vmname);
  QLG_LOG(2, kFile, __LINE__, "External process %s unregistered via Pipe", vmname.c_str());
  return 0;
}

void SubProcessHost::Impl::checkExternalProcesses() {
  const int64_t now_us = now();
  std::vector<SmartPtr<Process>> watched;
  for (const auto& entry : processes_) {
    const Process::ProcessInfo& info = entry.second->processInfo();
    if (info.autoadd >= 2 && now_us - info.starttime > kExternalGraceUs) watched.push_back(entry.second);
  }
  for (const SmartPtr<Process>& p : watched) {
    Process::ProcessInfo& info = p->processInfo();
    const bool alive = info.pid != 0 && Process::isProcessExists(info.pid, exe_name(info.exepath));
    if (alive || (info.vmstatus & kRunning) == 0) continue;
    process_marker::removeNameMarker(info.pid);
    if ((info.vmstatus & kStopped) != 0) {
      info.vmstatus &= kStopped;
      info.endtime = now_us;
      info.pid = 0;
      _instanceDelete(info.vmname);
      continue;
    }
    QLG_LOG(3, kFile, __LINE__, "External process %s (PID %u) has exited", info.vmname.c_str(), info.pid);
    info.vmstatus &= kStopped;
    info.endtime = now_us;
    info.pid = 0;
    _instanceUpsert(info, false);
    if (info.autoadd == 3) onExternalProcessExit(info.vmname);
  }
}

void SubProcessHost::Impl::onExternalProcessExit(const std::string& vmname) {
  auto it = processes_.find(vmname);
  if (it == processes_.end()) return;
  Process::ProcessInfo& info = it->second->processInfo();
  if (info.exepath.empty()) {
    QLG_LOG(4, kFile, __LINE__, "External process %s has no exepath, cannot restart", vmname.c_str());
    return;
  }
  if (info.delayed == 0) info.delayed = 5;
  QLG_LOG(2, kFile, __LINE__, "Will restart external process %s after %u seconds", vmname.c_str(), info.delayed);
  delayed_.emplace(vmname, it->second);
}

int SubProcessHost::Impl::restartExternalProcess(const SmartPtr<Process>& process) {
  Process::ProcessInfo& info = process->processInfo();
  if (info.autoadd < 2) {
    QLG_LOG(4, kFile, __LINE__, "Cannot restart managed process %s", info.vmname.c_str());
    return -1;
  }
  // Exactly the record's environment when it has one, else the host's own.
  std::vector<std::string> env_strings;
  for (const qdp_base::nspair_t& item : info.env) {
    if (item.name.empty() || item.name.find('=') != std::string::npos) {
      QLG_LOG(4, kFile, __LINE__, "External process %s launch failed ret=%d", info.vmname.c_str(), UV_EINVAL);
      return UV_EINVAL;
    }
    env_strings.push_back(item.name + "=" + item.value);
  }
  std::vector<char*> env;
  for (std::string& s : env_strings) env.push_back(&s[0]);
  env.push_back(nullptr);
  std::vector<std::string> args = {info.exepath};
  args.insert(args.end(), info.args.begin(), info.args.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);

  uv_stdio_container_t stdio[3];
  memset(stdio, 0, sizeof(stdio));
  stdio[0].flags = UV_IGNORE;
  for (int fd = 1; fd <= 2; ++fd) {
    stdio[fd].flags = context_.inheritstdio ? UV_INHERIT_FD : UV_IGNORE;
    stdio[fd].data.fd = fd;
  }
  uv_process_options_t options;
  memset(&options, 0, sizeof(options));
  options.exit_cb = process_detail::ExternalChild::onExit;
  options.file = info.exepath.c_str();
  options.args = argv.data();
  options.env = env_strings.empty() ? nullptr : env.data();
  options.stdio_count = 3;
  options.stdio = stdio;

  process_detail::ExternalChild* child = new process_detail::ExternalChild();
  child->handle.data = child;
  child->sigchld.take();
  int ret = uv_spawn(reactor_->loop_t(), &child->handle, &options);
  if (ret != 0) {
    // libuv keeps even a failed spawn's handle in its loop until it is closed.
    uv_close(reinterpret_cast<uv_handle_t*>(&child->handle), process_detail::ExternalChild::onClose);
    QLG_LOG(4, kFile, __LINE__, "External process %s launch failed ret=%d", info.vmname.c_str(), ret);
    return ret;
  }
  const uint32_t pid = static_cast<uint32_t>(child->handle.pid);
  child->host = this;
  external_children_.insert(child);
  child->closer.list(reactor_.get());
  // Marked like a child the host spawns for a VM: the host's stop then knows the program as its
  // own and ends it with the other children.
  if (!process_marker::writeNameMarker(pid, info.vmname)) {
    QLG_LOG(4, kFile, __LINE__, "write process marker failed for %s pid=%u", info.vmname.c_str(), pid);
    uv_process_kill(&child->handle, SIGTERM);
    return -1;
  }
  info.pid = pid;
  info.starttime = now();
  info.vmstatus |= kRunning;
  _instanceUpsert(info, false);
  QLG_LOG(2, kFile, __LINE__, "External process %s restarted with PID %u", info.vmname.c_str(), info.pid);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// qel::Process: the host end of the parent/child protocol

int Process::on_packet(const qdp::qdp_head& head, const RefBlock& body, const RefBlock&, const Any& ctx) {
  SubProcessHost* host = this->host();
  ProcessInfo& info = processInfo();
  const uint8_t* in = body.rd_ptr();
  const int length = static_cast<int>(body.length());
  switch (head.msgmid) {
    case 64:
      responseArgs(65, head.msgseq, 0, QEL_COMPRESS_NONE, descriptor(info), info.upload);
      return 0;
    case 66: {
      qdp_base::qvm_t report;
      int ret = qdp::qds_unpack_multi(in, length, nullptr, true, report);
      // A report that does not decode would copy defaults over the record: nothing changes.
      if (ret < 0) {
        QLG_LOG(4, kFile, __LINE__, "Unpack report failed ret=%d", ret);
        responseArgs(67, head.msgseq, 0, QEL_COMPRESS_NONE, ret);
        return 0;
      }
      if (report.vmguid != info.vmguid)
        QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "qvm_info.vmguid == pimpl_->process_info_.vmguid");
      bool changed = false;
      if (report.vmport != info.vmport) {
        QLG_LOG(2, kFile, __LINE__, "vmport update: %s guid:%s port: %hu", info.vmname.c_str(),
                report.vmguid.c_str(), report.vmport);
        info.vmport = report.vmport;
        changed = true;
      }
      // Stopped on request is the host's decision: a report sent before the stop reached the
      // child must not clear it (the VM would restart or come back at the next start).
      const uint32_t status = (report.vmstatus & ~kStopped) | (info.vmstatus & kStopped);
      if (status != info.vmstatus) {
        QLG_LOG(2, kFile, __LINE__, "vmflags update: %s guid:%s status: %hu", info.vmname.c_str(),
                report.vmguid.c_str(), static_cast<unsigned short>(status));
        info.vmstatus = status;
        changed = true;
      }
      if (report.stormtopic != info.stormtopic) {
        QLG_LOG(2, kFile, __LINE__, "stormtopic update: %s guid:%s topic: %s", info.vmname.c_str(),
                report.vmguid.c_str(), report.stormtopic.c_str());
        info.stormtopic = report.stormtopic;
        changed = true;
      }
      if (host) {
        for (const qdp_base::nspair_t& item : report.env)
          if (item.name == "maxInstanceCount")
            host->impl()->setMaxNumByType(info.vmtype, static_cast<int>(qel_atoi64(item.value.c_str())));
      }
      if (changed && host) {
        ret = host->impl()->_instanceUpsert(info, false);
        if (ret < 0) {
          QLG_LOG(4, kFile, __LINE__, "Process instanceUpsert failed ret=%d", ret);
          return 0;
        }
        const SmartPtr<qdp::StormClient>& client = host->impl()->stormclient_;
        if (client) client->publishMessage(client->getClientId(), 1, descriptor(info));
      }
      responseArgs(67, head.msgseq, 0, QEL_COMPRESS_NONE, 0);
      return 0;
    }
    case 68:
      return responseArgs(69, head.msgseq, 0, QEL_COMPRESS_NONE, 0);
    case 70: {
      qdp_base::qvm_t vm;
      uint32_t pid = 0;
      bool auto_restart = false;
      int ret = qdp::qds_unpack_multi(in, length, nullptr, true, vm, pid, auto_restart);
      if (ret < 0) {
        QLG_LOG(4, kFile, __LINE__, "Unpack register request failed ret=%d", ret);
      } else {
        ret = host ? host->impl()->handleExternalRegister(vm, pid, auto_restart, SmartPtr<Process>(this)) : -1;
      }
      responseArgs(71, head.msgseq, 0, QEL_COMPRESS_NONE, ret);
      return 0;
    }
    case 72: {
      std::string vmname;
      int ret = qdp::qds_unpack_multi(in, length, nullptr, true, vmname);
      if (ret < 0) {
        QLG_LOG(4, kFile, __LINE__, "Unpack unregister request failed ret=%d", ret);
      } else {
        ret = host ? host->impl()->handleExternalUnregister(vmname) : -1;
      }
      responseArgs(73, head.msgseq, 0, QEL_COMPRESS_NONE, ret);
      return 0;
    }
    default:
      if (host && host->context().oncommand) {
        RefBlock copy(body);
        host->context().oncommand(SmartPtr<Process>(this), head, copy, ctx);
        return 0;
      }
      QLG_WRITE(2, kFile, __LINE__, "Unknow Command", head.msgmid, body.length());
      return 0;
  }
}

}  // namespace qel
