// Tests of the qdp packet head (bytes on the wire, cuts, the failed-response marker, kinds and
// short input), the in-place patches, the expansion of compressed packets and the older
// length-prefixed coding.
#include "qel/qdp_schema.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "qel/qdp_stream.h"
#include "qel/qel_counter.h"
#include "qel/qel_log.h"
#include "qel/qel_mbpool.h"
#include "support/log_capture.h"

namespace {

using qel::RefBlock;
using qel::qdp::qdp_head;
using Bytes = std::vector<uint8_t>;

// These codes have the top bit set, so the casts make them negative ints, distinct from the sizes
// and the 0 returned on success.
constexpr int kShort = static_cast<int>(0x81010003u);
constexpr int kCorrupted = static_cast<int>(0x81010005u);
constexpr int kSyntax = static_cast<int>(0x81010006u);
constexpr int kCompress = static_cast<int>(0x81010007u);
constexpr int kNoMem = static_cast<int>(0x81010001u);

// bz2.compress(b"qds " * 300, 9): what qel_compress method 1 makes of that body.
const char kBodyText[] = "qds ";
// The stream is 51 bytes long. With the four-byte original length in front, a compressed body is
// 55 bytes, or 0x37, the length used in the packets below.
const char kBz2Hex[] =
    "425a68393141592653598a56a00d0001c19180400004002800200030cd340a547a62918a47ca46291c2ee48a70a12114ad401a";

// Reads two digits at a time and drops an odd last digit; std::stoi throws if a pair does not
// begin with a hex digit.
Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// 300 copies of four characters make 1200 bytes, 0x4b0 in the announced length of the packets
// below.
std::string body_1200() {
  std::string s;
  for (int i = 0; i < 300; ++i) s += kBodyText;
  return s;
}

// A function-local static is built on first use and lives until the program exits, so every block
// made here is counted by the same object.
qel::ObjectCounter& test_counter() {
  static qel::ObjectCounter counter("qdp_schema_test");
  return counter;
}

// A block of exactly head room plus the given bytes (the pool's heap blocks are exact, so a read
// past the data is a read past the allocation).
RefBlock block_of(const Bytes& bytes, size_t headroom) {
  RefBlock b = qel::BlockPool::acquire_dblock(headroom + bytes.size(), test_counter());
  // The head room has to be reserved before the copy, so that the data starts behind it and
  // prespace() reports it.
  if (headroom) b.preserv(headroom);
  if (!bytes.empty()) b.copy(bytes.data(), bytes.size());
  return b;
}

// Copies only the readable bytes; the head room in front of rd_ptr() is left out.
Bytes bytes_of(const RefBlock& b) { return Bytes(b.rd_ptr(), b.rd_ptr() + b.length()); }

// Reads how many objects the monitor has counted as created under this name, or 0 when there is no
// such row yet. Comparing two readings shows whether a call acquired a block.
uint32_t created(const char* name) {
  std::vector<qel::ObjectMonitor::object_stat> rows;
  qel::Singleton<qel::ObjectMonitor, qel::MutexNull>::instance()->get_objects(name, rows);
  return rows.empty() ? 0 : rows[0].created;
}

// Restores the previous level when the scope ends, also when a failed ASSERT returns from the test
// early.
class LogLevel {
 public:
  explicit LogLevel(unsigned level) : saved_(qlg_getlevel()) { qlg_setlevel(level); }
  ~LogLevel() { qlg_setlevel(saved_); }

 private:
  unsigned saved_;
};

// A compressed packet as qdp_serialize_dblock builds it from the 1200-byte body.
RefBlock compressed_packet(size_t headroom) {
  std::string body = body_1200();
  // Ten zero bytes keep the place of the head, which qdp_serialize_dblock fills in.
  Bytes raw(10, 0);
  raw.insert(raw.end(), body.begin(), body.end());
  RefBlock packet = block_of(raw, headroom);
  // The result is the 10-byte head, the 4-byte original length and the 51-byte stream; 0x77 and 5
  // come back as msgmid and msgseq when the head is parsed. This is an EXPECT because an ASSERT
  // may only be used in a function returning void.
  EXPECT_EQ(10 + 4 + 51, qel::qdp::qdp_serialize_dblock(packet, 0x77, 5, QEL_COMPRESS_BZIP2,
                                                        static_cast<uint32_t>(body.size()), static_cast<int>(headroom), 0));
  return packet;
}

// ---- head ----

struct HeadCase {
  const char* name;
  uint8_t flags;
  uint16_t msgmid;
  int32_t length;
  uint32_t msgseq;
  const char* wire;
  // The values read back are listed apart from those written, since the wire keeps only 28 bits of
  // the length and 20 bits of the sequence.
  int32_t length_back;
  uint32_t msgseq_back;
};

// After 'Q', the flags and the two-byte msgmid comes a big-endian word whose top four bits are
// sequence bits 16 to 19 and whose other 28 are the length; the low 16 sequence bits follow. In
// the plain case, length 0x1000345 and sequence 0x10067 give 11000345 and 0067. A length field of
// all ones reads back as -1.
TEST(QdpHead, PacksAndParsesTheWireForm) {
  const HeadCase cases[] = {
      {"plain", 0x00, 0x12, (1 << 24) + 0x345, (1 << 16) + 0x67, "5100001211000345" "0067", (1 << 24) + 0x345,
       (1 << 16) + 0x67},
      {"method and revision bits", 0x21, 0xABCD, 7, 1, "5121abcd00000007" "0001", 7, 1},
      {"sequence cut to 20 bits", 0x00, 1, 0, 0x1ABCDE, "51000001a0000000" "bcde", 0, 0xABCDE},
      {"length cut to 28 bits", 0x01, 1, 0x12345678, 0, "5101000102345678" "0000", 0x2345678, 0},
      {"failed-response marker", 0x00, 2, -1, 0xFFFFF, "51000002ffffffff" "ffff", -1, 0xFFFFF},
      {"16 MiB - 1 is a length", 0x00, 2, 0xFFFFFF, 0, "5100000200ffffff" "0000", 0xFFFFFF, 0},
  };
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.name);
    qdp_head head;
    head.kind = 'X';  // every writer puts 'Q'
    head.flags = c.flags;
    head.msgmid = c.msgmid;
    head.length = c.length;
    head.msgseq = c.msgseq;
    uint8_t out[10];
    ASSERT_EQ(10, qel::qdp::qdp_pack(head, out, 10, 0));
    EXPECT_EQ(from_hex(c.wire), Bytes(out, out + 10));
    qdp_head back;
    ASSERT_EQ(10, qel::qdp::qdp_unpack(back, out, 10, 0));
    EXPECT_EQ('Q', back.kind);
    EXPECT_EQ(c.flags, back.flags);
    EXPECT_EQ(c.msgmid, back.msgmid);
    EXPECT_EQ(c.length_back, back.length);
    EXPECT_EQ(c.msgseq_back, back.msgseq);
  }
}

TEST(QdpHead, AccessorsSplitTheFlags) {
  qdp_head head;
  EXPECT_EQ(0, head.kind);
  EXPECT_EQ(0, head.length);
  head.flags = 0x21;
  EXPECT_EQ(1, head.zip());
  EXPECT_EQ(2, head.rev());
  // 0x06 & 3 is 2, so the flags go from 0x21 to 0x22 and the revision bits stay.
  head.set_zip(0x06);  // only the low two bits count
  EXPECT_EQ(0x22, head.flags);
  EXPECT_EQ(10, head.len());
  EXPECT_EQ(10, qel::qdp::qdp_headlen(3));
}

TEST(QdpHead, ParsingChecksLengthAndKind) {
  Bytes head = from_hex("51000012110003450067");
  qdp_head h;
  EXPECT_EQ(kShort, qel::qdp::qdp_unpack(h, head.data(), 9, 0));
  EXPECT_EQ(kShort, qel::qdp::qdp_unpack(h, head.data(), 0, 0));
  // Three kinds are accepted when parsing, although packing writes only 'Q'; the match is
  // case-sensitive, as 'q' below is refused.
  for (char kind : {'Q', 'B', 'J'}) {
    head[0] = static_cast<uint8_t>(kind);
    qdp_head ok;
    EXPECT_EQ(10, qel::qdp::qdp_unpack(ok, head.data(), 10, 0)) << kind;
    EXPECT_EQ(kind, ok.kind);
    EXPECT_EQ(0x12, ok.msgmid);
  }
  for (char kind : {'G', 'q', '\0'}) {
    head[0] = static_cast<uint8_t>(kind);
    qdp_head bad;
    EXPECT_EQ(kCorrupted, qel::qdp::qdp_unpack(bad, head.data(), 10, 0));
    EXPECT_EQ(kind, bad.kind);  // stored before the test, nothing else filled
    EXPECT_EQ(0, bad.msgmid);
  }
  uint8_t out[10];
  EXPECT_EQ(kShort, qel::qdp::qdp_pack(qdp_head(), out, 9, 0));
}

// The sequence shares a word with the length, so a patch has to merge bits: for 0x54321 the word
// 1a000345 becomes 5a000345, with length bits a000345 kept, and abcd becomes 4321. The trailing
// eeee must survive.
TEST(QdpHead, PatchesRewriteOnlyTheirBitsAndRefuseShortPackets) {
  Bytes packet = from_hex("5121000c1a000345abcd" "eeee");
  qdp_head seq;
  seq.msgseq = 0x54321;
  EXPECT_EQ(0, qel::qdp::qdp_reset_seq(seq, packet.data(), 12, 0));
  EXPECT_EQ(from_hex("5121000c5a0003454321" "eeee"), packet);
  EXPECT_EQ(0, qel::qdp::qdp_reset_zip(0, packet.data(), 12, 0));
  EXPECT_EQ(0x20, packet[1]);
  // 5 & 3 is 1. Two bytes are enough here because the flags are the second byte.
  EXPECT_EQ(0, qel::qdp::qdp_reset_zip(5, packet.data(), 2, 0));  // low two bits of the method
  EXPECT_EQ(0x21, packet[1]);

  // Shorter than the bytes rewritten: refused, nothing written.
  Bytes before = packet;
  // The sequence patch reaches byte 10 and the method patch byte 2, so 9 bytes and 1 byte are each
  // one short.
  EXPECT_EQ(kShort, qel::qdp::qdp_reset_seq(seq, packet.data(), 9, 0));
  EXPECT_EQ(kShort, qel::qdp::qdp_reset_zip(0, packet.data(), 1, 0));
  EXPECT_EQ(before, packet);
}

// ---- qdp_unzip ----

TEST(QdpUnzip, ExpandsACompressedPacketKeepingHeadRoomAndCompressedLength) {
  RefBlock packet = compressed_packet(32);
  qdp_head head;
  ASSERT_EQ(10, qel::qdp::qdp_unpack(head, packet.rd_ptr(), static_cast<int>(packet.length()), 0));
  ASSERT_EQ(1, head.zip());
  RefBlock out;
  ASSERT_EQ(0, qel::qdp::qdp_unzip(out, packet, head));
  EXPECT_EQ(32u, out.prespace());
  Bytes got = bytes_of(out);
  // 10 bytes of head plus 1200 of body; the four-byte original length is not carried over.
  ASSERT_EQ(1210u, got.size());
  std::string body = body_1200();
  EXPECT_EQ(Bytes(body.begin(), body.end()), Bytes(got.begin() + 10, got.end()));
  qdp_head plain;
  ASSERT_EQ(10, qel::qdp::qdp_unpack(plain, got.data(), 10, 0));
  EXPECT_EQ(0, plain.zip());       // method cleared in the copy
  // 55 is 4 + 51. After expansion the size of the body has to be taken from the block, not from
  // this field.
  EXPECT_EQ(55, plain.length);     // but still the compressed body's length
  EXPECT_EQ(0x77, plain.msgmid);
  EXPECT_EQ(5u, plain.msgseq);
}

TEST(QdpUnzip, MayWriteIntoItsOwnInput) {
  RefBlock packet = compressed_packet(0);
  qdp_head head;
  ASSERT_EQ(10, qel::qdp::qdp_unpack(head, packet.rd_ptr(), 10, 0));
  // Input and output are the same handle, so the compressed bytes must stay readable until
  // expansion is done; replacing the output any earlier would destroy the source.
  ASSERT_EQ(0, qel::qdp::qdp_unzip(packet, packet, head));
  EXPECT_EQ(1210u, packet.length());
  // Byte 10 held the first byte of the original length and is now the first byte of the body.
  EXPECT_EQ('q', packet.rd_ptr()[10]);
}

// With method 0 there is no original length to strip, so all 13 bytes come through unchanged, with
// the 16 bytes of head room.
TEST(QdpUnzip, CopiesAPlainPacketWithItsHeadRoom) {
  Bytes raw = from_hex("51000001000000030000" "414243");
  RefBlock in = block_of(raw, 16);
  qdp_head head;
  ASSERT_EQ(10, qel::qdp::qdp_unpack(head, raw.data(), 13, 0));
  RefBlock out;
  ASSERT_EQ(0, qel::qdp::qdp_unzip(out, in, head));
  EXPECT_EQ(raw, bytes_of(out));
  EXPECT_EQ(16u, out.prespace());
  EXPECT_NE(out, in);  // a copy, not a share
}

struct UnzipRefusal {
  const char* name;
  std::string packet_hex;  // head + body
  int expected;
  const char* log_text;    // "" when none is checked
};

// The first packet has 13 bytes, one less than head plus original length. 0x20000001 is 536870913,
// one more than 512 MiB, and 0x4b1 announces 1201 bytes where the stream yields 1200. Methods 2
// and 3 end in a logged assertion and -1 instead of a status code.
TEST(QdpUnzip, RefusesBadPackets) {
  Bytes bz2 = from_hex(kBz2Hex);
  std::string bz2_hex = kBz2Hex;
  std::string corrupt_hex = bz2_hex;
  // Hex digits 40 to 47 are bytes 20 to 23 of the stream; overwriting them in place keeps its
  // size, so the length 0x37 in the head still fits.
  corrupt_hex.replace(40, 8, "00000000");
  const UnzipRefusal cases[] = {
      {"shorter than 14 bytes", "51010001000000030000" "000004", kCorrupted, "inlen:13 headlen:10"},
      {"more than 512 MiB announced", "51010001000000370000" "20000001" + bz2_hex, kCorrupted,
       "orignal:536870913 headlen:10 > 512m, dropped"},
      {"expands to another length", "51010001000000370000" "000004b1" + bz2_hex, kSyntax, "destlen:1200 orginal:1201"},
      {"bzip2 error", "51010001000000370000" "000004b0" + corrupt_hex, kCompress, "bzip|"},
      {"method 2", "51020001000000000000", -1, "assertion failed for 'false'"},
      {"method 3", "51030001000000000000", -1, "assertion failed for 'false'"},
  };
  LogLevel level(0);
  for (const UnzipRefusal& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes raw = from_hex(c.packet_hex);
    RefBlock in = block_of(raw, 0);
    qdp_head head;
    ASSERT_EQ(10, qel::qdp::qdp_unpack(head, raw.data(), static_cast<int>(raw.size()), 0));
    // Capturing starts after the head is parsed, so only lines logged from here on can satisfy the
    // check.
    vexo_test::LogCapture log;
    RefBlock out;
    EXPECT_EQ(c.expected, qel::qdp::qdp_unzip(out, in, head));
    EXPECT_TRUE(log.contains(c.log_text));
  }
}

TEST(QdpUnzip, RefusesTooLargeAnnouncementBeforeAllocating) {
  RefBlock good = compressed_packet(0);
  qdp_head head;
  ASSERT_EQ(10, qel::qdp::qdp_unpack(head, good.rd_ptr(), 10, 0));
  RefBlock out;
  // One successful run is needed first, otherwise created() could read 0 for a missing row and the
  // comparison below would prove nothing.
  ASSERT_EQ(0, qel::qdp::qdp_unzip(out, good, head));  // the allocation site now exists
  uint32_t before = created("qdp_unzip");
  ASSERT_GT(before, 0u);

  Bytes raw = bytes_of(good);
  // Bytes 10 to 13 are the big-endian original length, now 0x20000001; the head parsed from the
  // good packet still applies.
  raw[10] = 0x20;
  raw[11] = 0x00;
  raw[12] = 0x00;
  raw[13] = 0x01;
  RefBlock big = block_of(raw, 0);
  // A second handle to the same block, to check that a refused call leaves the output as it was.
  RefBlock untouched = out;
  EXPECT_EQ(kCorrupted, qel::qdp::qdp_unzip(out, big, head));
  // An unchanged count means the announced size was rejected before a block of that size was
  // requested.
  EXPECT_EQ(before, created("qdp_unzip"));
  EXPECT_EQ(untouched, out);
}

// All 28 length bits are set, which parses as -1. The block ends with the head, so looking for an
// original length would read past the allocation.
TEST(QdpUnzip, RefusesTheFailedResponseMarkerWithoutReading) {
  Bytes raw = from_hex("510100010fffffff0000");
  qdp_head head;
  ASSERT_EQ(10, qel::qdp::qdp_unpack(head, raw.data(), 10, 0));
  ASSERT_EQ(-1, head.length);
  RefBlock in = block_of(raw, 0);
  RefBlock out;
  // This may be 0 when the test runs alone; only the equality with the later reading matters.
  uint32_t before = created("qdp_unzip");
  EXPECT_EQ(kCorrupted, qel::qdp::qdp_unzip(out, in, head));
  EXPECT_EQ(0u, out.capacity());
  EXPECT_EQ(before, created("qdp_unzip"));
  head.set_zip(0);  // also for a plain one
  EXPECT_EQ(kCorrupted, qel::qdp::qdp_unzip(out, in, head));
  EXPECT_EQ(0u, out.capacity());
}

// ---- legacy coding ----

struct LenCase {
  int length;
  const char* wire;
};

// Lengths up to 254 take one byte; from 255 on, ff is followed by four big-endian bytes, so 300
// becomes ff 0000012c.
TEST(LegacyCoding, LengthPrefixForms) {
  const LenCase cases[] = {{0, "00"}, {254, "fe"}, {255, "ff000000ff"}, {300, "ff0000012c"},
                           {0x7FFFFFFF, "ff7fffffff"}};
  for (const LenCase& c : cases) {
    SCOPED_TRACE(c.length);
    uint8_t out[5];
    Bytes wire = from_hex(c.wire);
    ASSERT_EQ(static_cast<int>(wire.size()), qel::qdp::set_array_len(out, 5, c.length));
    EXPECT_EQ(wire, Bytes(out, out + wire.size()));
    int back = -1;
    EXPECT_EQ(static_cast<int>(wire.size()), qel::qdp::get_array_len(&back, wire.data(), static_cast<int>(wire.size())));
    EXPECT_EQ(c.length, back);
    // one byte too little room
    EXPECT_EQ(kShort, qel::qdp::set_array_len(out, static_cast<int>(wire.size()) - 1, c.length));
  }
  uint8_t out[5];
  EXPECT_EQ(kSyntax, qel::qdp::set_array_len(out, 5, -1));
  Bytes short_long = from_hex("ff0000");
  int len = 0;
  EXPECT_EQ(kShort, qel::qdp::get_array_len(&len, short_long.data(), 3));
  EXPECT_EQ(kShort, qel::qdp::get_array_len(&len, short_long.data(), 0));
  EXPECT_EQ(kSyntax, qel::qdp::get_array_len(nullptr, short_long.data(), 3));
  // Writing refuses a negative length, but reading returns one as an ordinary result of five
  // bytes. Callers have to test the sign themselves, as the string decoder does in the next test.
  Bytes negative = from_hex("fffffffffe");
  EXPECT_EQ(5, qel::qdp::get_array_len(&len, negative.data(), 5));
  EXPECT_EQ(-2, len);

  // One prefix byte plus 254 makes 255, while 255 needs the five-byte prefix and makes 260.
  // calc_pack_string_len counts the characters alone; qdp_total_length adds the prefix.
  EXPECT_EQ(1ul, qel::qdp::qdp_dynarr_length(0));
  EXPECT_EQ(255ul, qel::qdp::qdp_dynarr_length(254));
  EXPECT_EQ(260ul, qel::qdp::qdp_dynarr_length(255));
  EXPECT_EQ(3ul, qel::qdp::calc_pack_string_len("abc", 0));
  EXPECT_EQ(4ul, qel::qdp::qdp_total_length("abc", 0));
}

TEST(LegacyCoding, Strings) {
  uint8_t out[16];
  memset(out, 0xEE, sizeof(out));
  EXPECT_EQ(4, qel::qdp::qdp_pack(std::string("abc"), out, 16, 0));
  EXPECT_EQ(from_hex("03616263"), Bytes(out, out + 4));
  // With a nonzero fixed count the characters go out bare, with no length prefix.
  EXPECT_EQ(3, qel::qdp::pack_builtin_string(out, 16, "xyz", 3, 3, 0));
  EXPECT_EQ(from_hex("78797a"), Bytes(out, out + 3));
  // Asking for four characters of a three-character string is a syntax error, not padding.
  EXPECT_EQ(kSyntax, qel::qdp::pack_builtin_string(out, 16, std::string("abc"), 4, 0));
  EXPECT_EQ(1, qel::qdp::pack_builtin_string(out, 16, "", 0, 0, 0));  // prefix 0 only
  EXPECT_EQ(0x00, out[0]);
  EXPECT_EQ(kShort, qel::qdp::qdp_pack(std::string("abc"), out, 3, 0));
  EXPECT_EQ(kShort, qel::qdp::pack_builtin_string(out, 2, "abc", 3, 3, 0));

  std::string s = "kept";
  // The prefix announces 5 characters but 2 follow: reported as corrupted, not as short input.
  Bytes truncated = from_hex("056162");
  EXPECT_EQ(kCorrupted, qel::qdp::qdp_unpack(s, truncated.data(), 3, 0));
  Bytes empty = from_hex("00");
  // An empty string consumes its prefix but leaves the target alone, so a caller that reuses a
  // string must clear it first.
  EXPECT_EQ(1, qel::qdp::qdp_unpack(s, empty.data(), 1, 0));
  EXPECT_EQ("kept", s);
  Bytes abc = from_hex("03616263");
  EXPECT_EQ(4, qel::qdp::qdp_unpack(s, abc.data(), 4, 0));
  EXPECT_EQ("abc", s);
  // Starts behind the prefix and takes exactly two characters; a fixed count of 5 from four bytes
  // is refused below.
  EXPECT_EQ(2, qel::qdp::unpack_builtin_string(s, abc.data() + 1, 3, 2, 0));
  EXPECT_EQ("ab", s);
  EXPECT_EQ(kCorrupted, qel::qdp::unpack_builtin_string(s, abc.data(), 4, 5, 0));
  // The long form carrying -1: the sign is checked before the value is used as a size.
  Bytes negative = from_hex("ffffffffff");
  EXPECT_EQ(kCorrupted, qel::qdp::qdp_unpack(s, negative.data(), 5, 0));
}

TEST(LegacyCoding, Int32BigEndian) {
  uint8_t out[4];
  // A null buffer with no room only measures, as in the record codecs.
  EXPECT_EQ(4, qel::qdp::pack_builtin(nullptr, 0, 7));
  EXPECT_EQ(4, qel::qdp::pack_builtin(out, 4, -2));
  EXPECT_EQ(from_hex("fffffffe"), Bytes(out, out + 4));
  EXPECT_EQ(kShort, qel::qdp::pack_builtin(out, 3, 1));
  int v = 0;
  EXPECT_EQ(4, qel::qdp::unpack_builtin(&v, out, 4));
  EXPECT_EQ(-2, v);
  EXPECT_EQ(kShort, qel::qdp::unpack_builtin(&v, out, 3));
}

// The pointer type selects the unsigned overload, so values from 0x80000000 up stay positive. The
// last input has five bytes: four are consumed and the ff is left over.
TEST(LegacyCoding, Uint32BigEndianReadsTheWholeRange) {
  struct Case {
    const char* hex;
    uint32_t value;
  };
  for (const Case& c : {Case{"fffffffe", 4294967294u}, Case{"80000000", 2147483648u}, Case{"0000000a", 10u},
                        Case{"04000001ff", 67108865u}}) {
    const Bytes in = from_hex(c.hex);
    uint32_t v = 0;
    EXPECT_EQ(4, qel::qdp::unpack_builtin(&v, in.data(), static_cast<int>(in.size()))) << c.hex;
    EXPECT_EQ(c.value, v) << c.hex;
  }
  const Bytes three = from_hex("ffffff");
  uint32_t untouched = 7;
  EXPECT_EQ(kShort, qel::qdp::unpack_builtin(&untouched, three.data(), 3));
  EXPECT_EQ(kShort, qel::qdp::unpack_builtin(&untouched, three.data(), 0));
  // Refused input must not touch the destination.
  EXPECT_EQ(7u, untouched);
}

// Every truncation of valid inputs, each in an exactly sized heap buffer.
TEST(QdpSchemaRobustness, TruncatedInputStaysWithinItsBytes) {
  std::vector<Bytes> inputs = {from_hex("51000012110003450067"), from_hex("ff0000012c6162"), from_hex("03616263"),
                               from_hex("fffffffe")};
  for (const Bytes& full : inputs) {
    // Every prefix, from empty to complete, goes to all four decoders whether or not it was meant
    // for them; each must fail or report no more bytes than it was given.
    for (size_t n = 0; n <= full.size(); ++n) {
      std::unique_ptr<uint8_t[]> buf(new uint8_t[n]);
      if (n) memcpy(buf.get(), full.data(), n);
      int in = static_cast<int>(n);
      qdp_head h;
      int r = qel::qdp::qdp_unpack(h, buf.get(), in, 0);
      EXPECT_TRUE(r < 0 || r <= in);
      int len = 0;
      r = qel::qdp::get_array_len(&len, buf.get(), in);
      EXPECT_TRUE(r < 0 || r <= in);
      std::string s;
      r = qel::qdp::qdp_unpack(s, buf.get(), in, 0);
      EXPECT_TRUE(r < 0 || r <= in);
      r = qel::qdp::unpack_builtin(&len, buf.get(), in);
      EXPECT_TRUE(r < 0 || r <= in);
    }
  }
  // A compressed packet cut anywhere.
  Bytes packet = bytes_of(compressed_packet(0));
  qdp_head head;
  ASSERT_EQ(10, qel::qdp::qdp_unpack(head, packet.data(), 10, 0));
  // The head comes from the whole packet and keeps announcing 55 bytes, while the block holds only
  // n. The cuts run from the bare head to one byte short of complete, and each must give an error.
  for (size_t n = 10; n < packet.size(); ++n) {
    Bytes cut(packet.begin(), packet.begin() + n);
    RefBlock in = block_of(cut, 0);
    RefBlock out;
    EXPECT_LT(qel::qdp::qdp_unzip(out, in, head), 0) << n;
  }
}

}  // namespace
