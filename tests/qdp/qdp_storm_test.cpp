// Tests of the Storm broker (qel::qdp::Storm) through raw loopback sockets that write and read
// whole qdp packets: greeting and registration bytes, topic ids, replacement of a client,
// subscriptions, publishing, values, heartbeats, time-outs, the sweep, and the refusals of
// tokens, publishers, full shards and registrations under way. The broker runs on its own
// reactor thread and a 4-worker scheduler.
#include "qel/qdp_storm.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libqel/qdp/qdp_storm_server.h"
#include "qel/qdp_stream.h"
#include "qel/qel_log.h"
#include "qel/qel_reactor.h"
#include "qel/qel_time.h"
#include "support/elapsed.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/storm_wire.h"
#include "support/wait_for.h"

namespace {

using qel::RefBlock;
using qel::SmartPtr;
using qel::qdp::Storm;
using qel::qdp::StormQueue;
using StormTest = vexo_test::StormBrokerTest;
using vexo_test::all_released;
using vexo_test::kShardId;
using vexo_test::live;
using vexo_test::names_on_shard;
using vexo_test::packet;
using vexo_test::Packet;
using vexo_test::struct_body;
using vexo_test::Wire;

std::string hex(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST_F(StormTest, GreetsAndRegistersWithLiteralBytes) {
  Wire w(port_);
  ASSERT_TRUE(w.ok());
  Packet greet;
  ASSERT_TRUE(w.read(&greet));
  // 'Q', plain, id 0, sequence 2, body 0x88 (an empty MSG_NONE_REQ).
  EXPECT_EQ(hex(greet.bytes), "5100000000000001000288");
  // MSG_REGIST_REQ with an empty identity, sequence 2: the empty record.
  ASSERT_TRUE(w.send(std::string("\x51\x00\x10\x00\x00\x00\x00\x01\x00\x02\x88", 11)));
  Packet res;
  ASSERT_TRUE(w.read(&res));
  EXPECT_EQ(res.head.msgmid, 0x1001);
  EXPECT_EQ(res.head.msgseq, 2u);
  auto r = res.as<qdp_storm::MSG_REGIST_RES>();
  EXPECT_EQ(r.ie_result, 0);
  EXPECT_EQ(r.ie_shardid, kShardId);
  EXPECT_EQ(r.ie_clientid, 0);
  // Only the shard id is present: the bytes are those the record codec writes for it.
  qdp_storm::MSG_REGIST_RES expect;
  expect.ie_shardid = kShardId;
  EXPECT_EQ(hex(res.bytes), hex(packet(expect, 2)));
  EXPECT_EQ(hex(res.bytes).substr(0, 20), "51001001000000" + hex(res.bytes).substr(14, 2) + "0002");
}

TEST_F(StormTest, TopicIdsCarryShardQueueAndSlot) {
  int64_t id = 0;
  auto w = connect("", &id);
  const auto names = names_on_shard(5, 2, "layout");
  auto res = subscribe(*w, names);
  ASSERT_EQ(res.ie_topics.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const int64_t t = res.ie_topics[i];
    EXPECT_EQ(t >> 63 & 1, 0);
    EXPECT_EQ((t >> 54) & 0x1FF, kShardId);
    EXPECT_EQ((t >> 48) & 0x3F, 5);
    EXPECT_EQ(t & 0xFFFFFFFF, static_cast<int64_t>(i));  // slots 0 and 1
    EXPECT_EQ((t >> 32) & 0xFFFF, static_cast<int64_t>(i + 1));  // counter after each creation
  }
  EXPECT_EQ(StormQueue::getQueueIdxFromTopic(res.ie_topics[0]), 5);
}

TEST_F(StormTest, SameIdentityReplacesTheConnectionAndKeepsSubscriptions) {
  vexo_test::LogCapture log;
  int64_t id1 = 0, id2 = 0, pub = 0;
  auto first = connect("alpha", &id1);
  auto topics = subscribe(*first, {"news"});
  ASSERT_GT(topics.ie_topics[0], 0);
  auto second = connect("alpha", &id2);
  EXPECT_EQ(id1, id2);
  EXPECT_NE(id1, 0);
  EXPECT_TRUE(first->closed_by_peer());
  EXPECT_TRUE(vexo_test::waitFor([&] { return log.contains("replace uniid:"); }));
  auto publisher = connect("beta", &pub);
  std::string sent;
  EXPECT_EQ(publish(*publisher, topics.ie_topics[0], pub, "hello", &sent), 1);
  Packet got;
  ASSERT_TRUE(second->read_id(0x1006, &got));
  EXPECT_EQ(got.bytes, sent);
}

TEST_F(StormTest, EmptyIdentitiesShareClientIdZero) {
  int64_t a = -5, b = -5;
  auto one = connect("", &a);
  auto two = connect("", &b);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  EXPECT_TRUE(one->closed_by_peer());
}

TEST_F(StormTest, SubscriptionsAcrossShardsAnswerInRequestOrder) {
  int64_t id = 0;
  auto w = connect("", &id);
  const int shards[] = {9, 2, 14, 2, 0, 6};
  std::vector<std::string> names;
  int seen_2 = 0;
  for (int s : shards) {
    const size_t k = s == 2 ? seen_2++ : 0;
    names.push_back(names_on_shard(s, k + 1, "o")[k]);
  }
  auto res = subscribe(*w, names);
  EXPECT_EQ(res.ie_result, 0);
  ASSERT_EQ(res.ie_topics.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(StormQueue::getQueueIdxFromTopic(res.ie_topics[i]), shards[i]);
  // The same names again give the same ids.
  EXPECT_EQ(subscribe(*w, names, 6).ie_topics, res.ie_topics);
  // No names at all.
  auto empty = subscribe(*w, {}, 8);
  EXPECT_TRUE(empty.ie_topics.empty());
  EXPECT_EQ(empty.ie_result, static_cast<int32_t>(0x8101000E));
}

TEST_F(StormTest, TheShardTableHoldsOneHundredTwentyEightTopics) {
  vexo_test::LogCapture log;
  int64_t id = 0;
  auto w = connect("", &id);
  auto full = names_on_shard(3, 129, "full");
  std::vector<std::string> first(full.begin(), full.begin() + 128);
  auto res = subscribe(*w, first);
  for (int64_t t : res.ie_topics) EXPECT_GT(t, 0);
  auto other = names_on_shard(4, 1, "other");
  auto more = subscribe(*w, {full[128], other[0]}, 6);
  ASSERT_EQ(more.ie_topics.size(), 2u);
  EXPECT_EQ(more.ie_topics[0], -1);
  EXPECT_GT(more.ie_topics[1], 0);
  EXPECT_TRUE(log.contains("resolve topic failed name:" + full[128]));
  // An identity whose shard is full is refused and closed instead of sharing client id -1.
  auto ident = names_on_shard(3, 1, "client")[0];
  Wire c(port_);
  Packet p;
  ASSERT_TRUE(c.read(&p));
  qdp_storm::MSG_REGIST_REQ req;
  req.ie_clientident = ident;
  ASSERT_TRUE(c.send(packet(req, 2)));
  ASSERT_TRUE(c.read_id(0x1001, &p));
  EXPECT_EQ(p.as<qdp_storm::MSG_REGIST_RES>().ie_result, -1);
  EXPECT_EQ(p.as<qdp_storm::MSG_REGIST_RES>().ie_clientid, 0);
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(StormTest, PublishForwardsThePublishersBytesAndRefusesBadTopicsAndSenders) {
  int64_t sub = 0, pub = 0;
  auto s = connect("sub", &sub);
  auto p = connect("pub", &pub);
  const int64_t topic = subscribe(*s, {"prices"}).ie_topics[0];
  std::string sent;
  EXPECT_EQ(publish(*p, topic, pub, std::string(300, 'x'), &sent), 1);
  Packet got;
  ASSERT_TRUE(s->read_id(0x1006, &got));
  EXPECT_EQ(got.bytes, sent);
  // Topic 0, an unknown id, a publisher field naming someone else.
  EXPECT_EQ(publish(*p, 0, pub, "a"), -2);
  EXPECT_EQ(publish(*p, topic + 1, pub, "a"), static_cast<int>(0x8101000E));
  EXPECT_EQ(publish(*p, topic, sub, "forged"), -1);
  // An unregistered sender.
  Wire anon(port_);
  Packet greet;
  ASSERT_TRUE(anon.read(&greet));
  EXPECT_EQ(publish(anon, topic, 0, "a"), -1);
  // Nothing of the refused ones reached the subscriber.
  EXPECT_TRUE(s->quiet(300));
  // Unsubscribed: the next publish writes to nobody.
  qdp_storm::MSG_UNSUBSCRIB_REQ un;
  un.ie_topic = topic;
  ASSERT_TRUE(s->send(packet(un, 8)));
  ASSERT_TRUE(s->read_id(0x1005, &got));
  EXPECT_EQ(got.as<qdp_storm::MSG_UNSUBSCRIB_RES>().ie_result, 0);
  EXPECT_EQ(got.as<qdp_storm::MSG_UNSUBSCRIB_RES>().ie_topic, topic);
  EXPECT_EQ(publish(*p, topic, pub, "after"), 0);
  un.ie_topic = topic + 1;
  ASSERT_TRUE(s->send(packet(un, 10)));
  ASSERT_TRUE(s->read_id(0x1005, &got));
  EXPECT_EQ(got.as<qdp_storm::MSG_UNSUBSCRIB_RES>().ie_result, static_cast<int32_t>(0x8101000E));
}

// A publish is decoded whole before anything is forwarded: one whose payload member is no byte
// array, or is cut short, gets its decoding code and reaches no subscriber; the forms a byte
// array may take, and members of a newer writer behind it, are forwarded as received.
TEST_F(StormTest, PublishBodiesThatDoNotDecodeAreRefusedAndNeverForwarded) {
  int64_t sub = 0, pub = 0;
  auto s = connect("sub", &sub);
  auto p = connect("pub", &pub);
  const int64_t topic = subscribe(*s, {"shapes"}).ie_topics[0];
  const int32_t flag = 0;
  const std::string bytes300(300, 'x');
  std::string cut = struct_body(topic, pub, flag, std::vector<uint8_t>(bytes300.begin(), bytes300.end()));
  cut.resize(cut.size() - 10);
  struct Case {
    const char* name;
    std::string body;
    int result;  // the reply's; 1 when forwarded to the one subscriber
  };
  const Case cases[] = {
      {"payload a bare unsigned", struct_body(topic, pub, flag, uint64_t{5}), static_cast<int>(0x81010003)},
      {"payload an int32 array", struct_body(topic, pub, flag, std::vector<int32_t>{1, 2, 3}),
       static_cast<int>(0x81010006)},
      {"payload a uint16 array", struct_body(topic, pub, flag, std::vector<uint16_t>{1, 2}),
       static_cast<int>(0x81010006)},
      {"payload cut short", cut, static_cast<int>(0x81010003)},
      {"payload a byte array", struct_body(topic, pub, flag, std::vector<uint8_t>{1, 2, 3}), 1},
      {"payload a string", struct_body(topic, pub, flag, std::string("text")), 1},
      {"no payload", struct_body(topic, pub, flag), 1},
      {"a newer writer's member behind the payload",
       struct_body(topic, pub, flag, std::vector<uint8_t>{4, 5}, std::string("newer")), 1},
  };
  uint32_t seq = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seq += 2;
    const std::string sent = qvm_test::make_packet(0x1006, seq, c.body);
    ASSERT_TRUE(p->send(sent));
    Packet got;
    ASSERT_TRUE(p->read_id(0x1007, &got));
    EXPECT_EQ(got.head.msgseq, seq);
    const auto res = got.as<qdp_storm::MSG_PUBLISH_RES>();
    EXPECT_EQ(res.ie_result, c.result);
    EXPECT_EQ(res.ie_topic, c.result < 0 ? 0 : topic);
    // The shard forwards in arrival order: a refused publish would come before the marker.
    std::string marker;
    EXPECT_EQ(publish(*p, topic, pub, "marker", &marker), 1);
    if (c.result >= 0) {
      ASSERT_TRUE(s->read_id(0x1006, &got));
      ASSERT_EQ(got.bytes, sent);
    }
    ASSERT_TRUE(s->read_id(0x1006, &got));
    ASSERT_EQ(got.bytes, marker);
  }
}

TEST_F(StormTest, MultiPublishReachesASharedSubscriberOncePerTopic) {
  int64_t sub = 0, pub = 0;
  auto s = connect("sub", &sub);
  auto p = connect("pub", &pub);
  auto topics = subscribe(*s, {"m1", "m2"}).ie_topics;
  qdp_storm::MSG_MULTIPUB_REQ req;
  req.ie_topics = topics;
  req.ie_publisher = pub;
  req.ie_data = {1, 2, 3};
  const std::string bytes = packet(req, 0);
  ASSERT_TRUE(p->send(bytes));
  Packet got;
  ASSERT_TRUE(p->read_id(0x100F, &got));
  qdp_base::err_t err;
  ASSERT_GE(qel::qdp::qds_unpack_multi(reinterpret_cast<const uint8_t*>(got.bytes.data()) + 10,
                                       static_cast<int>(got.bytes.size() - 10), nullptr, true, err),
            0);
  EXPECT_EQ(err.code, 0);
  EXPECT_EQ(err.text, "");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(s->read_id(0x100E, &got));
    EXPECT_EQ(got.bytes, bytes);
  }
  struct Refusal {
    std::vector<int64_t> topics;
    int64_t publisher;
    const char* text;
  };
  for (const Refusal& r : {Refusal{{}, pub, "empty topics"}, Refusal{topics, sub, "invalid publisher"}}) {
    req.ie_topics = r.topics;
    req.ie_publisher = r.publisher;
    ASSERT_TRUE(p->send(packet(req, 0)));
    ASSERT_TRUE(p->read_id(0x100F, &got));
    qdp_base::err_t e;
    qel::qdp::qds_unpack_multi(reinterpret_cast<const uint8_t*>(got.bytes.data()) + 10,
                               static_cast<int>(got.bytes.size() - 10), nullptr, true, e);
    EXPECT_EQ(e.code, -1);
    EXPECT_EQ(e.text, r.text);
  }
  EXPECT_TRUE(s->quiet(300));
}

TEST_F(StormTest, PublishByNameCreatesTheTopicAndForwardsAPublish) {
  int64_t sub = 0, pub = 0;
  auto s = connect("sub", &sub);
  auto p = connect("pub", &pub);
  const int64_t topic = subscribe(*s, {"byname"}).ie_topics[0];
  qdp_storm::MSG_PUBLISHTOPIC_REQ req;
  req.ie_name = "byname";
  req.ie_publisher = pub;
  req.ie_data = {9, 8};
  ASSERT_TRUE(p->send(packet(req, 12)));
  Packet got;
  ASSERT_TRUE(p->read_id(0x1011, &got));
  EXPECT_EQ(got.head.msgseq, 12u);
  qdp_storm::MSG_PUBLISH_RES res;
  qel::qdp::qds_unpack_multi(reinterpret_cast<const uint8_t*>(got.bytes.data()) + 10,
                             static_cast<int>(got.bytes.size() - 10), nullptr, true, res);
  EXPECT_EQ(res.ie_topic, topic);
  EXPECT_EQ(res.ie_result, 1);
  ASSERT_TRUE(s->read_id(0x1006, &got));
  auto fwd = got.as<qdp_storm::MSG_PUBLISH_REQ>();
  EXPECT_EQ(fwd.ie_topic, topic);
  EXPECT_EQ(fwd.ie_publisher, pub);
  EXPECT_EQ(fwd.ie_data, (std::vector<uint8_t>{9, 8}));
  // An empty name, and a forged publisher.
  req.ie_name = "";
  ASSERT_TRUE(p->send(packet(req, 14)));
  ASSERT_TRUE(p->read_id(0x1011, &got));
  qel::qdp::qds_unpack_multi(reinterpret_cast<const uint8_t*>(got.bytes.data()) + 10,
                             static_cast<int>(got.bytes.size() - 10), nullptr, true, res);
  EXPECT_EQ(res.ie_result, -2);
  req.ie_name = "byname";
  req.ie_publisher = sub;
  ASSERT_TRUE(p->send(packet(req, 16)));
  ASSERT_TRUE(p->read_id(0x1011, &got));
  qel::qdp::qds_unpack_multi(reinterpret_cast<const uint8_t*>(got.bytes.data()) + 10,
                             static_cast<int>(got.bytes.size() - 10), nullptr, true, res);
  EXPECT_EQ(res.ie_result, -1);
  EXPECT_TRUE(s->quiet(300));
}

TEST_F(StormTest, SetKeepsVersionsPerEntryAndTakesTheOwnerFromTheSender) {
  int64_t a = 0, b = 0;
  auto wa = connect("owner-a", &a);
  auto wb = connect("owner-b", &b);
  const int64_t topic = subscribe(*wa, {"values"}).ie_topics[0];
  auto set = [&](Wire& w, int64_t version, int64_t claimed_owner) {
    qdp_storm::MSG_SET_REQ req;
    req.ie_topic = topic;
    req.ie_name = "level";
    req.ie_value.ie_version = version;
    req.ie_value.ie_owner = claimed_owner;
    req.ie_value.ie_data = {static_cast<uint8_t>(version & 0xFF)};
    EXPECT_TRUE(w.send(packet(req, 0)));
    Packet p;
    EXPECT_TRUE(w.read_id(0x1009, &p));
    return p.as<qdp_storm::MSG_SET_RES>().ie_result;
  };
  auto broadcast_version = [&]() {
    Packet p;
    EXPECT_TRUE(wa->read_id(0x1008, &p));
    auto r = p.as<qdp_storm::MSG_SET_REQ>();
    EXPECT_EQ(r.ie_value.ie_owner, a);
    EXPECT_GT(r.ie_value.ie_tick, 0);
    return r.ie_value.ie_version;
  };
  for (int64_t v = 1; v <= 3; ++v) {
    EXPECT_EQ(set(*wa, 0, 0), 1);  // one subscriber written
    EXPECT_EQ(broadcast_version(), v);
  }
  // Another client claiming owner a with a stale version is still another owner.
  EXPECT_EQ(set(*wb, 1, a), -3);
  EXPECT_EQ(set(*wb, -1, 0), 1);
  Packet p;
  ASSERT_TRUE(wa->read_id(0x1008, &p));
  EXPECT_EQ(p.as<qdp_storm::MSG_SET_REQ>().ie_value.ie_version, 4);
  EXPECT_EQ(p.as<qdp_storm::MSG_SET_REQ>().ie_value.ie_owner, b);
  // Unknown topic.
  qdp_storm::MSG_SET_REQ bad;
  bad.ie_topic = topic + 1;
  bad.ie_name = "x";
  ASSERT_TRUE(wb->send(packet(bad, 0)));
  ASSERT_TRUE(wb->read_id(0x1009, &p));
  EXPECT_EQ(p.as<qdp_storm::MSG_SET_RES>().ie_result, -1);
}

TEST_F(StormTest, HeartbeatsUnknownIdsAndSecondRegistrations) {
  vexo_test::LogCapture log;
  Wire w(port_);
  Packet p;
  ASSERT_TRUE(w.read(&p));
  // Before registration: result 0 and the shard id.
  ASSERT_TRUE(w.send(std::string("\x51\x00\x10\x0a\x00\x00\x00\x01\x00\x00\x88", 11)));
  ASSERT_TRUE(w.read_id(0x100B, &p));
  EXPECT_EQ(p.as<qdp_storm::MSG_HEARTBEAT_RES>().ie_result, 0);
  EXPECT_EQ(p.as<qdp_storm::MSG_HEARTBEAT_RES>().ie_value, kShardId);
  int64_t id = 0;
  auto r = connect("hb", &id);
  subscribe(*r, {"h1", "h2"});
  qdp_storm::MSG_HEARTBEAT_REQ hb;
  hb.ie_clientid = id;
  ASSERT_TRUE(r->send(packet(hb, 0)));
  ASSERT_TRUE(r->read_id(0x100B, &p));
  EXPECT_EQ(p.as<qdp_storm::MSG_HEARTBEAT_RES>().ie_result, 2);
  // 0x100C has no handler: logged, connection kept.
  ASSERT_TRUE(r->send(std::string("\x51\x00\x10\x0c\x00\x00\x00\x01\x00\x00\x88", 11)));
  ASSERT_TRUE(vexo_test::waitFor([&] { return log.contains("unknow cmd|4108|"); }));
  ASSERT_TRUE(r->send(packet(hb, 0)));
  ASSERT_TRUE(r->read_id(0x100B, &p));
  // A second registration on a registered connection closes it without a reply.
  qdp_storm::MSG_REGIST_REQ again;
  again.ie_clientident = "hb";
  ASSERT_TRUE(r->send(packet(again, 4)));
  EXPECT_TRUE(r->closed_by_peer());
  EXPECT_TRUE(log.contains("regist failed, ip:127.0.0.1:"));
}

TEST_F(StormTest, TokenRefusesOtherTokensAndIsNeverLogged) {
  vexo_test::LogCapture log;
  storm_->set_token("s3cret-token");
  Wire w(port_);
  Packet p;
  ASSERT_TRUE(w.read(&p));
  qdp_storm::MSG_REGIST_REQ req;
  req.ie_clientident = "guest";
  req.ie_token = "wrong-token";
  ASSERT_TRUE(w.send(packet(req, 2)));
  ASSERT_TRUE(w.read_id(0x1001, &p));
  EXPECT_EQ(p.as<qdp_storm::MSG_REGIST_RES>().ie_result, -1);
  EXPECT_TRUE(w.closed_by_peer());
  int64_t id = 0;
  auto ok = connect("guest", &id, "s3cret-token");
  EXPECT_NE(id, 0);
  EXPECT_TRUE(log.contains("me <== |127.0.0.1:"));
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find("wrong-token"), std::string::npos) << line;
  }
}

// A connection with an empty identity may register again. With a token set meanwhile, a wrong
// one is refused: the refusal (-1) arrives and the connection closes, also while it is owed
// copies it has not read (those still owed are dropped; the refusal follows what its transport
// holds).
struct RefusedAgainCase {
  const char* name;
  bool owed;
};

class StormRefusedAgainTest : public vexo_test::StormBrokerTest,
                              public ::testing::WithParamInterface<RefusedAgainCase> {};

TEST_P(StormRefusedAgainTest, TheRefusalArrivesAndTheConnectionCloses) {
  const bool owed = GetParam().owed;
  constexpr int kBoundMs = 60000;
  int64_t anonymous = -1, pub = 0;
  std::unique_ptr<Wire> a = vexo_test::registered_wire(port_, "", &anonymous, "", 32 * 1024);
  ASSERT_EQ(anonymous, 0);
  auto p = connect("refusal-pub", &pub);
  const size_t copies = 200;
  if (owed) {
    const int64_t topic = subscribe(*a, {"refusal-news"}).ie_topics.at(0);
    // The broker reads the connection while it owes copies (the read pause would only delay the
    // registration until it reads).
    reactor_->delegate(true, "no pause", [&] {
      SmartPtr<qel::qdp::StormChild> child = core()->findWrapper(0)->getChild();
      ASSERT_TRUE(child && child->transport());
      child->transport()->set_read_pause(0);
    });
    // More than the kernel and the writer's window take while the connection does not read.
    qdp_storm::MSG_MULTIPUB_REQ multi;
    multi.ie_topics.assign(copies, topic);
    multi.ie_publisher = pub;
    multi.ie_data.assign(64 * 1024, 'r');
    ASSERT_TRUE(p->send(packet(multi, 2)));
    Packet done;
    ASSERT_TRUE(p->read_id(qdp_storm::MSG_MULTIPUB_RES_ID, &done));  // the copies are owed now
  }
  storm_->set_token("right-token");
  qdp_storm::MSG_REGIST_REQ again;
  again.ie_token = "wrong-token";
  ASSERT_TRUE(a->send(packet(again, 6)));
  Packet res;
  ASSERT_TRUE(a->read_id(qdp_storm::MSG_REGIST_RES::MSGID, &res, kBoundMs));
  EXPECT_EQ(res.as<qdp_storm::MSG_REGIST_RES>().ie_result, -1);
  EXPECT_EQ(res.head.msgseq, 6u);
  // Only the end follows the refusal.
  Packet after;
  EXPECT_FALSE(a->read_wire(&after, kBoundMs)) << "message " << after.head.msgmid << " after the refusal";
  EXPECT_TRUE(a->eof());
  if (owed) {
    size_t got = 0;
    while (a->read(&after, 0))
      if (after.head.msgmid == qdp_storm::MSG_MULTIPUB_REQ::MSGID) ++got;
    EXPECT_LT(got, copies) << "nothing was owed when the refusal came";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, StormRefusedAgainTest,
                         ::testing::Values(RefusedAgainCase{"NothingOwed", false},
                                           RefusedAgainCase{"CopiesOwed", true}),
                         [](const ::testing::TestParamInfo<RefusedAgainCase>& info) { return info.param.name; });

TEST_F(StormTest, RegistrationWaitsForItsShardWithoutBlockingTheReactor) {
  const std::string ident = "waiting-client";
  const int shard = Storm::Pimpl::shardOfName(ident);
  vexo_test::Gate gate;
  core()->shard(shard)->delegate(false, "hold", [&] { gate.wait(); });
  Wire w(port_);
  Packet p;
  ASSERT_TRUE(w.read(&p));
  qdp_storm::MSG_REGIST_REQ req;
  req.ie_clientident = ident;
  ASSERT_TRUE(w.send(packet(req, 2)));
  // The reactor still serves others while the shard is held.
  int64_t other = 0;
  auto o = connect("", &other);
  // A second registration while the first waits closes the connection.
  ASSERT_TRUE(w.send(packet(req, 4)));
  EXPECT_TRUE(w.closed_by_peer());
  gate.open();
  drain_shards();
  // The closed connection got no wrapper: the identity registers afresh without "replace".
  vexo_test::LogCapture log;
  int64_t id = 0;
  auto again = connect(ident, &id);
  EXPECT_NE(id, 0);
  EXPECT_FALSE(log.contains("replace uniid:"));
  EXPECT_TRUE(log.contains("cnt:0"));
}

TEST_F(StormTest, DetachedSubscribersAreErasedAfterThirtySeconds) {
  vexo_test::LogCapture log;
  int64_t sub = 0, pub = 0;
  auto s = connect("gone", &sub);
  auto p = connect("pub", &pub);
  const int64_t topic = subscribe(*s, {"thirty"}).ie_topics[0];
  SmartPtr<qel::qdp::StormChildWrapper> wrapper;
  reactor_->delegate(true, "find", [&] { wrapper = core()->findWrapper(sub); });
  ASSERT_TRUE(wrapper);
  // Detached 10 s ago: kept and skipped.
  SmartPtr<qel::qdp::StormChild> conn = wrapper->exchangeChild(nullptr, static_cast<int64_t>(qel_tick()) - 10000);
  EXPECT_EQ(publish(*p, topic, pub, "a"), 0);
  EXPECT_TRUE(log.contains("topic:thirty zeroptr"));
  // Detached 31 s ago: removed by the next publish.
  wrapper->exchangeChild(nullptr, static_cast<int64_t>(qel_tick()) - 31000);
  EXPECT_EQ(publish(*p, topic, pub, "b"), 0);
  EXPECT_TRUE(log.contains("topic:thirty erase"));
  wrapper->exchangeChild(conn, 0);
  EXPECT_EQ(publish(*p, topic, pub, "c"), 0);
}

TEST_F(StormTest, SweepErasesTopicsWithoutSubscribersOrPublishers) {
  vexo_test::LogCapture log;
  int64_t a = 0;
  auto w = connect("", &a);
  const auto names = names_on_shard(11, 2, "sweep");
  auto ids = subscribe(*w, names).ie_topics;
  // A value alone does not keep a topic.
  qdp_storm::MSG_SET_REQ set;
  set.ie_topic = ids[1];
  set.ie_name = "v";
  ASSERT_TRUE(w->send(packet(set, 0)));
  Packet p;
  ASSERT_TRUE(w->read_id(0x1009, &p));
  qdp_storm::MSG_UNSUBSCRIB_REQ un;
  un.ie_topic = ids[1];
  ASSERT_TRUE(w->send(packet(un, 6)));
  ASSERT_TRUE(w->read_id(0x1005, &p));
  SmartPtr<StormQueue> shard(core()->shard(11));
  shard->delegate(true, "sweep", [&] { shard->sweep(); });
  EXPECT_TRUE(log.contains("StormQueue|erase topic|" + names[1] + "|"));
  EXPECT_FALSE(log.contains("erase topic|" + names[0] + "|"));
  // The erased id is no longer valid; subscribing again gives a new one.
  auto again = subscribe(*w, {names[1]}, 8).ie_topics[0];
  EXPECT_NE(again, ids[1]);
  EXPECT_EQ(publish(*w, ids[1], 0, "x"), static_cast<int>(0x8101000E));
}

TEST_F(StormTest, SilentConnectionsAreClosedWithinNineSeconds) {
  // The broker counts the silence with its own tick from the moment it accepted, which is after
  // this moment (to the tick's step); the greeting's arrival may be much later on a busy machine.
  const vexo_test::Clock::time_point start = vexo_test::Clock::now() - vexo_test::tick_step();
  Wire w(port_);
  Packet p;
  ASSERT_TRUE(w.read(&p));
  EXPECT_TRUE(w.closed_by_peer(12000));
  const long took = vexo_test::ms_between(start, vexo_test::Clock::now());
  EXPECT_GE(took, 6000);
  EXPECT_LE(took, 9500);
}

// ---- lifecycle ----

class StormLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reactor_ = new qel::Reactor("storm");
    ASSERT_EQ(reactor_->start(false), 0);
    ASSERT_TRUE(vexo_test::waitFor([&] { return reactor_->isStart(); }));
    sched_ = new qel::Scheduler;
    ASSERT_EQ(sched_->active(2), 0);
  }
  void TearDown() override {
    reactor_->stop();
    sched_->stop();
  }
  // Stops the broker and waits until its shards have dropped their topics and timers, so that
  // nothing of it is left for the threads' end.
  void finish(SmartPtr<Storm>& storm) {
    storm->stop();
    for (int i = 0; i < 16; ++i) {
      SmartPtr<StormQueue> shard(storm->pimpl()->shard(i));
      shard->delegate(true, "drain", [] {});
    }
    reactor_->delegate(true, "drain", [] {});
    storm = nullptr;
  }
  static int open_fds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d && readdir(d)) ++n;
    if (d) closedir(d);
    return n;
  }
  SmartPtr<qel::Reactor> reactor_;
  SmartPtr<qel::Scheduler> sched_;
};

TEST_F(StormLifecycleTest, ListenReportsTheRealResultOffTheReactorAndStopIsRepeatable) {
  const uint16_t port = vexo_test::closedLoopbackPort();
  SmartPtr<Storm> a(new Storm(reactor_, sched_, 1, qel::Any(0), nullptr, nullptr));
  SmartPtr<Storm> b(new Storm(reactor_, sched_, 2, qel::Any(0), nullptr, nullptr));
  ASSERT_GE(a->listen("127.0.0.1", port), 0);
  EXPECT_LT(b->listen("127.0.0.1", port), 0);  // taken
  EXPECT_LT(b->listen("no-such-address", port), 0);
  const uint16_t free_port = vexo_test::closedLoopbackPort();
  EXPECT_GE(b->listen("127.0.0.1", free_port), 0);
  a->stop();
  a->stop();
  EXPECT_EQ(a->listen("127.0.0.1", port), static_cast<int>(0x8101000E));
  // The port is free again.
  EXPECT_GE(b->listen("127.0.0.1", port), 0);
  finish(a);
  finish(b);
  EXPECT_TRUE(all_released());
}

TEST_F(StormLifecycleTest, FiftyCyclesLeaveNoDescriptorBehind) {
  // One cycle first, so that lazily opened descriptors are counted in the baseline.
  {
    SmartPtr<Storm> s(new Storm(reactor_, sched_, 3, qel::Any(0), nullptr, nullptr));
    ASSERT_GE(s->listen("127.0.0.1", vexo_test::closedLoopbackPort()), 0);
    finish(s);
  }
  reactor_->delegate(true, "drain", [] {});
  const int before = open_fds();
  for (int i = 0; i < 50; ++i) {
    const uint16_t port = vexo_test::closedLoopbackPort();
    SmartPtr<Storm> s(new Storm(reactor_, sched_, 3, qel::Any(0), nullptr, nullptr));
    ASSERT_GE(s->listen("127.0.0.1", port), 0);
    Wire w(port);
    Packet p;
    ASSERT_TRUE(w.read(&p));
    finish(s);
    EXPECT_TRUE(w.closed_by_peer());
  }
  reactor_->delegate(true, "drain", [] {});
  EXPECT_TRUE(vexo_test::waitFor([&] { return open_fds() <= before; }));
  EXPECT_TRUE(all_released());
}

// ---- a stop on the scheduler's own workers ----

struct WorkerStopRow {
  const char* name;
  int workers;
  int brokers;  // each stopped by a program task of its own, all on the workers at once
};

void PrintTo(const WorkerStopRow& row, std::ostream* os) { *os << row.name; }

class StormStopOnWorkerTest : public ::testing::TestWithParam<WorkerStopRow> {};

// Every worker runs a program task that stops a broker, so no worker is free for the shards'
// cleanups but the stopping ones. Each broker has a registered client, whose identity is a topic
// on one of its shards.
TEST_P(StormStopOnWorkerTest, AStopFromAProgramTaskReturnsAndLeavesNothingQueued) {
  const WorkerStopRow row = GetParam();
  qlg_setlevel(3);
  SmartPtr<qel::Reactor> reactor(new qel::Reactor("storm"));
  ASSERT_EQ(reactor->start(false), 0);
  ASSERT_TRUE(vexo_test::waitFor([&] { return reactor->isStart(); }));
  SmartPtr<qel::Scheduler> sched(new qel::Scheduler);
  ASSERT_EQ(sched->active(row.workers), 0);
  struct Broker {
    SmartPtr<Storm> storm;
    uint16_t port = 0;
    std::unique_ptr<Wire> client;
    int64_t client_id = 0;
    // Seen by the stopping task when the stop returned.
    int queued_after = -1;  // tasks queued on the shards
    bool topic_after = true;  // the client's identity topic is still there
  };
  std::vector<Broker> brokers(static_cast<size_t>(row.brokers));
  for (Broker& b : brokers) {
    b.storm = new Storm(reactor, sched, kShardId, qel::Any(0), nullptr, nullptr);
    b.port = vexo_test::closedLoopbackPort();
    ASSERT_GE(b.storm->listen("127.0.0.1", b.port), 0);
    b.client = vexo_test::registered_wire(b.port, "client", &b.client_id);
    ASSERT_GT(b.client_id, 0);
  }
  vexo_test::Countdown running(row.brokers), stopped(row.brokers);
  for (Broker& b : brokers) {
    ASSERT_EQ(sched->perform(vexo_test::fn_task("program", [&] {
      running.done();
      running.wait();
      b.storm->stop();
      Storm::Pimpl* core = b.storm->pimpl().get();
      b.queued_after = 0;
      for (int i = 0; i < 16; ++i) b.queued_after += core->shard(i)->try_queue_length();
      b.topic_after =
          static_cast<bool>(core->shard(StormQueue::getQueueIdxFromTopic(b.client_id))->getTopicContext(b.client_id));
      stopped.done();
    })), 0);
  }
  const bool returned = stopped.wait(std::chrono::seconds(10));
  EXPECT_TRUE(returned) << stopped.left() << " stops did not return";
  // A stop that waits for a worker gives up once its scheduler has none.
  if (!returned) sched->stop();
  ASSERT_TRUE(stopped.wait());
  for (Broker& b : brokers) {
    EXPECT_EQ(b.queued_after, 0);
    EXPECT_FALSE(b.topic_after);
    EXPECT_TRUE(b.client->closed_by_peer());
    b.storm = nullptr;
  }
  EXPECT_TRUE(all_released());
  reactor->stop();
  sched->stop();
}

INSTANTIATE_TEST_SUITE_P(Rows, StormStopOnWorkerTest,
                         ::testing::Values(WorkerStopRow{"OneWorkerOneBroker", 1, 1},
                                           WorkerStopRow{"TwoWorkersTwoBrokers", 2, 2}),
                         [](const ::testing::TestParamInfo<WorkerStopRow>& info) { return info.param.name; });

}  // namespace

// ---- subscribers that do not read, identities that come and go ----

namespace {

TEST_F(StormTest, ASubscriberThatDoesNotReadIsClosedPastTheCapAndOthersGetEveryMessage) {
  vexo_test::LogCapture log;
  int64_t lazy = 0, reader = 0, pub = 0;
  auto l = connect("lazy-sub", &lazy);
  auto r = connect("reading-sub", &reader);
  auto p = connect("big-pub", &pub);
  const int64_t topic = subscribe(*l, {"firehose"}).ie_topics[0];
  ASSERT_EQ(subscribe(*r, {"firehose"}).ie_topics[0], topic);
  // A small cap keeps the test short; the rule is the same at the default.
  const size_t cap = 256 * 1024;
  reactor_->delegate(true, "cap", [&] {
    SmartPtr<qel::qdp::StormChild> child = core()->findWrapper(lazy)->getChild();
    ASSERT_TRUE(child);
    ASSERT_NE(child->transport(), nullptr);
    child->transport()->set_write_limit(cap);
  });
  char idtext[32];
  snprintf(idtext, sizeof idtext, "uniid:%llx(127.0.0.1:", static_cast<unsigned long long>(lazy));
  const std::string data(64 * 1024, 'd');
  qdp_storm::MSG_HEARTBEAT_REQ hb;
  hb.ie_clientid = lazy;
  // The reader only reads: it beats too, or a slow run outlasts the broker's silence limit.
  qdp_storm::MSG_HEARTBEAT_REQ reader_hb;
  reader_hb.ie_clientid = reader;
  int sent = 0;
  for (; sent < 1000 && !log.contains(std::string(idtext)); ++sent) {
    // The lazy subscriber keeps sending heartbeats and never reads.
    if (sent % 20 == 0) {
      ASSERT_TRUE(l->send(packet(hb, 0)));
      ASSERT_TRUE(r->send(packet(reader_hb, 0)));
    }
    ASSERT_GE(publish(*p, topic, pub, data), 1);
    Packet fwd;
    ASSERT_TRUE(r->read_id(0x1006, &fwd)) << sent;
    EXPECT_EQ(fwd.as<qdp_storm::MSG_PUBLISH_REQ>().ie_data.size(), data.size());
  }
  ASSERT_TRUE(vexo_test::waitFor([&] { return log.contains(std::string(idtext)); }));
  EXPECT_LT(sent, 1000);
  EXPECT_TRUE(log.contains(" bytes queued, closing"));
  // The lazy client's wrapper lost its connection; the reader still gets every message.
  ASSERT_TRUE(vexo_test::waitFor([&] {
    bool detached = false;
    reactor_->delegate(true, "find", [&] { detached = !core()->findWrapper(lazy)->getChild(); });
    return detached;
  }));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(publish(*p, topic, pub, data), 1);
    Packet fwd;
    ASSERT_TRUE(r->read_id(0x1006, &fwd));
  }
}

TEST_F(StormTest, SweptIdentitiesLeaveTheClientTable) {
  auto count = [&] {
    size_t n = 0;
    reactor_->delegate(true, "count", [&] { n = core()->clientCount(); });
    return n;
  };
  auto detached = [&](int64_t id) {
    bool gone = false;
    reactor_->delegate(true, "find", [&] {
      SmartPtr<qel::qdp::StormChildWrapper> w = core()->findWrapper(id);
      gone = !w || !w->getChild();
    });
    return gone;
  };
  auto sweep_and_prune = [&] {
    for (int i = 0; i < 16; ++i) {
      SmartPtr<StormQueue> shard(core()->shard(i));
      shard->delegate(true, "sweep", [&] { shard->sweep(); });
    }
    reactor_->delegate(true, "prune", [&] { core()->pruneClients(); });
    drain_shards();
    reactor_->delegate(true, "drain", [] {});
  };
  // One client stays connected throughout: its identity's topic is swept, yet it keeps its
  // wrapper and is served for as long as it is connected.
  int64_t stay = 0;
  auto s = connect("stays", &stay);
  const size_t base = count();
  for (int round = 0; round < 4; ++round) {
    std::vector<int64_t> ids;
    for (int i = 0; i < 30; ++i) {
      int64_t id = 0;
      auto w = connect("round" + std::to_string(round) + "-" + std::to_string(i), &id);
      ids.push_back(id);
    }
    EXPECT_EQ(count(), base + ids.size());
    for (int64_t id : ids) ASSERT_TRUE(vexo_test::waitFor([&] { return detached(id); }));
    sweep_and_prune();
    EXPECT_TRUE(vexo_test::waitFor([&] { return count() == base; })) << round << ": " << count();
  }
  EXPECT_EQ(subscribe(*s, {"still-served"}).ie_result, 0);
  // Once it goes, the next prune forgets it too.
  s->close();
  ASSERT_TRUE(vexo_test::waitFor([&] { return detached(stay); }));
  sweep_and_prune();
  EXPECT_TRUE(vexo_test::waitFor([&] { return count() == base - 1; }));
  // Registering again gives a fresh client id and a fresh wrapper.
  int64_t again = 0;
  auto a = connect("stays", &again);
  EXPECT_NE(again, stay);
  EXPECT_EQ(count(), base);
}

}  // namespace
