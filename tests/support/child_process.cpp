/*
 * Isolates a test body by forking: the child turns its own gtest results into exit status 0 or 1,
 * while the parent polls for its end and kills it after the time-out.
 */
#include "support/child_process.h"

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vexo_test {

int run_in_child(const std::function<void()>& body, int timeout_seconds, int* term_signal) {
  // Unflushed stdio text would be copied by fork and could be printed twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Only the assertions of the child count: the parent's earlier failures came along in the copy.
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const ::testing::TestResult* result = test ? test->result() : nullptr;
    const int inherited = result ? result->total_part_count() : 0;
    body();
    fflush(nullptr);
    bool failed = false;
    for (int i = inherited; result && i < result->total_part_count(); ++i)
      failed |= result->GetTestPartResult(i).failed();
    // _exit skips the exit handlers copied from the parent and flushes no stdio, hence the fflush
    // after body.
    _exit(failed || (!result && ::testing::Test::HasFailure()) ? 1 : 0);
  }
  int status = 0;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Compares whole seconds: with a limit of 2, a start at 5.9 s expires at 8.0 s, after 2.1 s,
    // and one at 5.0 s after 3.0 s.
    if (now.tv_sec - start.tv_sec > timeout_seconds) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      if (term_signal) *term_signal = SIGKILL;
      return -1;
    }
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  if (term_signal) *term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vexo_test
