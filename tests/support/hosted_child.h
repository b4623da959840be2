// One program hosted through the library as a child process: a qel::Process of a process host
// that is not started (its VM table in a temporary folder), on a reactor the test runs. For tests
// of what hosting leaves in the program: signal dispositions, reaped children, descriptors.
// One thread owns the object; the child's exit is seen on the reactor's thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qel/qel_reactor.h"
#include "qel/qel_smartptr.h"
#include "qel/qel_subprocess.h"
#include "support/temp_dir.h"

namespace vexo_test {

class HostedChild {
 public:
  // REQUIRES: reactor runs on its own thread.
  explicit HostedChild(const qel::SmartPtr<qel::Reactor>& reactor);
  // A child still running is killed, and its exit awaited while the reactor runs.
  ~HostedChild();
  HostedChild(const HostedChild&) = delete;
  HostedChild& operator=(const HostedChild&) = delete;

  // Starts program as the host starts a VM (its arguments are "work --vmguid ..."), with env
  // added to this process's environment. False when it did not start.
  bool start(const std::string& program, const std::vector<std::pair<std::string, std::string>>& env = {});
  // True once the child has exited and the library is done with it (its handle closed), within
  // timeout_ms.
  bool wait_exit(int timeout_ms = 15000);
  // The exit code the library saw (128 + a signal), valid after wait_exit.
  int exit_code() const { return state_->code.load(); }
  // The started child's process id.
  pid_t pid() const { return pid_; }
  // A file in the host's temporary folder.
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  struct State {
    std::atomic<int> exits{0};
    std::atomic<int> code{-1000};
  };
  TempDir dir_;
  qel::SmartPtr<qel::Reactor> reactor_;
  qel::SmartPtr<qel::SubProcessHost> host_;
  qel::SmartPtr<qel::Process> process_;
  std::shared_ptr<State> state_;
  pid_t pid_ = 0;
};

}  // namespace vexo_test
