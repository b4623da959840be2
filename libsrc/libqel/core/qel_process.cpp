// Process and system functions; any thread.
#include "qel/qel_process.h"

#include <sys/syscall.h>
#include <unistd.h>

extern "C" {

long qel_thread_id(void) { return static_cast<long>(syscall(SYS_gettid)); }

}  // extern "C"
