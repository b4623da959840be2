// Tests of the Storm record codecs: bytes of default, sparse and full records, topic_data_t
// presence and equality, members of a newer writer, reused records and the message ids.
#include "qel/qdp_storm.h"

#include <gtest/gtest.h>

#include "qdp_record_support.h"

using namespace qdp_storm;
using namespace qdp_test;

namespace {

// A member that holds its default is left out, so a default record has nothing to list and shrinks
// to the single byte 88, whatever members its type has.
TEST(QdpStormRecords, DefaultsAreTheEmptyStruct) {
  EXPECT_EQ("88", pack_hex(topic_data_t()));
  EXPECT_EQ("88", pack_hex(MSG_REGIST_REQ()));
  EXPECT_EQ("88", pack_hex(MSG_REGIST_RES()));
  EXPECT_EQ("88", pack_hex(MSG_SUBSCRIB_REQ()));
  EXPECT_EQ("88", pack_hex(MSG_SUBSCRIB_RES()));
  EXPECT_EQ("88", pack_hex(MSG_UNSUBSCRIB_REQ()));
  EXPECT_EQ("88", pack_hex(MSG_UNSUBSCRIB_RES()));
  EXPECT_EQ("88", pack_hex(MSG_PUBLISH_REQ()));
  EXPECT_EQ("88", pack_hex(MSG_PUBLISH_RES()));
  EXPECT_EQ("88", pack_hex(MSG_SET_REQ()));
  EXPECT_EQ("88", pack_hex(MSG_SET_RES()));
  EXPECT_EQ("88", pack_hex(MSG_HEARTBEAT_REQ()));  // sent before registration
  EXPECT_EQ("88", pack_hex(MSG_HEARTBEAT_RES()));
  EXPECT_EQ("88", pack_hex(MSG_MULTIPUB_REQ()));
  EXPECT_EQ("88", pack_hex(MSG_PUBLISHTOPIC_REQ()));
  EXPECT_EQ("88", pack_hex(MSG_SERVICE_REQ()));
  EXPECT_EQ("88", pack_hex(MSG_SERVICE_RES()));
  // The shared static instances must encode like fresh ones, which fails if anything has written
  // to them.
  EXPECT_EQ("88", pack_hex(MSG_SET_REQ::_empty));
  EXPECT_EQ("88", pack_hex(topic_data_t::_empty));
}

// In the expected bytes, 08 opens a record and the next byte is a mask of the members present, bit
// 0 being the first; their values follow in bit order. For 0803 that is members 0 and 1. A string
// is 06, its length and its characters. Moving a member changes its bit and breaks peers that use
// the old order.
TEST(QdpStormRecords, FullAndSparseBytes) {
  MSG_REGIST_REQ reg;
  reg.ie_clientident = "c";
  reg.ie_token = "t";
  check_record(reg, "0803" "060163" "060174");
  MSG_REGIST_RES regres;
  regres.ie_result = 1;
  regres.ie_shardid = 2;
  regres.ie_clientid = 3;
  check_record(regres, "0807" "10" "20" "30");
  MSG_SUBSCRIB_REQ sub;
  sub.ie_names = {"a"};
  check_record(sub, "0801" "16010161");
  MSG_SUBSCRIB_RES subres;
  // Array elements have a fixed width of eight bytes, low byte first, so -2 becomes fe followed by
  // seven ff. The -5 below needs two bytes, 0209, whereas -1 fits in one, f0.
  subres.ie_topics = {1, -2};
  subres.ie_result = -5;
  check_record(subres, "0803" "076102" "0100000000000000" "feffffffffffffff" "0209");
  MSG_UNSUBSCRIB_REQ unsub;
  unsub.ie_topic = 1;
  check_record(unsub, "0801" "10");
  MSG_UNSUBSCRIB_RES unsubres;
  unsubres.ie_topic = 3;
  check_record(unsubres, "0801" "30");  // result 0 is not sent
  MSG_PUBLISH_REQ pub;
  pub.ie_topic = 7;
  pub.ie_publisher = 9;
  pub.ie_flag = 1;
  pub.ie_data = {'a', 'b'};
  check_record(pub, "080f" "70" "90" "10" "0700026162");
  pub.ie_data.clear();  // an empty payload is absent
  check_record(pub, "0807" "70" "90" "10");
  MSG_PUBLISH_RES pubres;
  pubres.ie_topic = 1;
  pubres.ie_result = -1;
  check_record(pubres, "0803" "10" "f0");
  // Only bit 1 is set in 0802: the first member is left at its default and is absent, yet the
  // result keeps its own bit.
  MSG_SET_RES setres;
  setres.ie_result = 2;
  check_record(setres, "0802" "20");
  MSG_HEARTBEAT_REQ hb;
  hb.ie_clientid = 0x1234;
  check_record(hb, "0801" "01f80a44");
  MSG_HEARTBEAT_RES hbres;
  hbres.ie_value = 7;
  check_record(hbres, "0802" "70");
  MSG_MULTIPUB_REQ multi;
  multi.ie_topics = {5};
  multi.ie_publisher = 6;
  multi.ie_data = {9};
  check_record(multi, "0807" "076101" "0500000000000000" "60" "07000109");
  MSG_PUBLISHTOPIC_REQ named;
  named.ie_name = "n";
  named.ie_publisher = 2;
  named.ie_flag = 3;
  named.ie_data = {4};
  check_record(named, "080f" "06016e" "20" "30" "07000104");
  MSG_SERVICE_REQ service;
  service.ie_name = "a";
  service.ie_value = 1;
  check_record(service, "0803" "060161" "10");
  MSG_SERVICE_RES serviceres;
  // A small number sits in the high nibble of a single byte, as 1 does in 10; 300 does not fit
  // there and takes three bytes.
  serviceres.ie_value = 300;
  check_record(serviceres, "0801" "01f13c");
}

TEST(QdpStormRecords, SetRequestCarriesTheValueOnlyWhenNotEmpty) {
  MSG_SET_REQ set;
  set.ie_topic = 0x1234;
  set.ie_name = "n";
  check_record(set, "0803" "01f80a44" "06016e");
  // One non-default member is enough to send the nested record. It has a mask of its own: 0804
  // says that only bit 2, the owner, is present, and 50 is the value 5. The outer mask grows from
  // 03 to 07.
  set.ie_value.ie_owner = 5;
  check_record(set, "0807" "01f80a44" "06016e" "080450");
  set.ie_value.ie_version = -1;
  set.ie_value.ie_tick = 2;
  set.ie_value.ie_owner = 3;
  set.ie_value.ie_extra = 4;
  set.ie_value.ie_data = {1, 2};
  check_record(set, "0807" "01f80a44" "06016e" "081f" "f0" "20" "30" "40" "0700020102");

  // Equality has to look at the payload and at the other members too: after the payloads match, a
  // differing ie_extra alone makes the two unequal.
  topic_data_t a, b;
  a.ie_data = {1};
  EXPECT_NE(a, b);
  b.ie_data = {1};
  EXPECT_EQ(a, b);
  b.ie_extra = 1;
  EXPECT_NE(a, b);
}

TEST(QdpStormRecords, DecodingSkipsNewerMembersAndResetsAbsentOnes) {
  MSG_UNSUBSCRIB_RES res;
  // A leftover value makes the reset visible, since a fresh record would hold 0 anyway.
  res.ie_result = 9;
  // The return value is the number of bytes consumed: 08, the mask 01 and the value 30 make 3.
  EXPECT_EQ(3, unpack_hex(res, "0801" "30"));
  EXPECT_EQ(3, res.ie_topic);
  EXPECT_EQ(0, res.ie_result);
  // Bits 2 and 5 beyond the last member.
  EXPECT_EQ(7, unpack_hex(res, "0825" "30" "060161" "f0"));
  EXPECT_EQ(3, res.ie_topic);

  // Reusing a record treats its members differently. Mask 01 brings only the topic, so the plain
  // string is cleared while the nested value stays as it was; after such a decode, the owner 8 did
  // not come from the packet.
  MSG_SET_REQ set;
  set.ie_name = "old";
  set.ie_value.ie_owner = 8;
  EXPECT_EQ(3, unpack_hex(set, "0801" "10"));
  EXPECT_TRUE(set.ie_name.empty());
  EXPECT_EQ(8, set.ie_value.ie_owner) << "an absent nested record keeps its value";

  MSG_PUBLISH_REQ pub;
  EXPECT_EQ(3, unpack_hex(pub, "0801" "70"));
  EXPECT_TRUE(pub.ie_data.empty());
}

// These ids travel in packet headers, so changing one cuts off existing peers. Each reply listed
// here has its request's id plus one, as with 0x100E and 0x100F.
TEST(QdpStormRecords, MessageIds) {
  EXPECT_EQ(0x1000, MSG_REGIST_REQ::MSGID);
  EXPECT_EQ(0x1001, MSG_REGIST_RES::MSGID);
  EXPECT_EQ(0x1002, MSG_SUBSCRIB_REQ::MSGID);
  EXPECT_EQ(0x1003, MSG_SUBSCRIB_RES::MSGID);
  EXPECT_EQ(0x1004, MSG_UNSUBSCRIB_REQ::MSGID);
  EXPECT_EQ(0x1005, MSG_UNSUBSCRIB_RES::MSGID);
  EXPECT_EQ(0x1006, MSG_PUBLISH_REQ::MSGID);
  EXPECT_EQ(0x1007, MSG_PUBLISH_RES::MSGID);
  EXPECT_EQ(0x1008, MSG_SET_REQ::MSGID);
  EXPECT_EQ(0x1009, MSG_SET_RES::MSGID);
  EXPECT_EQ(0x100A, MSG_HEARTBEAT_REQ::MSGID);
  EXPECT_EQ(0x100B, MSG_HEARTBEAT_RES::MSGID);
  EXPECT_EQ(0x100E, MSG_MULTIPUB_REQ::MSGID);
  EXPECT_EQ(0x1010, MSG_PUBLISHTOPIC_REQ::MSGID);
  // These two replies have an id constant instead of a record type of their own here; the broker
  // tests decode the first body as an err_t and the second as a MSG_PUBLISH_RES.
  EXPECT_EQ(0x100F, MSG_MULTIPUB_RES_ID);
  EXPECT_EQ(0x1011, MSG_PUBLISHTOPIC_RES_ID);
}

}  // namespace
