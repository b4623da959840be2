// Timers on a reactor's loop. The libuv handle and the armed flag belong to the reactor thread,
// and only that thread touches them, even when the loop does not run: a timer cancelled where no
// loop takes the task is only marked stopped, and its handle closes at its next expiry, if the
// loop ever runs again, or at the reactor's release. A one-shot timer armed by a run in place on
// the stopped loop holds that run until its handle closed, so that it fires (or is cancelled)
// before the run returns. The doozer and the stopped flag are under pimpl::lock, since start and
// cancel come from any thread. While the handle is open it holds one reference to the private
// part.
#include "qel/qel_timer.h"

#include <exception>

#include "qel/qel_log.h"
#include "qel/qel_process.h"
#include "libqel/core/qel_reactor_internal.h"
#include "libqel/core/qel_thread_internal.h"

namespace qel {

static const char kFile[] = "libsrc/libqel/core/qel_timer";

static ObjectCounter Timer_object_counter("Timer");

TimerDoozer::TimerDoozer(bool single) : single_(single), pending_(0) {}
TimerDoozer::~TimerDoozer() {}

bool TimerDoozer::will_trigger() {
  if (!single_) return true;
  if (++pending_ <= 1) return true;
  --pending_;
  return false;
}

void TimerDoozer::do_timeout() {
  if (single_) --pending_;
  handle_timeout();
}

struct Timer::pimpl : public Object {
  pimpl(const SmartPtr<Reactor>& r, const SmartPtr<TaskQueue>& q, unsigned span, bool rep)
      : reactor(r), queue(q), ms(span), repeat(rep), closer(this, close_for_release) {}

  bool on_reactor_thread() const {
    unsigned long tid = reactor ? reactor->thread_id() : 0;
    return tid != 0 && tid == this_thread_id();
  }
  void arm();
  void handle_timeout();
  void stop();
  void stop_in_place();
  // Any thread: stops the expiries and lets go of the doozer, leaving the handle alone. False when
  // already stopped.
  bool detach();
  void close_handle();

  static void qel_timer_cb(uv_timer_t* handle);
  static void qel_timer_close_cb(uv_handle_t* handle);
  // The reactor's release: the timer stops (a cancel from a thread that could not touch the loop
  // has stopped it already) and its handle closes.
  static void close_for_release(void* p) {
    static_cast<pimpl*>(p)->detach();
    static_cast<pimpl*>(p)->close_handle();
  }

  LoopRef reactor;
  SmartPtr<TaskQueue> queue;
  Mutex lock;
  SmartPtr<TimerDoozer> doozer;  // under lock
  bool stopped = false;          // under lock
  unsigned ms;
  bool repeat;
  bool armed = false;  // reactor thread
  uv_timer_t handle;   // reactor thread
  LoopCloser closer;   // reactor thread; listed while the handle is open
  reactor_detail::LoopStepHold step;  // reactor thread; a one-shot armed in place, until closed
};

void Timer::pimpl::arm() {
  if (!on_reactor_thread()) QLG_ASSERT_FAILED("start", kFile, __LINE__, "qel_thread_id() == reactor_ptr_->thread_id()");
  {
    Guard<Mutex> guard(lock);
    // Initialising an open handle again would corrupt the loop: one arming per timer.
    if (stopped || armed) return;
  }
  armed = true;
  __addref();  // the handle's reference
  uv_timer_init(reactor->loop_t(), &handle);
  handle.data = this;
  closer.list(reactor.get());
  if (!repeat) step.takeInPlace(reactor.get());
  int ret = uv_timer_start(&handle, qel_timer_cb, ms, repeat ? ms : 0);
  if (ret != 0) QLG_ASSERT_FAILED("start", kFile, __LINE__, "ret == 0");
  if (ret < 0) {
    {
      Guard<Mutex> guard(lock);
      stopped = true;
    }
    close_handle();
  }
}

void Timer::pimpl::close_handle() {
  if (!armed || uv_is_closing(reinterpret_cast<uv_handle_t*>(&handle))) return;
  closer.unlist();
  uv_timer_stop(&handle);
  uv_close(reinterpret_cast<uv_handle_t*>(&handle), qel_timer_close_cb);
}

void Timer::pimpl::handle_timeout() {
  SmartPtr<TimerDoozer> d;
  bool was_stopped;
  {
    Guard<Mutex> guard(lock);
    was_stopped = stopped;
    d = doozer;
  }
  // Stopped by a thread that could not touch the loop: the handle closes here.
  if (was_stopped) {
    close_handle();
    return;
  }
  if (d && queue) {
    if (d->will_trigger()) {
      int ret = queue->delegate(false, "handle_timeout", [d] {
        qel_profile profile("Timer", 200);
        d->do_timeout();
      });
      // A refused expiry never runs: it must not keep the next ones from being queued.
      if (ret < 0 && d->single_) --d->pending_;
    }
  } else if (d) {
    try {
      qel_profile profile("Timer", 200);
      d->do_timeout();
    } catch (const std::exception& e) {
      QLG_ASSERT_FAILED("handle_timeout", kFile, __LINE__, e.what());
    } catch (...) {
      QLG_ASSERT_FAILED("handle_timeout", kFile, __LINE__, "unknown exception");
    }
  }
  if (repeat) return;
  SmartPtr<TimerDoozer> fired;
  {
    Guard<Mutex> guard(lock);
    if (stopped) return;
    stopped = true;
    // The doozer may hold the timer (scheduleTimer): a fired one-shot lets go of it.
    fired = std::move(doozer);
  }
  close_handle();
}

void Timer::pimpl::stop() {
  if (!on_reactor_thread()) QLG_ASSERT_FAILED("stop", kFile, __LINE__, "qel_thread_id() == reactor_ptr_->thread_id()");
  stop_in_place();
}

void Timer::pimpl::stop_in_place() {
  if (!detach()) return;
  close_handle();
}

bool Timer::pimpl::detach() {
  SmartPtr<TimerDoozer> dropped;
  Guard<Mutex> guard(lock);
  if (stopped) return false;
  stopped = true;
  dropped = std::move(doozer);
  return true;
}

void Timer::pimpl::qel_timer_cb(uv_timer_t* handle) {
  SmartPtr<pimpl> p(static_cast<pimpl*>(handle->data));
  if (!p) {
    QLG_ASSERT_FAILED("qel_timer_cb", kFile, __LINE__, "timer_ptr != 0");
    return;
  }
  p->handle_timeout();
}

void Timer::pimpl::qel_timer_close_cb(uv_handle_t* handle) {
  pimpl* p = static_cast<pimpl*>(handle->data);
  if (!p) {
    QLG_ASSERT_FAILED("qel_timer_close_cb", kFile, __LINE__, "timer_ptr != 0");
    return;
  }
  handle->data = nullptr;
  p->step.giveBack();
  static_cast<const Object*>(p)->__decref();
}

Timer::Timer(const SmartPtr<Reactor>& reactor, const SmartPtr<TaskQueue>& queue, unsigned ms, bool repeat)
    : counter_(Timer_object_counter), pimpl_(new pimpl(reactor, queue, ms, repeat)) {}

Timer::~Timer() { cancel(); }

int Timer::start(const SmartPtr<TimerDoozer>& doozer) {
  if (!pimpl_) return -1;
  {
    Guard<Mutex> guard(pimpl_->lock);
    pimpl_->doozer = doozer;
  }
  if (pimpl_->on_reactor_thread()) {
    pimpl_->arm();
    return 0;
  }
  if (!pimpl_->reactor) return -1;
  SmartPtr<pimpl> p(pimpl_);
  return pimpl_->reactor->delegate(false, "start", [p] { p->arm(); });
}

int Timer::start(const std::function<void()>& f, bool single) {
  return start(SmartPtr<TimerDoozer>(new qel_timer_function_doozer(f, single)));
}

void Timer::cancel() {
  if (!pimpl_) return;
  {
    Guard<Mutex> guard(pimpl_->lock);
    if (pimpl_->stopped) return;
  }
  if (pimpl_->on_reactor_thread()) {
    pimpl_->stop();
    return;
  }
  if (pimpl_->reactor && pimpl_->reactor->isStart()) {
    SmartPtr<pimpl> p(pimpl_);
    if (pimpl_->reactor->delegate(false, "cancel", [p] { p->stop(); }) >= 0) return;
  }
  // No loop takes the task (it does not run, or its queue is full). Touching the handle here
  // would race with whoever else does (other threads cancelling their timers on the same loop,
  // or its owner starting it again): the timer only stops.
  pimpl_->detach();
}

unsigned Timer::getMilliSecondSpan() const { return pimpl_ ? pimpl_->ms : 0; }

// A member of the reactor, built here with the timers it makes.
SmartPtr<Timer> Reactor::scheduleTimer(const SmartPtr<TaskQueue>& queue, int ms, bool repeat,
                                       std::function<void(Timer*)> f) {
  SmartPtr<Timer> timer(new Timer(SmartPtr<Reactor>(this), queue, static_cast<unsigned>(ms), repeat));
  SmartPtr<Timer> held(timer);
  timer->start([held, f] { f(held.get()); }, true);
  return timer;
}

}  // namespace qel

qel_timer_function_doozer::qel_timer_function_doozer(const std::function<void()>& f, bool single)
    : qel::TimerDoozer(single), f_(f) {}

void qel_timer_function_doozer::handle_timeout() {
  if (f_) f_();
}
