/*
 * Looks up a counter name in the ObjectMonitor singleton and works from the first row it returns.
 */
#include "support/object_counts.h"

#include <vector>

#include "qel/qel_counter.h"
#include "qel/qel_singleton.h"

namespace vexo_test {

long live_objects(const char* name) {
  std::vector<qel::ObjectMonitor::object_stat> rows;
  qel::Singleton<qel::ObjectMonitor, qel::MutexNull>::instance()->get_objects(name, rows);
  // Both counts are cast before the subtraction, so it is done in long; 5 made and 3 destroyed
  // give 2.
  return rows.empty() ? 0 : static_cast<long>(rows[0].created) - static_cast<long>(rows[0].destroyed);
}

long made_objects(const char* name) {
  std::vector<qel::ObjectMonitor::object_stat> rows;
  qel::Singleton<qel::ObjectMonitor, qel::MutexNull>::instance()->get_objects(name, rows);
  return rows.empty() ? 0 : static_cast<long>(rows[0].created);
}

}  // namespace vexo_test
