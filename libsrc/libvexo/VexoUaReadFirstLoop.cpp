// A client event loop that runs its cyclic work after its poll. The hooks find their object in a
// table keyed by the loop, under table_lock; an object's cyclic entries are touched only inside
// the loop's calls.
#include "VexoUaReadFirstLoop.h"

#include <algorithm>
#include <mutex>

namespace {

struct Table {
  std::mutex lock;
  std::vector<VexoUaReadFirstLoop*> loops;  // under lock
};

// Never destroyed: a source may be let go on a worker while the process runs its static
// destructors.
Table& table() {
  static Table* t = new Table;
  return *t;
}

}  // namespace

VexoUaReadFirstLoop::VexoUaReadFirstLoop(UA_EventLoop* loop)
    : loop_(loop), inner_run_(loop->run), inner_add_cyclic_(loop->addCyclicCallback) {
  {
    std::lock_guard<std::mutex> guard(table().lock);
    table().loops.push_back(this);
  }
  loop->run = run;
  loop->addCyclicCallback = addCyclicCallback;
}

VexoUaReadFirstLoop::~VexoUaReadFirstLoop() {
  std::lock_guard<std::mutex> guard(table().lock);
  auto& loops = table().loops;
  loops.erase(std::remove(loops.begin(), loops.end(), this), loops.end());
}

VexoUaReadFirstLoop* VexoUaReadFirstLoop::find(UA_EventLoop* loop) {
  std::lock_guard<std::mutex> guard(table().lock);
  for (VexoUaReadFirstLoop* l : table().loops)
    if (l->loop_ == loop) return l;
  return nullptr;
}

void VexoUaReadFirstLoop::markDue(void* cyclic, void*) { static_cast<Cyclic*>(cyclic)->due = true; }

UA_StatusCode VexoUaReadFirstLoop::addCyclicCallback(UA_EventLoop* loop, UA_Callback callback, void* application,
                                                     void* data, UA_Double interval_ms, UA_DateTime* base_time,
                                                     UA_TimerPolicy policy, UA_UInt64* callback_id) {
  VexoUaReadFirstLoop* self = find(loop);
  if (!self) return UA_STATUSCODE_BADINTERNALERROR;
  self->cyclic_.push_back(std::unique_ptr<Cyclic>(new Cyclic{callback, application, data, false}));
  UA_StatusCode status = self->inner_add_cyclic_(loop, markDue, self->cyclic_.back().get(), nullptr, interval_ms,
                                                 base_time, policy, callback_id);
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
