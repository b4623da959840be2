// SIGCHLD around process hosting: while the library hosts children the signal is libuv's; once
// the hosting has stopped (the last hosted child has exited and its handle closed, on every
// reactor of the process) the program has its own setting back, whether that was a handler of
// its own, SIG_IGN (the kernel reaps its children) or the default. The program's own children
// are looked at afterwards: its handler is called, nothing is left a zombie under SIG_IGN, and
// its waitpid works. A host ended in any order (its stop, its reactor's stop or release, right
// after each other) gives the setting back at once and leaves no zombie, reactor, process or
// descriptor behind. Each case runs in a child forked before the library started anything.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "qel/qel_log.h"
#include "qel/qel_reactor.h"
#include "support/child_process.h"
#include "support/host_orders.h"
#include "support/hosted_child.h"
#include "support/wait_for.h"

namespace {

using qel::Reactor;
using qel::SmartPtr;
using vexo_test::HostedChild;
using vexo_test::waitFor;

using Handler = void (*)(int);

std::atomic<int> program_sigchlds{0};
void program_sigchld_handler(int) { ++program_sigchlds; }

Handler handler_of(int signum) {
  struct sigaction now;
  sigaction(signum, nullptr, &now);
  return now.sa_handler;
}

void set_handler(int signum, Handler handler) {
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signum, &action, nullptr);
}

std::string name_of(Handler h) {
  if (h == SIG_DFL) return "SIG_DFL";
  if (h == SIG_IGN) return "SIG_IGN";
  if (h == &program_sigchld_handler) return "the program's handler";
  return "another handler";
}

SmartPtr<Reactor> started_reactor(const char* name) {
  SmartPtr<Reactor> reactor(new Reactor(name));
  EXPECT_EQ(reactor->start(false), 0);
  EXPECT_TRUE(waitFor([&] { return reactor->thread_id() != 0; }));
  return reactor;
}

// Hosts the helper until it is told to end: SIGCHLD is the library's meanwhile.
void host_one_child(const SmartPtr<Reactor>& reactor, Handler program_setting) {
  HostedChild hosted(reactor);
  ASSERT_TRUE(hosted.start(QEL_PROCESS_HELPER, {{"QEL_HELPER_HOLD_MS", "60000"}}));
  const Handler during = handler_of(SIGCHLD);
  EXPECT_NE(during, SIG_DFL);
  EXPECT_NE(during, SIG_IGN);
  EXPECT_NE(during, program_setting) << "the library's hosting needs its own handler";
  ASSERT_EQ(kill(hosted.pid(), SIGTERM), 0);
  ASSERT_TRUE(hosted.wait_exit());
  EXPECT_EQ(hosted.exit_code(), 128 + SIGTERM);
}

// A child of the program's own that ends at once.
pid_t own_child() {
  const pid_t pid = fork();
  if (pid == 0) _exit(7);
  return pid;
}

bool gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

struct Setting {
  const char* name;
  Handler handler;
};

const Setting kSettings[] = {
    {"a handler of the program's own", &program_sigchld_handler},
    {"SIG_IGN", SIG_IGN},
    {"the default", SIG_DFL},
};

void PrintTo(const Setting& s, std::ostream* os) { *os << s.name; }

class AfterHosting : public ::testing::TestWithParam<Setting> {};

TEST_P(AfterHosting, TheProgramHasItsSigchldSettingBack) {
  const int rc = vexo_test::run_in_child([] {
    const Handler setting = GetParam().handler;
    qlg_setlevel(3);
    set_handler(SIGCHLD, setting);
    SmartPtr<Reactor> reactor = started_reactor("sigchld");
    host_one_child(reactor, setting);
    EXPECT_EQ(name_of(handler_of(SIGCHLD)), name_of(setting)) << "after the hosting stopped";

    program_sigchlds = 0;
    const pid_t pid = own_child();
    ASSERT_GT(pid, 0);
    if (setting == SIG_IGN) {
      // The kernel reaps it: it leaves no zombie, and there is nothing to wait for.
      EXPECT_TRUE(waitFor([pid] { return gone(pid); })) << "the program's child is left a zombie";
    } else {
      if (setting == &program_sigchld_handler) {
        EXPECT_TRUE(waitFor([] { return program_sigchlds.load() >= 1; })) << "the program's handler was not called";
      }
      int status = 0;
      EXPECT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
    }
    reactor->stop();
  });
  EXPECT_EQ(rc, 0);
}

INSTANTIATE_TEST_SUITE_P(Settings, AfterHosting, ::testing::ValuesIn(kSettings));

// Two reactors host at once: the first one's hosting stopping leaves the signal to the second,
// and the program has its handler back only when both have stopped.
TEST(AfterHostingOnTwoReactors, TheProgramHasItsHandlerBackWhenTheLastHostingStopped) {
  const int rc = vexo_test::run_in_child([] {
    qlg_setlevel(3);
    set_handler(SIGCHLD, &program_sigchld_handler);
    SmartPtr<Reactor> first = started_reactor("sigchld-1");
    SmartPtr<Reactor> second = started_reactor("sigchld-2");
    {
      HostedChild a(first);
      HostedChild b(second);
      ASSERT_TRUE(a.start(QEL_PROCESS_HELPER, {{"QEL_HELPER_HOLD_MS", "60000"}}));
      ASSERT_TRUE(b.start(QEL_PROCESS_HELPER, {{"QEL_HELPER_HOLD_MS", "60000"}}));
      const Handler during = handler_of(SIGCHLD);
      ASSERT_EQ(kill(a.pid(), SIGTERM), 0);
      ASSERT_TRUE(a.wait_exit());
      EXPECT_EQ(handler_of(SIGCHLD), during) << "the second reactor still hosts its child";
      ASSERT_EQ(kill(b.pid(), SIGTERM), 0);
      ASSERT_TRUE(b.wait_exit());
      EXPECT_EQ(b.exit_code(), 128 + SIGTERM);
    }
    EXPECT_EQ(name_of(handler_of(SIGCHLD)), name_of(&program_sigchld_handler));
    first->stop();
    second->stop();
  });
  EXPECT_EQ(rc, 0);
}

// A host with one child, ended in each order with no pause between the steps: right after, the
// program has its SIGCHLD setting back and nothing of the hosting is left.
struct OrderRow {
  vexo_test::HostOrder order;
  vexo_test::SigchldSetting setting;
};

std::string row_name(const ::testing::TestParamInfo<OrderRow>& info) {
  return std::string(vexo_test::hostOrderName(info.param.order)) + "_" +
         vexo_test::sigchldSettingName(info.param.setting);
}

class HostEndOrder : public ::testing::TestWithParam<OrderRow> {};

TEST_P(HostEndOrder, LeavesTheProgramItsSigchldAndNothingOfTheHosting) {
  const int rc = vexo_test::run_in_child([] {
    qlg_setlevel(3);
    vexo_test::runHostOrder(GetParam().order, GetParam().setting, QEL_PROCESS_HELPER);
  });
  EXPECT_EQ(rc, 0);
}

using vexo_test::HostOrder;
using vexo_test::SigchldSetting;
const OrderRow kOrderRows[] = {
    {HostOrder::kExitedThenStops, SigchldSetting::kHandler},
    {HostOrder::kExitedThenStops, SigchldSetting::kIgnore},
    {HostOrder::kSlowExitThenStops, SigchldSetting::kHandler},
    {HostOrder::kSlowExitThenStops, SigchldSetting::kIgnore},
    {HostOrder::kReactorStoppedFirst, SigchldSetting::kHandler},
    {HostOrder::kReactorStoppedFirst, SigchldSetting::kIgnore},
    {HostOrder::kReleasedWithoutStop, SigchldSetting::kHandler},
    {HostOrder::kReleasedWithoutStop, SigchldSetting::kIgnore},
};

INSTANTIATE_TEST_SUITE_P(Orders, HostEndOrder, ::testing::ValuesIn(kOrderRows), row_name);

}  // namespace
