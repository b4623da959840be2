/*
 * Tests qel::Array, a slot table whose 64-bit handles carry the slot index in the low half and a
 * magic number in the high half. Each test inserts values, keeps the returned handles and passes
 * them back to look up, check or release. A released slot is used again under a new magic, so an
 * old handle stops matching although its index is live again. The tables hold plain ints, raw
 * pointers or smart pointers, which separates slot handling from growth and from reference
 * counting.
 */
#include "qel/qel_array.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/qel_object.h"
#include "qel/qel_smartptr.h"
#include "support/log_capture.h"

namespace {

using RawTable = qel::Array<qel::Object*, long long, true, false>;
using FixedTable = qel::Array<int, long long, false, false>;

// Reports its destruction through a counter the test owns, so that counter has to be declared
// before any table or pointer that may hold an Item.
struct Item : qel::Object {
  explicit Item(int* d) : d_(d) {}
  ~Item() override { ++*d_; }
  int* d_;
};
using PtrTable = qel::Array<qel::SmartPtr<Item>, long long, false, false>;

int index_of(long long h) { return static_cast<int>(h & 0xffffffff); }
// Going through unsigned keeps the shift from copying a sign bit into the result: (5LL << 32) | 1
// gives magic 5 and index 1.
int magic_of(long long h) { return static_cast<int>(static_cast<unsigned long long>(h) >> 32); }

// Has to match the asserted expression character for character, because the tests count log
// entries containing it.
const char kExpr[] =
    "index >= 0 && index < cur_top_ && slots_[index].isInUse() && magic == slots_[index].data_.magic";

TEST(ArrayTest, HandlesCarryANonZeroMagicAndTheIndex) {
  FixedTable t(8, 0xffffffffu);
  long long h = t.insertItem(7);
  EXPECT_EQ(index_of(h), 0);
  EXPECT_GE(magic_of(h), 1);
  EXPECT_GT(h, 0);
  EXPECT_EQ(t[h], 7);
  EXPECT_TRUE(t.isValid(h));
  // The second insertion takes slot 1, and 0x80000005 without its top bit is 5. Leaving that bit
  // out keeps handles positive, so -1 can mean failure.
  EXPECT_EQ(t.insertItem(9, 0x80000005), (5LL << 32) | 1);  // magic masked to 31 bits
}

TEST(ArrayTest, ReusesTheLowestFreeSlotWithANewMagic) {
  FixedTable t(16, 0xffffffffu);
  std::vector<long long> h;
  for (int i = 0; i < 8; ++i) h.push_back(t.insertItem(i));
  t.releaseItem(h[5]);
  t.releaseItem(h[2]);
  long long a = t.insertItem(100);
  long long b = t.insertItem(101);
  EXPECT_EQ(index_of(a), 2);
  EXPECT_EQ(index_of(b), 5);
  EXPECT_NE(a, h[2]);
  EXPECT_FALSE(t.isValid(h[2]));
  EXPECT_FALSE(t.isValid(h[5]));
  // Releasing the topmost slot lowers the top; the next insertion takes that index again.
  t.releaseItem(h[7]);
  long long c = t.insertItem(102);
  EXPECT_EQ(index_of(c), 7);
  EXPECT_NE(c, h[7]);
  EXPECT_EQ(t.getUsedCount(), 8);
}

TEST(ArrayTest, RefusesStaleForeignAndMadeUpHandlesWithTheAssertionLine) {
  vexo_test::LogCapture capture;
  FixedTable t(4, 0xffffffffu), other(4, 0xffffffffu);
  long long h = t.insertItem(1);
  // Both tables hand out index 0 first, so only the magic can tell this handle from h.
  long long foreign = other.insertItem(1);
  EXPECT_FALSE(t.isValid(foreign));
  EXPECT_FALSE(t.isValid(-1));
  EXPECT_FALSE(t.isValid(0));
  t.releaseItem(h);
  // The second release must fail the check and leave the count at 0 instead of lowering it again.
  t.releaseItem(h);
  EXPECT_EQ(t.getUsedCount(), 0);
  EXPECT_EQ(capture.count(vexo_test::assertion_text("include/qel/qel_array", 192, kExpr)), 1u);
  EXPECT_EQ(t[-1], 0);
  EXPECT_EQ(capture.count(vexo_test::assertion_text("include/qel/qel_array", 272, kExpr)), 1u);
  auto lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("][F]["), std::string::npos);
  EXPECT_NE(lines[0].find("releaseItem}"), std::string::npos);
}

TEST(ArrayTest, GrowableTableDoublesAndKeepsHandles) {
  RawTable t(4, 0xffffffffu);
  // A made-up address that must not be dereferenced; the table may only store it.
  qel::Object* dummy = reinterpret_cast<qel::Object*>(0x10);
  std::vector<long long> h;
  for (int i = 0; i < 5; ++i) h.push_back(t.insertItem(dummy));
  for (auto x : h) EXPECT_TRUE(t.isValid(x));
  EXPECT_EQ(index_of(h[4]), 4);
  // A growable table cannot pass its maximum.
  RawTable capped(4, 4);
  for (int i = 0; i < 4; ++i) EXPECT_NE(capped.insertItem(dummy), -1);
  EXPECT_EQ(capped.insertItem(dummy), -1);
}

TEST(ArrayTest, FixedTableRefusesWhenFullAndAcceptsAfterARelease) {
  FixedTable t(1024, 0xffffffffu);
  std::vector<long long> h;
  for (int i = 0; i < 1024; ++i) h.push_back(t.insertItem(i));
  EXPECT_EQ(t.insertItem(1), -1);
  t.releaseItem(h[300]);
  long long again = t.insertItem(1);
  EXPECT_EQ(index_of(again), 300);
}

TEST(ArrayTest, SmartPointerValuesHoldAReferenceUntilReleasedOrCleared) {
  int destroyed = 0;
  PtrTable t(8, 0xffffffffu);
  qel::SmartPtr<Item> item(new Item(&destroyed));
  long long h = t.insertItem(item);
  // The table alone owns this second Item once the temporary is gone, so clear() destroys it while
  // the first lives on through the local pointer.
  t.insertItem(qel::SmartPtr<Item>(new Item(&destroyed)));
  EXPECT_EQ(item->__get_ref_count(), 2);
  t.releaseItem(h);
  EXPECT_EQ(item->__get_ref_count(), 1);
  t.clear();
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(t.isValid(h));
  EXPECT_EQ(t.getUsedCount(), 0);
  EXPECT_EQ(index_of(t.insertItem(item)), 0);
  EXPECT_TRUE(t[-1] == static_cast<Item*>(nullptr));
}

TEST(ArrayTest, IteratorVisitsSlotsInUseInOrder) {
  FixedTable t(8, 0xffffffffu);
  std::vector<long long> h;
  for (int i = 0; i < 5; ++i) h.push_back(t.insertItem(i * 10));
  t.releaseItem(h[1]);
  t.releaseItem(h[2]);
  std::vector<int> seen;
  for (auto it = t.begin(); it != t.end(); ++it) {
    seen.push_back(*it);
    // Each value is ten times its slot index, so *it / 10 finds the original handle: 30 leads to
    // h[3].
    EXPECT_EQ(it.getHandle(), h[*it / 10]);
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 30, 40}));
}

TEST(ArrayTest, SkewHeapGivesLowestFirstAfterManyReleases) {
  FixedTable t(64, 0xffffffffu);
  std::vector<long long> h;
  for (int i = 0; i < 64; ++i) h.push_back(t.insertItem(i));
  // Neither ascending nor descending, so returning slots in release order or its reverse would
  // fail the check.
  const int order[] = {40, 3, 17, 60, 9, 33, 1, 25};
  for (int i : order) t.releaseItem(h[i]);
  std::vector<int> got;
  for (int k = 0; k < 8; ++k) got.push_back(index_of(t.insertItem(0)));
  EXPECT_EQ(got, (std::vector<int>{1, 3, 9, 17, 25, 33, 40, 60}));
}

}  // namespace
