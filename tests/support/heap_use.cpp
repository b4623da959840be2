// glibc's or the sanitizer allocator's count of the heap in use. Any thread.
#include "support/heap_use.h"

#include <malloc.h>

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

}  // namespace vexo_test
