// Runs a peer program (a Debian tool such as socat, or one of the python3 scripts in
// tests/support/peers) as a child process for the life of the object: its stdout lines are kept,
// the port it prints is parsed, and stop() ends it by pid (SIGTERM, then SIGKILL). One thread
// owns the object; a background reader collects the child's stdout.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexo_test {

class PeerProcess {
 public:
  PeerProcess() = default;
  // stop().
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Starts argv (argv[0] searched in PATH) with stdin from /dev/null, stdout read by this object
  // and stderr inherited. With port_pattern (an ECMAScript regex whose first group is the port),
  // waits up to timeout_ms for a stdout line that matches it. Without one it returns at once:
  // a peer given its port waits with wait_listening, a client peer needs no wait. False (with
  // error() saying why) when the program cannot start or no port came in time.
  bool start(const std::vector<std::string>& argv, const std::string& port_pattern = "",
             int timeout_ms = 15000);
  // Waits until something listens on TCP port (IPv4 or IPv6, read from /proc/net/tcp*).
  bool wait_listening(uint16_t port, int timeout_ms = 15000) const;
  // Waits until a stdout line matches pattern.
  bool wait_line(const std::string& pattern, int timeout_ms = 15000);
  std::vector<std::string> lines();

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& error() const { return error_; }

  // Waits up to timeout_ms for the child to end by itself. Its exit code, 128 + the signal that
  // ended it, or -1 when it still runs (or none ran).
  int wait_exit(int timeout_ms);
  // SIGTERM, up to 5 s to end, then SIGKILL. As wait_exit; -1 when no child runs.
  int stop();

 private:
  void read_loop(int fd);
  int reap(int options);

  pid_t pid_ = -1;
  int exit_status_ = -1;
  uint16_t port_ = 0;
  std::string error_;
  std::thread reader_;
  std::mutex mutex_;               // guards lines_ and eof_
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

// The path of a script in tests/support/peers.
std::string peer_script(const std::string& name);
// The python3 interpreter used for script peers.
std::string python3_path();

}  // namespace vexo_test
