// qel::Reactor: one libuv loop and the one thread that drives it. Every libuv handle of the
// reactor (timers, signals, streams, name look-ups) is touched only on that thread; other threads
// hand work to it as tasks (delegateTask), which the loop runs in arrival order. Any thread may
// call delegateTask, delegateCompletion, delegateRelease, delegate_delay, start, stop, thread_id,
// isStart and isRunning; the rest belongs to the reactor thread. The reactor's state is under its
// lock. While its loop runs, large block buffers acquired on the reactor thread come from the
// reactor's own bounded cache (see qel::BlockPool), which an idle reactor empties again.
#pragma once

#include <uv.h>

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "qel/qel_addr.h"
#include "qel/qel_counter.h"
#include "qel/qel_smartptr.h"
#include "qel/qel_task.h"

namespace qel {

class DnsResolve;
class TaskQueue;
class Timer;

class Reactor : public TaskDelegator {
 public:
  // A null name gives "Reactor".
  explicit Reactor(const char* name = nullptr);
  // Closes the loop; does not stop a running one.
  virtual ~Reactor();

  // 0 accepted; -1 refused (idle, no thread, or more than 100000 tasks waiting); a negative
  // libuv code when the wake-up failed. Made on the reactor thread, the task (and every task
  // queued before it) has run when this returns.
  int delegateTask(const SmartPtr<Task>& task) override;
  // Any thread. Hands over the completion of work this reactor's thread sent to another thread
  // (a packet expanded or packed on a worker, a call a machine serves, a broker's shard work),
  // which its owner waits for: unlike delegateTask it is taken whatever the number of tasks
  // waiting, and also while the loop is stopped, since a refusal would leave the owner waiting
  // for ever. What such work adds is bounded by the owners (one expansion per stream, one
  // packing per large call, one answer or end per call a machine serves, the broker's requests
  // in flight). f runs once on the reactor thread, after what was queued before it; taken while
  // the loop is stopped, it runs on the next start's first pass. 0 accepted.
  // The completion holds no reference to the reactor: one still waiting when the reactor's last
  // holder lets go is dropped with it, and so is what f holds. f must therefore not hold what
  // keeps the reactor (a stream of this reactor, say) without a way out, or the two keep each
  // other: the library's own completions name such owners through links that do not keep them.
  template <class F>
  int delegateCompletion(const char* name, F&& f) {
    SmartPtr<Task> task(new Fr_task<std::decay_t<F>>(name, nullptr, nullptr, std::forward<F>(f)));
    return queueTask(task, false);
  }
  // Keeps obj until the next drain on the reactor thread; returns the number waiting.
  int delegateRelease(Object* obj) override;
  // Called on the reactor thread before the loop runs; a negative result cancels the start.
  virtual int onReactorStart();
  // Called on the reactor thread when the loop has ended (or its start was cancelled).
  virtual void onReactorStop();

  const std::string& name() const;
  // Kernel id of the reactor's thread; 0 without a thread or before it has begun.
  unsigned long thread_id() const;
  bool isStart() const;
  // True while the loop runs and no stop was asked: what is armed now still gets its turn (false
  // in an in-place reactor's epilogue, whose passes wait for nothing).
  bool isRunning() const;
  uv_loop_t* loop_t();
  int setThreadPriority(int priority);

  // inplace false: runs the loop on a thread of its own. inplace true: records the calling
  // thread as the reactor thread; the caller then runs startLoop() and, at the end, terminate().
  // 0, or -1 when already started; the thread creation's result when it failed.
  int start(bool inplace);
  int startLoop();
  // Asks the loop to end once every task queued before has run. From another thread, returns
  // after a spawned reactor thread has ended; from the reactor thread, returns at once. 0.
  int stop();
  // The reactor thread's body and epilogue. The epilogue calls onReactorStop and runs what is
  // queued; in place it then runs the loop without waiting (what was due when the loop ended,
  // and the close callbacks of what onReactorStop closed), still on the reactor thread and with
  // isStart() still true, again after each drain of what other threads hand it meanwhile (a few
  // passes at most), and lets the thread go (thread_id() is 0 afterwards).
  int loop();
  void terminate();
  // Runs every queued task on the calling (reactor) thread.
  void delegate_work();
  // Runs task once, ms milliseconds later, on the reactor thread. 0 when armed or delegated.
  int delegate_delay(const SmartPtr<Task>& task, int ms);

  // Reactor thread. What must not outlive the loop (a socket lingering for its peer's end, whose
  // bound is a timer that would never fire) registers here: f runs once on the reactor thread
  // when the loop has been asked to end, before it stops, so that the loop's last pass still
  // runs the close callbacks of what f closes. A key for dropStopHook; 0 when the loop is not
  // running (f is not kept).
  uint64_t addStopHook(std::function<void()> f);
  // Reactor thread. Forgets the hook of key; nothing when it ran or was dropped already.
  void dropStopHook(uint64_t key);

  // A libuv request block from the reactor's own chunk allocator (sized by the first request);
  // reactor thread only, no locking.
  void* alloc(unsigned size);
  void qfree(void* p);

  // Resolves host for requester, which is answered on the reactor thread through on_resolved:
  // at once from a fresh cache entry, else when the host's look-up completes (one look-up per
  // host at a time). 0; a negative libuv code when the look-up could not start (its waiters are
  // answered with that code); from another thread, the delegation result.
  int dns_resolve(const std::string& host, const SmartPtr<DnsResolve>& requester);
  // Seconds a successful answer is served from the cache; 0 turns the cache off. Any thread.
  void setDnsCacheTTL(unsigned seconds);
  unsigned getDnsCacheTTL();
  // Empties the cache (from another thread, as a task). 0, or the delegation result.
  int clearDnsCache();

  // A timer on this reactor whose expiries call f (on the reactor thread, or on queue when one
  // is given), started at once; defined with the timers.
  SmartPtr<Timer> scheduleTimer(const SmartPtr<TaskQueue>& queue, int ms, bool repeat,
                                std::function<void(Timer*)> f);

  struct pimpl;

 private:
  // Queues task. capped: delegateTask's refusals apply (an idle reactor, more than 100000
  // waiting); otherwise it is always taken (delegateCompletion).
  int queueTask(const SmartPtr<Task>& task, bool capped);

  pimpl* pimpl_;
};

// A requester of host-name resolution on a reactor; subclasses receive the answer, always on
// the reactor thread. REQUIRES: owned through a SmartPtr before start_resolve.
class DnsResolve : virtual public Object {
 public:
  DnsResolve(const SmartPtr<Reactor>& reactor, const std::string& host);
  virtual ~DnsResolve();
  // The result of Reactor::dns_resolve for the host and this requester.
  int start_resolve();
  // status: 0 or more success, a negative libuv code on failure; addr: the first address of the
  // last successful look-up (all zero when there was none).
  virtual void on_resolved(int status, const _qel_sockaddr_t& addr) = 0;

 private:
  ObjectCounterProxy counter_;
  SmartPtr<Reactor> reactor_;
  std::string host_;
};

}  // namespace qel
