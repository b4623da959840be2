// The one StormTiming of the process. Any thread.
#include "libqel/qdp/qdp_storm_timing.h"

namespace qel {
namespace qdp {

StormTiming& storm_timing() {
  static StormTiming timing;
  return timing;
}

}  // namespace qdp
}  // namespace qel
