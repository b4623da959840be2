// Out-of-line members of qel::Task and qel::TaskDelegator; the "Task" counter stays at zero.
#include "qel/qel_task.h"

#include "qel/qel_counter.h"

namespace qel {

static ObjectCounter Task_object_counter("Task");

Task::~Task() {}
TaskDelegator::~TaskDelegator() {}

}  // namespace qel
