// Counting the process's open descriptors, for tests that open and close handles many times and
// must leave none behind. Any thread.
#pragma once

#include <stddef.h>

namespace vexo_test {

// Entries of /proc/self/fd (the directory listing's own descriptor not counted).
size_t open_descriptor_count();

}  // namespace vexo_test
