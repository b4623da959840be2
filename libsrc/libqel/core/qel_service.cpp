// qel::Service: the command line, the two role runners and the default hooks of a framework
// program. Everything runs on the thread that called main, which is the service's reactor thread;
// the machines booted here run on the scheduler's workers.
#include "qel/qel_service.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <vector>

#include "libqel/core/qel_handler_internal.h"
#include "libqel/core/qel_subprocess_internal.h"
#include "libqel/qvm/qvm_pimpl.h"
#include "qel/qdp_stream.h"
#include "qel/qel_counter.h"
#include "qel/qel_guid.h"
#include "qel/qel_log.h"
#include "qel/qel_logger.h"
#include "qel/qel_mbpool.h"
#include "qel/qel_process.h"
#include "qel/qel_process_marker.h"
#include "qel/qel_singleton.h"
#include "qel/qvm.h"

namespace qel {

namespace {

const char kFile[] = "libsrc/libqel/core/qel_service";

// A port value that means "none": no listener, no report.
const uint16_t kNoPort = 65535;
// Head room in front of the packets sent to the parent.
const int kReportHeadRoom = 16;
const int kQueryHeadRoom = 32;
const int kQueryTimeoutMs = 5000;
const int kReportTimeoutMs = 3000;

// Parent/child message ids.
const uint16_t kMsgQueryVm = 64;
const uint16_t kMsgQueryVmAnswer = 65;
const uint16_t kMsgReport = 66;
const uint16_t kMsgReportAnswer = 67;
const uint16_t kMsgPingAnswer = 69;
const uint16_t kMsgQuit = 128;

std::atomic<Service*> g_instance{nullptr};

// The process that started this one, read at load: a child started by anything but a host
// (which names itself in the environment) compares it with its parent of the moment to see
// whether that parent is already gone.
const pid_t g_initial_parent = getppid();

// The process whose death must end this worker: the host that spawned it, or the parent at load.
pid_t hostPid() {
  const char* text = getenv(process_detail::kHostPidEnv);
  if (text == nullptr || *text == '\0') return g_initial_parent;
  char* end = nullptr;
  errno = 0;
  const long pid = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || pid <= 0 || pid > INT_MAX) return g_initial_parent;
  return static_cast<pid_t>(pid);
}

// Ends a hosted worker whose host is gone, as the parent-death signal would have, taking along
// what the host left: its socket for this worker.
void endOrphan(const std::string& vmguid) {
  process_marker::removeNameMarker(static_cast<uint64_t>(getpid()));
  if (process_detail::isValidVmGuid(vmguid)) pipe_detail::removeStaleSocket(_toPipeName(vmguid));
  ::kill(getpid(), SIGKILL);
}

bool isStripped(char c) { return c == '\n' || c == '\r' || c == '\t' || c == ' '; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Standard input of an interactive worker: one command per block read.

class Service::ServiceStdInput : public IStream {
 public:
  explicit ServiceStdInput(Service* service) : service_(service) {}

  void on_read(RefBlock& data, const Any&) override {
    const char* p = reinterpret_cast<const char*>(data.rd_ptr());
    size_t n = data.length();
    while (n > 0 && isStripped(p[n - 1])) --n;
    size_t begin = 0;
    while (begin < n && isStripped(p[begin])) ++begin;
    service_->onStdinCommand(std::string(p + begin, n - begin));
  }

 private:
  Service* service_;  // outlives the reader (dropped in onReactorStop)
};

// ---------------------------------------------------------------------------------------------
// The worker's end of the parent link.

class Service::SubProcessStream : public qdp::qdp_stream {
 public:
  explicit SubProcessStream(Service* service) : qdp::qdp_stream(SmartPtr<Reactor>(service), 0), service_(service) {}

  void on_open(bool, const _qel_sockaddr_t&) override {
    static const char kQuery[] = "QUEFYVM";
    requestArgs(kMsgQueryVm, kQueryTimeoutMs, Any(static_cast<const void*>(nullptr)), QEL_COMPRESS_NONE, kQueryHeadRoom,
                std::string(kQuery, sizeof(kQuery) - 1));
  }

  int on_packet(const qdp::qdp_head& head, const RefBlock& body, const RefBlock&, const Any&) override {
    switch (head.msgmid) {
      case kMsgQueryVmAnswer: {
        qdp_base::qvm_t vm;
        RefBlock upload;
        const int ret = qdp::qds_unpack_multi(body.rd_ptr(), static_cast<int>(body.length()), nullptr, true, vm,
                                              upload);
        if (ret < 0) {
          QLG_LOG(4, kFile, __LINE__, "unpack PROCESS_S2MQUEFYVM_RES failed ret=%d", ret);
          return 0;
        }
        service_->startVMFromFather(vm, upload);
        return 0;
      }
      case kMsgReportAnswer:
      case kMsgPingAnswer:
        return 0;
      case kMsgQuit:
        QLG_WRITE(2, kFile, __LINE__, "Received quit message from manager.");
        service_->stop();
        return 0;
      default:
        QLG_WRITE(2, kFile, __LINE__, "SubProcessStream received data, msgid=", static_cast<int>(head.msgmid),
                  ", length=", static_cast<int>(head.length));
        return 0;
    }
  }

  void on_close() override {
    SmartPtr<SubProcessStream> self(this);
    QLG_LOG(3, kFile, __LINE__, "SubProcessStream subprocess connection closed");
    qdp::qdp_stream::on_close();
    // Only the link this stream belongs to is dropped: a newer link stays.
    SmartPtr<SubProcess> link = service_->parent_;
    if (link && link->getStreamPtr().get() == static_cast<IStream*>(this)) service_->parent_ = nullptr;
  }

 private:
  Service* service_;  // outlives the link: the process ends with the service
};

// ---------------------------------------------------------------------------------------------
// Construction and the command line

Service::Service(const char* name) : Reactor(name) {
  g_instance.store(this);
  Singleton<Reactor>::setInstance(this);
}

Service::~Service() {
  Service* self = this;
  g_instance.compare_exchange_strong(self, nullptr);
}

Service* Service::instance() { return g_instance.load(); }

int Service::main(int& argc, const char** argv) {
  program_path_ = (argc > 0 && argv[0]) ? argv[0] : "";

  CLI::App app("", name());
  app.require_subcommand(1);
  app.allow_extras();

  options_.vm.vmport = kNoPort;
  options_.vm.stormport = kNoPort;

  CLI::App* daemon = app.add_subcommand("daemon", "Run as background daemon process");
  CLI::App* console = app.add_subcommand("console", "Run as console process");
  CLI::App* work = app.add_subcommand("work", "Run as work process");
  CLI::App* help = app.add_subcommand("help", "Show help message for a command");

  for (CLI::App* sub : {daemon, console}) {
    sub->add_option("--logsuffix", options_.logsuffix, "Log file name suffix");
    sub->add_option("--configpath", options_.configpath, "Config file path");
    sub->callback([this, sub] {
      options_.mode = "daemon";
      options_.vm.args = sub->remaining();
    });
  }
  work->add_option("--vmguid", options_.vm.vmguid, "Run as child process connected to given GUID pipe");
  work->add_option("--vmtype", options_.vm.vmtype, "VM type");
  work->add_option("--vmname", options_.vm.vmname, "VM name");
  work->add_option("--vmpath", options_.vm.vmpath, "VM path");
  work->add_option("--vmport", options_.vm.vmport, "VM port");
  work->add_option("--pidfile", options_.pidfile, "Write pid to file");
  work->add_option("--logsuffix", options_.logsuffix, "Log file name suffix");
  work->add_option("--configpath", options_.configpath, "Config file path");
  work->callback([this, work] {
    options_.mode = "work";
    options_.vm.args = work->remaining();
  });
  help->add_option("target", options_.helptarget, "Command to show help for (optional)");
  help->callback([this, &app] {
    // The program's own help: app.help() would describe the selected subcommand ("help").
    const std::string program_help = app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
    const std::string& target = options_.helptarget;
    if (target.empty()) {
      std::cout << program_help << std::endl;
    } else if (target == "work" || target == "console" || target == "daemon") {
      std::cout << app.get_subcommand(target)->help() << std::endl;
    } else {
      std::cout << "Unknown command: " << target << "\n\n" << program_help << std::endl;
    }
    std::exit(0);
  });

  for (int i = 0; i < argc; ++i) QLG_LOG(0, kFile, __LINE__, "argv[%d]=%s", i, argv[i] ? argv[i] : "");

  if (argc <= 1) {
    std::cout << app.help() << std::endl;
    std::exit(0);
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  qel_enable_coredump(true);

  if (options_.mode == "daemon") return runPosixDaemon(argc, argv);
  if (options_.mode == "work") return runWorkerProcess();
  QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "false");
  return 1;
}

int Service::runPosixDaemon(int, const char**) {
  if (!options_.pidfile.empty()) {
    FILE* f = fopen(options_.pidfile.c_str(), "we");
    bool written = f && fprintf(f, "%d\n", static_cast<int>(getpid())) > 0;
    if (f && fclose(f) != 0) written = false;
    if (!written) QLG_LOG(4, kFile, __LINE__, "Could not write PID file %s", options_.pidfile.c_str());
  }
  start(true);
  const int ret = startLoop();
  if (ret < 0) {
    terminate();
    QLG_LOG(4, kFile, __LINE__, "service daemon onReactorStart/startLoop failed");
    return 1;
  }
  // Still the reactor thread here: what the host posts to the reactor while stopping runs inline.
  onDaemonStop();
  terminate();
  return 0;
}

int Service::runWorkerProcess() {
  int result = 1;
  try {
    start(true);
    const int ret = startLoop();
    if (ret < 0) {
      terminate();
      QLG_LOG(4, kFile, __LINE__, "service worker onReactorStart/startLoop failed");
      result = 1;
    } else {
      result = onWorkerStop() ? 0 : 1;
      terminate();
    }
  } catch (const std::exception& e) {
    QLG_WRITE(4, kFile, __LINE__, "service caught unhandled exception:", e.what());
    result = 1;
  } catch (const std::string& e) {
    QLG_WRITE(4, kFile, __LINE__, "service caught unhandled exception:", e);
    result = 1;
  } catch (const char* e) {
    QLG_WRITE(4, kFile, __LINE__, "service caught unhandled exception:", e ? e : "");
    result = 1;
  } catch (...) {
    QLG_WRITE(4, kFile, __LINE__, "service caught unhandled exception:", "unknown");
    result = 1;
  }
  process_marker::removeNameMarker(static_cast<uint64_t>(getpid()));
  // A parent that was killed leaves its socket behind: a worker that outlived it removes it.
  const std::string& guid = options_.vm.vmguid;
  if (process_detail::isValidVmGuid(guid)) pipe_detail::removeStaleSocket(_toPipeName(guid));
  QLG_LOG(2, kFile, __LINE__, "run loop exit.");
  return result;
}

// ---------------------------------------------------------------------------------------------
// Role start and stop

int Service::onReactorStart() {
  timer_ = new Timer(SmartPtr<Reactor>(this), SmartPtr<TaskQueue>(), 1000, true);
  timer_->start([this] { onTimer(); }, true);

  if (isDaemonProcess()) return onDaemonStart() ? 1 : 0;
  if (!isWorkProcess()) return -1;

  const qdp_base::qvm_t& vm = options_.vm;
  if (vm.vmguid.empty() && vm.vmname.empty()) {
    tty_ = new Tty(SmartPtr<Reactor>(this), 16);
    stdin_reader_ = new ServiceStdInput(this);
    tty_->link(SmartPtr<IStream>(stdin_reader_.get()));
    tty_->open(0);
    const int signums[3] = {SIGHUP, SIGINT, SIGTERM};
    for (int i = 0; i < 3; ++i) {
      signals_[i] = new Signal(SmartPtr<Reactor>(this), signums[i], [this](int signum) { onSignal(signum); });
      signals_[i]->start();
    }
  } else {
    // A hosted worker must not outlive its host. A host that died before the request below was
    // made sends no signal, and this process has been handed to another parent: end as the
    // signal would have, before and after the request.
    const bool hosted = !vm.vmguid.empty();
    const pid_t host = hostPid();
    if (hosted && getppid() != host) endOrphan(vm.vmguid);
    process_marker::cleanupStaleNameMarkers();
    if (!process_marker::writeNameMarker(static_cast<uint64_t>(getpid()), vm.vmname)) {
      QLG_LOG(4, kFile, __LINE__, "write process marker failed for %s", vm.vmname.c_str());
      return -1;
    }
    // The signal follows the thread that spawned this process, which is the host's reactor
    // (main) thread.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (hosted && getppid() != host) endOrphan(vm.vmguid);
  }
  return onWorkerStart() ? 1 : 0;
}

void Service::onReactorStop() {
  if (timer_) {
    timer_->cancel();
    timer_ = nullptr;
  }
  if (tty_) {
    tty_->close();
    tty_ = nullptr;
  }
  stdin_reader_ = nullptr;
  for (auto& sig : signals_) {
    if (sig) {
      sig->close();
      sig = nullptr;
    }
  }
}

void Service::onTimer() {
  if (isDaemonProcess()) {
    if (host_vm_) host_vm_->checkDelayedStart();
  } else if (isWorkProcess()) {
    if (!parent_) connectToFatherProcess(false);
  }
}

void Service::onStdinCommand(std::string cmd) {
  if (cmd == "x") {
    stop();
  } else if (cmd == "o") {
    printServiceStatus();
  }
}

void Service::onSignal(int) { shutdownDaemonAndWorker(); }

bool Service::shutdownDaemonAndWorker() {
  if (timer_) {
    timer_->cancel();
    timer_ = nullptr;
  }
  if (host_vm_) host_vm_->stop();
  stop();
  return true;
}

void Service::printServiceStatus() {
  std::vector<ObjectMonitor::object_stat> objects;
  Singleton<ObjectMonitor, MutexNull>::instance()->get_objects(nullptr, objects);
  for (const auto& o : objects) {
    QLG_LOG(2, kFile, __LINE__, "stat: %s +%d -%d = %d", o.name, static_cast<int>(o.created),
            static_cast<int>(o.destroyed), static_cast<int>(o.created - o.destroyed));
  }
  std::vector<AllocStat> blocks;
  Singleton<BlockPool, Mutex>::instance()->getStat(blocks);
  for (const auto& b : blocks) {
    QLG_LOG(2, kFile, __LINE__, "stat: %d +%d -%d = %d max:%d", static_cast<int>(b.chunk_size_),
            static_cast<int>(b.chunk_alloc_times_), static_cast<int>(b.chunk_free_times_),
            static_cast<int>(b.currentAlloc()), static_cast<int>(b.chunk_max_alloc_));
  }
}

bool Service::onDaemonStart() {
  static qvm::VirtualMachineRegister vmhost_type(
      "vmhost", [](const qdp_base::qvm_t&, const SmartPtr<qvm::VirtualMachineStub>& stub, RefBlock&) {
        Service* service = Service::instance();
        if (!service || !stub) return SmartPtr<qvm::Machine>();
        SmartPtr<SubProcessHost> host(new SubProcessHost(stub, SmartPtr<Reactor>(service), service->host_context_));
        service->host_vm_ = host;
        return SmartPtr<qvm::Machine>(host.get());
      });
  static qvm::VirtualMachineRegister stormhost_type(
      "stormhost", [](const qdp_base::qvm_t& vm, const SmartPtr<qvm::VirtualMachineStub>& stub, RefBlock&) {
        Service* service = Service::instance();
        if (!service || !stub) return SmartPtr<qvm::Machine>();
        SmartPtr<qdp::StormVM> storm(new qdp::StormVM(vm.vmname, stub, SmartPtr<Reactor>(service),
                                                      stub->getSchedulerPtr(), 0, vm.stormaddr, vm.stormport));
        service->storm_vm_ = storm;
        return SmartPtr<qvm::Machine>(storm.get());
      });

  qvm::VirtualMachineStub* stub = qvm::VirtualMachineStub::instance();
  qdp_base::qvm_t host;
  host.vmtype = "vmhost";
  host.vmname = host_context_.hostvmname;
  if (!stub->boot(host, RefBlock())) {
    QLG_LOG(4, kFile, __LINE__, "boot vmhost failed");
    return false;
  }
  // 65535 is no broker, as it is no Storm client for the host.
  if (host_context_.stormport != kNoPort) {
    qdp_base::qvm_t storm;
    storm.vmtype = "stormhost";
    storm.vmname = "storm";
    storm.stormaddr = host_context_.listenaddr;
    storm.stormport = host_context_.stormport;
    if (!stub->boot(storm, RefBlock())) {
      QLG_LOG(4, kFile, __LINE__, "boot vmstorm failed");
      return false;
    }
  }
  QLG_WRITE(0, kFile, __LINE__, host_context_.hostvmname, static_cast<int>(host_context_.listenport));
  if (host_context_.listenport == kNoPort) return true;
  const int ret = stub->listen(host_context_.listenaddr.c_str(), host_context_.listenport);
  if (ret < 0) {
    QLG_LOG(4, kFile, __LINE__, "listen on %s:%hu failed ret=%d", host_context_.listenaddr.c_str(),
            host_context_.listenport, ret);
    return false;
  }
  return true;
}

void Service::onDaemonStop() {
  if (host_vm_) {
    host_vm_->stop();
    host_vm_ = nullptr;
  }
  // The broker's listener and connections close before the epilogue: its last pass of the loop
  // then reads no more requests from them, which the broker's shards would answer after the
  // reactor has ended.
  if (storm_vm_) storm_vm_->stop();
}

bool Service::onWorkerStart() {
  if (options_.vm.vmguid.empty()) {
    qdp_base::qvm_t vm = options_.vm;
    if (vm.vmguid.empty()) vm.vmguid = Guid15(0).toString();
    return startVMFromFather(vm, RefBlock()) >= 0;
  }
  return connectToFatherProcess(true) >= 0;
}

// ---------------------------------------------------------------------------------------------
// The parent link and the worker's machine

int Service::connectToFatherProcess(bool) {
  SmartPtr<SubProcessStream> stream(new SubProcessStream(this));
  SmartPtr<SubProcess> link(new SubProcess(SmartPtr<Reactor>(this)));
  parent_ = link;
  const int ret = link->connectProcess(options_.vm.vmguid, SmartPtr<IStream>(stream.get()));
  if (ret < 0) {
    link->close();
    if (parent_ == link) parent_ = nullptr;
  }
  return ret;
}

void Service::reportToParent(const qdp_base::qvm_t& vm) {
  if (!parent_) return;
  SmartPtr<qdp::qdp_stream> stream = SmartPtr<qdp::qdp_stream>::__dynamic_cast(parent_->getStreamPtr());
  if (!stream) return;
  stream->requestArgs(kMsgReport, kReportTimeoutMs, Any(static_cast<const void*>(nullptr)), QEL_COMPRESS_NONE, kReportHeadRoom, vm);
}

void Service::updateVMStatus(const qdp_base::qvm_t& vm) {
  options_.vm = vm;
  reportToParent(vm);
}

int Service::startVMFromFather(qdp_base::qvm_t vm, RefBlock upload) {
  options_.vm = vm;
  int result = 0;
  qdp_base::qvm_t& mine = options_.vm;
  if (mine.vmname.empty() || mine.vmguid.empty() || sub_vm_) return result;

  qvm::VirtualMachineStub* stub = qvm::VirtualMachineStub::instance();
  if (mine.vmport != kNoPort) {
    // An empty address is no host: the listener stays on loopback.
    result = stub->listen(mine.vmaddr.empty() ? nullptr : mine.vmaddr.c_str(), mine.vmport);
    if (mine.vmport == 0) {
      SmartPtr<qvm::VirtualMachineStubPimpl> pimpl = stub->pimpl_ptr();
      if (pimpl) mine.vmport = pimpl->default_listen_port();
      reportToParent(mine);
    }
  }
  sub_vm_ = stub->boot(mine, upload);
  if (!sub_vm_) QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "sub_vm_ != 0");
  return result;
}

}  // namespace qel
