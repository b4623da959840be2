// Runs a program of the build as a child process with its standard input on a pipe the test
// writes to and its standard output and error collected, for tests of whole programs (exit codes,
// messages, signals). stop() and the destructor end a child still running by pid (SIGKILL). One
// thread owns the object; two background readers collect the output.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexo_test {

class ProgramProcess {
 public:
  ProgramProcess() = default;
  ~ProgramProcess();
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  // Starts argv (argv[0] a path) with env ("NAME=value") added to this process's environment.
  // With run_as_uid not 0 the child drops to that uid and gid first (needs root). False when the
  // program cannot start.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}, uid_t run_as_uid = 0);

  // Writes text to the child's standard input; false when it could not be written whole.
  bool write_stdin(const std::string& text);
  void close_stdin();

  // Waits until standard output (or error) holds text; false when it did not come in time.
  bool wait_stdout(const std::string& text, int timeout_ms = 15000);
  bool wait_stderr(const std::string& text, int timeout_ms = 15000);
  // Waits for a standard-output line matching the ECMAScript regex and gives its first group.
  bool wait_stdout_match(const std::string& pattern, std::string* group, int timeout_ms = 15000);
  std::string out();
  std::string err();
  // Occurrences of text in standard error so far.
  size_t count_stderr(const std::string& text);

  // Waits up to timeout_ms for the child to end: its exit code, 128 + the signal that ended it,
  // or -1 when it still runs (or none ran). Once ended, the readers have seen the end of output.
  int wait_exit(int timeout_ms = 15000);
  // True while the child has not ended.
  bool running();
  // Sends signal to the child; false when none runs.
  bool kill(int signal);
  // SIGKILL when still running, then reaps it. As wait_exit.
  int stop();
  pid_t pid() const { return pid_; }

 private:
  void read_loop(int fd, std::string* sink);
  bool wait_text(const std::string* sink, const std::string& text, int timeout_ms);
  void join_readers();

  pid_t pid_ = -1;
  int exit_status_ = -1;
  int stdin_fd_ = -1;
  std::thread out_reader_;
  std::thread err_reader_;
  std::mutex mutex_;  // guards out_, err_
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
};

}  // namespace vexo_test
