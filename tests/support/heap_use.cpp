// glibc's or the sanitizer allocator's count of the heap in use, less the reactors' caches. Any thread.
#include "support/heap_use.h"

#include <malloc.h>

#include "libqel/core/qel_block_cache.h"
#include "qel/qel_reactor.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEXO_TEST_SANITIZER_HEAP 1
// The sanitizer runtime's count of the bytes its allocator handed out and not yet took back
// (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace vexo_test {

size_t heap_in_use() {
#ifdef VEXO_TEST_SANITIZER_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

size_t heap_held(std::initializer_list<qel::Reactor*> reactors) {
  size_t cached = 0;
  for (qel::Reactor* reactor : reactors) {
    reactor->delegate(true, "heap_held", [&cached] {
      if (qel::BlockCache* cache = qel::BlockCache::current()) cached += cache->held() + cache->returned();
    });
  }
  const size_t used = heap_in_use();
  return used > cached ? used - cached : 0;
}

}  // namespace vexo_test
