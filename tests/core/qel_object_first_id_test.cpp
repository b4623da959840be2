// Runs alone in its own process: the first object made there starts the first per-thread block.
#include <gtest/gtest.h>

#include <thread>

#include "qel/qel_object.h"

namespace {

class Plain : public qel::Object {};

TEST(ObjectFirstIdTest, FirstBlockHandsOutConsecutiveIdsAfterOneShiftedBy48) {
  Plain a, b;
  EXPECT_EQ(a.__get_oid(), (int64_t(1) << 48) + 1);
  EXPECT_EQ(b.__get_oid(), (int64_t(1) << 48) + 2);
  int64_t other = 0;
  std::thread t([&other] {
    Plain c;
    other = c.__get_oid();
  });
  t.join();
  EXPECT_EQ(other, (int64_t(2) << 48) + 1);
}

}  // namespace
