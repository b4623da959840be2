// kvt_stream: two streams wired back to back (what one writes the other reads) for round trips
// of every length, frame sizes, the key word of the first sender only, a flipped bit, cut and
// joined reads, the refusals and the closing length field; truncated and garbage input; and two
// kvt_streams talking over a real qel::Tcp connection.
#include "qel/kvt_stream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "qel/qel_log.h"
#include "support/framed_chain.h"
#include "support/log_capture.h"
#include "support/stream_recorder.h"
#include "support/wait_for.h"

namespace {

using qel::Any;
using qel::IStream;
using qel::RefBlock;
using qel::SmartPtr;
using vexo_test::LogCapture;
using vexo_test::StreamRecorder;
using vexo_test::text_block;
using vexo_test::WriteRecorder;

const Any kInfo(int64_t{5}, false);

// One end: a recorder below in place of the transport, the filter, a recorder on top.
struct End {
  explicit End(bool keep_blocks = false)
      : bottom(new WriteRecorder), kvt(new kvt_stream(SmartPtr<qel::Reactor>(), 0)), top(new StreamRecorder(keep_blocks)) {
    bottom->link(kvt.get());
    kvt->link(top.get());
  }
  ~End() { vexo_test::unlink_chain({bottom.get(), kvt.get(), top.get()}); }
  // Writes msg in a block with head_room in front; the result of the filter's write.
  int send(const std::string& msg, size_t head_room = 16) {
    RefBlock b(new qel::DataBlock(head_room + msg.size() + 1, nullptr, nullptr));
    if (head_room) b.preserv(head_room);
    b.copy(msg.data(), msg.size());
    return kvt->write(b, IStream::ISTREAM_WRITEOPT_PRIORITY2);
  }
  // The frames written since the last call.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    for (auto& w : bottom->writes) out.push_back(w.bytes);
    bottom->writes.clear();
    return out;
  }
  void feed(const std::string& bytes) {
    RefBlock b = text_block(bytes);
    kvt->on_read(b, kInfo);
  }
  // The messages passed up so far, one per read.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    std::string all = top->bytes();
    size_t at = 0;
    for (auto& r : top->reads()) {
      out.push_back(all.substr(at, r.length));
      at += r.length;
    }
    return out;
  }
  SmartPtr<WriteRecorder> bottom;
  SmartPtr<kvt_stream> kvt;
  SmartPtr<StreamRecorder> top;
};

std::string msg_of(size_t n, char seed) {
  std::string m;
  for (size_t i = 0; i < n; ++i) m.push_back(static_cast<char>(seed + 37 * i));
  return m;
}

size_t frame_length(const std::string& f) {
  return static_cast<unsigned char>(f[2]) | (static_cast<size_t>(static_cast<unsigned char>(f[3])) << 8);
}

// Sends msg from a to b and checks the frame's head; the frame.
std::string pass(End& a, End& b, const std::string& msg, size_t expect_frame) {
  EXPECT_EQ(a.send(msg), 1);
  auto frames = a.take();
  EXPECT_EQ(frames.size(), 1u);
  if (frames.size() != 1) return "";
  const std::string& f = frames[0];
  EXPECT_EQ(f.size(), expect_frame);
  EXPECT_EQ(static_cast<unsigned char>(f[0]), 0x66);
  EXPECT_EQ(frame_length(f), f.size());
  EXPECT_EQ(a.bottom->writes.size(), 0u);
  b.feed(f);
  return f;
}

TEST(KvtStream, RoundTripsOfEveryLengthInBothDirections) {
  End a, b;
  // Only the first sender's first frame carries the key word.
  pass(a, b, "hello", 13);
  EXPECT_EQ(b.messages(), std::vector<std::string>({"hello"}));
  EXPECT_EQ(b.top->reads()[0].info, 5);
  for (size_t n = 1; n <= 9; ++n) {
    const std::string to_b = msg_of(n, 'A'), to_a = msg_of(n, 'x');
    pass(b, a, to_a, n + 4);
    pass(a, b, to_b, n + 4);
    ASSERT_EQ(a.messages().back(), to_a) << n;
    ASSERT_EQ(b.messages().back(), to_b) << n;
  }
  EXPECT_EQ(a.messages().size(), 9u);
  EXPECT_EQ(b.messages().size(), 10u);
  // Longer messages, every remainder modulo 4, both ways again.
  for (size_t n = 1000; n < 1008; ++n) {
    pass(a, b, msg_of(n, 'q'), n + 4);
    pass(b, a, msg_of(n, 'r'), n + 4);
    EXPECT_TRUE(b.messages().back() == msg_of(n, 'q')) << n;
    EXPECT_TRUE(a.messages().back() == msg_of(n, 'r')) << n;
  }
}

// The frames as the protocol spells them out, one step after the other over the whole message:
// the byte sum, the substitution, then the key chain over little-endian words (the last one
// completed with zero bytes that are not sent), and the key word after the first word of a
// stream's first frame. The filter's own tables are reached through its substitution step.
class ReferenceSender : public kvt_stream {
 public:
  ReferenceSender() : kvt_stream(SmartPtr<qel::Reactor>(), 0) {}
  // The frame of msg, continuing the key chain at *key.
  std::string frame(const std::string& msg, uint32_t* key, bool first) {
    uint8_t sum = 0;
    for (char c : msg) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    std::string body;
    for (char c : msg) body.push_back(static_cast<char>(MapSendByte(static_cast<uint8_t>(c))));
    body.append((4 - msg.size() % 4) % 4, '\0');
    const uint32_t initial = *key;
    for (size_t i = 0; i < body.size(); i += 4) {
      const uint32_t w = le32(body.data() + i) ^ *key;
      put_le32(&body[i], w);
      *key = kKeyMask ^ ((static_cast<uint32_t>(SeedRandMap(static_cast<uint16_t>(w >> 16))) << 16) |
                         SeedRandMap(static_cast<uint16_t>(w)));
    }
    body.resize(msg.size());
    if (first) {
      std::string word(4, '\0');
      put_le32(&word[0], initial);
      body.insert(4, word);
    }
    const size_t total = 4 + body.size();
    std::string out;
    out.push_back(static_cast<char>(0x66));
    out.push_back(static_cast<char>(static_cast<uint8_t>(0 - sum)));
    out.push_back(static_cast<char>(total & 0xFF));
    out.push_back(static_cast<char>(total >> 8));
    return out + body;
  }
  static uint32_t le32(const char* p) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    return u[0] | (static_cast<uint32_t>(u[1]) << 8) | (static_cast<uint32_t>(u[2]) << 16) |
           (static_cast<uint32_t>(u[3]) << 24);
  }

 private:
  static constexpr uint32_t kKeyMask = 0xE1F0C3A5;  // the protocol's key mask
  static void put_le32(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
  }
};

// Random messages of every remainder modulo 4, short and near the frame limit, in both
// directions: each frame is byte for byte the reference's, and each comes back as it was sent.
TEST(KvtStream, FramesOfRandomMessagesMatchTheReferenceBothWays) {
  std::mt19937 rng(20261214);
  auto random_msg = [&rng](size_t n) {
    std::string m(n, '\0');
    for (char& c : m) c = static_cast<char>(rng());
    return m;
  };
  const size_t lengths[] = {5, 1, 2, 3, 4, 6, 7, 8, 63, 1021, 1022, 1023, 1024, 4093, 65000, 17};
  End a, b;
  ReferenceSender ref_a, ref_b;
  uint32_t key_a = 0, key_b = 0;
  std::vector<std::string> to_b, to_a;
  for (size_t i = 0; i < sizeof(lengths) / sizeof(lengths[0]); ++i) {
    const std::string m = random_msg(lengths[i]);
    ASSERT_EQ(a.send(m), 1) << lengths[i];
    const std::vector<std::string> frames = a.take();
    ASSERT_EQ(frames.size(), 1u);
    // The first frame carries the initial key, which the answering side starts from too.
    if (i == 0) key_a = key_b = ReferenceSender::le32(frames[0].data() + 8);
    EXPECT_TRUE(frames[0] == ref_a.frame(m, &key_a, i == 0)) << lengths[i];
    b.feed(frames[0]);
    to_b.push_back(m);

    const std::string r = random_msg(lengths[i]);
    ASSERT_EQ(b.send(r), 1) << lengths[i];
    const std::vector<std::string> replies = b.take();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0] == ref_b.frame(r, &key_b, false)) << lengths[i];
    a.feed(replies[0]);
    to_a.push_back(r);
  }
  EXPECT_TRUE(b.messages() == to_b);
  EXPECT_TRUE(a.messages() == to_a);
}

TEST(KvtStream, FiveByteMessageFramesAre13BytesFirstAnd9After) {
  End a, b;
  pass(a, b, "12345", 13);
  pass(a, b, "67890", 9);
  EXPECT_EQ(b.messages(), std::vector<std::string>({"12345", "67890"}));
}

TEST(KvtStream, ScramblesTheMessage) {
  End a, b;
  const std::string msg(64, 'A');
  const std::string f = pass(a, b, msg, 72);
  EXPECT_EQ(f.find("AAAA"), std::string::npos);
  const std::string g = pass(a, b, msg, 68);
  EXPECT_EQ(g.find("AAAA"), std::string::npos);
  EXPECT_NE(f.substr(8), g.substr(4));
}

TEST(KvtStream, FlippedBodyBitDropsTheFrameAndTheStreamStaysOpen) {
  LogCapture cap;
  qlg_setlevel(0);
  End a, b;
  pass(a, b, "open", 12);
  ASSERT_EQ(a.send("ABCD"), 1);  // one word: the flip changes exactly one plain byte
  std::string bad = a.take()[0];
  bad[5] ^= 0x10;
  b.feed(bad);
  EXPECT_EQ(b.messages(), std::vector<std::string>({"open"}));
  EXPECT_EQ(cap.count("assertion failed for 'false'"), 1u);
  EXPECT_EQ(b.bottom->closes, 0);
  // The key chain follows the wire words: at most the next frame's first word is lost, and the
  // frame after that is whole again.
  pass(a, b, "eight by", 12);
  pass(a, b, "tail!!", 10);
  auto got = b.messages();
  EXPECT_EQ(got.back(), "tail!!");
  for (auto& m : got) EXPECT_NE(m, "ABCD");
}

TEST(KvtStream, FramesCutAndJoinedAnyWayArriveInOrder) {
  End a;
  std::vector<std::string> sent;
  std::string wire;
  for (size_t i = 0; i < 40; ++i) {
    sent.push_back(msg_of(4 + (i * 7) % 300, static_cast<char>(i)));
    EXPECT_EQ(a.send(sent.back()), 1);
    wire += a.take()[0];
  }
  std::mt19937 rng(5119);
  for (int round = 0; round < 30; ++round) {
    End b(round % 2 == 1);  // odd rounds: the stream above keeps every block it is given
    for (size_t at = 0; at < wire.size();) {
      size_t n = round == 0 ? wire.size() : 1 + rng() % (round % 3 == 0 ? 4 : 700);
      b.feed(wire.substr(at, n));
      at += n;
    }
    ASSERT_EQ(b.messages(), sent) << "round " << round;
  }
}

TEST(KvtStream, TwoFramesInOneReadAreBothProcessed) {
  End a, b;
  a.send("first!");
  a.send("second");
  auto frames = a.take();
  ASSERT_EQ(frames.size(), 2u);
  b.feed(frames[0] + frames[1]);
  EXPECT_EQ(b.messages(), std::vector<std::string>({"first!", "second"}));
}

TEST(KvtStream, WriteRefusals) {
  struct Case {
    const char* name;
    std::string first;  // sent before, when not empty
    std::string msg;
    size_t head_room;
    bool linked;
    int result;
    size_t frame;       // 0: nothing written
    bool assertion;
  };
  const std::vector<Case> cases = {
      {"head room 3", "", "abcd", 3, true, -1, 0, true},
      {"no stream below", "", "abcd", 16, false, -1, 0, true},
      {"first message of 3 bytes", "", "abc", 16, true, -1, 0, false},
      {"later message of 1 byte", "abcd", "a", 16, true, 1, 5, false},
      {"largest first frame", "", std::string(65527, 'f'), 16, true, 1, 65535, false},
      {"first frame too long", "", std::string(65528, 'f'), 16, true, -1, 0, false},
      {"largest later frame", "abcd", std::string(65531, 'l'), 16, true, 1, 65535, false},
      {"later frame too long", "abcd", std::string(65532, 'l'), 16, true, -1, 0, false},
  };
  for (const Case& c : cases) {
    LogCapture cap;
    qlg_setlevel(0);
    End a, b;
    if (!c.first.empty()) pass(a, b, c.first, c.first.size() + 8);
    if (!c.linked) a.kvt->prev(SmartPtr<IStream>());
    EXPECT_EQ(a.send(c.msg, c.head_room), c.result) << c.name;
    auto frames = a.take();
    EXPECT_EQ(frames.size(), c.frame ? 1u : 0u) << c.name;
    EXPECT_EQ(cap.count("assertion failed for 'false'"), c.assertion ? 1u : 0u) << c.name;
    if (frames.size() != 1) continue;
    EXPECT_EQ(frames[0].size(), c.frame) << c.name;
    b.feed(frames[0]);
    EXPECT_TRUE(b.messages().back() == c.msg) << c.name;
  }
}

TEST(KvtStream, EmptyWritePassesDownUnframed) {
  End a;
  RefBlock empty(new qel::DataBlock(32, nullptr, nullptr));
  empty.preserv(16);
  EXPECT_EQ(a.kvt->write(empty, IStream::ISTREAM_WRITEOPT_DEFAULT), 1);
  ASSERT_EQ(a.bottom->writes.size(), 1u);
  EXPECT_EQ(a.bottom->writes[0].bytes, "");
  // Nothing of the key was spent: the first message still carries the key word.
  EXPECT_EQ(a.send("abcd"), 1);
  EXPECT_EQ(a.take().back().size(), 12u);
}

TEST(KvtStream, LengthFieldBelowTheHeadClosesTheStream) {
  for (int t = 0; t < 4; ++t) {
    End b;
    std::string bytes{'\x66', '\x00', static_cast<char>(t), '\x00'};
    b.feed(bytes + "more bytes after it");
    EXPECT_EQ(b.bottom->closes, 1) << t;
    EXPECT_TRUE(b.top->reads().empty()) << t;
  }
}

TEST(KvtStream, FirstFrameTooShortForTheKeyWordIsDropped) {
  LogCapture cap;
  qlg_setlevel(0);
  End b;
  b.feed(std::string("\x66\x00\x0b\x00", 4) + "1234567");  // 7 body bytes
  EXPECT_TRUE(b.top->reads().empty());
  EXPECT_EQ(b.bottom->closes, 0);
  EXPECT_EQ(cap.count("assertion failed"), 0u);
}

// Truncated frames and random bytes: nothing crashes or reads out of bounds (run under ASan),
// and a truncated frame is never passed up.
TEST(KvtStream, TruncatedAndGarbageInputIsHandledSafely) {
  End a;
  a.send("a first message");
  const std::string first = a.take()[0];
  for (size_t cut = 0; cut < first.size(); ++cut) {
    End b;
    b.feed(first.substr(0, cut));
    EXPECT_TRUE(b.top->reads().empty()) << cut;
  }
  std::mt19937 rng(18);
  for (int round = 0; round < 300; ++round) {
    End b;
    if (round % 2) {  // a stream that already knows its key gets garbage after good frames
      End s;
      s.send("warm up");
      b.feed(s.take()[0]);
    }
    const size_t warm = b.top->reads().size();
    std::string junk(1 + rng() % 600, '\0');
    for (auto& c : junk) c = static_cast<char>(rng());
    if (round % 3 == 0) junk[0] = 0x66;
    for (size_t at = 0; at < junk.size();) {
      size_t n = 1 + rng() % 64;
      b.feed(junk.substr(at, n));
      at += n;
    }
    auto reads = b.top->reads();
    for (size_t i = warm; i < reads.size(); ++i) EXPECT_LE(reads[i].length, junk.size());
  }
}

// ---------------------------------------------------------------------------------------------
// Two kvt_streams over a real qel::Tcp

class KvtTcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reactor_ = new qel::Reactor("kvt-test");
    ASSERT_EQ(reactor_->start(false), 0);
    server_top_ = new StreamRecorder;
    client_top_ = new StreamRecorder;
    uint16_t port = 0;
    vexo_test::on_reactor(reactor_, [&] {
      acceptor_ = new qel::Acceptor(reactor_, [this]() -> qel::Tcp* {
        qel::Tcp* tcp = new qel::Tcp(reactor_, 16);
        SmartPtr<kvt_stream> kvt(new kvt_stream(reactor_, 0));
        tcp->link(kvt.get());
        kvt->link(server_top_.get());
        server_tcp_ = tcp;
        return tcp;
      });
      EXPECT_EQ(acceptor_->listen("127.0.0.1", 0, nullptr), 0);
      port = acceptor_->port();
      client_tcp_ = new qel::Tcp(reactor_, 16);
      SmartPtr<kvt_stream> kvt(new kvt_stream(reactor_, 0));
      client_tcp_->link(kvt.get());
      kvt->link(client_top_.get());
      EXPECT_EQ(client_tcp_->connect("127.0.0.1", port), 0);
    });
    ASSERT_TRUE(client_top_->wait_open());
    ASSERT_TRUE(server_top_->wait_open());
  }
  void TearDown() override {
    vexo_test::on_reactor(reactor_, [this] {
      if (client_tcp_) client_tcp_->close();
      if (server_tcp_) server_tcp_->close();
      acceptor_->close();
    });
    EXPECT_TRUE(client_top_->wait_closed());
    EXPECT_TRUE(server_top_->wait_closed());
    vexo_test::on_reactor(reactor_, [this] {
      client_tcp_ = nullptr;
      server_tcp_ = nullptr;
      acceptor_ = nullptr;
    });
    reactor_->stop();
  }
  int send(const SmartPtr<StreamRecorder>& top, const std::string& msg) {
    int ret = 0;
    vexo_test::on_reactor(reactor_, [&] {
      RefBlock b(new qel::DataBlock(msg.size() + 32, nullptr, nullptr));
      b.preserv(16);
      b.copy(msg.data(), msg.size());
      ret = top->write(b, IStream::ISTREAM_WRITEOPT_DEFAULT);
    });
    return ret;
  }

  SmartPtr<qel::Reactor> reactor_;
  SmartPtr<qel::Acceptor> acceptor_;
  SmartPtr<qel::Tcp> client_tcp_, server_tcp_;
  SmartPtr<StreamRecorder> client_top_, server_top_;
};

TEST_F(KvtTcpTest, TwoStreamsTalkBothWays) {
  std::string to_server, to_client;
  ASSERT_GE(send(client_top_, "hello server"), 0);
  to_server += "hello server";
  ASSERT_TRUE(server_top_->wait_bytes(to_server.size()));
  for (size_t n = 1; n <= 9; ++n) {
    const std::string down = msg_of(n, 'c'), up = msg_of(n * 301, 's');
    ASSERT_GE(send(server_top_, up), 0);
    ASSERT_GE(send(client_top_, down), 0);
    to_client += up;
    to_server += down;
  }
  ASSERT_TRUE(server_top_->wait_bytes(to_server.size()));
  ASSERT_TRUE(client_top_->wait_bytes(to_client.size()));
  EXPECT_TRUE(server_top_->bytes() == to_server);
  EXPECT_TRUE(client_top_->bytes() == to_client);
}

}  // namespace
