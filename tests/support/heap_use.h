// The bytes the process's heap has handed out and not yet taken back, and what of them the
// reactors' block caches keep, for tests that weigh what a component holds. Any thread (but
// heap_held not on a thread of the reactors it reads).
#pragma once

#include <stddef.h>

#include <initializer_list>

namespace qel {
class Reactor;
}

namespace vexo_test {

// glibc's figures (every arena, and blocks mapped on their own); under AddressSanitizer or
// ThreadSanitizer, whose allocator takes glibc's place, that allocator's own count.
size_t heap_in_use();

// heap_in_use() less what the block caches of the running reactors keep for reuse, in their bins
// and as buffers let go on other threads (each read on its own reactor's thread): what the
// program's objects hold.
size_t heap_held(std::initializer_list<qel::Reactor*> reactors);

}  // namespace vexo_test
