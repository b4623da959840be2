// Tests of qel::qdp::StormClient against the real broker (qel::qdp::Storm on its own reactor
// and a free loopback port): two clients meet through the broker; subscriptions, publications,
// multi-topic publications, topic entries, typed publishing, a refused token and a broker
// restart.
// Not built on this branch (the file name does not end in _test.cpp): the broker is not here.
// Rename it to qdp_storm_client_broker_test.cpp once the branch meets the broker.
#include <gtest/gtest.h>
#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qel/qdp_storm.h"
#include "qel/qel_counter.h"
#include "qel/qel_log.h"
#include "qel/qel_reactor.h"
#include "qel/qel_task.h"
#include "support/log_capture.h"
#include "support/storm_inbox.h"
#include "support/wait_for.h"

namespace {

using qel::Any;
using qel::Reactor;
using qel::SmartPtr;
using qel::qdp::Storm;
using qel::qdp::StormClient;
using vexo_test::LogCapture;
using vexo_test::waitFor;
using Bytes = std::vector<uint8_t>;

using Inbox = vexo_test::StormInbox;

// Objects of a counted class alive now.
long live(const char* name) {
  std::vector<qel::ObjectMonitor::object_stat> rows;
  qel::Singleton<qel::ObjectMonitor, qel::MutexNull>::instance()->get_objects(name, rows);
  return rows.empty() ? 0 : static_cast<long>(rows[0].created) - static_cast<long>(rows[0].destroyed);
}

class StormBrokerClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_reactor_ = new Reactor("storm-broker");
    ASSERT_EQ(broker_reactor_->start(false), 0);
    client_reactor_ = new Reactor("storm-clients");
    ASSERT_EQ(client_reactor_->start(false), 0);
    scheduler_ = new qel::Scheduler();
    ASSERT_EQ(scheduler_->active(2), 0);
    port_ = vexo_test::closedLoopbackPort();
    start_broker();
  }
  void TearDown() override {
    a_ = nullptr;
    b_ = nullptr;
    if (broker_) broker_->stop();
    broker_ = nullptr;
    // The broker's connections close on its reactor; a loop ended before they closed would keep
    // them, and the broker's core with them.
    EXPECT_TRUE(vexo_test::waitFor([] { return live("StormChild") == 0 && live("Storm::Pimpl") == 0; }))
        << live("StormChild") << " connections, " << live("Storm::Pimpl") << " broker cores";
    client_reactor_->stop();
    broker_reactor_->stop();
    // Joined here: a pool whose last reference went on one of its own workers could not join
    // that worker, which would then still run while the program ends.
    scheduler_->stop();
  }
  void start_broker() {
    broker_ = new Storm(broker_reactor_, scheduler_, 1, Any(0), nullptr, nullptr);
    ASSERT_EQ(broker_->listen("127.0.0.1", port_), 0);
  }
  SmartPtr<StormClient> client(const std::string& ident, const SmartPtr<Inbox>& inbox) {
    Inbox* in = inbox.get();
    SmartPtr<StormClient> c(new StormClient(client_reactor_, ident, "token", Any(static_cast<qel::Object*>(in)),
                                            &Inbox::on_publish, &Inbox::on_set,
                                            [in] { in->locked([in] { return ++in->registered; }); }, nullptr));
    EXPECT_GE(c->connect("127.0.0.1", port_), 0);
    return c;
  }

  SmartPtr<Reactor> broker_reactor_, client_reactor_;
  SmartPtr<qel::Scheduler> scheduler_;
  SmartPtr<Storm> broker_;
  uint16_t port_ = 0;
  SmartPtr<Inbox> ia_{new Inbox()}, ib_{new Inbox()};
  SmartPtr<StormClient> a_, b_;
};

TEST_F(StormBrokerClientTest, PublicationsMultiPublicationsAndEntriesReachAnotherClient) {
  qlg_setlevel(0);
  LogCapture logs;
  a_ = client("publisher", ia_);
  b_ = client("subscriber", ib_);
  EXPECT_EQ(b_->subscribe("feed", ib_->ack("feed")), 0);  // before registration: sent with it
  EXPECT_EQ(b_->subscribe("other", ib_->ack("other")), 0);
  ASSERT_TRUE(waitFor([&] { return ib_->locked([&] { return ib_->acks.size(); }) == 2; }));
  auto acks = ib_->locked([&] { return ib_->acks; });
  using AckSet = std::set<std::pair<std::string, int>>;
  EXPECT_EQ(AckSet(acks.begin(), acks.end()), (AckSet{{"feed", 0}, {"other", 0}}));
  ASSERT_TRUE(waitFor([&] { return a_->getClientId() != 0; }));
  const int64_t feed = b_->getTopicId("feed");
  const int64_t other = b_->getTopicId("other");
  ASSERT_NE(feed, 0);

  const uint8_t data[] = {1, 2, 3};
  EXPECT_EQ(a_->publish(feed, data, 3, 1), 0);
  EXPECT_EQ(a_->publish(std::vector<int64_t>{feed, other}, data, 2), 0);
  EXPECT_EQ(a_->set(feed, "entry", -1, 0, 0, data, 1), 0);
  ASSERT_TRUE(waitFor([&] { return ib_->locked([&] { return ib_->pubs.size() >= 2 && !ib_->sets.empty(); }); }));
  auto pubs = ib_->locked([&] { return ib_->pubs; });
  EXPECT_EQ(pubs[0].first, std::vector<int64_t>{feed});
  EXPECT_EQ(pubs[0].second, (Bytes{1, 2, 3}));
  EXPECT_EQ(ib_->locked([&] { return ib_->publishers; })[0], a_->getClientId());
  EXPECT_EQ(ib_->locked([&] { return ib_->sets[0]; }), (std::pair<std::string, Bytes>{"entry", Bytes{1}}));
  EXPECT_TRUE(logs.contains(" topic:feed size:3"));

  // Typed publishing: the values' tagged encodings back to back.
  EXPECT_EQ(a_->publishMessage(feed, int32_t{1}, std::string("v")), 0);
  EXPECT_EQ(a_->publishMessage(0, int32_t{1}), -1);
}

TEST_F(StormBrokerClientTest, UnsubscribeFlowsAndABrokerRestart) {
  b_ = client("subscriber", ib_);
  ASSERT_TRUE(waitFor([&] { return b_->getClientId() != 0; }));
  EXPECT_EQ(b_->subscribe("x", ib_->ack("x1")), 0);
  EXPECT_EQ(b_->subscribe("x", ib_->ack("x2")), 0);
  EXPECT_EQ(b_->subscribe("y", ib_->ack("y")), 0);
  EXPECT_EQ(b_->unsubscribe("y", ib_->ack("unsub-y")), 0);  // before its id arrived
  EXPECT_EQ(b_->unsubscribe("never", ib_->ack("never")), 0);
  ASSERT_TRUE(waitFor([&] { return ib_->locked([&] { return ib_->acks.size(); }) == 5; }));

  broker_->stop();
  broker_ = nullptr;
  ASSERT_TRUE(waitFor([&] { return b_->getClientId() == 0; }));
  start_broker();
  ASSERT_TRUE(waitFor([&] { return b_->getClientId() != 0 && b_->getTopicId("x") != 0; }, 20000));
  EXPECT_EQ(b_->getTopicId("y"), 0);
}

// A publisher's burst, made on its reactor thread in one go, to a topic with two subscribers:
// no publish is refused to the caller, each subscriber receives every one, and the broker, which
// holds the publisher back while its work is past its bound, refuses and drops nothing.
TEST_F(StormBrokerClientTest, ABurstOfPublishesReachesEverySubscriber) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const int kBurst = 20000;
#else
  const int kBurst = 100000;
#endif
  qlg_setlevel(1);
  LogCapture logs;
  SmartPtr<Inbox> ic(new Inbox());
  a_ = client("burst-publisher", ia_);
  b_ = client("burst-subscriber-1", ib_);
  SmartPtr<StormClient> c = client("burst-subscriber-2", ic);
  EXPECT_EQ(b_->subscribe("burst", ib_->ack("burst")), 0);
  EXPECT_EQ(c->subscribe("burst", ic->ack("burst")), 0);
  ASSERT_TRUE(waitFor([&] {
    return ib_->locked([&] { return ib_->acks.size(); }) == 1 && ic->locked([&] { return ic->acks.size(); }) == 1;
  }));
  ASSERT_TRUE(waitFor([&] { return a_->getClientId() != 0; }));
  const int64_t topic = b_->getTopicId("burst");
  ASSERT_NE(topic, 0);

  int refused = 0;
  ASSERT_EQ(client_reactor_->delegate(true, "burst", [&] {
    for (int i = 0; i < kBurst; ++i) {
      if (a_->publish(topic, &i, sizeof i, 0) < 0) ++refused;
    }
  }), 0);
  EXPECT_EQ(refused, 0);
  for (Inbox* in : {ib_.get(), ic.get()}) {
    EXPECT_TRUE(waitFor([&] { return in->locked([&] { return in->pubs.size(); }) == static_cast<size_t>(kBurst); },
                        300000))
        << in->locked([&] { return in->pubs.size(); }) << " of " << kBurst;
  }
  EXPECT_EQ(logs.count("[F]"), 0u);
  EXPECT_FALSE(logs.contains("answer dropped"));
  c = nullptr;
}

TEST_F(StormBrokerClientTest, ARefusedTokenNeverRegisters) {
  LogCapture logs;
  broker_->set_token("right");
  b_ = client("intruder", ib_);  // sends "token"
  ASSERT_TRUE(waitFor([&] { return logs.contains("clientident:intruder registration refused:-1"); }));
  EXPECT_EQ(b_->getClientId(), 0);
  EXPECT_EQ(ib_->locked([&] { return ib_->registered; }), 0);
  EXPECT_EQ(b_->publish(1, "x", 1, 0), -1);
}

}  // namespace
