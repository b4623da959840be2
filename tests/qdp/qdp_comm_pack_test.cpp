// Tests of the qdp_comm record codecs: bytes of default, sparse and full records, multi-byte
// masks, nested records' independent masks, and every element-count limit with its level-1
// line on packing (measuring too, nothing written) and on decoding (later members untouched).
#include "qel/qdp_comm.h"

#include <gtest/gtest.h>

#include "qdp_record_support.h"
#include "support/log_capture.h"

using namespace qdp_comm;
using namespace qdp_test;

namespace {

// The code has its top bit set, so as an int it is negative and cannot be mistaken for a byte
// count returned by the codecs.
constexpr int kSyntax = static_cast<int>(0x81010006u);

std::vector<std::string> strings(size_t n) { return std::vector<std::string>(n, "s"); }

// Each expected string is a header, the presence mask and then the values of the members that are
// set; a record equal to its default shrinks to the single byte 88. check_record also decodes the
// string and packs the result again, so it has to hold in both directions.
TEST(QdpCommRecords, Bytes) {
  check_record(simpinfo_t(), "88");
  simpinfo_t si;
  si.dword0 = 1;
  si.dword1 = 2;
  si.dword2 = 3;
  si.word0 = -1;
  si.word1 = 4;
  si.word2 = -3;
  si.byte0 = 5;
  si.byte1 = 6;
  si.dword3 = 7;
  si.nick = {"n"};
  si.siteid = {"s"};
  check_record(si, "08f8000f" "0101" "0102" "0103" "f0" "40" "0205" "0105" "0106" "0107" "1601016e" "16010173");

  userextra_t ue;
  check_record(ue, "88");
  ue.str0 = {"a"};
  ue.str1 = {"b"};
  ue.word0 = 2;
  ue.long0 = -3;
  ue.image = {"i"};
  ue.ipaddr = {"p"};
  check_record(ue, "083f" "16010161" "16010162" "20" "0205" "16010169" "16010170");

  user_t user;
  check_record(user, "88");
  // Outer mask 02 is userextra alone; the nested mask 20 is bit 5, ipaddr, the sixth member.
  user.userextra.ipaddr = {"1"};
  check_record(user, "0802" "0820" "16010131");  // simpinfo default: bit 0 clear
  // byte1 is the eighth member of simpinfo_t, hence nested mask 80, and the outer mask grows from
  // 02 to 03.
  user.simpinfo.byte1 = 1;
  check_record(user, "0803" "08800101" "0820" "16010131");

  prop_t prop;
  check_record(prop, "88");
  prop.dword0 = 1;
  prop.propname = {"p"};
  prop.dword1 = 2;
  prop.dword2 = 3;
  prop.dword3 = 4;
  prop.ulong0 = 5;
  check_record(prop, "083f" "0101" "16010170" "0102" "0103" "0104" "0105");

  nameval_t nv;
  check_record(nv, "88");
  nv.names = {"a"};
  // Two elements give 16, the count 02, then 01 62 and 01 63, each element behind its own length.
  nv.values = {"b", "c"};
  check_record(nv, "0803" "16010161" "1602016201" "63");

  ua_basic_t ua;
  check_record(ua, "88");
  ua.randstr = {"r"};
  check_record(ua, "08f9000020" "16010172");  // bit 21: a four-byte mask
  // Bits 11 and 13 turn the middle mask byte into 28. Both values land before randstr because
  // values follow mask bit order, not the order of assignment here.
  ua.byte5 = 9;
  ua.long1 = -1;
  check_record(ua, "08f9002820" "0109" "f0" "16010172");

  notify_t nt;
  check_record(nt, "88");
  nt.cmd = {"c"};
  nt.long0 = 2;
  nt.items = {{"a", "b"}};
  check_record(nt, "0807" "16010163" "20" "1801" "03" "060161" "060162");
  EXPECT_EQ("88", pack_hex(notify_t::_empty));
  EXPECT_EQ("88", pack_hex(ua_basic_t::_empty));
}

struct LimitCase {
  const char* name;
  std::function<int(uint8_t*, int)> pack;
  const char* line;
};

// The closure holds its own copy of the record, and erasing the type lets one table run records of
// different structs.
template <class T>
std::function<int(uint8_t*, int)> packer(T record) {
  return [record](uint8_t* out, int room) { return qel::qdp::qds_pack(out, room, record, nullptr, true); };
}

TEST(QdpCommRecords, LimitsOnPacking) {
  simpinfo_t si;
  si.siteid = strings(5);
  simpinfo_t si_nick;
  si_nick.nick = strings(65);
  userextra_t ue;
  // Two members are over their limits here, but only str1, the earlier one, may be reported.
  ue.str1 = strings(255);
  ue.ipaddr = strings(65);
  userextra_t ue_image;
  ue_image.image = strings(255);
  userextra_t ue_str0;
  ue_str0.str0 = strings(255);
  prop_t prop;
  prop.propname = strings(65);
  ua_basic_t ua;  // sid comes before nick: only its line
  ua.sid = strings(33);
  ua.nick = strings(65);
  ua_basic_t ua_userid;
  ua_userid.userid = strings(65);
  ua_basic_t ua_tail;
  ua_tail.cell = strings(33);
  ua_tail.randstr = strings(255);
  ua_basic_t ua_sign;
  ua_sign.sign = strings(255);
  ua_basic_t ua_memo;
  ua_memo.memo = strings(255);
  ua_basic_t ua_rand;
  ua_rand.randstr = strings(255);
  ua_basic_t ua_image;
  ua_image.image = strings(300);
  notify_t nt;
  nt.cmd = strings(256);
  user_t user;
  user.userextra.ipaddr = strings(65);
  const LimitCase cases[] = {
      {"siteid", packer(si), "member siteid size 5 > 4\n"},
      {"simpinfo nick", packer(si_nick), "member nick size 65 > 64\n"},
      {"str1 before ipaddr", packer(ue), "member str1 size 255 > 254\n"},
      {"str0", packer(ue_str0), "member str0 size 255 > 254\n"},
      {"userextra image", packer(ue_image), "member image size 255 > 254\n"},
      {"propname", packer(prop), "member propname size 65 > 64\n"},
      {"sid before nick", packer(ua), "member sid size 33 > 32\n"},
      {"userid", packer(ua_userid), "member userid size 65 > 64\n"},
      {"cell before randstr", packer(ua_tail), "member cell size 33 > 32\n"},
      {"sign", packer(ua_sign), "member sign size 255 > 254\n"},
      {"memo", packer(ua_memo), "member memo size 255 > 254\n"},
      {"randstr", packer(ua_rand), "member randstr size 255 > 254\n"},
      {"ua image", packer(ua_image), "member image size 300 > 254\n"},
      {"cmd", packer(nt), "member cmd size 256 > 255\n"},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    vexo_test::LogCapture log;
    // The measuring call, without a buffer, has to apply the same limits as the writing call.
    EXPECT_EQ(kSyntax, c.pack(nullptr, 0));
    Bytes out(64, 0xEE);
    // 300 strings would not fit in 64 bytes either; getting the syntax code and an untouched
    // buffer shows that the counts are checked before output starts.
    EXPECT_EQ(kSyntax, c.pack(out.data(), 64));
    EXPECT_EQ(Bytes(64, 0xEE), out) << "nothing written";
    // One line from each of the two calls: packing stops at the first member over its limit.
    ASSERT_EQ(2u, log.lines().size());
    EXPECT_TRUE(has_line(log.lines(), "qds_pack", c.line)) << log.lines()[0];
  }
  // A nested record checks its own limits after the outer header went out.
  vexo_test::LogCapture log;
  Bytes out(64, 0xEE);
  EXPECT_EQ(kSyntax, qel::qdp::qds_pack(out.data(), 64, user, nullptr, true));
  EXPECT_TRUE(has_line(log.lines(), "qds_pack", "member ipaddr size 65 > 64\n"));
  // 08 02 is the outer header with only the userextra bit. The nested record fails before adding a
  // byte, so after an error the buffer may hold a partial packet that must not be sent.
  EXPECT_EQ(0x08, out[0]);
  EXPECT_EQ(0x02, out[1]);
  EXPECT_EQ(0xEE, out[2]);
  // Counts exactly at the limit (255, 32 and 254) are still accepted.
  notify_t ok;
  ok.cmd = strings(255);
  EXPECT_GT(qel::qdp::qds_pack(nullptr, 0, ok, nullptr, true), 0);
  ua_basic_t at_limits;
  at_limits.sid = strings(32);
  at_limits.randstr = strings(254);
  EXPECT_GT(qel::qdp::qds_pack(nullptr, 0, at_limits, nullptr, true), 0);
}

TEST(QdpCommRecords, LimitsOnDecoding) {
  // A userextra_t whose str1 has 300 elements, written without the limit.
  std::vector<std::string> str0 = {"a"}, str1 = strings(300), image = {"i"};
  int16_t word0 = 5;
  // The free function packs the members without a record's count limits, which is how 300 elements
  // get onto the wire; the first call only measures the size for the buffer.
  int need = qel::qdp::qds_pack_struct(nullptr, 0, nullptr, true, str0, str1, word0, image);
  ASSERT_GT(need, 0);
  Bytes wire(static_cast<size_t>(need));
  ASSERT_EQ(need, qel::qdp::qds_pack_struct(wire.data(), need, nullptr, true, str0, str1, word0, image));

  userextra_t ue;
  // These values differ from those on the wire, so a decoder that ran on past str1 would show up
  // below.
  ue.word0 = 7;
  ue.long0 = 8;
  ue.image = {"old"};
  ue.ipaddr = {"keep"};
  vexo_test::LogCapture log;
  EXPECT_EQ(kSyntax, qel::qdp::qds_unpack(ue, wire.data(), need, nullptr, true));
  EXPECT_TRUE(has_line(log.lines(), "qds_unpack", "member str1 size 300 > 254\n"));
  // A failed decode leaves the record partly updated: str0 is replaced and str1 already holds all
  // 300 elements, because its count is tested after it is stored.
  EXPECT_EQ(str0, ue.str0);
  EXPECT_EQ(300u, ue.str1.size());
  EXPECT_EQ(7, ue.word0);
  EXPECT_EQ(8, ue.long0);
  EXPECT_EQ(std::vector<std::string>{"old"}, ue.image);
  EXPECT_EQ(std::vector<std::string>{"keep"}, ue.ipaddr);
}

}  // namespace
