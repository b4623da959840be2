// The Storm broker's copy writer. Reactor thread only.
#include "libqel/qdp/qdp_storm_writer.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "libqel/qdp/qdp_storm_server.h"

namespace qel {
namespace qdp {

namespace {

// Connections move between two lists according to what each write reports, and the mark on a
// connection names its list, staying kReady while its turn is being written. A slice starts
// through serve, after a hand-back, or through retry, from the timer. behind_ carries the outcome
// of one slice to the next: while it is set, serve and atOnce give way and retry goes on with the
// rest.
ObjectCounter StormWriter_object_counter("StormWriter");

// Copies written between two reads of the clock.
const uint32_t kCopiesPerClockRead = 8;

}  // namespace

StormWriter::StormWriter(const SmartPtr<Reactor>& reactor)
    : counter_(StormWriter_object_counter), reactor_(reactor) {}

StormWriter::~StormWriter() {
  if (timer_) timer_->cancel();
}

void StormWriter::enlist(StormChild* child) {
  // A connection in its turn is off the list but still marked, so enlisting it from inside its own
  // write adds no second entry.
  if (child->writer_mark_ != Listed::kNone) return;
  child->writer_mark_ = Listed::kReady;
  ready_.emplace_back(child);
}

void StormWriter::forget(StormChild* child) {
  const Listed mark = child->writer_mark_;
  // While slice writes to this connection it is in neither list: the search below finds nothing,
  // and the cleared mark alone keeps slice from listing it again.
  child->writer_mark_ = Listed::kNone;
  if (mark == Listed::kReady) {
    auto it = std::find_if(ready_.begin(), ready_.end(),
                           [child](const SmartPtr<StormChild>& c) { return c.get() == child; });
    if (it != ready_.end()) ready_.erase(it);
  } else if (mark == Listed::kWaiting) {
    auto it = std::find_if(waiting_.begin(), waiting_.end(),
                           [child](const SmartPtr<StormChild>& c) { return c.get() == child; });
    if (it != waiting_.end()) waiting_.erase(it);
  }
  // The slice in progress, if any, decides about the timer when it ends.
  if (!slicing_) armOrIdle();
}

void StormWriter::stop() {
  for (SmartPtr<StormChild>& child : ready_) child->writer_mark_ = Listed::kNone;
  for (SmartPtr<StormChild>& child : waiting_) child->writer_mark_ = Listed::kNone;
  ready_.clear();
  waiting_.clear();
  behind_ = false;
  if (!slicing_) armOrIdle();
}

bool StormWriter::atOnce(Clock::time_point start) const {
  return !behind_ && !slicing_ && Clock::now() - start < std::chrono::milliseconds(TURN_BUDGET_MSEC);
}

void StormWriter::serve(Clock::time_point start) {
  if (behind_ || slicing_) return;
  slice(start);
}

void StormWriter::slice(Clock::time_point start) {
  slicing_ = true;
  const Clock::duration budget = std::chrono::milliseconds(TURN_BUDGET_MSEC);
  uint32_t unclocked = 0;  // copies written since the clock was last read
  while (!ready_.empty()) {
    SmartPtr<StormChild> child(std::move(ready_.front()));
    ready_.pop_front();
    uint32_t written = 0;
    const StormChild::Served served = child->writeOwed(COPIES_PER_PASS, written);
    // A write that closed the connection forgot it already: its mark says so.
    if (child->writer_mark_ == Listed::kReady) {
      if (served == StormChild::Served::kMore) {
        ready_.push_back(std::move(child));
      } else if (served == StormChild::Served::kFull) {
        child->writer_mark_ = Listed::kWaiting;
        waiting_.push_back(std::move(child));
      } else {
        child->writer_mark_ = Listed::kNone;
      }
    }
    unclocked += written;
    // A full pass of 16 copies leads to a clock read at once; passes of 3 copies each lead to one
    // after the third, at 9.
    if (unclocked >= kCopiesPerClockRead) {
      unclocked = 0;
      if (Clock::now() - start >= budget) break;
    }
  }
  // Follows the list, not the break: a budget that runs out just as the list empties leaves
  // nothing behind.
  behind_ = !ready_.empty();
  slicing_ = false;
  armOrIdle();
}

void StormWriter::retry() {
  for (size_t i = 0; i < waiting_.size();) {
    StormChild* child = waiting_[i].get();
    if (child->writer_mark_ == Listed::kWaiting && child->unwrittenBytes() > StormChild::WRITE_AHEAD) {
      ++i;
      continue;
    }
    child->writer_mark_ = Listed::kReady;
    ready_.push_back(std::move(waiting_[i]));
    // The last entry fills the gap and i stays, so that entry is checked next: with a, b, c
    // waiting and a drained, c moves to index 0 and is looked at before b.
    waiting_[i] = std::move(waiting_.back());
    waiting_.pop_back();
  }
  behind_ = false;
  slice(Clock::now());
}

void StormWriter::armOrIdle() {
  const bool needed = behind_ || !waiting_.empty();
  if (needed && !timer_) {
    SmartPtr<StormWriter> self(this);
    timer_ = new Timer(reactor_, SmartPtr<TaskQueue>(), RETRY_MSEC, true);
    // The expiry holds the writer until the timer is cancelled below, which drops it.
    timer_->start([self]() { self->retry(); }, true);
  } else if (!needed && timer_) {
    // Taken out of the member first, since cancelling drops the expiry's reference to the writer;
    // the local one keeps the timer alive through the call.
    SmartPtr<Timer> timer(std::move(timer_));
    timer->cancel();
  }
}

}  // namespace qdp
}  // namespace qel
