// Name resolution through a reactor's DNS cache. Only "localhost", "127.0.0.1" and "::1" are
// looked up; failures come from names refused before any query.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel/qel_log.h"
#include "qel/qel_process.h"
#include "qel/qel_reactor.h"
#include "qel/qel_time.h"
#include "qel/qel_tss.h"
#include "support/log_capture.h"

namespace {

using qel::Reactor;
using qel::SmartPtr;

// A limit for waits that end as soon as their condition holds, so its length costs time just in a
// failing test.
const auto kBound = std::chrono::seconds(20);

struct Answer {
  int status;
  int family;
  std::string text;
  long tid;
  std::string who;
};

// Collects the answers of every requester of a test, in the order they arrive.
class Answers {
 public:
  // Called from on_resolved on the reactor thread while the test waits on its own, hence the lock
  // and the wake-up.
  void add(Answer a) {
    std::lock_guard<std::mutex> lk(m_);
    answers_.push_back(std::move(a));
    cv_.notify_all();
  }
  // Answers that came before the call count too, as the condition is checked before sleeping.
  // False means the time ran out with fewer than n.
  bool wait_for_count(size_t n) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, kBound, [&] { return answers_.size() >= n; });
  }
  // Returns a copy, so a test can walk through it while further answers arrive.
  std::vector<Answer> all() {
    std::lock_guard<std::mutex> lk(m_);
    return answers_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
};

// Turns its one answer into an Answer with the thread it came on. The list is not owned and must
// outlive any look-up still pending.
class Requester : public qel::DnsResolve {
 public:
  Requester(const SmartPtr<Reactor>& r, const std::string& host, const std::string& who, Answers* answers)
      : DnsResolve(r, host), who_(who), answers_(answers) {}
  void on_resolved(int status, const _qel_sockaddr_t& addr) override {
    // Stays empty for a family that is neither IPv4 nor IPv6, as with a failed look-up, whose
    // family is 0.
    char text[INET6_ADDRSTRLEN] = "";
    if (addr.sa.sa_family == AF_INET) inet_ntop(AF_INET, &addr.sin.sin_addr, text, sizeof(text));
    if (addr.sa.sa_family == AF_INET6) inet_ntop(AF_INET6, &addr.sin6.sin6_addr, text, sizeof(text));
    answers_->add({status, addr.sa.sa_family, text, qel_thread_id(), who_});
  }

 private:
  std::string who_;
  Answers* answers_;
};

class DnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qlg_setlevel(0);
    reactor_ = new Reactor("dns");
    ASSERT_EQ(reactor_->start(false), 0);
    ASSERT_EQ(reactor_->delegate(true, "tid", [this] { reactor_tid_ = qel_thread_id(); }), 0);
  }
  // Must come before the members go: answers_ is declared after reactor_ and so destroyed first,
  // and a late answer would write to a list that no longer exists.
  void TearDown() override { reactor_->stop(); }
  SmartPtr<Requester> requester(const std::string& host, const std::string& who) {
    return SmartPtr<Requester>(new Requester(reactor_, host, who, &answers_));
  }
  // Resolves on the reactor thread; tells whether the answer came before dns_resolve returned.
  bool resolve_now(const std::string& host, const std::string& who, int* ret = nullptr) {
    // Counts answers without looking at whose they are, so a test waits for earlier requests
    // before calling this; one arriving in between would pass for an immediate answer.
    size_t before = answers_.all().size();
    bool at_once = false;
    EXPECT_EQ(reactor_->delegate(true, "resolve", [&] {
      // The requester has no holder left here once the statement ends, so a later answer depends
      // on the pending look-up keeping it alive.
      int r = requester(host, who)->start_resolve();
      if (ret) *ret = r;
      at_once = answers_.all().size() > before;
    }), 0);
    return at_once;
  }

  SmartPtr<Reactor> reactor_;
  Answers answers_;
  long reactor_tid_ = 0;
};

TEST_F(DnsTest, ConcurrentRequestsShareOneLookUpAndAreAnsweredInArrivalOrder) {
  EXPECT_EQ(reactor_->getDnsCacheTTL(), 60u);
  // Both requests are made in one task, so the loop cannot finish the first look-up between them.
  // The second therefore finds it under way, and neither has an answer yet when the task ends.
  ASSERT_EQ(reactor_->delegate(true, "two", [&] {
    EXPECT_EQ(requester("localhost", "first")->start_resolve(), 0);
    EXPECT_EQ(requester("localhost", "second")->start_resolve(), 0);
    EXPECT_TRUE(answers_.all().empty());
  }), 0);
  ASSERT_TRUE(answers_.wait_for_count(2));
  auto all = answers_.all();
  EXPECT_EQ(all[0].who, "first");
  EXPECT_EQ(all[1].who, "second");
  for (const auto& a : all) {
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.family, AF_INET);
    EXPECT_EQ(a.text, "127.0.0.1");
    EXPECT_EQ(a.tid, reactor_tid_);
  }
  // A fresh entry answers at once and starts nothing.
  EXPECT_TRUE(resolve_now("localhost", "cached"));
  EXPECT_EQ(answers_.all().back().text, "127.0.0.1");
}

TEST_F(DnsTest, HostWithAColonIsResolvedAsIpv6Only) {
  struct Case {
    const char* host;
    int family;
    const char* text;
  };
  const Case cases[] = {{"::1", AF_INET6, "::1"}, {"127.0.0.1", AF_INET, "127.0.0.1"}};
  size_t n = 0;
  for (const Case& c : cases) {
    // Called from the test's thread, yet the answer must come on the reactor's. The temporary
    // Requester holder lasts until the whole call ends, so the raw pointer is valid while the
    // second holder is made from it.
    EXPECT_EQ(reactor_->dns_resolve(c.host, SmartPtr<qel::DnsResolve>(requester(c.host, c.host).get())), 0);
    // Waiting for each answer before the next request makes back() the answer to this host.
    ASSERT_TRUE(answers_.wait_for_count(++n)) << c.host;
    Answer a = answers_.all().back();
    EXPECT_EQ(a.status, 0) << c.host;
    EXPECT_EQ(a.family, c.family) << c.host;
    EXPECT_EQ(a.text, c.text) << c.host;
    EXPECT_EQ(a.tid, reactor_tid_);
  }
}

TEST_F(DnsTest, WithoutTimeToLiveEveryRequestWaitsForALookUp) {
  reactor_->setDnsCacheTTL(0);
  EXPECT_FALSE(resolve_now("localhost", "one"));
  // Without this wait the second request could join the first look-up instead of showing that a
  // finished one is not reused.
  ASSERT_TRUE(answers_.wait_for_count(1));
  EXPECT_FALSE(resolve_now("localhost", "two"));
  ASSERT_TRUE(answers_.wait_for_count(2));
  EXPECT_EQ(answers_.all()[1].status, 0);
}

TEST_F(DnsTest, StaleEntryAnswersAtOnceAndRefreshesForLaterWaiters) {
  reactor_->setDnsCacheTTL(1);
  EXPECT_FALSE(resolve_now("localhost", "first"));
  ASSERT_TRUE(answers_.wait_for_count(1));
  // Two whole seconds on the 16-bit second clock make the entry stale.
  uint64_t stamp = qel_tick() / 1000;
  auto deadline = std::chrono::steady_clock::now() + kBound;
  // A difference of one second may be a few milliseconds old: stored at 10.999, an entry looks one
  // second old at 11.000. The stamp is taken after the answer, so reaching stamp + 2 puts the
  // entry at least two seconds back, past the time to live of 1.
  while (qel_tick() / 1000 < stamp + 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(resolve_now("localhost", "stale"));  // answered from the cache, refresh started
  // The refresh may have finished by now, and its fresh entry would answer at once. With a time to
  // live of 0 the next request has to wait in either case.
  reactor_->setDnsCacheTTL(0);
  EXPECT_FALSE(resolve_now("localhost", "waiter"));  // joins the refresh (or a look-up of its own)
  ASSERT_TRUE(answers_.wait_for_count(3));
  auto all = answers_.all();
  // Exactly three: the refresh must not answer "stale" a second time.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].who, "stale");
  EXPECT_EQ(all[2].who, "waiter");
  EXPECT_EQ(all[2].status, 0);
}

// A name refused before any query: the look-up cannot start, and both the caller and the
// waiters get libuv's own code.
TEST_F(DnsTest, LookUpThatCannotStartHandsItsWaitersTheLibuvCode) {
  vexo_test::LogCapture cap;
  // Longer than the 255 octets DNS allows for a name, so no query is sent.
  std::string too_long(300, 'a');
  int ret = 0;
  EXPECT_TRUE(resolve_now(too_long, "refused", &ret));
  EXPECT_LT(ret, 0);
  // The caller must get the specific code rather than a general -1, and the waiter's status below
  // must be the same one.
  EXPECT_NE(ret, -1);
  auto all = answers_.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].status, ret);
  EXPECT_EQ(all[0].family, 0);
  EXPECT_EQ(cap.count("{dns_resolve}\tuv_getaddrinfo|" + std::to_string(ret) + "|"), 1u);
  EXPECT_EQ(cap.count("{resolve_cb}\tdns resolve failed " + too_long + ":" + std::to_string(ret) + "\n"), 1u);
}

TEST_F(DnsTest, ClearingFromAnotherThreadEmptiesTheCache) {
  EXPECT_FALSE(resolve_now("localhost", "first"));
  ASSERT_TRUE(answers_.wait_for_count(1));
  EXPECT_TRUE(resolve_now("localhost", "cached"));
  EXPECT_EQ(reactor_->clearDnsCache(), 0);
  // The entry was seconds old at most, far within the default 60, so the clearing alone explains
  // why this request has to wait.
  EXPECT_FALSE(resolve_now("localhost", "after clear"));
  ASSERT_TRUE(answers_.wait_for_count(3));
  EXPECT_EQ(answers_.all()[2].status, 0);
}

TEST_F(DnsTest, RequestsFromManyThreadsAreAllAnsweredOnTheReactor) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Four threads with ten requests each, alternating between "::1" and "localhost", make the
      // 40 answers awaited below. Their order across threads is not fixed, so just status and
      // thread are checked.
      for (int i = 0; i < 10; ++i)
        EXPECT_EQ(requester(i % 2 ? "localhost" : "::1", "t" + std::to_string(t))->start_resolve(), 0);
      qel::Tss::releaseGlobal();
    });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(answers_.wait_for_count(40));
  for (const auto& a : answers_.all()) {
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.tid, reactor_tid_);
  }
}

}  // namespace
