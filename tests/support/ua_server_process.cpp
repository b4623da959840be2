// Child-process test server: fork and exec, read the first line it prints, SIGTERM and reap.
#include "ua_server_process.h"

#include <fcntl.h>
#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "libvexo/libvexo.h"

namespace vexo_test {
namespace {

constexpr auto kStartBound = std::chrono::seconds(30);
constexpr auto kStopBound = std::chrono::seconds(30);
constexpr const char kListening[] = "listening on opc.tcp://127.0.0.1:";

// The port of a "listening on opc.tcp://127.0.0.1:PORT/" line, or 0.
uint16_t parse_port(const std::string& line) {
  // sizeof counts the terminating NUL, so one less is the prefix length; compare gives 0 only if
  // the line begins with the whole prefix.
  if (line.compare(0, sizeof kListening - 1, kListening) != 0)
    return 0;
  const char* digits = line.c_str() + sizeof kListening - 1;
  char* end = nullptr;
  unsigned long port = std::strtoul(digits, &end, 10);
  // Rejects a missing number, one not followed by a slash, and one that a 16-bit port cannot hold:
  // 70000 would otherwise be cut to 4464. Port 0 is refused because 0 is the failure value.
  if (end == digits || *end != '/' || port == 0 || port > 65535)
    return 0;
  return static_cast<uint16_t>(port);
}

// Reads up to the first line feed, for at most kStartBound.
bool read_first_line(int fd, std::string* line, std::string* error) {
  // Fixed once, so interrupted polls and partial reads use up the same 30 s instead of starting it
  // anew.
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      *error = "no listening line within 30 s";
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      *error = std::string("poll: ") + std::strerror(errno);
      return false;
    }
    // The poll ran out of time; the check at the top of the loop then reports it.
    if (n == 0)
      continue;
    char buf[256];
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR)
      continue;
    // Zero bytes means end of file: no process holds the write end any more, which includes a
    // child whose exec failed. The caller has to close its own copy of that end first, or this
    // would never come.
    if (got <= 0) {
      *error = "the server ended before it listened";
      return false;
    }
    // The line may arrive in pieces, so they are gathered until a line feed turns up.
    line->append(buf, static_cast<size_t>(got));
    size_t eol = line->find('\n');
    if (eol != std::string::npos) {
      line->resize(eol);
      return true;
    }
  }
}

void drop_log(void*, UA_LogLevel, UA_LogCategory, const char*, va_list) {}

// Waits until the server at url has opened a session for a client with a generous time-out, so
// that its start-up work is done before a test's own connections meet the library's short one.
bool wait_session(const std::string& url, std::string* error) {
  UA_Logger quiet = {drop_log, nullptr, nullptr};
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  // Reported as the reason if the loop never gets to an attempt.
  UA_StatusCode last = UA_STATUSCODE_BADTIMEOUT;
  while (std::chrono::steady_clock::now() < deadline) {
    UA_ClientConfig config{};
    config.logging = &quiet;
    if (UA_ClientConfig_setDefault(&config) != UA_STATUSCODE_GOOD) {
      *error = "no client configuration";
      return false;
    }
    // In milliseconds. The deadline is checked only between attempts, so one begun just before it
    // can still run past the 30 s.
    config.timeout = 10000;
    UA_Client* client = UA_Client_newWithConfig(&config);
    if (!client) {
      *error = "no client";
      return false;
    }
    last = UA_Client_connect(client, url.c_str());
    UA_Client_disconnect(client);
    UA_Client_delete(client);
    if (last == UA_STATUSCODE_GOOD) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  *error = std::string("no session within 30 s: ") + UA_StatusCode_name(last);
  return false;
}

}  // namespace

std::string ua_test_server_path() {
  // An empty variable counts as unset.
  if (const char* dir = std::getenv("VEXO_BUILD_DIR"); dir && *dir)
    return std::string(dir) + "/tests/support/ua_test_server/vexo_ua_test_server";
  return VEXO_UA_TEST_SERVER_PATH;
}

int64_t create_source(int64_t instance, const std::string& url, int sample_msec) {
  // A negative handle means the attempt failed and is worth repeating.
  return connect_patiently([&] { return vexo_source_create(instance, VEXO_RTSOURCE_OPCUA, url.c_str(), sample_msec, 0); },
                           [](int64_t handle) { return handle >= 0; });
}

UaServerProcess::UaServerProcess(Mode mode) : UaServerProcess(mode, 0) {}

UaServerProcess::UaServerProcess(Mode mode, uint16_t port) : UaServerProcess([&] {
  Options options;
  options.mode = mode;
  options.port = port;
  return options;
}()) {}

UaServerProcess::UaServerProcess(const Options& options) {
  std::string path = ua_test_server_path();
  std::vector<std::string> args{path};
  if (options.mode == Mode::kRefuseSubscriptions)
    args.emplace_back("--refuse-subscriptions");
  if (options.mode == Mode::kBulk)
    args.emplace_back("--bulk");
  const std::pair<const char*, int> numbers[] = {{"--port", options.port},
                                                 {"--slow-read-ms", options.slow_read_ms},
                                                 {"--keep-alive-count", options.keep_alive_count},
                                                 {"--stall-ms", options.stall_ms}};
  for (const auto& n : numbers) {
    if (n.second == 0)
      continue;
    args.emplace_back(n.first);
    args.emplace_back(std::to_string(n.second));
  }
  // These pointers lead into the strings of args, which must stay unchanged until exec. The array
  // is built before the fork because allocating memory in the child would not be
  // async-signal-safe.
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps both pipe ends out of the server program; the copy that dup2 makes on
  // standard output does not inherit the flag and stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  // Taken before the fork so that the child can tell whether its parent is still the same.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  if (pid_ == 0) {
    // Only async-signal-safe calls until exec: the parent may have other threads.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would ever come, so the child
    // leaves by itself.
    if (::getppid() != parent)
      ::_exit(126);
    if (::dup2(out[1], STDOUT_FILENO) < 0)
      ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  bool got_line = read_first_line(out[0], &line, &error_);
  ::close(out[0]);
  if (got_line) {
    // Set before wait_session because url() is built from it; a failed wait resets it to 0, so
    // that started() is false.
    port_ = parse_port(line);
    if (port_ == 0)
      error_ = "unexpected first line: " + line;
    else if (!wait_session(url(), &error_))
      port_ = 0;
  }
  // Ends and reaps a child that runs but is of no use; error_ stays readable afterwards.
  if (port_ == 0) {
    error_ += " (" + path + ")";
    stop();
  }
}

UaServerProcess::~UaServerProcess() { stop(); }

std::string UaServerProcess::url() const {
  return "opc.tcp://127.0.0.1:" + std::to_string(port_) + "/";
}

int UaServerProcess::stop() {
  if (pid_ <= 0)
    return -1;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopBound;
  int status = 0;
  pid_t done = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs, hence the polling every 10 ms.
  while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    ::kill(pid_, SIGKILL);
    // This wait may block, since SIGKILL cannot be caught or ignored.
    done = ::waitpid(pid_, &status, 0);
  }
  // Forgetting the pid makes a second stop(), such as the destructor's, return -1 rather than
  // signal a process that has since got the same number. The port is cleared too, so a caller
  // wanting to restart on it must read port() beforehand.
  pid_ = -1;
  port_ = 0;
  if (done < 0)
    return -1;
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  // A child that had to be killed with SIGKILL (9) gives 137.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace vexo_test
