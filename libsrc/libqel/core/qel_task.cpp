// Out-of-line members of qel::Task and qel::TaskDelegator (the "Task" counter stays at zero),
// and the worker pool qel::Scheduler. Scheduler state: the worker list under workers_lock, the
// shared FIFO under lock, each private FIFO under its worker's mutex, each worker's current task
// under its context lock; the count of open tasks and the idle flags are atomics.
#include "qel/qel_task.h"

#include "libqel/core/qel_task_internal.h"

#include <uv.h>

#include <deque>
#include <exception>
#include <vector>

#include "qel/qel_counter.h"
#include "qel/qel_logger.h"
#include "qel/qel_process.h"
#include "qel/qel_string.h"
#include "qel/qel_thread.h"
#include "qel/qel_time.h"
#include "libqel/core/qel_spin_internal.h"
#include "libqel/core/qel_thread_internal.h"

namespace qel {

static const char kFile[] = "libsrc/libqel/core/qel_task";

static ObjectCounter Task_object_counter("Task");

Task::~Task() {}
TaskDelegator::~TaskDelegator() {}

namespace {

// The wake tokens: recognised by the workers, never run. A wake goes to a worker that is free, or
// about to be (one claimed while idle, or the worker handing its own task back): it takes the
// oldest task of the shared FIFO. An open wake goes to a worker that may be busy: the task it was
// given for is open to any worker that runs out of work first, and the open wake takes a task
// only while one is still counted open.
class WakeTask : public Task {
 public:
  WakeTask() : Task("wake") {}
  void call() override {}
};

// Made on first use rather than at load, so that loading the library makes no object (and takes
// no object id); held for the life of the process.
const SmartPtr<Task>& _wake_task() {
  static const SmartPtr<Task>* token = new SmartPtr<Task>(new WakeTask);
  return *token;
}

const SmartPtr<Task>& _open_wake_task() {
  static const SmartPtr<Task>* token = new SmartPtr<Task>(new WakeTask);
  return *token;
}

}  // namespace

struct Scheduler::pimpl {
  class Worker : public Thread {
   public:
    Worker(Scheduler::pimpl* owner, unsigned index) : Thread("Scheduler::Worker"), owner_(owner), index_(index) {
      uv_mutex_init(&ctx_mutex_);
      uv_mutex_init(&mutex_);
      uv_cond_init(&cond_);
    }
    ~Worker() override {
      uv_cond_destroy(&cond_);
      uv_mutex_destroy(&mutex_);
      uv_mutex_destroy(&ctx_mutex_);
    }

    // Appends to the private FIFO and wakes the worker. Always 0.
    int perform(const SmartPtr<Task>& task) {
      uv_mutex_lock(&mutex_);
      fifo_.push_back(task);
      posted_.fetch_add(1, std::memory_order_release);
      uv_mutex_unlock(&mutex_);
      uv_cond_signal(&cond_);
      return 0;
    }

    // True when nothing is queued for this worker beyond the task it runs now: its batch is used
    // up and nothing was appended to its FIFO since it took the batch. Its own thread.
    bool free_after_current() const {
      return batch_.empty() && posted_.load(std::memory_order_acquire) == swapped_;
    }

    // A submitter claims a sleeping worker by turning its idle flag from 1 to 0; a worker about
    // to sleep claims itself back the same way, so that one of them, never both, owns the wake.
    // The flag is read first: a worker that is not idle costs a submitter no locked operation.
    bool claim_idle() {
      int expected = 1;
      return idle_.load() == 1 && idle_.compare_exchange_strong(expected, 0);
    }

    // Copies the current task and its start tick; the copy keeps the task alive.
    void current(SmartPtr<Task>& task, uint32_t& start_tick, uint32_t& thread_id) {
      uv_mutex_lock(&ctx_mutex_);
      task = context_.task;
      start_tick = context_.start_tick;
      thread_id = context_.thread_id;
      uv_mutex_unlock(&ctx_mutex_);
    }

    // Called by stop() when it runs on this worker's own thread: the scheduler may be gone once
    // the current task returns, so the worker ends there without touching it again.
    void orphan() { orphaned_.store(true, std::memory_order_release); }

    void onThreadStart() override;
    void onThreadTerminate() override {}

   public:
    Scheduler::pimpl* const owner_;
    const unsigned index_;

   private:
    uv_mutex_t ctx_mutex_;
    WorkerContext context_;  // under ctx_mutex_
    std::deque<SmartPtr<Task>> fifo_;  // under mutex_
    std::deque<SmartPtr<Task>> batch_;  // taken from fifo_ and not yet run; the worker's own thread
    uv_mutex_t mutex_;
    uv_cond_t cond_;
    std::atomic<int> idle_{0};
    std::atomic<unsigned> posted_{0};  // counts appends to fifo_; written under mutex_
    unsigned swapped_ = 0;             // posted_ when batch_ was taken; the worker's own thread
    SpinEstimate idle_spin_;           // how long this worker usually stays idle
    std::atomic<bool> orphaned_{false};
  };

  void push_shared(const SmartPtr<Task>& task) {
    Guard<Mutex> guard(lock);
    shared.push_back(task);
  }

  // Takes the oldest task of the shared FIFO; null when it is empty.
  SmartPtr<Task> pop_shared() {
    Guard<Mutex> guard(lock);
    if (shared.empty()) return SmartPtr<Task>();
    SmartPtr<Task> t(std::move(shared.front()));
    shared.pop_front();
    return t;
  }

  // Takes task out of the shared FIFO; false when it is not there. A wake or an open count left
  // without its task finds the FIFO empty, or takes a later task whose own wake then finds it so.
  bool withdraw_shared(const Task* task) {
    Guard<Mutex> guard(lock);
    for (auto it = shared.begin(); it != shared.end(); ++it) {
      if (it->get() != task) continue;
      shared.erase(it);
      return true;
    }
    return false;
  }

  // Counts one open task off; false when none is left (another worker took it).
  bool take_open() {
    long n = open.load(std::memory_order_relaxed);
    while (n > 0)
      if (open.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return true;
    return false;
  }

  // The first idle worker, claimed; null when none is. REQUIRES: workers_lock held (read).
  Worker* claim_any() {
    for (const SmartPtr<Worker>& w : workers)
      if (w->claim_idle()) return w.get();
    return nullptr;
  }

  // Runs task on the calling thread as a worker does: what it throws is logged, and so is a run
  // over 100 ms. own: the worker's own task, taken from its batch, rather than one run inside
  // another (runHere), whose hand-back is not to a worker that is about to be free.
  static void run(Task* task, uint32_t start, bool own);

  // The worker whose thread this is and the task it runs; null elsewhere. A task that hands
  // itself back while it runs (a queue whose batch is used up) is recognised by it.
  static thread_local Worker* t_worker;
  static thread_local const Task* t_running;

  MutexReadWrite workers_lock;
  std::vector<SmartPtr<Worker>> workers;  // under workers_lock
  Mutex lock;
  std::deque<SmartPtr<Task>> shared;  // under lock
  // Tasks of shared whose open wakes went to workers that may be busy, not yet taken: a worker
  // about to sleep takes one of them instead. Counted after the task is queued, so a task is
  // there for every count. It and the workers' idle flags are sequentially consistent, so that a
  // submitter that counts a task open and then finds no idle worker, and a worker that goes idle
  // and then finds no task open, cannot both miss the other. On a cache line of its own: the
  // locks beside it are taken on every submission too.
  alignas(64) std::atomic<long> open{0};
};

thread_local Scheduler::pimpl::Worker* Scheduler::pimpl::t_worker = nullptr;
thread_local const Task* Scheduler::pimpl::t_running = nullptr;

void Scheduler::pimpl::run(Task* task, uint32_t start, bool own) {
  const Task* const outer = t_running;
  t_running = own ? task : nullptr;
  try {
    task->call();
  } catch (const std::exception& e) {
    std::string text = qel_string_format(1024, "%s exception:%s", task->name(), e.what());
    QLG_ASSERT_FAILED("onThreadStart", kFile, __LINE__, text.c_str());
  } catch (...) {
    std::string text = qel_string_format(1024, "%s unknow exception", task->name());
    QLG_ASSERT_FAILED("onThreadStart", kFile, __LINE__, text.c_str());
  }
  t_running = outer;
  uint32_t elapsed = static_cast<uint32_t>(qel_tick()) - start;
  if (elapsed > 100 && 2 >= qlg_getlevel())
    Logger(2, "onThreadStart", kFile, __LINE__, "|").write("longtask", task->name(), elapsed);
}

void Scheduler::pimpl::Worker::onThreadStart() {
  uv_mutex_lock(&ctx_mutex_);
  context_.thread_id = static_cast<uint32_t>(getThreadId());
  uv_mutex_unlock(&ctx_mutex_);
  Scheduler::pimpl::t_worker = this;
  for (;;) {
    // Out of work with nothing new in the private FIFO: a task open in the shared FIFO is taken
    // at once, without the lock, and without going idle.
    if (posted_.load(std::memory_order_acquire) == swapped_ && owner_->take_open()) {
      batch_.push_back(_wake_task());
    } else {
      uv_mutex_lock(&mutex_);
      batch_.swap(fifo_);
      swapped_ = posted_.load(std::memory_order_relaxed);
      if (batch_.empty()) {
        idle_.store(1);
        // Idle, and claimable as such. Tasks whose wakes went to busy workers may wait in the
        // shared FIFO: rather than sleep, the worker claims itself back and takes one as if it had
        // its wake. When a submitter claimed it first, that submitter's wake is on its way.
        if (owner_->open.load() > 0 && claim_idle()) {
          if (!owner_->take_open()) {
            // Another worker took it first: idle again, and look again.
            uv_mutex_unlock(&mutex_);
            continue;
          }
          batch_.push_back(_wake_task());
        } else {
          // Poll a moment for the next wake before sleeping, so that a hand-off right after this
          // one does not wait for the kernel to wake this thread.
          if (SpinEstimate::processorsToSpare()) {
            const unsigned seen = posted_.load(std::memory_order_relaxed);
            const SpinEstimate::Clock::time_point start = SpinEstimate::Clock::now();
            uv_mutex_unlock(&mutex_);
            idle_spin_.spin([this, seen] { return posted_.load(std::memory_order_acquire) != seen; }, start);
            uv_mutex_lock(&mutex_);
            while (fifo_.empty()) uv_cond_wait(&cond_, &mutex_);
            idle_spin_.record(start);
          } else {
            while (fifo_.empty()) uv_cond_wait(&cond_, &mutex_);
          }
          idle_.store(0);
          batch_.swap(fifo_);
          swapped_ = posted_.load(std::memory_order_relaxed);
        }
      }
      uv_mutex_unlock(&mutex_);
    }
    while (!batch_.empty()) {
      SmartPtr<Task> task(std::move(batch_.front()));
      batch_.pop_front();
      if (!task) {
        batch_.clear();
        return;
      }
      if (task == _wake_task().get()) {
        task = owner_->pop_shared();
        if (!task) continue;
      } else if (task == _open_wake_task().get()) {
        // Its task was taken by a worker that ran out of work first.
        if (!owner_->take_open()) continue;
        task = owner_->pop_shared();
        if (!task) continue;
      }
      const uint32_t start = static_cast<uint32_t>(qel_tick());
      {
        SmartPtr<Task> old;
        uv_mutex_lock(&ctx_mutex_);
        old = std::move(context_.task);
        context_.task = task;
        context_.start_tick = start;
        uv_mutex_unlock(&ctx_mutex_);
      }
      Scheduler::pimpl::run(task.get(), start, true);
      // A finished task is no longer current: let it (and the queue it may be) go now rather
      // than when this worker takes its next task.
      SmartPtr<Task> done;
      uv_mutex_lock(&ctx_mutex_);
      done = std::move(context_.task);
      uv_mutex_unlock(&ctx_mutex_);
      done = nullptr;
      task = nullptr;
      if (orphaned_.load(std::memory_order_acquire)) return;
    }
  }
}

Scheduler::Scheduler() : pimpl_(new pimpl) {}

Scheduler::~Scheduler() {
  stop();
  delete pimpl_;
}

int Scheduler::active(int n) {
  if (!pimpl_) return -1;
  std::vector<SmartPtr<pimpl::Worker>> started;
  {
    GuardWrite<MutexReadWrite> guard(pimpl_->workers_lock);
    // A second activation would strand the running workers' threads.
    if (!pimpl_->workers.empty()) return -1;
    {
      // The wakes of a stopped pool went with its workers: what stays in the shared FIFO is open
      // to the new ones, which take it as they go idle.
      Guard<Mutex> fifo_guard(pimpl_->lock);
      pimpl_->open.store(static_cast<long>(pimpl_->shared.size()));
    }
    bool failed = false;
    for (int i = 0; i < n && !failed; ++i) {
      SmartPtr<pimpl::Worker> w(new pimpl::Worker(pimpl_, static_cast<unsigned>(i)));
      if (w->startThread(false) < 0) failed = true;
      else started.push_back(w);
    }
    if (!failed) {
      pimpl_->workers = started;
      return 0;
    }
  }
  for (auto& w : started) w->perform(SmartPtr<Task>());
  for (auto& w : started) w->joinThread();
  return -1;
}

int Scheduler::perform(const SmartPtr<Task>& task, int worker) {
  if (!pimpl_ || !task) return -1;
  GuardRead<MutexReadWrite> guard(pimpl_->workers_lock);
  const int n = static_cast<int>(pimpl_->workers.size());
  if (n == 0 || worker < -1 || worker >= n) return -1;
  pimpl_->push_shared(task);
  if (worker == -1) {
    // A task handed back by the worker that runs it (a queue at the end of a batch) goes to that
    // worker when nothing else is queued for it, so that it is free once the task returns: waking
    // another one would only bounce the queue between threads.
    pimpl::Worker* const self = pimpl::t_worker;
    if (pimpl::t_running == task.get() && self && self->owner_ == pimpl_ && self->index_ < static_cast<unsigned>(n) &&
        pimpl_->workers[self->index_].get() == self && self->free_after_current())
      return self->perform(_wake_task());
    if (pimpl::Worker* idle = pimpl_->claim_any()) return idle->perform(_wake_task());
  } else if (pimpl_->workers[worker]->claim_idle()) {
    return pimpl_->workers[worker]->perform(_wake_task());
  }
  // The wake goes to a worker that may be busy, and the task is open to whichever worker runs out
  // of work first. Counted open before the idle flags are read again: a worker that went idle
  // since the look above either sees the count or is seen here, claimed and woken.
  pimpl_->open.fetch_add(1);
  pimpl::Worker* const idle = pimpl_->claim_any();
  if (worker == -1) {
    if (idle) return idle->perform(_open_wake_task());
    static std::atomic<uint32_t> rr{0};
    return pimpl_->workers[rr.fetch_add(1, std::memory_order_relaxed) % static_cast<uint32_t>(n)]->perform(
        _open_wake_task());
  }
  // The named worker is woken whatever; a free one is woken too, so that the task does not wait
  // for the named one while the other sleeps.
  pimpl_->workers[worker]->perform(_open_wake_task());
  if (idle) idle->perform(_open_wake_task());
  return 0;
}

int Scheduler::performExclusive(const SmartPtr<Task>& task, int worker) {
  if (!pimpl_ || !task) return -1;
  GuardRead<MutexReadWrite> guard(pimpl_->workers_lock);
  if (worker < 0 || worker >= static_cast<int>(pimpl_->workers.size())) return -1;
  return pimpl_->workers[worker]->perform(task);
}

void Scheduler::stop() {
  if (!pimpl_) return;
  std::vector<SmartPtr<pimpl::Worker>> workers;
  {
    // Emptied first, so that tasks running on the workers (a queue handing itself over) are
    // refused instead of waiting for this lock while it waits for them.
    GuardWrite<MutexReadWrite> guard(pimpl_->workers_lock);
    workers.swap(pimpl_->workers);
  }
  // A task may stop (or drop the last reference to) its own scheduler: its worker is not waited
  // for, and ends as soon as that task returns.
  const unsigned long self = this_thread_id();
  for (auto& w : workers) {
    if (w->getThreadId() == self) w->orphan();
    else w->perform(SmartPtr<Task>());
  }
  for (auto& w : workers)
    if (w->getThreadId() != self) w->joinThread();
}

bool Scheduler::isActive() { return getWorkerCount() > 0; }

bool scheduler_detail::onWorker(const Scheduler& scheduler) {
  return Scheduler::pimpl::t_worker && scheduler.pimpl_ && Scheduler::pimpl::t_worker->owner_ == scheduler.pimpl_;
}

bool scheduler_detail::runHere(Scheduler& scheduler, const SmartPtr<Task>& task) {
  if (!scheduler.pimpl_ || !task || !scheduler.pimpl_->withdraw_shared(task.get())) return false;
  // The FIFO's reference, now this one's, until the run is over.
  SmartPtr<Task> held(task);
  Scheduler::pimpl::run(held.get(), static_cast<uint32_t>(qel_tick()), false);
  return true;
}

int Scheduler::getWorkerCount() {
  if (!pimpl_) return 0;
  GuardRead<MutexReadWrite> guard(pimpl_->workers_lock);
  return static_cast<int>(pimpl_->workers.size());
}

int Scheduler::printCurrentTasks() {
  if (!pimpl_) return -1;
  uint32_t now = static_cast<uint32_t>(qel_tick());
  std::vector<SmartPtr<pimpl::Worker>> workers;
  {
    GuardRead<MutexReadWrite> guard(pimpl_->workers_lock);
    workers = pimpl_->workers;
  }
  for (auto& w : workers) {
    SmartPtr<Task> task;
    uint32_t start, tid;
    w->current(task, start, tid);
    uint32_t elapsed = now - start;
    if (task && elapsed > 1000 && elapsed < 0x80000000u)
      QLG_WRITE(2, kFile, __LINE__, "longtask", tid, task->name(), elapsed);
  }
  return 0;
}

}  // namespace qel
