// The reactor against Boost.Asio's io_context (one thread running it) on the same work.
// Throughput: producer threads delegate batches of 1000 unwaited tasks and wait until their batch
// has run. Round trip: one waited delegate. Timers: 1000 repeating 1-ms timers run until each
// has expired 10 times, then are cancelled; the peer re-arms 1000 steady timers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "qel/qel_log.h"
#include "qel/qel_reactor.h"
#include "qel/qel_timer.h"
#include "qel/qel_tss.h"
#include "bench_common.h"

namespace {

// Each reactor case has an Asio twin that does the same work, so the two rates can be compared
// directly. A fixture starts the executor. The benchmark thread then arms a Countdown, hands over
// closures that call done(), and sleeps in wait() until the count reaches zero. Only the waited
// reactor case needs no Countdown, because delegate itself does the waiting. Closures capture the
// benchmark's locals by reference, so an iteration has to wait for its tasks before those locals
// go out of scope.
const int kBatch = 1000;

// On cache lines of its own: a countdown lives on the producer's stack, and the executor's
// decrement of every task must not contend with the producer's own stack writes (both peers).
class alignas(64) Countdown {
 public:
  void reset(int n) { left_.store(n); }
  void done() {
    // fetch_sub returns the value before the decrement, so 1 marks the call that brings the count
    // to zero: of 1000 calls, only the last takes the mutex. Notifying under the lock keeps the
    // wake-up from falling between a waiter's check of left_ and its going to sleep.
    if (left_.fetch_sub(1) == 1) {
      std::lock_guard<std::mutex> lk(m_);
      cv_.notify_all();
    }
  }
  void wait() {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [this] { return left_.load() <= 0; });
  }

 private:
  std::atomic<int> left_{0};
  std::mutex m_;
  std::condition_variable cv_;
};

struct ReactorFixture {
  ReactorFixture() {
    qlg_setlevel(3);
    reactor = new qel::Reactor("bench");
    reactor->start(false);
  }
  ~ReactorFixture() { reactor->stop(); }
  qel::SmartPtr<qel::Reactor> reactor;
};

struct AsioFixture {
  // Members are initialised in declaration order, so io and guard exist before runner starts its
  // thread. The guard keeps run() from returning while nothing is queued yet.
  AsioFixture() : guard(boost::asio::make_work_guard(io)), runner([this] { io.run(); }) {}
  ~AsioFixture() {
    // Without the guard, run() returns once no work is left. Joining first would block for good.
    guard.reset();
    runner.join();
  }
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  std::thread runner;
};

// Shared by all threads of a multi-threaded run. Thread 0 creates the fixture before the loop and
// deletes it after; the others use it only inside the loop, whose start and end the benchmark
// library synchronises across threads.
ReactorFixture* reactor_fixture;
AsioFixture* asio_fixture;

void BM_ReactorUnwaited(benchmark::State& state) {
  if (state.thread_index() == 0) reactor_fixture = new ReactorFixture;
  Countdown countdown;
  for (auto _ : state) {
    countdown.reset(kBatch);
    for (int i = 0; i < kBatch; ++i) reactor_fixture->reactor->delegate(false, "count", [&countdown] { countdown.done(); });
    countdown.wait();
  }
  // Counts this thread's tasks only; the library adds up the threads.
  state.SetItemsProcessed(state.iterations() * kBatch);
  if (state.thread_index() == 0) {
    delete reactor_fixture;
    reactor_fixture = nullptr;
  }
  qel::Tss::releaseGlobal();
}
// Runs with 1, 2 and 4 producers. Real time is used because the tasks run on another thread, which
// the producers' CPU time would miss.
BENCHMARK(BM_ReactorUnwaited)->ThreadRange(1, 4)->UseRealTime();

void BM_AsioIoContextPost(benchmark::State& state) {
  if (state.thread_index() == 0) asio_fixture = new AsioFixture;
  Countdown countdown;
  for (auto _ : state) {
    countdown.reset(kBatch);
    for (int i = 0; i < kBatch; ++i) boost::asio::post(asio_fixture->io, [&countdown] { countdown.done(); });
    countdown.wait();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  if (state.thread_index() == 0) {
    delete asio_fixture;
    asio_fixture = nullptr;
  }
}
BENCHMARK(BM_AsioIoContextPost)->ThreadRange(1, 4)->UseRealTime();

void BM_ReactorWaitedRoundTrip(benchmark::State& state) {
  ReactorFixture f;
  long sink = 0;
  for (auto _ : state) f.reactor->delegate(true, "round", [&sink] { ++sink; });
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_ReactorWaitedRoundTrip)->UseRealTime();

void BM_AsioIoContextRoundTrip(benchmark::State& state) {
  AsioFixture f;
  long sink = 0;
  for (auto _ : state) {
    // post() does not wait, so a Countdown of one supplies the wait, and its cost is part of the
    // measured round trip.
    Countdown countdown;
    countdown.reset(1);
    boost::asio::post(f.io, [&] {
      ++sink;
      countdown.done();
    });
    countdown.wait();
  }
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_AsioIoContextRoundTrip)->UseRealTime();

const int kTimers = 1000;
const int kExpiries = 10;

void BM_Reactor1000RepeatingTimers(benchmark::State& state) {
  ReactorFixture f;
  for (auto _ : state) {
    Countdown countdown;
    countdown.reset(kTimers);
    std::vector<qel::SmartPtr<qel::Timer>> timers;
    std::vector<int> counts(kTimers, 0);  // reactor thread only
    f.reactor->delegate(true, "arm", [&] {
      for (int i = 0; i < kTimers; ++i) {
        qel::SmartPtr<qel::Timer> t(new qel::Timer(f.reactor, qel::SmartPtr<qel::TaskQueue>(), 1, true));
        t->start([&counts, &countdown, i] {
          // Equality, not >=: a timer keeps firing after its tenth expiry while slower ones catch
          // up, and must count down only once.
          if (++counts[i] == kExpiries) countdown.done();
        }, false);
        timers.push_back(t);
      }
    });
    countdown.wait();
    // Waited for, so the references are released on the reactor before counts and countdown, which
    // the callbacks use, go out of scope.
    f.reactor->delegate(true, "cancel", [&] { timers.clear(); });
  }
  state.SetItemsProcessed(state.iterations() * kTimers * kExpiries);
}
BENCHMARK(BM_Reactor1000RepeatingTimers)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Asio1000RepeatingTimers(benchmark::State& state) {
  AsioFixture f;
  // A steady_timer fires once per wait, so each handler has to arm the next one. Objects are held
  // by unique_ptr, so their addresses stay fixed while the vector grows.
  struct Rearming {
    boost::asio::steady_timer timer;
    int count = 0;
    explicit Rearming(boost::asio::io_context& io) : timer(io) {}
  };
  for (auto _ : state) {
    Countdown countdown;
    countdown.reset(kTimers);
    std::vector<std::unique_ptr<Rearming>> timers;
    std::function<void(Rearming*)> arm = [&](Rearming* r) {
      // Measured from the moment of re-arming, so any delay in running the handler lengthens the
      // period beyond 1 ms.
      r->timer.expires_after(std::chrono::milliseconds(1));
      r->timer.async_wait([&, r](const boost::system::error_code& ec) {
        // A cancelled wait completes with an error; returning here ends the chain without touching
        // r.
        if (ec) return;
        if (++r->count == kExpiries) countdown.done();
        arm(r);
      });
    };
    Countdown armed;
    armed.reset(1);
    // Timers are created, armed and cancelled on the io thread, since a steady_timer must not be
    // used from two threads at once.
    boost::asio::post(f.io, [&] {
      for (int i = 0; i < kTimers; ++i) {
        timers.emplace_back(new Rearming(f.io));
        arm(timers.back().get());
      }
      armed.done();
    });
    armed.wait();
    countdown.wait();
    Countdown cancelled;
    cancelled.reset(1);
    boost::asio::post(f.io, [&] {
      for (auto& t : timers) t->timer.cancel();
      cancelled.done();
    });
    cancelled.wait();
    Countdown cleared;
    cleared.reset(1);
    // A separate post from the cancelling one, so handlers queued ahead of it run while their
    // Rearming objects still exist.
    boost::asio::post(f.io, [&] {
      timers.clear();
      cleared.done();
    });
    cleared.wait();
  }
  // 1000 timers times 10 expiries gives 10000 items per iteration; expiries beyond the tenth are
  // not counted.
  state.SetItemsProcessed(state.iterations() * kTimers * kExpiries);
}
BENCHMARK(BM_Asio1000RepeatingTimers)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

VEXO_BENCH_MAIN()
