// qel::Reactor: the libuv loop, its thread and its bounded task queue, runs in place on a
// stopped loop and the release. The queue, the id counter, the release list, the thread
// reference, the thread of a run in place, the steps held and the state are under pimpl::lock;
// tasks, delayed tasks and libuv callbacks run on the reactor thread, never under the lock.
// pimpl::loop_lock lets one thread at a time drive a stopped loop (a run in place, the release)
// or start it.
#include "qel/qel_reactor.h"

#include <string.h>

#include <atomic>
#include <deque>
#include <exception>
#include <map>
#include <vector>

#include "qel/qel_allocator.h"
#include "qel/qel_log.h"
#include "qel/qel_logger.h"
#include "qel/qel_process.h"
#include "qel/qel_sync.h"
#include "qel/qel_thread.h"
#include "qel/qel_time.h"
#include "qel/qel_tss.h"
#include "libqel/core/qel_block_cache.h"
#include "libqel/core/qel_reactor_internal.h"
#include "libqel/core/qel_thread_internal.h"

namespace qel {

static const char kFile[] = "libsrc/libqel/core/qel_reactor";

// More waiting tasks than this and the reactor refuses new ones.
static const size_t kMaxWaiting = 100000;

// One host's entry of a reactor's DNS cache; reactor thread only. While a look-up runs, its
// request holds a reference to the context.
class qel_dns_cache_context : public Object {
 public:
  explicit qel_dns_cache_context(const std::string& h) : host(h) {
    memset(&request, 0, sizeof(request));
    memset(&address, 0, sizeof(address));
  }
  // Completes a look-up: stores the outcome and answers every waiter in arrival order.
  void resolve_cb(int result, const struct addrinfo* res);

  std::string host;
  uv_getaddrinfo_t request;
  _qel_sockaddr_t address;
  int status = 0;
  uint16_t resolved_at = 0;  // seconds (qel_tick / 1000, 16 bits) of the last success; 0: never
  uint16_t in_flight = 0;
  std::vector<SmartPtr<DnsResolve>> waiters;
};

// kEpilogue: an in-place reactor's last pass after its loop ended; tasks are still taken, and the
// drain does not turn it idle.
enum ReactorState { kIdle = 0, kRunning = 1, kStopRequested = 2, kStopping = 3, kTerminating = 4, kEpilogue = 5 };
const int kEpiloguePasses = 4;
// Rounds of the release's closing: what a round's close callbacks open is closed by the next.
const int kReleaseRounds = 16;

// The reactor's thread: spawned, it runs the loop and the epilogue; in place, it only records
// the caller as the reactor thread.
class ReactorThread : public Thread {
 public:
  ReactorThread(Reactor* reactor, bool inplace)
      : Thread(reactor->name().c_str()), reactor_(reactor), inplace_(inplace) {}
  void onThreadStart() override {
    if (!inplace_) reactor_->loop();
  }
  // A spawned thread lets go of the reactor once its loop and epilogue are over, so that a
  // reactor stopped from its own thread is not kept by the thread object it keeps.
  void onThreadTerminate() override {
    if (inplace_) return;
    reactor_->terminate();
    reactor_ = nullptr;
  }
  bool inplace() const { return inplace_; }

 private:
  SmartPtr<Reactor> reactor_;
  bool inplace_;
};

namespace {
ObjectCounter Reactor_object_counter("Reactor");
}  // namespace

struct Reactor::pimpl {
  struct DelegateEntry {
    uint64_t id;
    SmartPtr<Task> task;
  };

  pimpl() : counter(Reactor_object_counter), closers(nullptr, nullptr) { closers.prev_ = closers.next_ = &closers; }

  // The thread that drives the loop: a run in place's, else the started thread's; 0 when none.
  // REQUIRES: lock held.
  unsigned long loop_thread_id() const { return inplace_tid ? inplace_tid : thread ? thread->getThreadId() : 0; }
  // Whether the calling thread is the reactor thread. REQUIRES: lock held.
  bool on_reactor_thread() const {
    const unsigned long tid = loop_thread_id();
    return tid != 0 && tid == this_thread_id();
  }

  // Fields are grouped by who writes them, one cache line per group, so that a delegating thread
  // and the reactor thread do not invalidate each other's lines on every task: what the intake
  // changes under the lock, the flag the drain reads per task, what only the reactor thread
  // touches.
  ObjectCounterProxy counter;
  std::string name;
  uv_loop_t loop;
  uv_async_t async;
  alignas(64) mutable Mutex lock;
  std::deque<DelegateEntry> queue;        // under lock
  // Entries the drain took out of queue at its last take; under lock. With queue.size() it
  // bounds what waits, so the intake reads the drain's exact count only near the limit.
  size_t taken_at_take = 0;
  // A drain is running and looks at queue again before it ends, so a new entry needs no wake-up;
  // under lock.
  bool draining = false;
  uint64_t id_counter = 0;                // under lock
  std::vector<SmartPtr<Object>> release;  // under lock
  SmartPtr<ReactorThread> thread;         // under lock
  int state = kIdle;                      // under lock
  bool start_failed = false;              // under lock
  unsigned long inplace_tid = 0;          // under lock: the thread of a run in place; 0 when none
  bool run_in_place = false;              // under lock: that run is runOnLoop's (not the release)
  int step_holds = 0;                     // under lock: LoopStepHolds taken
  bool released = false;                  // under lock: the release began; the loop never runs again
  Mutex loop_lock;  // held by a run in place and the release on the stopped loop, and by start
  alignas(64) std::atomic<bool> release_pending{false};  // set under lock when release gets an object
  // Entries a drain has taken out of queue in one lock operation and not yet run, oldest first;
  // older than everything in queue. Reactor thread only (re-entered drains share it).
  alignas(64) std::deque<DelegateEntry> taken;
  std::atomic<size_t> taken_size{0};      // taken.size(): written by the drain, read by the intake
  SmartPtr<Allocator> req_alloc;          // reactor thread only
  // The thread's cache of large block buffers while the loop runs; its tick timer runs while it
  // holds buffers. Reactor thread only.
  SmartPtr<BlockCache> block_cache;
  uv_timer_t cache_timer;
  std::map<std::string, SmartPtr<qel_dns_cache_context>> dns_cache;  // reactor thread only
  std::map<uint64_t, std::function<void()>> stop_hooks;  // reactor thread only
  uint64_t stop_hook_keys = 0;                             // reactor thread only
  // The sentinel of the list of open handles the release closes; reactor thread only.
  LoopCloser closers;
  std::atomic<long> dns_ttl{60};          // seconds
};

namespace {

void cbDelegateAsync(uv_async_t* handle) { static_cast<Reactor*>(handle->data)->delegate_work(); }

void cbCacheTick(uv_timer_t* handle) {
  Reactor::pimpl* p = static_cast<Reactor::pimpl*>(handle->data);
  if (!p->block_cache->tick()) uv_timer_stop(handle);
}

// Large blocks acquired on the reactor thread come from the reactor's cache while its loop runs;
// afterwards the thread's blocks go to the heap again and the cache lets its buffers go.
class CacheScope {
 public:
  explicit CacheScope(Reactor::pimpl* p) : p_(p), outer_(BlockCache::install(p->block_cache.get())) {
    p_->block_cache->start_ticks();
  }
  ~CacheScope() {
    BlockCache::install(outer_);
    uv_timer_stop(&p_->cache_timer);
    p_->block_cache->clear();
  }

 private:
  Reactor::pimpl* p_;
  BlockCache* outer_;
};

void cbTimerClose(uv_handle_t* handle);

// One delayed run: the task and the timer handle that fires it. The open handle holds a
// reference to the context.
class TaskTimerContext : public Object {
 public:
  explicit TaskTimerContext(const SmartPtr<Task>& t) : task(t), closer(this, close_unrun) {}
  ~TaskTimerContext() override {
    QLG_LOG(0, kFile, __LINE__, "(tick:%lld)", static_cast<long long>(qel_tick()));
  }
  // The reactor's release: the handle closes and the task goes unrun.
  static void close_unrun(void* context) {
    TaskTimerContext* ctx = static_cast<TaskTimerContext*>(context);
    uv_timer_stop(&ctx->handle);
    uv_close(reinterpret_cast<uv_handle_t*>(&ctx->handle), cbTimerClose);
  }
  SmartPtr<Task> task;
  uv_timer_t handle;
  LoopCloser closer;  // listed while the handle is open
  // Armed by a run in place: held until the handle closed, so that the run sees the task through.
  reactor_detail::LoopStepHold step;
};

void cbTimerClose(uv_handle_t* handle) {
  TaskTimerContext* ctx = static_cast<TaskTimerContext*>(handle->data);
  ctx->step.giveBack();
  QLG_LOG(1, kFile, __LINE__, "ref:%d handle_queue:%llx", static_cast<int>(ctx->__get_ref_count()),
          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(handle)));
  static_cast<const Object*>(ctx)->__decref();
}

void cbTimer(uv_timer_t* handle) {
  SmartPtr<TaskTimerContext> ctx(static_cast<TaskTimerContext*>(handle->data));
  if (ctx->task) {
    try {
      qel_profile profile(ctx->task->name(), 200);
      ctx->task->call();
    } catch (const std::exception& e) {
      QLG_ASSERT_FAILED("cbTimer", kFile, __LINE__, e.what());
    } catch (...) {
      QLG_ASSERT_FAILED("cbTimer", kFile, __LINE__, "unknown exception");
    }
  }
  ctx->closer.unlist();
  uv_close(reinterpret_cast<uv_handle_t*>(handle), cbTimerClose);
}

// Arms a delayed run on the reactor thread; returns uv_timer_start's result.
int arm_delay(Reactor* reactor, const SmartPtr<Task>& task, int ms) {
  if (ms < 1) QLG_ASSERT_FAILED("delegate_delay", kFile, __LINE__, "pthis && ms_second > 0");
  if (reactor->thread_id() != this_thread_id())
    QLG_ASSERT_FAILED("delegate_delay", kFile, __LINE__, "delegate task not in thread");
  TaskTimerContext* ctx = new TaskTimerContext(task);
  SmartPtr<TaskTimerContext> hold(ctx);
  uv_timer_init(reactor->loop_t(), &ctx->handle);
  ctx->handle.data = ctx;
  static_cast<const Object*>(ctx)->__addref();  // the handle's reference
  ctx->closer.list(reactor);
  ctx->step.takeInPlace(reactor);
  int ret = uv_timer_start(&ctx->handle, cbTimer, static_cast<uint64_t>(static_cast<int64_t>(ms)), 0);
  if (ret != 0) {
    ctx->closer.unlist();
    uv_close(reinterpret_cast<uv_handle_t*>(&ctx->handle), cbTimerClose);
  }
  return ret;
}

// Whether a handle of loop is closing: its close callback has yet to run.
bool has_closing_handles(uv_loop_t* loop) {
  bool closing = false;
  uv_walk(
      loop,
      [](uv_handle_t* h, void* arg) {
        if (uv_is_closing(h)) *static_cast<bool*>(arg) = true;
      },
      &closing);
  return closing;
}

// Whether a timer of loop is armed.
bool has_active_timers(uv_loop_t* loop) {
  bool armed = false;
  uv_walk(
      loop,
      [](uv_handle_t* h, void* arg) {
        if (h->type == UV_TIMER && uv_is_active(h)) *static_cast<bool*>(arg) = true;
      },
      &armed);
  return armed;
}

}  // namespace

static ObjectCounter DnsResolve_object_counter("DnsResolve");

static uint16_t dns_seconds_now() { return static_cast<uint16_t>(qel_tick() / 1000); }

void qel_dns_cache_context::resolve_cb(int result, const struct addrinfo* res) {
  in_flight = 0;
  status = result;
  if (result >= 0) {
    resolved_at = dns_seconds_now();
    if (res && res->ai_addr) {
      size_t len = res->ai_addrlen < sizeof(address) ? res->ai_addrlen : sizeof(address);
      memset(&address, 0, sizeof(address));
      memcpy(&address, res->ai_addr, len);
    }
  } else {
    QLG_LOG(4, kFile, __LINE__, "dns resolve failed %s:%d", host.c_str(), result);
  }
  std::vector<SmartPtr<DnsResolve>> answered;
  answered.swap(waiters);
  for (auto& w : answered) w->on_resolved(status, address);
}

static void cbDnsResolve(uv_getaddrinfo_t* req, int status, struct addrinfo* res) {
  SmartPtr<qel_dns_cache_context> ctx;
  ctx.__assign(static_cast<qel_dns_cache_context*>(req->data));  // the request's reference
  req->data = nullptr;
  ctx->resolve_cb(status, res);
  uv_freeaddrinfo(res);
}

// A request on the reactor thread.
static int resolve_on_loop(uv_loop_t* loop, std::map<std::string, SmartPtr<qel_dns_cache_context>>& cache,
                           unsigned long ttl, const std::string& host, const SmartPtr<DnsResolve>& requester) {
  uint16_t now = dns_seconds_now();
  SmartPtr<qel_dns_cache_context>& slot = cache[host];
  if (!slot) slot = new qel_dns_cache_context(host);
  SmartPtr<qel_dns_cache_context> ctx(slot);
  if (ttl != 0 && ctx->resolved_at != 0) {
    requester->on_resolved(ctx->status, ctx->address);
    unsigned age = static_cast<unsigned>(static_cast<int>(now) - static_cast<int>(ctx->resolved_at));
    if (age < ttl) return 0;
  } else {
    ctx->waiters.push_back(requester);
  }
  if (ctx->in_flight) return 0;
  ctx->in_flight = 1;
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  static_cast<const Object*>(ctx.get())->__addref();
  ctx->request.data = ctx.get();
  int ret = uv_getaddrinfo(loop, &ctx->request, cbDnsResolve, host.c_str(), nullptr, &hints);
  if (ret < 0) {
    ctx->in_flight = 0;
    ctx->request.data = nullptr;
    static_cast<const Object*>(ctx.get())->__decref();
    if (4 >= qlg_getlevel()) Logger(4, "dns_resolve", kFile, __LINE__, "|").write("uv_getaddrinfo", ret);
    // The waiters get the real reason, not a bare -1 that would read as a permission error.
    ctx->resolve_cb(ret, nullptr);
    return ret;
  }
  return 0;
}

Reactor::Reactor(const char* name) : pimpl_(new pimpl) {
  pimpl_->name = name ? name : "Reactor";
  int ret = uv_loop_init(&pimpl_->loop);
  if (!(ret >= 0)) QLG_ASSERT_FAILED("Reactor", kFile, __LINE__, "ret >= 0");
  pimpl_->loop.data = this;
  uv_async_init(&pimpl_->loop, &pimpl_->async, cbDelegateAsync);
  pimpl_->async.data = this;
  pimpl_->block_cache = new BlockCache(BlockCache::DEFAULT_LIMIT);
  uv_timer_init(&pimpl_->loop, &pimpl_->cache_timer);
  pimpl_->cache_timer.data = pimpl_;
  uv_unref(reinterpret_cast<uv_handle_t*>(&pimpl_->cache_timer));  // never what keeps the loop alive
  uv_timer_t* timer = &pimpl_->cache_timer;
  pimpl_->block_cache->set_on_hold([timer] {
    if (!uv_is_active(reinterpret_cast<uv_handle_t*>(timer)))
      uv_timer_start(timer, cbCacheTick, BlockCache::TICK_MSEC, BlockCache::TICK_MSEC);
  });
  // The reactor is its own release delegator: the last outside holder's drop releases it.
  __set_outside_release(this);
}

// The wake-up handle (and any handle left open: every one, for a reactor that was never
// released) is closed and the loop run once, so that the loop's descriptors are released.
Reactor::~Reactor() {
  // Owners still listed outlive the list: they find themselves unlisted.
  while (pimpl_->closers.next_ != &pimpl_->closers) pimpl_->closers.next_->unlist();
  uv_walk(
      &pimpl_->loop,
      [](uv_handle_t* h, void*) {
        if (!uv_is_closing(h)) uv_close(h, nullptr);
      },
      nullptr);
  uv_run(&pimpl_->loop, UV_RUN_NOWAIT);
  int ret = uv_loop_close(&pimpl_->loop);
  if (ret != 0) QLG_LOG(4, kFile, __LINE__, "uv_loop_close failed: %d", ret);
  pimpl_->dns_cache.clear();
  pimpl_->req_alloc = nullptr;
  // Buffers still out keep the cache; it no longer reaches the closed timer.
  pimpl_->block_cache->set_on_hold(nullptr);
  pimpl_->block_cache = nullptr;
  pimpl_->thread = nullptr;
  pimpl_->release.clear();
  pimpl_->queue.clear();
  pimpl_->taken.clear();
  delete pimpl_;
}

int Reactor::onReactorStart() { return 0; }
void Reactor::onReactorStop() {}

const std::string& Reactor::name() const {
  static const std::string empty;
  return pimpl_ ? pimpl_->name : empty;
}

unsigned long Reactor::thread_id() const {
  if (!pimpl_) return 0;
  Guard<Mutex> guard(pimpl_->lock);
  return pimpl_->loop_thread_id();
}

bool Reactor::isStart() const {
  if (!pimpl_) return false;
  Guard<Mutex> guard(pimpl_->lock);
  return pimpl_->state != kIdle;
}

bool Reactor::isRunning() const {
  if (!pimpl_) return false;
  Guard<Mutex> guard(pimpl_->lock);
  return pimpl_->state == kRunning;
}

uv_loop_t* Reactor::loop_t() { return pimpl_ ? &pimpl_->loop : nullptr; }

int Reactor::setThreadPriority(int priority) {
  SmartPtr<ReactorThread> thread;
  {
    Guard<Mutex> guard(pimpl_->lock);
    thread = pimpl_->thread;
  }
  if (!thread) return -1;
  return thread->setThreadPriority(static_cast<Thread::_THREAD_PRIORITY>(priority));
}

int Reactor::delegateTask(const SmartPtr<Task>& task) { return queueTask(task, Intake::kTask); }

int Reactor::queueTask(const SmartPtr<Task>& task, Intake intake) {
  if (!pimpl_ || !task) return -1;
  // Only a task or a run waits for a thread to run the loop; a completion also waits for a start.
  const bool needs_thread = intake != Intake::kCompletion;
  uint64_t id;
  bool own_thread;
  bool wake;
  {
    Guard<Mutex> guard(pimpl_->lock);
    own_thread = pimpl_->on_reactor_thread();
    if (pimpl_->inplace_tid != 0) {
      // A run in place (or the release) drives the stopped loop: only its own thread hands the
      // loop tasks now; completions from others wait for the next start, until the release.
      if (!own_thread && (needs_thread || pimpl_->released)) return -1;
    } else if (pimpl_->released) {
      return -1;
    } else if (needs_thread && (pimpl_->state == kIdle || !pimpl_->thread)) {
      // A completion waits for the loop's next start: its wake-up stays pending on the loop.
      return -1;
    }
    if (intake == Intake::kTask && pimpl_->queue.size() + pimpl_->taken_at_take > kMaxWaiting &&
        pimpl_->queue.size() + pimpl_->taken_size.load(std::memory_order_relaxed) > kMaxWaiting) {
      if (5 >= qlg_getlevel())
        qlg_logv(5, "delegateTask", kFile, __LINE__, "reactor:%u task:%s size > 100000",
                 static_cast<unsigned>(pimpl_->loop_thread_id()), task->name());
      return -1;
    }
    id = ++pimpl_->id_counter;
    pimpl_->queue.push_back({id, task});
    wake = !pimpl_->draining;
  }
  if (own_thread) {
    delegate_work();
    return 0;
  }
  if (!wake) return 0;
  int ret = uv_async_send(&pimpl_->async);
  if (ret >= 0) return 0;
  Guard<Mutex> guard(pimpl_->lock);
  for (auto it = pimpl_->queue.begin(); it != pimpl_->queue.end(); ++it)
    if (it->id == id) {
      pimpl_->queue.erase(it);
      return ret;
    }
  return 0;
}

int Reactor::delegateRelease(Object* obj) {
  if (!pimpl_) return -1;
  if (obj == static_cast<Object*>(this)) {
    release();
    return 0;
  }
  Guard<Mutex> guard(pimpl_->lock);
  pimpl_->release.push_back(SmartPtr<Object>(obj));
  pimpl_->release_pending.store(true, std::memory_order_relaxed);
  return static_cast<int>(pimpl_->release.size());
}

namespace {

// qel_profile(name, 200) for the tasks of a drain, with one clock read per task instead of two:
// a task's end is taken as the next one's start. Writes the same line qel_profile writes.
class DrainProfile {
 public:
  DrainProfile(const char* name, uint32_t& mark) : name_(name), mark_(mark) {}
  ~DrainProfile() {
    uint32_t now = static_cast<uint32_t>(qel_tick());
    uint32_t elapsed = now - mark_;
    mark_ = now;
    if (elapsed > 200 && 2 >= qlg_getlevel())
      Logger(2, "check_point", "libsrc/libqel/core/qel_process", 0, "|").write("slow operation", 0,
                                                                             name_ ? name_ : "", elapsed);
  }

 private:
  const char* name_;
  uint32_t& mark_;
};

}  // namespace

void Reactor::delegate_work() {
  // The drain may be re-entered from a task; the outer drain's marker is put back afterwards.
  Tss::global_t* g = Tss::getGlobal(true);
  TaskDelegator* outer = g->current_delegator_;
  g->current_delegator_ = this;
  pimpl* p = pimpl_;
  // The end of one task is the start of the next: one clock read per task.
  uint32_t mark = static_cast<uint32_t>(qel_tick());
  for (;;) {
    // The lock is taken when the taken entries are used up or objects wait for release; one
    // lock operation takes every entry queued so far.
    if (p->taken.empty() || p->release_pending.load(std::memory_order_relaxed)) {
      std::vector<SmartPtr<Object>> released;
      {
        Guard<Mutex> guard(p->lock);
        if (!p->release.empty()) released.swap(p->release);
        p->release_pending.store(false, std::memory_order_relaxed);
        if (p->taken.empty() && !p->queue.empty()) {
          p->taken.swap(p->queue);
          p->taken_at_take = p->taken.size();
          p->taken_size.store(p->taken.size(), std::memory_order_relaxed);
        }
        if (p->taken.empty()) {
          p->taken_at_take = 0;
          p->draining = false;
          if (p->state == kStopRequested) p->state = kStopping;
          else if (p->state == kTerminating) p->state = kIdle;
        } else {
          p->draining = true;
        }
      }
      if (!released.empty()) {
        released.clear();
        mark = static_cast<uint32_t>(qel_tick());
      }
    }
    if (p->taken.empty()) break;
    SmartPtr<Task> task(std::move(p->taken.front().task));
    p->taken.pop_front();
    p->taken_size.store(p->taken.size(), std::memory_order_relaxed);
    try {
      DrainProfile profile(task->name(), mark);
      task->call();
    } catch (const std::exception& e) {
      QLG_ASSERT_FAILED("delegate_work", kFile, __LINE__, e.what());
    } catch (...) {
      QLG_ASSERT_FAILED("delegate_work", kFile, __LINE__, "unknown exception");
    }
  }
  g->current_delegator_ = outer;
  bool stopping;
  {
    Guard<Mutex> guard(p->lock);
    stopping = p->state == kStopping;
  }
  if (!stopping) return;
  // Before uv_stop: this pass of the loop still runs the close callbacks of what the hooks close.
  std::map<uint64_t, std::function<void()>> hooks;
  hooks.swap(p->stop_hooks);
  for (auto& hook : hooks) hook.second();
  uv_stop(&p->loop);
}

uint64_t Reactor::addStopHook(std::function<void()> f) {
  if (!pimpl_ || !isRunning()) return 0;
  if (thread_id() != this_thread_id()) QLG_ASSERT_FAILED("addStopHook", kFile, __LINE__, "must call in same thread");
  const uint64_t key = ++pimpl_->stop_hook_keys;
  pimpl_->stop_hooks.emplace(key, std::move(f));
  return key;
}

void Reactor::dropStopHook(uint64_t key) {
  if (pimpl_ && key != 0) pimpl_->stop_hooks.erase(key);
}

int Reactor::delegate_delay(const SmartPtr<Task>& task, int ms) {
  if (!pimpl_) {
    QLG_LOG(4, kFile, __LINE__, "delegate_delay called on a non-started reactor");
    return -1;
  }
  unsigned long tid = thread_id();
  if (tid != 0 && tid == this_thread_id()) return arm_delay(this, task, ms);
  SmartPtr<Task> delayed(task);
  return delegate(false, "delegate_delay", [this, delayed, ms] { arm_delay(this, delayed, ms); });
}

void* Reactor::alloc(unsigned size) {
  if (!pimpl_) return nullptr;
  if (thread_id() != this_thread_id())
    QLG_ASSERT_FAILED("alloc", kFile, __LINE__, "must call in same thread");
  if (!pimpl_->req_alloc) pimpl_->req_alloc = Allocator::createChunk(size, 1024, false);
  if (!pimpl_->req_alloc) return nullptr;
  return pimpl_->req_alloc->alloc(size, nullptr);
}

void Reactor::qfree(void* p) {
  if (!pimpl_->req_alloc) {
    QLG_ASSERT_FAILED("qfree", kFile, __LINE__, "req_alloc_ != 0");
    return;
  }
  pimpl_->req_alloc->qfree(p);
}

int Reactor::dns_resolve(const std::string& host, const SmartPtr<DnsResolve>& requester) {
  if (!pimpl_) return -1;
  unsigned long tid = thread_id();
  if (tid != 0 && tid == this_thread_id())
    return resolve_on_loop(&pimpl_->loop, pimpl_->dns_cache, getDnsCacheTTL(), host, requester);
  std::string h(host);
  SmartPtr<DnsResolve> r(requester);
  return delegate(false, "dns_resolve", [this, h, r] {
    resolve_on_loop(&pimpl_->loop, pimpl_->dns_cache, getDnsCacheTTL(), h, r);
  });
}

void Reactor::setDnsCacheTTL(unsigned seconds) {
  if (pimpl_) pimpl_->dns_ttl.store(static_cast<long>(seconds));
}

unsigned Reactor::getDnsCacheTTL() { return pimpl_ ? static_cast<unsigned>(pimpl_->dns_ttl.load()) : 0; }

int Reactor::clearDnsCache() {
  if (!pimpl_) return -1;
  unsigned long tid = thread_id();
  if (tid != 0 && tid == this_thread_id()) {
    pimpl_->dns_cache.clear();
    return 0;
  }
  return delegate(false, "clearDnsCache", [this] { pimpl_->dns_cache.clear(); });
}

DnsResolve::DnsResolve(const SmartPtr<Reactor>& reactor, const std::string& host)
    : counter_(DnsResolve_object_counter), reactor_(reactor), host_(host) {}

DnsResolve::~DnsResolve() {}

int DnsResolve::start_resolve() { return reactor_->dns_resolve(host_, SmartPtr<DnsResolve>(this)); }

int Reactor::start(bool inplace) {
  if (!pimpl_) return -1;
  // A run in place on the stopped loop ends first.
  Guard<Mutex> loop_guard(pimpl_->loop_lock);
  SmartPtr<ReactorThread> thread(new ReactorThread(this, inplace));
  SmartPtr<ReactorThread> previous;
  {
    Guard<Mutex> guard(pimpl_->lock);
    if (pimpl_->released || pimpl_->inplace_tid != 0) {
      // Released; or called from a run in place on this loop, which this thread drives already.
      QLG_ASSERT_FAILED("start", kFile, __LINE__, "!released && !in place");
      return -1;
    }
    if (pimpl_->state != kIdle) {
      QLG_ASSERT_FAILED("start", kFile, __LINE__, "started");
      return -1;
    }
    previous = std::move(pimpl_->thread);
    pimpl_->thread = thread;
    pimpl_->state = kRunning;
    pimpl_->start_failed = false;
  }
  if (previous) previous->joinThread();
  int ret = thread->startThread(inplace);
  if (ret < 0) {
    Guard<Mutex> guard(pimpl_->lock);
    if (pimpl_->thread == thread) pimpl_->thread = nullptr;
    pimpl_->state = kIdle;
    pimpl_->start_failed = false;
  }
  return ret;
}

int Reactor::startLoop() { return pimpl_ ? loop() : -1; }

int Reactor::stop() {
  SmartPtr<ReactorThread> thread;
  bool wake = false;
  {
    Guard<Mutex> guard(pimpl_->lock);
    thread = pimpl_->thread;
    if (!thread) return 0;
    if (pimpl_->state == kRunning) {
      pimpl_->state = kStopRequested;
      wake = true;
    }
  }
  bool own_thread = thread->getThreadId() == this_thread_id();
  if (wake) {
    int ret = uv_async_send(&pimpl_->async);
    if (ret < 0) {
      QLG_LOG(4, kFile, __LINE__, "reactor stop signal failed: %d", ret);
      if (!own_thread) {
        Guard<Mutex> guard(pimpl_->lock);
        if (pimpl_->state == kStopRequested) pimpl_->state = kRunning;
        return 0;
      }
      delegate_work();
    }
  }
  if (own_thread) {
    QLG_LOG(1, kFile, __LINE__, "reactor stop requested from its own thread; async stop");
    return 0;
  }
  // The thread lets go of the reactor at its end: this call holds it for the rest of its work.
  SmartPtr<Reactor> hold(this);
  thread->joinThread();
  // An in-place reactor's loop may still be ending on its own thread: its terminate() needs the
  // reference and drops it.
  if (!thread->inplace()) {
    Guard<Mutex> guard(pimpl_->lock);
    if (pimpl_->thread == thread) pimpl_->thread = nullptr;
  }
  return 0;
}

int Reactor::loop() {
  QLG_WRITE(0, kFile, __LINE__, hex_t<long>(__get_oid()));
  {
    CacheScope cache(pimpl_);
    if (onReactorStart() >= 0) return uv_run(&pimpl_->loop, UV_RUN_DEFAULT);
  }
  QLG_LOG(4, kFile, __LINE__, "reactor '%s' onReactorStart failed, event loop not started", pimpl_->name.c_str());
  onReactorStop();
  // This thread drives the loop after it reads as idle: a run in place waits for the end.
  Guard<Mutex> loop_guard(pimpl_->loop_lock);
  {
    Guard<Mutex> guard(pimpl_->lock);
    pimpl_->start_failed = true;
    pimpl_->state = kIdle;
  }
  delegate_work();
  uv_run(&pimpl_->loop, UV_RUN_NOWAIT);
  uv_run(&pimpl_->loop, UV_RUN_NOWAIT);
  delegate_work();
  return -1;
}

void Reactor::terminate() {
  SmartPtr<ReactorThread> thread;
  bool failed;
  {
    Guard<Mutex> guard(pimpl_->lock);
    thread = pimpl_->thread;
    failed = pimpl_->start_failed;
  }
  if (!thread || thread->getThreadId() != this_thread_id()) return;
  if (!failed) {
    onReactorStop();
    {
      Guard<Mutex> guard(pimpl_->lock);
      pimpl_->state = thread->inplace() ? kEpilogue : kTerminating;
    }
    delegate_work();
    if (thread->inplace()) {
      // Nobody runs an in-place loop after its epilogue. One more pass finishes what was due when
      // the loop ended (write completions) and what onReactorStop closed (close callbacks), while
      // this is still the reactor's thread: what they start belongs to it as well. The reactor
      // reads as started until the passes are over, so that other threads hand their work on this
      // loop (a timer's cancel) to it instead of touching the loop beside a pass. What they hand
      // over is drained, and the next pass runs the close callbacks of what that closed; after a
      // few passes the last drain runs without one.
      for (int pass = 1; pass <= kEpiloguePasses; ++pass) {
        uv_run(&pimpl_->loop, UV_RUN_NOWAIT);
        {
          Guard<Mutex> guard(pimpl_->lock);
          if (pimpl_->queue.empty() && pimpl_->release.empty()) {
            pimpl_->state = kIdle;
            break;
          }
          // The last drain turns the reactor idle.
          if (pass == kEpiloguePasses) pimpl_->state = kTerminating;
        }
        delegate_work();
      }
    }
  }
  // The reactor and its thread object hold each other. A spawned thread is let go by the stop()
  // or start() that joins it; an in-place one, which nobody joins, lets go here.
  if (thread->inplace()) {
    Guard<Mutex> guard(pimpl_->lock);
    if (pimpl_->thread == thread) pimpl_->thread = nullptr;
  }
}

int Reactor::runOnLoop(const std::function<void()>& f) {
  if (!pimpl_ || !f) return -1;
  // An outside holder for the run: the release does not begin under it.
  SmartPtr<Reactor> hold(this);
  auto run = [&f] {
    try {
      f();
    } catch (const std::exception& e) {
      QLG_ASSERT_FAILED("runOnLoop", kFile, __LINE__, e.what());
    } catch (...) {
      QLG_ASSERT_FAILED("runOnLoop", kFile, __LINE__, "unknown exception");
    }
  };
  for (;;) {
    const unsigned long tid = thread_id();
    if (tid != 0 && tid == this_thread_id()) {
      run();
      return 0;
    }
    {
      Guard<Mutex> loop_guard(pimpl_->loop_lock);
      bool in_place;
      {
        Guard<Mutex> guard(pimpl_->lock);
        if (pimpl_->released) return -1;
        in_place = pimpl_->state == kIdle;
        if (in_place) {
          pimpl_->inplace_tid = this_thread_id();
          pimpl_->run_in_place = true;
        }
      }
      if (in_place) {
        // What the run arms counts from now, not from the loop's last pass.
        uv_update_time(&pimpl_->loop);
        run();
        drive_in_place();
        Guard<Mutex> guard(pimpl_->lock);
        pimpl_->run_in_place = false;
        pimpl_->inplace_tid = 0;
        return 0;
      }
    }
    // A waited run, which the queue takes however many tasks wait: it waits its turn.
    Tss::qel_global_semaphore loan;
    int ret;
    {
      SmartPtr<Task> task(new Fr_task<decltype(run)>("runOnLoop", nullptr, loan.get(), run));
      ret = queueTask(task, Intake::kLoopStep);
    }
    if (ret == 0) loan.get()->acquire();
    // Refused by a loop that has ended meanwhile: the run goes in place.
    if (ret == 0 || isStart()) return ret;
  }
}

void Reactor::drive_in_place() {
  uv_loop_t* loop = &pimpl_->loop;
  for (;;) {
    int held;
    {
      Guard<Mutex> guard(pimpl_->lock);
      held = pimpl_->step_holds;
    }
    const bool closing = has_closing_handles(loop);
    if (held == 0 && !closing) return;
    if (held != 0 && !closing && !has_active_timers(loop)) {
      // Every hold is a timer's, or a step that ends in one: none armed, none would end.
      QLG_ASSERT_FAILED("runOnLoop", kFile, __LINE__, "step held without a timer");
      return;
    }
    uv_run(loop, UV_RUN_ONCE);
  }
}

// The loop itself (its own descriptors) stays open until the object goes: another thread that
// handed the loop a completion just before the release may still be sending its wake-up.
void Reactor::release() {
  pimpl* p = pimpl_;
  {
    Guard<Mutex> loop_guard(p->loop_lock);
    SmartPtr<ReactorThread> thread;
    std::deque<pimpl::DelegateEntry> queued;
    std::vector<SmartPtr<Object>> kept;
    {
      Guard<Mutex> guard(p->lock);
      p->released = true;
      thread = std::move(p->thread);
      queued.swap(p->queue);
      kept.swap(p->release);
      p->inplace_tid = this_thread_id();
    }
    // A thread that ran the loop has let go of the reactor at its end: this waits for that end
    // (a thread cannot wait for itself; its object then lets the system reclaim it).
    if (thread) thread->joinThread();
    thread = nullptr;
    // What waited for a start that will not come goes unrun.
    queued.clear();
    kept.clear();
    uv_loop_t* loop = &p->loop;
    for (int round = 1;; ++round) {
      for (LoopCloser* closer = p->closers.next_; closer != &p->closers; closer = closer->next_)
        if (closer->begin_) closer->begin_(closer->owner_);
      while (p->closers.next_ != &p->closers) {
        LoopCloser* closer = p->closers.next_;
        closer->unlist();
        closer->close_(closer->owner_);
      }
      // A look-up still waiting for a worker is cancelled; one under way is waited for.
      for (auto& entry : p->dns_cache)
        if (entry.second->in_flight) uv_cancel(reinterpret_cast<uv_req_t*>(&entry.second->request));
      for (;;) {
        const bool closing = has_closing_handles(loop);
        if (!closing && loop->active_reqs.count == 0) break;
        uv_run(loop, closing ? UV_RUN_NOWAIT : UV_RUN_ONCE);
      }
      if (p->closers.next_ == &p->closers) break;
      if (round == kReleaseRounds) {
        // Close callbacks that keep opening handles: what is left closes with the loop.
        QLG_ASSERT_FAILED("release", kFile, __LINE__, "round < kReleaseRounds");
        break;
      }
    }
    p->dns_cache.clear();
    p->stop_hooks.clear();
    Guard<Mutex> guard(p->lock);
    p->inplace_tid = 0;
  }
  // The reference the last outside holder left: the reactor goes here unless its loop
  // references remain.
  static_cast<const Object*>(this)->__decref_inner();
}

void LoopCloser::list(Reactor* reactor) {
  if (next_ || !reactor) return;
  LoopCloser* head = &reactor->pimpl_->closers;
  prev_ = head->prev_;
  next_ = head;
  head->prev_->next_ = this;
  head->prev_ = this;
}

void LoopCloser::unlist() {
  if (!next_) return;
  prev_->next_ = next_;
  next_->prev_ = prev_;
  prev_ = nullptr;
  next_ = nullptr;
}

namespace reactor_detail {

int runOnLoop(Reactor& reactor, const std::function<void()>& f) { return reactor.runOnLoop(f); }

void LoopStepHold::take(Reactor* reactor) {
  if (reactor_ || !reactor || !reactor->pimpl_) return;
  Guard<Mutex> guard(reactor->pimpl_->lock);
  ++reactor->pimpl_->step_holds;
  reactor_ = reactor;
}

void LoopStepHold::takeInPlace(Reactor* reactor) {
  if (reactor_ || !reactor || !reactor->pimpl_) return;
  Guard<Mutex> guard(reactor->pimpl_->lock);
  if (!reactor->pimpl_->run_in_place || reactor->pimpl_->inplace_tid != this_thread_id()) return;
  ++reactor->pimpl_->step_holds;
  reactor_ = reactor;
}

void LoopStepHold::giveBack() {
  Reactor* reactor = reactor_;
  if (!reactor) return;
  reactor_ = nullptr;
  Guard<Mutex> guard(reactor->pimpl_->lock);
  --reactor->pimpl_->step_holds;
}

}  // namespace reactor_detail

}  // namespace qel
