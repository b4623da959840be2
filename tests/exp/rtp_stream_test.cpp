// rtp_stream: payloads cut out of reads, the invalid-head drop and its log line, the writer's
// head and its refusals, and both directions against the python3 framing peer over a real
// qel::Tcp.
#include "qel/rtp_stream.h"

#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "qel/qel_log.h"
#include "support/framed_chain.h"
#include "support/log_capture.h"
#include "support/stream_recorder.h"

namespace {

using qel::Any;
using qel::IStream;
using qel::RefBlock;
using qel::SmartPtr;
using vexo_test::FramedChain;
using vexo_test::LogCapture;
using vexo_test::StreamRecorder;
using vexo_test::text_block;
using vexo_test::tohex;
using vexo_test::unhex;
using vexo_test::WriteRecorder;

// The refusal test looks for this path in a log line, between an opening brace and a colon.
const char kFile[] = "libsrc/libqel/exp/rtp_stream";

// Three linked streams with recorders at both ends. Reads and writes are both injected at the
// middle stream, so what goes up lands in top and what goes down lands in bottom.
struct RtpChain {
  RtpChain() : bottom(new WriteRecorder), rtp(new rtp_stream), top(new StreamRecorder) {
    bottom->link(rtp.get());
    rtp->link(top.get());
  }
  // Works on the members as they are at the end, so a test that puts another stream into top must
  // link it to rtp as well.
  ~RtpChain() { vexo_test::unlink_chain({bottom.get(), rtp.get(), top.get()}); }
  // One call stands for one read from below. The info value is 99 so that a payload reported with
  // info 0 cannot have simply passed it on.
  void feed(const std::string& bytes) {
    RefBlock b = text_block(bytes);
    rtp->on_read(b, Any(int64_t{99}, false));
  }
  // Writes bytes in a block with head_room bytes in front.
  int write(const std::string& bytes, size_t head_room) {
    // Room for the gap and the bytes with 8 to spare: 3 bytes behind a gap of 4 ask for a block of
    // 15.
    RefBlock b(new qel::DataBlock(bytes.size() + head_room + 8, nullptr, nullptr));
    // The gap has to be reserved before the copy, so that the payload lands behind it and a head
    // fits in front.
    if (head_room) b.preserv(head_room);
    b.copy(bytes.data(), bytes.size());
    return rtp->write(b, IStream::ISTREAM_WRITEOPT_PRIORITY3);
  }
  SmartPtr<WriteRecorder> bottom;
  SmartPtr<rtp_stream> rtp;
  SmartPtr<StreamRecorder> top;
};

// The hex text is fed as a single read; the list holds one entry per expected delivery, with an
// empty string for a frame of length 0.
struct ReadCase {
  const char* hex;
  std::vector<std::string> payloads;
};

TEST(RtpStream, ReadsDeliverPayloadsWithInfoZero) {
  // A frame is two head bytes, a two-byte length and the payload: in 7e7e0003616263 the length
  // 0003 covers 61 62 63, "abc".
  const std::vector<ReadCase> cases = {
      {"7e7e0003616263", {"abc"}},
      {"7e000003616263", {"abc"}},  // only byte 0 is examined
      {"7e7e00026869" "7e7e0000" "7e7e0001ff", {"hi", "", "\xff"}},
      {"7e7e0003616263" "7e7e00", {"abc"}},  // the tail waits
      {"7e7e00", {}},
  };
  for (const ReadCase& c : cases) {
    // A fresh chain for each case, because an unfinished tail such as 7e7e00 would otherwise be
    // joined to the next case's bytes.
    RtpChain chain;
    chain.feed(unhex(c.hex));
    auto reads = chain.top->reads();
    ASSERT_EQ(reads.size(), c.payloads.size()) << c.hex;
    std::string all;
    for (size_t i = 0; i < reads.size(); ++i) {
      // The joined bytes cannot show an empty payload, so each delivery's length is checked by
      // itself.
      EXPECT_EQ(reads[i].length, c.payloads[i].size()) << c.hex;
      EXPECT_EQ(reads[i].info, 0) << c.hex;
      all += c.payloads[i];
    }
    EXPECT_EQ(chain.top->bytes(), all) << c.hex;
  }
}

TEST(RtpStream, PayloadsSurviveEveryWayOfCuttingTheReads) {
  // The 3000-byte payload is longer than the largest piece fed below, so it has to be put together
  // from several reads.
  std::vector<std::string> payloads = {"a", "", std::string(3000, 'z'), "end"};
  std::string all, expect;
  for (auto& p : payloads) {
    all += "~~";
    // The length goes high byte first: 3000 becomes 0b b8.
    all.push_back(static_cast<char>(p.size() >> 8));
    all.push_back(static_cast<char>(p.size()));
    all += p;
    expect += p;
  }
  // The fixed seed gives the same cuts on each run, so a failing round number can be reproduced.
  std::mt19937 rng(5118);
  for (int round = 0; round < 100; ++round) {
    RtpChain chain;
    for (size_t at = 0; at < all.size();) {
      // Odd rounds feed 1 to 5 bytes, which splits heads and lengths; even rounds feed 1 to 2100,
      // which often puts several frames in one read. A piece reaching past the end is shortened by
      // substr.
      size_t n = 1 + rng() % (round % 2 ? 5 : 2100);
      chain.feed(all.substr(at, n));
      at += n;
    }
    ASSERT_EQ(chain.top->reads().size(), payloads.size()) << "round " << round;
    // Compared as a bool, so that a failure does not print 3004 bytes.
    EXPECT_TRUE(chain.top->bytes() == expect) << "round " << round;
  }
}

TEST(RtpStream, InvalidHeadDropsEverythingBufferedAndGoesOn) {
  LogCapture cap;
  qlg_setlevel(0);
  RtpChain chain;
  // A complete frame with payload 61 stands behind the bad head 4142. It is dropped too: the
  // stream does not search the buffer for the next good head.
  chain.feed(unhex("41427e7e00016162"));
  EXPECT_TRUE(chain.top->reads().empty());
  EXPECT_EQ(cap.count(" 0x4142 invalid head"), 1u);
  EXPECT_EQ(cap.count("assertion failed for 'false'"), 1u);
  EXPECT_EQ(chain.bottom->closes, 0);
  // This parses as a frame only if nothing of the previous read was left in front of it.
  chain.feed(unhex("7e7e00016a"));
  EXPECT_EQ(chain.top->bytes(), "j");
}

// A stream above that keeps the payload block must not see it rewritten by later reads.
TEST(RtpStream, KeptPayloadIsNotOverwrittenByLaterFrames) {
  RtpChain chain;
  chain.top = new StreamRecorder(true);
  // The constructor linked rtp to the recorder just replaced, so the new one needs its own link.
  chain.rtp->link(chain.top.get());
  chain.feed(unhex("7e7e0003616263"));
  chain.feed(unhex("7e7e0003787980"));
  auto kept = chain.top->kept();
  ASSERT_EQ(kept.size(), 2u);
  // Checked after the second read: a reused buffer would show that frame's bytes here instead of
  // "abc".
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept[0].rd_ptr()), kept[0].length()), "abc");
  EXPECT_EQ(tohex(std::string(reinterpret_cast<const char*>(kept[1].rd_ptr()), kept[1].length())), "787980");
}

// The expected wire bytes are just the leading ones. An empty string still demands that one write
// arrives below, while null demands none.
struct WriteCase {
  const char* name;
  std::string payload;
  size_t head_room;
  int result;
  const char* wire_hex;  // null: nothing written
};

TEST(RtpStream, WriteFramesPassesThroughOrRefuses) {
  // The head takes 4 bytes, so a gap of 4 is enough and 2 is refused with 0. A payload starting
  // with ~ goes down as it is, without a gap. 65535 is the largest value of the two-byte length;
  // 65536 is refused with -1.
  const std::vector<WriteCase> cases = {
      {"framed", "abc", 4, 1, "7e7e0003616263"},
      {"more head room", "abc", 16, 1, "7e7e0003616263"},
      {"starts with ~", "~xyz", 0, 1, "7e78797a"},
      {"head room 2", "abc", 2, 0, nullptr},
      {"close request", "", 0, 1, ""},
      {"largest payload", std::string(65535, 'm'), 4, 1, "7e7effff"},
      {"payload too long", std::string(65536, 'm'), 4, -1, nullptr},
  };
  for (const WriteCase& c : cases) {
    LogCapture cap;
    RtpChain chain;
    EXPECT_EQ(chain.write(c.payload, c.head_room), c.result) << c.name;
    if (!c.wire_hex) {
      EXPECT_TRUE(chain.bottom->writes.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(chain.bottom->writes.size(), 1u) << c.name;
    const std::string& wire = chain.bottom->writes[0].bytes;
    // Two hex digits stand for one byte, so 7e7effff compares the first 4 bytes of a 65539-byte
    // write.
    EXPECT_EQ(tohex(wire.substr(0, strlen(c.wire_hex) / 2)), c.wire_hex) << c.name;
    EXPECT_EQ(chain.bottom->writes[0].opt, 3) << c.name;
    // The 4 extra bytes are due just for framed payloads; this leaves out the empty one and the
    // one that starts with ~.
    if (c.payload.size() > 1 && c.payload[0] != '~') {
      EXPECT_EQ(wire.size(), c.payload.size() + 4) << c.name;
    }
  }
  // A new capture, so that the counts below cover this one refused write.
  LogCapture cap;
  RtpChain chain;
  EXPECT_EQ(chain.write("abc", 2), 0);
  EXPECT_EQ(cap.count(std::string("{") + kFile + ":"), 1u);
  EXPECT_EQ(cap.count("assertion failed for 'false'"), 1u);
}

TEST(RtpStreamTcp, PeerFramesArriveAsPayloadsAndOurPayloadsReachThePeerFramed) {
  FramedChain chain;
  SmartPtr<StreamRecorder> top(new StreamRecorder);
  ASSERT_TRUE(chain.connect("rtp", {"616263", "", std::string(1000, 'd')}, new rtp_stream, top.get()));
  // The peer takes its payloads as hex: 1000 digits d are 500 bytes of dd, which makes 503 bytes
  // with "abc".
  const std::string expect = "abc" + unhex(std::string(1000, 'd'));
  ASSERT_TRUE(top->wait_bytes(expect.size()));
  EXPECT_TRUE(top->bytes() == expect);
  auto reads = top->reads();
  ASSERT_EQ(reads.size(), 3u);
  // The empty frame lies between the two others, so it has been delivered once the full byte count
  // is there.
  EXPECT_EQ(reads[1].length, 0u);
  EXPECT_EQ(reads[2].info, 0);

  EXPECT_GE(chain.write(top.get(), "hello"), 0);
  ASSERT_TRUE(chain.peer().wait_line("^FRAME 7e7e0005 68656c6c6f$"));
  // This payload brings its own head and must reach the peer unchanged. Framed a second time it
  // would carry length 6 instead of 2.
  EXPECT_GE(chain.write(top.get(), "~~" + unhex("0002") + "ok"), 0);
  ASSERT_TRUE(chain.peer().wait_line("^FRAME 7e7e0002 6f6b$"));
}

TEST(RtpStreamTcp, InvalidHeadIsLoggedWithThePeerAddress) {
  LogCapture cap;
  qlg_setlevel(0);
  FramedChain chain;
  SmartPtr<StreamRecorder> top(new StreamRecorder);
  ASSERT_TRUE(chain.connect("rtp", {"raw:41420001ff"}, new rtp_stream, top.get()));
  const std::string line = "127.0.0.1:" + std::to_string(chain.peer().port()) + " 0x4142 invalid head";
  // The peer sends in 3-byte pieces: the first read may be too short to judge.
  ASSERT_TRUE(vexo_test::waitFor([&] { return cap.count("invalid head") > 0; }));
  // The address and the two offending bytes must stand in the same line, and the head is reported
  // once although it arrives in pieces.
  EXPECT_EQ(cap.count(line), 1u) << (cap.lines().empty() ? "" : cap.lines().back());
  EXPECT_TRUE(top->reads().empty());
}

}  // namespace
