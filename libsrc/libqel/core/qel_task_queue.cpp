// qel::TaskQueue: serial executor on the scheduler. deque_, release_, proxy_ptr_ and turn_ are
// under lock_; paused_ and release_pending_ are written under it and read by the running turn at
// each task boundary. A turn takes its tasks a chunk per lock operation; tasks run and released
// objects die outside the lock. Lock order: this queue, then its proxy or the scheduler's locks.
#include "qel/qel_task_queue.h"


#include <exception>

#include "qel/qel_log.h"
#include "qel/qel_string.h"
#include "qel/qel_tss.h"

namespace qel {

static const char kFile[] = "libsrc/libqel/core/qel_task_queue";

static ObjectCounter TaskQueue_object_counter("TaskQueue");

// An idle queue starts a turn only for this many released objects.
static const size_t kReleaseThreshold = 10;

TaskQueue::TaskQueue(const SmartPtr<Scheduler>& scheduler, unsigned batch, const char* name)
    : Task(name ? name : "TaskQueue"),
      counter_(TaskQueue_object_counter),
      scheduler_(scheduler),
      scheduled_(0),
      batch_(batch) {}

TaskQueue::~TaskQueue() {
  release_.clear();
  deque_.clear();
}

bool TaskQueue::hand_over() {
  if (scheduler_->perform(SmartPtr<Task>(static_cast<Task*>(this)), -1) < 0) return false;
  ++scheduled_;
  return true;
}

int TaskQueue::delegateTask(const SmartPtr<Task>& task) {
  if (!task) return -1;
  if (attached_.load(std::memory_order_acquire)) {
    Guard<Mutex> guard(lock_);
    if (proxy_ptr_) return proxy_ptr_->delegateTask(task);
  }
  bool start_turn;
  {
    Guard<Mutex> guard(lock_);
    if (proxy_ptr_) return proxy_ptr_->delegateTask(task);
    deque_.push_back(task);
    start_turn = !paused_ && !turn_;
    if (start_turn) turn_ = true;
  }
  if (!start_turn) return 0;
  if (scheduler_->perform(SmartPtr<Task>(static_cast<Task*>(this)), -1) >= 0) {
    ++scheduled_;
    return 0;
  }
  // Refused (the scheduler has no worker): the task is withdrawn, and with turn_ clear the next
  // delegate hands the queue over again for whatever others queued meanwhile.
  Guard<Mutex> guard(lock_);
  turn_ = false;
  for (auto it = deque_.end(); it != deque_.begin();) {
    --it;
    if (it->get() == task.get()) {
      deque_.erase(it);
      break;
    }
  }
  return -1;
}

int TaskQueue::delegateRelease(Object* obj) {
  Guard<Mutex> guard(lock_);
  release_.push_back(SmartPtr<Object>(obj));
  release_pending_.store(true, std::memory_order_relaxed);
  if (deque_.empty() && release_.size() == kReleaseThreshold && !turn_) turn_ = hand_over();
  return static_cast<int>(release_.size());
}

// Tasks a turn takes out of deque_ per lock operation.
static const unsigned kChunk = 16;

void TaskQueue::call() {
  --scheduled_;
  Tss::qel_env_task_delegator current(static_cast<TaskDelegator*>(this));
  unsigned allowance = batch_;
  std::vector<SmartPtr<Object>> released;
  // chunk[next..count) were taken from the front of deque_ and have not run yet; they are older
  // than everything still in deque_.
  SmartPtr<Task> chunk[kChunk];
  unsigned next = 0;
  unsigned count = 0;
  for (;;) {
    if (next == count || release_pending_.load(std::memory_order_relaxed) ||
        paused_.load(std::memory_order_acquire)) {
      Guard<Mutex> guard(lock_);
      if (!release_.empty()) released.swap(release_);
      release_pending_.store(false, std::memory_order_relaxed);
      if (paused_.load(std::memory_order_relaxed)) {
        // The turn ends here; what it took and did not run goes back, in order.
        while (count > next) deque_.push_front(std::move(chunk[--count]));
        taken_.store(0, std::memory_order_relaxed);
        turn_ = false;
        break;
      }
      if (next == count) {
        next = count = 0;
        if (deque_.empty()) {
          turn_ = false;
          break;
        }
        if (allowance == 0) {
          turn_ = hand_over();
          break;
        }
        const unsigned want = allowance < kChunk ? allowance : kChunk;
        while (count < want && !deque_.empty()) {
          chunk[count++] = std::move(deque_.front());
          deque_.pop_front();
        }
        taken_.store(static_cast<int>(count), std::memory_order_relaxed);
      }
    }
    released.clear();
    Task* task = chunk[next].get();
    // Written only on a change: producers read the line that holds the name on every delegate.
    if (name() != task->name()) set_name(task->name());
    try {
      task->call();
    } catch (const std::exception& e) {
      std::string text = qel_string_format(1024, "%s exception:%s", task->name(), e.what());
      QLG_ASSERT_FAILED("call", kFile, 62, text.c_str());
    } catch (...) {
      std::string text = qel_string_format(1024, "%s unknow exception", task->name());
      QLG_ASSERT_FAILED("call", kFile, 66, text.c_str());
    }
    // A finished task is no longer queued; when the queue held its last reference it dies here.
    chunk[next++] = nullptr;
    taken_.store(static_cast<int>(count - next), std::memory_order_relaxed);
    --allowance;
  }
  released.clear();
}

int TaskQueue::try_queue_length() {
  if (!lock_.try_acquire()) return -1;
  int n = static_cast<int>(deque_.size()) + taken_.load(std::memory_order_relaxed);
  lock_.release();
  return n;
}

void TaskQueue::pause() {
  Guard<Mutex> guard(lock_);
  paused_ = true;
}

int TaskQueue::resume() {
  Guard<Mutex> guard(lock_);
  if (!paused_) return 0;
  paused_ = false;
  // A turn that has not reached its next boundary yet simply goes on.
  if (turn_) return 0;
  int ret = scheduler_->perform(SmartPtr<Task>(static_cast<Task*>(this)), -1);
  if (ret < 0) {
    paused_ = true;
    return ret;
  }
  ++scheduled_;
  turn_ = true;
  return ret;
}

void TaskQueue::attach(const SmartPtr<TaskQueue>& proxy) {
  Guard<Mutex> guard(lock_);
  if (proxy_ptr_) QLG_ASSERT_FAILED("attach", kFile, 156, "proxy_ptr_ == 0");
  else proxy_ptr_ = proxy;
  attached_.store(true, std::memory_order_release);
  while (!deque_.empty()) {
    proxy_ptr_->delegateTask(deque_.front());
    deque_.pop_front();
  }
}

}  // namespace qel
