// Serial task queues and the scheduler against Boost.Asio on the same work. Throughput: each
// producer thread delegates batches of 1000 unwaited tasks to one queue on a 2-worker scheduler
// and waits until its batch has run; the peer posts the same tasks to a strand over a 2-thread
// pool. Round trip: one waited delegate into the queue against a post to the strand plus a wait
// for it. Shared FIFO: 4 submitters each perform batches of 1000 tasks that only count themselves
// on a scheduler of 4 or 8 workers and wait until their batch has run; the peer posts the same
// tasks to a thread_pool of as many threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "qel/qel_log.h"
#include "qel/qel_task_queue.h"
#include "qel/qel_tss.h"
#include "bench_common.h"

namespace {

const int kBatch = 1000;

// Waits until a counter reaches a target; the last increment wakes the waiter.
// On cache lines of its own: a countdown lives on the producer's stack, and the executor's
// decrement of every task must not contend with the producer's own stack writes (both peers).
class alignas(64) Countdown {
 public:
  void reset(int n) { left_.store(n); }
  void done() {
    if (left_.fetch_sub(1) == 1) {
      std::lock_guard<std::mutex> lk(m_);
      cv_.notify_all();
    }
  }
  void wait() {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [this] { return left_.load() == 0; });
  }

 private:
  std::atomic<int> left_{0};
  std::mutex m_;
  std::condition_variable cv_;
};

// What the tasks write, on a cache line of its own for the same reason.
struct alignas(64) Sink {
  long value = 0;
};

struct QelFixture {
  QelFixture() {
    qlg_setlevel(3);
    scheduler = new qel::Scheduler;
    scheduler->active(2);
    queue = new qel::TaskQueue(scheduler, 10, "bench");
  }
  ~QelFixture() {
    queue->delegate(true, "drain", [] {});
    scheduler->stop();
  }
  qel::SmartPtr<qel::Scheduler> scheduler;
  qel::SmartPtr<qel::TaskQueue> queue;
};

struct AsioFixture {
  AsioFixture() : pool(2), strand(boost::asio::make_strand(pool)) {}
  ~AsioFixture() { pool.join(); }
  boost::asio::thread_pool pool;
  boost::asio::strand<boost::asio::thread_pool::executor_type> strand;
};

QelFixture* qel_fixture;
AsioFixture* asio_fixture;

void BM_QueueUnwaited(benchmark::State& state) {
  if (state.thread_index() == 0) qel_fixture = new QelFixture;
  Countdown countdown;
  Sink sink;
  for (auto _ : state) {
    countdown.reset(kBatch);
    for (int i = 0; i < kBatch; ++i)
      qel_fixture->queue->delegate(false, "count", [&countdown, &sink] {
        ++sink.value;
        countdown.done();
      });
    countdown.wait();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  if (state.thread_index() == 0) {
    delete qel_fixture;
    qel_fixture = nullptr;
  }
  qel::Tss::releaseGlobal();
}
BENCHMARK(BM_QueueUnwaited)->ThreadRange(1, 4)->UseRealTime();

void BM_AsioStrandPost(benchmark::State& state) {
  if (state.thread_index() == 0) asio_fixture = new AsioFixture;
  Countdown countdown;
  Sink sink;
  for (auto _ : state) {
    countdown.reset(kBatch);
    for (int i = 0; i < kBatch; ++i)
      boost::asio::post(asio_fixture->strand, [&countdown, &sink] {
        ++sink.value;
        countdown.done();
      });
    countdown.wait();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  if (state.thread_index() == 0) {
    delete asio_fixture;
    asio_fixture = nullptr;
  }
}
BENCHMARK(BM_AsioStrandPost)->ThreadRange(1, 4)->UseRealTime();

void BM_QueueWaitedRoundTrip(benchmark::State& state) {
  QelFixture f;
  long sink = 0;
  for (auto _ : state) f.queue->delegate(true, "round", [&sink] { ++sink; });
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_QueueWaitedRoundTrip)->UseRealTime();

void BM_AsioStrandRoundTrip(benchmark::State& state) {
  AsioFixture f;
  long sink = 0;
  for (auto _ : state) {
    Countdown countdown;
    countdown.reset(1);
    boost::asio::post(f.strand, [&] {
      ++sink;
      countdown.done();
    });
    countdown.wait();
  }
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_AsioStrandRoundTrip)->UseRealTime();

// A task that only counts itself, from the same pooled memory as a delegated one.
class CountTask : public qel::Task {
 public:
  explicit CountTask(Countdown* countdown) : qel::Task("count"), countdown_(countdown) {}
  static void* operator new(size_t size) { return qel::task_alloc(size); }
  static void operator delete(void* p, size_t size) noexcept { qel::task_free(p, size); }
  void call() override { countdown_->done(); }

 private:
  Countdown* countdown_;
};

const int kSubmitters = 4;

qel::SmartPtr<qel::Scheduler> shared_fifo_scheduler;
boost::asio::thread_pool* shared_fifo_pool;

void BM_SchedulerPerform(benchmark::State& state) {
  if (state.thread_index() == 0) {
    qlg_setlevel(3);
    shared_fifo_scheduler = new qel::Scheduler;
    shared_fifo_scheduler->active(static_cast<int>(state.range(0)));
  }
  Countdown countdown;
  for (auto _ : state) {
    countdown.reset(kBatch);
    for (int i = 0; i < kBatch; ++i)
      shared_fifo_scheduler->perform(qel::SmartPtr<qel::Task>(new CountTask(&countdown)), -1);
    countdown.wait();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  if (state.thread_index() == 0) {
    shared_fifo_scheduler->stop();
    shared_fifo_scheduler = nullptr;
  }
  qel::Tss::releaseGlobal();
}
BENCHMARK(BM_SchedulerPerform)->ArgName("workers")->Arg(4)->Arg(8)->Threads(kSubmitters)->UseRealTime();

void BM_AsioThreadPoolPost(benchmark::State& state) {
  if (state.thread_index() == 0) shared_fifo_pool = new boost::asio::thread_pool(static_cast<size_t>(state.range(0)));
  Countdown countdown;
  for (auto _ : state) {
    countdown.reset(kBatch);
    for (int i = 0; i < kBatch; ++i) boost::asio::post(*shared_fifo_pool, [&countdown] { countdown.done(); });
    countdown.wait();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  if (state.thread_index() == 0) {
    shared_fifo_pool->join();
    delete shared_fifo_pool;
    shared_fifo_pool = nullptr;
  }
}
BENCHMARK(BM_AsioThreadPoolPost)->ArgName("workers")->Arg(4)->Arg(8)->Threads(kSubmitters)->UseRealTime();

}  // namespace

VEXO_BENCH_MAIN()
