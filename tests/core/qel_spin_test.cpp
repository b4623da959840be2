// The processor count behind the short busy waits: the affinity set cut to the cgroup's CPU
// quota, and counted again in a forked child.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "libqel/core/qel_spin_internal.h"

namespace {

using qel::SpinEstimate;

TEST(SpinProcessors, AffinityIsCutToTheCgroupQuota) {
  struct Case {
    int affinity;
    const char* cpu_max;
    int usable;
  };
  const Case cases[] = {
      {8, "max 100000\n", 8},         // no quota
      {8, "200000 100000\n", 2},      // two processors' worth
      {6, "400000 100000", 4},
      {2, "800000 100000\n", 2},      // the affinity set is the smaller limit
      {8, "150000 100000\n", 1},      // a fraction is not a processor
      {8, "50000 100000\n", 1},       // below one still runs on one
      {1, "max 100000\n", 1},
      {8, "", 8},                     // no cgroup file
      {8, "garbage", 8},
      {8, "200000 0\n", 8},
      {8, "-1 100000\n", 8},
      {0, "", 1},                     // an unreadable affinity set counts one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SpinEstimate::usableProcessors(c.affinity, c.cpu_max), c.usable)
        << c.affinity << " / " << c.cpu_max;
  }
}

// The parent counted already; a child pinned to one processor counts again and does not poll.
TEST(SpinProcessors, AForkedChildCountsItsOwnAffinitySet) {
  SpinEstimate::processorsToSpare();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &one);
    if (sched_setaffinity(0, sizeof(one), &one) != 0) _exit(2);
    _exit(SpinEstimate::processorsToSpare() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
