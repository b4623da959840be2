// An open62541 client's event loop whose cyclic work runs after the loop has read its sockets.
// The client's housekeeping (its subscription silence check, its request time-outs, its publish
// refill) is a cyclic callback, and the loop runs due timers before it polls: a loop driven late
// (its worker busy with other sources) would judge a subscription silent, or time a request out,
// before reading the answers that wait in the kernel. Here each cyclic callback that falls due in
// a run is called at the end of that run, after the poll.
//
// Threads: the hooks run on whatever thread runs or frees the loop (one at a time, as the loop
// requires); the table of taken-over loops is under a lock of its own, and so are the additions
// of cyclic callbacks to all of them.
#pragma once

#include <open62541/plugin/eventloop.h>

#include <memory>
#include <vector>

class VexoUaReadFirstLoop {
 public:
  // Takes over loop's run, addCyclicCallback and free. The loop's record leaves the table of
  // taken-over loops as the loop is freed, before its memory goes, so that a loop made later at
  // the same address is never taken for this one. REQUIRES: loop is not yet running, has no
  // cyclic callback and is not taken over; this object lives until the loop is freed (the client
  // deleted).
  explicit VexoUaReadFirstLoop(UA_EventLoop* loop);
  ~VexoUaReadFirstLoop();
  VexoUaReadFirstLoop(const VexoUaReadFirstLoop&) = delete;
  VexoUaReadFirstLoop& operator=(const VexoUaReadFirstLoop&) = delete;

 private:
  // One cyclic callback of the client: the loop's timer only marks it due.
  struct Cyclic {
    UA_Callback callback;
    void* application;
    void* data;
    bool due;
  };

  static UA_StatusCode run(UA_EventLoop* loop, UA_UInt32 timeout);
  static UA_StatusCode addCyclicCallback(UA_EventLoop* loop, UA_Callback callback, void* application, void* data,
                                         UA_Double interval_ms, UA_DateTime* base_time, UA_TimerPolicy policy,
                                         UA_UInt64* callback_id);
  static UA_StatusCode freeLoop(UA_EventLoop* loop);
  static void markDue(void* cyclic, void*);
  static VexoUaReadFirstLoop* find(UA_EventLoop* loop);
  // Takes the record out of the table and gives the loop its own functions back; once only.
  void letGo();

  UA_EventLoop* loop_;  // null once let go
  UA_StatusCode (*inner_run_)(UA_EventLoop*, UA_UInt32);
  UA_StatusCode (*inner_add_cyclic_)(UA_EventLoop*, UA_Callback, void*, void*, UA_Double, UA_DateTime*,
                                     UA_TimerPolicy, UA_UInt64*);
  UA_StatusCode (*inner_free_)(UA_EventLoop*);
  std::vector<std::unique_ptr<Cyclic>> cyclic_;  // touched only inside the loop's calls
};
