/*
 * Hosts one program through a process host that is never started: only its database is created, by
 * a direct call. Creating the database, starting the process and releasing both objects run on the
 * reactor's thread through on_loop, which waits for the result. The exit callback reports through
 * State, which it shares with the object.
 */
#include "support/hosted_child.h"

#include <signal.h>
#include <unistd.h>

#include "libqel/core/qel_subprocess_internal.h"
#include "support/wait_for.h"

namespace vexo_test {

namespace {

template <class F>
int on_loop(const qel::SmartPtr<qel::Reactor>& reactor, F f) {
  // Stays -1, a failure to the callers, if the reactor does not run the task.
  int result = -1;
  reactor->delegate(true, "hosted_child", [&] { result = f(); });
  return result;
}

}  // namespace

HostedChild::HostedChild(const qel::SmartPtr<qel::Reactor>& reactor)
    : reactor_(reactor), state_(std::make_shared<State>()) {
  qel::SubProcessHost::HostContext ctx;
  ctx.dbfile = dir_.file("subvm.db");
  host_ = new qel::SubProcessHost(qel::SmartPtr<qel::qvm::VirtualMachineStub>(), reactor_, ctx);
  on_loop(reactor_, [this] { return host_->impl()->_createDatabase(); });
}

HostedChild::~HostedChild() {
  if (process_ && state_->exits.load() == 0) {
    process_->kill(SIGKILL);
    wait_exit();
  }
  // The process was made with a plain pointer to the host, so it is released first.
  on_loop(reactor_, [this] {
    process_ = nullptr;
    host_ = nullptr;
    return 0;
  });
}

bool HostedChild::start(const std::string& program, const std::vector<std::pair<std::string, std::string>>& env) {
  qel::Process::ProcessInfo info;
  info.vmname = "hosted";
  info.vmtype = "test";
  static std::atomic<int> made{0};
  // The pid and a running number keep ids distinct across processes and within one, as in
  // "qeltest-hosted-1234-2" for the second start in process 1234.
  info.vmguid = "qeltest-hosted-" + std::to_string(getpid()) + "-" + std::to_string(++made);
  info.exepath = program;
  for (const auto& entry : env) {
    qdp_base::nspair_t pair;
    pair.name = entry.first;
    pair.value = entry.second;
    info.env.push_back(pair);
  }
  // The callback holds its own reference to the state and not this, so it can still write if it
  // outlives the object.
  std::shared_ptr<State> state = state_;
  process_ = new qel::Process(host_.get(), info, false, [state](int code) {
    // The code is stored before the count rises, so a thread that wait_exit lets through reads the
    // final code.
    state->code = code;
    ++state->exits;
  });
  // On the reactor, before the child's exit can clear its pid.
  const int ret = on_loop(reactor_, [this] {
    const int started = process_->startProcess();
    pid_ = static_cast<pid_t>(process_->pid());
    return started;
  });
  return ret == 0 && pid_ > 0;
}

bool HostedChild::wait_exit(int timeout_ms) {
  return waitFor([this] { return state_->exits.load() > 0; }, timeout_ms);
}

}  // namespace vexo_test
