// Counting the process's open descriptors and its unreaped children, for tests that open and close
// handles or spawn children many times and must leave none behind. Any thread.
#pragma once

#include <stddef.h>

#include <string>

namespace vexo_test {

// Entries of /proc/self/fd (the directory listing's own descriptor not counted).
size_t open_descriptor_count();
// One line per open descriptor, "fd -> target", for failure messages (the listing's own not
// among them).
std::string open_descriptors();
// Children of this process that have exited and were not waited for.
int zombie_children();
// Children of this process, running or exited and not yet waited for.
int child_processes();

}  // namespace vexo_test
