// Tests of qel::qdp::StormClient and StormStreamAdapter against the scripted fake broker of
// tests/support: registration bytes, greetings (one registration per connection), the request
// time-out (counted from the broker's last heartbeat while it beats), the silence check (which a
// busy loop does not fail), heartbeats both ways, refused registrations, connections a broker
// leaves unregistered (closed and made again) and slow registrations that are kept, short
// subscribe replies, publishing bytes, deliveries, stop from every thread (also past the
// reactor queue's cap and on a stopped loop), the adapter's head room and descriptor counts,
// and what a broker that floods beats or greetings, reading or not, makes the client hold.
// Time-outs run on the client's real clock (1 s tick, 3 s heartbeat, 5 s request, 6 s silence,
// 30 s registration), except where a case shortens them; each such case waits once, bounded.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libqel/qdp/qdp_storm_timing.h"
#include "qel/qdp_storm.h"
#include "qel/qel_handler.h"
#include "qel/qel_log.h"
#include "qel/qel_reactor.h"
#include "qel/qel_tss.h"
#include "support/elapsed.h"
#include "support/gate.h"
#include "support/heap_use.h"
#include "support/log_capture.h"
#include "support/queue_past_cap.h"
#include "support/storm_fake_broker.h"
#include "support/wait_for.h"

namespace {

using qel::Any;
using qel::Reactor;
using qel::RefBlock;
using qel::SmartPtr;
using qel::qdp::StormClient;
using qel::qdp::StormStreamAdapter;
using vexo_test::Clock;
using vexo_test::FakeBrokerConn;
using vexo_test::Gate;
using vexo_test::LogCapture;
using vexo_test::QdpPacket;
using vexo_test::StormFakeBroker;
using vexo_test::qds_bytes;
using vexo_test::qds_from;
using vexo_test::waitFor;
using Bytes = std::vector<uint8_t>;
using ms = std::chrono::milliseconds;

const char kFile[] = "libsrc/libqel/qdp/qdp_storm_client";
const char kToken[] = "s3cr3t-t0ken";

long elapsed_ms(Clock::time_point a, Clock::time_point b) {
  return static_cast<long>(std::chrono::duration_cast<ms>(b - a).count());
}

// What the client handed to the application: registrations, closes, deliveries, acks.
class Events : public qel::Object {
 public:
  struct Pub {
    int count;
    std::vector<int64_t> topics;
    int64_t publisher;
    Bytes data;
    bool topics_null;
    bool data_null;
  };
  struct Set {
    int64_t topic;
    std::string name;
    int64_t version, tick, owner, extra;
    Bytes data;
  };

  void registered() { bump([this] { ++registered_; }); }
  void closed() { bump([this] { ++closed_; }); }
  StormClient::Ack ack(const std::string& name) {
    SmartPtr<Events> self(this);
    return [self, name](int code) { self->bump([&] { self->acks_.emplace_back(name, code); }); };
  }

  static int on_publish(const Any& ctx, int count, const int64_t* topics, int64_t publisher, const uint8_t* data,
                        uint32_t length) {
    Events* e = dynamic_cast<Events*>(ctx.object());
    Pub p{count, {}, publisher, {}, topics == nullptr, data == nullptr};
    if (topics) p.topics.assign(topics, topics + count);
    if (data) p.data.assign(data, data + length);
    e->bump([&] { e->pubs_.push_back(p); });
    return 0;
  }
  static int on_set(const Any& ctx, int64_t topic, const std::string& name, int64_t version, int64_t tick,
                    int64_t owner, int64_t extra, const Bytes& data) {
    Events* e = dynamic_cast<Events*>(ctx.object());
    e->bump([&] { e->sets_.push_back(Set{topic, name, version, tick, owner, extra, data}); });
    return 0;
  }

  template <class P>
  bool wait(P pred, int timeout_ms = 15000) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, ms(timeout_ms), [&] { return pred(*this); });
  }
  template <class F>
  auto locked(F f) -> decltype(f(*this)) {
    std::lock_guard<std::mutex> lk(m_);
    return f(*this);
  }

  int registered_ = 0;  // the fields below under m_
  int closed_ = 0;
  std::vector<std::pair<std::string, int>> acks_;
  std::vector<Pub> pubs_;
  std::vector<Set> sets_;

 private:
  template <class F>
  void bump(F f) {
    {
      std::lock_guard<std::mutex> lk(m_);
      f();
    }
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
};

// Broker scripts' common parts.
void greet_and_register(FakeBrokerConn& c, int64_t id) {
  c.send_greeting();
  c.answer_registration(id);
}

class StormClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = qlg_getlevel();
    reactor_ = new Reactor("storm-client-test");
    ASSERT_EQ(reactor_->start(false), 0);
    events_ = new Events();
  }
  void TearDown() override {
    client_ = nullptr;
    broker_.reset();
    if (reactor_->isStart()) reactor_->stop();
    reactor_ = nullptr;
    qlg_setlevel(saved_level_);
  }

  SmartPtr<StormClient> make_client(const std::string& ident = "unit-client") {
    SmartPtr<Events> ev(events_);
    return SmartPtr<StormClient>(new StormClient(
        reactor_, ident, kToken, Any(static_cast<qel::Object*>(events_.get())), &Events::on_publish,
        &Events::on_set, [ev] { ev->registered(); }, [ev] { ev->closed(); }));
  }
  void start_broker(StormFakeBroker::Script script) { broker_.reset(new StormFakeBroker(std::move(script))); }
  // A client connected to the broker and registered.
  void connect_registered(const std::string& ident = "unit-client") {
    const int before = events_->locked([](Events& e) { return e.registered_; });
    client_ = make_client(ident);
    ASSERT_GE(client_->connect("127.0.0.1", broker_->port()), 0);
    ASSERT_TRUE(events_->wait([before](Events& e) { return e.registered_ > before; }));
  }

  // Stops the client and ends the broker, whose scripts it waits for, as it goes. Declared after
  // the locals that a script reads until the client closes, it ends the scripts before them.
  class EndsFirst {
   public:
    explicit EndsFirst(StormClientTest* test) : test_(test) {}
    ~EndsFirst() {
      test_->client_ = nullptr;
      test_->broker_.reset();
    }

   private:
    StormClientTest* const test_;
  };

  _qlg_level saved_level_ = 0;
  SmartPtr<Reactor> reactor_;
  SmartPtr<Events> events_;
  std::unique_ptr<StormFakeBroker> broker_;
  SmartPtr<StormClient> client_;
};

// ---- registration ----

TEST_F(StormClientTest, GreetingGetsTheExactRegistrationRequestAndTheTokenIsNeverLogged) {
  qlg_setlevel(0);
  LogCapture logs;
  start_broker([](FakeBrokerConn& c) {
    greet_and_register(c, 0x77);
    c.wait_closed();
  });
  connect_registered("ident-A");
  EXPECT_EQ(client_->getClientId(), 0x77);
  EXPECT_EQ(client_->getClientIdent(), "ident-A");

  qdp_storm::MSG_REGIST_REQ want;
  want.ie_clientident = "ident-A";
  want.ie_token = kToken;
  std::vector<QdpPacket> got = broker_->conn(0)->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].head.kind, 'Q');
  EXPECT_EQ(got[0].head.msgmid, 0x1000);
  EXPECT_EQ(got[0].head.msgseq % 2, 0u);
  EXPECT_NE(got[0].head.msgseq, 0u);
  EXPECT_EQ(got[0].head.zip(), 0);
  EXPECT_EQ(got[0].body, qds_bytes(want));
  EXPECT_EQ(got[0].whole.size(), 10 + got[0].body.size());

  client_ = nullptr;
  for (const std::string& line : logs.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

// The broker greets a connection once. A greeting that comes again, while the registration
// waits for its answer, once it was answered or once it was refused, gets no second
// registration: the connection carries one registration request. The client reads on all the
// while: it answers a heartbeat request sent behind the greetings; a connection whose
// registration was refused it closes instead (whatever follows the refusal).
enum class GreetedAgain { kWhilePending, kOnceRegistered, kOnceRefused };

struct GreetingCase {
  const char* name;
  GreetedAgain when;
  int registrations;  // that the client reports
};

// Connections after the first, which a refusal makes: greeted, never registered.
void greet_only(FakeBrokerConn& c) {
  c.send_greeting();
  c.wait_closed();
}

class StormClientGreetingTest : public StormClientTest, public ::testing::WithParamInterface<GreetingCase> {};

TEST_P(StormClientGreetingTest, AGreetingAgainSendsNoSecondRegistration) {
  const GreetingCase row = GetParam();
  constexpr int kAgain = 100;
  auto answered = std::make_shared<std::atomic<bool>>(false);
  start_broker([answered, row](FakeBrokerConn& c) {
    if (c.index() > 0) {
      greet_only(c);
      return;
    }
    c.send_greeting();
    QdpPacket req;
    if (!c.expect(qdp_storm::MSG_REGIST_REQ::MSGID, &req)) return;
    auto answer = [&](int32_t result) {
      qdp_storm::MSG_REGIST_RES res;
      res.ie_result = result;
      res.ie_shardid = 1;
      res.ie_clientid = result < 0 ? 0 : 5;
      c.send_record(res, req.head.msgseq);
    };
    if (row.when == GreetedAgain::kOnceRegistered) answer(0);
    if (row.when == GreetedAgain::kOnceRefused) answer(-7);
    for (int i = 0; i < kAgain; ++i) c.send_greeting();
    if (row.when == GreetedAgain::kWhilePending) answer(0);
    if (row.when == GreetedAgain::kOnceRefused) {
      if (c.wait_closed()) *answered = true;
      return;
    }
    c.send_record(qdp_storm::MSG_HEARTBEAT_REQ(), 0x4242);
    if (c.expect(qdp_storm::MSG_HEARTBEAT_RES::MSGID, nullptr)) *answered = true;
    c.wait_closed();
  });
  client_ = make_client();
  ASSERT_GE(client_->connect("127.0.0.1", broker_->port()), 0);
  ASSERT_TRUE(waitFor([&] { return answered->load(); }))
      << (row.when == GreetedAgain::kOnceRefused ? "the client kept the refused connection" : "the client did not read on");
  size_t registrations = 0;
  for (const QdpPacket& p : broker_->conn(0)->received())
    if (p.head.msgmid == qdp_storm::MSG_REGIST_REQ::MSGID) ++registrations;
  EXPECT_EQ(registrations, 1u);
  EXPECT_EQ(events_->locked([](Events& e) { return e.registered_; }), row.registrations);
  if (row.when != GreetedAgain::kOnceRefused) {
    EXPECT_EQ(broker_->connections(), 1);
  }
}

const GreetingCase kGreetings[] = {
    {"WhileTheRegistrationIsPending", GreetedAgain::kWhilePending, 1},
    {"OnceRegistered", GreetedAgain::kOnceRegistered, 1},
    {"OnceRefused", GreetedAgain::kOnceRefused, 0},
};

INSTANTIATE_TEST_SUITE_P(Rows, StormClientGreetingTest, ::testing::ValuesIn(kGreetings),
                         [](const ::testing::TestParamInfo<GreetingCase>& info) { return info.param.name; });

TEST_F(StormClientTest, UnansweredRegistrationTimesOutClosesAndReconnects) {
  LogCapture logs;
  std::atomic<long> closed_after{-1};
  start_broker([&](FakeBrokerConn& c) {
    if (c.index() == 0) {
      // The client arms the request's time-out from the loop time it cached on waking for the
      // greeting, which is no earlier than this moment (to the loop time's step); the request's
      // arrival here may be much later on a busy machine.
      const Clock::time_point greeted = Clock::now() - vexo_test::kLoopTimeStep;
      c.send_greeting();
      if (!c.expect(0x1000, nullptr)) return;
      if (c.wait_closed(12000)) closed_after = elapsed_ms(greeted, Clock::now());
      return;
    }
    greet_and_register(c, 9);
    c.wait_closed();
  });
  client_ = make_client("silent-ident");
  ASSERT_GE(client_->connect("127.0.0.1", broker_->port()), 0);
  ASSERT_TRUE(events_->wait([](Events& e) { return e.registered_ > 0; }, 15000));
  EXPECT_EQ(broker_->connections(), 2);
  EXPECT_GE(closed_after.load(), 5000);
  EXPECT_LT(closed_after.load(), 8000);
  const std::string line = "127.0.0.1:" + std::to_string(broker_->port()) +
                           " clientident:silent-ident timeout msgid:4097 seq:";
  EXPECT_EQ(logs.count(line), 1u);
  EXPECT_TRUE(events_->locked([](Events& e) { return e.closed_ == 1; }));
  EXPECT_EQ(client_->getClientId(), 9);
}

TEST_F(StormClientTest, RefusedRegistrationIsNotARegistration) {
  LogCapture logs;
  start_broker([](FakeBrokerConn& c) {
    c.send_greeting();
    if (c.index() == 0) {
      c.answer_registration(0x99, -7);
      // Give the client time to act on the refusal before the close follows.
      c.read_packet(nullptr, 1000);
      return;
    }
    c.answer_registration(0x100);
    c.wait_closed();
  });
  client_ = make_client("refused");
  ASSERT_GE(client_->connect("127.0.0.1", broker_->port()), 0);
  ASSERT_EQ(client_->subscribe("wanted", events_->ack("wanted")), 0);
  ASSERT_TRUE(events_->wait([](Events& e) { return e.registered_ > 0; }));
  EXPECT_EQ(events_->locked([](Events& e) { return e.registered_; }), 1);
  EXPECT_EQ(client_->getClientId(), 0x100);
  EXPECT_EQ(logs.count("clientident:refused registration refused:-7"), 1u);
  // Nothing but the registration went out on the refused connection.
  std::vector<QdpPacket> first = broker_->conn(0)->received();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].head.msgmid, 0x1000);
  QdpPacket sub;
  ASSERT_TRUE(waitFor([&] {
    for (const QdpPacket& p : broker_->conn(1)->received())
      if (p.head.msgmid == 0x1002) return true;
    return false;
  }));
}

// ---- liveness ----

TEST_F(StormClientTest, SilentBrokerIsClosedSixSecondsAfterItsLastByte) {
  std::atomic<long> closed_after{-1};
  start_broker([&](FakeBrokerConn& c) {
    if (c.index() > 0) return;
    greet_and_register(c, 3);
    // The client notes its last read with its own tick, which may lag this clock by a step.
    if (c.wait_closed(12000)) closed_after = elapsed_ms(c.last_sent() - vexo_test::tick_step(), Clock::now());
  });
  connect_registered();
  ASSERT_TRUE(events_->wait([](Events& e) { return e.closed_ > 0; }, 12000));
  ASSERT_TRUE(broker_->wait_script_done(0));
  EXPECT_GE(closed_after.load(), 6000);
  EXPECT_LT(closed_after.load(), 9000);
  // The heartbeats sent meanwhile carried the client id.
  int heartbeats = 0;
  for (const QdpPacket& p : broker_->conn(0)->received()) {
    if (p.head.msgmid != 0x100A) continue;
    ++heartbeats;
    qdp_storm::MSG_HEARTBEAT_REQ hb;
    ASSERT_GE(qds_from(hb, p.body), 0);
    EXPECT_EQ(hb.ie_clientid, 3);
  }
  EXPECT_GE(heartbeats, 1);
}

TEST_F(StormClientTest, HeartbeatGoesOutOnlyWhenTheLastWriteIsThreeSecondsOld) {
  std::atomic<bool> quit{false};
  const EndsFirst ends(this);
  start_broker([&](FakeBrokerConn& c) {
    greet_and_register(c, 0x21);
    // Keeps the client receiving: a publication every 300 ms.
    qdp_storm::MSG_PUBLISH_REQ pub;
    pub.ie_topic = 1;
    while (!quit && !c.closed_by_client()) {
      if (!c.send_record(pub, 0)) break;
      c.read_packet(nullptr, 300);
    }
  });
  connect_registered();
  const char data[] = "tick";
  Clock::time_point last_call{};  // no later than the client's last write
  for (int i = 0; i < 8; ++i) {
    last_call = Clock::now();
    ASSERT_EQ(client_->publish(42, data, 4, 0), 0);
    std::this_thread::sleep_for(ms(500));  // the pace of the writer under test, not a wait
  }
  auto packets = [&] { return broker_->conn(0)->received(); };
  ASSERT_TRUE(waitFor([&] {
    for (const QdpPacket& p : packets())
      if (p.head.msgmid == 0x100A) return true;
    return false;
  }, 8000));
  quit = true;
  Clock::time_point last_pub{}, heartbeat{};
  int pubs = 0;
  for (const QdpPacket& p : packets()) {
    if (p.head.msgmid == 0x1006) {
      ++pubs;
      last_pub = p.at;
    }
    if (p.head.msgmid == 0x100A && heartbeat == Clock::time_point{}) heartbeat = p.at;
  }
  EXPECT_EQ(pubs, 8);
  EXPECT_GT(heartbeat, last_pub);  // none while writing every 500 ms
  // Counted from the last publish call rather than from its arrival here, which a busy machine
  // may delay; the client measures the three seconds with its own tick, which may lag a step.
  EXPECT_GE(elapsed_ms(last_call - vexo_test::tick_step(), heartbeat), 3000);
  EXPECT_LT(elapsed_ms(last_pub, heartbeat), 5500);
  EXPECT_GE(events_->locked([](Events& e) { return e.pubs_.size(); }), 1u);
}

TEST_F(StormClientTest, BrokerHeartbeatIsAnsweredWithTheClientId) {
  std::atomic<bool> ok{false};
  QdpPacket reply;
  start_broker([&](FakeBrokerConn& c) {
    greet_and_register(c, 0x55);
    qdp_storm::MSG_HEARTBEAT_REQ hb;
    c.send_record(hb, 0x4242);
    if (c.expect(0x100B, &reply)) ok = true;
    c.wait_closed();
  });
  connect_registered();
  ASSERT_TRUE(waitFor([&] { return ok.load(); }));
  EXPECT_EQ(reply.head.msgseq, 0x4242u);
  qdp_storm::MSG_HEARTBEAT_RES res;
  res.ie_result = 0;
  res.ie_value = 0x55;
  EXPECT_EQ(reply.body, qds_bytes(res));
}

// ---- a broker that floods ----

// The client's timing shortened fivefold (600 ms beats, 1200 ms silence), so that 4 s of flood
// stand for 20 s; the client checks every 20 ms, so that it works through what the kernel holds
// of a flood soon once the broker reads.
class ShortTiming {
 public:
  ShortTiming() {
    qel::qdp::storm_timing().heartbeat_msec = 600;
    qel::qdp::storm_timing().silence_msec = 1200;
    qel::qdp::storm_timing().client_check_msec = 20;
  }
  ~ShortTiming() {
    qel::qdp::storm_timing().heartbeat_msec = qel::qdp::STORM_HEARTBEAT_MSEC;
    qel::qdp::storm_timing().silence_msec = qel::qdp::STORM_STREAM_TIMEOUT_MSEC;
    qel::qdp::storm_timing().client_check_msec = 1000;
  }
};

// A broker that registers the client, then sends one kind of packet without end, reading what
// the client writes meanwhile or not. What the client writes because of what it reads stays
// bounded: it answers each heartbeat request until the answers its transport still holds pass
// their bound (1 MiB), then reads no more, so that TCP holds the broker back, and its silence
// does not count while it holds; it registers once, and a further greeting gets nothing. Either
// way it neither closes nor reconnects, sends no second registration and holds a few MiB of heap
// at most. Once the broker reads again, the client reads on and answers.
struct FloodCase {
  const char* name;
  FakeBrokerConn::Flood what;
  bool reading;
};

class StormClientFloodTest : public StormClientTest, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(StormClientFloodTest, TheClientHoldsLittleAndKeepsItsConnection) {
  const FloodCase row = GetParam();
  ShortTiming timing;
  constexpr int kFloodMs = 4000;
  // The answer the broker waits for once the flood is over: an odd sequence, which a flood's
  // even ones never take.
  constexpr uint32_t kLastBeat = 1;
  // Shared with the broker's scripts, which may outlive this body until the fixture's end.
  struct Flood {
    Gate go;
    std::atomic<bool> stop{false}, answered{false};
    std::atomic<uint64_t> sent{0};
  };
  auto flood = std::make_shared<Flood>();
  start_broker([flood, row](FakeBrokerConn& c) {
    greet_and_register(c, 0x77);
    if (!flood->go.wait()) return;
    flood->sent += c.flood(row.what, row.reading, flood->stop);
    if (c.index() != 0 || c.closed_by_client()) return;
    if (c.await_heartbeat_answer(kLastBeat, 60000)) flood->answered = true;
    c.wait_closed(60000);  // the connection stays until the client ends it
  });
  connect_registered();
  const size_t before = vexo_test::heap_held({reactor_.get()});
  size_t most = before;
  flood->go.open();
  const Clock::time_point start = Clock::now();
  while (Clock::now() - start < ms(kFloodMs)) {
    most = std::max(most, vexo_test::heap_held({reactor_.get()}));
    std::this_thread::sleep_for(ms(10));  // the sampling pace, not a wait
  }
  const int connections = broker_->connections();
  const int closed = events_->locked([](Events& e) { return e.closed_; });
  flood->stop = true;
  EXPECT_TRUE(waitFor([&] { return flood->answered.load(); }, 60000)) << "the client never read on";
  std::printf("%s: %llu packets in %d ms; the client's heap grew by %zu bytes at most, %d connection(s)\n", row.name,
              static_cast<unsigned long long>(flood->sent.load()), kFloodMs, most - before, connections);
  EXPECT_EQ(connections, 1);
  EXPECT_EQ(closed, 0);
  // Its registration was read before the flood; whatever the flood made it send came after.
  EXPECT_EQ(broker_->conn(0)->dropped(qdp_storm::MSG_REGIST_REQ::MSGID), 0u) << "registrations sent again";
  EXPECT_EQ(events_->locked([](Events& e) { return e.registered_; }), 1);
  EXPECT_LE(most - before, 2u * qel::Socket::DEFAULT_READ_PAUSE) << "heap the flood made the client hold";
}

const FloodCase kFloods[] = {
    {"BeatsNotRead", FakeBrokerConn::Flood::kHeartbeats, false},
    {"BeatsRead", FakeBrokerConn::Flood::kHeartbeats, true},
    {"GreetingsNotRead", FakeBrokerConn::Flood::kGreetings, false},
    {"GreetingsRead", FakeBrokerConn::Flood::kGreetings, true},
};

INSTANTIATE_TEST_SUITE_P(Rows, StormClientFloodTest, ::testing::ValuesIn(kFloods),
                         [](const ::testing::TestParamInfo<FloodCase>& info) { return info.param.name; });

// The client's loop is kept busy (a long run of tasks, as on a loaded machine) for longer than
// it waits for what it awaits: while the broker beats every 200 ms, past the silence limit;
// while its answer to a subscription waits, past the request's time-out. What the broker sent
// meanwhile waits in the kernel, which is neither silence nor a request left unanswered: the
// client keeps its connection and reads on.
struct BusyCase {
  const char* name;
  bool subscribing;  // the broker answers a subscription at once; else it beats
};

class StormClientBusyTest : public StormClientTest, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(StormClientBusyTest, ABusyLoopDoesNotGiveUpOnTheBroker) {
  const BusyCase row = GetParam();
  ShortTiming timing;
  // Shared with the broker's script and the busy task, which may outlive this body.
  struct Spell {
    Gate go, busy;
    std::atomic<bool> started{false}, answered{false};
  };
  auto spell = std::make_shared<Spell>();
  struct Opener {
    std::shared_ptr<Spell> spell;
    ~Opener() {
      spell->go.open();
      spell->busy.open();
    }
  } opener{spell};
  // What the busy loop outlasts: the silence limit, or the request's time-out (5 s, not shortened).
  const int outlasted = row.subscribing ? 5000 : qel::qdp::storm_timing().silence_msec.load();
  start_broker([spell, row, outlasted](FakeBrokerConn& c) {
    greet_and_register(c, 0x31);
    if (row.subscribing) {
      QdpPacket req;
      if (!c.expect(qdp_storm::MSG_SUBSCRIB_REQ::MSGID, &req)) return;
      qdp_storm::MSG_SUBSCRIB_RES res;
      res.ie_topics = {0x42};
      c.send_record(res, req.head.msgseq);
    }
    if (!spell->go.wait()) return;
    // Through the busy spell and beyond; false once the client closed.
    if (!c.beat_for(outlasted * 3 / 2, 200)) return;
    if (c.await_heartbeat_answer(1, 60000)) spell->answered = true;
    c.wait_closed(60000);
  });
  connect_registered();
  if (row.subscribing) {
    ASSERT_EQ(client_->subscribe("wanted", events_->ack("wanted")), 0);
  }
  // Queued behind the subscription's sending, if any.
  ASSERT_EQ(reactor_->delegate(false, "busy", [spell] {
    spell->started = true;
    spell->busy.wait(std::chrono::seconds(120));
  }), 0);
  ASSERT_TRUE(waitFor([&] { return spell->started.load(); }));
  spell->go.open();
  // The length of the busy spell.
  std::this_thread::sleep_for(ms(outlasted * 6 / 5));
  spell->busy.open();
  EXPECT_TRUE(waitFor([&] { return spell->answered.load() || broker_->conn(0)->closed_by_client(); }, 60000));
  EXPECT_TRUE(spell->answered.load()) << "the client closed its connection";
  EXPECT_EQ(broker_->connections(), 1);
  EXPECT_EQ(events_->locked([](Events& e) { return e.closed_; }), 0);
  if (row.subscribing) {
    EXPECT_EQ(events_->locked([](Events& e) { return e.acks_; }),
              (std::vector<std::pair<std::string, int>>{{"wanted", 0}}));
  }
}

const BusyCase kBusy[] = {
    {"WhileTheBrokerBeats", false},
    {"WhileASubscriptionsAnswerWaits", true},
};

INSTANTIATE_TEST_SUITE_P(Rows, StormClientBusyTest, ::testing::ValuesIn(kBusy),
                         [](const ::testing::TestParamInfo<BusyCase>& info) { return info.param.name; });

// ---- a connection the broker leaves unregistered ----

// The client's registration limit for a test's length.
class RegistrationLimit {
 public:
  explicit RegistrationLimit(int ms) { qel::qdp::storm_timing().client_register_msec = ms; }
  ~RegistrationLimit() { qel::qdp::storm_timing().client_register_msec = qel::qdp::STORM_CLIENT_REGISTER_MSEC; }
};

// A broker that keeps the client's first connection open and unregistered: it never greets,
// refuses the registration, or greets and never answers it, and beats every 300 ms all the
// while, which keeps the connection from silence and the registration's request from its
// time-out. The client closes that connection itself, and logs why: at once after a refusal;
// else once it is not registered within the limit of its opening (2 s here), or within the
// request wait (5 s) of its registration's sending when that is later. It connects again and
// meets a broker that serves: the subscription it wanted before its first registration, whose
// acknowledgement the close failed, goes out with the new registration and is confirmed.
enum class Unregistering { kNeverGreets, kRefuses, kNeverAnswers };

struct UnregisteredCase {
  const char* name;
  Unregistering broker;
  int limit_ms;  // the client's registration limit
  // The client closes the connection this long after the moment its count starts from: its
  // connect call, the greeting or the refusal.
  int closed_after_ms;
  const char* line;  // the client's line, once
};

class StormClientUnregisteredTest : public StormClientTest,
                                    public ::testing::WithParamInterface<UnregisteredCase> {};

TEST_P(StormClientUnregisteredTest, TheClientClosesTheConnectionAndRegistersOnTheNext) {
  const UnregisteredCase row = GetParam();
  ShortTiming timing;
  RegistrationLimit limit(row.limit_ms);
  LogCapture logs;
  constexpr int64_t kTopic = 0x4711;
  // Shared with the broker's scripts, which may outlive this body until the fixture's end.
  struct Moments {
    std::atomic<Clock::rep> from{0}, closed{0};
  };
  auto at = std::make_shared<Moments>();
  start_broker([at, row](FakeBrokerConn& c) {
    if (c.index() > 0) {
      greet_and_register(c, 0x42);
      QdpPacket req;
      qdp_storm::MSG_SUBSCRIB_RES res;
      res.ie_topics = {kTopic};
      if (c.expect(qdp_storm::MSG_SUBSCRIB_REQ::MSGID, &req)) c.send_record(res, req.head.msgseq);
      c.wait_closed(60000);
      return;
    }
    // Each moment no later than the client can have started its count from it.
    switch (row.broker) {
      case Unregistering::kNeverGreets:
        break;
      case Unregistering::kRefuses: {
        c.send_greeting();
        QdpPacket req;
        if (!c.expect(qdp_storm::MSG_REGIST_REQ::MSGID, &req)) return;
        at->from = Clock::now().time_since_epoch().count();
        qdp_storm::MSG_REGIST_RES res;
        res.ie_result = -7;
        c.send_record(res, req.head.msgseq);
        break;
      }
      case Unregistering::kNeverAnswers:
        at->from = Clock::now().time_since_epoch().count();
        c.send_greeting();
        if (!c.expect(qdp_storm::MSG_REGIST_REQ::MSGID, nullptr)) return;
        break;
    }
    // Longer than any of the rows' times and their margins; false once the client closed.
    if (!c.beat_for(20000, 300)) at->closed = Clock::now().time_since_epoch().count();
  });
  client_ = make_client("unregistered");
  if (row.broker == Unregistering::kNeverGreets) at->from = Clock::now().time_since_epoch().count();
  ASSERT_GE(client_->connect("127.0.0.1", broker_->port()), 0);
  ASSERT_EQ(client_->subscribe("wanted", events_->ack("wanted")), 0);
  ASSERT_TRUE(broker_->wait_script_done(0, 60000));
  ASSERT_NE(at->closed.load(), 0) << "the client kept the unregistered connection";
  const long after = elapsed_ms(Clock::time_point(Clock::duration(at->from.load())) - vexo_test::tick_step(),
                                Clock::time_point(Clock::duration(at->closed.load())));
  EXPECT_GE(after, row.closed_after_ms);
  EXPECT_LT(after, row.closed_after_ms + 4000);
  EXPECT_EQ(logs.count(std::string("clientident:unregistered ") + row.line), 1u);

  ASSERT_TRUE(waitFor([&] { return client_->getTopicId("wanted") == kTopic; }, 30000));
  EXPECT_EQ(client_->getClientId(), 0x42);
  EXPECT_EQ(events_->locked([](Events& e) { return e.registered_; }), 1);
  EXPECT_EQ(events_->locked([](Events& e) { return e.closed_; }), 1);
  EXPECT_EQ(events_->locked([](Events& e) { return e.acks_; }),
            (std::vector<std::pair<std::string, int>>{{"wanted", -1}}));
  size_t registrations = 0;
  for (const QdpPacket& p : broker_->conn(0)->received()) {
    EXPECT_NE(p.head.msgmid, qdp_storm::MSG_SUBSCRIB_REQ::MSGID) << "a subscription before the registration";
    if (p.head.msgmid == qdp_storm::MSG_REGIST_REQ::MSGID) ++registrations;
  }
  EXPECT_EQ(registrations, row.broker == Unregistering::kNeverGreets ? 0u : 1u);
}

const UnregisteredCase kUnregistered[] = {
    {"NeverGreets", Unregistering::kNeverGreets, 2000, 2000, "not registered "},
    // The limit is far off: only the refusal can close the connection in time.
    {"RefusesAndStays", Unregistering::kRefuses, 60000, 0, "registration refused:-7"},
    {"GreetsAndNeverAnswers", Unregistering::kNeverAnswers, 2000, 5000, "not registered "},
};

INSTANTIATE_TEST_SUITE_P(Rows, StormClientUnregisteredTest, ::testing::ValuesIn(kUnregistered),
                         [](const ::testing::TestParamInfo<UnregisteredCase>& info) { return info.param.name; });

// A healthy broker that is slow: it answers the registration late, while it beats, but within
// the request wait of its sending; or the client's own loop is kept busy (a long run of tasks,
// as on a loaded machine) past the registration limit (2 s here) before it reads the greeting,
// or past the request wait while the registration's answer waits in the kernel. None of this
// is the broker's doing: the client keeps the connection and registers on it.
enum class Slowness { kAnswersLate, kBusyBeforeTheGreeting, kBusyWhileTheAnswerWaits };

struct SlowCase {
  const char* name;
  Slowness what;
  int busy_ms;  // the client loop's busy spell, if any
};

class StormClientSlowRegistrationTest : public StormClientTest, public ::testing::WithParamInterface<SlowCase> {};

TEST_P(StormClientSlowRegistrationTest, TheConnectionIsKeptAndRegistered) {
  const SlowCase row = GetParam();
  ShortTiming timing;
  RegistrationLimit limit(2000);
  LogCapture logs;
  // Shared with the broker's script and the busy task, which may outlive this body.
  struct Spell {
    Gate go, busy;
    std::atomic<bool> started{false};
  };
  auto spell = std::make_shared<Spell>();
  struct Opener {
    std::shared_ptr<Spell> spell;
    ~Opener() {
      spell->go.open();
      spell->busy.open();
    }
  } opener{spell};
  start_broker([spell, row](FakeBrokerConn& c) {
    if (c.index() > 0) return;
    if (row.what == Slowness::kBusyBeforeTheGreeting && !spell->go.wait()) return;
    c.send_greeting();
    QdpPacket req;
    if (!c.expect(qdp_storm::MSG_REGIST_REQ::MSGID, &req)) return;
    // Past the limit, within the request wait of 5 s; false once the client closed.
    if (row.what == Slowness::kAnswersLate && !c.beat_for(4000, 300)) return;
    if (row.what == Slowness::kBusyWhileTheAnswerWaits && !spell->go.wait()) return;
    qdp_storm::MSG_REGIST_RES res;
    res.ie_clientid = 0x51;
    c.send_record(res, req.head.msgseq);
    c.wait_closed(60000);
  });
  client_ = make_client("slow");
  ASSERT_GE(client_->connect("127.0.0.1", broker_->port()), 0);
  if (row.busy_ms > 0) {
    if (row.what == Slowness::kBusyBeforeTheGreeting) {
      // The connection opens before the spell: the broker took it, and the loop has polled since.
      ASSERT_TRUE(broker_->wait_connections(1));
      for (int i = 0; i < 2; ++i) ASSERT_EQ(reactor_->delegate(true, "polled", [] {}), 0);
    } else {
      ASSERT_TRUE(waitFor([&] { return broker_->conn(0) && !broker_->conn(0)->received().empty(); }));
    }
    ASSERT_EQ(reactor_->delegate(false, "busy", [spell] {
      spell->started = true;
      spell->busy.wait(std::chrono::seconds(120));
    }), 0);
    ASSERT_TRUE(waitFor([&] { return spell->started.load(); }));
    spell->go.open();
    // The length of the busy spell.
    std::this_thread::sleep_for(ms(row.busy_ms));
    spell->busy.open();
  }
  ASSERT_TRUE(events_->wait([](Events& e) { return e.registered_ > 0 || e.closed_ > 0; }, 60000));
  EXPECT_EQ(events_->locked([](Events& e) { return e.registered_; }), 1);
  EXPECT_EQ(events_->locked([](Events& e) { return e.closed_; }), 0);
  EXPECT_EQ(client_->getClientId(), 0x51);
  EXPECT_EQ(broker_->connections(), 1);
  EXPECT_EQ(logs.count("clientident:slow not registered "), 0u);
}

const SlowCase kSlow[] = {
    {"AnswersLateWhileBeating", Slowness::kAnswersLate, 0},
    // One and a half times the limit.
    {"BusyBeforeTheGreeting", Slowness::kBusyBeforeTheGreeting, 3000},
    // Past the request wait.
    {"BusyWhileTheAnswerWaits", Slowness::kBusyWhileTheAnswerWaits, 6000},
};

INSTANTIATE_TEST_SUITE_P(Rows, StormClientSlowRegistrationTest, ::testing::ValuesIn(kSlow),
                         [](const ::testing::TestParamInfo<SlowCase>& info) { return info.param.name; });

// A subscription the broker never answers. A silent broker loses the connection by the
// request's time-out; one that beats meanwhile, as a broker does while it holds the connection
// or has the request in hand, keeps the request waiting as long as it beats, and the time-out
// counts from its last beat. Either way the time-out line is logged once, the connection is
// closed and the acknowledgement fails with -1.
struct UnansweredCase {
  const char* name;
  int beat_ms;  // how long the broker beats, every second, before it falls silent
};

class StormClientUnansweredTest : public StormClientTest, public ::testing::WithParamInterface<UnansweredCase> {};

TEST_P(StormClientUnansweredTest, SubscriptionTimesOutFromTheBrokersLastWord) {
  const UnansweredCase& param = GetParam();
  LogCapture logs;
  std::atomic<Clock::rep> asked{0};  // no later than the client's arming of the request's timer
  std::atomic<bool> beaten{false};
  std::atomic<Clock::rep> closed{0};
  start_broker([&](FakeBrokerConn& c) {
    if (c.index() > 0) {
      // The reconnected client's subscription is answered, so that no second time-out follows.
      greet_and_register(c, 8);
      QdpPacket req;
      qdp_storm::MSG_SUBSCRIB_RES res;
      res.ie_topics = {0x42};
      if (c.expect(0x1002, &req)) c.send_record(res, req.head.msgseq);
      c.wait_closed();
      return;
    }
    greet_and_register(c, 7);
    if (!c.expect(0x1002, nullptr)) return;
    if (param.beat_ms > 0 && !c.beat_for(param.beat_ms, 1000)) return;
    beaten = true;
    if (c.wait_closed(15000)) closed = Clock::now().time_since_epoch().count();
  });
  connect_registered();
  asked = (Clock::now() - vexo_test::kLoopTimeStep).time_since_epoch().count();
  ASSERT_EQ(client_->subscribe("never", events_->ack("never")), 0);
  ASSERT_TRUE(broker_->wait_script_done(0, param.beat_ms + 20000));
  ASSERT_TRUE(beaten.load()) << "closed while the broker beat";
  ASSERT_NE(closed.load(), 0);
  // The client renews the time-out when it reads a beat, no earlier than the beat was sent.
  const Clock::time_point from = param.beat_ms > 0 ? broker_->conn(0)->last_sent() - vexo_test::kLoopTimeStep
                                                   : Clock::time_point(Clock::duration(asked.load()));
  const long after = elapsed_ms(from, Clock::time_point(Clock::duration(closed.load())));
  EXPECT_GE(after, 5000);
  EXPECT_LT(after, 8000);
  EXPECT_EQ(logs.count("clientident:unit-client timeout msgid:4099 seq:"), 1u);
  ASSERT_TRUE(events_->wait([](Events& e) { return e.closed_ >= 1 && !e.acks_.empty(); }));
  EXPECT_EQ(events_->locked([](Events& e) { return e.acks_; }),
            (std::vector<std::pair<std::string, int>>{{"never", -1}}));
}

const UnansweredCase kUnanswered[] = {
    {"SilentBroker", 0},
    {"BrokerBeatingForEightSeconds", 8000},
};

INSTANTIATE_TEST_SUITE_P(Rows, StormClientUnansweredTest, ::testing::ValuesIn(kUnanswered),
                         [](const ::testing::TestParamInfo<UnansweredCase>& info) { return info.param.name; });

// ---- subscriptions ----

TEST_F(StormClientTest, SubscribeReplyWithFewerIdsThanNamesFailsEveryAck) {
  LogCapture logs;
  std::atomic<bool> answered{false};
  std::atomic<bool> go{false};
  std::vector<std::string> names;
  start_broker([&](FakeBrokerConn& c) {
    // Both names are wanted before the greeting, so they go out in one request.
    if (!waitFor([&] { return go.load(); })) return;
    greet_and_register(c, 1);
    QdpPacket req;
    if (!c.expect(0x1002, &req)) return;
    qdp_storm::MSG_SUBSCRIB_REQ sr;
    qds_from(sr, req.body);
    names = sr.ie_names;
    qdp_storm::MSG_SUBSCRIB_RES res;
    res.ie_topics = {0x1111};
    // Marked before the reply goes out: the client may see the acks before this thread runs on.
    answered = true;
    c.send_record(res, req.head.msgseq);
    c.wait_closed();
  });
  client_ = make_client();
  ASSERT_GE(client_->connect("127.0.0.1", broker_->port()), 0);
  EXPECT_EQ(client_->subscribe("alpha", events_->ack("alpha")), 0);
  EXPECT_EQ(client_->subscribe("beta", events_->ack("beta")), 0);
  // The subscribes were queued to the reactor; a round trip there puts them before the greeting.
  reactor_->delegate(true, "test", [] {});
  go = true;
  ASSERT_TRUE(events_->wait([](Events& e) { return e.acks_.size() == 2; }));
  ASSERT_TRUE(answered.load());
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"alpha", "beta"}));
  std::set<std::pair<std::string, int>> acks = events_->locked([](Events& e) {
    return std::set<std::pair<std::string, int>>(e.acks_.begin(), e.acks_.end());
  });
  EXPECT_EQ(acks, (std::set<std::pair<std::string, int>>{{"alpha", -1}, {"beta", -1}}));
  EXPECT_TRUE(logs.contains("assertion failed for 'decoded'"));
  EXPECT_EQ(client_->getTopicId("alpha"), 0);
}

TEST_F(StormClientTest, SubscribeBeforeConnectFailsAtOnce) {
  client_ = make_client();
  EXPECT_EQ(client_->subscribe("early", events_->ack("early")), -1);
  EXPECT_EQ(events_->locked([](Events& e) { return e.acks_; }),
            (std::vector<std::pair<std::string, int>>{{"early", -1}}));
  EXPECT_EQ(client_->subscribe("early2"), -1);
  EXPECT_EQ(client_->unsubscribe(int64_t{5}), -1);
}

// A broker that serves a connection as the real one would: registers with id, gives every
// name the id 0x100 + the sum of its characters, confirms unsubscribes, and holds subscribe
// replies while hold is set.
struct Serving {
  std::atomic<bool> hold{false};
  std::atomic<bool> greet{true};
  std::atomic<bool> drop{false};
  static int64_t id_of(const std::string& name) {
    int64_t id = 0x100;
    for (char ch : name) id += static_cast<uint8_t>(ch);
    return id;
  }
  void run(FakeBrokerConn& c, int64_t client_id) {
    if (!waitFor([&] { return greet.load(); })) return;
    c.send_greeting();
    std::vector<QdpPacket> held;
    while (!c.closed_by_client() && !drop) {
      if (!hold) {
        for (const QdpPacket& req : held) answer_subscribe(c, req);
        held.clear();
      }
      QdpPacket p;
      if (!c.read_packet(&p, 50)) continue;
      if (p.head.msgmid == 0x1000) {
        qdp_storm::MSG_REGIST_RES res;
        res.ie_clientid = client_id;
        c.send_record(res, p.head.msgseq);
      } else if (p.head.msgmid == 0x1002) {
        if (hold)
          held.push_back(p);
        else
          answer_subscribe(c, p);
      } else if (p.head.msgmid == 0x1004) {
        qdp_storm::MSG_UNSUBSCRIB_REQ req;
        qds_from(req, p.body);
        qdp_storm::MSG_UNSUBSCRIB_RES res;
        res.ie_topic = req.ie_topic;
        c.send_record(res, p.head.msgseq);
      }
    }
  }
  static void answer_subscribe(FakeBrokerConn& c, const QdpPacket& p) {
    qdp_storm::MSG_SUBSCRIB_REQ req;
    qds_from(req, p.body);
    qdp_storm::MSG_SUBSCRIB_RES res;
    for (const std::string& n : req.ie_names) res.ie_topics.push_back(id_of(n));
    c.send_record(res, p.head.msgseq);
  }
};

// The names of every subscribe request and the ids of every unsubscribe a connection received.
std::vector<std::vector<std::string>> subscribes(FakeBrokerConn& c) {
  std::vector<std::vector<std::string>> out;
  for (const QdpPacket& p : c.received()) {
    if (p.head.msgmid != 0x1002) continue;
    qdp_storm::MSG_SUBSCRIB_REQ req;
    qds_from(req, p.body);
    std::vector<std::string> names = req.ie_names;
    std::sort(names.begin(), names.end());
    out.push_back(names);
  }
  return out;
}
std::vector<int64_t> unsubscribes(FakeBrokerConn& c) {
  std::vector<int64_t> out;
  for (const QdpPacket& p : c.received()) {
    if (p.head.msgmid != 0x1004) continue;
    qdp_storm::MSG_UNSUBSCRIB_REQ req;
    qds_from(req, p.body);
    out.push_back(req.ie_topic);
  }
  return out;
}

using AckList = std::vector<std::pair<std::string, int>>;

TEST_F(StormClientTest, SubscribeBeforeRegistrationGoesWithItAndTwiceSendsTwoRequests) {
  Serving srv;
  const EndsFirst ends(this);
  srv.greet = false;
  start_broker([&](FakeBrokerConn& c) { srv.run(c, 4); });
  client_ = make_client();
  ASSERT_GE(client_->connect("127.0.0.1", broker_->port()), 0);
  EXPECT_EQ(client_->subscribe("early", events_->ack("early")), 0);
  reactor_->delegate(true, "test", [] {});
  srv.greet = true;
  ASSERT_TRUE(events_->wait([](Events& e) { return e.acks_.size() == 1; }));
  EXPECT_EQ(events_->locked([](Events& e) { return e.acks_; }), (AckList{{"early", 0}}));
  EXPECT_EQ(client_->getTopicId("early"), Serving::id_of("early"));

  srv.hold = true;
  EXPECT_EQ(client_->subscribe("twice", events_->ack("twice-1")), 0);
  EXPECT_EQ(client_->subscribe("twice", events_->ack("twice-2")), 0);
  auto conn = broker_->conn(0);
  ASSERT_TRUE(waitFor([&] { return subscribes(*conn).size() == 3; }));
  srv.hold = false;
  ASSERT_TRUE(events_->wait([](Events& e) { return e.acks_.size() == 3; }));
  EXPECT_EQ(events_->locked([](Events& e) { return e.acks_; }),
            (AckList{{"early", 0}, {"twice-1", 0}, {"twice-2", 0}}));
  EXPECT_EQ(subscribes(*conn), (std::vector<std::vector<std::string>>{{"early"}, {"twice"}, {"twice"}}));
  EXPECT_EQ(client_->getTopicId("twice"), Serving::id_of("twice"));
}

TEST_F(StormClientTest, UnsubscribeByNameBeforeTheIdArrivesLeavesWhenItComes) {
  qlg_setlevel(0);
  LogCapture logs;
  Serving srv;
  const EndsFirst ends(this);
  start_broker([&](FakeBrokerConn& c) { srv.run(c, 4); });
  connect_registered();
  srv.hold = true;
  EXPECT_EQ(client_->subscribe("late", events_->ack("sub")), 0);
  auto conn = broker_->conn(0);
  ASSERT_TRUE(waitFor([&] { return subscribes(*conn).size() == 1; }));
  EXPECT_EQ(client_->unsubscribe("late", events_->ack("unsub")), 0);
  ASSERT_TRUE(events_->wait([](Events& e) { return e.acks_.size() == 1; }));
  EXPECT_EQ(events_->locked([](Events& e) { return e.acks_; }), (AckList{{"sub", -1}}));
  srv.hold = false;
  ASSERT_TRUE(events_->wait([](Events& e) { return e.acks_.size() == 2; }));
  EXPECT_EQ(events_->locked([](Events& e) { return e.acks_; }), (AckList{{"sub", -1}, {"unsub", 0}}));
  EXPECT_EQ(unsubscribes(*conn), (std::vector<int64_t>{Serving::id_of("late")}));
  char line[128];
  snprintf(line, sizeof line, "cancelled topic:late late id:%llx, unsubscribing",
           static_cast<unsigned long long>(Serving::id_of("late")));
  EXPECT_EQ(logs.count(line), 1u);
  EXPECT_EQ(client_->getTopicId("late"), 0);

  // A name never wanted is left at once; an id no name has is still sent.
  EXPECT_EQ(client_->unsubscribe("never", events_->ack("never")), 0);
  ASSERT_TRUE(events_->wait([](Events& e) { return e.acks_.size() == 3; }));
  EXPECT_EQ(events_->locked([](Events& e) { return e.acks_.back(); }), (std::pair<std::string, int>{"never", 0}));
  EXPECT_EQ(client_->unsubscribe(int64_t{0x4444}), 0);
  EXPECT_EQ(client_->unsubscribe(int64_t{0}), -1);
  ASSERT_TRUE(waitFor([&] { return unsubscribes(*conn).size() == 2; }));
  EXPECT_EQ(unsubscribes(*conn).back(), 0x4444);
}

TEST_F(StormClientTest, AfterABrokerRestartEveryWantedNameIsSubscribedAgainAndLeftNamesPurged) {
  Serving first, second;
  const EndsFirst ends(this);
  second.greet = false;
  start_broker([&](FakeBrokerConn& c) { (c.index() == 0 ? first : second).run(c, 10 + c.index()); });
  connect_registered();
  for (const char* n : {"a", "b", "c", "gone"}) EXPECT_EQ(client_->subscribe(n, events_->ack(n)), 0);
  ASSERT_TRUE(events_->wait([](Events& e) { return e.acks_.size() == 4; }));
  EXPECT_EQ(client_->getTopicId("gone"), Serving::id_of("gone"));

  first.drop = true;  // the broker goes away
  ASSERT_TRUE(events_->wait([](Events& e) { return e.closed_ == 1; }));
  EXPECT_EQ(client_->getClientId(), 0);
  EXPECT_EQ(client_->getTopicId("a"), 0);
  // Left while disconnected: acknowledged at once, purged after the next registration.
  EXPECT_EQ(client_->unsubscribe("gone", events_->ack("unsub-gone")), 0);
  ASSERT_TRUE(events_->wait([](Events& e) { return e.acks_.size() == 5; }));
  EXPECT_EQ(events_->locked([](Events& e) { return e.acks_.back(); }),
            (std::pair<std::string, int>{"unsub-gone", 0}));

  ASSERT_TRUE(broker_->wait_connections(2));
  second.greet = true;
  ASSERT_TRUE(events_->wait([](Events& e) { return e.registered_ == 2; }));
  auto conn = broker_->conn(1);
  ASSERT_TRUE(waitFor([&] { return unsubscribes(*conn).size() == 1; }));
  EXPECT_EQ(subscribes(*conn), (std::vector<std::vector<std::string>>{{"a", "b", "c", "gone"}}));
  EXPECT_EQ(unsubscribes(*conn), (std::vector<int64_t>{Serving::id_of("gone")}));
  EXPECT_TRUE(waitFor([&] { return client_->getTopicId("a") == Serving::id_of("a"); }));
  EXPECT_EQ(client_->getTopicId("gone"), 0);
  EXPECT_EQ(client_->getClientId(), 11);
}

// ---- publishing ----

TEST_F(StormClientTest, PublishesCarryTheClientIdAndExactBytes) {
  start_broker([](FakeBrokerConn& c) {
    greet_and_register(c, 0x31);
    c.wait_closed();
  });
  connect_registered();
  const uint8_t data[] = {1, 2, 3, 0, 5};
  EXPECT_EQ(client_->publish(0x0102030405060708LL, data, sizeof data, 1), 0);
  // From another thread the packet is handed to the reactor.
  std::thread([&] { EXPECT_EQ(client_->publish(std::vector<int64_t>{7, 8}, data, 2), 0); }).join();
  EXPECT_EQ(client_->set(9, "entry", -1, 4, 6, data, 3), 0);
  EXPECT_EQ(client_->publish(10, nullptr, 0, 0), 0);
  ASSERT_TRUE(waitFor([&] { return broker_->conn(0)->received().size() == 5; }));
  std::vector<QdpPacket> got = broker_->conn(0)->received();

  qdp_storm::MSG_PUBLISH_REQ pub;
  pub.ie_topic = 0x0102030405060708LL;
  pub.ie_publisher = 0x31;
  pub.ie_flag = 1;
  pub.ie_data = Bytes(data, data + 5);
  qdp_storm::MSG_MULTIPUB_REQ multi;
  multi.ie_topics = {7, 8};
  multi.ie_publisher = 0x31;  // named as in the single publish
  multi.ie_data = Bytes(data, data + 2);
  qdp_storm::MSG_SET_REQ set;
  set.ie_topic = 9;
  set.ie_name = "entry";
  set.ie_value.ie_version = -1;
  set.ie_value.ie_owner = 4;
  set.ie_value.ie_extra = 6;
  set.ie_value.ie_data = Bytes(data, data + 3);
  qdp_storm::MSG_PUBLISH_REQ empty;
  empty.ie_topic = 10;
  empty.ie_publisher = 0x31;
  const std::vector<std::pair<uint16_t, Bytes>> want = {
      {0x1006, qds_bytes(pub)}, {0x100E, qds_bytes(multi)}, {0x1008, qds_bytes(set)}, {0x1006, qds_bytes(empty)}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i + 1].head.msgmid, want[i].first) << i;
    EXPECT_EQ(got[i + 1].head.msgseq, 0u) << i;
    EXPECT_EQ(got[i + 1].body, want[i].second) << i;
  }
}

TEST_F(StormClientTest, PublishWhileNotRegisteredIsRefusedOnEveryThread) {
  start_broker([](FakeBrokerConn& c) { c.wait_closed(); });  // never greets
  client_ = make_client();
  EXPECT_EQ(client_->publish(1, "x", 1, 0), -1);
  ASSERT_GE(client_->connect("127.0.0.1", broker_->port()), 0);
  ASSERT_TRUE(broker_->wait_connections(1));
  EXPECT_EQ(client_->publish(1, "x", 1, 0), -1);
  EXPECT_EQ(client_->publish(std::vector<int64_t>{1}, "x", 1), -1);
  EXPECT_EQ(client_->set(1, "n", 0, 0, 0, "x", 1), -1);
  std::thread([&] { EXPECT_EQ(client_->publish(1, "x", 1, 0), -1); }).join();
  EXPECT_EQ(client_->publishMessage(1, int32_t{1}, std::string("v")), -1);
  EXPECT_EQ(client_->publishMessage(0, int32_t{1}), -1);
  client_ = nullptr;
  EXPECT_TRUE(broker_->conn(0)->received().empty());
}

TEST_F(StormClientTest, PublishMessageSendsTheTaggedValuesBackToBack) {
  qlg_setlevel(0);
  LogCapture logs;
  start_broker([](FakeBrokerConn& c) {
    greet_and_register(c, 0x44);
    c.wait_closed();
  });
  connect_registered();
  qdp_base::logtext_t text;
  text.text = "a log line";
  EXPECT_EQ(client_->publishMessage(0x44, uint32_t{0}, text), 0);
  EXPECT_EQ(client_->publishMessage(0, int32_t{1}), -1);
  ASSERT_TRUE(waitFor([&] { return broker_->conn(0)->received().size() == 2; }));
  QdpPacket p = broker_->conn(0)->received()[1];
  qdp_storm::MSG_PUBLISH_REQ pub;
  ASSERT_GE(qds_from(pub, p.body), 0);
  EXPECT_EQ(pub.ie_topic, 0x44);
  EXPECT_EQ(pub.ie_flag, 0);
  const int n = qel::qdp::qds_pack_multi(nullptr, 0, nullptr, true, uint32_t{0}, text);
  Bytes want(static_cast<size_t>(n));
  qel::qdp::qds_pack_multi(want.data(), n, nullptr, true, uint32_t{0}, text);
  EXPECT_EQ(pub.ie_data, want);
  EXPECT_EQ(logs.count("QmpcStormClient::publish|"), 2u);
}

// ---- delivery ----

TEST_F(StormClientTest, DeliveriesReachTheCallbacksEmptyOnesWithLengthZero) {
  qlg_setlevel(0);
  LogCapture logs;
  start_broker([](FakeBrokerConn& c) {
    greet_and_register(c, 2);
    QdpPacket req;
    if (!c.expect(0x1002, &req)) return;
    qdp_storm::MSG_SUBSCRIB_RES res;
    res.ie_topics = {0x77};
    c.send_record(res, req.head.msgseq);
    qdp_storm::MSG_PUBLISH_REQ pub;
    pub.ie_topic = 0x77;
    pub.ie_publisher = 5;
    pub.ie_flag = 1;
    pub.ie_data = {9, 8, 7};
    c.send_record(pub, 0);
    qdp_storm::MSG_PUBLISH_REQ bare;
    bare.ie_topic = 0x78;
    bare.ie_flag = 1;
    c.send_record(bare, 0);
    qdp_storm::MSG_MULTIPUB_REQ none;  // no topics, no data
    c.send_record(none, 0);
    qdp_storm::MSG_SET_REQ set;
    set.ie_topic = 0x77;
    set.ie_name = "k";
    set.ie_value.ie_version = 3;
    set.ie_value.ie_tick = 4;
    set.ie_value.ie_owner = 5;
    set.ie_value.ie_extra = 6;
    set.ie_value.ie_data = {1};
    c.send_record(set, 0);
    c.wait_closed();
  });
  client_ = make_client();
  ASSERT_GE(client_->connect("127.0.0.1", broker_->port()), 0);
  ASSERT_EQ(client_->subscribe("news", events_->ack("news")), 0);
  ASSERT_TRUE(events_->wait([](Events& e) { return e.pubs_.size() == 3 && e.sets_.size() == 1; }));
  EXPECT_EQ(client_->getTopicId("news"), 0x77);
  auto pubs = events_->locked([](Events& e) { return e.pubs_; });
  EXPECT_EQ(pubs[0].count, 1);
  EXPECT_EQ(pubs[0].topics, (std::vector<int64_t>{0x77}));
  EXPECT_EQ(pubs[0].publisher, 5);
  EXPECT_EQ(pubs[0].data, (Bytes{9, 8, 7}));
  EXPECT_TRUE(pubs[1].data_null);
  EXPECT_EQ(pubs[2].count, 0);
  EXPECT_TRUE(pubs[2].topics_null);
  EXPECT_TRUE(pubs[2].data_null);
  auto sets = events_->locked([](Events& e) { return e.sets_; });
  EXPECT_EQ(sets[0].name, "k");
  EXPECT_EQ(sets[0].version, 3);
  EXPECT_EQ(sets[0].tick, 4);
  EXPECT_EQ(sets[0].owner, 5);
  EXPECT_EQ(sets[0].extra, 6);
  EXPECT_EQ(sets[0].data, Bytes{1});
  const std::string peer = "127.0.0.1:" + std::to_string(broker_->port());
  EXPECT_EQ(logs.count(peer + " topic:news size:3"), 1u);
  EXPECT_EQ(logs.count(peer + " topicid:120 size:0"), 1u);
  EXPECT_EQ(logs.count("subscribe topic:news => id:77"), 1u);
}

// ---- stop ----

TEST_F(StormClientTest, StopOnTheReactorClosesWithoutOnClosed) {
  start_broker([](FakeBrokerConn& c) {
    greet_and_register(c, 8);
    c.wait_closed();
  });
  connect_registered();
  int ret = 1;
  reactor_->delegate(true, "test", [&] { ret = client_->stop(); });
  EXPECT_EQ(ret, 0);
  ASSERT_TRUE(broker_->wait_script_done(0));
  EXPECT_TRUE(broker_->conn(0)->closed_by_client());
  EXPECT_EQ(events_->locked([](Events& e) { return e.closed_; }), 0);
  EXPECT_EQ(client_->publish(1, "x", 1, 0), -1);
  EXPECT_EQ(client_->subscribe("late"), -1);
  EXPECT_EQ(client_->stop(), 0);
}

TEST_F(StormClientTest, StopFromAnotherThreadFailsPendingAcks) {
  start_broker([](FakeBrokerConn& c) {
    greet_and_register(c, 8);
    c.wait_closed();  // subscribe requests stay unanswered
  });
  connect_registered();
  EXPECT_EQ(client_->subscribe("pending", events_->ack("pending")), 0);
  ASSERT_TRUE(waitFor([&] { return broker_->conn(0)->received().size() == 2; }));
  EXPECT_EQ(client_->stop(), 0);
  EXPECT_EQ(events_->locked([](Events& e) { return e.acks_; }),
            (std::vector<std::pair<std::string, int>>{{"pending", -1}}));
  ASSERT_TRUE(broker_->wait_script_done(0));
  EXPECT_EQ(events_->locked([](Events& e) { return e.closed_; }), 0);
}

TEST_F(StormClientTest, PublishFromAnotherThreadReturnsARefusedHandOver) {
  start_broker([](FakeBrokerConn& c) {
    greet_and_register(c, 8);
    c.wait_closed(300000);  // as long as the filling below may take; the test's end closes it
  });
  // Filling the reactor's queue can hold the reactor for many seconds on a loaded machine, and
  // the one-second tick that runs first after the hold closes a connection that received
  // nothing for 6 s. A client stopped before it connects has no tick (and sends no heartbeats),
  // so nothing but the refused hand-over can touch its connection here.
  client_ = make_client();
  ASSERT_EQ(client_->stop(), 0);
  ASSERT_GE(client_->connect("127.0.0.1", broker_->port()), 0);
  ASSERT_TRUE(events_->wait([](Events& e) { return e.registered_ == 1; }));
  // Hold the reactor and fill its queue until it refuses work. The hold ends on every way out
  // of this test, so the reactor never outlives the gate.
  auto gate = std::make_shared<Gate>();
  struct Opener {
    std::shared_ptr<Gate> gate;
    ~Opener() { gate->open(); }
  } opener{gate};
  reactor_->delegate(false, "hold", [gate] { gate->wait(std::chrono::seconds(300)); });
  int refused = 0;
  for (int i = 0; i < 200000 && refused == 0; ++i) refused = reactor_->delegate(false, "fill", [] {});
  ASSERT_LT(refused, 0);
  EXPECT_EQ(client_->publish(1, "x", 1, 0), refused);
  gate->open();
  ASSERT_TRUE(waitFor([&] { return reactor_->delegate(true, "test", [] {}) == 0; }));
  EXPECT_EQ(client_->getClientId(), 8);
  EXPECT_EQ(events_->locked([](Events& e) { return e.closed_; }), 0);
  EXPECT_EQ(client_->publish(1, "y", 1, 0), 0);
  // Only the accepted publication reaches the broker; the refused one was dropped for good.
  ASSERT_TRUE(waitFor([&] { return broker_->conn(0)->received().size() >= 2; }));
  std::vector<QdpPacket> got = broker_->conn(0)->received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].head.msgmid, qdp_storm::MSG_PUBLISH_REQ::MSGID);
  qdp_storm::MSG_PUBLISH_REQ pub;
  ASSERT_GE(qds_from(pub, got[1].body), 0);
  EXPECT_EQ(pub.ie_data, Bytes{'y'});
}

// A loop that does not run (here one never started) runs the stop in place, on the calling
// thread: the cleanup is whole, the stop says 0 and logs no partial cleanup.
TEST_F(StormClientTest, WithoutARunningLoopStopRunsInPlace) {
  LogCapture logs;
  // A reactor whose loop is not running: the timer is made but never armed on a loop.
  SmartPtr<Reactor> idle(new Reactor("storm-idle"));
  client_ = new StormClient(idle, "idle", kToken, Any(0), nullptr, nullptr, nullptr, nullptr);
  SmartPtr<StormClient> never_started = new StormClient(idle, "idle2", kToken, Any(0), nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(never_started->stop(), 0);
  EXPECT_EQ(client_->stop(), 0);
  EXPECT_EQ(client_->stop(), 0);
  EXPECT_EQ(never_started->stop(), 0);
  EXPECT_EQ(client_->subscribe("x", events_->ack("x")), -1);
  EXPECT_EQ(client_->connect("127.0.0.1", 1), -1);  // a loop that does not run takes no connection
  client_ = nullptr;
  never_started = nullptr;
  EXPECT_EQ(logs.count("StormClient::stop performed best-effort cleanup after Reactor shutdown"), 0u);
  EXPECT_EQ(events_->locked([](Events& e) { return e.acks_; }), (AckList{{"x", -1}}));
}

// The stop and the connect a program asks for from another thread are never refused: not while
// more tasks wait in the reactor's queue than it takes (its thread held up; the call waits its
// turn behind them), and not while the loop is stopped (the stop runs in place). A stopped
// client is used where the loop is held, so that no tick of its timer acts meanwhile.
enum class ForeignCall { kStopPastCap, kConnectPastCap, kStopOnAStoppedLoop };
struct ForeignCallCase {
  const char* name;
  ForeignCall call;
};

class StormClientForeignTest : public StormClientTest, public ::testing::WithParamInterface<ForeignCallCase> {};

TEST_P(StormClientForeignTest, AStopOrConnectFromAnotherThreadIsNeverRefused) {
  const ForeignCall call = GetParam().call;
  start_broker([](FakeBrokerConn& c) {
    greet_and_register(c, 8);
    c.wait_closed(300000);  // as long as the filling may take; the client's stop or the test's end closes it
  });
  if (call == ForeignCall::kStopOnAStoppedLoop) {
    connect_registered();
    ASSERT_EQ(reactor_->stop(), 0);
    EXPECT_EQ(client_->stop(), 0);
    EXPECT_TRUE(broker_->wait_script_done(0)) << "the connection stayed open";
    EXPECT_TRUE(broker_->conn(0)->closed_by_client());
    EXPECT_EQ(events_->locked([](Events& e) { return e.closed_; }), 0);
    return;
  }
  client_ = make_client();
  ASSERT_EQ(client_->stop(), 0);  // no tick from here on
  if (call == ForeignCall::kStopPastCap) {
    ASSERT_GE(client_->connect("127.0.0.1", broker_->port()), 0);
    ASSERT_TRUE(events_->wait([](Events& e) { return e.registered_ == 1; }));
  }
  int ret = -9;
  {
    vexo_test::QueuePastCap held(reactor_);
    std::atomic<long> asker{0};
    std::atomic<bool> returned{false};
    std::thread other([&] {
      asker = qel_thread_id();
      ret = call == ForeignCall::kStopPastCap ? client_->stop() : client_->connect("127.0.0.1", broker_->port());
      returned = true;
      qel::Tss::releaseGlobal();
    });
    // The call waits in the queue (its thread sleeps), or came back refused.
    EXPECT_TRUE(waitFor([&] { return returned || (asker != 0 && vexo_test::thread_sleeping(asker)); }, 30000));
    held.let_go();
    other.join();
  }
  if (call == ForeignCall::kStopPastCap) {
    EXPECT_EQ(ret, 0);
    EXPECT_TRUE(broker_->wait_script_done(0, 30000)) << "the connection stayed open";
    EXPECT_TRUE(broker_->conn(0)->closed_by_client());
    EXPECT_EQ(events_->locked([](Events& e) { return e.closed_; }), 0);
  } else {
    EXPECT_GE(ret, 0);
    EXPECT_TRUE(events_->wait([](Events& e) { return e.registered_ == 1; }, 30000));
    EXPECT_EQ(client_->getClientId(), 8);
  }
}

const ForeignCallCase kForeignCalls[] = {
    {"StopPastCap", ForeignCall::kStopPastCap},
    {"ConnectPastCap", ForeignCall::kConnectPastCap},
    {"StopOnAStoppedLoop", ForeignCall::kStopOnAStoppedLoop},
};

INSTANTIATE_TEST_SUITE_P(Rows, StormClientForeignTest, ::testing::ValuesIn(kForeignCalls),
                         [](const ::testing::TestParamInfo<ForeignCallCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(StormClientTest, DestroyingTheFacadeOnEitherThreadStopsTheClient) {
  start_broker([](FakeBrokerConn& c) {
    greet_and_register(c, 8);
    c.wait_closed();
  });
  connect_registered();
  reactor_->delegate(true, "test", [&] { client_ = nullptr; });
  ASSERT_TRUE(broker_->wait_script_done(0));
  EXPECT_TRUE(broker_->conn(0)->closed_by_client());

  connect_registered();
  client_ = nullptr;  // test thread: waits for the reactor
  ASSERT_TRUE(broker_->wait_script_done(1));
  EXPECT_TRUE(broker_->conn(1)->closed_by_client());
  EXPECT_EQ(events_->locked([](Events& e) { return e.closed_; }), 0);
}

TEST_F(StormClientTest, ConnectTwiceIsRefused) {
  LogCapture logs;
  start_broker([](FakeBrokerConn& c) { c.wait_closed(); });
  client_ = make_client();
  EXPECT_EQ(client_->connect("127.0.0.1", 0), -1);
  EXPECT_EQ(client_->connect("", broker_->port()), -1);
  EXPECT_GE(client_->connect("127.0.0.1", broker_->port()), 0);
  EXPECT_EQ(client_->connect("127.0.0.1", broker_->port()), -1);
  EXPECT_EQ(logs.count("assertion failed for 'remote_port_ > 0 && !remote_ip_.empty() && conn_state_ == CONN_NONE'"),
            3u);
}

TEST_F(StormClientTest, FiftyCyclesLeaveTheDescriptorCountUnchanged) {
  start_broker([](FakeBrokerConn& c) {
    greet_and_register(c, 1 + c.index());
    c.wait_closed();
  });
  auto fds = [] {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d)) ++n;
    closedir(d);
    return n;
  };
  // One cycle first, so that lazily made descriptors (loop wake-ups, the DNS cache) exist.
  connect_registered();
  client_ = nullptr;
  ASSERT_TRUE(broker_->wait_script_done(0));
  const int before = fds();
  for (int i = 1; i <= 50; ++i) {
    client_ = make_client();
    ASSERT_GE(client_->connect("127.0.0.1", broker_->port()), 0);
    ASSERT_TRUE(events_->wait([i](Events& e) { return e.registered_ > i; }));
    EXPECT_EQ(client_->stop(), 0);
    client_ = nullptr;
    ASSERT_TRUE(broker_->wait_script_done(i));
  }
  EXPECT_TRUE(waitFor([&] { return fds() == before; }));
}

// ---- the stream adapter ----

class StormAdapterTest : public StormClientTest {
 protected:
  void SetUp() override {
    StormClientTest::SetUp();
    start_broker([](FakeBrokerConn& c) {
      greet_and_register(c, 0x66);
      c.wait_closed();
    });
    connect_registered();
    peer_.first = 0x0102030405060708LL;
    peer_.second = -2;
    adapter_ = new StormStreamAdapter(0x5151, peer_, client_);
  }
  void TearDown() override {
    adapter_ = nullptr;
    StormClientTest::TearDown();
  }
  // The data of the n-th publication the broker received (registration is packet 0).
  Bytes published(size_t n) {
    EXPECT_TRUE(waitFor([&] { return broker_->conn(0)->received().size() > n; }));
    qdp_storm::MSG_PUBLISH_REQ pub;
    EXPECT_GE(qds_from(pub, broker_->conn(0)->received()[n].body), 0);
    EXPECT_EQ(pub.ie_topic, 0x5151);
    return pub.ie_data;
  }
  static Bytes prefixed(const std::string& s) {
    Bytes b = {1, 2, 3, 4, 5, 6, 7, 8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe};
    for (char ch : s) b.push_back(static_cast<uint8_t>(ch));
    return b;
  }
  static RefBlock block(size_t head_room, const std::string& s) {
    RefBlock b(new qel::DataBlock(head_room + s.size() + 8, nullptr, nullptr));
    b.preserv(head_room);
    b.copy(s.data(), s.size());
    return b;
  }

  qel::qdp::qdp_storm_peer peer_;
  SmartPtr<StormStreamAdapter> adapter_;
};

TEST_F(StormAdapterTest, HeadRoomTakesThePrefixInPlace) {
  RefBlock b = block(32, "payload");
  const uint8_t* base = b.base_ptr();
  EXPECT_EQ(adapter_->write(b, qel::IStream::ISTREAM_WRITEOPT_DEFAULT), 0);
  EXPECT_EQ(b.prespace(), 16u);
  EXPECT_EQ(b.base_ptr(), base);
  EXPECT_EQ(Bytes(b.rd_ptr(), b.rd_ptr() + b.length()), prefixed("payload"));
  EXPECT_EQ(published(1), prefixed("payload"));
}

TEST_F(StormAdapterTest, SharedBlockIsCopiedBeforeThePrefixGoesIn) {
  RefBlock b = block(32, "shared");
  RefBlock other(b);
  const Bytes before(other.base_ptr(), other.base_ptr() + other.capacity());
  EXPECT_EQ(adapter_->write(b, qel::IStream::ISTREAM_WRITEOPT_DEFAULT), 0);
  EXPECT_NE(b.base_ptr(), other.base_ptr());
  EXPECT_EQ(other.prespace(), 32u);
  EXPECT_EQ(Bytes(other.base_ptr(), other.base_ptr() + other.capacity()), before);
  EXPECT_EQ(Bytes(b.rd_ptr(), b.rd_ptr() + b.length()), prefixed("shared"));
  EXPECT_EQ(published(1), prefixed("shared"));
}

TEST_F(StormAdapterTest, WithoutHeadRoomTheBytesAreCopiedAndTheBlockStaysAsItWas) {
  LogCapture logs;
  RefBlock b = block(4, "tight");
  EXPECT_EQ(adapter_->write(b, qel::IStream::ISTREAM_WRITEOPT_DEFAULT), 0);
  EXPECT_EQ(b.prespace(), 4u);
  EXPECT_EQ(Bytes(b.rd_ptr(), b.rd_ptr() + b.length()), Bytes({'t', 'i', 'g', 'h', 't'}));
  EXPECT_EQ(published(1), prefixed("tight"));
  EXPECT_TRUE(logs.contains(std::string("{") + kFile + ":"));
  EXPECT_TRUE(logs.contains("assertion failed for 'false'"));
}

TEST_F(StormAdapterTest, EmptyBlockPublishesThePrefixAlone) {
  RefBlock b = block(16, "");
  EXPECT_EQ(adapter_->write(b, qel::IStream::ISTREAM_WRITEOPT_DEFAULT), 0);
  EXPECT_EQ(published(1), prefixed(""));
}

TEST_F(StormAdapterTest, RefusalsAreReturned) {
  LogCapture logs;
  SmartPtr<StormStreamAdapter> orphan(new StormStreamAdapter(1, peer_, SmartPtr<StormClient>()));
  RefBlock b = block(16, "x");
  EXPECT_EQ(orphan->write(b, qel::IStream::ISTREAM_WRITEOPT_DEFAULT), static_cast<int>(0x8101000Cu));
  client_->stop();
  RefBlock c = block(16, "x");
  EXPECT_EQ(adapter_->write(c, qel::IStream::ISTREAM_WRITEOPT_DEFAULT), -1);
  EXPECT_TRUE(logs.contains("ret:0xffffffff"));
}

}  // namespace
