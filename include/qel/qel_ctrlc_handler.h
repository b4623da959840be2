// qel_ctrlc_handler: turns SIGHUP, SIGINT and SIGTERM into a plain function call on a thread of
// its own. At most one handler exists per process; install it at start-up, before other threads
// exist, since only threads created afterwards inherit the signal block. The process-wide state
// is under a lock created at load.
#pragma once

class qel_ctrlc_handler {
 public:
  // Blocks the three signals in the calling thread and starts the waiting thread. Throws a
  // std::string ("source,line") when a handler is already installed.
  explicit qel_ctrlc_handler(void (*callback)(int));
  // Cancels and joins the waiting thread; the calling thread's signal block stays.
  ~qel_ctrlc_handler();
  qel_ctrlc_handler(const qel_ctrlc_handler&) = delete;
  qel_ctrlc_handler& operator=(const qel_ctrlc_handler&) = delete;

  // The callback runs on the waiting thread, never in a signal context; it may be null.
  void set_callback(void (*callback)(int));
  void (*get_callback() const)(int);

 private:
  static void* sigwaitThread(void* arg);
};
