// The Storm broker (qel::qdp::Storm) under load, through raw loopback clients: a subscriber that
// reads takes the largest messages back to back, one that does not read is closed past its cap
// and is not counted in the answer, a flood from one or several publishers to 200 subscribers
// loses no copy and no answer, and no single request within the body cap (a subscription, a
// multi-topic publish, a publish by name) holds the broker long enough for a client that beats
// to be closed as silent. The clients of a test are served by two threads: one sends without
// blocking and beats every second, the other reads everything.
#include "qel/qdp_storm.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libqel/core/qel_block_cache.h"
#include "qel/qdp_stream.h"
#include "qel/qel_error.h"
#include "qel/qel_log.h"
#include "qel/qel_timer.h"
#include "support/gate.h"
#include "support/heap_use.h"
#include "support/log_capture.h"
#include "support/storm_client_pool.h"
#include "support/storm_wire.h"
#include "support/wait_for.h"

namespace {

using vexo_test::publish_req;

using vexo_test::Client;
using vexo_test::ClientPool;
using vexo_test::LogCapture;
using vexo_test::packet;
using vexo_test::Packet;
using vexo_test::waitFor;
using vexo_test::Wire;
using qel::RefBlock;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Under ThreadSanitizer the messages and requests of tens of MiB are an eighth of their size.
// Its bookkeeping of each such block holds the broker's reactor for 0.6-1.9 s on a quiet machine
// (55-85 ms without it) and for up to 4 s on a loaded one: with a client's own beats a few
// seconds apart there, that passes the 6 s the broker lets a client be silent. And it costs by
// the byte moved: at full size, or a quarter, this program took more than its time limit on a
// loaded machine. The plain and ASan runs take the full sizes; the paths taken are the same.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitized = true;
constexpr size_t kShrink = 8;
#else
constexpr bool kThreadSanitized = false;
constexpr size_t kShrink = 1;
#endif

constexpr int kBoundMs = 300000;
// The largest body the broker takes (qdp_stream::DEFAULT_MAX_BODY).
constexpr size_t kLargestBody = 64u << 20;

// The packet of grow(n) for the largest n whose body has at most body bytes. n counts bytes of
// the record's variable part: one more never makes the body shorter, and adds at least a byte.
template <class T>
std::string packet_of_body(size_t body, const std::function<T(size_t)>& grow) {
  size_t n = body;
  std::string p = packet(grow(n), 0);
  while (p.size() - 10 > body) {
    n -= p.size() - 10 - body;
    p = packet(grow(n), 0);
  }
  while (p.size() - 10 < body) {
    const size_t gap = body - (p.size() - 10);
    std::string longer = packet(grow(n + gap), 0);
    if (longer.size() - 10 > body) break;
    n += gap;
    p = std::move(longer);
  }
  return p;
}

// The failed checks a log holds, for a failure message.
std::string failed_checks(const LogCapture& log) {
  std::string out;
  for (const std::string& line : log.lines())
    if (line.find("[F]") != std::string::npos) out += line;
  return out;
}

typedef vexo_test::StormPoolTest StormLoadTest;

// ---- large messages ----

// Large publishes to a subscriber that reads, but falls behind: the copies that find its queue
// at most at the cap are written, however large, so the queue reaches the cap plus one message
// at most. Two 40 MiB publishes back to back while it does not read, then 16 MiB and one of the
// largest body (an eighth of each under ThreadSanitizer): each is answered 1, all arrive as
// sent, and the subscriber stays connected.
TEST_F(StormLoadTest, AReadingSubscriberTakesTheLargestMessagesBackToBack) {
  LogCapture log;
  int64_t topic = 0;
  const size_t reader = client("big-reader", {"big"}, &topic, true);
  ASSERT_NE(topic, 0);
  // The pool beats for the publisher too: building the packets takes a while under a sanitizer.
  const size_t pub = client("big-pub");
  const int64_t pub_id = id_of(pub);
  pool_.start();
  const std::string largest = packet_of_body<qdp_storm::MSG_PUBLISH_REQ>(
      kLargestBody / kShrink, [&](size_t n) { return publish_req(topic, pub_id, n, 'c'); });
  const size_t large = (40u << 20) / kShrink, middle = (16u << 20) / kShrink;
  const std::vector<std::vector<std::string>> rounds = {
      {packet(publish_req(topic, pub_id, large, 'a'), 0), packet(publish_req(topic, pub_id, large, 'b'), 0)},
      {packet(publish_req(topic, pub_id, middle, 'd'), 0), largest},
  };
  std::vector<std::string> sent;
  for (const auto& round : rounds) {
    // Behind: the first copy of the round fills the kernel's buffers and stays queued.
    pool_.with(reader, [](Client& c) { c.reading = false; });
    for (const std::string& bytes : round) {
      pool_.send(pub, bytes);
      sent.push_back(bytes);
      ASSERT_TRUE(waitFor(
          [&] { return pool_.with(pub, [](Client& c) { return c.publish_results.size(); }) == sent.size(); },
          kBoundMs));
    }
    pool_.with(reader, [](Client& c) { c.reading = true; });
    ASSERT_TRUE(waitFor([&] { return pool_.with(reader, [](Client& c) { return c.published; }) == sent.size(); },
                        kBoundMs))
        << pool_.with(reader, [](Client& c) { return c.published; }) << " of " << sent.size() << " arrived";
  }
  EXPECT_EQ(pool_.with(pub, [](Client& c) { return c.publish_results; }), std::vector<int32_t>(sent.size(), 1));
  pool_.with(reader, [&](Client& c) {
    ASSERT_EQ(c.forwarded.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(c.forwarded[i] == sent[i]) << "message " << i << " differs";
  });
  EXPECT_TRUE(still_served(reader));
  EXPECT_FALSE(log.contains("not reading"));
}

// A subscriber that never reads (it only beats) is closed once its queue is past the cap as a
// copy is to be written, and the publish whose copy it refused counts only the subscriber that
// reads: each answer arrives after the broker wrote or refused that publish's copies, so the
// closing line is logged before the first answer that leaves the lazy subscriber out. Under
// ThreadSanitizer the lazy connection takes bodies of at most 1 MiB (it sends nothing larger),
// so that what it is judged by, its cap plus the largest body it may send, is 1 MiB past the
// cap rather than 64 MiB: half the bytes to move. The pool beats for the publisher while it
// waits for each answer, which may take longer than the silence limit there.
TEST_F(StormLoadTest, ASubscriberThatDoesNotReadIsClosedPastItsCapAndIsNotCounted) {
  LogCapture log;
  int64_t lazy_id = 0;
  auto lazy = connect("lazy-sub", &lazy_id);
  if (kThreadSanitized) {
    reactor_->delegate(true, "smaller", [&] {
      qel::SmartPtr<qel::qdp::StormChild> child = core()->findWrapper(lazy_id)->getChild();
      ASSERT_TRUE(child);
      child->set_max_body_size(1u << 20);
    });
  }
  const int64_t topic = subscribe(*lazy, {"firehose"}).ie_topics[0];
  int64_t reader_topic = 0;
  const size_t reader = client("reading-sub", {"firehose"}, &reader_topic);
  ASSERT_EQ(reader_topic, topic);
  const size_t pub = client("firehose-pub");
  const int64_t pub_id = id_of(pub);
  pool_.start();
  // Publishes bytes of fill and waits for the answer: the number of subscribers it counts.
  size_t answered = 0;
  auto publish_and_wait = [&](size_t bytes, char fill) {
    pool_.send(pub, packet(publish_req(topic, pub_id, bytes, fill), 0));
    ++answered;
    EXPECT_TRUE(waitFor(
        [&] { return pool_.with(pub, [](Client& c) { return c.publish_results.size(); }) >= answered; }, kBoundMs));
    return pool_.with(pub, [](Client& c) { return c.publish_results.empty() ? 0 : c.publish_results.back(); });
  };
  char idtext[64];
  snprintf(idtext, sizeof idtext, "uniid:%llx(127.0.0.1:", static_cast<unsigned long long>(lazy_id));
  const std::string closing = std::string(idtext);
  const size_t data = 4u << 20;
  qdp_storm::MSG_HEARTBEAT_REQ hb;
  hb.ie_clientid = lazy_id;
  size_t counted = 0;
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    ASSERT_TRUE(lazy->send(packet(hb, 0)));
    const int result = publish_and_wait(data, 'd');
    closed = log.contains(closing);
    EXPECT_EQ(result, closed ? 1 : 2) << "publish " << i;
    if (!closed) ++counted;
  }
  ASSERT_TRUE(closed) << "the lazy subscriber was never closed";
  EXPECT_TRUE(log.contains(" bytes queued, closing"));
  // It took copies up to its cap, and no more than one message past it.
  EXPECT_GE(counted * data, qel::qdp::StormChild::QUEUE_CAP);
  EXPECT_TRUE(lazy->closed_by_peer(60000));
  // Later publishes reach the reader alone.
  EXPECT_EQ(publish_and_wait(5, 'a'), 1);
  ASSERT_TRUE(waitFor([&] { return pool_.with(reader, [](Client& c) { return c.published; }) == counted + 2; },
                      kBoundMs));
  EXPECT_FALSE(ended(reader));
}

// How a publisher's small publishes reach the broker: each sent after the answer to the one
// before, so that each arrives alone in its read; in rounds, each after a heartbeat with a large
// body, which grows the publisher's reassembly buffer.
struct KeptFeed {
  const char* name;
  size_t heartbeat_body;  // 0: no heartbeat
  int rounds;
  int publishes;  // per round
};

void PrintTo(const KeptFeed& f, std::ostream* os) { *os << f.name; }

const KeptFeed kKeptFeeds[] = {
    {"ALargeHeartbeatThenSmallPublishes", 4u << 20, 6, 2},
    {"SmallPublishesOnePerRead", 0, 1, 4000},
};

class StormKeptTest : public vexo_test::StormPoolTest, public ::testing::WithParamInterface<KeptFeed> {
 protected:
  // What the connection of client id is judged by (its unread bytes); 0 once it has none.
  size_t judged(int64_t id) {
    size_t n = 0;
    reactor_->delegate(true, "judged", [&] {
      qel::SmartPtr<qel::qdp::StormChild> child = core()->findWrapper(id)->getChild();
      if (child) n = child->unreadBytes();
    });
    return n;
  }
  // The heap in use less what the broker's reactor keeps for reuse in its block cache.
  size_t heap() { return vexo_test::heap_held({reactor_.get()}); }
};

// A packet with message id 0x100A (a heartbeat, whose body the broker does not read) and body
// bytes of body.
std::string heartbeat_with_body(size_t body) {
  qel::qdp::qdp_head h;
  h.msgmid = 0x100A;
  h.length = static_cast<int32_t>(body);
  std::string out(10 + body, 'h');
  qel::qdp::qdp_pack(h, reinterpret_cast<uint8_t*>(&out[0]), 10, 0);
  return out;
}

// A subscriber that does not read is forwarded small publishes, each of which the broker keeps
// queued for it. What the broker's heap holds for them stays within twice what the subscriber
// is judged by (each kept packet's block holds at most twice its length), plus each copy's
// entry in its queue; and once past its cap the subscriber is closed.
TEST_P(StormKeptTest, WhatASubscriberIsJudgedByBoundsWhatItsCopiesHold) {
  const KeptFeed& c = GetParam();
  LogCapture log;
  int64_t topic = 0;
  const size_t lazy = client("kept-lazy", {"kept"}, &topic);
  ASSERT_NE(topic, 0);
  const int64_t lazy_id = id_of(lazy);
  pool_.with(lazy, [](Client& cl) { cl.reading = false; });
  pool_.start();  // beats for the subscriber
  int64_t pub_id = 0;
  auto pub = connect("kept-pub", &pub_id);
  // The kernel's buffers take what comes first: from then on each copy stays queued behind the
  // filler, however much more the kernel takes meanwhile.
  const std::string filler = packet(publish_req(topic, pub_id, 256u << 10, 'f'), 0);
  const size_t kFilled = 8u << 20;
  for (int i = 0; i < 400 && judged(lazy_id) < kFilled; ++i) {
    ASSERT_TRUE(pub->send(filler));
    Packet p;
    ASSERT_TRUE(pub->read_id(0x1007, &p, kBoundMs));
  }
  ASSERT_GE(judged(lazy_id), kFilled) << "the subscriber's kernel buffers never filled";
  const std::string heartbeat = c.heartbeat_body ? heartbeat_with_body(c.heartbeat_body) : std::string();
  const std::string data(100, 'k');
  const size_t length = packet(publish_req(topic, pub_id, data.size(), 'k'), 0).size();
  const size_t heap_before = heap();

  for (int r = 0; r < c.rounds; ++r) {
    if (!heartbeat.empty()) {
      ASSERT_TRUE(pub->send(heartbeat));
      Packet p;
      ASSERT_TRUE(pub->read_id(0x100B, &p, kBoundMs));
    }
    for (int k = 0; k < c.publishes; ++k) ASSERT_EQ(publish(*pub, topic, pub_id, data), 1);
  }
  const size_t copies = static_cast<size_t>(c.rounds) * static_cast<size_t>(c.publishes);
  const long held = static_cast<long>(heap()) - static_cast<long>(heap_before);
  // Every copy is still queued: the filler in front of them is not all gone.
  ASSERT_GT(judged(lazy_id), copies * length);
  const size_t judged_bytes = copies * length;
  // A copy's entry in the transport's queue, its block's object and the heap's own header.
  const size_t kEntry = 256;
  const size_t kSlack = 2u << 20;
  EXPECT_LE(held, static_cast<long>(qel::qdp::qdp_stream::KEPT_FACTOR * judged_bytes + copies * kEntry + kSlack))
      << copies << " copies judged at " << judged_bytes << " bytes";

  // Past its cap (lowered here to what it holds now) the subscriber is closed.
  reactor_->delegate(true, "cap", [&] {
    qel::SmartPtr<qel::qdp::StormChild> child = core()->findWrapper(lazy_id)->getChild();
    ASSERT_TRUE(child && child->transport());
    child->transport()->set_write_limit(child->transport()->queued_bytes());
  });
  char idtext[64];
  snprintf(idtext, sizeof idtext, "uniid:%llx(127.0.0.1:", static_cast<unsigned long long>(lazy_id));
  for (int i = 0; i < 100 && !log.contains(std::string(idtext)); ++i) publish(*pub, topic, pub_id, data);
  EXPECT_TRUE(log.contains(std::string(idtext)));
  EXPECT_TRUE(log.contains(" bytes queued, closing"));
  EXPECT_TRUE(waitFor([&] {
    bool detached = false;
    reactor_->delegate(true, "find", [&] { detached = !core()->findWrapper(lazy_id)->getChild(); });
    return detached;
  }));
}

INSTANTIATE_TEST_SUITE_P(Feeds, StormKeptTest, ::testing::ValuesIn(kKeptFeeds),
                         [](const ::testing::TestParamInfo<KeptFeed>& info) { return std::string(info.param.name); });

// ---- what a connection keeps after a large packet ----

// How a client's heartbeats after one large packet of its own reach the broker: in one send, one
// per send (each after the answer to the one before), or in sends that end one byte into the
// next heartbeat.
enum class BeatArrival { kOneSend, kOnePerSend, kEndingInTheNextHead };

struct AfterLargePacket {
  const char* name;
  BeatArrival arrival;
};

void PrintTo(const AfterLargePacket& c, std::ostream* os) { *os << c.name; }

class StormAfterLargeTest : public vexo_test::StormPoolTest, public ::testing::WithParamInterface<AfterLargePacket> {
};

// However a live client's beats after a large packet arrive, its connection's stream and
// transport hold no buffer above REUSE_MAX each once they are answered, not the large packet's.
TEST_P(StormAfterLargeTest, ABeatingClientKeepsNoLargeBufferAfterALargePacket) {
  const AfterLargePacket& c = GetParam();
  int64_t id = 0;
  auto w = connect("after-large", &id);
  qdp_storm::MSG_HEARTBEAT_REQ hb;
  hb.ie_clientid = id;
  const int kBeats = 24;
  std::vector<std::string> beats;
  for (int i = 0; i < kBeats; ++i) beats.push_back(packet(hb, static_cast<uint32_t>(2 * i + 2)));
  const std::string large = heartbeat_with_body((16u << 20) / kShrink);
  // The connection's blocks exist before the weighing starts.
  ASSERT_TRUE(w->send(beats[0]));
  Packet p;
  ASSERT_TRUE(w->read_id(0x100B, &p, kBoundMs));
  const size_t before = vexo_test::heap_held({reactor_.get()});

  int answers = 0;
  switch (c.arrival) {
    case BeatArrival::kOneSend: {
      ASSERT_TRUE(w->send(large));
      ASSERT_TRUE(w->read_id(0x100B, &p, kBoundMs));
      std::string all;
      for (const std::string& b : beats) all += b;
      ASSERT_TRUE(w->send(all));
      answers = kBeats;
      break;
    }
    case BeatArrival::kOnePerSend:
      ASSERT_TRUE(w->send(large));
      ASSERT_TRUE(w->read_id(0x100B, &p, kBoundMs));
      for (const std::string& b : beats) {
        ASSERT_TRUE(w->send(b));
        ASSERT_TRUE(w->read_id(0x100B, &p, kBoundMs));
      }
      break;
    case BeatArrival::kEndingInTheNextHead:
      // The last beat stays one byte short of its head.
      ASSERT_TRUE(w->send(large + beats[0].substr(0, 1)));
      ASSERT_TRUE(w->read_id(0x100B, &p, kBoundMs));
      for (int i = 0; i + 1 < kBeats; ++i) {
        ASSERT_TRUE(w->send(beats[i].substr(1) + beats[i + 1].substr(0, 1)));
        ASSERT_TRUE(w->read_id(0x100B, &p, kBoundMs));
      }
      break;
  }
  for (int i = 0; i < answers; ++i) ASSERT_TRUE(w->read_id(0x100B, &p, kBoundMs));
  const long held = static_cast<long>(vexo_test::heap_held({reactor_.get()})) - static_cast<long>(before);
  // The buffer and the read block, REUSE_MAX each, and the heap's own bookkeeping.
  const long kSlack = 1 << 20;
  EXPECT_LE(held, static_cast<long>(2 * qel::qdp::qdp_stream::REUSE_MAX) + kSlack);
  // The last beat completed, or one more: still answered.
  EXPECT_TRUE(w->send(c.arrival == BeatArrival::kEndingInTheNextHead ? beats[kBeats - 1].substr(1) : beats[0]));
  EXPECT_TRUE(w->read_id(0x100B, &p, kBoundMs)) << "the client is no longer served";
}

INSTANTIATE_TEST_SUITE_P(
    Arrivals, StormAfterLargeTest,
    ::testing::Values(AfterLargePacket{"BeatsInOneSend", BeatArrival::kOneSend},
                      AfterLargePacket{"BeatsOnePerSend", BeatArrival::kOnePerSend},
                      AfterLargePacket{"SendsEndingInTheNextHead", BeatArrival::kEndingInTheNextHead}),
    [](const ::testing::TestParamInfo<AfterLargePacket>& info) { return std::string(info.param.name); });

// A request whose body is large is decoded on a worker while its connection takes nothing
// more: the small requests sent behind it in the same write are handed over after it. A set of
// a 1 MiB value, then two small publishes, on one topic: the subscriber gets the set's copy
// first, and the publisher its answers in the same order.
TEST_F(StormLoadTest, ARequestDecodedElsewhereKeepsItsPlaceAmongItsConnectionsRequests) {
  int64_t topic = 0;
  const size_t sub = client("order-sub", {"order"}, &topic);
  const size_t pub = client("order-pub");
  qdp_storm::MSG_SET_REQ set;
  set.ie_topic = topic;
  set.ie_name = "big";
  set.ie_value.ie_version = -1;
  set.ie_value.ie_data.assign(1u << 20, 's');
  ASSERT_GE(packet(set, 2).size(), qel::qdp::Storm::Pimpl::DECODE_ELSEWHERE_FROM);
  pool_.send(pub, packet(set, 2) + packet(publish_req(topic, id_of(pub), 16, '1'), 4) +
                      packet(publish_req(topic, id_of(pub), 16, '2'), 6));
  pool_.start();
  ASSERT_TRUE(waitFor([&] { return pool_.with(sub, [](Client& c) { return c.ids.size(); }) == 3u; }, kBoundMs));
  EXPECT_EQ(pool_.with(sub, [](Client& c) { return c.ids; }), std::vector<uint16_t>({0x1008, 0x1006, 0x1006}));
  ASSERT_TRUE(waitFor([&] { return pool_.with(pub, [](Client& c) { return c.answers.size(); }) == 3u; }, kBoundMs));
  pool_.with(pub, [](Client& c) {
    std::vector<std::pair<uint16_t, uint32_t>> got;
    for (const Packet& p : c.answers) got.emplace_back(p.head.msgmid, p.head.msgseq);
    EXPECT_EQ(got, (std::vector<std::pair<uint16_t, uint32_t>>{{0x1009, 2}, {0x1007, 4}, {0x1007, 6}}));
  });
}

// ---- floods ----

struct FloodCase {
  const char* name;
  int publishers;
  int messages;  // per publisher, sent in one go
};

class StormFloodTest : public StormLoadTest, public ::testing::WithParamInterface<FloodCase> {};

// Publishers send all their publishes of 16 bytes at once to a topic with many subscribers:
// every publish is answered with the number of subscribers, every subscriber gets every copy,
// nobody is closed and nothing is refused or dropped on the way.
TEST_P(StormFloodTest, EveryCopyAndEveryAnswerArrives) {
  const FloodCase& flood = GetParam();
  const int subscribers = kSanitized ? 50 : 200;
  const int messages = kSanitized ? flood.messages / 4 : flood.messages;
  LogCapture log;
  std::vector<size_t> subs;
  int64_t topic = 0;
  for (int i = 0; i < subscribers; ++i) {
    int64_t t = 0;
    subs.push_back(client("sub-" + std::to_string(i), {"flood"}, &t));
    if (i == 0) topic = t;
    ASSERT_EQ(t, topic);
  }
  std::vector<size_t> pubs;
  for (int i = 0; i < flood.publishers; ++i) {
    pubs.push_back(client("pub-" + std::to_string(i)));
    std::string burst;
    for (int k = 0; k < messages; ++k) burst += packet(publish_req(topic, id_of(pubs.back()), 16, 'f'), 0);
    pool_.send(pubs.back(), burst);
  }
  pool_.start();
  const size_t total = static_cast<size_t>(messages) * static_cast<size_t>(flood.publishers);

  for (size_t p : pubs) {
    ASSERT_TRUE(waitFor([&] { return pool_.with(p, [](Client& c) { return c.publish_results.size(); }) ==
                                     static_cast<size_t>(messages); },
                        kBoundMs))
        << pool_.with(p, [](Client& c) { return c.publish_results.size(); }) << " of " << messages << " answered";
    const std::vector<int32_t> results = pool_.with(p, [](Client& c) { return c.publish_results; });
    EXPECT_EQ(std::count(results.begin(), results.end(), subscribers), messages);
  }
  for (size_t s : subs) {
    ASSERT_TRUE(waitFor([&] { return pool_.with(s, [](Client& c) { return c.published; }) == total; }, kBoundMs))
        << "subscriber " << s << ": " << pool_.with(s, [](Client& c) { return c.published; }) << " of " << total;
  }
  for (size_t c = 0; c < pool_.size(); ++c) EXPECT_FALSE(ended(c)) << "client " << c << " was closed";
  EXPECT_EQ(log.count("[F]"), 0u) << failed_checks(log);
  EXPECT_FALSE(log.contains("answer dropped"));
  EXPECT_FALSE(log.contains("not reading"));
}

// The shards' workers are held past the broker's silence limit while a publisher floods: once
// the requests in flight reach their bound the publisher is held back, and what it sends
// meanwhile, its heartbeats too, waits in the kernel. It is not closed as silent, and once the
// workers go on every publish is answered and every copy arrives.
TEST_F(StormLoadTest, AConnectionHeldBackIsNotClosedAsSilentAndLosesNothing) {
  const int messages = 3000;
  LogCapture log;
  int64_t topic = 0;
  const size_t sub = client("held-sub", {"held"}, &topic);
  const size_t pub = client("held-pub");
  std::string burst;
  for (int k = 0; k < messages; ++k) burst += packet(publish_req(topic, id_of(pub), 16, 'h'), 0);
  auto gate = std::make_shared<vexo_test::Gate>();
  auto held = std::make_shared<std::atomic<int>>(0);
  const int workers = sched_->getWorkerCount();
  for (int i = 0; i < workers; ++i) {
    sched_->performExclusive(vexo_test::fn_task("hold", [gate, held] {
                               ++*held;
                               gate->wait(std::chrono::seconds(120));
                             }),
                             i);
  }
  ASSERT_TRUE(waitFor([&] { return held->load() == workers; }));
  pool_.send(pub, burst);
  pool_.start();
  // Held back: its heartbeats go unanswered for longer than the broker lets a client be silent.
  ASSERT_TRUE(waitFor([&] { return pool_.drained(pub); }, kBoundMs));
  const size_t beats = pool_.with(pub, [](Client& c) { return c.beats_answered; });
  const auto until = Clock::now() + std::chrono::milliseconds(qel::qdp::STORM_STREAM_TIMEOUT_MSEC +
                                                              qel::qdp::STORM_HEARTBEAT_MSEC + 500);
  while (Clock::now() < until && !ended(pub)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ended(pub)) << "the held publisher was closed";
  EXPECT_EQ(pool_.with(pub, [](Client& c) { return c.beats_answered; }), beats) << "the publisher was not held";
  gate->open();

  ASSERT_TRUE(waitFor([&] { return pool_.with(pub, [](Client& c) { return c.publish_results.size(); }) ==
                                   static_cast<size_t>(messages); },
                      kBoundMs));
  const std::vector<int32_t> results = pool_.with(pub, [](Client& c) { return c.publish_results; });
  EXPECT_EQ(std::count(results.begin(), results.end(), 1), messages);
  ASSERT_TRUE(waitFor([&] { return pool_.with(sub, [](Client& c) { return c.published; }) ==
                                   static_cast<size_t>(messages); },
                      kBoundMs));
  EXPECT_TRUE(still_served(pub));
  EXPECT_TRUE(still_served(sub));
  EXPECT_EQ(log.count("[F]"), 0u) << failed_checks(log);
}

const FloodCase kFloods[] = {
    {"OnePublisher", 1, 5000},
    {"FourPublishers", 4, 1250},
};

INSTANTIATE_TEST_SUITE_P(Floods, StormFloodTest, ::testing::ValuesIn(kFloods),
                         [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

// ---- one huge request ----

struct HugeCase {
  const char* name;
  // The request, given the requester's client id and a topic without subscribers.
  std::function<std::string(int64_t client, int64_t topic)> request;
  uint16_t answer_id;
  // Checks the answer.
  std::function<void(const Packet& answer)> check;
};

// Subscriptions are answered with one id per name; more names than that cannot be answered.
std::string subscription(size_t names, const std::string& name) {
  qdp_storm::MSG_SUBSCRIB_REQ req;
  req.ie_names.assign(names, name);
  return packet(req, 8);
}

const HugeCase kHuge[] = {
    {"ASubscriptionWhoseAnswerCannotBeFramedIsRefused",
     // 8 bytes a name: the answer to a quarter of them still passes the largest body, and to
     // fewer would not.
     [](int64_t, int64_t) { return subscription(33554432 / std::min<size_t>(kShrink, 4), ""); }, 0x1003,
     [](const Packet& answer) {
       const auto res = answer.as<qdp_storm::MSG_SUBSCRIB_RES>();
       EXPECT_EQ(static_cast<uint32_t>(res.ie_result), 0x8101000Du);
       EXPECT_TRUE(res.ie_topics.empty());
     }},
    {"TheLargestSubscriptionIsAnswered",
     [](int64_t, int64_t) {
       return subscription(static_cast<size_t>(qel::qdp::Storm::Pimpl::MAX_SUBSCRIBE_NAMES), "many");
     },
     0x1003,
     [](const Packet& answer) {
       const auto res = answer.as<qdp_storm::MSG_SUBSCRIB_RES>();
       EXPECT_EQ(res.ie_result, 0);
       ASSERT_EQ(res.ie_topics.size(), static_cast<size_t>(qel::qdp::Storm::Pimpl::MAX_SUBSCRIBE_NAMES));
       EXPECT_GT(res.ie_topics[0], 0);
       EXPECT_EQ(std::count(res.ie_topics.begin(), res.ie_topics.end(), res.ie_topics[0]),
                 static_cast<long>(res.ie_topics.size()));
     }},
    {"AMultiPublishOfTheLargestBodyIsAnswered",
     [](int64_t client, int64_t topic) {
       return packet_of_body<qdp_storm::MSG_MULTIPUB_REQ>(kLargestBody / kShrink, [&](size_t n) {
         qdp_storm::MSG_MULTIPUB_REQ req;
         req.ie_topics.assign(n / 8, topic);
         req.ie_publisher = client;
         req.ie_data.assign(16 + n % 8, 'm');
         return req;
       });
     },
     0x100F,
     [](const Packet& answer) {
       qdp_base::err_t err;
       ASSERT_GE(qel::qdp::qds_unpack_multi(reinterpret_cast<const uint8_t*>(answer.bytes.data()) + 10,
                                            static_cast<int>(answer.bytes.size() - 10), nullptr, true, err),
                 0);
       EXPECT_EQ(err.code, 0);
     }},
    {"APublishByTheLargestNameIsAnswered",
     [](int64_t client, int64_t) {
       return packet_of_body<qdp_storm::MSG_PUBLISHTOPIC_REQ>(kLargestBody / kShrink, [&](size_t n) {
         qdp_storm::MSG_PUBLISHTOPIC_REQ req;
         req.ie_name.assign(n, 'n');
         req.ie_publisher = client;
         return req;
       });
     },
     0x1011,
     [](const Packet& answer) {
       qdp_storm::MSG_PUBLISH_RES res;
       ASSERT_GE(qel::qdp::qds_unpack_multi(reinterpret_cast<const uint8_t*>(answer.bytes.data()) + 10,
                                            static_cast<int>(answer.bytes.size() - 10), nullptr, true, res),
                 0);
       EXPECT_EQ(res.ie_result, 0);
       EXPECT_NE(res.ie_topic, 0);
     }},
    {"ACompressedPublishOfTheLargestBodyIsAnswered",
     [](int64_t client, int64_t topic) {
       qdp_storm::MSG_PUBLISH_REQ req = publish_req(topic, client, kSanitized ? 16u << 20 : kLargestBody - 64, 'z');
       RefBlock out;
       EXPECT_GT(qel::qdp::qdp_serialize(out, 10, req, 0, QEL_COMPRESS_BZIP2, 0), 0);
       EXPECT_EQ(out.rd_ptr()[1], QEL_COMPRESS_BZIP2) << "the body must go compressed";
       return std::string(reinterpret_cast<const char*>(out.rd_ptr()), out.length());
     },
     0x1007,
     [](const Packet& answer) { EXPECT_EQ(answer.as<qdp_storm::MSG_PUBLISH_RES>().ie_result, 0); }},
};

class StormHugeRequestTest : public StormLoadTest, public ::testing::WithParamInterface<HugeCase> {};

// One request within the body cap, while a bystander and the requester beat every second: the
// request is answered, and neither client is closed as silent. The longest time the broker's
// reactor was held meanwhile (the longest gap between two runs of a 5 ms timer on it) is printed.
TEST_P(StormHugeRequestTest, IsAnsweredAndNoClientThatBeatsIsClosed) {
  const HugeCase& huge = GetParam();
  LogCapture log;
  auto longest_gap_ms = std::make_shared<std::atomic<int64_t>>(0);
  auto last = std::make_shared<Clock::time_point>(Clock::now());
  qel::SmartPtr<qel::Timer> probe =
      reactor_->scheduleTimer(qel::SmartPtr<qel::TaskQueue>(), 5, true, [longest_gap_ms, last](qel::Timer*) {
    const Clock::time_point now = Clock::now();
    const int64_t gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - *last).count();
    if (gap > longest_gap_ms->load()) longest_gap_ms->store(gap);
    *last = now;
  });
  const size_t bystander = client("bystander", {"elsewhere"});
  int64_t requester_id = 0;
  auto w = connect("requester", &requester_id);
  // A topic of its own, without subscribers.
  qdp_storm::MSG_PUBLISHTOPIC_REQ quiet;
  quiet.ie_name = "quiet";
  quiet.ie_publisher = requester_id;
  ASSERT_TRUE(w->send(packet(quiet, 6)));
  Packet created;
  ASSERT_TRUE(w->read_id(0x1011, &created));
  qdp_storm::MSG_PUBLISH_RES made;
  ASSERT_GE(qel::qdp::qds_unpack_multi(reinterpret_cast<const uint8_t*>(created.bytes.data()) + 10,
                                       static_cast<int>(created.bytes.size() - 10), nullptr, true, made),
            0);
  const size_t requester = pool_.add(std::move(w), requester_id);
  pool_.start();
  ASSERT_TRUE(still_served(bystander));

  pool_.send(requester, huge.request(requester_id, made.ie_topic));
  ASSERT_TRUE(waitFor(
      [&] {
        return pool_.with(requester, [&](Client& c) {
          return std::any_of(c.answers.begin(), c.answers.end(),
                             [&](const Packet& p) { return p.head.msgmid == huge.answer_id; });
        });
      },
      kBoundMs));
  pool_.with(requester, [&](Client& c) {
    for (const Packet& p : c.answers)
      if (p.head.msgmid == huge.answer_id) huge.check(p);
  });
  EXPECT_TRUE(still_served(bystander));
  EXPECT_TRUE(still_served(requester));
  EXPECT_EQ(log.count("[F]"), 0u) << failed_checks(log);
  probe->cancel();
  std::cout << "longest hold of the broker's reactor: " << longest_gap_ms->load() << " ms" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Requests, StormHugeRequestTest, ::testing::ValuesIn(kHuge),
                         [](const ::testing::TestParamInfo<HugeCase>& info) { return std::string(info.param.name); });

}  // namespace
