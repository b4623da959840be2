// Tests of the qdp_base record codecs: bytes of default, sparse and full records, decoding into a
// reused record, members of a newer writer, the ie_res limit with its log lines, narrowing on
// decode, struct-array counts, the member-less MSG_DISCONN_REQ, message ids and empty instances.
#include "qel/qdp_base.h"

#include <gtest/gtest.h>
#include <string.h>

#include "qdp_record_support.h"
#include "qel/qel_mbpool.h"
#include "support/log_capture.h"

using namespace qdp_base;
using namespace qdp_test;

namespace {

// Cast to int, both codes are negative, so they cannot be mistaken for the byte counts that
// packing and unpacking return on success.
constexpr int kShort = static_cast<int>(0x81010003u);
constexpr int kSyntax = static_cast<int>(0x81010006u);

// Makes a block that holds the text without its terminating zero. The counter is static so that it
// outlives the call while blocks are still in use.
qel::RefBlock block_of(const char* text) {
  static qel::ObjectCounter counter("qdp_base_pack_test");
  qel::RefBlock b = qel::BlockPool::acquire_dblock(16, counter);
  b.copy(text, strlen(text));
  return b;
}

// Gives all thirteen members a value other than the default, so that each bit of the member mask
// is set when the record is packed.
qvm_t full_qvm() {
  qvm_t v;
  v.vmtype = "t";
  v.vmname = "n";
  v.vmpath = "p";
  v.workdir = "w";
  v.vmguid = "g";
  v.vmaddr = "a";
  v.vmstatus = 2;
  v.vmport = 8080;
  v.stormport = 100;
  v.stormtopic = "s";
  v.stormaddr = "h";
  v.args = {"x", "yz"};
  v.env = {{"K", "V"}};
  return v;
}

TEST(QdpBaseRecords, QvmBytes) {
  check_record(qvm_t(), "88");
  // A default record is the single byte 88. Otherwise 08 is followed by a mask with one bit per
  // member in order, then the members that are set: vmname is bit 1 and vmport bit 7, so the mask
  // is 82. 65535 is written as f8 f80f, which is 2032 + 0xf80f.
  qvm_t sparse;
  sparse.vmname = "vm1";
  sparse.vmport = 65535;
  check_record(sparse, "0882" "0603766d31" "01f8f80f");
  check_record(full_qvm(),
               "08f8180f" "060174" "06016e" "060170" "060177" "060167" "060161" "0102" "01f817a0" "0164"
               "060173" "060168" "1602017802797a" "1801" "03" "06014b" "060156");
}

TEST(QdpBaseRecords, HostAndLogBytes) {
  check_record(qvm_host_t(), "88");
  qvm_host_t host;
  host.hosttopic = "T";
  host.stormport = 65535;
  host.word0 = 1;
  host.hostvalue = 262144;
  host.buildtime = 1700000000;
  // Inside an array a record has no 08 of its own: after 1801, one record, 0f is already its mask.
  // The -2 is zigzag coded as 03 behind its tag 02, while the 3 fits into the tag byte itself as
  // 30.
  qdp_container_t c;
  c.word0 = -2;
  c.word1 = 3;
  c.long0 = 300;
  c.payload = block_of("ab");
  host.containers = {c};
  check_record(host, "083f" "060154" "01f8f80f" "0101" "01f9000004" "01fa00f15365" "1801" "0f" "0203" "30" "01f13c"
                     "0700026162");

  check_record(logtext_t(), "88");
  logtext_t line;
  line.text = "hi";
  check_record(line, "0804" "06026869");
  line.time = 1000000;
  line.level = 3;
  line.source = "s";
  check_record(line, "080f" "01f940420f" "0103" "06026869" "060173");
}

TEST(QdpBaseRecords, SmallRecordBytes) {
  err_t err;
  check_record(err, "88");
  err.code = -5;
  err.text = "bad";
  check_record(err, "0803" "0209" "0603626164");

  qdp_addr_t addr;
  check_record(addr, "88");
  addr.byte0 = 1;
  addr.byte1 = 2;
  addr.word0 = 3;
  addr.str0 = "s";
  check_record(addr, "080f" "0101" "0102" "0103" "060173");

  nipair_t ni;
  ni.name = "n";
  ni.value = -7;
  check_record(ni, "0803" "06016e" "020d");
  nllpair_t nll;
  nll.value = int64_t{1} << 40;
  check_record(nll, "0802" "01fc000000000001");
  nspair_t ns;
  ns.value = "v";
  check_record(ns, "0802" "060176");
  qdp_container_t container;
  container.long0 = 5;
  check_record(container, "0804" "50");
}

TEST(QdpBaseRecords, MessageBytes) {
  MSG_NONE_REQ none;
  check_record(none, "88");
  // The second pair is empty but still counted, so it takes one byte, a mask of 00; leaving it out
  // would make the count of two wrong.
  none.items = {{"type", "heartbeat"}, {"", ""}};
  check_record(none, "0801" "1802" "03" "060474797065" "0609686561727462656174" "00");

  MSG_RPCCALL_REQ call;
  check_record(call, "88");
  // A proxy differing from the default only in byte1 is still sent.
  call.proxy.byte1 = 1;
  check_record(call, "0801" "0840" "0101");
  call.proxy.byte1 = 0;
  call.proxy.code = 77;
  call.proxy.vmname = "vm";
  call.method = "m";
  call.body = block_of("xyz");
  call.timeout = 5000;
  check_record(call, "080f" "0806" "014d" "0602766d" "06016d" "07000378797a" "01f80b98");

  MSG_RPCCALL_RES res;
  check_record(res, "88");
  res.result = -1;
  res.body = block_of("z");
  check_record(res, "0803" "f0" "0700017a");

  MSG_CONTAINER_REQ creq;
  check_record(creq, "88");
  creq.container.long0 = 5;
  check_record(creq, "0801" "080450");
  MSG_CONTAINER_RES cres;
  check_record(cres, "88");
  cres.result = 1;
  cres.ie_res.resize(1);
  check_record(cres, "0803" "10" "180100");
}

TEST(QdpBaseRecords, DisconnectHasNoBody) {
  MSG_DISCONN_REQ d;
  uint8_t out[4] = {0xEE};
  EXPECT_EQ(0, qel::qdp::qds_pack(nullptr, 0, d, nullptr, true));
  EXPECT_EQ(0, qel::qdp::qds_pack(out, 0, d, nullptr, true));
  EXPECT_EQ(0xEE, out[0]);
  EXPECT_EQ(0, qel::qdp::qds_unpack(d, nullptr, 0, nullptr, true));
  // The input is not looked at: the result is 0 bytes used, whatever they hold.
  EXPECT_EQ(0, unpack_hex(d, "ff0102"));
}

TEST(QdpBaseRecords, ReusedRecordResetsNumbersAndStringsOnly) {
  qvm_t v = full_qvm();
  // The 88 uses one byte, hence the result 1. Strings and numbers go back to their defaults, but
  // args and env keep their elements, so a caller that reuses a record has to clear vectors
  // itself.
  EXPECT_EQ(1, unpack_hex(v, "88"));
  EXPECT_TRUE(v.vmtype.empty() && v.vmname.empty() && v.stormaddr.empty());
  EXPECT_EQ(0u, v.vmstatus);
  EXPECT_EQ(0, v.vmport);
  EXPECT_EQ(0, v.stormport);
  EXPECT_EQ((std::vector<std::string>{"x", "yz"}), v.args);
  ASSERT_EQ(1u, v.env.size());
  EXPECT_EQ("K", v.env[0].name);

  MSG_RPCCALL_REQ call;
  call.proxy.vmname = "keep";
  call.method = "old";
  call.body = block_of("kept");
  call.timeout = 9;
  // Mask 02 carries the method alone. The absent timeout goes back to 0, while the absent nested
  // record and block keep their old contents.
  EXPECT_EQ(5, unpack_hex(call, "0802" "06016e"));
  EXPECT_EQ("n", call.method);
  EXPECT_EQ("keep", call.proxy.vmname);
  EXPECT_EQ(4u, call.body.length());
  EXPECT_EQ(0, call.timeout);

  // Elements of a vector of records already present are decoded over, not replaced.
  MSG_CONTAINER_RES res;
  res.result = 4;
  res.ie_res.resize(1);
  res.ie_res[0].word0 = 3;
  res.ie_res[0].payload = block_of("kept");
  // The element's mask 02 carries word1 = 2. The absent word0 falls from 3 to 0 and the payload
  // stays; the outer mask leaves out result, which is reset as well.
  EXPECT_EQ(6, unpack_hex(res, "0802" "1801" "02" "20"));
  EXPECT_EQ(0, res.result);
  ASSERT_EQ(1u, res.ie_res.size());
  EXPECT_EQ(0, res.ie_res[0].word0);
  EXPECT_EQ(2, res.ie_res[0].word1);
  EXPECT_EQ(4u, res.ie_res[0].payload.length());
}

TEST(QdpBaseRecords, MembersOfANewerWriterAreSkipped) {
  // Of the 13 bytes below 12 are used: mask 17 has bits 0, 1, 2 and 4, so after the two known
  // strings the 50 and the string "c" are skipped, and the last 00 is left unread.
  nspair_t p;
  // Bits 2 and 4 beyond the two known members: one value skipped per set bit.
  EXPECT_EQ(12, unpack_hex(p, "0817" "060161" "060162" "50" "06016300"));
  EXPECT_EQ("a", p.name);
  EXPECT_EQ("b", p.value);
  // An extra value that cannot be skipped fails with the skipper's error.
  EXPECT_EQ(kSyntax, unpack_hex(p, "0805" "060161" "0c05"));
  // Mask 05 promises a second value, but the bytes end after the first.
  EXPECT_EQ(kShort, unpack_hex(p, "0805" "060161"));
}

TEST(QdpBaseRecords, ContainerResultLimit) {
  LogLevel level(0);
  MSG_CONTAINER_RES res;
  res.ie_res.resize(2);
  {
    vexo_test::LogCapture log;
    // The limit is already checked when just the size is asked for, so a caller learns of it
    // before providing a buffer.
    EXPECT_EQ(kSyntax, qel::qdp::qds_pack(nullptr, 0, res, nullptr, true));
    EXPECT_TRUE(has_line(log.lines(), "qds_pack", "member ie_res size 2 > 1\n"));
    Bytes out(16, 0xEE);
    EXPECT_EQ(kSyntax, qel::qdp::qds_pack(out.data(), 16, res, nullptr, true));
    EXPECT_EQ(Bytes(16, 0xEE), out) << "nothing written";
    // One line comes from the size call and one from the writing call.
    EXPECT_EQ(2u, log.count("{qds_pack}\tmember ie_res size 2 > 1\n"));
  }
  {
    // Received: fails after the vector was decoded, which stays in the record.
    vexo_test::LogCapture log;
    MSG_CONTAINER_RES in;
    EXPECT_EQ(kSyntax, unpack_hex(in, "0803" "10" "18020000"));
    EXPECT_EQ(2u, in.ie_res.size());
    EXPECT_EQ(1, in.result);
    EXPECT_TRUE(has_line(log.lines(), "qds_unpack", "member ie_res size 2 > 1\n"));
  }
}

TEST(QdpBaseRecords, NarrowingOnDecode) {
  qvm_t v;
  // The high bits are dropped without an error: 70000 - 65536 = 4464 in the 16-bit port, and below
  // 300 - 256 = 44 in the level.
  EXPECT_EQ(7, unpack_hex(v, "0880" "01f9701101"));  // vmport receives 70000
  EXPECT_EQ(4464, v.vmport);
  logtext_t line;
  EXPECT_EQ(5, unpack_hex(line, "0802" "01f13c"));  // level receives 300
  EXPECT_EQ(44, line.level);
  err_t err;
  EXPECT_EQ(9, unpack_hex(err, "0801" "01fb00000000ff"));  // 0xFF00000000 cut to 32 bits
  EXPECT_EQ(0, err.code);
  EXPECT_EQ(8, unpack_hex(err, "0801" "01fa01000080"));
  EXPECT_EQ(static_cast<int32_t>(0x80000001u), err.code);
}

TEST(QdpBaseRecords, StructArrayCountAboveTheBytesLeft) {
  MSG_NONE_REQ none;
  none.items = {{"a", "b"}};
  // The count claims five records with one byte left. A record takes at least one byte, so this is
  // refused before the vector is resized.
  EXPECT_EQ(kShort, unpack_hex(none, "0801" "1805" "00"));
  EXPECT_EQ(1u, none.items.size()) << "nothing sized";
  // Here the count is 0x7fffffffffffffff in eight little-endian bytes; sizing the vector first
  // would ask for an impossible amount of memory.
  EXPECT_EQ(kShort, unpack_hex(none, "0801" "18fe" "ffffffffffffff7f" "00"));
}

TEST(QdpBaseRecords, IdsAndEmptyInstances) {
  EXPECT_EQ(0, MSG_NONE_REQ::MSGID);
  EXPECT_EQ(8, MSG_RPCCALL_REQ::MSGID);
  EXPECT_EQ(9, MSG_RPCCALL_RES::MSGID);
  // The shared empty instances must keep their default values; if one were written to, its bytes
  // would no longer be 88.
  EXPECT_EQ("88", pack_hex(qvm_t::_empty));
  EXPECT_EQ("88", pack_hex(MSG_RPCCALL_REQ::_empty));
  EXPECT_EQ("88", pack_hex(qvm_host_t::_empty));
  EXPECT_TRUE(qel::qdp::is_empty_member(qobject_proxy_t::_empty));
  qobject_proxy_t p;
  p.word0 = 1;
  EXPECT_FALSE(qel::qdp::is_empty_member(p));
  qdp_container_t c;
  EXPECT_TRUE(qel::qdp::is_empty_member(c));
  // The block has length 0, yet the member counts as set because a block is there.
  c.payload = block_of("");
  EXPECT_FALSE(qel::qdp::is_empty_member(c)) << "a block compares by identity";
}

}  // namespace
