// The Storm broker's copy writer (libsrc/libqel/qdp/qdp_storm_writer), through raw loopback
// clients that read: the largest message followed by any other reaches a reader, every copy of one
// request reaches a reader however many there are, a subscriber that does not read is still
// closed, and a request of many thousand copies leaves the broker's loop free to turn (its
// longest gap is printed).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "qel/qdp_storm.h"
#include "qel/qel_timer.h"
#include "support/log_capture.h"
#include "support/storm_client_pool.h"
#include "support/storm_wire.h"
#include "support/wait_for.h"

namespace {

using vexo_test::publish_req;

using vexo_test::Client;
using vexo_test::LogCapture;
using vexo_test::packet;
using vexo_test::Packet;
using vexo_test::waitFor;
typedef vexo_test::StormPoolTest StormWriterTest;

// Under ThreadSanitizer the largest messages are a quarter of their size: its bookkeeping of each
// such block holds the broker's loop for seconds. The plain and ASan runs take the full size.
#if defined(__SANITIZE_THREAD__)
constexpr size_t kShrink = 4;
#else
constexpr size_t kShrink = 1;
#endif

constexpr int kBoundMs = 60000;
// The largest body the broker takes.
constexpr size_t kLargestBody = qel::qdp::qdp_stream::DEFAULT_MAX_BODY;
// Stands for the largest body in a table row.
constexpr size_t kLargest = 0;

// A publish whose body has body bytes (the payload's length prefix keeps its size once near).
std::string publish_of_body(int64_t topic, int64_t publisher, size_t body, char fill) {
  size_t n = body;
  std::string p = packet(publish_req(topic, publisher, n, fill), 0);
  while (p.size() - 10 != body) {
    n = n + body - (p.size() - 10);
    p = packet(publish_req(topic, publisher, n, fill), 0);
  }
  return p;
}

// A multi-topic publish naming topics (repeats included) with a payload of data bytes.
std::string multipub(const std::vector<int64_t>& topics, int64_t publisher, size_t data, uint32_t seq) {
  qdp_storm::MSG_MULTIPUB_REQ req;
  req.ie_topics = topics;
  req.ie_publisher = publisher;
  req.ie_data.assign(data, 'm');
  return packet(req, seq);
}

// The multi-topic copies client i of pool received.
size_t copies_of(vexo_test::ClientPool& pool, size_t i) {
  return pool.with(i, [](Client& c) { return c.multi_published; });
}

// ---- the largest message followed by another ----

struct LargestCase {
  const char* name;
  std::vector<size_t> bodies;  // published back to back, in order: payload bytes, or kLargest for
                               // the largest body
};

class StormWriterLargestTest : public StormWriterTest, public ::testing::WithParamInterface<LargestCase> {};

// A subscriber that reads takes the largest message followed by any other, back to back: one
// unread copy of the largest message does not make the next copy close it. Every publish is
// answered 1, every copy arrives, and the subscriber stays connected.
TEST_P(StormWriterLargestTest, AReaderTakesEveryMessage) {
  LogCapture log;
  int64_t topic = 0;
  const size_t reader = client("largest-reader", {"largest"}, &topic);
  ASSERT_NE(topic, 0);
  const size_t pub = client("largest-pub");
  const int64_t pub_id = id_of(pub);
  pool_.start();
  const std::vector<size_t>& bodies = GetParam().bodies;
  for (size_t i = 0; i < bodies.size(); ++i) {
    const char fill = static_cast<char>('a' + i);
    pool_.send(pub, bodies[i] == kLargest ? publish_of_body(topic, pub_id, kLargestBody / kShrink, fill)
                                          : packet(publish_req(topic, pub_id, bodies[i], fill), 0));
  }
  ASSERT_TRUE(waitFor([&] { return pool_.with(pub, [](Client& c) { return c.publish_results.size(); }) ==
                                   bodies.size(); },
                      kBoundMs));
  EXPECT_EQ(pool_.with(pub, [](Client& c) { return c.publish_results; }), std::vector<int32_t>(bodies.size(), 1));
  EXPECT_TRUE(waitFor([&] { return pool_.with(reader, [](Client& c) { return c.published; }) == bodies.size(); },
                      kBoundMs))
      << pool_.with(reader, [](Client& c) { return c.published; }) << " of " << bodies.size() << " arrived";
  EXPECT_TRUE(still_served(reader));
  EXPECT_FALSE(log.contains("not reading"));
}

INSTANTIATE_TEST_SUITE_P(Orders, StormWriterLargestTest,
                         ::testing::Values(LargestCase{"LargestThenSmall", {kLargest, 5}},
                                           LargestCase{"SmallThenLargest", {5, kLargest}},
                                           LargestCase{"LargestThenLargest", {kLargest, kLargest}}),
                         [](const ::testing::TestParamInfo<LargestCase>& info) { return info.param.name; });

// ---- every copy of one request ----

struct ManyCopiesCase {
  const char* name;
  size_t topics;   // distinct topics the subscriber holds, each named repeats times
  size_t repeats;
  size_t data;     // payload bytes
  bool reading;    // false: the subscriber reads nothing
  size_t requests; // sent one after the other, each once answered
};

class StormWriterManyCopiesTest : public StormWriterTest, public ::testing::WithParamInterface<ManyCopiesCase> {};

// A multi-topic publish sends the whole packet once per position naming a topic the subscriber
// holds. A subscriber that reads gets every copy of a request, even when they add up to more than
// the cap: the cap judges what it has not read of earlier requests. One that reads nothing is
// closed as not reading once what it left unread is past the cap. The publisher is answered
// {0, ""} each time.
TEST_P(StormWriterManyCopiesTest, EveryCopyReachesAReader) {
  const ManyCopiesCase& c = GetParam();
  LogCapture log;
  std::vector<std::string> names;
  for (size_t i = 0; i < c.topics; ++i) names.push_back("many-" + std::to_string(i));
  int64_t sub_id = 0;
  auto w = connect("many-sub", &sub_id);
  const std::vector<int64_t> ids = subscribe(*w, names).ie_topics;
  ASSERT_EQ(ids.size(), c.topics);
  const size_t sub = pool_.add(std::move(w), sub_id);
  pool_.with(sub, [&](Client& cl) { cl.reading = c.reading; });
  const size_t pub = client("many-pub");
  std::vector<int64_t> named;
  for (size_t r = 0; r < c.repeats; ++r) named.insert(named.end(), ids.begin(), ids.end());
  const std::string request = multipub(named, id_of(pub), c.data, 2);
  pool_.start();
  size_t sent = 0;
  for (; sent < c.requests && !pool_.with(sub, [](Client& cl) { return cl.ended; }); ++sent) {
    if (!c.reading && log.contains("not reading")) break;
    pool_.send(pub, request);
    ASSERT_TRUE(waitFor([&] { return pool_.with(pub, [](Client& cl) { return cl.answers.size(); }) == sent + 1; },
                        kBoundMs));
  }
  pool_.with(pub, [&](Client& cl) {
    for (const Packet& p : cl.answers) {
      EXPECT_EQ(p.head.msgmid, qdp_storm::MSG_MULTIPUB_RES_ID);
      const auto err = p.as<qdp_base::err_t>();
      EXPECT_EQ(err.code, 0);
      EXPECT_EQ(err.text, "");
    }
  });
  const size_t copies = c.topics * c.repeats;
  if (c.reading) {
    std::printf("request of %zu bytes: %zu copies\n", request.size(), copies);
    EXPECT_TRUE(waitFor([&] { return copies_of(pool_, sub) == copies * sent; }, kBoundMs))
        << copies_of(pool_, sub) << " of " << copies * sent;
    EXPECT_TRUE(still_served(sub));
    EXPECT_FALSE(log.contains("not reading"));
  } else {
    ASSERT_TRUE(waitFor([&] { return log.contains(" bytes queued, closing"); }, kBoundMs));
    // Reading now, it finds the end of the connection behind what was written.
    pool_.with(sub, [](Client& cl) { cl.reading = true; });
    EXPECT_TRUE(waitFor([&] { return pool_.with(sub, [](Client& cl) { return cl.ended; }); }, kBoundMs));
    // It held no more than the judging cap and one request's copies, besides what the kernel
    // took (a generous 16 MiB).
    const size_t per_request = copies * request.size();
    const size_t bound = qel::qdp::StormChild::QUEUE_CAP + 10 + kLargestBody + per_request + (16u << 20);
    EXPECT_LE((sent - 1) * per_request, bound) << "closed after " << sent << " requests";
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, StormWriterManyCopiesTest,
                         ::testing::Values(ManyCopiesCase{"SeventyTopicsOfOneMiB", 70, 1, 1u << 20, true, 1},
                                           ManyCopiesCase{"OneTopic3000Times", 1, 3000, 0, true, 1},
                                           ManyCopiesCase{"OneTopic3000TimesNotRead", 1, 3000, 0, false, 10}),
                         [](const ::testing::TestParamInfo<ManyCopiesCase>& info) { return info.param.name; });

// ---- the loop stays free ----

// A 16 KiB request naming one topic 2048 times to 100 subscribers that read: every copy arrives
// (3.2 GB in all), and a 1 ms timer on the broker's reactor records the loop's longest gap while
// they are written, which is printed. Under ThreadSanitizer, which costs by the byte copied, to
// an eighth of them: all of them took it past a minute on a loaded machine.
TEST_F(StormWriterTest, ManyCopiesLeaveTheLoopFreeToTurn) {
  const size_t subscribers = kShrink == 1 ? 100 : 12, repeats = 2048;
  int64_t topic = 0;
  std::vector<size_t> subs;
  for (size_t i = 0; i < subscribers; ++i) subs.push_back(client("gap-sub-" + std::to_string(i), {"gap"}, &topic));
  ASSERT_NE(topic, 0);
  const size_t pub = client("gap-pub");
  const std::string request = multipub(std::vector<int64_t>(repeats, topic), id_of(pub), 0, 2);
  ASSERT_GE(request.size(), 16u << 10);

  typedef std::chrono::steady_clock Clock;
  std::atomic<int64_t> longest_us{0};
  Clock::time_point last = Clock::now();  // the timer's: reactor thread
  std::atomic<bool> measuring{false};
  std::atomic<int> ticks{0};
  qel::SmartPtr<qel::Timer> timer(new qel::Timer(reactor_, qel::SmartPtr<qel::TaskQueue>(), 1, true));
  ASSERT_GE(timer->start(
                [&]() {
                  const Clock::time_point now = Clock::now();
                  const int64_t gap = std::chrono::duration_cast<std::chrono::microseconds>(now - last).count();
                  last = now;
                  ++ticks;
                  if (measuring.load() && gap > longest_us.load()) longest_us.store(gap);
                },
                true),
            0);
  pool_.start();
  // Gaps count from the timer's second expiry on.
  ASSERT_TRUE(waitFor([&] { return ticks.load() >= 2; }));
  measuring.store(true);
  const Clock::time_point start = Clock::now();
  pool_.send(pub, request);
  auto arrived = [&] {
    size_t n = 0;
    for (size_t s : subs) n += copies_of(pool_, s);
    return n;
  };
  const bool all = waitFor([&] { return arrived() == subscribers * repeats; }, kBoundMs);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  measuring.store(false);
  timer->cancel();
  reactor_->delegate(true, "cancelled", [] {});
  EXPECT_TRUE(all) << arrived() << " of " << subscribers * repeats << " arrived";
  std::printf("%zu subscribers x %zu copies of %zu bytes in %.2f s; longest loop gap %.1f ms\n", subscribers,
              repeats, request.size(), seconds, static_cast<double>(longest_us.load()) / 1000.0);
  ASSERT_TRUE(waitFor([&] { return pool_.with(pub, [](Client& c) { return c.answers.size(); }) == 1u; }, kBoundMs));
  for (size_t s : subs) EXPECT_FALSE(pool_.with(s, [](Client& c) { return c.ended; }));
}

}  // namespace
