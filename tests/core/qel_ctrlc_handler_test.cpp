// The console signal handler, exercised in a forked single-threaded child: the handler blocks
// the signals in the thread that installs it, which must be the process's only thread.
#include "qel/qel_ctrlc_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "qel/qel_log.h"
#include "qel/qel_process.h"

namespace {

std::atomic<int> last_signal{0};
std::atomic<int> calls{0};
std::atomic<long> caller_tid{0};
std::atomic<int> other_calls{0};

void on_console_signal(int signum) {
  caller_tid = qel_thread_id();
  last_signal = signum;
  ++calls;
}
void other_callback(int) { ++other_calls; }

bool wait_calls(int n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (calls.load() < n && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return calls.load() >= n;
}

bool wait_not_pending(int signum) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    sigset_t pending;
    sigpending(&pending);
    if (!sigismember(&pending, signum)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

#define CHILD_CHECK(cond)                                            \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "child check failed at line %d: %s\n", __LINE__, #cond); \
      return 1;                                                      \
    }                                                                \
  } while (0)

int child_body() {
  qlg_setlevel(3);
  {
    qel_ctrlc_handler handler(on_console_signal);
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    int n = 0;
    for (int s : signals) {
      CHILD_CHECK(kill(getpid(), s) == 0);
      CHILD_CHECK(wait_calls(++n));
      CHILD_CHECK(last_signal.load() == s);
      CHILD_CHECK(caller_tid.load() != qel_thread_id());
    }
    // A second handler is refused and the first keeps working.
    bool threw = false;
    try {
      qel_ctrlc_handler second(other_callback);
    } catch (const std::string& where) {
      threw = where.rfind("libsrc/libqel/core/qel_ctrlc_handler,", 0) == 0;
    }
    CHILD_CHECK(threw);
    CHILD_CHECK(handler.get_callback() == on_console_signal);
    CHILD_CHECK(kill(getpid(), SIGINT) == 0);
    CHILD_CHECK(wait_calls(++n));
    // A replaced callback takes the next signal; a null one consumes it.
    handler.set_callback(other_callback);
    CHILD_CHECK(kill(getpid(), SIGTERM) == 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (other_calls.load() < 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CHILD_CHECK(other_calls.load() == 1);
    // A null callback consumes the signal; the join in the destructor waits until the waiting
    // thread is back in sigwait, so the HUP has been handled by then.
    handler.set_callback(nullptr);
    CHILD_CHECK(kill(getpid(), SIGHUP) == 0);
    CHILD_CHECK(wait_not_pending(SIGHUP));
  }
  CHILD_CHECK(calls.load() == 4);
  CHILD_CHECK(other_calls.load() == 1);
  // The slot is free again after the first handler is gone.
  qel_ctrlc_handler again(on_console_signal);
  int before = calls.load();
  CHILD_CHECK(kill(getpid(), SIGTERM) == 0);
  CHILD_CHECK(wait_calls(before + 1));
  CHILD_CHECK(last_signal.load() == SIGTERM);
  return 0;
}

TEST(CtrlcHandlerTest, ConsoleSignalsBecomeCallsOnTheHandlersThread) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(child_body());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
