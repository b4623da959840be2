// Tests of qdp_serialize_dblock: the automatic compression threshold, the compressed body's
// bytes, the plain fallback when bzip2 cannot shrink the body, head room and refused input.
#include "qel/qdp_stream.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/mman.h>

#include <random>
#include <string>
#include <vector>

#include "qel/qel_counter.h"
#include "qel/qel_log.h"
#include "qel/qel_mbpool.h"
#include "support/log_capture.h"

namespace {

using qel::RefBlock;
using Bytes = std::vector<uint8_t>;

// bz2.compress(b"qds " * 300, 9)
const char kBz2Hex[] =
    "425a68393141592653598a56a00d0001c19180400004002800200030cd340a547a62918a47ca46291c2ee48a70a12114ad401a";

// Takes two digits at a time, so "04b0" gives 0x04, 0xb0. A trailing odd digit is dropped, and
// std::stoi throws when a pair does not begin with a hex digit.
Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

qel::ObjectCounter& test_counter() {
  static qel::ObjectCounter counter("qdp_stream_test");
  return counter;
}

// headroom bytes, a 10-byte head slot, then body.
RefBlock packet_of(const Bytes& body, size_t headroom) {
  RefBlock b = qel::BlockPool::acquire_dblock(headroom + 10 + body.size(), test_counter());
  b.preserv(headroom);
  // The 0xEE filler makes a head byte that was never written stand out, and lets the refusal test
  // see that the slot was left alone.
  Bytes slot(10, 0xEE);
  b.copy(slot.data(), slot.size());
  if (!body.empty()) b.copy(body.data(), body.size());
  return b;
}

Bytes bytes_of(const RefBlock& b) { return Bytes(b.rd_ptr(), b.rd_ptr() + b.length()); }

Bytes text_body(size_t n) {
  Bytes body;
  const char text[] = "qds ";
  for (size_t i = 0; i < n; ++i) body.push_back(static_cast<uint8_t>(text[i % 4]));
  return body;
}

// The fixed seed gives the same bytes on every run, so whether bzip2 can shrink them does not vary
// between runs.
Bytes random_body(size_t n) {
  std::mt19937 rng(19);
  Bytes body(n);
  for (auto& b : body) b = static_cast<uint8_t>(rng());
  return body;
}

// Puts the previous level back when the scope ends, also when a failed ASSERT returns early, so
// one test's level does not reach the next.
class LogLevel {
 public:
  explicit LogLevel(unsigned level) : saved_(qlg_getlevel()) { qlg_setlevel(level); }
  ~LogLevel() { qlg_setlevel(saved_); }

 private:
  unsigned saved_;
};

struct SerializeCase {
  const char* name;
  Bytes body;
  // -1 leaves the choice to the size threshold, 0 is none, 1 is bzip2 and 2 stands for an unknown
  // method. It is an int so that the table can hold them all; the call casts it.
  int compression;
  uint8_t flags;       // expected byte 1
  bool same_block;     // the caller's block goes out
  const char* logged;  // why a requested compression was not used
};

TEST(QdpSerializeDblock, ChoosesCompressionAndFallsBackToPlain) {
  const SerializeCase cases[] = {
      {"auto below 1200 goes plain", text_body(1199), -1, 0, true, nullptr},
      {"auto from 1200 compresses", text_body(1200), -1, 1, false, nullptr},
      {"none keeps a large body plain", text_body(4096), 0, 0, true, nullptr},
      {"forced bzip2 on 10240 random bytes fails and goes plain", random_body(10240), 1, 0, true, "rollback"},
      // Above 10240 bytes a sample decides: bzip2 never runs over the whole body.
      {"forced bzip2 on 65536 random bytes goes plain unsampled", random_body(65536), 1, 0, true,
       "org_size:65536 looks incompressible, plain"},
      {"forced bzip2 on 65536 bytes of text compresses", text_body(65536), 1, 1, false, nullptr},
      {"an unknown method goes plain", text_body(1200), 2, 0, true, "rollback"},
  };
  LogLevel level(0);
  for (const SerializeCase& c : cases) {
    SCOPED_TRACE(c.name);
    RefBlock packet = packet_of(c.body, 32);
    size_t capacity = packet.capacity();
    vexo_test::LogCapture log;
    int ret = qel::qdp::qdp_serialize_dblock(packet, 0x0102, 0x30405, static_cast<OKT_QEL_COMPRESS>(c.compression),
                                             static_cast<uint32_t>(c.body.size()), 32, 0);
    Bytes got = bytes_of(packet);
    // The result counts head and body together. A negative error code cannot match a size, so the
    // test ends here before the head bytes are indexed.
    ASSERT_EQ(static_cast<int>(got.size()), ret);
    EXPECT_EQ(32u, packet.prespace());
    EXPECT_EQ(c.same_block, packet.capacity() == capacity);  // a compressed body gets a new, larger block
    EXPECT_EQ('Q', got[0]);
    EXPECT_EQ(c.flags, got[1]);
    EXPECT_EQ(0x01, got[2]);
    EXPECT_EQ(0x02, got[3]);
    EXPECT_EQ(0x30, got[4] & 0xF0);  // sequence bits 16-19
    EXPECT_EQ(0x04, got[8]);
    EXPECT_EQ(0x05, got[9]);
    // Byte 4 is shared: its high nibble is sequence bits 16-19, its low nibble the top of a 28-bit
    // length. For 1199 plain bytes, bytes 4 to 7 are 30 00 04 af.
    uint32_t length = (static_cast<uint32_t>(got[4] & 0x0F) << 24) | (got[5] << 16) | (got[6] << 8) | got[7];
    EXPECT_EQ(got.size() - 10, length);
    if (c.same_block) {
      EXPECT_EQ(c.body, Bytes(got.begin() + 10, got.end()));
    }
    if (c.logged) {
      EXPECT_TRUE(log.contains(c.logged));
      if (std::string(c.logged) != "rollback") {
        EXPECT_FALSE(log.contains("rollback"));
      }
    }
  }
}

TEST(QdpSerializeDblock, CompressedBodyIsThePlainLengthAndTheBzip2Stream) {
  LogLevel level(0);
  vexo_test::LogCapture log;
  RefBlock packet = packet_of(text_body(1200), 0);
  int ret = qel::qdp::qdp_serialize_dblock(packet, 7, 1, static_cast<OKT_QEL_COMPRESS>(-1), 1200, 0, 0);
  // The head carries flag 1, id 7, length 0x37 and sequence 1. Length 55 is the 4-byte plain
  // length (0x4b0 = 1200) plus the 51-byte bzip2 stream, so the call returns 65.
  Bytes expected = from_hex("5101000700000037" "0001" "000004b0");
  Bytes bz2 = from_hex(kBz2Hex);
  expected.insert(expected.end(), bz2.begin(), bz2.end());
  EXPECT_EQ(static_cast<int>(expected.size()), ret);
  EXPECT_EQ(expected, bytes_of(packet));
  EXPECT_EQ(0u, packet.prespace());
  EXPECT_TRUE(log.contains("qel_compress:0 org_size:1200 => compressed_size:55"));
}

// The block holds 10 + 5 bytes while the call claims a body of 6, one byte too many. The
// comparison afterwards includes the head slot, so a refusal must leave that untouched too.
TEST(QdpSerializeDblock, RefusesABlockShorterThanHeadAndBody) {
  RefBlock packet = packet_of(text_body(5), 0);
  Bytes before = bytes_of(packet);
  EXPECT_EQ(static_cast<int>(0x81010003u),
            qel::qdp::qdp_serialize_dblock(packet, 1, 1, QEL_COMPRESS_NONE, 6, 0, 0));
  EXPECT_EQ(before, bytes_of(packet));
  // An empty block is refused even for a zero-length body, since it has no room for the head.
  RefBlock none;
  EXPECT_EQ(static_cast<int>(0x81010003u), qel::qdp::qdp_serialize_dblock(none, 1, 1, QEL_COMPRESS_NONE, 0, 0, 0));
}

TEST(QdpSerializeDblock, RefusesABodyTheLengthFieldCannotCarry) {
  // 256 MiB of untouched pages: only the head slot is ever written.
  const size_t size = 10 + 0x0FFFFFFFu;
  void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(MAP_FAILED, mem);
  {
    RefBlock packet(size, static_cast<uint8_t*>(mem), static_cast<int>(size), 0);
    EXPECT_EQ(static_cast<int>(0x81010004u),
              qel::qdp::qdp_serialize_dblock(packet, 1, 1, QEL_COMPRESS_NONE, 0x0FFFFFFF, 0, 0));
    // Anonymous pages read as zero until written, so a zero here shows that the refusal came
    // before the head was packed.
    EXPECT_EQ(0, static_cast<uint8_t*>(mem)[0]);  // no head written
    // The largest accepted body is 0x0FFFFFFE, one below what 28 bits could hold. The block is now
    // a byte longer than needed, and the result follows the given body length.
    EXPECT_EQ(10 + 0x0FFFFFFE, qel::qdp::qdp_serialize_dblock(packet, 1, 1, QEL_COMPRESS_NONE, 0x0FFFFFFE, 0, 0));
    EXPECT_EQ('Q', static_cast<uint8_t*>(mem)[0]);
  }
  // Unmapped only after the inner scope has destroyed the block that points into this memory.
  munmap(mem, size);
}

TEST(QdpSerializeDblock, ForcedCompressionOfAnEmptyBodyStillExpands) {
  RefBlock packet = packet_of(Bytes(), 0);
  EXPECT_EQ(14, qel::qdp::qdp_serialize_dblock(packet, 9, 0x123456, QEL_COMPRESS_BZIP2, 0, 0, 0));
  // Only the 4-byte plain length, zero, follows the head, so the length field is 4. Sequence
  // 0x123456 keeps its low 20 bits: 2 in byte 4, then 3456.
  EXPECT_EQ(from_hex("51010009200000043456" "00000000"), bytes_of(packet));
  qel::qdp::qdp_head head;
  ASSERT_EQ(10, qel::qdp::qdp_unpack(head, packet.rd_ptr(), 14, 0));
  RefBlock out;
  ASSERT_EQ(0, qel::qdp::qdp_unzip(out, packet, head));
  // Expanding leaves the bare head with the compression flag cleared; its other bytes, the length
  // field included, stay as they were sent.
  EXPECT_EQ(from_hex("51000009200000043456"), bytes_of(out));
}

}  // namespace
