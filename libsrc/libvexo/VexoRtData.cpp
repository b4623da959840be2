// Tags, tag groups, the abstract source and the hub. Group operations run on the caller's
// thread (item_vec_ under group_mutex_); tag fields belong to their source's queue.
#include "VexoRtData.h"

#include <math.h>

#include <stdint.h>

#include <chrono>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "VexoRtDataInternal.h"
#include "VexoRtDataSourceUA.h"
#include "qel/qel_guid.h"
#include "qel/qel_log.h"
#include "qel/qel_logger.h"

// Turns a caller's handles into tags shared inside a data source and back again. A group has the
// source subscribe its tags and keeps the returned pointers in its handle table; a read or write
// looks the handles up, folds duplicates into one entry per tag, calls the source with the
// distinct tags and spreads the answers over the caller's positions. The table lock is dropped
// before each call to the source, so pointers are copied out first and the table may have changed
// afterwards. The references held by groups keep a tag in use, and the source is told of no
// removal. The hub starts sources, and gives out only those whose start succeeded.
const char kVexoRtDataFile[] = "libsrc/libvexo/VexoRtData";

namespace {

// The position of each distinct tag of one call: open addressing over a table at least twice the
// number of handles, so that a call of n handles costs one allocation, not one per tag.
class TagPositions {
 public:
  // Doubles from 16 slots until there are at least 2 * n, keeping size == 1 << bits. For n = 8 the
  // table stays at 16 slots with shift 60; for n = 9 it grows to 32 with shift 59. At most n tags
  // are inserted, so half the slots stay free and every probe in insert comes to an end.
  explicit TagPositions(size_t n) {
    size_t size = 16;
    unsigned bits = 4;
    while (size < 2 * n) {
      size <<= 1;
      ++bits;
    }
    slots_.assign(size, Slot{nullptr, 0});
    shift_ = 64 - bits;
  }
  // The position already stored for tag (second false), or pos, now stored (second true).
  std::pair<int, bool> insert(const VexoRtDataTag* tag, int pos) {
    // The size is a power of two, so this mask wraps a probe from the last slot to the first: with
    // 16 slots, (15 + 1) & 15 is 0.
    const size_t mask = slots_.size() - 1;
    // Tag addresses share their low bits through alignment. The multiplication carries the
    // differing bits upwards, and the shift keeps just the top ones, which is already an index
    // below the table size.
    size_t i = static_cast<size_t>((reinterpret_cast<uintptr_t>(tag) * 0x9E3779B97F4A7C15ull) >> shift_);
    for (;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      // A null tag marks a free slot, so the tag passed in must not be null: it would match the
      // first free slot and be reported as already stored at position 0.
      if (slot.tag == tag) return {slot.pos, false};
      if (!slot.tag) {
        slot = Slot{tag, pos};
        return {pos, true};
      }
    }
  }

 private:
  // pos is the tag's index in the caller's vector of distinct tags, not its position among the
  // handles.
  struct Slot {
    const VexoRtDataTag* tag;
    int pos;
  };
  std::vector<Slot> slots_;
  unsigned shift_;
};

}  // namespace

// ---- tags

VexoRtDataTag::VexoRtDataTag() : ns_(0), value_(0), monitored_item_id_(0), last_read_us_(0) {}

VexoRtDataTag::~VexoRtDataTag() {}

uint8_t VexoRtDataTag::getQualityHigh() { return value_.get_vexo_quality() & 0xC0; }

// Null sorts before every tag and two nulls are equivalent, so the order stays strict even for
// such input. The set relies on ns_ and id_, which therefore must not change while a tag is in it.
bool VexoRtDataTagPtrCompare::operator()(const VexoRtDataTagPtr& lhs, const VexoRtDataTagPtr& rhs) const {
  if (!lhs || !rhs) {
    QLG_ASSERT_FAILED("operator()", kVexoRtDataFile, __LINE__, !lhs && !rhs ? "lhs && rhs" : (!lhs ? "lhs" : "rhs"));
    return !lhs && rhs;
  }
  if (lhs->ns_ != rhs->ns_) return lhs->ns_ < rhs->ns_;
  return lhs->id_ < rhs->id_;
}

bool VexoRtDataTagPtrCompare::operator()(const VexoRtDataTagPtr& lhs, const Key& rhs) const {
  if (!lhs) {
    QLG_ASSERT_FAILED("operator()", kVexoRtDataFile, __LINE__, "lhs");
    return true;
  }
  if (lhs->ns_ != rhs.first) return lhs->ns_ < rhs.first;
  // Compares bytes just as the two-tag overload does for strings, so a search by key follows the
  // order the set was built with and needs no temporary tag.
  return std::string_view(lhs->id_) < rhs.second;
}

bool VexoRtDataTagPtrCompare::operator()(const Key& lhs, const VexoRtDataTagPtr& rhs) const {
  if (!rhs) {
    QLG_ASSERT_FAILED("operator()", kVexoRtDataFile, __LINE__, "rhs");
    // No key comes before null, which matches null sorting first in the other overloads.
    return false;
  }
  if (lhs.first != rhs->ns_) return lhs.first < rhs->ns_;
  return lhs.second < std::string_view(rhs->id_);
}

// ---- write merging

namespace vexo_detail {

// NaN differs from itself under ==, hence the second test; 0.0 and -0.0 count as equal.
bool writeValuesEqual(double a, double b) { return a == b || (isnan(a) && isnan(b)); }

// For tags A, B, A with values 1, 5, 2 the caller passes write_pos {0, 1, 0}, last_write_positions
// {2, 1} and unique values {2, 5}. Position 0 asked for 1 while 2 is written, so it gets the code
// and is unmapped; had it asked for 2 as well, it would share the result of position 2.
void markSupersededWriteResults(int* results, std::vector<int>& write_pos,
                                const std::vector<int>& last_write_positions, const double* values,
                                const std::vector<double>& unique_write_values) {
  if (last_write_positions.size() != unique_write_values.size())
    QLG_ASSERT_FAILED("markSupersededWriteResults", kVexoRtDataFile, __LINE__,
                      "last_write_positions.size() == unique_write_values.size()");
  for (size_t i = 0; i < write_pos.size(); ++i) {
    int u = write_pos[i];
    // A negative entry is a position whose handle was refused; its result is already set.
    if (u < 0) continue;
    if (u >= static_cast<int>(unique_write_values.size()) || u >= static_cast<int>(last_write_positions.size())) {
      QLG_ASSERT_FAILED("markSupersededWriteResults", kVexoRtDataFile, __LINE__,
                        "write_index < (int)unique_write_values.size()");
      continue;
    }
    if (last_write_positions[u] == static_cast<int>(i) || writeValuesEqual(values[i], unique_write_values[u]))
      continue;
    results[i] = static_cast<int>(0x8101000Fu);
    // Without this, copyWriteResults would overwrite the code with the result of the later value.
    write_pos[i] = -1;
  }
}

// Counts positions, not tags or successes: two handles of one tag with equal values give 2, and a
// copied failure code counts too.
int copyWriteResults(int* results, const std::vector<int>& write_pos, const std::vector<int>& unique_results) {
  int copied = 0;
  for (size_t i = 0; i < write_pos.size(); ++i) {
    int u = write_pos[i];
    if (u < 0) continue;
    if (u >= static_cast<int>(unique_results.size())) {
      QLG_ASSERT_FAILED("copyWriteResults", kVexoRtDataFile, __LINE__,
                        "write_positions[i] < (int)unique_results.size()");
      continue;
    }
    results[i] = unique_results[u];
    ++copied;
  }
  return copied;
}

}  // namespace vexo_detail

// ---- groups

VexoRtDataTagGroupBase::VexoRtDataTagGroupBase(const qel::SmartPtr<VexoRtDataSourceBase>& source,
                                               const char* name, size_t capacity)
    : item_vec_(capacity, 0xFFFFFFFFu), name_(name ? name : qel::Guid15(0).toString()), capacity_(capacity),
      source_(source) {
  if (source_) source_->addGroup();
}

VexoRtDataTagGroupBase::~VexoRtDataTagGroupBase() {
  // The body runs before the members are destroyed, so the group is uncounted while source_ still
  // holds its reference, the order awaitRelease depends on.
  if (source_) source_->removeGroup();
}

// With capacity 10, 7 handles in use and 5 tags, the first run takes 3. If the source refuses one
// of them, a slot is left, the next run takes the fourth tag, and the fifth gets 0x81010001; the
// call returns 3.
int VexoRtDataTagGroupBase::addTags(int64_t* handles_out, const _vexo_tag* tags, size_t n) {
  if (!handles_out || !tags || n == 0) {
    QLG_ASSERT_FAILED("addTags", kVexoRtDataFile, __LINE__, "results && tags && tags_size > 0");
    return -1;
  }
  // The tags go to the source in runs no longer than the table's free slots at that moment, so
  // nothing here is sized by the caller's count, and a tag that could never get a handle is not
  // subscribed at the source. A run's refused tags leave their slots to the next run.
  std::vector<VexoRtDataTagPtr> tag_ptrs;
  std::vector<int> results;
  int made = 0;
  size_t k = 0;  // the first position not yet answered
  while (k < n) {
    size_t room;
    {
      qel::Guard<qel::Mutex> guard(group_mutex_);
      const size_t used = static_cast<size_t>(item_vec_.getUsedCount());
      // The comparison keeps the unsigned subtraction from wrapping should the table ever hold
      // capacity_ or more.
      room = used < capacity_ ? capacity_ - used : 0;
    }
    if (room == 0) break;
    const size_t run = room < n - k ? room : n - k;
    // Both vectors get exactly run entries, since the source checks their sizes against the count;
    // this also lets go of the previous run's tag references.
    tag_ptrs.assign(run, VexoRtDataTagPtr());
    results.assign(run, VEXO_ERR_NOT_FILLED);
    int ret = source_ ? source_->subscribeTags(results, tag_ptrs, tags + k, run) : VEXO_ERR_NOT_CONNECTED;
    if (ret < 0) {
      // The handles already made stay valid and counted; every position not answered gets the code.
      for (size_t i = k; i < n; ++i) handles_out[i] = ret;
      // A positive return can thus go with failed positions, so callers have to look at each
      // handle.
      return made > 0 ? made : ret;
    }
    int run_made = 0;
    qel::Guard<qel::Mutex> guard(group_mutex_);
    for (size_t i = 0; i < run; ++i, ++k) {
      const char* id = tags[k].id ? tags[k].id : "";
      if (results[i] < 0) {
        QLG_WRITE(4, kVexoRtDataFile, __LINE__, "subscribeTags failed for tag", static_cast<int>(tags[k].ns), id,
                  "group", name_, "result", results[i]);
        handles_out[k] = results[i];
        continue;
      }
      long long h = item_vec_.insertItem(tag_ptrs[i]);
      // The lock was free during the subscription, so another thread may have taken the slots
      // counted in room. The tag's reference then goes with tag_ptrs, and the source drops the tag
      // in its periodic work if nobody else holds it.
      if (h < 0) {
        QLG_WRITE(4, kVexoRtDataFile, __LINE__, "item_vec_ full, cannot insert tag", static_cast<int>(tags[k].ns), id,
                  "group", name_, "used_count", static_cast<long>(item_vec_.getUsedCount()));
        // The cast to int makes the code negative before it widens to 64 bits; as an unsigned
        // value it would look like a valid handle.
        handles_out[k] = static_cast<int>(0x81010001u);
        continue;
      }
      handles_out[k] = h;
      ++run_made;
    }
    if (ret < run_made) QLG_ASSERT_FAILED("addTags", kVexoRtDataFile, __LINE__, "ret >= retval");
    made += run_made;
  }
  if (k < n) {
    // The table is full: one line for the first tag left out, however many follow it.
    const char* id = tags[k].id ? tags[k].id : "";
    qel::Guard<qel::Mutex> guard(group_mutex_);
    QLG_WRITE(4, kVexoRtDataFile, __LINE__, "item_vec_ full, cannot insert tag", static_cast<int>(tags[k].ns), id,
              "group", name_, "used_count", static_cast<long>(item_vec_.getUsedCount()));
  }
  for (; k < n; ++k) handles_out[k] = static_cast<int>(0x81010001u);
  return made;
}

// Frees table slots only. A tag that no group holds any longer is unsubscribed later, when the
// source's periodic work finds its own set to be the last holder. Negative entries are skipped, so
// the array filled by addTags can be passed back whole.
void VexoRtDataTagGroupBase::removeTags(const int64_t* handles, size_t n) {
  if (!handles || n == 0) {
    QLG_ASSERT_FAILED("removeTags", kVexoRtDataFile, __LINE__, "tag_handles && tags_size > 0");
    return;
  }
  qel::Guard<qel::Mutex> guard(group_mutex_);
  for (size_t k = 0; k < n; ++k)
    if (handles[k] >= 0) item_vec_.releaseItem(handles[k]);
}

void VexoRtDataTagGroupBase::clearTags() {
  qel::Guard<qel::Mutex> guard(group_mutex_);
  item_vec_.clear();
}

// For handles a, a and an invalid one, read_pos becomes {0, 0, -1}: the source is asked for one
// record, it is copied to two positions, and the call returns 2. The return counts positions
// filled, whatever their quality.
int VexoRtDataTagGroupBase::readRealValues(_vexo_real* values, const int64_t* handles, size_t n) {
  if (!values || !handles || n == 0) {
    QLG_ASSERT_FAILED("readRealValues", kVexoRtDataFile, __LINE__, "results && tag_handles && tags_size > 0");
    return static_cast<int>(0x8101000Eu);
  }
  TagPositions index_of(n);
  std::vector<VexoRtDataTagPtr> unique;
  unique.reserve(n);
  std::vector<int> read_pos(n, -1);
  const double bad = source_ ? source_->default_bad_value() : std::numeric_limits<double>::quiet_NaN();
  {
    qel::Guard<qel::Mutex> guard(group_mutex_);
    for (size_t i = 0; i < n; ++i) {
      if (!item_vec_.isValid(handles[i])) {
        QLG_WRITE(4, kVexoRtDataFile, __LINE__, "Tag not exists in Batch", hex_t<long>(handles[i]));
        // Filled in here because the copy at the end skips positions left at -1.
        values[i].time_quality = vexo_make_time_quality(5, 0);
        values[i].value = bad;
        continue;
      }
      const VexoRtDataTagPtr& tag = item_vec_[handles[i]];
      std::pair<int, bool> found = index_of.insert(tag.get(), static_cast<int>(unique.size()));
      read_pos[i] = found.first;
      // The copied pointer keeps the tag alive after the lock is released, even if another thread
      // removes the handle during the read.
      if (found.second) unique.push_back(tag);
    }
  }
  // Also covers a group without a source: addTags makes no handles there, so source_ is not null
  // past this point.
  if (unique.empty()) return VEXO_ERR_NO_VALID_TAG;
  std::vector<_vexo_real> records(unique.size());
  int ret = source_->readSubscribedRealValues(records.data(), unique);
  // On failure the positions with valid handles keep what the caller had in them; only the invalid
  // ones have been filled.
  if (ret < 0) return ret;
  int filled = 0;
  for (size_t i = 0; i < n; ++i) {
    if (read_pos[i] < 0) continue;
    values[i] = records[read_pos[i]];
    ++filled;
  }
  return filled;
}

// Writes each distinct tag once, in order of first appearance, with the value of its last
// position. An earlier position asking for another value is reported as superseded.
int VexoRtDataTagGroupBase::writeRealValues(int* results, const double* values, const int64_t* handles, size_t n) {
  if (!results || !values || !handles || n == 0) {
    QLG_ASSERT_FAILED("writeRealValues", kVexoRtDataFile, __LINE__,
                      "results && values_ptr && tag_handles && tags_size > 0");
    return -1;
  }
  TagPositions index_of(n);
  std::vector<VexoRtDataTagPtr> unique;
  std::vector<double> unique_values;
  std::vector<int> last_write_positions;
  std::vector<int> write_pos(n, -1);
  {
    qel::Guard<qel::Mutex> guard(group_mutex_);
    for (size_t pos = 0; pos < n; ++pos) {
      if (handles[pos] == VEXO_INVALID_HANDLE || !item_vec_.isValid(handles[pos])) {
        results[pos] = VEXO_ERR_INVALID_HANDLE;
        continue;
      }
      const VexoRtDataTagPtr& tag = item_vec_[handles[pos]];
      std::pair<int, bool> found = index_of.insert(tag.get(), static_cast<int>(unique.size()));
      const int u = found.first;
      if (found.second) {
        unique.push_back(tag);
        unique_values.push_back(values[pos]);
        last_write_positions.push_back(static_cast<int>(pos));
      } else {
        // A repeated tag keeps its index, so the positions already mapped to it stay right; only
        // its value and last position move on.
        unique_values[u] = values[pos];
        last_write_positions[u] = static_cast<int>(pos);
      }
      write_pos[pos] = u;
    }
  }
  if (unique_values.empty()) return VEXO_ERR_NO_VALID_TAG;
  // Needs the final values, so it follows the loop, and it must precede copyWriteResults, which
  // skips the positions unmapped here.
  vexo_detail::markSupersededWriteResults(results, write_pos, last_write_positions, values, unique_values);
  std::vector<int> unique_results(unique.size(), -1);
  int ret = source_->writeSubscribedRealValues(unique_results.data(), unique_values.data(), unique);
  // On failure only invalid and superseded positions have been given a result.
  if (ret < 0) return ret;
  qel::Guard<qel::Mutex> guard(group_mutex_);
  return vexo_detail::copyWriteResults(results, write_pos, unique_results);
}

// ---- the abstract source

VexoRtDataSourceBase::VexoRtDataSourceBase(const qel::SmartPtr<qel::Scheduler>& scheduler, const char* name)
    : qel::TaskQueue(scheduler, 10, name), bad_value_(std::numeric_limits<double>::quiet_NaN()),
      sync_cache_span_msec_(100) {}

VexoRtDataSourceBase::~VexoRtDataSourceBase() {}

namespace {
// Bound of awaitRelease: the reactor and the workers let go within a few of their turns, which a
// loaded machine may stretch to seconds; beyond that something holds the source for good.
const int kReleaseWaitMsec = 30000;
}  // namespace

int VexoRtDataSourceBase::awaitRelease() {
  // A group counts itself after taking its reference and uncounts itself before dropping it, so
  // the count read here is never short of the references groups hold.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReleaseWaitMsec);
  // The 1 is the host's own reference. With two groups the wait ends at a count of 3; a fourth
  // reference means that a task, the timer or a call still holds the source.
  while (__get_ref_count() > 1 + groups_.load(std::memory_order_relaxed)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      QLG_ASSERT_FAILED("awaitRelease", kVexoRtDataFile, __LINE__, "no task, timer or worker holds the source");
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return 0;
}

VexoRtDataTagPtr VexoRtDataSourceBase::newTag(uint16_t ns, std::string_view id, _VEXO_DATATYPE type) {
  VexoRtDataTagPtr tag(new (std::nothrow) VexoRtDataTag);
  if (!tag) {
    QLG_WRITE(4, kVexoRtDataFile, __LINE__, "Failed to create VexoRtDataTag for tag name", id);
    return tag;
  }
  // Set before the tag can enter a source's set, which is ordered by these two fields.
  tag->ns_ = ns;
  tag->id_.assign(id.data(), id.size());
  switch (type) {
    case VEXO_DATATYPE_NUMBER:
      // Quality 0 tells the OPC UA source's write path that the server's type is not known yet, so
      // it reads the tag before the first write.
      tag->value_ = qel::Any(std::numeric_limits<double>::quiet_NaN(), static_cast<uint8_t>(0), int64_t(0),
                             static_cast<uint16_t>(0));
      break;
    case VEXO_DATATYPE_DATETIME:
      tag->value_ = qel::Any(int64_t(0), true);
      break;
    case VEXO_DATATYPE_STRING:
      tag->value_ = qel::Any("");
      break;
    default:
      tag->value_ = qel::Any(0);
      break;
  }
  return tag;
}

qel::SmartPtr<VexoRtDataTagGroupBase> VexoRtDataSourceBase::createGroup(const char* name, size_t capacity) {
  // The group takes a counted reference to this source, so the source outlives its groups and must
  // itself be held by a smart pointer when this is called.
  return qel::SmartPtr<VexoRtDataTagGroupBase>(
      new VexoRtDataTagGroupBase(qel::SmartPtr<VexoRtDataSourceBase>(this), name, capacity));
}

// ---- the hub

VexoRtDataHub::VexoRtDataHub(const qel::SmartPtr<qel::Reactor>& reactor, const qel::SmartPtr<qel::Scheduler>& scheduler)
    : reactor_(reactor), scheduler_(scheduler) {}

VexoRtDataHub::~VexoRtDataHub() {}

qel::SmartPtr<VexoRtDataSourceBase> VexoRtDataHub::createSource(_VEXO_RTSOURCE type, const char* url, int sample_msec,
                                                                uint32_t reserved) {
  if (type != VEXO_RTSOURCE_OPCUA || !url) return qel::SmartPtr<VexoRtDataSourceBase>();
  qel::SmartPtr<VexoRtDataSourceBase> source(new VexoRtDataSourceUA(reactor_, scheduler_, url, sample_msec, reserved));
  // init runs as a waited task on the source's queue, so the connection attempt is over when it
  // returns.
  if (source->init() < 0) {
    // The failed start's turn may still hold the source: let it go here, not on a worker.
    source->awaitRelease();
    return qel::SmartPtr<VexoRtDataSourceBase>();
  }
  return source;
}

int VexoRtDataHub::discoverySource(_vexo_source_desc* descs, uint32_t capacity, const char* host, uint16_t port) {
  // Runs as a waited task on the reactor and fills at most the first descriptor. With null descs
  // or zero capacity it still tells whether a server answered; negative codes become 0, so a
  // failed attempt looks the same as no server.
  int n = VexoRtDataSourceUA::discoveryOverHost(descs, capacity, host, port, reactor_);
  return n < 0 ? 0 : n;
}
