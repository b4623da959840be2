// A client event loop that runs its cyclic work after its poll. The hooks find their object in a
// table keyed by the loop, under the table's lock; an object's cyclic entries are touched only
// inside the loop's calls.
#include "VexoUaReadFirstLoop.h"

#include <map>
#include <mutex>

#include "qel/qel_log.h"

namespace {

const char kFile[] = "libsrc/libvexo/VexoUaReadFirstLoop";

// One record per live loop: a loop's record leaves as the loop is freed.
struct Table {
  std::mutex lock;
  std::map<UA_EventLoop*, VexoUaReadFirstLoop*> loops;  // under lock
};

// Never destroyed: a source may be let go on a worker while the process runs its static
// destructors.
Table& table() {
  static Table* t = new Table;
  return *t;
}

// The client library batches a new cyclic callback with the loop's others through variables of
// the whole process, behind the loop's own lock only: two clients that connect at once (two
// sources starting on both workers, a discovery beside a start) add theirs one at a time here.
std::mutex& additionLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

}  // namespace

VexoUaReadFirstLoop::VexoUaReadFirstLoop(UA_EventLoop* loop)
    : loop_(loop), inner_run_(loop->run), inner_add_cyclic_(loop->addCyclicCallback), inner_free_(loop->free) {
  {
    std::lock_guard<std::mutex> guard(table().lock);
    if (!table().loops.emplace(loop, this).second)
      QLG_ASSERT_FAILED("VexoUaReadFirstLoop", kFile, __LINE__, "loop not yet taken over");
  }
  loop->run = run;
  loop->addCyclicCallback = addCyclicCallback;
  loop->free = freeLoop;
}

VexoUaReadFirstLoop::~VexoUaReadFirstLoop() {
  if (loop_) letGo();
}

void VexoUaReadFirstLoop::letGo() {
  {
    std::lock_guard<std::mutex> guard(table().lock);
    auto it = table().loops.find(loop_);
    if (it != table().loops.end() && it->second == this) table().loops.erase(it);
  }
  loop_->run = inner_run_;
  loop_->addCyclicCallback = inner_add_cyclic_;
  loop_->free = inner_free_;
  loop_ = nullptr;
}

VexoUaReadFirstLoop* VexoUaReadFirstLoop::find(UA_EventLoop* loop) {
  std::lock_guard<std::mutex> guard(table().lock);
  auto it = table().loops.find(loop);
  return it == table().loops.end() ? nullptr : it->second;
}

void VexoUaReadFirstLoop::markDue(void* cyclic, void*) { static_cast<Cyclic*>(cyclic)->due = true; }

UA_StatusCode VexoUaReadFirstLoop::addCyclicCallback(UA_EventLoop* loop, UA_Callback callback, void* application,
                                                     void* data, UA_Double interval_ms, UA_DateTime* base_time,
                                                     UA_TimerPolicy policy, UA_UInt64* callback_id) {
  VexoUaReadFirstLoop* self = find(loop);
  if (!self) return UA_STATUSCODE_BADINTERNALERROR;
  self->cyclic_.push_back(std::unique_ptr<Cyclic>(new Cyclic{callback, application, data, false}));
  UA_StatusCode status;
  {
    std::lock_guard<std::mutex> guard(additionLock());
    status = self->inner_add_cyclic_(loop, markDue, self->cyclic_.back().get(), nullptr, interval_ms, base_time,
                                     policy, callback_id);
  }
  if (status != UA_STATUSCODE_GOOD) self->cyclic_.pop_back();
  return status;
}

UA_StatusCode VexoUaReadFirstLoop::run(UA_EventLoop* loop, UA_UInt32 timeout) {
  VexoUaReadFirstLoop* self = find(loop);
  if (!self) return UA_STATUSCODE_BADINTERNALERROR;
  const UA_StatusCode status = self->inner_run_(loop, timeout);
  // By index: a callback may add another.
  for (size_t i = 0; i < self->cyclic_.size(); ++i) {
    Cyclic& c = *self->cyclic_[i];
    if (!c.due) continue;
    c.due = false;
    c.callback(c.application, c.data);
  }
  return status;
}

UA_StatusCode VexoUaReadFirstLoop::freeLoop(UA_EventLoop* loop) {
  VexoUaReadFirstLoop* self = find(loop);
  if (!self) return UA_STATUSCODE_BADINTERNALERROR;
  UA_StatusCode (*inner_free)(UA_EventLoop*) = self->inner_free_;
  // A loop that still runs refuses to be freed, and stays taken over.
  if (loop->state != UA_EVENTLOOPSTATE_FRESH && loop->state != UA_EVENTLOOPSTATE_STOPPED) return inner_free(loop);
  // Out of the table while the memory is still the loop's; its timers, cleared by the free, keep
  // pointing at this object's cyclic entries, which live on with it.
  self->letGo();
  return inner_free(loop);
}
