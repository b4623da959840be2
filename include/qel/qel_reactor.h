// qel::Reactor: one libuv loop and the one thread that drives it. Every libuv handle of the
// reactor (timers, signals, streams, name look-ups) is touched only on that thread; other threads
// hand work to it as tasks (delegateTask), which the loop runs in arrival order. Any thread may
// call delegateTask, delegateCompletion, delegateRelease, delegate_delay, start, stop, thread_id,
// isStart and isRunning; the rest belongs to the reactor thread. The reactor's state is under its
// lock. While its loop runs, large block buffers acquired on the reactor thread come from the
// reactor's own bounded cache (see qel::BlockPool), which an idle reactor empties again.
//
// Life. The reactor's count (qel::Object's) counts its outside holders: the program, its running
// thread, the program's own objects. What its loop keeps (the owner of an open handle, a pending
// request, a layer of a chain over such a handle) names it through a qel::LoopRef, which keeps
// the object but is no outside holder. When the last outside holder lets go (the loop is not
// running then: its thread holds it while it runs), the reactor is released, on that holder's
// thread: every handle still open is closed through its owner's own close path (each listed
// with a qel::LoopCloser; a stream's layers hear on_close there, on that thread), the loop runs
// until their close callbacks and its pending requests are done, and what waits in its queue is
// dropped unrun. Its loop never runs again: start, tasks and completions are refused. The object
// goes with its last LoopRef; what the program still holds of it then (a Tcp it kept) stays safe
// to call: its writes are refused and its close does nothing.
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
class LoopCloser;
class Reactor;
class TaskQueue;
class Timer;

namespace reactor_detail {
// The library's own calls on a reactor (libqel/core/qel_reactor_internal.h).
int runOnLoop(Reactor& reactor, const std::function<void()>& f);
class LoopStepHold;
}  // namespace reactor_detail

class Reactor : public TaskDelegator {
 public:
  // A null name gives "Reactor".
  explicit Reactor(const char* name = nullptr);
  // Closes the loop; does not stop a running one.
  virtual ~Reactor();

  // As TaskDelegator::delegate, but the task holds no reference to the reactor: it waits in the
  // reactor's own queue, which goes with the reactor, and it is taken only while a thread will
  // run it (a stopped reactor refuses it), so nothing is left waiting for it.
  template <class F>
  int delegate(bool sync, const char* name, F&& f) {
    return delegate_holding(nullptr, sync, name, std::forward<F>(f));
  }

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
    return queueTask(task, Intake::kCompletion);
  }
  // Keeps obj until the next drain on the reactor thread; returns the number waiting. Called with
  // the reactor itself (its own release delegator) when its last outside holder let go: releases
  // it on the calling thread (see Life above), then gives back the inner reference it was handed.
  int delegateRelease(Object* obj) override;
  // Called on the reactor thread before the loop runs; a negative result cancels the start.
  virtual int onReactorStart();
  // Called on the reactor thread when the loop has ended (or its start was cancelled).
  virtual void onReactorStop();

  const std::string& name() const;
  // Kernel id of the reactor's thread (while a run in place or the release drives the stopped
  // loop, that run's thread); 0 without a thread or before it has begun.
  unsigned long thread_id() const;
  bool isStart() const;
  // True while the loop runs and no stop was asked: what is armed now still gets its turn (false
  // in an in-place reactor's epilogue, whose passes wait for nothing).
  bool isRunning() const;
  uv_loop_t* loop_t();
  int setThreadPriority(int priority);

  // inplace false: runs the loop on a thread of its own. inplace true: records the calling
  // thread as the reactor thread; the caller then runs startLoop() and, at the end, terminate().
  // 0, or -1 when already started or released; the thread creation's result when it failed. A
  // run in place on the stopped loop (reactor_detail::runOnLoop) ends before the start begins.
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
  friend class LoopCloser;
  friend class reactor_detail::LoopStepHold;
  friend int reactor_detail::runOnLoop(Reactor& reactor, const std::function<void()>& f);

  // How queueTask takes a task. kTask: delegateTask's refusals apply (an idle reactor, more than
  // 100000 waiting). kLoopStep: a run on the loop that a thread waits for: refused as a task on a
  // loop no thread runs, never for the number waiting (each waiting thread adds one at most).
  // kCompletion: taken unless the reactor was released (delegateCompletion).
  enum class Intake { kTask, kLoopStep, kCompletion };
  int queueTask(const SmartPtr<Task>& task, Intake intake);
  int runOnLoop(const std::function<void()>& f);
  // A run in place, after its f: runs the stopped loop on the calling thread until no step is
  // held (reactor_detail::LoopStepHold) and no handle is closing.
  void drive_in_place();
  // The release, on the thread whose drop was the last outside one.
  void release();

  pimpl* pimpl_;
};

// A reference to a reactor held by what its loop keeps: the owner of a handle on the loop (a
// socket, a timer, a signal, a listener), a pending request, a layer of a chain over such a
// handle. It keeps the reactor object but is not one of its outside holders (see Reactor's Life),
// so that what the loop keeps never keeps a stopped reactor from being released. The SmartPtr it
// gives borrows its reference: a copy of it is an ordinary, outside holder, which may be made at
// any time (after the release too). Any thread; one LoopRef is not changed by two threads at once.
class LoopRef {
 public:
  LoopRef() {}
  LoopRef(const SmartPtr<Reactor>& reactor) { take(reactor.get()); }
  LoopRef(const LoopRef& other) { take(other.get()); }
  LoopRef& operator=(const LoopRef& other) { return *this = other.ptr(); }
  LoopRef& operator=(const SmartPtr<Reactor>& reactor) {
    if (reactor.get() != get()) {
      Reactor* old = get();
      reactor_.__assign(nullptr);
      take(reactor.get());
      if (old) static_cast<const Object*>(old)->__decref_inner();
    }
    return *this;
  }
  ~LoopRef() { reset(); }

  void reset() {
    Reactor* old = get();
    reactor_.__assign(nullptr);
    if (old) static_cast<const Object*>(old)->__decref_inner();
  }
  Reactor* get() const { return reactor_.get(); }
  const SmartPtr<Reactor>& ptr() const { return reactor_; }
  operator const SmartPtr<Reactor>&() const { return reactor_; }
  Reactor* operator->() const { return reactor_.get(); }
  explicit operator bool() const { return reactor_.get() != nullptr; }

 private:
  void take(Reactor* reactor) {
    if (reactor) static_cast<const Object*>(reactor)->__addref_inner();
    reactor_.__assign(reactor);
  }

  // Borrows the inner reference: set and cleared with __assign, never counted on its own.
  SmartPtr<Reactor> reactor_;
};

// An open handle's entry in the list of what its reactor's release closes. The owner of a libuv
// handle embeds one, lists it when the handle opens on the loop and unlists it when the handle's
// close begins (both on the reactor thread). At the release, close(owner) is called once for each
// entry still listed, on the releasing thread (the reactor thread meanwhile), after the entry
// was unlisted: it ends the handle through the owner's own close path, with any work the owner
// must do first (a process handle's owner ends and reaps its child, say), and the close callback
// then runs in the release's passes. An owner whose close waits for something outside the loop
// gives a begin step as well: begin(owner) is called for every entry listed, in one sweep, before
// the first of those closes, so that what they wait for runs at once (children given their grace
// to end together, not one after another). begin must neither list nor unlist an entry. The owner
// stays alive while listed: its open handle holds it.
class LoopCloser {
 public:
  LoopCloser(void* owner, void (*close)(void* owner), void (*begin)(void* owner) = nullptr)
      : owner_(owner), close_(close), begin_(begin) {}
  // Unlists.
  ~LoopCloser() { unlist(); }
  LoopCloser(const LoopCloser&) = delete;
  LoopCloser& operator=(const LoopCloser&) = delete;

  // The handle opened on reactor's loop. Reactor thread.
  void list(Reactor* reactor);
  // The handle's close began, or the release took the entry; nothing when not listed. Reactor
  // thread.
  void unlist();
  bool listed() const { return next_ != nullptr; }

 private:
  friend class Reactor;
  friend struct Reactor::pimpl;
  LoopCloser* prev_ = nullptr;
  LoopCloser* next_ = nullptr;  // null while not listed
  void* owner_;
  void (*close_)(void* owner);
  void (*begin_)(void* owner);  // null: nothing before the close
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
  LoopRef reactor_;
  std::string host_;
};

}  // namespace qel
