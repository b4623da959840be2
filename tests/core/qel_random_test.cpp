// The subtractive generator: its sequence from fixed seeds and its bounded draws.
#include "qel/qel_random.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Drawing from a and b in turn shows that two generators share no state, and init(0) must restart
// the sequence from its first value.
TEST(RandomTest, SequenceFromSeedZero) {
  const int expected[] = {1559595546, 1755192844, 1649316166, 1198642031, 442452829,
                          1200195957, 1945678308, 949569752,  2099272109, 587775847};
  qel_random a(0), b(0);
  for (int v : expected) {
    EXPECT_EQ(a.next(), v);
    EXPECT_EQ(b.next(), v);
  }
  a.init(0);
  EXPECT_EQ(a.next(), expected[0]);
}

// The lowest int has no positive counterpart, so it cannot pair up with another seed as 12345 and
// -12345 do; its own sequence is pinned instead.
TEST(RandomTest, SeedsAreTakenByAbsoluteValueAndIntMinWraps) {
  qel_random pos(12345), neg(-12345), min(-2147483647 - 1);
  for (int v : {143337951, 150666398, 1663795458, 1097663221, 1712597933}) {
    EXPECT_EQ(pos.next(), v);
    EXPECT_EQ(neg.next(), v);
  }
  for (int v : {534011718, 237820880, 1002897804}) EXPECT_EQ(min.next(), v);
}

// Bounded draws scale the raw one: 1559595546 / 2147483647 is about 0.726, which gives 72 for a
// bound of 100 and 3 + 2 = 5 for the range 3 to 7.
TEST(RandomTest, BoundedDrawsFromSeedZero) {
  qel_random r(0);
  for (int v : {72, 81, 76, 55, 20, 55, 90, 44}) EXPECT_EQ(r.next(100), v);
  r.init(0);
  for (int v : {5, 6, 6, 5, 3, 5, 6, 4}) EXPECT_EQ(r.next(7, 3), v);  // bounds swapped
  r.init(0);
  // The full int range takes the large-range path: two raw draws per value.
  for (int v : {-1559595548, 1649316165, 442452828, -1945678310, 2099272108, 626863972})
    EXPECT_EQ(r.next(-2147483647 - 1, 2147483647), v);
  r.init(0);
  EXPECT_DOUBLE_EQ(r.nextdouble(), 0.7262432699679598);
  // Equal bounds leave an empty range, and the bound itself comes back.
  EXPECT_EQ(r.next(5, 5), 5);
}

TEST(RandomTest, RangesHoldOverManyDraws) {
  qel_random r(42);
  for (int i = 0; i < 200000; ++i) {
    int raw = r.next();
    ASSERT_GE(raw, 0);
    ASSERT_LT(raw, 2147483647);
    double d = r.nextdouble();
    ASSERT_GE(d, 0.0);
    ASSERT_LT(d, 1.0);
    int b = r.next(-3, 4);
    ASSERT_GE(b, -3);
    ASSERT_LT(b, 4);
    int m = r.next(10);
    ASSERT_GE(m, 0);
    ASSERT_LT(m, 10);
  }
}

// The seed is not fixed here, so just the range can be checked.
TEST(RandomTest, DefaultSeededGeneratorsDraw) {
  qel_random r;
  int v = r.next(1, 0x10000);
  EXPECT_GE(v, 1);
  EXPECT_LT(v, 0x10000);
}

}  // namespace
