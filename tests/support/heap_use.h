// The bytes the process's heap has handed out and not yet taken back, for tests that weigh what
// a component holds. Any thread.
#pragma once

#include <stddef.h>

namespace vexo_test {

// glibc's figures (every arena, and blocks mapped on their own); under AddressSanitizer or
// ThreadSanitizer, whose allocator takes glibc's place, that allocator's own count.
size_t heap_in_use();

}  // namespace vexo_test
