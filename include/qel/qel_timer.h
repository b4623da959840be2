// qel::Timer: a one-shot or repeating timer on a reactor's loop whose expiries run a
// qel::TimerDoozer on the reactor thread, or, when the timer has a task queue, as tasks on that
// queue. start and cancel may be called from any thread (they become tasks for the reactor);
// arming, expiries and closing run on the reactor thread. A timer still armed when its reactor is
// released stops there: its handle closes and its doozer goes.
#pragma once

#include <functional>

#include "qel/qel_counter.h"
#include "qel/qel_reactor.h"
#include "qel/qel_smartptr.h"
#include "qel/qel_sync.h"
#include "qel/qel_task_queue.h"

namespace qel {

// What an expiry does. A single doozer lets at most one expiry wait in the task queue; the
// others are skipped.
class TimerDoozer : public Object {
 public:
  explicit TimerDoozer(bool single);
  virtual ~TimerDoozer();
  // May this expiry be queued? Counts it as pending when it may (single doozers only).
  virtual bool will_trigger();
  virtual void handle_timeout() = 0;
  // Takes the expiry off the pending count, then handles it.
  void do_timeout();

 private:
  friend class Timer;
  bool single_;
  AtomicLong pending_;  // raised on the reactor thread, lowered on the queue's worker
};

class Timer : public Object {
 public:
  // queue may be null: expiries then run on the reactor thread. Nothing is armed yet.
  Timer(const SmartPtr<Reactor>& reactor, const SmartPtr<TaskQueue>& queue, unsigned ms, bool repeat);
  // Cancels the timer.
  virtual ~Timer();

  // Stores the doozer and arms the timer: the first expiry ms after arming, then every ms when
  // repeating. 0, or from another thread the delegation result (-1: reactor not started,
  // nothing armed). A timer is armed at most once: a later start only replaces the doozer.
  int start(const SmartPtr<TimerDoozer>& doozer);
  int start(const std::function<void()>& f, bool single);
  // Stops the timer and drops its doozer. From another thread, an expiry may still happen
  // before the reactor has run the cancellation.
  void cancel();
  unsigned getMilliSecondSpan() const;

  struct pimpl;

 private:
  ObjectCounterProxy counter_;
  SmartPtr<pimpl> pimpl_;
};

}  // namespace qel

// The doozer that calls a function.
class qel_timer_function_doozer : public qel::TimerDoozer {
 public:
  qel_timer_function_doozer(const std::function<void()>& f, bool single);
  void handle_timeout() override;

 private:
  std::function<void()> f_;
};
