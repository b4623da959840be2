/*
 * Follows thread objects through start, join, release and destruction, using the hooks of small
 * subclasses. The hooks of TestThread write to a Probe under its mutex, and the tests either join
 * first and read it plainly or wait on its condition variable. Clearing the release flag before
 * the start holds the body, which lets a test act on a thread known to be running. The last tests
 * let an exception leave the body and check the log line in a child process.
 */
#include "qel/qel_thread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>

#include "qel/qel_log.h"
#include "qel/qel_process.h"
#include "qel/qel_smartptr.h"
#include "support/log_capture.h"

namespace {

// Records what the hooks saw; destruction is reported through a flag the test waits on.
struct Probe {
  std::mutex m;
  std::condition_variable cv;
  bool body_ran = false;
  bool terminated = false;
  bool destroyed = false;
  long body_tid = 0;
  unsigned long id_seen_in_body = 0;
  bool release = true;  // the body waits until this is true

  template <class P>
  bool wait_for(P pred) {
    // The predicate runs with the mutex held, so it may read the fields directly. After ten
    // seconds the result is false, which turns a missing event into a failed assertion instead of
    // a hang.
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, std::chrono::seconds(10), pred);
  }
};

// The destructor reports through the probe as well, so a test can observe when the last reference
// went without touching the object.
class TestThread : public qel::Thread {
 public:
  TestThread(const char* name, Probe* probe) : qel::Thread(name), probe_(probe) {}
  ~TestThread() override {
    std::lock_guard<std::mutex> lk(probe_->m);
    probe_->destroyed = true;
    // Notifying under the lock matters: a waiter cannot return, and let the probe leave the stack,
    // until this thread has released the mutex.
    probe_->cv.notify_all();
  }
  void onThreadStart() override {
    std::unique_lock<std::mutex> lk(probe_->m);
    probe_->body_ran = true;
    probe_->body_tid = qel_thread_id();
    probe_->id_seen_in_body = getThreadId();
    probe_->cv.notify_all();
    // Waiting gives up the mutex, so the test can lock it to set the flag. With the default of
    // true the wait returns at once.
    probe_->cv.wait(lk, [this] { return probe_->release; });
  }
  void onThreadTerminate() override {
    std::lock_guard<std::mutex> lk(probe_->m);
    probe_->terminated = true;
  }

 private:
  // Not owned. The destructor still writes through it, so the tests declare the probe ahead of the
  // smart pointer, which makes it outlive the thread object.
  Probe* probe_;
};

class ThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { qlg_setlevel(0); }
};

TEST_F(ThreadTest, SpawnedThreadLogsStartAndEndRunsBothHooksAndJoinsOnce) {
  Probe probe;
  vexo_test::LogCapture cap;
  qel::SmartPtr<TestThread> t(new TestThread("worker-x", &probe));
  EXPECT_EQ(t->getThreadId(), 0u);
  EXPECT_STREQ(t->getName(), "worker-x");
  ASSERT_EQ(t->startThread(false), 0);
  EXPECT_EQ(t->startThread(false), 0);  // already started: nothing new
  EXPECT_EQ(t->joinThread(), 0);
  EXPECT_EQ(t->joinThread(), 0);  // nothing left to join
  // The join has returned, so the hooks are finished and the probe can be read without its mutex.
  EXPECT_TRUE(probe.body_ran);
  EXPECT_TRUE(probe.terminated);
  EXPECT_EQ(probe.id_seen_in_body, static_cast<unsigned long>(probe.body_tid));
  EXPECT_EQ(t->getThreadId(), static_cast<unsigned long>(probe.body_tid));
  EXPECT_NE(probe.body_tid, qel_thread_id());
  // The bars around the id in the patterns below keep a thread id such as 12 from matching inside
  // 123.
  std::string tid = std::to_string(probe.body_tid);
  EXPECT_EQ(cap.count("{_qelThreadStartHook}\tThread.start|worker-x|" + tid + "|"), 1u);
  EXPECT_EQ(cap.count("[I]"), 1u);
  EXPECT_EQ(cap.count("{_qelThreadStartHook}\tThread.end|" + tid + "|"), 1u);
  EXPECT_FALSE(probe.destroyed);
  // After the join this is the last reference, so the destructor runs here and its flag and log
  // line can be checked right away.
  t = nullptr;
  EXPECT_TRUE(probe.destroyed);
  EXPECT_EQ(cap.count("{~Thread}\t~qel::Thread|" + tid + "|"), 1u);
}

TEST_F(ThreadTest, InPlaceStartRunsOnlyTheBodyOnTheCaller) {
  Probe probe;
  vexo_test::LogCapture cap;
  qel::SmartPtr<TestThread> t(new TestThread("inplace", &probe));
  // The body runs inside this call, so release must be true here: with false the caller would
  // block in its own wait with no one to wake it.
  ASSERT_EQ(t->startThread(true), 0);
  EXPECT_TRUE(probe.body_ran);
  EXPECT_FALSE(probe.terminated);
  EXPECT_EQ(probe.body_tid, qel_thread_id());
  EXPECT_EQ(t->getThreadId(), static_cast<unsigned long>(qel_thread_id()));
  EXPECT_EQ(t->startThread(true), 0);
  EXPECT_EQ(t->startThread(false), 0);  // started counts for both kinds
  EXPECT_EQ(t->joinThread(), 0);
  EXPECT_EQ(cap.count("Thread.start"), 0u);
  EXPECT_EQ(cap.count("Thread.end"), 0u);
}

TEST_F(ThreadTest, NeverStartedThreadHasNothingToJoin) {
  Probe probe;
  qel::SmartPtr<TestThread> t(new TestThread("idle", &probe));
  EXPECT_EQ(t->joinThread(), 0);
  EXPECT_EQ(t->getThreadId(), 0u);
  EXPECT_EQ(t->setThreadPriority(qel::Thread::THREAD_PRIORITY_LOWEST), -1);
}

TEST_F(ThreadTest, ObjectsCompareByIdentityNotThreadId) {
  Probe probe;
  qel::SmartPtr<TestThread> a(new TestThread("a", &probe));
  // Same name and, as neither is started, the same id of 0, so a comparison by either would call
  // them equal.
  qel::SmartPtr<TestThread> b(new TestThread("a", &probe));
  EXPECT_TRUE(*a == *a);
  EXPECT_FALSE(*a == *b);
  EXPECT_TRUE(*a != *b);
  // The order itself is unspecified; what counts is that exactly one of the two directions holds.
  EXPECT_NE(*a < *b, *b < *a);
}

TEST_F(ThreadTest, ThreadWhoseOwnerLetGoRunsToItsEndAndDestroysItself) {
  Probe probe;
  // Set before the thread exists, so no lock is needed. It keeps the body waiting while the
  // owner's pointer goes out of scope.
  probe.release = false;
  long destroyer_tid = 0;
  {
    qel::SmartPtr<TestThread> t(new TestThread("orphan", &probe));
    ASSERT_EQ(t->startThread(false), 0);
    ASSERT_TRUE(probe.wait_for([&] { return probe.body_ran; }));
  }
  EXPECT_FALSE(probe.destroyed);
  {
    std::lock_guard<std::mutex> lk(probe.m);
    probe.release = true;
    probe.cv.notify_all();
  }
  // With the pointer gone there is nothing to join, so the flag set by the destructor marks the
  // end.
  ASSERT_TRUE(probe.wait_for([&] { return probe.destroyed; }));
  destroyer_tid = probe.body_tid;
  EXPECT_TRUE(probe.terminated);
  EXPECT_NE(destroyer_tid, qel_thread_id());
}

TEST_F(ThreadTest, LoweringThePriorityOfASpawnedThreadChangesItsNiceValue) {
  Probe probe;
  probe.release = false;
  qel::SmartPtr<TestThread> t(new TestThread("nice", &probe));
  ASSERT_EQ(t->startThread(false), 0);
  ASSERT_TRUE(probe.wait_for([&] { return probe.body_ran; }));
  EXPECT_EQ(t->setThreadPriority(qel::Thread::THREAD_PRIORITY_LOWEST), 0);
  errno = 0;
  // On Linux the nice value belongs to a single thread, so its id can be queried here. The held
  // body keeps that thread alive for the lookup.
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(t->getThreadId())), 4);
  // A refused level gives a negative errno value, unlike the plain -1 for a thread that was never
  // started.
  EXPECT_EQ(t->setThreadPriority(static_cast<qel::Thread::_THREAD_PRIORITY>(3)), -EINVAL);
  {
    std::lock_guard<std::mutex> lk(probe.m);
    probe.release = true;
    probe.cv.notify_all();
  }
  EXPECT_EQ(t->joinThread(), 0);
}

class ThrowingThread : public qel::Thread {
 public:
  explicit ThrowingThread(bool standard) : qel::Thread("thrower"), standard_(standard) {}
  void onThreadStart() override {
    if (standard_) throw std::runtime_error("body broke");
    // An int has no what(), so this takes the path that logs a fixed text in place of a message.
    throw 42;
  }
  void onThreadTerminate() override {}

 private:
  bool standard_;
};

// The death-test child has no log file: its captured lines go to stderr when it terminates.
vexo_test::LogCapture* child_capture;

void start_and_join_thrower(bool standard) {
  child_capture = new vexo_test::LogCapture;
  // A terminate handler is a plain function pointer, so the lambda cannot capture and reaches the
  // log through the global. It must not return, hence the abort.
  std::set_terminate([] {
    for (const std::string& line : child_capture->lines()) fputs(line.c_str(), stderr);
    abort();
  });
  qel::SmartPtr<ThrowingThread> t(new ThrowingThread(standard));
  t->startThread(false);
  // Keeps the calling thread here until the throwing one has ended the process.
  t->joinThread();
}

TEST_F(ThreadTest, ExceptionEscapingTheBodyEndsTheProcessAfterItsLine) {
  // This style runs the child by executing the test program afresh, which suits a statement that
  // starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against the child's stderr, where the handler has printed the captured
  // lines. Braces are regex operators and need the escapes.
  EXPECT_DEATH(start_and_join_thrower(true), "\\{_qelThreadStartHook\\}\tThread.end exception: body broke");
  EXPECT_DEATH(start_and_join_thrower(false), "\\{_qelThreadStartHook\\}\tThread.end exception: Unknow");
}

}  // namespace
