/*
 * Runs a program by fork and execve with its three standard streams on pipes. start launches one
 * reader thread per output stream; both append to their own string under mutex_ and signal cv_, on
 * which the text waits sleep. wait_exit is where the child is reaped, and it then closes stdin and
 * joins the readers, so the output is complete once it has given an exit status. running and stop
 * go through it.
 */
#include "support/program_process.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>

extern char** environ;

namespace vexo_test {

ProgramProcess::~ProgramProcess() { stop(); }

bool ProgramProcess::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           uid_t run_as_uid) {
  if (pid_ > 0 || argv.empty()) return false;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return false;
  }
  // Everything the child needs is built before the fork: only async-signal-safe calls after it.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  for (const std::string& add : env) {
    // The = is part of the name compared, so adding A=1 replaces A=0 but leaves AB=2 alone.
    const std::string name = add.substr(0, add.find('=') + 1);
    for (auto it = env_strings.begin(); it != env_strings.end();) {
      if (it->compare(0, name.size(), name) == 0) {
        it = env_strings.erase(it);
      } else {
        ++it;
      }
    }
    env_strings.push_back(add);
  }
  std::vector<char*> envp;
  // Pointers are taken only once env_strings is complete, since adding to it could move the
  // strings.
  for (std::string& s : env_strings) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  std::vector<char*> args;
  std::vector<std::string> argv_copy(argv);
  for (std::string& s : argv_copy) args.push_back(&s[0]);
  args.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    return false;
  }
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Groups go first and the user id last, because giving up root takes away the right to change
    // the others. The uid also serves as the group id, and 0 means no switch.
    if (run_as_uid != 0) {
      if (setgroups(0, nullptr) != 0 || setresgid(run_as_uid, run_as_uid, run_as_uid) != 0 ||
          setresuid(run_as_uid, run_as_uid, run_as_uid) != 0)
        _exit(126);
    }
    // No PATH search: argv[0] must be a path. execve returns only on failure, and _exit then
    // leaves without running the parent's exit handlers or flushing its buffers.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  pid_ = pid;
  exit_status_ = -1;
  stdin_fd_ = in[1];
  // The readers own the read ends. They reach end of file only when no write end is left, which is
  // why the parent closed its copies.
  out_reader_ = std::thread([this, fd = out[0]] { read_loop(fd, &out_); });
  err_reader_ = std::thread([this, fd = err[0]] { read_loop(fd, &err_); });
  return true;
}

void ProgramProcess::read_loop(int fd, std::string* sink) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mutex_);
    sink->append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
}

bool ProgramProcess::write_stdin(const std::string& text) {
  if (stdin_fd_ < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(stdin_fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void ProgramProcess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

bool ProgramProcess::wait_text(const std::string* sink, const std::string& text, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return sink->find(text) != std::string::npos; });
}

bool ProgramProcess::wait_stdout(const std::string& text, int timeout_ms) { return wait_text(&out_, text, timeout_ms); }
bool ProgramProcess::wait_stderr(const std::string& text, int timeout_ms) { return wait_text(&err_, text, timeout_ms); }

bool ProgramProcess::wait_stdout_match(const std::string& pattern, std::string* group, int timeout_ms) {
  const std::regex re(pattern);
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    std::istringstream lines(out_);
    std::string line;
    while (std::getline(lines, line)) {
      std::smatch m;
      if (std::regex_search(line, m, re)) {
        // With port=([0-9]+) the line port=8080 gives 8080; a pattern without a group gives the
        // whole match.
        if (group) *group = m.size() > 1 ? m[1].str() : m[0].str();
        return true;
      }
    }
    return false;
  });
}

std::string ProgramProcess::out() {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_;
}

std::string ProgramProcess::err() {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_;
}

size_t ProgramProcess::count_stderr(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  // Matches do not overlap: aa is found twice in aaaa, at 0 and 2.
  for (size_t pos = err_.find(text); pos != std::string::npos; pos = err_.find(text, pos + text.size())) ++n;
  return n;
}

void ProgramProcess::join_readers() {
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

int ProgramProcess::wait_exit(int timeout_ms) {
  if (pid_ <= 0) return exit_status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      close_stdin();
      join_readers();
      return exit_status_;
    }
    if (r < 0 && errno != EINTR) return -1;
    // Tested after waitpid, so a timeout of 0 still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ProgramProcess::running() {
  if (pid_ <= 0) return false;
  // This reaps a child that has ended; its status stays in exit_status_ for a later wait_exit.
  return wait_exit(0) == -1 && pid_ > 0;
}

// The guard matters because kill with pid -1 signals every process the caller may signal.
bool ProgramProcess::kill(int signal) { return pid_ > 0 && ::kill(pid_, signal) == 0; }

// Gives no chance to shut down: a child still alive yields 128 + 9 = 137.
int ProgramProcess::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait_exit(15000);
  }
  close_stdin();
  join_readers();
  return exit_status_;
}

}  // namespace vexo_test
