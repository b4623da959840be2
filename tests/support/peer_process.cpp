// Peer programs as children: posix_spawn, a stdout reader thread, SIGTERM then SIGKILL by pid.
#include "support/peer_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

extern char** environ;

namespace vexo_test {

PeerProcess::~PeerProcess() { stop(); }

bool PeerProcess::start(const std::vector<std::string>& argv, const std::string& port_pattern, int timeout_ms) {
  if (pid_ > 0 || argv.empty()) {
    error_ = pid_ > 0 ? "already started" : "no program";
    return false;
  }
  int fds[2];
  // Close-on-exec keeps both ends out of other children; the copy that dup2 makes on descriptor 1
  // lacks the flag and is the one the peer keeps.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The parent's write end must go as well as the actions: while it is open, read_loop cannot see
  // the end of the stream.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    // posix_spawnp returns the error number itself and need not set errno.
    error_ = "spawn " + argv[0] + ": " + std::strerror(rc);
    return false;
  }
  pid_ = pid;
  exit_status_ = -1;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    lines_.clear();
    eof_ = false;
  }
  reader_ = std::thread(&PeerProcess::read_loop, this, fds[0]);
  if (port_pattern.empty()) return true;

  const std::regex re(port_pattern);
  std::unique_lock<std::mutex> lk(mutex_);
  // Lives outside the predicate so that each wake-up goes on with the new lines and does not match
  // the old ones again.
  size_t seen = 0;
  bool found = cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
    for (; seen < lines_.size(); ++seen) {
      std::smatch m;
      if (std::regex_search(lines_[seen], m, re) && m.size() > 1) {
        unsigned long p = std::strtoul(m[1].str().c_str(), nullptr, 10);
        // Text that is no number gives 0 and is passed over like 70000, and the search goes on
        // with the next line.
        if (p > 0 && p < 65536) {
          port_ = static_cast<uint16_t>(p);
          return true;
        }
      }
    }
    // The end of output also ends the wait, so found alone does not mean that a port came.
    return eof_;
  });
  if (found && port_ != 0) return true;
  error_ = eof_ ? "peer ended before printing its port" : "no port printed in time";
  return false;
}

// Cuts the byte stream into lines. Reads of "po" and "rt 5\nx" give the line "port 5" and leave
// "x" in partial for the next read.
void PeerProcess::read_loop(int fd) {
  std::string partial;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    size_t pos;
    while ((pos = partial.find('\n')) != std::string::npos) {
      std::lock_guard<std::mutex> lk(mutex_);
      lines_.push_back(partial.substr(0, pos));
      partial.erase(0, pos + 1);
      cv_.notify_all();
    }
  }
  ::close(fd);
  std::lock_guard<std::mutex> lk(mutex_);
  // An unterminated last line is kept too, and is in place before eof_ tells waiters that no more
  // will come.
  if (!partial.empty()) lines_.push_back(partial);
  eof_ = true;
  cv_.notify_all();
}

bool PeerProcess::wait_line(const std::string& pattern, int timeout_ms) {
  const std::regex re(pattern);
  std::unique_lock<std::mutex> lk(mutex_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
    for (const std::string& l : lines_)
      if (std::regex_search(l, re)) return true;
    return false;
  });
}

std::vector<std::string> PeerProcess::lines() {
  std::lock_guard<std::mutex> lk(mutex_);
  return lines_;
}

namespace {

// True when a /proc/net/tcp* table lists a socket in state LISTEN (0A) on port.
bool listed_listening(const char* table, uint16_t port) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    // The port is the hex part after the last colon: 0100007F:1F90 gives 0x1F90, which is 8080.
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port && state == "0A") return true;
  }
  return false;
}

}  // namespace

bool PeerProcess::wait_listening(uint16_t port, int timeout_ms) const {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (listed_listening("/proc/net/tcp", port) || listed_listening("/proc/net/tcp6", port)) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Collects the child if it has ended: WNOHANG looks once, 0 blocks. A -1 can mean still running or
// no known status, so callers test pid_ instead; a child ended by SIGTERM gives 128 + 15 = 143.
int PeerProcess::reap(int options) {
  if (pid_ <= 0) return exit_status_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, options);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return -1;  // still running
  if (r == pid_) exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  pid_ = -1;
  // Returns once the stream has ended, so lines() is complete after a reap.
  if (reader_.joinable()) reader_.join();
  return exit_status_;
}

int PeerProcess::wait_exit(int timeout_ms) {
  if (pid_ <= 0) return exit_status_;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int r = reap(WNOHANG);
    if (pid_ <= 0) return r;
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int PeerProcess::stop() {
  if (pid_ <= 0) {
    if (reader_.joinable()) reader_.join();
    return -1;
  }
  ::kill(pid_, SIGTERM);
  int r = wait_exit(5000);
  // Still positive only if SIGTERM did not end the child in time. SIGKILL cannot be caught, so a
  // blocking reap follows.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    r = reap(0);
  }
  return r;
}

std::string peer_script(const std::string& name) { return std::string(VEXO_TEST_PEERS_DIR) + "/" + name; }

// The bare name is left for start to find in PATH.
std::string python3_path() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

}  // namespace vexo_test
