// The public header compiled as C++: the same helpers, called from the C test to show that both
// languages agree on them.
#include "libvexo.h"

extern "C" uint64_t cxx_make_time_quality(uint8_t quality, int64_t time_msec) {
  return vexo_make_time_quality(quality, time_msec);
}

extern "C" int cxx_is_good_quality(unsigned quality) {
  return vexo_is_good_quality(quality) ? 1 : 0;
}

extern "C" size_t cxx_browse_item_size(void) { return sizeof(_vexo_browse_item); }
