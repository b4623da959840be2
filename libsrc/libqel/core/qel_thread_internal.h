// The calling thread's kernel id, cached per thread, for the "am I on that thread" checks made on
// every hand-off; internal to the library. Any thread.
#pragma once

namespace qel {

// 0 until the thread's first this_thread_id(); reset in the child of a fork.
extern thread_local unsigned long t_this_thread_id;
unsigned long this_thread_id_slow();

// The same value as qel_thread_id(), asked of the kernel once per thread.
inline unsigned long this_thread_id() {
  unsigned long id = t_this_thread_id;
  return id != 0 ? id : this_thread_id_slow();
}

}  // namespace qel
