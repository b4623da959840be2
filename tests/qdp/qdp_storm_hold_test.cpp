// The Storm broker holds back only the connection whose own work waits, through the library's own
// StormClient and the broker's raw wire: a slow topic holds back no other client, a client held
// for longer than the silence limit hears the broker's beats and is never closed, a request that
// waits behind its own connection's hold or in a busy shard for longer than a client waits for an
// answer is answered and costs nothing, a client that publishes without reading its answers is
// held back by TCP with what the broker holds for it bounded, a connection paused for what it has
// not read is not taken for silent, nor one whose bytes wait while the broker's loop is busy, and a
// publish callback or an identity's resolution that throws is answered with an error and leaves
// nothing counted. The heartbeat period and the silence limit are shortened (0.5 s and 2 s) so
// that holds of three silence limits take seconds.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "libqel/qdp/qdp_storm_server.h"
#include "libqel/qdp/qdp_storm_timing.h"
#include "qel/qdp_storm.h"
#include "qel/qel_error.h"
#include "qel/qel_log.h"
#include "qel/qel_reactor.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/storm_inbox.h"
#include "support/storm_wire.h"
#include "support/wait_for.h"

namespace {

using vexo_test::publish_req;

using qel::Any;
using qel::Reactor;
using qel::SmartPtr;
using qel::qdp::Storm;
using qel::qdp::StormChild;
using qel::qdp::StormChildWrapper;
using qel::qdp::StormClient;
using qel::qdp::StormQueue;
using qel::qdp::storm_timing;
using vexo_test::Gate;
using vexo_test::LogCapture;
using vexo_test::packet;
using vexo_test::Packet;
using vexo_test::StormInbox;
using vexo_test::waitFor;
using vexo_test::Wire;

constexpr int kHeartbeatMs = 500;
constexpr int kSilenceMs = 2000;
// Long enough for a held connection that heard nothing to be closed three times over.
constexpr auto kHold = std::chrono::milliseconds(3 * kSilenceMs);
constexpr int kBoundMs = 120000;

// How long a StormClient waits for the answer to a registration, subscription or unsubscription
// by name when nothing is heard of it.
constexpr auto kRequestWait = std::chrono::milliseconds(5000);

// Throws as a table row asks: 0 std::runtime_error, 1 std::bad_alloc, 2 an int.
void throw_kind_of(int kind) {
  switch (kind) {
    case 0:
      throw std::runtime_error("callback failed");
    case 1:
      throw std::bad_alloc();
    default:
      throw 7;
  }
}

// What the broker's publish callback does, per topic: the topic whose callbacks wait on a gate,
// the topic whose callbacks take kSlowMs each, and the topic whose callbacks throw. Any thread.
struct Behaviour : public qel::Object {
  static constexpr int kSlowMs = 20;
  std::atomic<int64_t> gated{0};
  Gate gate;
  std::atomic<int64_t> slow{0};
  std::atomic<int> slow_calls{0};
  std::atomic<int64_t> throwing{0};
  std::atomic<int> throw_kind{0};  // as throw_kind_of
  std::atomic<int> calls{0};

  static int on_publish(const Any& ctx, int, const int64_t* topics, int64_t, const uint8_t*, uint32_t) {
    Behaviour* b = dynamic_cast<Behaviour*>(ctx.object());
    ++b->calls;
    if (topics[0] == b->gated.load()) b->gate.wait(std::chrono::seconds(120));
    if (topics[0] == b->slow.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kSlowMs));  // the slow work itself
      ++b->slow_calls;
    }
    if (topics[0] == b->throwing.load()) throw_kind_of(b->throw_kind.load());
    return 0;
  }
};

class StormHoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storm_timing().heartbeat_msec = kHeartbeatMs;
    storm_timing().silence_msec = kSilenceMs;
    storm_timing().client_check_msec = 100;
    qlg_setlevel(1);
    broker_reactor_ = new Reactor("storm-broker");
    ASSERT_EQ(broker_reactor_->start(false), 0);
    client_reactor_ = new Reactor("storm-clients");
    ASSERT_EQ(client_reactor_->start(false), 0);
    ASSERT_TRUE(waitFor([&] { return broker_reactor_->isStart() && client_reactor_->isStart(); }));
    scheduler_ = new qel::Scheduler();
    ASSERT_EQ(scheduler_->active(kWorkers), 0);
    port_ = vexo_test::closedLoopbackPort();
    broker_ = new Storm(broker_reactor_, scheduler_, 1, Any(static_cast<qel::Object*>(behaviour_.get())),
                        &Behaviour::on_publish, nullptr);
    ASSERT_EQ(broker_->listen("127.0.0.1", port_), 0);
  }
  void TearDown() override {
    behaviour_->gate.open();
    for (auto& c : clients_) c->stop();
    clients_.clear();
    broker_->stop();
    broker_ = nullptr;
    EXPECT_TRUE(vexo_test::all_released());
    client_reactor_->stop();
    broker_reactor_->stop();
    scheduler_->stop();
    storm_timing().heartbeat_msec = qel::qdp::STORM_HEARTBEAT_MSEC;
    storm_timing().silence_msec = qel::qdp::STORM_STREAM_TIMEOUT_MSEC;
    storm_timing().client_check_msec = 1000;
  }

  // A client connected to the broker, counting its registrations and closes in inbox.
  SmartPtr<StormClient> connected(const std::string& ident, const SmartPtr<StormInbox>& inbox) {
    SmartPtr<StormClient> c(new StormClient(client_reactor_, ident, "", Any(static_cast<qel::Object*>(inbox.get())),
                                            &StormInbox::on_publish, &StormInbox::on_set, inbox->on_registered(),
                                            inbox->on_closed()));
    EXPECT_GE(c->connect("127.0.0.1", port_), 0);
    clients_.push_back(c);
    return c;
  }
  // A registered client; subscribed to topic when it is not empty.
  SmartPtr<StormClient> client(const std::string& ident, const SmartPtr<StormInbox>& inbox,
                               const std::string& topic = "") {
    SmartPtr<StormClient> c = connected(ident, inbox);
    if (!topic.empty()) {
      EXPECT_EQ(c->subscribe(topic, inbox->ack(topic)), 0);
      EXPECT_TRUE(waitFor([&] { return c->getTopicId(topic) != 0; }));
    }
    EXPECT_TRUE(waitFor([&] { return c->getClientId() != 0; }));
    return c;
  }
  // n publishes of a 4-byte counter to topic, made on the client's reactor thread, pause_ms apart.
  void publish(const SmartPtr<StormClient>& c, int64_t topic, int n, int pause_ms = 0) {
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(client_reactor_->delegate(true, "publish", [&] { ASSERT_GE(c->publish(topic, &i, sizeof i, 0), 0); }),
                0);
      if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
  }
  // The requests of a client's connection that the broker has handed over and not yet answered.
  size_t in_flight(int64_t client_id) {
    size_t n = 0;
    EXPECT_EQ(broker_reactor_->delegate(true, "in_flight", [&] {
      SmartPtr<qel::qdp::StormChildWrapper> wrapper = broker_->pimpl()->findWrapper(client_id);
      SmartPtr<StormChild> child = wrapper ? wrapper->getChild() : SmartPtr<StormChild>();
      if (child) n = child->requests_in_flight();
    }), 0);
    return n;
  }
  // What the broker's transport to client id holds (its queue's footprint and held bytes) and
  // whether its reading is paused, seen at one moment with the connection's requests in flight
  // when asked; false when the client has no connection.
  bool transport_of(int64_t id, size_t* holds, bool* paused, size_t* requests = nullptr) {
    bool found = false;
    broker_reactor_->delegate(true, "look", [&] {
      SmartPtr<StormChildWrapper> w = broker_->pimpl()->findWrapper(id);
      SmartPtr<StormChild> child = w ? w->getChild() : SmartPtr<StormChild>();
      qel::Socket* socket = child ? child->transport() : nullptr;
      if (!socket) return;
      found = true;
      *holds = socket->queued_footprint() + socket->held_bytes();
      *paused = socket->read_paused();
      if (requests) *requests = child->requests_in_flight();
    });
    return found;
  }
  // Holds the kernel buffers of the broker's end of client id's connection to 32 KiB each (the
  // kernel would otherwise grow them to megabytes).
  void small_kernel_buffers(int64_t id) {
    broker_reactor_->delegate(true, "buffers", [&] {
      SmartPtr<StormChildWrapper> w = broker_->pimpl()->findWrapper(id);
      SmartPtr<StormChild> child = w ? w->getChild() : SmartPtr<StormChild>();
      qel::Socket* socket = child ? child->transport() : nullptr;
      ASSERT_TRUE(socket);
      int size = 32 * 1024;
      EXPECT_EQ(uv_send_buffer_size(socket->handle(), &size), 0);
      size = 32 * 1024;
      EXPECT_EQ(uv_recv_buffer_size(socket->handle(), &size), 0);
    });
  }
  bool connected(int64_t id) {
    size_t holds = 0;
    bool paused = false;
    return transport_of(id, &holds, &paused);
  }
  // Blocks every worker of the scheduler until the behaviour's gate opens.
  void occupy_workers() {
    auto started = std::make_shared<std::atomic<int>>(0);
    SmartPtr<Behaviour> b(behaviour_);
    for (int i = 0; i < kWorkers; ++i) {
      scheduler_->performExclusive(vexo_test::fn_task("occupy", [b, started] {
        ++*started;
        b->gate.wait(std::chrono::seconds(120));
      }), i);
    }
    ASSERT_TRUE(waitFor([&] { return started->load() == kWorkers; }));
  }

  static constexpr int kWorkers = 4;
  SmartPtr<Behaviour> behaviour_{new Behaviour()};
  SmartPtr<Reactor> broker_reactor_, client_reactor_;
  SmartPtr<qel::Scheduler> scheduler_;
  SmartPtr<Storm> broker_;
  std::vector<SmartPtr<StormClient>> clients_;
  uint16_t port_ = 0;
};

// One topic's callbacks wait on a gate while its publisher floods it past the bound of work a
// connection may have in flight; another client publishes to a topic on another shard, either a
// stream of publishes or a single one. That client is never held back or closed and its
// publications arrive while the slow topic still waits; the flooding client, held back for
// longer than the silence limit, is not closed either, and once the gate opens all it sent
// arrives.
struct BesideCase {
  const char* name;
  int publishes;
  int pause_ms;
};

class StormBesideASlowTopicTest : public StormHoldTest, public ::testing::WithParamInterface<BesideCase> {};

TEST_P(StormBesideASlowTopicTest, AnotherClientIsServedAndNoClientIsClosed) {
  const BesideCase& c = GetParam();
  LogCapture logs;
  const std::string slow = vexo_test::names_on_shard(3, 1, "slow")[0];
  const std::string fast = vexo_test::names_on_shard(9, 1, "fast")[0];
  SmartPtr<StormInbox> slow_in(new StormInbox()), fast_in(new StormInbox()), flood_in(new StormInbox()),
      other_in(new StormInbox());
  SmartPtr<StormClient> slow_sub = client("slow-subscriber", slow_in, slow);
  SmartPtr<StormClient> fast_sub = client("fast-subscriber", fast_in, fast);
  SmartPtr<StormClient> flooder = client("flooder", flood_in);
  SmartPtr<StormClient> other = client("other", other_in);
  const int64_t slow_topic = slow_sub->getTopicId(slow);
  const int64_t fast_topic = fast_sub->getTopicId(fast);
  behaviour_->gated = slow_topic;

  const int flood = static_cast<int>(StormChild::HOLD_REQUESTS) + 200;
  publish(flooder, slow_topic, flood);
  const auto start = std::chrono::steady_clock::now();
  publish(other, fast_topic, c.publishes, c.pause_ms);
  EXPECT_TRUE(waitFor([&] { return fast_in->received() == static_cast<size_t>(c.publishes); }, kBoundMs))
      << fast_in->received() << " of " << c.publishes;
  // The slow topic still waits; every client stays connected through three silence limits.
  std::this_thread::sleep_until(start + kHold);
  EXPECT_EQ(slow_in->received(), 0u);
  behaviour_->gate.open();
  EXPECT_TRUE(waitFor([&] { return slow_in->received() == static_cast<size_t>(flood); }, kBoundMs))
      << slow_in->received() << " of " << flood;
  for (StormInbox* in : {slow_in.get(), fast_in.get(), flood_in.get(), other_in.get()}) EXPECT_EQ(in->registrations(), 1);
  EXPECT_FALSE(logs.contains("answer dropped"));
}

const BesideCase kBeside[] = {
    {"PublishingEvery10ms", 200, 10},
    {"PublishingOnce", 1, 0},
};

INSTANTIATE_TEST_SUITE_P(Rows, StormBesideASlowTopicTest, ::testing::ValuesIn(kBeside),
                         [](const ::testing::TestParamInfo<BesideCase>& info) { return info.param.name; });

// Every worker is busy for three silence limits while a client publishes three times the bound
// of its work in flight: it is held back meanwhile, hears the broker's beats, is never closed,
// and everything it sent arrives once the workers are free.
TEST_F(StormHoldTest, AClientFloodingWhileEveryWorkerIsBusyIsHeldNotClosed) {
  SmartPtr<StormInbox> sub_in(new StormInbox()), pub_in(new StormInbox());
  SmartPtr<StormClient> sub = client("subscriber", sub_in, "busy");
  SmartPtr<StormClient> pub = client("publisher", pub_in);
  const int64_t topic = sub->getTopicId("busy");
  occupy_workers();
  const int n = static_cast<int>(3 * StormChild::HOLD_REQUESTS);
  publish(pub, topic, n);
  std::this_thread::sleep_for(kHold);
  EXPECT_EQ(sub_in->received(), 0u);
  behaviour_->gate.open();
  EXPECT_TRUE(waitFor([&] { return sub_in->received() == static_cast<size_t>(n); }, kBoundMs))
      << sub_in->received() << " of " << n;
  EXPECT_EQ(pub_in->registrations(), 1);
  EXPECT_EQ(sub_in->registrations(), 1);
}

// A client floods a slow topic past the bound of its work in flight and, while the broker holds
// it back, asks to join one topic and to leave another by name. Both requests wait behind the
// hold, and on the slow topic's shard also behind the flood's publishes in the shard's queue,
// for longer than a client waits for an answer it hears nothing of. Nothing is closed: every
// publish reaches the broker's callback and the slow topic's subscriber, in order, and both
// requests are answered with 0.
struct BehindCase {
  const char* name;
  int shard;  // of the topics joined and left; the slow topic is on shard 3
};

class StormRequestBehindItsHoldTest : public StormHoldTest, public ::testing::WithParamInterface<BehindCase> {};

TEST_P(StormRequestBehindItsHoldTest, IsAnsweredAndNothingIsClosedOrLost) {
  const BehindCase& c = GetParam();
  const std::string slow = vexo_test::names_on_shard(3, 1, "slow")[0];
  const std::vector<std::string> asked = vexo_test::names_on_shard(c.shard, 2, "asked");
  const std::string& joined = asked[0];
  const std::string& left = asked[1];
  SmartPtr<StormInbox> slow_in(new StormInbox()), flood_in(new StormInbox());
  SmartPtr<StormClient> slow_sub = client("slow-subscriber", slow_in, slow);
  SmartPtr<StormClient> flooder = client("flooder", flood_in, left);
  const int64_t slow_topic = slow_sub->getTopicId(slow);
  behaviour_->slow = slow_topic;
  const size_t acks_before = flood_in->acks_so_far().size();

  const int flood = static_cast<int>(StormChild::HOLD_REQUESTS) + 176;
  publish(flooder, slow_topic, flood);
  // Sent behind the flood, the requests reach the broker only once it reads the connection on.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(flooder->subscribe(joined, flood_in->ack(joined)), 0);
  ASSERT_EQ(flooder->unsubscribe(left, flood_in->ack(left)), 0);
  ASSERT_TRUE(waitFor([&] { return flood_in->acks_so_far().size() >= acks_before + 2; }, kBoundMs));
  // The requests did wait longer than an unheard-of request may.
  EXPECT_GT(std::chrono::steady_clock::now() - start, kRequestWait);
  std::vector<std::pair<std::string, int>> acks = flood_in->acks_so_far();
  acks.erase(acks.begin(), acks.begin() + static_cast<long>(acks_before));
  EXPECT_EQ(acks, (std::vector<std::pair<std::string, int>>{{joined, 0}, {left, 0}}));
  EXPECT_NE(flooder->getTopicId(joined), 0);
  EXPECT_EQ(flooder->getTopicId(left), 0);

  ASSERT_TRUE(waitFor([&] { return slow_in->received() == static_cast<size_t>(flood); }, kBoundMs))
      << slow_in->received() << " of " << flood;
  EXPECT_EQ(behaviour_->slow_calls.load(), flood);
  slow_in->locked([&] {
    for (int i = 0; i < flood; ++i) {
      int got = -1;
      ASSERT_EQ(slow_in->pubs[static_cast<size_t>(i)].second.size(), sizeof got);
      memcpy(&got, slow_in->pubs[static_cast<size_t>(i)].second.data(), sizeof got);
      ASSERT_EQ(got, i);
    }
  });
  for (StormInbox* in : {slow_in.get(), flood_in.get()}) {
    EXPECT_EQ(in->registrations(), 1);
    EXPECT_EQ(in->closes(), 0);
  }
  EXPECT_TRUE(waitFor([&] { return in_flight(flooder->getClientId()) == 0; }));
}

const BehindCase kBehind[] = {
    {"OnAnotherShard", 9},
    {"OnTheSlowTopicsShard", 3},
};

INSTANTIATE_TEST_SUITE_P(Rows, StormRequestBehindItsHoldTest, ::testing::ValuesIn(kBehind),
                         [](const ::testing::TestParamInfo<BehindCase>& info) { return info.param.name; });

// A client whose identity lives on a shard busy with another client's slow publishes for longer
// than a client waits for an answer it hears nothing of: its registration waits for the shard,
// and it registers once, never closed.
TEST_F(StormHoldTest, ARegistrationWaitingForABusyShardIsNotGivenUp) {
  const std::string slow = vexo_test::names_on_shard(3, 1, "slow")[0];
  const std::string late = vexo_test::names_on_shard(3, 1, "late-client")[0];
  SmartPtr<StormInbox> slow_in(new StormInbox()), flood_in(new StormInbox()), late_in(new StormInbox());
  SmartPtr<StormClient> slow_sub = client("slow-subscriber", slow_in, slow);
  SmartPtr<StormClient> flooder = client("flooder", flood_in);
  const int64_t slow_topic = slow_sub->getTopicId(slow);
  behaviour_->slow = slow_topic;

  // Fewer than the bound: the flooder is not held back, the shard is only busy.
  const int flood = 450;
  publish(flooder, slow_topic, flood);
  // The broker has taken every publish (each waits in the shard or has been served).
  ASSERT_TRUE(waitFor([&] {
    return in_flight(flooder->getClientId()) + static_cast<size_t>(behaviour_->slow_calls.load()) >=
           static_cast<size_t>(flood);
  }));
  const auto start = std::chrono::steady_clock::now();
  SmartPtr<StormClient> late_client = connected(late, late_in);
  ASSERT_TRUE(waitFor([&] { return late_in->registrations() > 0 || late_in->closes() > 0; }, kBoundMs));
  EXPECT_GT(std::chrono::steady_clock::now() - start, kRequestWait);
  EXPECT_EQ(late_in->closes(), 0);
  EXPECT_EQ(late_in->registrations(), 1);
  ASSERT_TRUE(waitFor([&] { return slow_in->received() == static_cast<size_t>(flood); }, kBoundMs));
  EXPECT_EQ(late_in->closes(), 0);
  EXPECT_EQ(late_in->registrations(), 1);
}

// A publish callback that throws: each such publish is answered with an error, the exception is
// logged, the requests count back to zero, and a flood of more than the bound afterwards is
// answered and delivered in full.
struct ThrowCase {
  const char* name;
  int kind;
  int32_t answer;
  const char* logged;
};

class StormThrowTest : public vexo_test::StormBrokerTest, public ::testing::WithParamInterface<ThrowCase> {
 protected:
  void SetUp() override {
    vexo_test::StormBrokerTest::SetUp();
    // The fixture's broker has no callbacks: this test's replaces it.
    storm_->stop();
    drain_shards();
    storm_ = new Storm(reactor_, sched_, vexo_test::kShardId, Any(static_cast<qel::Object*>(behaviour_.get())),
                       &Behaviour::on_publish, nullptr);
    port_ = vexo_test::closedLoopbackPort();
    ASSERT_GE(storm_->listen("127.0.0.1", port_), 0);
  }
  SmartPtr<Behaviour> behaviour_{new Behaviour()};
};

TEST_P(StormThrowTest, IsAnsweredWithAnErrorAndHoldsNobody) {
  const ThrowCase& c = GetParam();
  LogCapture logs;
  int64_t sub_id = 0, pub_id = 0;
  std::unique_ptr<Wire> sub = connect("sub", &sub_id);
  std::unique_ptr<Wire> pub = connect("pub", &pub_id);
  const std::vector<int64_t> topics = subscribe(*sub, {"bad", "good"}).ie_topics;
  ASSERT_EQ(topics.size(), 2u);
  const int64_t bad = topics[0], good = topics[1];
  behaviour_->throwing = bad;
  behaviour_->throw_kind = c.kind;

  const int throws = 600;
  const int flood = static_cast<int>(2 * StormChild::HOLD_REQUESTS);
  std::string out;
  for (int i = 0; i < throws; ++i) out += packet(publish_req(bad, pub_id, 4, 'b'), 2 * i + 2);
  for (int i = 0; i < flood; ++i) out += packet(publish_req(good, pub_id, 4, 'g'), 2 * (throws + i) + 2);
  std::thread sender([&] { ASSERT_TRUE(pub->send(out)); });
  // The two topics' shards answer independently: each answer is matched by its sequence.
  std::map<uint32_t, int32_t> results;
  Packet p;
  while (results.size() < static_cast<size_t>(throws + flood) && pub->read_id(qdp_storm::MSG_PUBLISH_RES::MSGID, &p))
    results[p.head.msgseq] = p.as<qdp_storm::MSG_PUBLISH_RES>().ie_result;
  sender.join();
  ASSERT_EQ(results.size(), static_cast<size_t>(throws + flood));
  for (int i = 0; i < throws + flood; ++i)
    ASSERT_EQ(results[static_cast<uint32_t>(2 * i + 2)], i < throws ? c.answer : 1) << "answer " << i;
  size_t copies = 0;
  while (copies < static_cast<size_t>(flood) && sub->read_id(qdp_storm::MSG_PUBLISH_REQ::MSGID, &p)) ++copies;
  EXPECT_EQ(copies, static_cast<size_t>(flood));
  EXPECT_TRUE(logs.contains(c.logged));
  size_t in_flight = 1;
  ASSERT_EQ(reactor_->delegate(true, "count", [&] {
    in_flight = core()->findWrapper(pub_id)->getChild()->requests_in_flight();
  }), 0);
  EXPECT_EQ(in_flight, 0u);
}

const ThrowCase kThrows[] = {
    {"AnException", 0, -1, "proc_MSG_PUBLISH_REQ exception:callback failed"},
    {"OutOfMemory", 1, QEL_ERR_NOMEM, "proc_MSG_PUBLISH_REQ exception:bad_alloc"},
    {"SomethingElse", 2, -1, "proc_MSG_PUBLISH_REQ exception:unknown exception"},
};

INSTANTIATE_TEST_SUITE_P(Callbacks, StormThrowTest, ::testing::ValuesIn(kThrows),
                         [](const ::testing::TestParamInfo<ThrowCase>& info) { return info.param.name; });

// ---- clients that do not read what comes back ----

// A raw client that publishes 16-byte messages to its own identity's topic (which nobody
// subscribes to) as fast as its socket takes them and reads nothing, until it is told to read:
// it then sends the rest of the message under way, reads every answer and beats as a client
// does, so that it is not taken for silent while the broker answers the backlog.
class Flooder {
 public:
  Flooder(uint16_t port, const std::string& ident) {
    // Small kernel buffers: what it sends and what comes back wait in the broker rather than in
    // the kernel, which would otherwise take megabytes of both before it is held back.
    wire_ = vexo_test::registered_wire(port, ident, &id_, "", 32 * 1024);
    const int send_buffer = 32 * 1024;
    setsockopt(wire_->fd(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer));
    one_ = packet(publish_req(id_, id_, 16, 'f'), 0);
    for (int i = 0; i < 1024; ++i) burst_ += one_;
    qdp_storm::MSG_PUBLISH_RES ok;
    ok.ie_topic = id_;
    answer_body_ = packet(ok, 0).substr(10);
  }
  ~Flooder() { stop(); }
  int64_t id() const { return id_; }
  void start() {
    last_sent_ = now_ms();
    thread_ = std::thread([this] { run(); });
  }
  // Its socket took no byte for ms while it kept offering them.
  bool stalled(int64_t ms) const { return now_ms() - last_sent_.load() >= ms; }
  void read() { reading_ = true; }
  // Every message it sent was answered (false until it knows how many it sent).
  bool answered() const { return expected_.load() >= 0 && answers_.load() == expected_.load(); }
  int64_t sent() const { return expected_.load(); }
  int64_t answers() const { return answers_.load(); }
  int64_t failed_answers() const { return failed_.load(); }
  bool ended() const { return ended_.load(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  static int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void run() {
    const int fd = wire_->fd();
    size_t at = 0;  // into burst_, which holds whole messages
    size_t sent = 0;
    while (!reading_ && !stop_) {
      const ssize_t n = ::send(fd, burst_.data() + at, burst_.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        at = (at + static_cast<size_t>(n)) % burst_.size();
        last_sent_ = now_ms();
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        ended_ = true;
        return;
      }
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 20);
    }
    std::string out = burst_.substr(at, (one_.size() - at % one_.size()) % one_.size());
    expected_ = static_cast<int64_t>((sent + out.size()) / one_.size());
    qdp_storm::MSG_HEARTBEAT_REQ hb;
    hb.ie_clientid = id_;
    int64_t last_beat = now_ms();
    while (!stop_ && !answered()) {
      if (!out.empty()) {
        const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) out.erase(0, static_cast<size_t>(n));
      } else if (now_ms() - last_beat >= kHeartbeatMs / 2) {
        out = packet(hb, 0);
        last_beat = now_ms();
      }
      wire_->pull(1u << 20);
      Packet p;
      while (wire_->next_read(&p)) {
        if (p.head.msgmid != qdp_storm::MSG_PUBLISH_RES::MSGID) continue;
        ++answers_;
        // Every answer is the same: the topic, result 0.
        if (p.bytes.compare(10, std::string::npos, answer_body_) != 0) ++failed_;
      }
      if (wire_->eof()) {
        ended_ = true;
        return;
      }
      pollfd p2{fd, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
      ::poll(&p2, 1, 20);
    }
  }

  std::unique_ptr<Wire> wire_;
  int64_t id_ = 0;
  std::string one_;          // one publish
  std::string burst_;        // 1024 of them
  std::string answer_body_;  // the body of its answer
  std::thread thread_;
  std::atomic<bool> reading_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};  // the broker ended the connection, or a send failed
  std::atomic<int64_t> last_sent_{0};
  std::atomic<int64_t> expected_{-1};  // messages sent in all, once it reads
  std::atomic<int64_t> answers_{0};
  std::atomic<int64_t> failed_{0};    // answers whose result is not 0
};

// Publishers that send as fast as they can and never read: the broker stops reading each once
// its answers pile up, so TCP holds it back (its sends stop); what the broker holds for each
// meanwhile (the transport's footprint, and the answer blocks alive) stays within the read pause
// plus the answers of the requests in flight; another client publishes and subscribes all the
// while; none is closed as silent while paused for twice the silence limit; once they read,
// every message is answered.
struct FloodCase {
  const char* name;
  int publishers;
};

class StormFloodTest : public StormHoldTest, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(StormFloodTest, APublisherThatDoesNotReadIsHeldBackAndGetsEveryAnswer) {
  const int n = GetParam().publishers;
  LogCapture logs;
  // An answer to a publish is 21 bytes in a block with 32 bytes of head room; each weighs its
  // block plus a block's overhead. Past the read pause come only the answers of what was read
  // before it: the requests in flight and those of one read (48 bytes each).
  constexpr size_t kAnswerWeight = 21 + 32 + qel::Socket::QUEUED_BLOCK_OVERHEAD;
  constexpr size_t kAnswersBehind = StormChild::HOLD_REQUESTS + qel::Socket::MAX_READ_ROOM / 48 + 64;
  const size_t bound_each = StormChild::READ_PAUSE + kAnswersBehind * kAnswerWeight;
  const long blocks_bound = static_cast<long>(n * (StormChild::READ_PAUSE / kAnswerWeight + kAnswersBehind) + 512);
  std::vector<std::unique_ptr<Flooder>> flooders;
  for (int i = 0; i < n; ++i) {
    flooders.emplace_back(new Flooder(port_, "flooder-" + std::to_string(i)));
    small_kernel_buffers(flooders.back()->id());
  }
  const long blocks_before = vexo_test::live("qdp_serialize");
  for (auto& f : flooders) f->start();

  size_t most = 0;
  long most_blocks = 0;
  // Every publisher's transport is paused for its answers: reading stopped with none of its
  // requests in flight, so that no hold for them keeps it (that one ends as the shards work).
  bool all_paused = false;
  std::string seen;  // each publisher's transport at the last look
  auto sample = [&] {
    all_paused = true;
    seen.clear();
    for (auto& f : flooders) {
      size_t holds = 0, requests = 0;
      bool paused = false;
      if (!transport_of(f->id(), &holds, &paused, &requests)) paused = false;
      most = std::max(most, holds);
      all_paused = all_paused && paused && requests == 0;
      seen += " [" + std::string(paused ? "paused" : "reading") + ", " + std::to_string(holds) + " bytes, " +
              std::to_string(requests) + " requests]";
    }
    most_blocks = std::max(most_blocks, vexo_test::live("qdp_serialize") - blocks_before);
    return most <= bound_each && most_blocks <= blocks_bound;
  };
  // Until the broker reads none of the publishers for their answers and TCP holds each back (its
  // sends stopped), or the broker holds more than the bound. A stall alone says nothing of the
  // pause: the broker also holds a connection while its requests in flight are at their bound,
  // and a loaded machine slows the shards. A pause alone may not last yet: while the kernel's
  // buffers fill, each byte the kernel takes of the small answers frees about ten times its
  // weight, and the pause is given back at half the mark.
  const bool held = waitFor([&] {
    if (!sample()) return true;
    if (!all_paused) return false;
    for (auto& f : flooders)
      if (!f->stalled(1000)) return false;
    return true;
  }, kBoundMs);
  EXPECT_LE(most, bound_each) << "bytes held for one publisher";
  EXPECT_LE(most_blocks, blocks_bound) << "answer blocks alive";
  ASSERT_TRUE(held && all_paused) << "the broker never held every publisher back:" << seen;

  // Another client is served meanwhile.
  int64_t by = 0;
  std::unique_ptr<Wire> bystander = vexo_test::registered_wire(port_, "bystander", &by);
  qdp_storm::MSG_SUBSCRIB_REQ sub;
  sub.ie_names = {"bystander-news"};
  ASSERT_TRUE(bystander->send(packet(sub, 4)));
  Packet p;
  ASSERT_TRUE(bystander->read_id(qdp_storm::MSG_SUBSCRIB_RES::MSGID, &p));
  const int64_t news = p.as<qdp_storm::MSG_SUBSCRIB_RES>().ie_topics.at(0);
  ASSERT_TRUE(bystander->send(packet(publish_req(news, by, 8, 'b'), 6)));
  ASSERT_TRUE(bystander->read_id(qdp_storm::MSG_PUBLISH_REQ::MSGID, &p));
  ASSERT_TRUE(bystander->read_id(qdp_storm::MSG_PUBLISH_RES::MSGID, &p));
  EXPECT_EQ(p.as<qdp_storm::MSG_PUBLISH_RES>().ie_result, 1);

  // Paused for twice the silence limit, the publishers are not taken for silent.
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kSilenceMs));
  EXPECT_TRUE(sample()) << most << " bytes, " << most_blocks << " blocks";
  for (auto& f : flooders) EXPECT_TRUE(connected(f->id()));

  for (auto& f : flooders) f->read();
  for (auto& f : flooders) {
    EXPECT_TRUE(waitFor([&] { return f->answered() || f->ended(); }, kBoundMs))
        << f->answers() << " of " << f->sent() << " answered";
    EXPECT_TRUE(f->answered()) << f->answers() << " of " << f->sent() << " answered";
    EXPECT_FALSE(f->ended());
    EXPECT_EQ(f->failed_answers(), 0);
  }
  int64_t sent = 0;
  for (auto& f : flooders) sent += f->sent();
  std::printf("%d publishers sent %lld messages; the broker held at most %zu bytes for one, %ld answer blocks\n", n,
              static_cast<long long>(sent), most, most_blocks);
  EXPECT_EQ(behaviour_->calls.load(), sent + 1);  // and the bystander's
  EXPECT_FALSE(logs.contains("not reading"));
  for (auto& f : flooders) f->stop();
}

const FloodCase kFloods[] = {
    {"OnePublisher", 1},
    {"ThreePublishers", 3},
};

INSTANTIATE_TEST_SUITE_P(Rows, StormFloodTest, ::testing::ValuesIn(kFloods),
                         [](const ::testing::TestParamInfo<FloodCase>& info) { return info.param.name; });

// A client asks for more copies than the broker writes ahead (200 of 64 KiB, to itself), then
// neither reads nor sends for twice the silence limit: the broker stops reading it and does not
// take it for silent. Once it reads, every copy and the answer arrive, and its silence counts
// again from the resume: the broker closes it after a silence limit with nothing from it.
TEST_F(StormHoldTest, AConnectionPausedForWhatItHasNotReadIsNotTakenForSilent) {
  int64_t id = 0;
  std::unique_ptr<Wire> w = vexo_test::registered_wire(port_, "quiet", &id, "", 32 * 1024);
  qdp_storm::MSG_SUBSCRIB_REQ sub;
  sub.ie_names = {"quiet-echo"};
  ASSERT_TRUE(w->send(packet(sub, 4)));
  Packet p;
  ASSERT_TRUE(w->read_id(qdp_storm::MSG_SUBSCRIB_RES::MSGID, &p));
  const int64_t topic = p.as<qdp_storm::MSG_SUBSCRIB_RES>().ie_topics.at(0);
  const size_t copies = 200;
  qdp_storm::MSG_MULTIPUB_REQ multi;
  multi.ie_topics.assign(copies, topic);
  multi.ie_publisher = id;
  multi.ie_data.assign(64 * 1024, 'q');
  ASSERT_TRUE(w->send(packet(multi, 6)));
  bool paused = false;
  ASSERT_TRUE(waitFor([&] {
    size_t holds = 0;
    return transport_of(id, &holds, &paused) && paused;
  }, kBoundMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kSilenceMs));
  EXPECT_TRUE(connected(id));
  typedef std::chrono::steady_clock Clock;
  Clock::time_point last_paused = Clock::now();  // at or before the broker's last resume
  size_t got = 0;
  bool answered = false;
  while (!answered && w->read(&p, kBoundMs)) {
    if (p.head.msgmid == qdp_storm::MSG_MULTIPUB_REQ::MSGID) ++got;
    if (p.head.msgmid == qdp_storm::MSG_MULTIPUB_RES_ID) answered = true;
    size_t holds = 0;
    if (transport_of(id, &holds, &paused) && paused) last_paused = Clock::now();
  }
  EXPECT_EQ(got, copies);
  EXPECT_TRUE(answered);
  EXPECT_TRUE(w->closed_by_peer(kBoundMs));
  // Closed for its silence, counted from the resume (the clock the broker reads is coarse).
  EXPECT_GE(Clock::now() - last_paused, std::chrono::milliseconds(kSilenceMs - 50));
}

// The broker's loop is kept busy for longer than the silence limit (a long run of tasks, as on a
// loaded machine) while a client beats every quarter period: what the client sent meanwhile
// waits in the kernel, which is no silence. The connection stays and every beat is answered.
TEST_F(StormHoldTest, ABusyLoopDoesNotTakeAClientThatSentForSilent) {
  int64_t id = 0;
  std::unique_ptr<Wire> w = vexo_test::registered_wire(port_, "beating", &id);
  qdp_storm::MSG_HEARTBEAT_REQ hb;
  hb.ie_clientid = id;
  // Waits for the gate on the broker's loop: shared with the task, which may outlive this body.
  auto busy = std::make_shared<Gate>();
  struct Opener {
    std::shared_ptr<Gate> gate;
    ~Opener() { gate->open(); }
  } opener{busy};
  auto started = std::make_shared<std::atomic<bool>>(false);
  ASSERT_EQ(broker_reactor_->delegate(false, "busy", [busy, started] {
    *started = true;
    busy->wait(std::chrono::seconds(120));
  }), 0);
  ASSERT_TRUE(waitFor([&] { return started->load(); }));
  const auto start = std::chrono::steady_clock::now();
  uint32_t seq = 2;
  // The length of the busy spell, one and a half silence limits: the pace of the client's beats.
  for (; std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kSilenceMs * 3 / 2); seq += 2) {
    ASSERT_TRUE(w->send(packet(hb, seq)));
    std::this_thread::sleep_for(std::chrono::milliseconds(kHeartbeatMs / 2));
  }
  busy->open();
  const int beats = static_cast<int>(seq / 2) - 1;
  Packet p;
  int answered = 0;
  while (answered < beats && w->read_id(qdp_storm::MSG_HEARTBEAT_RES::MSGID, &p, kBoundMs)) ++answered;
  EXPECT_EQ(answered, beats) << "the connection was closed";
  EXPECT_TRUE(connected(id));
}

// ---- a registration whose identity's resolution fails ----

// The resolution of an identity throws, or its task is dropped unrun by its shard: the
// registration is answered with an error and the connection closed, as a refused one is, and
// the throw is logged. Another identity registers afterwards.
constexpr int kDropped = 3;

std::atomic<int> g_resolve_throw{0};

void throwing_resolve(const std::string&) { throw_kind_of(g_resolve_throw.load()); }

class StormResolveFailureTest : public vexo_test::StormBrokerTest, public ::testing::WithParamInterface<ThrowCase> {
 protected:
  void TearDown() override {
    qel::qdp::storm_detail::before_resolve = nullptr;
    vexo_test::StormBrokerTest::TearDown();
  }
};

TEST_P(StormResolveFailureTest, IsAnsweredWithAnErrorAndClosed) {
  const ThrowCase& c = GetParam();
  LogCapture logs;
  const std::string ident = "unlucky";
  SmartPtr<StormQueue> shard(core()->shard(Storm::Pimpl::shardOfName(ident)));
  if (c.kind == kDropped) {
    shard->pause();
  } else {
    g_resolve_throw = c.kind;
    qel::qdp::storm_detail::before_resolve = &throwing_resolve;
  }
  Wire w(port_);
  Packet p;
  ASSERT_TRUE(w.read(&p));
  qdp_storm::MSG_REGIST_REQ req;
  req.ie_clientident = ident;
  ASSERT_TRUE(w.send(packet(req, 2)));
  if (c.kind == kDropped) {
    // Queued on the paused shard, then handed to a queue whose scheduler has no worker: the
    // task is refused there and dropped unrun.
    ASSERT_TRUE(waitFor([&] { return shard->try_queue_length() == 1; }));
    SmartPtr<qel::Scheduler> none(new qel::Scheduler());
    shard->attach(SmartPtr<qel::TaskQueue>(new qel::TaskQueue(none, 1, "nowhere")));
  }
  ASSERT_TRUE(w.read_id(qdp_storm::MSG_REGIST_RES::MSGID, &p));
  const auto res = p.as<qdp_storm::MSG_REGIST_RES>();
  EXPECT_EQ(res.ie_result, c.answer);
  EXPECT_EQ(res.ie_clientid, 0);
  EXPECT_TRUE(w.closed_by_peer());
  if (c.logged) {
    EXPECT_TRUE(logs.contains(c.logged));
  }
  qel::qdp::storm_detail::before_resolve = nullptr;
  // An identity of another shard registers as before.
  std::string other = "lucky";
  while (Storm::Pimpl::shardOfName(other) == shard->index()) other += "!";
  int64_t id = 0;
  std::unique_ptr<Wire> again = connect(other, &id);
  EXPECT_NE(id, 0);
}

const ThrowCase kResolveFailures[] = {
    {"AnException", 0, -1, "ResolveTopicTask exception:callback failed, answered 0xffffffff"},
    {"OutOfMemory", 1, QEL_ERR_NOMEM, "ResolveTopicTask exception:bad_alloc, answered 0x81010001"},
    {"SomethingElse", 2, -1, "ResolveTopicTask exception:unknown exception"},
    {"Dropped", kDropped, -1, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Registrations, StormResolveFailureTest, ::testing::ValuesIn(kResolveFailures),
                         [](const ::testing::TestParamInfo<ThrowCase>& info) { return info.param.name; });

}  // namespace
