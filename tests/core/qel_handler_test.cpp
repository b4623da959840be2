// Signal watchers on a reactor: delivery on the reactor thread, refusals and the handle's life.
#include "qel/qel_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "qel/qel_log.h"
#include "qel/qel_process.h"
#include "support/log_capture.h"

namespace {

using qel::Reactor;
using qel::SmartPtr;
using qel::Signal;

// Raises real signals in the process and checks how a watcher on a reactor reports them, refuses
// to start and is destroyed. The fixture runs one reactor; tests build and close their watchers in
// tasks handed to it, while the test thread waits on recorded arrivals or polls a flag set by the
// watcher's destructor. Both waits give up after this bound, so a lost signal or a leaked
// reference fails the test instead of hanging it.
const auto kBound = std::chrono::seconds(20);

class Arrivals {
 public:
  void add(int signum) {
    std::lock_guard<std::mutex> lk(m_);
    signums_.push_back(signum);
    tids_.push_back(qel_thread_id());
    cv_.notify_all();
  }
  // Also returns true at once when the arrivals came before the call; false means the bound ran
  // out.
  bool wait_for_count(size_t n) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, kBound, [&] { return signums_.size() >= n; });
  }
  std::vector<int> signums() {
    std::lock_guard<std::mutex> lk(m_);
    return signums_;
  }
  std::vector<long> tids() {
    std::lock_guard<std::mutex> lk(m_);
    return tids_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<int> signums_;
  std::vector<long> tids_;
};

class Watched : public Signal {
 public:
  Watched(const SmartPtr<Reactor>& r, int signum, std::function<void(int)> cb, std::atomic<bool>* gone)
      : Signal(r, signum, std::move(cb)), gone_(gone) {}
  ~Watched() override { *gone_ = true; }

 private:
  std::atomic<bool>* gone_;
};

class SignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qlg_setlevel(0);
    reactor_ = new Reactor("signals");
    ASSERT_EQ(reactor_->start(false), 0);
    // Tests read reactor_tid_ without a lock, which relies on a waited delegate having run the
    // task by the time it returns.
    ASSERT_EQ(reactor_->delegate(true, "tid", [this] { reactor_tid_ = qel_thread_id(); }), 0);
  }
  void TearDown() override { reactor_->stop(); }
  // Close callbacks run later in the loop's turn than the task that closed the handle.
  template <class P>
  bool eventually(P pred) {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!pred() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Asked once more, so a condition met during the last sleep still counts.
    return pred();
  }
  template <class F>
  void on_reactor(F f) {
    ASSERT_EQ(reactor_->delegate(true, "test", f), 0);
  }

  SmartPtr<Reactor> reactor_;
  long reactor_tid_ = 0;
};

TEST_F(SignalTest, EachArrivalCallsTheCallbackOnTheReactorThread) {
  Arrivals arrivals;
  std::atomic<bool> gone{false};
  Signal* raw = nullptr;
  on_reactor([&] {
    SmartPtr<Signal> s(new Watched(reactor_, SIGUSR1, [&](int n) { arrivals.add(n); }, &gone));
    EXPECT_EQ(s->start(), 0);
    raw = s.get();  // the open handle keeps it alive once the owner has let go
  });
  EXPECT_FALSE(gone);
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  ASSERT_TRUE(arrivals.wait_for_count(1));
  // Sent only after the first was seen: standard signals do not queue, so two pending SIGUSR1
  // could merge into one arrival.
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  ASSERT_TRUE(arrivals.wait_for_count(2));
  EXPECT_EQ(arrivals.signums(), std::vector<int>({SIGUSR1, SIGUSR1}));
  for (long tid : arrivals.tids()) EXPECT_EQ(tid, reactor_tid_);
  on_reactor([&] {
    // raw stays usable for the rest of this task, since the handle's reference is dropped only by
    // the later close callback.
    raw->close();
    EXPECT_EQ(raw->start(), -1);  // closing
    raw->close();                 // nothing more to do
  });
  EXPECT_TRUE(eventually([&] { return gone.load(); }));
}

TEST_F(SignalTest, StartThatLibuvRefusesIsLoggedAndClosesTheHandle) {
  vexo_test::LogCapture cap;
  std::atomic<bool> gone{false};
  on_reactor([&] {
    SmartPtr<Signal> s(new Watched(reactor_, 0, [](int) {}, &gone));
    // Signal number 0 cannot be watched, so libuv answers UV_EINVAL, -22 on Linux. The failed
    // start also closes the handle, hence -1 from the second start and a destroyed object without
    // any close here.
    EXPECT_EQ(s->start(), -22);
    EXPECT_EQ(s->start(), -1);
  });
  EXPECT_TRUE(eventually([&] { return gone.load(); }));
  EXPECT_EQ(cap.count("{start}\tuv_signal_start (0) failed: -22\n"), 1u);
  EXPECT_EQ(cap.count("[E]"), 1u);
}

TEST_F(SignalTest, OwnerKeepsAnUnstartedSignalOnlyUntilItsHandleCloses) {
  std::atomic<bool> gone{false};
  SmartPtr<Signal> s;
  on_reactor([&] { s = new Watched(reactor_, SIGUSR2, [](int) {}, &gone); });
  EXPECT_EQ(s->__get_ref_count(), 2);  // the owner and the open handle
  on_reactor([&] { s->close(); });
  // The count falls from 2 to 1 when the close lets go of the handle's reference; the owner's
  // alone keeps the object alive.
  EXPECT_TRUE(eventually([&] { return s->__get_ref_count() == 1; }));
  EXPECT_FALSE(gone);
  on_reactor([&] { EXPECT_EQ(s->start(), -1); });  // closed
  s = nullptr;
  EXPECT_TRUE(gone);
}

}  // namespace
