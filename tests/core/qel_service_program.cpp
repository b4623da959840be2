// The service program of the service tests: a qel::Service with an "echo" machine type, run by
// the tests as a real process (and by its own daemon role as its children). Every log line goes
// to standard error; standard output carries the help texts and the lines below, which the tests
// wait for:
//   "daemon started ok=<0|1> listen=<port|none> args=<a,b,...> suffix=<logsuffix>"
//   "worker started"            a worker's onWorkerStart ran
//   "cmd=[<command>]"           a standard-input command reached onStdinCommand
//   "echo started <vmname>"     an echo machine started
// Settings come from the environment:
//   QEL_SVC_NO_STUB=1        the stub is not initialised (every boot fails)
//   QEL_SVC_WORKER_STOP=0    onWorkerStop returns false (exit code 1)
//   QEL_SVC_LISTENPORT, QEL_SVC_STORMPORT   the host settings' ports (default 65535)
//   QEL_SVC_WORKDIR          working directory (VM table, machine homes)
//   QEL_SVC_PIDFILE          the PID file option, as a program would set it before main
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "libqel/log/qel_log_sink.h"
#include "libqel/qvm/qvm_pimpl.h"
#include "qel/qel_log.h"
#include "qel/qel_service.h"
#include "qel/qel_task.h"
#include "qel/qvm.h"

namespace {

using qel::RefBlock;
using qel::SmartPtr;

std::mutex g_out_lock;

void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_out_lock);
  fprintf(stdout, "%s\n", line.c_str());
  fflush(stdout);
}

const char* env_or(const char* name, const char* fallback) {
  const char* v = getenv(name);
  return v ? v : fallback;
}

class EchoMachine : public qel::qvm::Machine {
 public:
  EchoMachine(const std::string& name, const SmartPtr<qel::qvm::VirtualMachineStub>& stub)
      : qel::qvm::Machine(name, stub) {}
  int start() override {
    say("echo started " + vm_name());
    return 0;
  }
  void stop() override {}
  int call_dblock(long code, const std::string&, RefBlock& body, int, const qel::qvm::ReplyFn& reply) override {
    reply(static_cast<int>(code), std::move(body));
    return 0;
  }
};

qel::qvm::VirtualMachineRegister echo_type("echo", [](const qdp_base::qvm_t& vm,
                                                       const SmartPtr<qel::qvm::VirtualMachineStub>& stub,
                                                       RefBlock&) {
  return SmartPtr<qel::qvm::Machine>(new EchoMachine(vm.vmname, stub));
});

class TestService : public qel::Service {
 public:
  TestService() : qel::Service("qel_service_program") {}

  bool onWorkerStop() override { return std::string(env_or("QEL_SVC_WORKER_STOP", "1")) != "0"; }

  bool onWorkerStart() override {
    bool ok = qel::Service::onWorkerStart();
    say("worker started");
    return ok;
  }

  void onStdinCommand(std::string cmd) override {
    say("cmd=[" + cmd + "]");
    qel::Service::onStdinCommand(cmd);
  }

  // The daemon role installs no signal watcher of its own: the program stops it on SIGTERM.
  bool onDaemonStart() override {
    sigterm_ = new qel::Signal(SmartPtr<qel::Reactor>(this), SIGTERM, [this](int) { shutdownDaemonAndWorker(); });
    sigterm_->start();
    const bool ok = qel::Service::onDaemonStart();
    std::string listen = "none";
    SmartPtr<qel::qvm::VirtualMachineStubPimpl> pimpl = qel::qvm::VirtualMachineStub::instance()->pimpl_ptr();
    if (hostContext().listenport != 65535 && pimpl && pimpl->default_listen_port() != 0)
      listen = std::to_string(pimpl->default_listen_port());
    std::string args;
    for (const std::string& a : options().vm.args) args += (args.empty() ? "" : ",") + a;
    say("daemon started ok=" + std::to_string(ok ? 1 : 0) + " listen=" + listen + " args=" + args +
        " suffix=" + options().logsuffix);
    return ok;
  }

  void onReactorStop() override {
    if (sigterm_) {
      sigterm_->close();
      sigterm_ = nullptr;
    }
    qel::Service::onReactorStop();
  }

 private:
  SmartPtr<qel::Signal> sigterm_;
};

}  // namespace

int main(int argc, const char** argv) {
  qlg_setlevel(0);
  qel::qlg_set_line_receiver([](unsigned, const char* line, size_t len) {
    std::lock_guard<std::mutex> lock(g_out_lock);
    fwrite(line, 1, len, stderr);
    fflush(stderr);
  });
  const std::string workdir = env_or("QEL_SVC_WORKDIR", "");
  if (!workdir.empty() && chdir(workdir.c_str()) != 0) return 125;

  SmartPtr<qel::Scheduler> scheduler(new qel::Scheduler());
  scheduler->active(2);
  SmartPtr<TestService> service(new TestService());
  qel::SubProcessHost::HostContext& host = service->hostContext();
  host.listenaddr = "127.0.0.1";
  host.listenport = static_cast<uint16_t>(atoi(env_or("QEL_SVC_LISTENPORT", "65535")));
  host.stormport = static_cast<uint16_t>(atoi(env_or("QEL_SVC_STORMPORT", "65535")));
  if (std::string(env_or("QEL_SVC_NO_STUB", "0")) != "1")
    qel::qvm::VirtualMachineStub::instance()->initStub(scheduler, SmartPtr<qel::Reactor>(service.get()), workdir);

  service->options().pidfile = env_or("QEL_SVC_PIDFILE", "");
  const int code = service->main(argc, argv);
  scheduler->stop();
  qel::qlg_set_line_receiver(nullptr);
  return code;
}
