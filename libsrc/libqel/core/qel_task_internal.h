// The library's own calls on a qel::Scheduler, for work that waits on one of the pool's workers
// for tasks the pool would otherwise run on that worker (a broker stopped from a task); not for
// linked programs. Any thread, as each call says.
#pragma once

#include "qel/qel_task.h"

namespace qel {
namespace scheduler_detail {

// True on a worker thread of scheduler. Any thread.
bool onWorker(const Scheduler& scheduler);

// When task waits in scheduler's shared FIFO, takes it out and runs it on the calling thread, as
// a worker would, ahead of what was queued before it, and returns true once it has run. False when it does not wait there: never queued, or
// already taken by a worker (which runs it). The wake handed out for it stays with its worker,
// which takes the next waiting task instead, or nothing.
// REQUIRES: the caller holds no lock that task takes. Any thread.
bool runHere(Scheduler& scheduler, const SmartPtr<Task>& task);

}  // namespace scheduler_detail
}  // namespace qel
