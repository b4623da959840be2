// Tags, groups and the value conversions of the data hub without a server: groups run over a
// fake source that records what it is asked, so the merging of duplicate positions, the
// 1024-handle limit and invalid handles are seen exactly as the source sees them.
#include "libvexo/VexoRtData.h"

#include <gtest/gtest.h>
#include <open62541/types.h>
#include <open62541/types_generated_handling.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "libvexo/VexoRtDataInternal.h"
#include "libvexo/VexoRtDataSourceUA.h"
#include "qel/qel_log.h"
#include "qel/qel_singleton.h"
#include "support/log_capture.h"
#include "support/ua_server_process.h"

namespace {

// NaN compares unequal even to itself, so expectations built on this constant go through
// std::isnan; EXPECT_EQ against it would fail for a correct result.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Result of a write position whose value was replaced by a later position for the same tag. The
// top bit is set, so the code is negative as an int.
const int kSuperseded = static_cast<int>(0x8101000Fu);
// Stored in the handle array for a position that found no room. It stays negative when widened to
// int64_t, which is why a check for handles >= 0 tells real handles from errors.
const int kNotCreated = static_cast<int>(0x81010001u);

// The quality sits in bits 48 to 55, and the cast to uint8_t drops whatever lies above them.
uint8_t qualityOf(uint64_t time_quality) { return static_cast<uint8_t>(time_quality >> 48); }
// The low 48 bits hold the time in milliseconds: a value stamped 5000 microseconds comes back as
// 5.
int64_t timeOf(uint64_t time_quality) { return static_cast<int64_t>(time_quality & 0xFFFFFFFFFFFFull); }

qel::SmartPtr<qel::Scheduler> scheduler() {
  return qel::SmartPtr<qel::Scheduler>(qel::Singleton<qel::Scheduler, qel::Mutex>::instance());
}

// A source that keeps its tags in a map and answers groups from scripted results.
class FakeSource : public VexoRtDataSourceBase {
 public:
  FakeSource() : VexoRtDataSourceBase(scheduler(), "FakeSource") {}

  int init() override { return 0; }
  void destroy() override {}
  int subscribeTags(std::vector<int>& results, std::vector<VexoRtDataTagPtr>& tags_out, const _vexo_tag* tags,
                    size_t n) override {
    ++subscribe_calls;
    // Recorded before the scripted failure is looked at, so calls that fail are listed too. Tests
    // read these sizes to see how many positions the group really passed on.
    asked.push_back(std::make_pair(results.size(), tags_out.size()));
    if (subscribe_result < 0) return subscribe_result;
    int count = 0;
    for (size_t i = 0; i < n; ++i) {
      auto key = std::make_pair(tags[i].ns, std::string(tags[i].id));
      // A refused position gets -1, leaves its tags_out entry untouched, stays out of the map and
      // is not counted, while the loop goes on with the tags behind it.
      if (refuse_id == tags[i].id) {
        results[i] = -1;
        continue;
      }
      auto found = tags_.find(key);
      // The map is filled as the loop runs, so a duplicate inside one call is already found here.
      // For {"A", "A", "B"} the results are 0, VEXO_TAG_SHARED, 0, both A positions point to one
      // tag object, and the return value is 3.
      if (found != tags_.end()) {
        tags_out[i] = found->second;
        results[i] = VEXO_TAG_SHARED;
      } else {
        tags_out[i] = newTag(tags[i].ns, tags[i].id, static_cast<_VEXO_DATATYPE>(tags[i].data_type));
        tags_[key] = tags_out[i];
        results[i] = 0;
      }
      ++count;
    }
    return count;
  }
  int unsubscribeTag(const VexoRtDataTagPtr&) override { return 0; }
  int readSubscribedRealValues(_vexo_real* out, const std::vector<VexoRtDataTagPtr>& tags) override {
    // Each call adds one list, before read_result is checked. An empty read_tags therefore proves
    // that the group did not ask the source at all.
    read_tags.emplace_back();
    for (const auto& t : tags) read_tags.back().push_back(t.get());
    if (read_result < 0) return read_result;
    for (size_t i = 0; i < tags.size(); ++i) {
      // Answers come from the value stored in the tag itself, so a test chooses what is read by
      // calling setValue first.
      out[i].value = tags[i]->value_.get_vexo_value();
      out[i].time_quality = tags[i]->value_.get_vexo_time_quality();
    }
    return 0;
  }
  int readTagValues(std::vector<qel::Any>&, const _vexo_tag*, size_t) override { return -1; }
  int writeSubscribedRealValues(int* results, const double* values,
                                const std::vector<VexoRtDataTagPtr>& tags) override {
    // Cleared on each call, so written shows the last write only, in the order in which the group
    // handed the tags over.
    written.clear();
    for (size_t i = 0; i < tags.size(); ++i) {
      written.emplace_back(tags[i]->id_, values[i]);
      // Per-tag results are filled in even when write_result is negative. That lets a test check
      // that the group does not copy them to its caller after a failed call.
      results[i] = tags[i]->id_ == failing_write_id ? -1 : 0;
    }
    return write_result;
  }
  int writeRealValues(int*, const double*, const _vexo_tag*, size_t) override { return -1; }
  int readRealValues(_vexo_real*, const _vexo_tag*, size_t) override { return -1; }
  bool isSourceValid() override { return true; }
  bool isSupportSubscribe() const override { return true; }
  int browse(_vexo_browse_item*, uint32_t*, uint16_t, const char*) override { return -1; }
  int browseRoot(_vexo_browse_item*, uint32_t*) override { return -1; }

  // The index operator inserts an empty pointer for an unknown key, so ask only for tags that were
  // subscribed before; holds() is the lookup that leaves the map as it is.
  VexoRtDataTagPtr tag(uint16_t ns, const std::string& id) { return tags_[std::make_pair(ns, id)]; }
  // References held on the tag, this fake's own included.
  unsigned refs(const std::string& id) { return tags_.at(std::make_pair(uint16_t(2), id))->__get_ref_count(); }
  bool holds(const std::string& id) const { return tags_.count(std::make_pair(uint16_t(2), id)) != 0; }
  void setValue(const std::string& id, double v, uint8_t quality) {
    // The timestamp is fixed at 5000 microseconds, which reads back as 5 milliseconds. The tag
    // must already be subscribed, since the pointer is followed unchecked.
    tag(2, id)->value_ = qel::Any(v, quality, int64_t(5000), static_cast<uint16_t>(UA_TYPES_DOUBLE));
  }

  int subscribe_calls = 0;
  std::vector<std::pair<size_t, size_t>> asked;  // sizes of the results and tags vectors per call
  int subscribe_result = 0;
  int read_result = 0;
  int write_result = 0;
  std::string refuse_id;
  std::string failing_write_id;
  std::vector<std::vector<VexoRtDataTag*>> read_tags;  // kept without references
  std::vector<std::pair<std::string, double>> written;

 private:
  std::map<std::pair<uint16_t, std::string>, VexoRtDataTagPtr> tags_;
};

// Gives each test a fresh fake source and one group on it. Because source_ keeps its own
// reference, the source outlives the group when a test drops group_ early.
class GroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = qel::SmartPtr<FakeSource>(new FakeSource);
    // The name g is part of the log lines that the tests look for, as in "group|g|".
    group_ = source_->createGroup("g", 1024);
  }
  // Subscribes ids (ns 2, numbers) and returns their handles.
  std::vector<int64_t> subscribe(const std::vector<const char*>& ids) {
    // The tag structs only point to the id texts, so these must live until addTags returns. The
    // helper expects that all ids are accepted; tests with refused or surplus tags call addTags
    // themselves.
    std::vector<_vexo_tag> tags;
    for (const char* id : ids) tags.push_back(_vexo_tag{VEXO_DATATYPE_NUMBER, 2, id});
    std::vector<int64_t> handles(ids.size(), 0);
    EXPECT_EQ(static_cast<int>(ids.size()), group_->addTags(handles.data(), tags.data(), tags.size()));
    return handles;
  }

  qel::SmartPtr<FakeSource> source_;
  qel::SmartPtr<VexoRtDataTagGroupBase> group_;
};

TEST_F(GroupTest, SameTagTwiceGetsTwoHandlesAndIsReadOnce) {
  std::vector<int64_t> h = subscribe({"A", "A", "B"});
  EXPECT_NE(h[0], h[1]);
  source_->setValue("A", 1.5, 0xC0);
  source_->setValue("B", 2.5, 0x80);
  EXPECT_EQ(3u, source_->refs("A"));  // the fake's map and two handles

  std::vector<_vexo_real> out(4);
  // Four positions, three handles and two tags: h[0] appears twice and h[1] is a second handle on
  // A. The group must reduce them to two tags for the source and then spread the values back over
  // all four positions.
  int64_t handles[] = {h[0], h[1], h[2], h[0]};
  EXPECT_EQ(4, group_->readRealValues(out.data(), handles, 4));
  ASSERT_EQ(1u, source_->read_tags.size());
  ASSERT_EQ(2u, source_->read_tags[0].size());  // A and B, once each
  EXPECT_EQ(1.5, out[0].value);
  EXPECT_EQ(1.5, out[1].value);
  EXPECT_EQ(1.5, out[3].value);
  EXPECT_EQ(0xC0, qualityOf(out[0].time_quality));
  // setValue stamps 5000 microseconds, and the packed time counts milliseconds.
  EXPECT_EQ(5, timeOf(out[0].time_quality));
  // A bad quality still counts as a filled position.
  EXPECT_EQ(2.5, out[2].value);
  EXPECT_EQ(0x80, qualityOf(out[2].time_quality));
}

TEST_F(GroupTest, ReadOfUnknownHandlesSetsQualityFiveAndFindsNoValidTag) {
  std::vector<int64_t> h = subscribe({"A"});
  source_->setValue("A", 1.0, 0xC0);
  vexo_test::LogCapture log;
  // The preset 7.0 and 77 make it visible that invalid positions are overwritten, not just
  // skipped.
  _vexo_real out[3] = {{7.0, 77}, {7.0, 77}, {7.0, 77}};
  // Three ways to be invalid: a negative number, a number far from the issued handle, and the
  // neighbour of the only issued handle.
  int64_t bad[] = {-1, 12345, h[0] + 1};
  EXPECT_EQ(VEXO_ERR_NO_VALID_TAG, group_->readRealValues(out, bad, 3));
  for (const auto& r : out) {
    EXPECT_TRUE(std::isnan(r.value));
    EXPECT_EQ(vexo_make_time_quality(5, 0), r.time_quality);
  }
  EXPECT_EQ(3u, log.count("Tag not exists in Batch"));
  // With no valid handle left, the group answers by itself and the source is not called.
  EXPECT_TRUE(source_->read_tags.empty());

  // Mixed: the valid position is filled and counted.
  int64_t mixed[] = {-1, h[0]};
  // The return value counts filled positions, not the positions asked for: one of two here.
  EXPECT_EQ(1, group_->readRealValues(out, mixed, 2));
  EXPECT_EQ(1.0, out[1].value);
  EXPECT_EQ(vexo_make_time_quality(5, 0), out[0].time_quality);
}

TEST_F(GroupTest, NegativeSourceReadResultIsPassedOnAndLeavesPositions) {
  std::vector<int64_t> h = subscribe({"A"});
  source_->read_result = VEXO_ERR_NOT_CONNECTED;
  // The presets must survive. After a negative source result the group writes neither values nor
  // the quality 5 mark, so callers have to look at the return code before using the output.
  _vexo_real out[1] = {{9.0, 99}};
  EXPECT_EQ(VEXO_ERR_NOT_CONNECTED, group_->readRealValues(out, h.data(), 1));
  EXPECT_EQ(9.0, out[0].value);
  EXPECT_EQ(99u, out[0].time_quality);
}

TEST_F(GroupTest, NullArgumentsAndZeroCounts) {
  vexo_test::LogCapture log;
  std::vector<int64_t> h = subscribe({"A"});
  _vexo_real out[1];
  int results[1];
  double values[1] = {1};
  _vexo_tag tag{VEXO_DATATYPE_NUMBER, 2, "A"};
  int64_t handle_out[1];
  EXPECT_EQ(-1, group_->addTags(nullptr, &tag, 1));
  EXPECT_EQ(-1, group_->addTags(handle_out, nullptr, 1));
  EXPECT_EQ(-1, group_->addTags(handle_out, &tag, 0));
  // Reading reports bad arguments with its own code, while adding and writing return a plain -1.
  EXPECT_EQ(static_cast<int>(0x8101000Eu), group_->readRealValues(nullptr, h.data(), 1));
  EXPECT_EQ(static_cast<int>(0x8101000Eu), group_->readRealValues(out, nullptr, 1));
  EXPECT_EQ(static_cast<int>(0x8101000Eu), group_->readRealValues(out, h.data(), 0));
  EXPECT_EQ(-1, group_->writeRealValues(nullptr, values, h.data(), 1));
  EXPECT_EQ(-1, group_->writeRealValues(results, nullptr, h.data(), 1));
  EXPECT_EQ(-1, group_->writeRealValues(results, values, nullptr, 1));
  EXPECT_EQ(-1, group_->writeRealValues(results, values, h.data(), 0));
  // removeTags gives no result here, so its refusal shows only in the log line checked at the end.
  group_->removeTags(nullptr, 1);
  // The one call comes from subscribe() above; all refused calls stopped before reaching the
  // source.
  EXPECT_EQ(1, source_->subscribe_calls);
  EXPECT_TRUE(log.contains("assertion failed for 'results && tags && tags_size > 0'"));
  EXPECT_TRUE(log.contains("assertion failed for 'results && tag_handles && tags_size > 0'"));
  EXPECT_TRUE(log.contains("assertion failed for 'results && values_ptr && tag_handles && tags_size > 0'"));
  // The quote directly before tag_handles matters: without it this text would also be found inside
  // the longer messages above, and a missing check in removeTags would go unnoticed.
  EXPECT_TRUE(log.contains("assertion failed for 'tag_handles && tags_size > 0'"));
}

// One write call with its expected outcome. positions, values and expected_results run in
// parallel, one entry per position, whereas expected_written has one entry per distinct tag that
// reaches the source.
struct WriteCase {
  const char* name;
  std::vector<int> positions;  // indexes into {A, A', B} handles; -1 names the invalid handle
  std::vector<double> values;
  int expected_return;
  std::vector<int> expected_results;
  std::vector<std::pair<std::string, double>> expected_written;
};

class GroupWriteTest : public GroupTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(GroupWriteTest, MergesDuplicatePositions) {
  const WriteCase& c = GetParam();
  std::vector<int64_t> h = subscribe({"A", "A", "B"});
  std::vector<int64_t> handles;
  for (int p : c.positions) handles.push_back(p < 0 ? VEXO_INVALID_HANDLE : h[p]);
  // 12345 is none of the expected results, so a position that the group forgets to fill shows up
  // in the comparison.
  std::vector<int> results(handles.size(), 12345);
  EXPECT_EQ(c.expected_return, group_->writeRealValues(results.data(), c.values.data(), handles.data(), handles.size()));
  EXPECT_EQ(c.expected_results, results);
  ASSERT_EQ(c.expected_written.size(), source_->written.size());
  for (size_t i = 0; i < c.expected_written.size(); ++i) {
    EXPECT_EQ(c.expected_written[i].first, source_->written[i].first);
    // NaN needs its own branch, because EXPECT_EQ would reject two NaN values.
    if (std::isnan(c.expected_written[i].second)) EXPECT_TRUE(std::isnan(source_->written[i].second));
    else EXPECT_EQ(c.expected_written[i].second, source_->written[i].second);
  }
}

const int kInv = VEXO_ERR_INVALID_HANDLE;
// The last value for a tag wins; earlier positions with an equal value share its result, others
// are marked superseded. In ThreeWaysMiddleEqualToLast A gets 1, 3 and 3 while B gets 5: the 1 is
// superseded, both 3s take the result of A, and the return value is 3 of 4 positions. The source
// sees tags in order of first appearance, so A comes before B there, but B before A in
// InvalidHandleSkipped, where the invalid position is neither written nor counted.
INSTANTIATE_TEST_SUITE_P(
    Cases, GroupWriteTest,
    ::testing::Values(
        WriteCase{"LaterValueWins", {0, 1}, {1.0, 2.0}, 1, {kSuperseded, 0}, {{"A", 2.0}}},
        WriteCase{"SameHandleTwice", {0, 0}, {1.0, 2.0}, 1, {kSuperseded, 0}, {{"A", 2.0}}},
        WriteCase{"EqualValuesShareResult", {0, 1}, {1.0, 1.0}, 2, {0, 0}, {{"A", 1.0}}},
        WriteCase{"NaNEqualsNaN", {0, 1}, {kNaN, kNaN}, 2, {0, 0}, {{"A", kNaN}}},
        WriteCase{"ThreeWaysMiddleEqualToLast", {0, 2, 1, 0}, {1.0, 5.0, 3.0, 3.0}, 3, {kSuperseded, 0, 0, 0},
                  {{"A", 3.0}, {"B", 5.0}}},
        WriteCase{"InvalidHandleSkipped", {-1, 2, 0}, {1.0, 2.0, 3.0}, 2, {kInv, 0, 0}, {{"B", 2.0}, {"A", 3.0}}}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST_F(GroupTest, WriteResultsAndSourceFailures) {
  std::vector<int64_t> h = subscribe({"A", "B"});
  source_->failing_write_id = "B";
  int results[3] = {7, 7, 7};
  double values[3] = {1, 2, 2};
  // The last two positions carry the same value for B, so the source gets A = 1 and B = 2. Its
  // single -1 for B must then land in both results[1] and results[2].
  int64_t handles[3] = {h[0], h[1], h[1]};
  EXPECT_EQ(3, group_->writeRealValues(results, values, handles, 3));  // failed positions count too
  EXPECT_EQ(0, results[0]);
  EXPECT_EQ(-1, results[1]);
  EXPECT_EQ(-1, results[2]);

  int64_t none[2] = {-1, 999};
  EXPECT_EQ(VEXO_ERR_NO_VALID_TAG, group_->writeRealValues(results, values, none, 2));
  EXPECT_EQ(kInv, results[0]);
  EXPECT_EQ(kInv, results[1]);

  // A failing source: its code reaches the caller; merged and invalid positions keep their marks.
  source_->write_result = -1;
  int r[3] = {7, 7, 7};
  double v[3] = {1, 2, 3};
  int64_t hh[3] = {h[0], -1, h[0]};
  EXPECT_EQ(-1, group_->writeRealValues(r, v, hh, 3));
  EXPECT_EQ(kSuperseded, r[0]);
  EXPECT_EQ(kInv, r[1]);
  // The position that did reach the source keeps its preset 7: per-tag results are not copied back
  // when the whole write fails, so the caller must rely on the return code here.
  EXPECT_EQ(7, r[2]);
}

TEST_F(GroupTest, TableHoldsAtMost1024Handles) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1025; ++i) ids.push_back("T" + std::to_string(i));
  // Built in a second loop, after ids is complete. Growing the vector moves its strings, which can
  // invalidate pointers taken earlier with c_str().
  std::vector<_vexo_tag> tags;
  for (const auto& id : ids) tags.push_back(_vexo_tag{VEXO_DATATYPE_NUMBER, 2, id.c_str()});
  std::vector<int64_t> handles(1025, 0);
  vexo_test::LogCapture log;
  // The first 1024 get handles and the 1025th the capacity error; the source is asked only
  // about the tags that fit.
  EXPECT_EQ(1024, group_->addTags(handles.data(), tags.data(), tags.size()));
  // ASSERT stops at the first bad handle instead of printing up to 1024 failures.
  for (int i = 0; i < 1024; ++i) ASSERT_GE(handles[i], 0) << i;
  EXPECT_EQ(kNotCreated, handles[1024]);
  EXPECT_EQ(1u, log.count("item_vec_ full, cannot insert tag|2|T1024|group|g|used_count|1024"));
  EXPECT_EQ((std::vector<std::pair<size_t, size_t>>{{1024, 1024}}), source_->asked);
  // The surplus tag was never subscribed, so no subscription without a handle is left behind at
  // the source.
  EXPECT_FALSE(source_->holds("T1024"));
  // A full group answers without the source.
  EXPECT_EQ(0, group_->addTags(&handles[1024], &tags[1024], 1));
  // The call returned 0, not an error, so the handle entry is what tells the caller that its tag
  // was not added.
  EXPECT_EQ(kNotCreated, handles[1024]);
  EXPECT_EQ(2u, log.count("item_vec_ full, cannot insert tag|2|T1024|group|g|used_count|1024"));
  // Still the one call from the start: a full group does not bother the source.
  EXPECT_EQ(1, source_->subscribe_calls);

  // Releasing one handle makes room for exactly one more.
  group_->removeTags(&handles[3], 1);
  int64_t again = 0;
  EXPECT_EQ(1, group_->addTags(&again, &tags[1024], 1));
  EXPECT_GE(again, 0);
  std::vector<_vexo_real> out(1024);
  // The new handle takes the place of the released one, so the read covers a full table, including
  // the slot that was used again.
  handles[3] = again;
  EXPECT_EQ(1024, group_->readRealValues(out.data(), handles.data(), 1024));
}

TEST_F(GroupTest, CountsBeyondTheRoomSizeNothingButTheRoom) {
  // 100000 positions of one tag: the source sees one run of 1024, every later position gets the
  // capacity error, and the log has one line for the first of them.
  std::vector<_vexo_tag> many(100000, _vexo_tag{VEXO_DATATYPE_NUMBER, 2, "M"});
  std::vector<int64_t> handles(many.size(), 7);
  vexo_test::LogCapture log;
  EXPECT_EQ(1024, group_->addTags(handles.data(), many.data(), many.size()));
  EXPECT_EQ((std::vector<std::pair<size_t, size_t>>{{1024, 1024}}), source_->asked);
  // All 1024 positions name the same tag, yet each must get a handle of its own. A set drops
  // repeats, so its size proves this, and its first element is the smallest handle, so one check
  // covers the sign of them all.
  std::set<int64_t> distinct(handles.begin(), handles.begin() + 1024);
  EXPECT_EQ(1024u, distinct.size());
  EXPECT_GE(*distinct.begin(), 0);
  // std::count returns a signed number, hence the cast. 100000 - 1024 = 98976 positions must hold
  // the capacity error.
  EXPECT_EQ(static_cast<std::ptrdiff_t>(many.size() - 1024),
            std::count(handles.begin(), handles.end(), int64_t(kNotCreated)));
  EXPECT_EQ(1u, log.count("item_vec_ full, cannot insert tag|2|M|group|g|used_count|1024"));

  // Three free slots: three tags reach the source.
  group_->removeTags(handles.data(), 3);
  // Leaves only the sizes of the next call to compare.
  source_->asked.clear();
  // The whole array is offered again, though just three slots are free. The vectors passed to the
  // source must be sized by the room, 3, and not by the 100000 positions.
  EXPECT_EQ(3, group_->addTags(handles.data(), many.data(), many.size()));
  EXPECT_EQ((std::vector<std::pair<size_t, size_t>>{{3, 3}}), source_->asked);
  for (int i = 0; i < 3; ++i) EXPECT_GE(handles[i], 0) << i;
  EXPECT_EQ(kNotCreated, handles[3]);
}

TEST_F(GroupTest, TagsTheSourceRefusesLeaveTheirSlotsToLaterTags) {
  // Ten refused tags in the first run of 1024: the next run takes the six tags after it, and
  // all 1020 good tags get handles.
  std::vector<std::string> ids;
  // Positions 0 to 9 are all "X" and positions 10 to 1029 are "T10" to "T1029", which makes 1020
  // good tags.
  for (int i = 0; i < 1030; ++i) ids.push_back(i < 10 ? "X" : "T" + std::to_string(i));
  std::vector<_vexo_tag> tags;
  for (const auto& id : ids) tags.push_back(_vexo_tag{VEXO_DATATYPE_NUMBER, 2, id.c_str()});
  std::vector<int64_t> handles(tags.size(), 0);
  source_->refuse_id = "X";
  vexo_test::LogCapture log;
  EXPECT_EQ(1020, group_->addTags(handles.data(), tags.data(), tags.size()));
  // The first run of 1024 positions loses ten to refusals and fills 1014 slots, leaving ten free.
  // The six remaining positions fit into these and form the second run: 1014 + 6 = 1020.
  EXPECT_EQ((std::vector<std::pair<size_t, size_t>>{{1024, 1024}, {6, 6}}), source_->asked);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(-1, handles[i]) << i;
  for (size_t i = 10; i < handles.size(); ++i) ASSERT_GE(handles[i], 0) << i;
  EXPECT_EQ(10u, log.count("subscribeTags failed for tag|2|X|group|g|result|-1"));
  // 1020 handles stay below the limit, so refused tags must not be counted as used slots.
  EXPECT_FALSE(log.contains("item_vec_ full"));
}

TEST(InterfaceGuardTest, ExceptionsBecomeFailureResultsWithTheirLogLine) {
  vexo_test::LogCapture log;
  EXPECT_EQ(-1, vexo_detail::guardedCall("vexo_f", -1, []() -> int { throw std::bad_alloc(); }));
  // The text is whatever what() returns. The standard leaves it open for std::bad_alloc;
  // "std::bad_alloc" is what the GCC and Clang libraries give.
  EXPECT_EQ(1u, log.count("vexo_f failed, exception:std::bad_alloc"));
  EXPECT_EQ(int64_t(-1), vexo_detail::guardedCall("vexo_g", int64_t(-1), []() -> int64_t {
              throw std::length_error("too long");
            }));
  EXPECT_EQ(1u, log.count("vexo_g failed, exception:too long"));
  bool ran = false;
  vexo_test::LogCapture quiet;
  // The form without a fallback value is for functions that return nothing. The thrown int does
  // not derive from std::exception and has no text, so the log says "unknown".
  vexo_detail::guardedCall("vexo_h", [&] {
    ran = true;
    throw 5;
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(1u, quiet.count("vexo_h failed, exception:unknown"));
  // Without an exception the result of the callable passes through, and the fallback -1 is not
  // used.
  EXPECT_EQ(42, vexo_detail::guardedCall("vexo_i", -1, [] { return 42; }));
}

TEST_F(GroupTest, SubscriptionResultsPerPositionAndForTheWhole) {
  vexo_test::LogCapture log;
  source_->refuse_id = "X";
  _vexo_tag tags[2] = {{VEXO_DATATYPE_NUMBER, 2, "X"}, {VEXO_DATATYPE_NUMBER, 2, "Y"}};
  int64_t out[2] = {0, 0};
  EXPECT_EQ(1, group_->addTags(out, tags, 2));
  EXPECT_EQ(-1, out[0]);
  // The refusal of X does not hold back Y behind it.
  EXPECT_GE(out[1], 0);
  EXPECT_TRUE(log.contains("subscribeTags failed for tag|2|X|group|g|result|-1"));

  source_->subscribe_result = VEXO_ERR_NOT_CONNECTED;
  // The fake returns here before it fills any per-tag result, so it is the group that copies the
  // code to both positions. This also overwrites the handle that out[1] held from the first call.
  EXPECT_EQ(VEXO_ERR_NOT_CONNECTED, group_->addTags(out, tags, 2));
  EXPECT_EQ(VEXO_ERR_NOT_CONNECTED, out[0]);
  EXPECT_EQ(VEXO_ERR_NOT_CONNECTED, out[1]);
}

TEST_F(GroupTest, RemoveAndClearDropTagReferences) {
  std::vector<int64_t> h = subscribe({"A", "A", "B"});
  // This extra reference keeps the tag alive and countable whatever the group and the map do. It
  // is part of all counts below.
  VexoRtDataTagPtr a = source_->tag(2, "A");
  EXPECT_EQ(4u, a->__get_ref_count());  // map, two handles, a
  // Only h[0] is valid. The invalid entries around it are passed over, so the count falls by
  // exactly one.
  int64_t remove[] = {-5, h[0], VEXO_INVALID_HANDLE};
  group_->removeTags(remove, 3);
  EXPECT_EQ(3u, a->__get_ref_count());
  _vexo_real out[1];
  // A released handle is dead although its tag lives on; h[1], the second handle on the same tag,
  // still reads.
  EXPECT_EQ(VEXO_ERR_NO_VALID_TAG, group_->readRealValues(out, &h[0], 1));
  EXPECT_EQ(1, group_->readRealValues(out, &h[1], 1));
  group_->clearTags();
  // What remains is the reference in the fake's map and the local one.
  EXPECT_EQ(2u, a->__get_ref_count());
  EXPECT_EQ(VEXO_ERR_NO_VALID_TAG, group_->readRealValues(out, &h[2], 1));
  group_->clearTags();  // empty: nothing happens

  // A group dropped while it holds tags drops them and its source reference.
  std::vector<int64_t> again = subscribe({"A"});
  // The map kept A, so subscribing again returns the same tag object: map, local reference and one
  // new handle.
  EXPECT_EQ(3u, a->__get_ref_count());
  unsigned source_refs = source_->__get_ref_count();
  group_ = nullptr;
  EXPECT_EQ(2u, a->__get_ref_count());
  // The group holds one counted reference on its source and gives it back when it is destroyed.
  EXPECT_EQ(source_refs - 1, source_->__get_ref_count());
}

TEST(SourceBaseTest, NewTagInitialValuesSpanAndGroupNames) {
  qel::SmartPtr<FakeSource> source(new FakeSource);
  VexoRtDataTagPtr number = source->newTag(2, "N", VEXO_DATATYPE_NUMBER);
  // A new number tag starts with NaN, quality 0 and subtype 0, so a value that has not been read
  // yet cannot be taken for a real one.
  ASSERT_TRUE(number->value_.is_vexo());
  EXPECT_TRUE(std::isnan(number->value_.get_vexo_value()));
  EXPECT_EQ(0, number->value_.get_vexo_quality());
  EXPECT_EQ(0u, number->value_.subtype_indicate());
  EXPECT_EQ(0, number->getQualityHigh());
  EXPECT_EQ(2, number->ns_);
  EXPECT_EQ("N", number->id_);
  EXPECT_EQ(0, number->monitored_item_id_.i64());
  EXPECT_EQ(0, number->last_read_us_);
  EXPECT_TRUE(source->newTag(2, "D", VEXO_DATATYPE_DATETIME)->value_.is_datetime());
  EXPECT_TRUE(source->newTag(2, "S", VEXO_DATATYPE_STRING)->value_.is_string());
  // A type number other than the three named ones above gives a tag that starts as integer 0.
  VexoRtDataTagPtr other = source->newTag(2, "O", static_cast<_VEXO_DATATYPE>(7));
  EXPECT_TRUE(other->value_.is_i64() || other->value_.get_type() == qel::Any(0).get_type());
  EXPECT_EQ(0, other->value_.i64());

  // Only the top two quality bits count here. 0xD5 is 1101 0101 and gives 0xC0; 0x7F is 0111 1111
  // and gives 0x40.
  number->value_ = qel::Any(1.0, static_cast<uint8_t>(0xD5), int64_t(0), static_cast<uint16_t>(10));
  EXPECT_EQ(0xC0, number->getQualityHigh());
  number->value_ = qel::Any(1.0, static_cast<uint8_t>(0x7F), int64_t(0), static_cast<uint16_t>(10));
  EXPECT_EQ(0x40, number->getQualityHigh());

  EXPECT_EQ(100, source->syncCacheSpanMsec());
  // A negative span is stored as 0, not kept or refused. vexoCacheIsFresh treats a span of 0 as
  // never fresh.
  source->setSyncCacheSpanMsec(-1);
  EXPECT_EQ(0, source->syncCacheSpanMsec());
  source->setSyncCacheSpanMsec(250);
  EXPECT_EQ(250, source->syncCacheSpanMsec());
  EXPECT_TRUE(std::isnan(source->default_bad_value()));

  EXPECT_EQ("named", source->createGroup("named", 4)->name());
  // Without a name the source makes one up, 15 characters long and different for each of these two
  // groups.
  std::string a = source->createGroup(nullptr, 4)->name();
  std::string b = source->createGroup(nullptr, 4)->name();
  EXPECT_EQ(15u, a.size());
  EXPECT_NE(a, b);
}

TEST(TagOrderTest, NamespaceThenBytewiseIdentifierAndKeys) {
  qel::SmartPtr<FakeSource> source(new FakeSource);
  VexoRtDataTagSet set;
  for (auto key : std::vector<std::pair<uint16_t, const char*>>{{3, "A"}, {2, "a"}, {2, "A"}, {2, "AB"}, {2, "A"}})
    set.insert(source->newTag(key.first, key.second, VEXO_DATATYPE_NUMBER));
  ASSERT_EQ(4u, set.size());  // (2, "A") only once
  std::vector<std::pair<uint16_t, std::string>> order;
  for (const auto& t : set) order.emplace_back(t->ns_, t->id_);
  // The namespace decides first, then the bytes of the identifier: 'A' (0x41) sorts before 'a'
  // (0x61), and "A" before the longer "AB". The order does not depend on a locale and case is
  // significant.
  std::vector<std::pair<uint16_t, std::string>> expected = {{2, "A"}, {2, "AB"}, {2, "a"}, {3, "A"}};
  EXPECT_EQ(expected, order);
  // A key of namespace and text finds a tag without a tag object being built for the search.
  EXPECT_NE(set.end(), set.find(VexoRtDataTagPtrCompare::Key(2, "AB")));
  EXPECT_EQ(set.end(), set.find(VexoRtDataTagPtrCompare::Key(2, "Ab")));
  EXPECT_EQ(set.end(), set.find(VexoRtDataTagPtrCompare::Key(4, "A")));

  vexo_test::LogCapture log;
  VexoRtDataTagPtrCompare less;
  VexoRtDataTagPtr null;
  // The results are ignored on purpose. What counts is that an empty pointer is logged instead of
  // followed, with separate texts for left, right and both.
  less(null, *set.begin());
  less(*set.begin(), null);
  less(null, null);
  EXPECT_TRUE(log.contains("assertion failed for 'lhs'"));
  EXPECT_TRUE(log.contains("assertion failed for 'rhs'"));
  EXPECT_TRUE(log.contains("assertion failed for 'lhs && rhs'"));
}

TEST(WriteMergeTest, DetailFunctions) {
  EXPECT_TRUE(vexo_detail::writeValuesEqual(1.0, 1.0));
  EXPECT_TRUE(vexo_detail::writeValuesEqual(kNaN, kNaN));
  // The comparison is by value, not by bits: 0.0 and -0.0 count as the same write and would be
  // merged.
  EXPECT_TRUE(vexo_detail::writeValuesEqual(0.0, -0.0));
  EXPECT_FALSE(vexo_detail::writeValuesEqual(kNaN, 1.0));
  EXPECT_FALSE(vexo_detail::writeValuesEqual(1.0, 2.0));

  int results[4] = {9, 9, 9, 9};
  // Each entry is the index of the position's tag in the list of distinct writes, or -1 for an
  // invalid handle. Positions 0, 2 and 3 all write tag 0, whose last position is 3 and whose final
  // value is 2.0.
  std::vector<int> write_pos = {0, -1, 0, 0};
  double values[4] = {1.0, 0, 2.0, 2.0};
  vexo_detail::markSupersededWriteResults(results, write_pos, {3}, values, {2.0});
  // Position 0 wanted 1.0 instead of the final 2.0, so it is detached with -1 and marked
  // superseded. Position 2 carries the same 2.0 and stays attached, to receive the tag's result
  // later.
  EXPECT_EQ((std::vector<int>{-1, -1, 0, 0}), write_pos);
  EXPECT_EQ(kSuperseded, results[0]);
  EXPECT_EQ(9, results[1]);
  // The tag's single result -1 goes to positions 2 and 3. The return value counts positions that
  // got a result, failed ones included, and entries of -1 are left alone.
  EXPECT_EQ(2, vexo_detail::copyWriteResults(results, std::vector<int>{-1, -1, 0, 0}, {-1}));
  EXPECT_EQ(-1, results[2]);
  EXPECT_EQ(-1, results[3]);

  vexo_test::LogCapture log;
  // Index 5 points beyond the one distinct write, and the next call also passes two last positions
  // for one value. Both faults must end in a log line, not in an access outside the vectors.
  std::vector<int> bad_pos = {5};
  vexo_detail::markSupersededWriteResults(results, bad_pos, {0, 1}, values, {1.0});
  EXPECT_EQ(0, vexo_detail::copyWriteResults(results, {5}, {0}));
  EXPECT_TRUE(log.contains("assertion failed for 'last_write_positions.size() == unique_write_values.size()'"));
  EXPECT_TRUE(log.contains("assertion failed for 'write_index < (int)unique_write_values.size()'"));
  EXPECT_TRUE(log.contains("assertion failed for 'write_positions[i] < (int)unique_results.size()'"));
}

// ---- conversions

TEST(TimeBaseTest, DateTimeAndFrameworkMicroseconds) {
  using vexo_test::ua_test::kFixedTimeMsec2000;
  using vexo_test::ua_test::kFixedTimeTicks;
  EXPECT_EQ(kFixedTimeMsec2000 * 1000, convertUADateTimeToQelTimestamp(kFixedTimeTicks));
  EXPECT_EQ(kFixedTimeTicks, convertQelTimestampToUADateTime(kFixedTimeMsec2000 * 1000));
  // 2000-01-01 00:00 UTC is 125911584000000000 ticks; 1601 lies before it.
  EXPECT_EQ(0, convertUADateTimeToQelTimestamp(125911584000000000LL));
  // DateTime 0 is the year 1601. The result is the tick distance to 2000 divided by 10, since one
  // tick is 100 nanoseconds.
  EXPECT_EQ(-12591158400000000LL, convertUADateTimeToQelTimestamp(0));
  // Ticks below one microsecond are dropped by truncation toward zero on the 1970 base.
  EXPECT_EQ(0, convertUADateTimeToQelTimestamp(125911584000000009LL));
  EXPECT_EQ(-1, convertUADateTimeToQelTimestamp(125911583999999991LL));  // truncated on the 1970 base
  // Each microsecond value is a whole number of ticks, so the way there and back loses nothing,
  // also for negative values. The last one is the start of 1970.
  for (int64_t us : {int64_t(0), int64_t(1), int64_t(-1), int64_t(757479845678123), int64_t(-946684800000000)})
    EXPECT_EQ(us, convertUADateTimeToQelTimestamp(convertQelTimestampToUADateTime(us))) << us;
  // Any 64-bit DateTime has a defined result: exact where it fits, clamped where it does not.
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  // Moving kMin to the 1970 base leaves the 64-bit range, yet the result must be exact:
  // -9339816772854775808 ticks give -933981677285477580 microseconds after truncation, and taking
  // off the 946684800000000 between 1970 and 2000 gives the expected number. kMin + 8 truncates to
  // the same value, and kMin + 9 is the first to give the next one.
  EXPECT_EQ(-934928362085477580LL, convertUADateTimeToQelTimestamp(kMin));
  EXPECT_EQ(-934928362085477580LL, convertUADateTimeToQelTimestamp(kMin + 8));
  EXPECT_EQ(-934928362085477579LL, convertUADateTimeToQelTimestamp(kMin + 9));
  // Here the distance to 1970 is exactly kMin, the last input whose subtraction still fits into 64
  // bits.
  EXPECT_EQ(-923283888485477580LL, convertUADateTimeToQelTimestamp(kMin + 116444736000000000LL));
  EXPECT_EQ(909746045285477580LL, convertUADateTimeToQelTimestamp(kMax));
  // The way back multiplies by 10, which these inputs cannot survive in 64 bits; even kMax / 5
  // would become about twice kMax. They clamp to the nearest end instead of wrapping round to the
  // other sign.
  EXPECT_EQ(kMax, convertQelTimestampToUADateTime(kMax));
  EXPECT_EQ(kMax, convertQelTimestampToUADateTime(kMax / 5));
  EXPECT_EQ(kMin, convertQelTimestampToUADateTime(kMin));
  EXPECT_EQ(kMin, convertQelTimestampToUADateTime(kMin / 5));
}

TEST(CacheFreshTest, SpanInMilliseconds) {
  // Times are microseconds and the span is milliseconds, limit included: 1100000 - 1000000 is
  // exactly 100 ms and fresh, one microsecond more is not. A last time of 0 means not read yet, so
  // {0, 10, 100} is stale although only 10 microseconds apart. A span of 0 or less switches the
  // cache off, even for equal times.
  struct Case {
    int64_t last, now;
    int span;
    bool fresh;
  } cases[] = {
      {1000000, 1050000, 100, true},  {1000000, 1100000, 100, true},   {1000000, 1100001, 100, false},
      {1000000, 1150000, 100, false}, {0, 10, 100, false},             {1000000, 1000000, 0, false},
      {1000000, 1000000, -5, false},  {1, 60000001, 60000, true},
      // Read "in the future": the wall clock stepped back; the value is read again.
      {1000000, 999999, 100, false},  {1000000, 1000000 - 3600000000LL, 100, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.fresh, vexoCacheIsFresh(c.last, c.now, c.span)) << c.last << " " << c.now << " " << c.span;
}

TEST(DataTypeMapTest, NodeIdsAndTypeIndexes) {
  // The number alone does not decide: 11 is a number type only as a numeric identifier in
  // namespace 0, and becomes OTHER in namespace 2 or when the identifier is not numeric.
  struct Case {
    uint16_t ns;
    bool numeric;
    uint32_t number;
    _VEXO_DATATYPE type;
  } cases[] = {
      {0, true, 1, VEXO_DATATYPE_NUMBER},   {0, true, 11, VEXO_DATATYPE_NUMBER},  {0, true, 26, VEXO_DATATYPE_NUMBER},
      {0, true, 28, VEXO_DATATYPE_NUMBER},  {0, true, 50, VEXO_DATATYPE_NUMBER},  {0, true, 12, VEXO_DATATYPE_STRING},
      {0, true, 13, VEXO_DATATYPE_DATETIME}, {0, true, 294, VEXO_DATATYPE_DATETIME}, {0, true, 14, VEXO_DATATYPE_OTHER},
      {0, true, 0, VEXO_DATATYPE_OTHER},    {0, true, 29, VEXO_DATATYPE_OTHER},   {2, true, 11, VEXO_DATATYPE_OTHER},
      {0, false, 11, VEXO_DATATYPE_OTHER},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.type, mapUADataTypeNodeIdToVexoDataType(c.ns, c.numeric, c.number)) << c.ns << ":" << c.number;
  EXPECT_EQ(UA_TYPES_DOUBLE, getTypeIndex(&UA_TYPES[UA_TYPES_DOUBLE]));
  EXPECT_EQ(UA_TYPES_BOOLEAN, getTypeIndex(&UA_TYPES[UA_TYPES_BOOLEAN]));
  // UtcTime has the same memory layout as DateTime but its own table entry, and the index must not
  // fall back to the DateTime one.
  EXPECT_EQ(UA_TYPES_UTCTIME, getTypeIndex(&UA_TYPES[UA_TYPES_UTCTIME]));
  // The copy has the same content but lies outside the UA_TYPES table. The lookup must go by
  // address, so a description from elsewhere has no index.
  UA_DataType foreign = UA_TYPES[UA_TYPES_DOUBLE];
  EXPECT_EQ(-1, getTypeIndex(&foreign));
  EXPECT_EQ(-1, getTypeIndex(nullptr));
}

// A data value holding a scalar copy of x.
template <class T>
UA_DataValue scalar(const T& x, int type_index, UA_StatusCode status = UA_STATUSCODE_GOOD) {
  // The caller owns the result and must pass it to UA_DataValue_clear. T has to be the C type that
  // belongs to type_index, because the copy takes its size and layout from the type table.
  UA_DataValue dv;
  UA_DataValue_init(&dv);
  UA_Variant_setScalarCopy(&dv.value, &x, &UA_TYPES[type_index]);
  dv.hasValue = true;
  dv.status = status;
  // A good status is left out altogether, so the good cases also check that a missing status
  // counts as good.
  dv.hasStatus = status != UA_STATUSCODE_GOOD;
  dv.sourceTimestamp = vexo_test::ua_test::kFixedTimeTicks;
  dv.hasSourceTimestamp = true;
  return dv;
}

struct ReadCase {
  const char* name;
  // A plain struct that owns heap memory. Copying it into the vector copies only the pointers, so
  // each value must be cleared exactly once, through the vector element.
  UA_DataValue dv;
  int result;
  double value;  // NaN: expect NaN
  uint8_t quality;
  int64_t msec;
  uint16_t subtype;
};

TEST(ReadConversionTest, EveryTypeAndStatus) {
  const int64_t t = vexo_test::ua_test::kFixedTimeMsec2000;
  // The largest double below 2^64, as doubles in this range lie 2048 apart. It shows that UInt64
  // values above the Int64 range are not read as negative.
  const double big = 18446744073709549568.0;  // 2^64 - 2048, exact in a double
  UA_Guid guid = UA_GUID("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  // A status changes only the quality: Uncertain and Bad still return 0 and keep their value, with
  // 0x40 and 0x80. Types that cannot become a number return an error and give NaN with quality 4,
  // but keep their time and type index. Dates turn into microseconds since 2000, hence t * 1000.
  std::vector<ReadCase> cases = {
      {"Boolean", scalar<UA_Boolean>(true, UA_TYPES_BOOLEAN), 0, 1.0, 0xC0, t, UA_TYPES_BOOLEAN},
      {"SByte", scalar<UA_SByte>(-5, UA_TYPES_SBYTE), 0, -5.0, 0xC0, t, UA_TYPES_SBYTE},
      {"Byte", scalar<UA_Byte>(200, UA_TYPES_BYTE), 0, 200.0, 0xC0, t, UA_TYPES_BYTE},
      {"Int16", scalar<UA_Int16>(-300, UA_TYPES_INT16), 0, -300.0, 0xC0, t, UA_TYPES_INT16},
      {"UInt16", scalar<UA_UInt16>(60000, UA_TYPES_UINT16), 0, 60000.0, 0xC0, t, UA_TYPES_UINT16},
      {"Int32", scalar<UA_Int32>(-42, UA_TYPES_INT32), 0, -42.0, 0xC0, t, UA_TYPES_INT32},
      {"UInt32", scalar<UA_UInt32>(4000000000u, UA_TYPES_UINT32), 0, 4e9, 0xC0, t, UA_TYPES_UINT32},
      {"Int64", scalar<UA_Int64>(-(1LL << 40), UA_TYPES_INT64), 0, -1099511627776.0, 0xC0, t, UA_TYPES_INT64},
      {"UInt64", scalar<UA_UInt64>(18446744073709549568ull, UA_TYPES_UINT64), 0, big, 0xC0, t, UA_TYPES_UINT64},
      {"Float", scalar<UA_Float>(1.5f, UA_TYPES_FLOAT), 0, 1.5, 0xC0, t, UA_TYPES_FLOAT},
      {"Double", scalar<UA_Double>(21.5, UA_TYPES_DOUBLE), 0, 21.5, 0xC0, t, UA_TYPES_DOUBLE},
      {"DateTime", scalar<UA_DateTime>(vexo_test::ua_test::kFixedTimeTicks, UA_TYPES_DATETIME), 0,
       static_cast<double>(t * 1000), 0xC0, t, UA_TYPES_DATETIME},
      {"UtcTime", scalar<UA_UtcTime>(vexo_test::ua_test::kFixedTimeTicks, UA_TYPES_UTCTIME), 0,
       static_cast<double>(t * 1000), 0xC0, t, UA_TYPES_UTCTIME},
      {"Uncertain", scalar<UA_Double>(3.5, UA_TYPES_DOUBLE, UA_STATUSCODE_UNCERTAININITIALVALUE), 0, 3.5, 0x40, t,
       UA_TYPES_DOUBLE},
      {"Bad", scalar<UA_Double>(4.5, UA_TYPES_DOUBLE, UA_STATUSCODE_BADSENSORFAILURE), 0, 4.5, 0x80, t,
       UA_TYPES_DOUBLE},
      {"Guid", scalar<UA_Guid>(guid, UA_TYPES_GUID), VEXO_ERR_UNSUPPORTED_TYPE, kNaN, 4, t, UA_TYPES_GUID},
      {"Int8Array", scalar<UA_Double>(1.0, UA_TYPES_DOUBLE), VEXO_ERR_UNSUPPORTED_TYPE, kNaN, 4, t, UA_TYPES_DOUBLE},
  };
  // Make the last one an array of two doubles.
  {
    UA_DataValue& dv = cases.back().dv;
    // Setting the array overwrites the variant without freeing it, so the scalar copy has to be
    // released first.
    UA_Variant_clear(&dv.value);
    double arr[2] = {1.0, 2.0};
    UA_Variant_setArrayCopy(&dv.value, arr, 2, &UA_TYPES[UA_TYPES_DOUBLE]);
  }
  vexo_test::LogCapture log;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as a plain integer, so the is_vexo check proves that the conversion replaced it, in
    // the error cases too.
    qel::Any out(0);
    EXPECT_EQ(c.result, VexoRtDataSourceUA::_readTagValueFromUADataValue(out, &c.dv, 2, c.name));
    ASSERT_TRUE(out.is_vexo());
    if (std::isnan(c.value)) EXPECT_TRUE(std::isnan(out.get_vexo_value()));
    else EXPECT_EQ(c.value, out.get_vexo_value());
    EXPECT_EQ(c.quality, out.get_vexo_quality());
    EXPECT_EQ(c.msec * 1000, out.get_vexo_timestamp());
    // The type index travels with the value as its subtype. The write conversion uses the same
    // field to pick the type it sends.
    EXPECT_EQ(c.subtype, out.subtype_indicate());
    UA_DataValue_clear(&c.dv);
  }
  EXPECT_TRUE(log.contains("2|Bad|status is bad"));
  EXPECT_FALSE(log.contains("2|Uncertain|status is bad"));
  EXPECT_TRUE(log.contains("2|Guid|Unsupported data type|" + std::to_string(UA_TYPES_GUID)));
  EXPECT_TRUE(log.contains("2|Int8Array|Non Scalar value, type:"));
}

TEST(ReadConversionTest, StringsNoValueAndMissingTimestamps) {
  vexo_test::LogCapture log;
  // UA_STRING only points at the literal, which must not be freed. scalar() makes a deep copy, and
  // that copy is what UA_DataValue_clear releases.
  UA_String text = UA_STRING(const_cast<char*>("hello"));
  UA_DataValue s = scalar<UA_String>(text, UA_TYPES_STRING);
  qel::Any out(0);
  EXPECT_EQ(0, VexoRtDataSourceUA::_readTagValueFromUADataValue(out, &s, 2, "S"));
  ASSERT_TRUE(out.is_string());
  UA_DataValue_clear(&s);

  UA_DataValue none;
  UA_DataValue_init(&none);
  none.hasStatus = true;
  none.status = UA_STATUSCODE_BADWAITINGFORINITIALDATA;
  // Without a value the result is NaN with quality 1 and time 0, whatever the status says. The
  // value owns no memory, so it is not cleared.
  EXPECT_EQ(VEXO_ERR_NO_VALUE, VexoRtDataSourceUA::_readTagValueFromUADataValue(out, &none, 2, "N"));
  ASSERT_TRUE(out.is_vexo());
  EXPECT_TRUE(std::isnan(out.get_vexo_value()));
  EXPECT_EQ(vexo_make_time_quality(1, 0), out.get_vexo_time_quality());
  EXPECT_TRUE(log.contains("2|N|no value"));

  EXPECT_EQ(-1, VexoRtDataSourceUA::_readTagValueFromUADataValue(out, nullptr, 2, "X"));
  EXPECT_TRUE(log.contains("assertion failed for 'data_value != nullptr'"));

  // No source timestamp: the server's stands in; with neither, time 0. Never a time before
  // 2000 that would spill into the quality byte.
  UA_DataValue d = scalar<UA_Double>(1.0, UA_TYPES_DOUBLE);
  d.hasSourceTimestamp = false;
  d.hasServerTimestamp = true;
  d.serverTimestamp = vexo_test::ua_test::kFixedTimeTicks + 10000;  // 1 ms later
  EXPECT_EQ(0, VexoRtDataSourceUA::_readTagValueFromUADataValue(out, &d, 2, "D"));
  EXPECT_EQ(vexo_make_time_quality(0xC0, vexo_test::ua_test::kFixedTimeMsec2000 + 1), out.get_vexo_time_quality());
  // Only the flag goes; the serverTimestamp field keeps its old number. The flags decide whether a
  // timestamp is used, not its content.
  d.hasServerTimestamp = false;
  EXPECT_EQ(0, VexoRtDataSourceUA::_readTagValueFromUADataValue(out, &d, 2, "D"));
  EXPECT_EQ(vexo_make_time_quality(0xC0, 0), out.get_vexo_time_quality());
  d.hasSourceTimestamp = true;
  d.sourceTimestamp = 0;  // 1601
  EXPECT_EQ(0, VexoRtDataSourceUA::_readTagValueFromUADataValue(out, &d, 2, "D"));
  EXPECT_EQ(vexo_make_time_quality(0xC0, 0), out.get_vexo_time_quality());
  EXPECT_EQ(0xC0, out.get_vexo_quality());
  // Timestamps and DateTime values at the ends of the range: time before 2000 is 0 as always,
  // a DateTime value is the exact microseconds.
  for (int64_t ticks : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min() + 1}) {
    d.sourceTimestamp = ticks;
    EXPECT_EQ(0, VexoRtDataSourceUA::_readTagValueFromUADataValue(out, &d, 2, "D"));
    EXPECT_EQ(vexo_make_time_quality(0xC0, 0), out.get_vexo_time_quality()) << ticks;
    // Overrides the fixed time set by scalar(), so the same extreme tick count is tested both as
    // value and as timestamp. The value keeps its exact microseconds, while the packed time falls
    // back to 0.
    UA_DataValue t = scalar<UA_DateTime>(ticks, UA_TYPES_DATETIME);
    t.hasSourceTimestamp = true;
    t.sourceTimestamp = ticks;
    EXPECT_EQ(0, VexoRtDataSourceUA::_readTagValueFromUADataValue(out, &t, 2, "T"));
    // Both tick counts lose their last digit in the division by 10 and so give the same
    // microseconds. The cast is needed because the value is held as a double.
    EXPECT_EQ(static_cast<double>(-934928362085477580LL), out.get_vexo_value()) << ticks;
    EXPECT_EQ(vexo_make_time_quality(0xC0, 0), out.get_vexo_time_quality()) << ticks;
    UA_DataValue_clear(&t);
  }
  UA_DataValue_clear(&d);
}

struct WriteConvCase {
  const char* name;
  double value;
  int type_index;
  int result;
  double sent;  // what the variant holds, read back as a double
};

// Reads the scalar back by its type index. An unlisted or missing type gives NaN, and v.data must
// be set for the listed ones. Dates come back as raw ticks, not as microseconds.
double variantAsDouble(const UA_Variant& v) {
  int index = getTypeIndex(v.type);
  switch (index) {
    case UA_TYPES_BOOLEAN: return *static_cast<UA_Boolean*>(v.data) ? 1 : 0;
    case UA_TYPES_SBYTE: return *static_cast<UA_SByte*>(v.data);
    case UA_TYPES_BYTE: return *static_cast<UA_Byte*>(v.data);
    case UA_TYPES_INT16: return *static_cast<UA_Int16*>(v.data);
    case UA_TYPES_UINT16: return *static_cast<UA_UInt16*>(v.data);
    case UA_TYPES_INT32: return *static_cast<UA_Int32*>(v.data);
    case UA_TYPES_UINT32: return *static_cast<UA_UInt32*>(v.data);
    case UA_TYPES_INT64: return static_cast<double>(*static_cast<UA_Int64*>(v.data));
    case UA_TYPES_UINT64: return static_cast<double>(*static_cast<UA_UInt64*>(v.data));
    case UA_TYPES_FLOAT: return *static_cast<UA_Float*>(v.data);
    case UA_TYPES_DOUBLE: return *static_cast<UA_Double*>(v.data);
    case UA_TYPES_DATETIME:
    case UA_TYPES_UTCTIME: return static_cast<double>(*static_cast<UA_DateTime*>(v.data));
    default: return kNaN;
  }
}

TEST(WriteConversionTest, EveryTypeRangeAndRefusal) {
  const double inf = std::numeric_limits<double>::infinity();
  const int kBadType = VEXO_ERR_UNSUPPORTED_TYPE;
  // The fraction is cut off before the range is checked: -128.9 fits SByte as -128, 255.7 fits
  // Byte as 255 and -0.5 becomes 0, but 128.0 and -1.0 are refused. For 64 bits the limits are
  // exact powers of two: 2^63 is refused for Int64 while -2^63 passes. NaN is refused by integers
  // and dates but passes into Float and Double, which can hold it. Out of range gives -1, an
  // unsupported target type its own error.
  WriteConvCase cases[] = {
      {"BoolNonZero", 0.5, UA_TYPES_BOOLEAN, 0, 1},
      {"BoolZero", 0.0, UA_TYPES_BOOLEAN, 0, 0},
      {"SByteLow", -128.9, UA_TYPES_SBYTE, 0, -128},
      {"SByteOver", 128.0, UA_TYPES_SBYTE, -1, kNaN},
      {"ByteTop", 255.7, UA_TYPES_BYTE, 0, 255},
      {"ByteNegative", -1.0, UA_TYPES_BYTE, -1, kNaN},
      {"ByteSmallNegativeTruncatesToZero", -0.5, UA_TYPES_BYTE, 0, 0},
      {"Int16Over", 32768.0, UA_TYPES_INT16, -1, kNaN},
      {"UInt16", 65535.0, UA_TYPES_UINT16, 0, 65535},
      {"Int32Truncates", 3.9, UA_TYPES_INT32, 0, 3},
      {"Int32TruncatesNegative", -3.9, UA_TYPES_INT32, 0, -3},
      {"Int32Over", 3e9, UA_TYPES_INT32, -1, kNaN},
      {"Int32NaN", kNaN, UA_TYPES_INT32, -1, kNaN},
      {"Int32Inf", inf, UA_TYPES_INT32, -1, kNaN},
      {"UInt32Top", 4294967295.0, UA_TYPES_UINT32, 0, 4294967295.0},
      {"UInt32Over", 4294967296.0, UA_TYPES_UINT32, -1, kNaN},
      {"Int64Over", 9223372036854775808.0, UA_TYPES_INT64, -1, kNaN},
      {"Int64Low", -9223372036854775808.0, UA_TYPES_INT64, 0, -9223372036854775808.0},
      {"UInt64AboveInt64", 18446744073709549568.0, UA_TYPES_UINT64, 0, 18446744073709549568.0},
      {"UInt64Over", 18446744073709551616.0, UA_TYPES_UINT64, -1, kNaN},
      {"UInt64Negative", -1.0, UA_TYPES_UINT64, -1, kNaN},
      {"Float", 2.5, UA_TYPES_FLOAT, 0, 2.5},
      {"FloatOver", 1e300, UA_TYPES_FLOAT, -1, kNaN},
      {"FloatNaNPasses", kNaN, UA_TYPES_FLOAT, 0, kNaN},
      {"DoubleNaNPasses", kNaN, UA_TYPES_DOUBLE, 0, kNaN},
      {"Double", -1e300, UA_TYPES_DOUBLE, 0, -1e300},
      {"DateTime", 757479845678000.0, UA_TYPES_DATETIME, 0,
       static_cast<double>(vexo_test::ua_test::kFixedTimeTicks)},
      {"UtcTime", 757479845678000.0, UA_TYPES_UTCTIME, 0, static_cast<double>(vexo_test::ua_test::kFixedTimeTicks)},
      {"DateTimeNaN", kNaN, UA_TYPES_DATETIME, -1, kNaN},
      {"String", 1.0, UA_TYPES_STRING, kBadType, kNaN},
      {"Guid", 1.0, UA_TYPES_GUID, kBadType, kNaN},
      {"ByteString", 1.0, UA_TYPES_BYTESTRING, kBadType, kNaN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UA_Variant v;
    UA_Variant_init(&v);
    // The subtype names the type to send. Quality 0xC0 is needed here, as anything lower is
    // refused before the value counts.
    qel::Any real(c.value, static_cast<uint8_t>(0xC0), int64_t(0), static_cast<uint16_t>(c.type_index));
    EXPECT_EQ(c.result, VexoRtDataSourceUA::_writeTagValueFromUADataValue(&v, real, 2, c.name));
    if (c.result == 0) {
      ASSERT_TRUE(UA_Variant_isScalar(&v));
      EXPECT_EQ(&UA_TYPES[c.type_index], v.type);
      if (std::isnan(c.sent)) EXPECT_TRUE(std::isnan(variantAsDouble(v)));
      else EXPECT_EQ(c.sent, variantAsDouble(v));
    } else {
      // A refused value must leave nothing in the variant, so a caller cannot send a half-made
      // value by mistake.
      EXPECT_TRUE(UA_Variant_isEmpty(&v));
    }
    UA_Variant_clear(&v);
  }

  UA_Variant v;
  UA_Variant_init(&v);
  // Both top quality bits must be set. 0xBF, one below 0xC0, is refused, while 0xFF passes further
  // down because the lower bits do not matter.
  for (uint8_t q : {uint8_t(0), uint8_t(0x40), uint8_t(0x80), uint8_t(0xBF)})
    EXPECT_EQ(VEXO_ERR_BAD_QUALITY, VexoRtDataSourceUA::_writeTagValueFromUADataValue(
                                        &v, qel::Any(1.0, q, int64_t(0), static_cast<uint16_t>(UA_TYPES_DOUBLE)), 2, "Q"));
  // Text carries no quality at all and is refused with the same code.
  EXPECT_EQ(VEXO_ERR_BAD_QUALITY, VexoRtDataSourceUA::_writeTagValueFromUADataValue(&v, qel::Any("text"), 2, "Q"));
  EXPECT_EQ(0, VexoRtDataSourceUA::_writeTagValueFromUADataValue(
                   &v, qel::Any(1.0, uint8_t(0xFF), int64_t(0), static_cast<uint16_t>(UA_TYPES_DOUBLE)), 2, "Q"));
  UA_Variant_clear(&v);
  vexo_test::LogCapture log;
  // A null target is checked first: the result is -1 and not the quality error, though this plain
  // double was not given a quality either.
  EXPECT_EQ(-1, VexoRtDataSourceUA::_writeTagValueFromUADataValue(nullptr, qel::Any(1.0), 2, "Q"));
  EXPECT_TRUE(log.contains("assertion failed for 'variant_value != nullptr'"));
}

}  // namespace
