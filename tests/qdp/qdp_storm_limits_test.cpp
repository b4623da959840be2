// Tests of the Storm broker's limits: a publish by name or a set whose rebuilt packet would be
// longer than a subscriber's stream takes is refused (0x8101000D) before anything is stored,
// called back or sent, while one that fits reaches a StormClient subscriber; and Storm::stop
// from another thread stops the broker even when its reactor's task queue is full, and returns
// at once when no reactor runs; in every order of stopping and letting go of a broker, its reactor
// and its scheduler, nothing of the broker is left and its port is free. The broker runs in-process on its own reactor thread; the large
// requests come from a raw loopback client, the subscriber is the library's StormClient.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "libqel/qdp/qdp_storm_server.h"
#include "libqel/qdp/qdp_storm_timing.h"
#include "qel/qdp_storm.h"
#include "qel/qdp_stream.h"
#include "qel/qel_log.h"
#include "qel/qel_reactor.h"
#include "qel/qel_time.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/storm_orders.h"
#include "support/storm_wire.h"
#include "support/wait_for.h"

namespace {

using qel::Any;
using qel::Reactor;
using qel::SmartPtr;
using qel::qdp::qdp_stream;
using qel::qdp::Storm;
using qel::qdp::StormClient;
using qel::qdp::StormQueue;
using vexo_test::kShardId;
using vexo_test::live;
using vexo_test::packet;
using vexo_test::Packet;
using vexo_test::waitFor;
using vexo_test::Wire;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

const int kOverflow = static_cast<int>(0x8101000Du);
// The largest packet a subscriber's stream takes.
const size_t kLargest = qel::qdp::QDP_HEADLEN + qdp_stream::DEFAULT_MAX_BODY;

long ms_since(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

template <class T>
size_t packet_length(const T& rec) {
  const int body = qel::qdp::qds_pack(nullptr, 0, rec, static_cast<qel::qdp::qds_context_t*>(nullptr), true);
  EXPECT_GE(body, 0);
  return qel::qdp::QDP_HEADLEN + static_cast<size_t>(body);
}

// Sizes data (a member of rec) so that rec's body has exactly body bytes; its last byte is 0x5A,
// the others 'x'.
template <class T>
void size_body(T& rec, Bytes& data, size_t body) {
  size_t n = body;
  for (int i = 0; i < 8; ++i) {
    data.assign(n, 'x');
    const size_t have = packet_length(rec) - qel::qdp::QDP_HEADLEN;
    if (have == body) break;
    n = n + body - have;
  }
  data.back() = 0x5A;
  ASSERT_EQ(packet_length(rec) - qel::qdp::QDP_HEADLEN, body);
}

// What the broker's callbacks saw; any thread.
struct BrokerCalls : public qel::Object {
  std::atomic<int> publishes{0};
  std::atomic<int> sets{0};
  static int on_publish(const Any& ctx, int, const int64_t*, int64_t, const uint8_t*, uint32_t) {
    ++dynamic_cast<BrokerCalls*>(ctx.object())->publishes;
    return 0;
  }
  static int on_set(const Any& ctx, int64_t, const std::string&, int64_t, int64_t, int64_t, int64_t, const Bytes&) {
    ++dynamic_cast<BrokerCalls*>(ctx.object())->sets;
    return 0;
  }
};

// What the subscriber received: kind, topic, version (sets), length and last byte of the data.
struct Received {
  char kind;
  int64_t topic;
  int64_t version;
  int64_t owner;
  size_t length;
  int last;
};

struct Inbox : public qel::Object {
  std::mutex m;
  std::vector<Received> got;
  int closed = 0;
  static int on_publish(const Any& ctx, int count, const int64_t* topics, int64_t publisher, const uint8_t* data,
                        uint32_t length) {
    Inbox* in = dynamic_cast<Inbox*>(ctx.object());
    std::lock_guard<std::mutex> lk(in->m);
    in->got.push_back({'p', count ? topics[0] : 0, 0, publisher, length, length ? data[length - 1] : -1});
    return 0;
  }
  static int on_set(const Any& ctx, int64_t topic, const std::string&, int64_t version, int64_t, int64_t owner,
                    int64_t, const Bytes& data) {
    Inbox* in = dynamic_cast<Inbox*>(ctx.object());
    std::lock_guard<std::mutex> lk(in->m);
    in->got.push_back({'s', topic, version, owner, data.size(), data.empty() ? -1 : data.back()});
    return 0;
  }
  std::vector<Received> take() {
    std::lock_guard<std::mutex> lk(m);
    std::vector<Received> out;
    out.swap(got);
    return out;
  }
  size_t size() {
    std::lock_guard<std::mutex> lk(m);
    return got.size();
  }
  int closes() {
    std::lock_guard<std::mutex> lk(m);
    return closed;
  }
};

// The broker of StormBrokerTest, with callbacks, and a StormClient subscriber on a reactor of
// its own.
class StormLimitsTest : public vexo_test::StormBrokerTest {
 protected:
  void SetUp() override {
    StormBrokerTest::SetUp();
    if (HasFatalFailure()) return;
    qlg_setlevel(3);  // the broker's level-4 lines, without the traces of 64 MiB transfers
    // Building a 64 MiB request takes the raw publisher, which beats only around its requests,
    // more than the 6 s the broker lets a client be silent on a loaded machine under a sanitizer;
    // silence is not what this test looks at.
    qel::qdp::storm_timing().silence_msec = 60000;
    storm_->stop();
    drain_shards();
    storm_ = new Storm(reactor_, sched_, kShardId, Any(static_cast<qel::Object*>(calls_.get())),
                       &BrokerCalls::on_publish, &BrokerCalls::on_set);
    port_ = vexo_test::closedLoopbackPort();
    ASSERT_GE(storm_->listen("127.0.0.1", port_), 0);
    client_reactor_ = new Reactor("storm-subscriber");
    ASSERT_EQ(client_reactor_->start(false), 0);
  }
  void TearDown() override {
    // What the broker said, for a failure's cause.
    if (HasFailure()) {
      for (const std::string& line : log_.lines()) std::cerr << line;
    }
    sub_ = nullptr;  // stops the client
    if (client_reactor_) client_reactor_->stop();
    StormBrokerTest::TearDown();
    qel::qdp::storm_timing().silence_msec = qel::qdp::STORM_STREAM_TIMEOUT_MSEC;
  }
  void subscribe(const std::string& name) {
    Inbox* in = inbox_.get();
    sub_ = new StormClient(client_reactor_, "limits-subscriber", "", Any(static_cast<qel::Object*>(in)),
                           &Inbox::on_publish, &Inbox::on_set, nullptr, [in] {
                             std::lock_guard<std::mutex> lk(in->m);
                             ++in->closed;
                           });
    ASSERT_GE(sub_->connect("127.0.0.1", port_), 0);
    ASSERT_EQ(sub_->subscribe(name), 0);
    ASSERT_TRUE(waitFor([&] { return sub_->getTopicId(name) != 0; }));
  }
  // The publisher's requests and the broker's answers: (result, topic). The raw publisher beats
  // while it waits (each packet is built before the beat that precedes it), so that the broker,
  // which closes a connection silent for 6 s, keeps it however slow a 64 MiB turn is.
  std::pair<int, int64_t> publish_by_name(const qdp_storm::MSG_PUBLISHTOPIC_REQ& req, uint32_t seq) {
    const std::string bytes = packet(req, seq);
    beat();
    EXPECT_TRUE(w_->send(bytes));
    Packet got = answer(qdp_storm::MSG_PUBLISHTOPIC_RES_ID);
    EXPECT_EQ(got.head.msgseq, seq);
    qdp_storm::MSG_PUBLISH_RES res;
    EXPECT_GE(qel::qdp::qds_unpack_multi(reinterpret_cast<const uint8_t*>(got.bytes.data()) + 10,
                                         static_cast<int>(got.bytes.size() - 10), nullptr, true, res),
              0);
    return {res.ie_result, res.ie_topic};
  }
  std::pair<int, int64_t> set(const qdp_storm::MSG_SET_REQ& req, uint32_t seq) {
    const std::string bytes = packet(req, seq);
    beat();
    EXPECT_TRUE(w_->send(bytes));
    Packet got = answer(0x1009);
    EXPECT_EQ(got.head.msgseq, seq);
    auto res = got.as<qdp_storm::MSG_SET_RES>();
    return {res.ie_result, res.ie_topic};
  }
  Packet answer(uint16_t msgid) {
    Packet got;
    for (int i = 0; i < 120; ++i) {
      if (w_->read_id(msgid, &got, 1000)) return got;
      if (w_->eof()) break;
      beat();
    }
    ADD_FAILURE() << "no answer 0x" << std::hex << msgid;
    return got;
  }
  void beat() {
    qdp_storm::MSG_HEARTBEAT_REQ hb;
    hb.ie_clientid = pub_;
    EXPECT_TRUE(w_->send(packet(hb, 0)));
  }
  // waitFor, beating about once a second.
  bool waitBeating(const std::function<bool()>& pred, int timeout_ms) {
    Clock::time_point last = Clock::now();
    return waitFor(
        [&] {
          if (ms_since(last) >= 1000) {
            beat();
            last = Clock::now();
          }
          return pred();
        },
        timeout_ms);
  }
  // The value stored under name in topic: (version, data length); (0, 0) when none.
  std::pair<int64_t, size_t> stored(int64_t topic, const std::string& name) {
    std::pair<int64_t, size_t> out{0, 0};
    SmartPtr<StormQueue> shard(core()->shard(StormQueue::getQueueIdxFromTopic(topic)));
    shard->delegate(true, "peek", [&] {
      SmartPtr<StormQueue::TopicContext> t = shard->getTopicContext(static_cast<uint64_t>(topic));
      if (!t) return;
      auto it = t->values_.find(name);
      if (it != t->values_.end()) out = {it->second.ie_version, it->second.ie_data.size()};
    });
    return out;
  }

  SmartPtr<BrokerCalls> calls_{new BrokerCalls()};
  SmartPtr<Inbox> inbox_{new Inbox()};
  SmartPtr<Reactor> client_reactor_;
  SmartPtr<StormClient> sub_;
  std::unique_ptr<Wire> w_;  // the publisher
  int64_t pub_ = 0;          // its client id
  vexo_test::LogCapture log_;  // from the fixture's start
};

// Rows: {publish by name, set} x {the largest body: its rebuild is a few bytes over the largest
// packet and is refused; a body 64 bytes smaller: its rebuild fits and is delivered}, and a
// publish by name of the largest body to a name nobody knows.
TEST_F(StormLimitsTest, ARequestWhoseRebuildASubscriberWouldRefuseIsRefusedAndOneThatFitsIsDelivered) {
  vexo_test::LogCapture& log = log_;
  const std::string name = "limits";
  subscribe(name);
  const int64_t topic = sub_->getTopicId(name);
  const int64_t subscriber = sub_->getClientId();
  ASSERT_NE(subscriber, 0);
  w_ = connect("limits-publisher", &pub_);
  const int64_t pub = pub_;
  ASSERT_NE(pub, 0);

  // A stored value first: a refused set leaves it as it is.
  qdp_storm::MSG_SET_REQ first;
  first.ie_topic = topic;
  first.ie_name = "entry";
  first.ie_value.ie_version = -1;
  first.ie_value.ie_data = {7};
  ASSERT_EQ(set(first, 2), std::make_pair(1, topic));
  ASSERT_TRUE(waitFor([&] { return inbox_->size() == 1; }));
  inbox_->take();
  ASSERT_EQ(stored(topic, "entry"), std::make_pair(int64_t{1}, size_t{1}));
  const int sets_before = calls_->sets.load();
  const int publishes_before = calls_->publishes.load();

  enum Kind { kByName, kSet };
  struct Row {
    const char* what;
    Kind kind;
    std::string name;    // the publish's name
    size_t body;         // the request's body
    bool refused;
  };
  const size_t kMax = qdp_stream::DEFAULT_MAX_BODY;
  const Row rows[] = {
      {"publish by name, largest body", kByName, name, kMax, true},
      {"publish by name, largest body, a name nobody knows", kByName, "u", kMax, true},
      {"publish by name, a body that fits", kByName, name, kMax - 64, false},
      {"set, largest body", kSet, name, kMax, true},
      {"set, a body that fits", kSet, name, kMax - 64, false},
  };
  uint32_t seq = 10;
  int64_t version = 1;
  int publishes = publishes_before, sets = sets_before;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    seq += 2;
    log.clear();
    std::pair<int, int64_t> answer;
    size_t data_size = 0;
    if (row.kind == kByName) {
      qdp_storm::MSG_PUBLISHTOPIC_REQ req;
      req.ie_name = row.name;
      req.ie_publisher = pub;
      size_body(req, req.ie_data, row.body);
      data_size = req.ie_data.size();
      // What subscribers would get: the publish by topic id.
      qdp_storm::MSG_PUBLISH_REQ rebuilt;
      rebuilt.ie_topic = topic;
      rebuilt.ie_publisher = pub;
      rebuilt.ie_data.swap(req.ie_data);
      const size_t length = packet_length(rebuilt);
      rebuilt.ie_data.swap(req.ie_data);
      if (row.name == name) {
        EXPECT_EQ(length > kLargest, row.refused) << length;
      }
      answer = publish_by_name(req, seq);
    } else {
      qdp_storm::MSG_SET_REQ req;
      req.ie_topic = topic;
      req.ie_name = "entry";
      req.ie_value.ie_version = -1;
      size_body(req, req.ie_value.ie_data, row.body);
      data_size = req.ie_value.ie_data.size();
      // What subscribers would get: the version, tick and owner the broker writes.
      req.ie_value.ie_version = version + 1;
      req.ie_value.ie_tick = static_cast<int64_t>(qel_tick());
      req.ie_value.ie_owner = pub;
      EXPECT_EQ(packet_length(req) > kLargest, row.refused) << packet_length(req);
      req.ie_value.ie_version = -1;
      req.ie_value.ie_tick = 0;
      req.ie_value.ie_owner = 0;
      answer = set(req, seq);
    }
    if (row.refused) {
      EXPECT_EQ(answer.first, kOverflow);
      EXPECT_EQ(answer.second, row.name == name ? topic : 0);
      EXPECT_TRUE(log.contains("topic:" + row.name + " size:" + std::to_string(data_size) + " packet:"));
    } else {
      EXPECT_EQ(answer, std::make_pair(1, topic));  // one subscriber written
      if (row.kind == kByName) {
        ++publishes;
      } else {
        ++sets;
        ++version;
      }
    }
    // Stored, called back, delivered: only what fits.
    EXPECT_EQ(stored(topic, "entry"), std::make_pair(version, version == 1 ? size_t{1} : data_size));
    EXPECT_EQ(calls_->publishes.load(), publishes);
    EXPECT_EQ(calls_->sets.load(), sets);
    // A small publish behind it: the subscriber, still connected, gets it next, and before it
    // only what fits.
    qdp_storm::MSG_PUBLISHTOPIC_REQ marker;
    marker.ie_name = name;
    marker.ie_publisher = pub;
    marker.ie_data = {0x11};
    ASSERT_EQ(publish_by_name(marker, seq + 1000), std::make_pair(1, topic));
    ++publishes;
    ASSERT_TRUE(waitBeating([&] { return inbox_->size() == (row.refused ? 1u : 2u); }, 120000)) << inbox_->size();
    std::vector<Received> got = inbox_->take();
    if (!row.refused) {
      const Received& big = got.front();
      EXPECT_EQ(big.kind, row.kind == kByName ? 'p' : 's');
      EXPECT_EQ(big.topic, topic);
      EXPECT_EQ(big.owner, pub);
      EXPECT_EQ(big.length, data_size);
      EXPECT_EQ(big.last, 0x5A);
      if (row.kind == kSet) {
        EXPECT_EQ(big.version, version);
      }
    }
    EXPECT_EQ(got.back().kind, 'p');
    EXPECT_EQ(got.back().length, 1u);
    EXPECT_EQ(got.back().last, 0x11);
    EXPECT_EQ(inbox_->closes(), 0);
    EXPECT_EQ(sub_->getClientId(), subscriber);
  }
}

// ---- stop ----

using StormStopTest = vexo_test::StormBrokerTest;

// A connection attempt to the broker's port: true when it was taken.
bool accepts(uint16_t port) {
  Wire w(port);
  return w.ok();
}

// The reactor's loop is busy and its task queue full past its limit: stop, called from another
// thread, waits for the loop, and by its return the broker has stopped.
TEST_F(StormStopTest, AStopFromAnotherThreadStopsTheBrokerWhenTheLoopsQueueIsFull) {
  qlg_setlevel(3);
  int64_t id = 0;
  auto w = connect("stays-until-stop", &id);
  ASSERT_TRUE(accepts(port_));
  vexo_test::Gate entered, release;
  ASSERT_EQ(reactor_->delegate(false, "busy", [&] {
    entered.open();
    release.wait();
  }),
            0);
  ASSERT_TRUE(entered.wait());
  size_t queued = 0;
  while (reactor_->delegate(false, "fill", [] {}) == 0) ASSERT_LT(++queued, 1000000u);
  EXPECT_GE(queued, 100000u);
  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    storm_->stop();
    returned = true;
  });
  // The loop does not run: stop waits for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(returned.load());
  release.open();
  const bool ended = waitFor([&] { return returned.load(); }, 60000);
  if (!ended) release.open();
  stopper.join();
  ASSERT_TRUE(ended);
  // Stopped when stop returned: the port refuses, the connection is closed.
  EXPECT_FALSE(accepts(port_));
  EXPECT_TRUE(w->closed_by_peer());
}

// From the reactor thread the stop runs at once.
TEST_F(StormStopTest, AStopOnTheReactorThreadRunsAtOnce) {
  bool refused = false;
  reactor_->delegate(true, "stop", [&] {
    storm_->stop();
    refused = !accepts(port_);
  });
  EXPECT_TRUE(refused);
}

// Rows: a broker whose reactor was never started, and one whose reactor has stopped: stop returns
// at once, and the broker is freed once released.
TEST(StormStopWithoutALoopTest, StopReturnsPromptly) {
  for (const bool started : {false, true}) {
    SCOPED_TRACE(started ? "reactor stopped" : "reactor never started");
    SmartPtr<Reactor> reactor(new Reactor("storm-idle"));
    SmartPtr<qel::Scheduler> sched(new qel::Scheduler);
    ASSERT_EQ(sched->active(2), 0);
    SmartPtr<Storm> storm(new Storm(reactor, sched, kShardId, Any(0), nullptr, nullptr));
    if (started) {
      ASSERT_EQ(reactor->start(false), 0);
      ASSERT_TRUE(waitFor([&] { return reactor->isStart(); }));
      reactor->delegate(true, "drain", [] {});
      reactor->stop();
      ASSERT_FALSE(reactor->isStart());
    }
    const Clock::time_point t0 = Clock::now();
    storm->stop();
    EXPECT_LT(ms_since(t0), 1000);
    storm->stop();
    EXPECT_LT(ms_since(t0), 2000);
    for (int i = 0; i < 16; ++i) {
      SmartPtr<StormQueue> shard(storm->pimpl()->shard(i));
      shard->delegate(true, "drain", [] {});
    }
    storm = nullptr;
    sched->stop();
    EXPECT_TRUE(waitFor([] { return live("Storm::Pimpl") == 0 && live("StormQueue") == 0; }));
  }
}

// Rows: each order of stopping, or letting go of, a broker that serves a registered client, its
// reactor and its scheduler (whose workers are busy when the broker stops), 100 rounds over. The
// broker's stop, or its release, returns with its timers closed; once the steps are done the
// port is free and the client's connection closed; once everything is let go, no broker core,
// shard, connection, reactor, socket, timer or descriptor is left.
class StormStopOrderTest : public ::testing::TestWithParam<vexo_test::StormStopOrder> {};

TEST_P(StormStopOrderTest, LeavesNothing) {
  qlg_setlevel(3);
  const vexo_test::StormStopOutcome out = vexo_test::run_storm_stop_order(GetParam(), 100);
  EXPECT_TRUE(out.clean()) << out.describe();
  EXPECT_EQ(out.rounds, 100) << out.describe();
}

INSTANTIATE_TEST_SUITE_P(Orders, StormStopOrderTest,
                         ::testing::Values(vexo_test::StormStopOrder::kBrokerReactorScheduler,
                                           vexo_test::StormStopOrder::kBrokerSchedulerReactor,
                                           vexo_test::StormStopOrder::kReactorThenBrokerStop,
                                           vexo_test::StormStopOrder::kReactorThenBrokerLetGo,
                                           vexo_test::StormStopOrder::kBrokerLetGoThenReactor),
                         [](const ::testing::TestParamInfo<vexo_test::StormStopOrder>& info) {
                           return std::string(vexo_test::storm_stop_order_name(info.param));
                         });

}  // namespace
