// qel_nano and omka_stream: frames cut out of reads of every shape, the omka limit and its early
// offers, and both against the python3 framing peer over a real qel::Tcp.
#include "qel/nano_stream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "qel/qel_counter.h"
#include "qel/qel_log.h"
#include "qel/qel_singleton.h"
#include "support/framed_chain.h"
#include "support/stream_recorder.h"

namespace {

using qel::Any;
using qel::RefBlock;
using qel::SmartPtr;
using vexo_test::FramedChain;
using vexo_test::StreamRecorder;
using vexo_test::text_block;
using vexo_test::tohex;
using vexo_test::unhex;
using vexo_test::WriteRecorder;

// The tests look for this 77 again at the top, to see that the info of a read travels up with its
// frames.
const Any kInfo(int64_t{77}, false);

// Feeds bytes to node in reads of the given sizes (the rest in one last read).
void feed(qel::IStream* node, const std::string& bytes, const std::vector<size_t>& cuts) {
  // The last cut may run past the end, because substr shortens it. No cut may start past the end,
  // where substr throws.
  size_t at = 0;
  for (size_t n : cuts) {
    // Every read gets a block of its own, so the stream under test must itself carry a partial
    // frame over to the next call.
    RefBlock b = text_block(bytes.substr(at, n));
    node->on_read(b, kInfo);
    at += n;
  }
  if (at < bytes.size()) {
    RefBlock b = text_block(bytes.substr(at));
    node->on_read(b, kInfo);
  }
}

// The head is the kind byte and a 24-bit big-endian length that counts the payload only: 300 bytes
// give 00 01 2c. Longer payloads than 0xffffff would lose their upper bits.
std::string nano_frame(uint8_t kind, const std::string& payload) {
  std::string f(1, static_cast<char>(kind));
  f.push_back(static_cast<char>(payload.size() >> 16));
  f.push_back(static_cast<char>(payload.size() >> 8));
  f.push_back(static_cast<char>(payload.size()));
  return f + payload;
}

// Unlike the nano length, this 32-bit one includes its own 4 bytes: "hello" gives 00 00 00 09.
std::string omka_frame(const std::string& body) {
  const size_t t = body.size() + 4;
  std::string f{static_cast<char>(t >> 24), static_cast<char>(t >> 16), static_cast<char>(t >> 8), static_cast<char>(t)};
  return f + body;
}

// ---------------------------------------------------------------------------------------------
// qel_nano

struct NanoChain {
  NanoChain() : nano(new qel_nano), top(new StreamRecorder) { nano->link(top.get()); }
  // The body runs before the members are released, so both streams are still alive while their
  // links are undone.
  ~NanoChain() { vexo_test::unlink_chain({nano.get(), top.get()}); }
  SmartPtr<qel_nano> nano;
  SmartPtr<StreamRecorder> top;
};

TEST(QelNano, TwoFramesInOneReadArriveAsTwoWholeFramesInOrder) {
  NanoChain c;
  feed(c.nano.get(), unhex("01000002aabb" "02000000"), {});
  auto reads = c.top->reads();
  ASSERT_EQ(reads.size(), 2u);
  // The head is passed up along with the payload: 4 + 2 bytes here, and 4 + 0 for the second
  // frame.
  EXPECT_EQ(reads[0].length, 6u);
  EXPECT_EQ(reads[1].length, 4u);
  EXPECT_EQ(reads[0].info, 77);
  EXPECT_EQ(reads[1].info, 77);
  EXPECT_EQ(tohex(c.top->bytes()), "01000002aabb02000000");
}

TEST(QelNano, SplitFrameIsPassedUpOnceWhenComplete) {
  NanoChain c;
  // The cut falls inside the head, before the length can be known.
  feed(c.nano.get(), unhex("01"  "00"), {});
  EXPECT_TRUE(c.top->reads().empty());
  feed(c.nano.get(), unhex("0003616263"), {});
  ASSERT_EQ(c.top->reads().size(), 1u);
  EXPECT_EQ(c.top->bytes(), unhex("01000003") + "abc");
}

// Every frame reaches the top exactly once, whole and in order, however the reads cut the bytes.
TEST(QelNano, FramesSurviveEveryWayOfCuttingTheReads) {
  std::vector<std::string> frames = {nano_frame(1, "x"), nano_frame(2, ""), nano_frame(3, std::string(300, 'p')),
                                     nano_frame(4, "tail")};
  std::string all;
  for (auto& f : frames) all += f;
  std::mt19937 rng(18);
  for (int round = 0; round < 200; ++round) {
    std::vector<size_t> cuts;
    for (size_t at = 0; at < all.size();) {
      // Every third round reads at most 3 bytes at a time, so no 4-byte head ever arrives in one
      // piece. The other rounds can also join several frames in one read.
      size_t n = 1 + rng() % (round % 3 == 0 ? 3 : 64);
      cuts.push_back(n);
      at += n;
    }
    NanoChain c;
    feed(c.nano.get(), all, cuts);
    auto reads = c.top->reads();
    ASSERT_EQ(reads.size(), frames.size()) << "round " << round;
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(reads[i].length, frames[i].size());
    EXPECT_EQ(c.top->bytes(), all);
  }
}

TEST(QelNano, LargeAnnouncedFrameIsWaitedFor) {
  NanoChain c;
  // 70000 is 0x011170, so all three length bytes matter; dropping the top one would announce only
  // 4464 bytes.
  const std::string big = nano_frame(9, std::string(70000, 'b'));
  // The head comes alone, then two reads of 2048, then the other 65903 bytes, which leaves the
  // frame one byte short.
  feed(c.nano.get(), big.substr(0, big.size() - 1), {4, 2048, 2048});
  EXPECT_TRUE(c.top->reads().empty());
  feed(c.nano.get(), big.substr(big.size() - 1), {});
  ASSERT_EQ(c.top->reads().size(), 1u);
  EXPECT_EQ(c.top->bytes(), big);
}

TEST(QelNano, EachLiveInstanceIsCounted) {
  // Returns the created and destroyed counts, or zeros when there is no single row for the name.
  // Other tests in the process also create instances, so only differences from the first reading
  // are compared.
  auto row = [] {
    std::vector<qel::ObjectMonitor::object_stat> rows;
    qel::Singleton<qel::ObjectMonitor, qel::MutexNull>::instance()->get_objects("qel_nano", rows);
    return rows.size() == 1 ? std::make_pair(rows[0].created, rows[0].destroyed) : std::make_pair(0u, 0u);
  };
  auto before = row();
  {
    SmartPtr<qel_nano> a(new qel_nano), b(new qel_nano);
    EXPECT_EQ(row().first, before.first + 2);
    EXPECT_EQ(row().second, before.second);
  }
  EXPECT_EQ(row().second, before.second + 2);
}

TEST(QelNano, WritesPassDownUnchanged) {
  SmartPtr<WriteRecorder> bottom(new WriteRecorder);
  SmartPtr<qel_nano> nano(new qel_nano);
  bottom->link(nano.get());
  RefBlock b = text_block(unhex("05000001") + "z");
  EXPECT_EQ(nano->write(b, qel::IStream::ISTREAM_WRITEOPT_PRIORITY2), 1);
  ASSERT_EQ(bottom->writes.size(), 1u);
  EXPECT_EQ(bottom->writes[0].bytes, unhex("05000001") + "z");
  EXPECT_EQ(bottom->writes[0].opt, 2);
  vexo_test::unlink_chain({bottom.get(), nano.get()});
}

// ---------------------------------------------------------------------------------------------
// omka_stream

// Records what it is offered and, when consuming, takes every whole frame off the block.
class OmkaReader : public qel::IStream {
 public:
  explicit OmkaReader(bool consume) : consume_(consume) {}
  void on_read(RefBlock& data, const Any& info) override {
    // Noted before anything is consumed, so this is the full length offered, including bytes left
    // over from earlier offers.
    offers.push_back(data.length());
    infos.push_back(info.is_i64() ? info.i64() : -1);
    if (!consume_) return;
    // One offer can hold several frames, so the loop runs until what is left is not a whole one.
    for (;;) {
      if (data.length() < 4) return;
      const uint8_t* p = data.rd_ptr();
      size_t t = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
      // A length below 4 cannot cover its own head; with 0 the read pointer would never advance
      // and the loop would not end.
      if (t < 4 || data.length() < t) return;
      frames.emplace_back(reinterpret_cast<const char*>(p), t);
      // Advancing the read pointer is what marks the frame as taken; bytes left in the block are
      // offered again later.
      data.rd_ptr(static_cast<int>(t));
    }
  }
  std::vector<size_t> offers;
  std::vector<int64_t> infos;
  std::vector<std::string> frames;

 private:
  bool consume_;
};

struct OmkaChain {
  explicit OmkaChain(bool consume)
      : bottom(new WriteRecorder), omka(new omka_stream(SmartPtr<qel::Reactor>(), 0)), top(new OmkaReader(consume)) {
    bottom->link(omka.get());
    omka->link(top.get());
  }
  ~OmkaChain() { vexo_test::unlink_chain({bottom.get(), omka.get(), top.get()}); }
  SmartPtr<WriteRecorder> bottom;
  SmartPtr<omka_stream> omka;
  SmartPtr<OmkaReader> top;
};

TEST(OmkaStream, LengthAboveTheLimitClosesTheStream) {
  struct Case {
    const char* head;
    int closes;
  };
  // 0x04000000, 64 MiB, is the largest length accepted, and one more closes the stream. The values
  // with the top bit set would turn negative in a signed 32-bit comparison and slip under the
  // limit.
  for (const Case& k : {Case{"04000001", 1}, Case{"ffffffff", 1}, Case{"80000000", 1}, Case{"04000000", 0}}) {
    OmkaChain c(false);
    feed(c.omka.get(), unhex(k.head), {});
    EXPECT_EQ(c.bottom->closes, k.closes) << k.head;
    EXPECT_TRUE(c.top->offers.empty()) << k.head;
  }
}

TEST(OmkaStream, OffersOnceTheAnnouncedLengthIsBuffered) {
  {
    OmkaChain c(false);
    feed(c.omka.get(), unhex("0000000a") + "ab", {});
    EXPECT_TRUE(c.top->offers.empty());  // 6 of 10 bytes
    feed(c.omka.get(), "cdef", {});
    EXPECT_EQ(c.top->offers, std::vector<size_t>({10}));
    EXPECT_EQ(c.top->infos, std::vector<int64_t>({77}));
  }
  {
    OmkaChain c(false);  // a length below the head is offered as soon as the head is there
    // Three bytes do not complete the head, so the length of 3 is not acted on until the fourth
    // arrives.
    feed(c.omka.get(), unhex("000000"), {});
    EXPECT_TRUE(c.top->offers.empty());
    feed(c.omka.get(), unhex("03"), {});
    EXPECT_EQ(c.top->offers, std::vector<size_t>({4}));
  }
}

TEST(OmkaStream, WhatTheStreamAboveLeavesIsOfferedAgainWithNewBytes) {
  OmkaChain c(false);
  const std::string f = omka_frame("hello");
  feed(c.omka.get(), f, {});
  feed(c.omka.get(), "more", {});
  // The reader takes nothing, so the 9 bytes of the first frame stay buffered and the 4 new ones
  // make 13.
  EXPECT_EQ(c.top->offers, std::vector<size_t>({9, 13}));
}

TEST(OmkaStream, ConsumingReaderGetsEveryFrameHoweverTheReadsCut) {
  std::vector<std::string> frames = {omka_frame("a"), omka_frame(""), omka_frame(std::string(5000, 'q')),
                                     omka_frame("last one")};
  std::string all;
  for (int rep = 0; rep < 20; ++rep)
    for (auto& f : frames) all += f;
  std::mt19937 rng(5119);
  for (int round = 0; round < 20; ++round) {
    std::vector<size_t> cuts;
    for (size_t at = 0; at < all.size();) {
      // Reads stay at or below 3000 bytes, so the 5004-byte frame always spans at least two, while
      // the small frames often share one.
      size_t n = 1 + rng() % 3000;
      cuts.push_back(n);
      at += n;
    }
    OmkaChain c(true);
    feed(c.omka.get(), all, cuts);
    // 20 repetitions of 4 frames. They are counted in the reader, since omka_stream offers
    // buffered bytes and leaves the cutting to the stream above.
    ASSERT_EQ(c.top->frames.size(), 80u) << "round " << round;
    std::string got;
    for (auto& f : c.top->frames) got += f;
    EXPECT_EQ(got, all);
  }
}

// ---------------------------------------------------------------------------------------------
// Against the python3 peer over a real qel::Tcp

TEST(QelNanoTcp, PeerFramesAreCutAndOurFramesReachThePeer) {
  FramedChain chain;
  SmartPtr<StreamRecorder> top(new StreamRecorder);
  ASSERT_TRUE(chain.connect("nano", {"616263", "", std::string(1200, 'e')}, new qel_nano, top.get()));
  // The peer is given payloads as hex, so 1200 digits become 600 bytes, 0x258 in the head, and the
  // whole frame measures 604.
  const std::string expect = unhex("01000003616263") + unhex("01000000") + unhex("01000258") + unhex(std::string(1200, 'e'));
  ASSERT_TRUE(top->wait_bytes(expect.size()));
  EXPECT_TRUE(top->bytes() == expect) << tohex(top->bytes());
  auto reads = top->reads();
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].length, 7u);
  EXPECT_EQ(reads[1].length, 4u);
  EXPECT_EQ(reads[2].length, 604u);

  EXPECT_GE(chain.write(top.get(), unhex("07000002") + "hi"), 0);
  ASSERT_TRUE(chain.peer().wait_line("^FRAME 07000002 6869$"));
}

TEST(OmkaStreamTcp, PeerFramesAreOfferedAndOurFramesReachThePeer) {
  FramedChain chain;
  SmartPtr<OmkaReader> top(new OmkaReader(true));
  ASSERT_TRUE(chain.connect("omka", {"78797a", std::string(1200, 'c')}, new omka_stream(chain.reactor(), 0), top.get()));
  ASSERT_TRUE(vexo_test::waitFor([&] {
    size_t n = 0;
    // The frames are appended while the stream is being read, so the count is taken on the reactor
    // instead of directly from the test thread.
    vexo_test::on_reactor(chain.reactor(), [&] { n = top->frames.size(); });
    return n == 2;
  }));
  vexo_test::on_reactor(chain.reactor(), [&] {
    EXPECT_EQ(top->frames[0], omka_frame("xyz"));
    EXPECT_EQ(top->frames[1], omka_frame(unhex(std::string(1200, 'c'))));
  });
  EXPECT_GE(chain.write(top.get(), omka_frame("ok")), 0);
  // The announced 6 is the 4-byte head plus the two bytes of "ok".
  ASSERT_TRUE(chain.peer().wait_line("^FRAME 00000006 6f6b$"));
}

}  // namespace
