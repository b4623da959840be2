// The resident memory of a process as the kernel reports it (/proc/<pid>/status), for tests that
// bound what a server process holds while a peer loads it. Any thread.
#pragma once

#include <sys/types.h>

namespace vexo_test {

// VmRSS of pid in bytes; -1 when the process is gone or reports no such line.
long long resident_bytes(pid_t pid);

}  // namespace vexo_test
