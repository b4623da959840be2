// Tests of qel::qdp::qdp_stream on a running reactor: a fake lower node hands on_read chosen
// chunks and records what the stream writes; reassembly (packets beyond 1 MiB too), what a
// packet the protocol keeps holds, refused heads and sizes, expansion (large bodies off the
// reactor thread, in order of arrival), nothing handed on after a close, numbering, matched
// answers, time-outs, failures on close, sends from other threads, the typed send templates,
// and loopback Tcp pairs for real splitting and for a reactor let go under a stream.
#include "qel/qdp_stream.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libqel/core/qel_block_cache.h"
#include "qel/qel_handler.h"
#include "qel/qel_log.h"
#include "qel/qel_mbpool.h"
#include "qel/qel_reactor.h"
#include "support/descriptors.h"
#include "support/heap_use.h"
#include "support/log_capture.h"
#include "support/object_counts.h"
#include "support/stream_recorder.h"
#include "support/wait_for.h"

// ---- records following the codec contract ----
namespace qdp_test {

// Two members; sent as request 0x20, answered by echo_res.
struct echo_req {
  static constexpr uint16_t MSGID = 0x20;
  int32_t id = 0;
  std::string text;
};
struct echo_res {
  static constexpr uint16_t MSGID = 0x21;
  int32_t id = 0;
  std::string text;
};
// A record without an id of its own: its protocol names the id through qdp_msgid.
struct control_t {
  std::string item;
};
// Writes one byte less than it measures.
struct liar_t {
  static constexpr uint16_t MSGID = 0x30;
};

}  // namespace qdp_test

namespace qel {
namespace qdp {

template <>
struct qdp_msgid<qdp_test::control_t> {
  static constexpr uint16_t value = 0;
};

int qds_pack(uint8_t* out, int room, const qdp_test::echo_req& r, qds_context_t* ctx, bool tagged) {
  return qds_pack_struct(out, room, ctx, tagged, r.id, r.text);
}
int qds_unpack(qdp_test::echo_req& r, const uint8_t* in, int length, qds_context_t* ctx, bool tagged) {
  return qds_unpack_struct(in, length, ctx, tagged, r.id, r.text);
}
int qds_pack(uint8_t* out, int room, const qdp_test::echo_res& r, qds_context_t* ctx, bool tagged) {
  return qds_pack_struct(out, room, ctx, tagged, r.id, r.text);
}
int qds_unpack(qdp_test::echo_res& r, const uint8_t* in, int length, qds_context_t* ctx, bool tagged) {
  return qds_unpack_struct(in, length, ctx, tagged, r.id, r.text);
}
int qds_pack(uint8_t* out, int room, const qdp_test::control_t& r, qds_context_t* ctx, bool tagged) {
  return qds_pack_struct(out, room, ctx, tagged, r.item);
}
int qds_unpack(qdp_test::control_t& r, const uint8_t* in, int length, qds_context_t* ctx, bool tagged) {
  return qds_unpack_struct(in, length, ctx, tagged, r.item);
}
int qds_pack(uint8_t* out, int room, const qdp_test::liar_t&, qds_context_t* ctx, bool tagged) {
  if (!out) return 3;
  return qds_pack_multi(out, room, ctx, tagged, int64_t{5}, int64_t{6});
}

}  // namespace qdp
}  // namespace qel

namespace {

using qel::Any;
using qel::IStream;
using qel::Reactor;
using qel::RefBlock;
using qel::SmartPtr;
using qel::qdp::qdp_head;
using qel::qdp::qdp_resctx;
using qel::qdp::qdp_stream;
using vexo_test::LogCapture;
using vexo_test::on_reactor;
using vexo_test::StreamRecorder;
using vexo_test::waitFor;
using Bytes = std::vector<uint8_t>;

const char kFile[] = "libsrc/libqel/qdp/qdp_stream";

qel::ObjectCounter& test_counter() {
  static qel::ObjectCounter counter("qdp_stream_request_test");
  return counter;
}

Bytes bytes_of(const RefBlock& b) { return Bytes(b.rd_ptr(), b.rd_ptr() + b.length()); }
Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A block as a transport hands it up: 16 bytes of head room, then the bytes.
RefBlock read_block(const Bytes& bytes) {
  RefBlock b = qel::BlockPool::acquire_dblock(16 + bytes.size() + 1, test_counter());
  b.preserv(16);
  if (!bytes.empty()) b.copy(bytes.data(), bytes.size());
  return b;
}

// A plain packet: the head as written by qdp_pack, then the body.
Bytes packet(uint16_t id, uint32_t seq, const Bytes& body) {
  qdp_head h;
  h.msgmid = id;
  h.msgseq = seq;
  h.length = static_cast<int32_t>(body.size());
  Bytes out(10);
  qel::qdp::qdp_pack(h, out.data(), 10, 0);
  return concat(out, body);
}

// A head alone, announcing length body bytes.
Bytes head_only(uint16_t id, uint32_t seq, int32_t length) {
  qdp_head h;
  h.msgmid = id;
  h.msgseq = seq;
  h.length = length;
  Bytes out(10);
  qel::qdp::qdp_pack(h, out.data(), 10, 0);
  return out;
}

// The body compressed with bzip2 as a method-1 packet.
Bytes zipped_packet(uint16_t id, uint32_t seq, const Bytes& body) {
  RefBlock b = qel::BlockPool::acquire_dblock(10 + body.size(), test_counter());
  Bytes slot(10, 0);
  b.copy(slot.data(), slot.size());
  b.copy(body.data(), body.size());
  int ret = qel::qdp::qdp_serialize_dblock(b, id, seq, QEL_COMPRESS_BZIP2, static_cast<uint32_t>(body.size()), 0, 0);
  EXPECT_GT(ret, 0);
  Bytes out = bytes_of(b);
  EXPECT_EQ(out[1], 1) << "the body must compress";
  return out;
}

// n bytes bzip2 cannot shrink.
Bytes random_body(size_t n) {
  Bytes out(n);
  uint32_t x = 2463534242u;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

Bytes text_body(size_t n) {
  Bytes body;
  const char text[] = "qdp ";
  for (size_t i = 0; i < n; ++i) body.push_back(static_cast<uint8_t>(text[i % 4]));
  return body;
}

// The 10-byte failed answer handed up for id and seq.
Bytes failed_answer(uint16_t id, uint32_t seq) { return head_only(id, seq, -1); }

std::string ctx_text(const Any& ctx) {
  if (ctx.is_i64()) return std::to_string(ctx.i64());
  if (ctx.is_str()) return ctx.str();
  return "?";
}

// What the stream wrote down.
struct Written {
  Bytes bytes;
  size_t prespace;
  int opt;
};

// The node below the stream: records writes and closes; writes return result().
class FakeLower : public IStream {
 public:
  int write(RefBlock& data, OKT_ISTREAM_WRITEOPT opt) override {
    std::lock_guard<std::mutex> lk(m_);
    writes_.push_back(Written{bytes_of(data), data.prespace(), opt});
    return result_;
  }
  void close() override {
    {
      std::lock_guard<std::mutex> lk(m_);
      ++closes_;
    }
    IStream::close();
  }
  std::vector<Written> writes() {
    std::lock_guard<std::mutex> lk(m_);
    return writes_;
  }
  int closes() {
    std::lock_guard<std::mutex> lk(m_);
    return closes_;
  }
  void set_result(int r) {
    std::lock_guard<std::mutex> lk(m_);
    result_ = r;
  }

 private:
  std::mutex m_;  // guards everything below
  std::vector<Written> writes_;
  int closes_ = 0;
  int result_ = 1;
};

// What on_packet saw.
struct Seen {
  qdp_head head;
  Bytes body;
  Bytes whole;
  std::string ctx;
};

// A protocol stream that records on_packet and on_timeout, then runs the base time-out.
class RecStream : public qdp_stream {
 public:
  explicit RecStream(const SmartPtr<Reactor>& reactor) : qdp_stream(reactor, 0) {}
  void on_open(bool passive, const _qel_sockaddr_t& remote) override {
    opened_ = true;
    qdp_stream::on_open(passive, remote);
  }
  void on_close() override {
    qdp_stream::on_close();
    ++closes_;
    closed_ = true;
  }
  // A packet is recorded once the protocol is done with it (after the hook, when one is set),
  // with how many hand-ons were under way, its own included. With keep_, the protocol keeps
  // the packet as it was handed on (as the broker does with a publish it forwards).
  int on_packet(const qdp_head& head, const RefBlock& body, const RefBlock& whole, const Any& ctx) override {
    const int depth = ++depth_;
    if (depth > deepest_) deepest_ = depth;
    if (during_) during_(*this);
    --depth_;
    if (tally_) {
      tally_(head, whole);
      return 0;
    }
    std::lock_guard<std::mutex> lk(m_);
    seen_.push_back(Seen{head, bytes_of(body), bytes_of(whole), ctx_text(ctx)});
    if (keep_ && keep_(head)) kept_.push_back(whole);
    return 0;
  }
  std::vector<RefBlock> kept() {
    std::lock_guard<std::mutex> lk(m_);
    return kept_;
  }
  int on_timeout(qdp_resctx* ctx) override {
    {
      std::lock_guard<std::mutex> lk(m_);
      timeouts_.push_back(ctx_text(ctx->context()));
    }
    return qdp_stream::on_timeout(ctx);
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lk(m_);
    return seen_;
  }
  std::vector<std::string> timeouts() {
    std::lock_guard<std::mutex> lk(m_);
    return timeouts_;
  }
  void expand_through(unzip_runner run) { set_unzip_runner(std::move(run)); }
  void hold() { hold_packets(); }
  void release() { release_packets(); }
  void reopen() { new_connection(); }
  void park_up_to(size_t bytes) { set_park_limit(bytes); }
  // Reactor thread: what the protocol does inside each on_packet; set before the packets come.
  std::function<void(RecStream&)> during_;
  // Reactor thread: which packets the protocol keeps; set before the packets come.
  std::function<bool(const qdp_head&)> keep_;
  // Reactor thread: when set, each packet goes here instead of being recorded (a test that
  // weighs the heap keeps no copies); set before the packets come.
  std::function<void(const qdp_head&, const RefBlock&)> tally_;
  // The most hand-ons under way at once.
  int deepest() const { return deepest_.load(); }

 private:
  std::atomic<int> depth_{0};    // written on the reactor thread
  std::atomic<int> deepest_{0};  // written on the reactor thread
  std::mutex m_;  // guards everything below
  std::vector<Seen> seen_;
  std::vector<std::string> timeouts_;
  std::vector<RefBlock> kept_;

 public:
  std::atomic<bool> opened_{false};
  std::atomic<bool> closed_{false};
  std::atomic<int> closes_{0};
};

class QdpStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = qlg_getlevel();
    qlg_setlevel(0);
    reactor_ = new Reactor("qdp-stream-test");
    ASSERT_EQ(reactor_->start(false), 0);
    on_reactor(reactor_, [this] {
      lower_ = new FakeLower;
      stream_ = new RecStream(reactor_);
      lower_->link(stream_.get());
    });
  }
  void TearDown() override {
    // The close drops the pending requests, which hold the stream.
    on_reactor(reactor_, [this] {
      stream_->on_close();
      lower_->link(nullptr);
      stream_->prev(nullptr);
      if (transport_) {
        transport_->link(nullptr);
        lower_->prev(nullptr);
        transport_->close();
      }
    });
    on_reactor(reactor_, [this] { read_ = RefBlock(); });
    transport_ = nullptr;
    upper_ = nullptr;
    stream_ = nullptr;
    lower_ = nullptr;
    reactor_->stop();
    qlg_setlevel(saved_level_);
  }
  // An idle transport under the fake node, as a real chain has one: a large body's expansion
  // leaves the reactor only where the stream can hold the reading meanwhile.
  void put_transport_below() {
    on_reactor(reactor_, [this] {
      transport_ = new qel::Tcp(reactor_, 16);
      transport_->link(lower_.get());
    });
  }
  void link_upper() {
    upper_ = new StreamRecorder(true);
    on_reactor(reactor_, [this] { stream_->link(upper_.get()); });
  }
  // Hands bytes to on_read as a transport does: in its read block of room bytes behind 16 bytes
  // of head room, grown when the bytes need more, reused while no layer keeps it (the stream
  // may hand it its emptied buffer in exchange). The read block's data block as on_read got it.
  const uint8_t* transport_read(const Bytes& bytes, size_t room = 2048) {
    const uint8_t* given = nullptr;
    on_reactor(reactor_, [&] {
      if (read_.capacity() == 0) {
        read_ = qel::BlockPool::acquire_dblock(16 + room, test_counter());
        read_.preserv(16);
      }
      if (read_.space() < bytes.size()) read_.resize(read_.capacity() + bytes.size());
      read_.copy(bytes.data(), bytes.size());
      given = read_.base_ptr();
      stream_->on_read(read_, Any(static_cast<int64_t>(bytes.size()), false));
      if (read_.capacity() != 0 && read_.is_fullown()) {
        read_.reset(16);
      } else {
        read_ = RefBlock();
      }
    });
    return given;
  }
  // The capacity of the transport's read block now (0: it takes a fresh one for its next read).
  size_t read_block_capacity() {
    size_t n = 0;
    on_reactor(reactor_, [&] { n = read_.capacity(); });
    return n;
  }
  // Hands bytes to on_read as one read of the node below.
  void feed(const Bytes& bytes) {
    on_reactor(reactor_, [&] {
      RefBlock b = read_block(bytes);
      stream_->on_read(b, Any(static_cast<int64_t>(bytes.size()), false));
    });
  }
  // do_request on the reactor thread; the result.
  int request_on_reactor(uint16_t id, int timeout, const Any& ctx, const Bytes& body = Bytes()) {
    int ret = 0;
    on_reactor(reactor_, [&] {
      RefBlock b = read_block(packet(id, 0, body));
      ret = stream_->do_request(b, timeout, ctx);
    });
    return ret;
  }
  // The sequence of the last packet written down.
  uint32_t last_written_seq() {
    std::vector<Written> w = lower_->writes();
    if (w.empty()) return 0xFFFFFFFF;
    qdp_head h;
    qel::qdp::qdp_unpack(h, w.back().bytes.data(), static_cast<int>(w.back().bytes.size()), 0);
    return h.msgseq;
  }
  std::vector<Bytes> upper_reads() {
    std::vector<Bytes> out;
    for (const RefBlock& b : upper_->kept()) out.push_back(bytes_of(b));
    return out;
  }
  std::vector<int64_t> upper_infos() {
    std::vector<int64_t> out;
    for (const auto& r : upper_->reads()) out.push_back(r.info);
    return out;
  }
  unsigned saved_level_ = 0;
  SmartPtr<Reactor> reactor_;
  SmartPtr<qel::Tcp> transport_;  // null unless put_transport_below
  SmartPtr<FakeLower> lower_;
  SmartPtr<RecStream> stream_;
  SmartPtr<StreamRecorder> upper_;
  RefBlock read_;  // reactor thread: the read block of transport_read
};

// ---- reassembly ----

TEST_F(QdpStreamTest, TwoPacketsInOneReadAreDeliveredInOrder) {
  Bytes a = packet(2, 0, text_bytes("first"));
  Bytes b = packet(4, 0, text_bytes("second!"));
  feed(concat(a, b));
  std::vector<Seen> seen = stream_->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].head.msgmid, 2);
  EXPECT_EQ(seen[0].body, text_bytes("first"));
  EXPECT_EQ(seen[0].whole, a);
  EXPECT_EQ(seen[0].ctx, "0");
  EXPECT_EQ(seen[1].head.msgmid, 4);
  EXPECT_EQ(seen[1].body, text_bytes("second!"));
  EXPECT_EQ(seen[1].whole, b);
}

TEST_F(QdpStreamTest, OnePacketOverThreeReadsIsDeliveredOnceAfterTheThird) {
  Bytes p = packet(6, 0, text_body(3000));
  feed(Bytes(p.begin(), p.begin() + 4));
  feed(Bytes(p.begin() + 4, p.begin() + 9));  // nine bytes: no head yet
  EXPECT_TRUE(stream_->seen().empty());
  feed(Bytes(p.begin() + 9, p.end() - 1));
  EXPECT_TRUE(stream_->seen().empty());
  feed(Bytes(p.end() - 1, p.end()));
  std::vector<Seen> seen = stream_->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].whole, p);
  EXPECT_EQ(seen[0].body, text_body(3000));
}

// Any chunking of a stream of packets delivers the same packets in order.
class QdpChunkTest : public QdpStreamTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(QdpChunkTest, AnyChunkingDeliversEveryPacketOnce) {
  std::vector<Bytes> packets = {packet(2, 0, Bytes()), packet(4, 0, text_bytes("abc")), packet(8, 0, text_body(5000)),
                                packet(10, 0, text_bytes("x")), zipped_packet(12, 0, text_body(3000))};
  Bytes all;
  for (const Bytes& p : packets) all = concat(all, p);
  const size_t chunk = GetParam() == 0 ? all.size() : GetParam();
  for (size_t at = 0; at < all.size(); at += chunk)
    feed(Bytes(all.begin() + at, all.begin() + std::min(all.size(), at + chunk)));
  std::vector<Seen> seen = stream_->seen();
  ASSERT_EQ(seen.size(), packets.size());
  for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(seen[i].whole, packets[i]) << i;
  EXPECT_EQ(seen[4].body, text_body(3000));
  EXPECT_EQ(lower_->closes(), 0);
}

INSTANTIATE_TEST_SUITE_P(Chunks, QdpChunkTest, ::testing::Values(1, 9, 10, 11, 4096, 0));

// Packets around and beyond the 1 MiB a reactor's block cache once stopped at, read in 64 KiB
// chunks with a small packet behind each, arrive whole and in order.
TEST_F(QdpStreamTest, PacketsBeyondOneMebibyteAreReassembledWhole) {
  for (size_t n : {size_t(1u << 20) - 10, size_t(1u << 20), size_t(1u << 20) + 1, size_t(4u << 20) + 7}) {
    SCOPED_TRACE(n);
    Bytes body = random_body(n);
    Bytes big = packet(2, 0, body);
    Bytes small = packet(4, 0, text_bytes("after"));
    Bytes all = concat(big, small);
    const size_t before = stream_->seen().size();
    for (size_t at = 0; at < all.size(); at += 65536)
      feed(Bytes(all.begin() + at, all.begin() + std::min(all.size(), at + 65536)));
    std::vector<Seen> seen = stream_->seen();
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_TRUE(seen[before].body == body);
    EXPECT_EQ(seen[before].whole.size(), big.size());
    EXPECT_EQ(seen[before + 1].whole, small);
  }
  EXPECT_EQ(lower_->closes(), 0);
}

// ---- what a packet kept by the protocol holds ----

// One read of the transport: the bytes it brings and the room of its read block.
struct KeptRead {
  Bytes bytes;
  size_t room;
};

// How packets reach a protocol that keeps some of them (as the broker keeps a publish it
// forwards), and which of them must go on in the block they arrived in.
struct KeptCase {
  const char* name;
  std::vector<KeptRead> reads;
  std::set<uint16_t> kept;      // ids the protocol keeps
  uint16_t in_read_block;       // an id alone in the last read, handed on in that read's block, or 0
  uint16_t in_grown_buffer;     // an id handed on in the buffer grown to its length, or 0
};

void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

// The packet split into reads of room bytes.
std::vector<KeptRead> reads_of(const Bytes& p, size_t room) {
  std::vector<KeptRead> out;
  for (size_t at = 0; at < p.size(); at += room)
    out.push_back(KeptRead{Bytes(p.begin() + at, p.begin() + std::min(p.size(), at + room)), room});
  return out;
}

std::vector<KeptRead> then(std::vector<KeptRead> a, const std::vector<KeptRead>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<KeptCase> kept_cases() {
  const size_t kRead = 2048;        // a transport's first read block
  const size_t kLargeRead = 65536;  // its read block once reads have grown
  const Bytes large = packet(2, 0, random_body(1u << 20));
  return {
      {"SmallPacketsOnePerRead",
       {{packet(2, 0, text_body(100)), kRead}, {packet(4, 0, text_body(100)), kRead},
        {packet(6, 0, text_body(100)), kRead}},
       {2, 4, 6}, 0, 0},
      {"APacketBehindAnotherInOneRead",
       {{concat(packet(2, 0, text_body(100)), packet(4, 0, text_body(100))), kRead}}, {2, 4}, 0, 0},
      {"APacketThatFillsMostOfItsRead", {{packet(2, 0, text_body(1500)), kRead}}, {2}, 2, 0},
      // The buffer grown for the large packet, which the protocol lets go, must not come back
      // for the small ones, one per read.
      {"ALargePacketGrewTheBufferThenSmallOnesAloneInTheirReads",
       then(reads_of(large, kLargeRead), {{packet(4, 0, text_body(100)), kLargeRead},
                                          {packet(6, 0, text_body(100)), kLargeRead},
                                          {packet(8, 0, text_body(100)), kLargeRead}}),
       {4, 6, 8}, 0, 0},
      {"ALargeKeptPacketGoesInTheBufferItGrew",
       then(reads_of(large, kLargeRead), {{packet(4, 0, text_body(100)), kLargeRead}}), {2, 4}, 0, 2},
  };
}

// Blocks grown for packets (by the reassembly buffer's growth or a merge) alive now.
long grown_blocks() { return vexo_test::live_objects("resize") + vexo_test::live_objects("merge"); }

class QdpKeptPacketTest : public QdpStreamTest, public ::testing::WithParamInterface<KeptCase> {};

// Every packet the protocol keeps holds a block of at most KEPT_FACTOR times its length, and a
// packet whose block fits it goes on in place: in its read's block, or in the buffer grown to
// its length. Nothing the protocol let go stays pinned: no grown buffer outlives its packet,
// and the transport's read block stays within REUSE_MAX.
TEST_P(QdpKeptPacketTest, AKeptPacketHoldsAtMostTwiceItsLengthAndAFittingOneGoesInPlace) {
  const KeptCase& c = GetParam();
  const std::set<uint16_t> kept_ids = c.kept;
  on_reactor(reactor_, [&] { stream_->keep_ = [kept_ids](const qdp_head& h) { return kept_ids.count(h.msgmid) != 0; }; });
  const long grown_before = grown_blocks();
  std::vector<const uint8_t*> given;
  for (const KeptRead& r : c.reads) given.push_back(transport_read(r.bytes, r.room));

  const std::vector<RefBlock> kept = stream_->kept();
  ASSERT_EQ(kept.size(), c.kept.size());
  for (const RefBlock& k : kept) {
    qdp_head h;
    ASSERT_EQ(qel::qdp::qdp_unpack(h, k.rd_ptr(), static_cast<int>(k.length()), 0), 10);
    SCOPED_TRACE(h.msgmid);
    EXPECT_EQ(k.length(), 10u + static_cast<size_t>(h.length));
    EXPECT_LE(k.capacity(), qdp_stream::KEPT_FACTOR * k.length());
    if (h.msgmid == c.in_read_block) {
      EXPECT_EQ(k.base_ptr(), given.back()) << "copied";
    }
    if (h.msgmid == c.in_grown_buffer) {
      // Grown to its length, up to the grain of the reactor's block cache (that it is the grown
      // buffer, not a copy, the count of grown blocks below tells).
      EXPECT_LT(k.capacity() - k.length(), qel::BlockCache::LARGE_GRAIN) << "grown past its length";
    }
  }
  EXPECT_EQ(grown_blocks() - grown_before, c.in_grown_buffer != 0 ? 1 : 0) << "a grown buffer stays pinned";
  EXPECT_LE(read_block_capacity(), qdp_stream::REUSE_MAX);
  EXPECT_EQ(lower_->closes(), 0);
}

INSTANTIATE_TEST_SUITE_P(Reads, QdpKeptPacketTest, ::testing::ValuesIn(kept_cases()),
                         [](const ::testing::TestParamInfo<KeptCase>& info) { return std::string(info.param.name); });

// A large packet and the start of a small one come in one read, and the rest of the small one
// is long in coming: meanwhile the stream keeps the start in a block of the small packet's size,
// not in the buffer grown for the large one. Then the small one arrives whole.
TEST_F(QdpStreamTest, AnIdleStreamPinsNoBufferGrownForAnEarlierPacket) {
  const Bytes large = packet(2, 0, random_body(1u << 20));
  const Bytes small = packet(4, 0, text_body(100));
  const long grown_before = grown_blocks();
  for (const KeptRead& r : reads_of(concat(large, Bytes(small.begin(), small.begin() + 20)), 65536))
    transport_read(r.bytes, r.room);
  ASSERT_EQ(stream_->seen().size(), 1u);
  EXPECT_EQ(grown_blocks() - grown_before, 0) << "the grown buffer stays pinned";
  transport_read(Bytes(small.begin() + 20, small.end()));
  ASSERT_EQ(stream_->seen().size(), 2u);
  EXPECT_EQ(stream_->seen()[1].whole, small);
  EXPECT_EQ(lower_->closes(), 0);
}

// ---- what a stream and its transport's read block keep after a large packet ----

const size_t kLarge = 8u << 20;
const size_t kSmallPackets = 24;

Bytes small_packet(size_t i) { return packet(static_cast<uint16_t>(4 + 2 * i), 0, text_body(100)); }

// bytes in reads of 64 KiB, the room a transport's read block grows to.
std::vector<Bytes> chunks(const Bytes& bytes) {
  std::vector<Bytes> out;
  for (size_t at = 0; at < bytes.size(); at += 65536)
    out.emplace_back(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + 65536));
  return out;
}

// A run of large packets, each in reads of its own (as calls answered in turn), then one more
// large packet and the small ones after it: how they arrive, from the large packet's reads (64 KiB
// each) on.
struct AfterLarge {
  const char* name;
  int run;        // large packets before the last one
  size_t smalls;  // small packets handed on
  std::vector<Bytes> (*reads)(const Bytes& last_large);
};

void PrintTo(const AfterLarge& c, std::ostream* os) { *os << c.name; }

std::vector<Bytes> one_small_read(const Bytes& last) {
  std::vector<Bytes> reads = chunks(last);
  reads.push_back(small_packet(0));
  return reads;
}

std::vector<Bytes> small_ones_in_one_read(const Bytes& last) {
  std::vector<Bytes> reads = chunks(last);
  Bytes smalls;
  for (size_t i = 0; i < kSmallPackets; ++i) smalls = concat(smalls, small_packet(i));
  reads.push_back(smalls);
  return reads;
}

std::vector<Bytes> small_ones_one_per_read(const Bytes& last) {
  std::vector<Bytes> reads = chunks(last);
  for (size_t i = 0; i < kSmallPackets; ++i) reads.push_back(small_packet(i));
  return reads;
}

// The sends end one byte into the next packet's head: the large packet's last read brings the
// first byte of the first small packet, each later read the rest of one and the first byte of
// the next.
std::vector<Bytes> reads_ending_in_the_next_head(const Bytes& last) {
  std::vector<Bytes> reads = chunks(concat(last, Bytes(1, small_packet(0)[0])));
  for (size_t i = 0; i + 1 < kSmallPackets; ++i) {
    const Bytes p = small_packet(i);
    reads.push_back(concat(Bytes(p.begin() + 1, p.end()), Bytes(1, small_packet(i + 1)[0])));
  }
  return reads;
}

// Blocks made for packets (grown, merged or copied) so far.
long packet_blocks_made() {
  return vexo_test::made_objects("resize") + vexo_test::made_objects("merge") + vexo_test::made_objects("on_read");
}

class QdpAfterLargeTest : public QdpStreamTest, public ::testing::WithParamInterface<AfterLarge> {};

// However the bytes after a large packet arrive, once small packets follow, the stream and its
// transport's read block hold REUSE_MAX each at most, not the large packet's block. A run of
// large packets meanwhile goes on in place in the two blocks the first two grew: no block is
// made for a later one, neither grown nor copied.
TEST_P(QdpAfterLargeTest, AfterSmallPacketsNothingAboveTheBoundStays) {
  const AfterLarge& c = GetParam();
  std::vector<Bytes> reads;
  for (int i = 0; i <= c.run; ++i) {
    const Bytes large = packet(2, 0, random_body(kLarge));
    std::vector<Bytes> more = i < c.run ? chunks(large) : c.reads(large);
    reads.insert(reads.end(), more.begin(), more.end());
  }
  std::vector<const uint8_t*> large_blocks;  // where each large packet was handed on
  std::vector<long> made;                    // blocks made until each large packet was handed on
  size_t small = 0;
  // The read block and the buffer exist before the weighing starts.
  transport_read(small_packet(0), 65536);
  on_reactor(reactor_, [&] {
    stream_->tally_ = [&](const qdp_head& h, const RefBlock& whole) {
      if (h.msgmid != 2) {
        ++small;
        return;
      }
      large_blocks.push_back(whole.base_ptr());
      made.push_back(packet_blocks_made());
    };
  });
  const size_t before = vexo_test::heap_held({reactor_.get()});
  for (const Bytes& r : reads) transport_read(r, 65536);
  const long held = static_cast<long>(vexo_test::heap_held({reactor_.get()})) - static_cast<long>(before);

  ASSERT_EQ(large_blocks.size(), static_cast<size_t>(c.run + 1));
  EXPECT_EQ(small, c.smalls);
  // The buffer and the read block, REUSE_MAX each; the heap's own headers and the recorder.
  const long kSlack = 256 << 10;
  EXPECT_LE(held, static_cast<long>(2 * qdp_stream::REUSE_MAX) + kSlack) << "held after the small packets";
  EXPECT_LE(read_block_capacity(), qdp_stream::REUSE_MAX);
  for (int i = 2; i < c.run; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(made[i], made[1]) << "a block made for a packet of the run";
    EXPECT_TRUE(large_blocks[i] == large_blocks[i - 2]) << "not in a block of the run";
  }
  EXPECT_EQ(lower_->closes(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Arrivals, QdpAfterLargeTest,
    ::testing::Values(AfterLarge{"OneLargeThenOneSmallRead", 0, 1, one_small_read},
                      AfterLarge{"OneLargeThenSmallOnesInOneRead", 0, kSmallPackets, small_ones_in_one_read},
                      AfterLarge{"OneLargeThenSmallOnesOnePerRead", 0, kSmallPackets, small_ones_one_per_read},
                      AfterLarge{"OneLargeThenReadsEndingInTheNextHead", 0, kSmallPackets - 1,
                                 reads_ending_in_the_next_head},
                      AfterLarge{"ARunOfLargeThenOneSmallRead", 4, 1, one_small_read},
                      AfterLarge{"ARunOfLargeThenSmallOnesInOneRead", 4, kSmallPackets, small_ones_in_one_read},
                      AfterLarge{"ARunOfLargeThenReadsEndingInTheNextHead", 4, kSmallPackets - 1,
                                 reads_ending_in_the_next_head}),
    [](const ::testing::TestParamInfo<AfterLarge>& info) { return std::string(info.param.name); });

// Expansion of a body above 10240 bytes runs where the runner puts it; the packets behind it
// wait, then follow in order. A runner that refuses leaves the expansion to the reactor thread,
// and small bodies never leave it.
TEST_F(QdpStreamTest, LargeBodiesExpandOffTheReactorAndLaterPacketsWaitForThem) {
  put_transport_below();
  std::mutex m;
  std::vector<std::function<void()>> parked;
  std::atomic<bool> refuse{false};
  std::atomic<int> offered{0};
  on_reactor(reactor_, [&] {
    stream_->expand_through([&](std::function<void()> work) {
      ++offered;
      if (refuse.load()) return -1;
      std::lock_guard<std::mutex> lk(m);
      parked.push_back(std::move(work));
      return 0;
    });
  });
  Bytes large = zipped_packet(2, 0, text_body(20000));
  Bytes small_zipped = zipped_packet(4, 0, text_body(3000));
  Bytes plain = packet(6, 0, text_bytes("plain"));
  feed(concat(large, small_zipped));
  feed(plain);
  EXPECT_EQ(offered.load(), 1);
  EXPECT_TRUE(stream_->seen().empty());  // both wait behind the large one
  std::function<void()> work;
  {
    std::lock_guard<std::mutex> lk(m);
    ASSERT_EQ(parked.size(), 1u);
    work = std::move(parked[0]);
    parked.clear();
  }
  std::thread(work).join();
  ASSERT_TRUE(waitFor([&] { return stream_->seen().size() == 3; }));
  std::vector<Seen> seen = stream_->seen();
  EXPECT_EQ(seen[0].head.msgmid, 2);
  EXPECT_EQ(seen[0].head.zip(), 0);
  EXPECT_EQ(seen[0].body, text_body(20000));
  EXPECT_EQ(seen[0].whole, large);
  EXPECT_EQ(seen[1].body, text_body(3000));
  EXPECT_EQ(seen[2].whole, plain);
  EXPECT_EQ(offered.load(), 1);  // the 3000-byte body was expanded in place

  refuse = true;
  feed(large);
  seen = stream_->seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].body, text_body(20000));
  EXPECT_EQ(offered.load(), 2);
  on_reactor(reactor_, [this] { stream_->expand_through(nullptr); });
}

// What a protocol does inside on_packet, and where the large packet in front is expanded.
struct HoldInPacket {
  const char* name;
  bool on_worker;   // else in place (the runner refuses)
  bool hold_again;  // holds once more after its release; the test releases it from outside
};

void PrintTo(const HoldInPacket& c, std::ostream* os) { *os << c.name; }

class QdpHoldInPacketTest : public QdpStreamTest, public ::testing::WithParamInterface<HoldInPacket> {};

// A protocol that holds the stream and releases it while a packet is handed on, as the broker
// does when the worker that should decode a request refuses it, gets the packets behind that
// one after it has returned: one at a time, none inside another, in the order they came;
// behind an expansion on a worker as behind one in place. One that holds again gets the next
// packet at the next release.
TEST_P(QdpHoldInPacketTest, PacketsBehindAnExpansionAreHandedOnInOrderAndNeverNested) {
  const HoldInPacket& c = GetParam();
  put_transport_below();
  std::mutex m;
  std::vector<std::function<void()>> parked;
  on_reactor(reactor_, [&] {
    stream_->expand_through([&](std::function<void()> work) {
      if (!c.on_worker) return -1;
      std::lock_guard<std::mutex> lk(m);
      parked.push_back(std::move(work));
      return 0;
    });
    stream_->during_ = [&c](RecStream& s) {
      s.hold();
      s.release();
      if (c.hold_again) s.hold();
    };
  });
  feed(concat(concat(zipped_packet(2, 0, text_body(20000)), packet(4, 0, text_bytes("four"))),
              packet(6, 0, text_bytes("six"))));
  if (c.on_worker) {
    std::vector<std::function<void()>> work;
    {
      std::lock_guard<std::mutex> lk(m);
      work.swap(parked);
    }
    ASSERT_EQ(work.size(), 1u);
    std::thread(work[0]).join();
  }
  const auto ids = [this] {
    std::vector<int> out;
    for (const Seen& s : stream_->seen()) out.push_back(s.head.msgmid);
    return out;
  };
  const bool all = waitFor([&] {
    if (c.hold_again) on_reactor(reactor_, [this] { stream_->release(); });
    return stream_->seen().size() >= 3;
  });
  EXPECT_TRUE(all) << stream_->seen().size() << " of 3 packets";
  EXPECT_EQ(ids(), (std::vector<int>{2, 4, 6}));
  EXPECT_EQ(stream_->deepest(), 1);
  on_reactor(reactor_, [this] {
    stream_->during_ = nullptr;
    stream_->release();
    stream_->expand_through(nullptr);
  });
}

const HoldInPacket kHoldsInPacket[] = {
    {"ReleasedOnAWorker", true, false},
    {"HeldAgainOnAWorker", true, true},
    {"ReleasedInPlace", false, false},
    {"HeldAgainInPlace", false, true},
};

INSTANTIATE_TEST_SUITE_P(Holds, QdpHoldInPacketTest, ::testing::ValuesIn(kHoldsInPacket),
                         [](const ::testing::TestParamInfo<HoldInPacket>& info) {
                           return std::string(info.param.name);
                         });

// ---- nothing is handed on after a close ----

// Where the packet whose protocol closes the stream lies, and what lies behind it.
struct CloseInPacket {
  const char* name;
  bool closer_zipped;  // the closing packet is expanded on a worker
  bool zipped_behind;  // a packet behind it would be expanded on a worker
};

void PrintTo(const CloseInPacket& c, std::ostream* os) { *os << c.name; }

class QdpCloseInPacketTest : public QdpStreamTest, public ::testing::WithParamInterface<CloseInPacket> {};

// The protocol closes the stream while it is handed the first of five packets read together:
// none of the four behind it is handed on, none is given to the worker, and on_close comes once.
TEST_P(QdpCloseInPacketTest, NoPacketReadBehindIsHandedOnAfterTheClose) {
  const CloseInPacket& c = GetParam();
  put_transport_below();
  std::mutex m;
  std::vector<std::function<void()>> parked;
  std::atomic<int> offered{0};
  on_reactor(reactor_, [&] {
    stream_->expand_through([&](std::function<void()> work) {
      ++offered;
      std::lock_guard<std::mutex> lk(m);
      parked.push_back(std::move(work));
      return 0;
    });
    stream_->during_ = [](RecStream& s) {
      if (s.seen().empty()) s.close();
    };
  });
  Bytes all = c.closer_zipped ? zipped_packet(2, 0, text_body(20000)) : packet(2, 0, text_bytes("two"));
  for (uint16_t id = 4; id <= 10; id += 2) {
    all = concat(all, c.zipped_behind && id == 6 ? zipped_packet(id, 0, text_body(20000)) : packet(id, 0, text_bytes("x")));
  }
  feed(all);
  if (c.closer_zipped) {
    std::function<void()> work;
    {
      std::lock_guard<std::mutex> lk(m);
      ASSERT_EQ(parked.size(), 1u);
      work = std::move(parked[0]);
      parked.clear();
    }
    std::thread(work).join();
  }
  ASSERT_TRUE(waitFor([this] { return stream_->closes_.load() >= 1; }));
  on_reactor(reactor_, [] {});  // anything still posted has run
  ASSERT_EQ(stream_->seen().size(), 1u);
  EXPECT_EQ(stream_->seen()[0].head.msgmid, 2);
  EXPECT_EQ(offered.load(), c.closer_zipped ? 1 : 0);
  EXPECT_EQ(stream_->closes_.load(), 1);
  EXPECT_EQ(lower_->closes(), 1);
  // Bytes still read after the close are dropped.
  feed(packet(12, 0, text_bytes("late")));
  EXPECT_EQ(stream_->seen().size(), 1u);
  on_reactor(reactor_, [this] {
    stream_->during_ = nullptr;
    stream_->expand_through(nullptr);
  });
}

const CloseInPacket kClosesInPacket[] = {
    {"InPlace", false, false},
    {"InPlaceBeforeAnExpansion", false, true},
    {"InAnExpandedPacket", true, false},
};

INSTANTIATE_TEST_SUITE_P(Closes, QdpCloseInPacketTest, ::testing::ValuesIn(kClosesInPacket),
                         [](const ::testing::TestParamInfo<CloseInPacket>& info) {
                           return std::string(info.param.name);
                         });

// The node above closes the chain (its close travels down through the stream) while it is
// handed the first of three packets read together: it gets no other.
class ClosingUpper : public StreamRecorder {
 public:
  void on_read(RefBlock& data, const Any& info) override {
    StreamRecorder::on_read(data, info);
    close();
  }
};

TEST_F(QdpStreamTest, NothingIsHandedOnAfterTheNodeAboveClosed) {
  put_transport_below();
  SmartPtr<ClosingUpper> upper(new ClosingUpper);
  on_reactor(reactor_, [&] { stream_->link(upper.get()); });
  feed(concat(concat(packet(2, 0, text_bytes("a")), packet(4, 0, text_bytes("b"))), packet(6, 0, text_bytes("c"))));
  ASSERT_TRUE(waitFor([&] { return upper->closes() >= 1; }));
  on_reactor(reactor_, [] {});
  EXPECT_EQ(upper->reads().size(), 1u);
  EXPECT_EQ(upper->bytes(), std::string(reinterpret_cast<const char*>(packet(2, 0, text_bytes("a")).data()), 11));
  EXPECT_EQ(upper->closes(), 1);
  EXPECT_TRUE(stream_->close_asked());
}

// The protocol holds the stream in a packet's hand-on and the stream is closed before the
// release, on the reactor thread or from another: the release hands nothing on.
TEST_F(QdpStreamTest, AReleaseAfterTheCloseHandsNothingOn) {
  for (const bool from_another_thread : {false, true}) {
    SCOPED_TRACE(from_another_thread ? "closed from another thread" : "closed on the reactor thread");
    TearDown();
    SetUp();
    put_transport_below();
    on_reactor(reactor_, [this] {
      stream_->during_ = [](RecStream& s) {
        if (s.seen().empty()) s.hold();
      };
    });
    feed(concat(packet(2, 0, text_bytes("held")), packet(4, 0, text_bytes("behind"))));
    ASSERT_EQ(stream_->seen().size(), 1u);
    if (from_another_thread) {
      stream_->close();
      EXPECT_TRUE(stream_->close_asked());
      on_reactor(reactor_, [this] { stream_->release(); });
    } else {
      // Released before on_close can come, which drops what is buffered.
      on_reactor(reactor_, [this] {
        stream_->close();
        stream_->release();
      });
    }
    ASSERT_TRUE(waitFor([this] { return stream_->closes_.load() >= 1; }));
    on_reactor(reactor_, [this] { stream_->release(); });
    EXPECT_EQ(stream_->seen().size(), 1u);
    EXPECT_EQ(stream_->closes_.load(), 1);
    on_reactor(reactor_, [this] { stream_->during_ = nullptr; });
  }
}

// A stream that serves one connection after another (a hosted child's link) reads the next one
// once it starts it, whatever was asked of the last.
TEST_F(QdpStreamTest, AClosedStreamStartingANewConnectionHandsItsPacketsOn) {
  on_reactor(reactor_, [this] {
    stream_->close();
    stream_->on_close();
  });
  ASSERT_TRUE(stream_->close_asked());
  on_reactor(reactor_, [this] { lower_->link(stream_.get()); });
  feed(packet(2, 0, text_bytes("unstarted")));
  EXPECT_TRUE(stream_->seen().empty());
  on_reactor(reactor_, [this] { stream_->reopen(); });
  EXPECT_FALSE(stream_->close_asked());
  feed(packet(4, 0, text_bytes("second")));
  ASSERT_EQ(stream_->seen().size(), 1u);
  EXPECT_EQ(stream_->seen()[0].head.msgmid, 4);
}

// Without a transport to hold, nothing would keep the peer's bytes from piling up behind a
// packet that waits for a worker: a large body is then expanded in place.
TEST_F(QdpStreamTest, LargeBodiesStayOnTheReactorWithoutATransportToHold) {
  std::atomic<int> offered{0};
  on_reactor(reactor_, [&] {
    stream_->expand_through([&](std::function<void()>) {
      ++offered;
      return 0;
    });
  });
  feed(concat(zipped_packet(2, 0, text_body(20000)), packet(4, 0, text_bytes("after"))));
  EXPECT_EQ(offered.load(), 0);
  std::vector<Seen> seen = stream_->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, text_body(20000));
  EXPECT_EQ(seen[1].body, text_bytes("after"));
  on_reactor(reactor_, [this] { stream_->expand_through(nullptr); });
}

TEST_F(QdpStreamTest, NineBytesWaitAndABadKindDropsEverythingBuffered) {
  LogCapture logs;
  Bytes bad = packet(2, 0, text_bytes("abc"));
  bad[0] = 'G';
  feed(Bytes(bad.begin(), bad.begin() + 9));
  EXPECT_FALSE(logs.contains("invalid head"));
  // The tenth byte completes a head of unknown kind: it and the good packet behind it go.
  feed(concat(Bytes(bad.begin() + 9, bad.end()), packet(4, 0, text_bytes("lost"))));
  EXPECT_EQ(logs.count(" 0x47 invalid head"), 1u);
  EXPECT_TRUE(stream_->seen().empty());
  EXPECT_EQ(lower_->closes(), 0);
  // The stream stays open and reads the next packet.
  feed(packet(4, 0, text_bytes("kept")));
  ASSERT_EQ(stream_->seen().size(), 1u);
  EXPECT_EQ(stream_->seen()[0].body, text_bytes("kept"));
}

TEST_F(QdpStreamTest, KindsBAndJAreRead) {
  Bytes b = packet(2, 0, text_bytes("b"));
  b[0] = 'B';
  Bytes j = packet(4, 0, text_bytes("j"));
  j[0] = 'J';
  feed(concat(b, j));
  ASSERT_EQ(stream_->seen().size(), 2u);
  EXPECT_EQ(stream_->seen()[1].body, text_bytes("j"));
}

TEST_F(QdpStreamTest, FailedResponseMarkerOnTheWireIsAnInvalidHead) {
  link_upper();
  LogCapture logs;
  feed(concat(head_only(3, 2, -1), text_bytes("tail")));
  EXPECT_EQ(logs.count(" 0x51 invalid head"), 1u);
  EXPECT_TRUE(upper_reads().empty());
  EXPECT_EQ(lower_->closes(), 0);
  feed(packet(4, 0, text_bytes("next")));
  ASSERT_EQ(upper_reads().size(), 1u);
  EXPECT_EQ(upper_reads()[0], packet(4, 0, text_bytes("next")));
}

TEST_F(QdpStreamTest, AnnouncementAboveTheMaximumClosesTheStream) {
  LogCapture logs;
  on_reactor(reactor_, [this] { stream_->set_max_body_size(1024); });
  feed(packet(2, 0, text_body(1024)));  // at the limit
  ASSERT_EQ(stream_->seen().size(), 1u);
  feed(head_only(4, 0, 1025));
  EXPECT_EQ(stream_->seen().size(), 1u);
  EXPECT_EQ(lower_->closes(), 1);
  EXPECT_TRUE(logs.contains("msgid:4 length:1025 > max:1024, close"));
}

TEST_F(QdpStreamTest, DefaultMaximumIs64MiB) {
  LogCapture logs;
  feed(head_only(2, 0, (64 << 20) + 1));
  EXPECT_EQ(lower_->closes(), 1);
  EXPECT_TRUE(logs.contains("length:67108865 > max:67108864, close"));
}

TEST_F(QdpStreamTest, CompressedBodyStatingMoreThanTheMaximumIsDroppedBeforeExpanding) {
  LogCapture logs;
  on_reactor(reactor_, [this] { stream_->set_max_body_size(1999); });
  Bytes z = zipped_packet(2, 0, text_body(2000));
  ASSERT_LT(z.size(), 1999u);
  feed(z);
  EXPECT_TRUE(stream_->seen().empty());
  EXPECT_TRUE(logs.contains("msgid:2 unzip length:2000 > max:1999, dropped"));
  EXPECT_FALSE(logs.contains("qdp_unzip:"));
  EXPECT_EQ(lower_->closes(), 0);
  // A 14-byte packet stating 512 MiB never reaches the expander either.
  Bytes tiny = concat(head_only(2, 0, 4), Bytes{0x20, 0x00, 0x00, 0x00});
  tiny[1] = 1;
  feed(tiny);
  EXPECT_TRUE(logs.contains("unzip length:536870912 > max:1999, dropped"));
  EXPECT_TRUE(stream_->seen().empty());
}

TEST_F(QdpStreamTest, CompressedPacketReachesOnPacketExpandedWithItsCompressedLength) {
  Bytes z = zipped_packet(2, 0, text_body(3000));
  feed(z);
  std::vector<Seen> seen = stream_->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].head.zip(), 0);
  EXPECT_EQ(seen[0].head.length, static_cast<int32_t>(z.size() - 10));
  EXPECT_EQ(seen[0].body, text_body(3000));
  EXPECT_EQ(seen[0].whole, z);
}

// ---- numbering and matching ----

TEST_F(QdpStreamTest, SequencesRunEvenFrom2To0xFFFFEAndWrapTo2) {
  EXPECT_EQ(stream_->next_seq(), 2u);
  EXPECT_EQ(stream_->next_seq(), 4u);
  uint32_t last = 0;
  for (uint32_t i = 3; i <= 0x7FFFF; ++i) last = stream_->next_seq();
  EXPECT_EQ(last, 0xFFFFEu);
  EXPECT_EQ(stream_->next_seq(), 2u);  // 0 never occurs
}

TEST_F(QdpStreamTest, AnswersAreMatchedByIdPlusOneAndSequence) {
  LogCapture logs;
  EXPECT_EQ(request_on_reactor(0x10, 10000, Any(7)), 1);
  ASSERT_EQ(lower_->writes().size(), 1u);
  EXPECT_EQ(lower_->writes()[0].bytes, packet(0x10, 2, Bytes()));
  EXPECT_EQ(lower_->writes()[0].opt, 0);

  feed(packet(0x13, 2, text_bytes("wrong id")));
  feed(packet(0x11, 4, text_bytes("unknown")));
  EXPECT_TRUE(stream_->seen().empty());
  EXPECT_TRUE(logs.contains("drop response msgid:19 msgseq:2"));
  EXPECT_TRUE(logs.contains("drop response msgid:17 msgseq:4"));

  feed(packet(0x11, 2, text_bytes("answer")));
  ASSERT_EQ(stream_->seen().size(), 1u);
  EXPECT_EQ(stream_->seen()[0].ctx, "7");
  EXPECT_EQ(stream_->seen()[0].body, text_bytes("answer"));
  // Answered once: a second answer finds nothing.
  feed(packet(0x11, 2, text_bytes("again")));
  EXPECT_EQ(stream_->seen().size(), 1u);
  // An odd answer sequence is logged and still looked up.
  feed(packet(0x11, 3, Bytes()));
  EXPECT_TRUE(logs.contains("invalid msgseq:3"));
}

TEST_F(QdpStreamTest, RequestsWithoutPositiveTimeOutAreNotRemembered) {
  EXPECT_EQ(request_on_reactor(0x10, 0, Any(1)), 1);
  EXPECT_EQ(request_on_reactor(0x10, -5, Any(2)), 1);
  feed(packet(0x11, 2, Bytes()));
  feed(packet(0x11, 4, Bytes()));
  EXPECT_TRUE(stream_->seen().empty());
  EXPECT_EQ(lower_->writes().size(), 2u);
}

TEST_F(QdpStreamTest, PendingTableKeysTheFull20BitSequence) {
  EXPECT_EQ(request_on_reactor(0x10, 10000, Any(1)), 1);
  ASSERT_EQ(last_written_seq(), 2u);
  for (int i = 0; i < 0x7FFF; ++i) stream_->next_seq();
  EXPECT_EQ(request_on_reactor(0x10, 10000, Any(2)), 1);
  ASSERT_EQ(last_written_seq(), 0x10002u);  // the same low 16 bits as the first
  feed(packet(0x11, 0x10002, Bytes()));
  feed(packet(0x11, 2, Bytes()));
  std::vector<Seen> seen = stream_->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].ctx, "2");
  EXPECT_EQ(seen[1].ctx, "1");
}

// After a full wrap of the numbers, a request passes over the number another request still
// waits under, whether it waits for its answer or not: each answer reaches its own request.
TEST_F(QdpStreamTest, ARequestNeverTakesTheNumberAnotherStillWaitsUnder) {
  EXPECT_EQ(request_on_reactor(0x10, 60000, Any(1)), 1);
  ASSERT_EQ(last_written_seq(), 2u);
  // The next number would be 2 again.
  for (uint32_t i = 0; i < 0x7FFFE; ++i) stream_->next_seq();
  EXPECT_EQ(request_on_reactor(0x10, 60000, Any(2)), 1);
  EXPECT_EQ(last_written_seq(), 4u);
  // Once more round: the next number would be 4, under which the second one waits.
  for (uint32_t i = 0; i < 0x7FFFE; ++i) stream_->next_seq();
  EXPECT_EQ(request_on_reactor(0x10, 0, Any(3)), 1);
  EXPECT_EQ(last_written_seq(), 6u);
  feed(packet(0x11, 4, text_bytes("second")));
  feed(packet(0x11, 2, text_bytes("first")));
  std::vector<Seen> seen = stream_->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].ctx, "2");
  EXPECT_EQ(seen[0].body, text_bytes("second"));
  EXPECT_EQ(seen[1].ctx, "1");
  EXPECT_EQ(seen[1].body, text_bytes("first"));
}

// A request that timed out may still be answered, however late: its number is not taken again
// until that answer came. The late answer is dropped and frees the number.
TEST_F(QdpStreamTest, ALateAnswerIsDroppedAndItsNumberIsNotTakenUntilItCame) {
  LogCapture logs;
  EXPECT_EQ(request_on_reactor(0x10, 50, Any(1)), 1);
  ASSERT_EQ(last_written_seq(), 2u);
  ASSERT_TRUE(waitFor([this] { return stream_->timeouts().size() == 1; }));
  for (uint32_t i = 0; i < 0x7FFFE; ++i) stream_->next_seq();
  EXPECT_EQ(request_on_reactor(0x10, 60000, Any(2)), 1);
  EXPECT_EQ(last_written_seq(), 4u);
  feed(packet(0x11, 2, text_bytes("late")));
  EXPECT_TRUE(stream_->seen().empty());
  EXPECT_TRUE(logs.contains("drop response msgid:17 msgseq:2"));
  feed(packet(0x11, 4, text_bytes("second")));
  ASSERT_EQ(stream_->seen().size(), 1u);
  EXPECT_EQ(stream_->seen()[0].ctx, "2");
  // Round again to 2 (4 was the last number taken): free now.
  for (uint32_t i = 0; i < 0x7FFFD; ++i) stream_->next_seq();
  EXPECT_EQ(request_on_reactor(0x10, 60000, Any(3)), 1);
  EXPECT_EQ(last_written_seq(), 2u);
  feed(packet(0x11, 2, text_bytes("third")));
  ASSERT_EQ(stream_->seen().size(), 2u);
  EXPECT_EQ(stream_->seen()[1].ctx, "3");
}

// More numbers given up than a short list holds (1,100 requests timed out): a request after the
// wrap passes over every one of them, and their late answers free them all.
TEST_F(QdpStreamTest, ManyNumbersGivenUpAreAllPassedOverUntilTheirAnswersCame) {
  const uint32_t n = 1100;
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(request_on_reactor(0x10, 20, Any(static_cast<int>(i))), 1);
  ASSERT_EQ(last_written_seq(), 2 * n);
  ASSERT_TRUE(waitFor([&] { return stream_->timeouts().size() == n; }, 30000)) << stream_->timeouts().size();
  // Round to 2 again: the first free number follows the last given up.
  for (uint32_t i = 0; i < 0x7FFFF - n; ++i) stream_->next_seq();
  EXPECT_EQ(request_on_reactor(0x10, 60000, Any(-1)), 1);
  EXPECT_EQ(last_written_seq(), 2 * n + 2);
  Bytes late;
  for (uint32_t i = 0; i < n; ++i) late = concat(late, packet(0x11, 2 * (i + 1), Bytes()));
  feed(late);
  EXPECT_TRUE(stream_->seen().empty());
  // Round to 2 again: free now.
  for (uint32_t i = 0; i < 0x7FFFF - n - 1; ++i) stream_->next_seq();
  EXPECT_EQ(request_on_reactor(0x10, 60000, Any(-2)), 1);
  EXPECT_EQ(last_written_seq(), 2u);
}

// What a held stream hands on of three packets read behind each other (a request, an answer,
// another request), before and at the release.
struct ParkCase {
  const char* name;
  size_t park_limit;  // 0: none
  bool awaits;        // a request of the stream's own waits for the answer
  std::vector<int> while_held;
  std::vector<int> at_release;
};

void PrintTo(const ParkCase& c, std::ostream* os) { *os << c.name; }

class QdpParkTest : public QdpStreamTest, public ::testing::WithParamInterface<ParkCase> {};

// A held stream that awaits an answer takes it from behind the requests it holds, which wait
// in the order they came and are handed on first at the release; one that awaits nothing, parks
// nothing or has parked its limit hands nothing on.
TEST_P(QdpParkTest, AHeldStreamTakesTheAnswersItAwaitsAndHandsTheRestOnInOrder) {
  const ParkCase& c = GetParam();
  on_reactor(reactor_, [&] { stream_->park_up_to(c.park_limit); });
  if (c.awaits) {
    EXPECT_EQ(request_on_reactor(0x10, 60000, Any(1)), 1);
  }
  on_reactor(reactor_, [this] { stream_->hold(); });
  feed(concat(concat(packet(4, 0, text_bytes("four")), packet(0x11, 2, text_bytes("answer"))),
              packet(6, 0, text_bytes("six"))));
  const auto ids = [this] {
    std::vector<int> out;
    for (const Seen& s : stream_->seen()) out.push_back(s.head.msgmid);
    return out;
  };
  EXPECT_EQ(ids(), c.while_held);
  on_reactor(reactor_, [this] { stream_->release(); });
  EXPECT_EQ(ids(), c.at_release);
}

const ParkCase kParkCases[] = {
    {"AwaitingParks", 1u << 20, true, {0x11}, {0x11, 4, 6}},
    {"AwaitingNothing", 1u << 20, false, {}, {4, 6}},
    {"ParkingNothing", 0, true, {}, {4, 0x11, 6}},
    {"ParkedToTheLimit", 1, true, {}, {4, 0x11, 6}},
};

INSTANTIATE_TEST_SUITE_P(Holds, QdpParkTest, ::testing::ValuesIn(kParkCases),
                         [](const ::testing::TestParamInfo<ParkCase>& info) { return std::string(info.param.name); });

// ---- time-outs and failures ----

TEST_F(QdpStreamTest, TimeOutReportsAFailedAnswerUpward) {
  link_upper();
  LogCapture logs;
  EXPECT_EQ(request_on_reactor(0x10, 30, Any(9)), 1);
  ASSERT_TRUE(waitFor([this] { return upper_reads().size() == 1; }));
  EXPECT_EQ(upper_reads()[0], failed_answer(0x11, 2));
  EXPECT_EQ(upper_infos()[0], 9);
  EXPECT_TRUE(logs.contains("timeout msgid:17 msgseq:2"));
  // The late answer finds nothing.
  feed(packet(0x11, 2, Bytes()));
  EXPECT_EQ(upper_reads().size(), 1u);
}

TEST_F(QdpStreamTest, TimeOutWithoutUpperNodeReachesOnTimeoutOnly) {
  EXPECT_EQ(request_on_reactor(0x10, 30, Any(4)), 1);
  ASSERT_TRUE(waitFor([this] { return stream_->timeouts().size() == 1; }));
  EXPECT_EQ(stream_->timeouts()[0], "4");
  feed(packet(0x11, 2, Bytes()));
  EXPECT_TRUE(stream_->seen().empty());
}

TEST_F(QdpStreamTest, CloseWithThreePendingWithoutUpperReportsNothingAndStopsTheTimers) {
  // The requests and the close in one reactor task: no time-out can fire before the close, however
  // late the reactor thread gets to run it.
  std::vector<int> sent;
  on_reactor(reactor_, [&] {
    for (int i = 0; i < 3; ++i) {
      RefBlock b = read_block(packet(0x10, 0, Bytes()));
      sent.push_back(stream_->do_request(b, 50, Any(i)));
    }
    stream_->on_close();
  });
  EXPECT_EQ(sent, (std::vector<int>{1, 1, 1}));
  // A later request's time-out comes after the cancelled ones would have fired.
  EXPECT_EQ(request_on_reactor(0x10, 120, Any(99)), 1);
  ASSERT_TRUE(waitFor([this] { return !stream_->timeouts().empty(); }));
  EXPECT_EQ(stream_->timeouts(), std::vector<std::string>{"99"});
}

TEST_F(QdpStreamTest, CloseWithThreePendingReportsThreeFailedAnswersInOrder) {
  link_upper();
  SmartPtr<StreamRecorder> upper = upper_;
  EXPECT_EQ(request_on_reactor(0x10, 10000, Any(1)), 1);
  EXPECT_EQ(request_on_reactor(0x40, 10000, Any(2)), 1);
  EXPECT_EQ(request_on_reactor(0x1000, 10000, Any(3)), 1);
  on_reactor(reactor_, [this] { stream_->on_close(); });
  std::vector<Bytes> reads = upper_reads();
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0], failed_answer(0x11, 2));
  EXPECT_EQ(reads[1], failed_answer(0x41, 4));
  EXPECT_EQ(reads[2], failed_answer(0x1001, 6));
  EXPECT_EQ(upper_infos(), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(upper->closes(), 1);
}

TEST_F(QdpStreamTest, AnswerThatFailsToExpandLeavesItsRequestToTheTimeOut) {
  link_upper();
  LogCapture logs;
  // Long enough that a slow (sanitized) expansion attempt still ends before the time-out.
  EXPECT_EQ(request_on_reactor(0x10, 1000, Any(5)), 1);
  Bytes z = zipped_packet(0x11, 2, text_body(3000));
  z[20] ^= 0xFF;  // inside the bzip2 stream
  feed(z);
  EXPECT_TRUE(logs.contains("qdp_unzip:0x81010007"));
  EXPECT_TRUE(upper_reads().empty());
  ASSERT_TRUE(waitFor([this] { return upper_reads().size() == 1; }));
  EXPECT_EQ(upper_reads()[0], failed_answer(0x11, 2));
  EXPECT_EQ(upper_infos()[0], 5);
}

TEST_F(QdpStreamTest, CompressedAnswerIsHandedUpExpandedWithTheRequestContext) {
  link_upper();
  EXPECT_EQ(request_on_reactor(0x10, 10000, Any(6)), 1);
  Bytes z = zipped_packet(0x11, 2, text_body(3000));
  feed(z);
  ASSERT_EQ(upper_reads().size(), 1u);
  Bytes up = upper_reads()[0];
  ASSERT_EQ(up.size(), 10 + 3000u);
  EXPECT_EQ(up[1], 0);  // method cleared
  EXPECT_EQ(Bytes(up.begin() + 4, up.begin() + 10), Bytes(z.begin() + 4, z.begin() + 10));  // compressed length kept
  EXPECT_EQ(Bytes(up.begin() + 10, up.end()), text_body(3000));
  EXPECT_EQ(upper_infos()[0], 6);
}

// ---- sending ----

TEST_F(QdpStreamTest, DoRequestFromAnotherThreadIsPostedAndMatched) {
  RefBlock b = read_block(packet(0x10, 0, text_bytes("body")));
  EXPECT_EQ(stream_->do_request(b, 10000, Any(std::string("ctx"))), 0);
  EXPECT_EQ(b.length(), 0u);  // moved into the task
  ASSERT_TRUE(waitFor([this] { return lower_->writes().size() == 1; }));
  EXPECT_EQ(lower_->writes()[0].bytes, packet(0x10, 2, text_bytes("body")));
  feed(packet(0x11, 2, Bytes()));
  ASSERT_EQ(stream_->seen().size(), 1u);
  EXPECT_EQ(stream_->seen()[0].ctx, "ctx");
}

TEST_F(QdpStreamTest, RequestsFromSeveralThreadsGetDistinctSequencesAndAllAnswers) {
  const int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  std::atomic<int> accepted{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        RefBlock b = read_block(packet(0x10, 0, Bytes()));
        if (stream_->do_request(b, 10000, Any(t * 1000 + i)) == 0) ++accepted;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(accepted.load(), kThreads * kEach);
  ASSERT_TRUE(waitFor([&] { return lower_->writes().size() == static_cast<size_t>(kThreads * kEach); }));
  std::set<uint32_t> seqs;
  for (const Written& w : lower_->writes()) {
    qdp_head h;
    qel::qdp::qdp_unpack(h, w.bytes.data(), static_cast<int>(w.bytes.size()), 0);
    seqs.insert(h.msgseq);
    feed(packet(0x11, h.msgseq, Bytes()));
  }
  EXPECT_EQ(seqs.size(), static_cast<size_t>(kThreads * kEach));
  std::set<std::string> ctxs;
  for (const Seen& s : stream_->seen()) ctxs.insert(s.ctx);
  EXPECT_EQ(ctxs.size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(QdpStreamTest, PostedSendThatFailsIsReportedWithTheRequestIdAndSequence) {
  link_upper();
  lower_->set_result(-1);
  LogCapture logs;
  RefBlock b = read_block(packet(0x10, 0, Bytes()));
  EXPECT_EQ(stream_->do_request(b, 10000, Any(8)), 0);
  ASSERT_TRUE(waitFor([this] { return upper_reads().size() == 1; }));
  EXPECT_EQ(upper_reads()[0], failed_answer(0x10, 2));
  EXPECT_EQ(upper_infos()[0], 8);
  EXPECT_TRUE(logs.contains("write:0xffffffff"));
  // On the reactor thread the failure is the caller's result, and nothing is remembered.
  EXPECT_EQ(request_on_reactor(0x10, 10000, Any(9)), -1);
  EXPECT_EQ(upper_reads().size(), 1u);
}

struct BadPacket {
  const char* name;
  Bytes bytes;
  int result;
  const char* line;
};

TEST_F(QdpStreamTest, DoRequestRefusesPacketsWithoutAValidHead) {
  Bytes g = packet(0x10, 0, Bytes());
  g[0] = 'G';
  const BadPacket cases[] = {
      {"empty", Bytes(), -1, "assertion failed for 'invalid dblock'"},
      {"kind X", Bytes(10, 'X'), -1, "assertion failed for 'invalid dblock'"},
      {"kind G", g, static_cast<int>(0x81010005), "qdp_unpack:0x81010005"},
      {"short", Bytes{'Q', 0, 0, 0x10, 0}, static_cast<int>(0x81010003), "qdp_unpack:0x81010003"},
  };
  for (const BadPacket& c : cases) {
    LogCapture logs;
    int ret = 0;
    on_reactor(reactor_, [&] {
      RefBlock b = c.bytes.empty() ? RefBlock() : read_block(c.bytes);
      ret = stream_->do_request(b, 100, Any(0));
    });
    EXPECT_EQ(ret, c.result) << c.name;
    EXPECT_TRUE(logs.contains(c.line)) << c.name;
  }
  EXPECT_TRUE(lower_->writes().empty());
}

TEST_F(QdpStreamTest, RequestPutsTheHeadIntoTheHeadRoom) {
  int ret = 0;
  on_reactor(reactor_, [&] { ret = stream_->request(0x10, read_block(text_bytes("abc")), 0, Any(0)); });
  EXPECT_EQ(ret, 1);
  ASSERT_EQ(lower_->writes().size(), 1u);
  EXPECT_EQ(lower_->writes()[0].bytes, packet(0x10, 2, text_bytes("abc")));
  EXPECT_EQ(lower_->writes()[0].prespace, 6u);
}

TEST_F(QdpStreamTest, RequestWithoutTenBytesOfHeadRoomIsRefused) {
  LogCapture logs;
  RefBlock body = qel::BlockPool::acquire_dblock(32, test_counter());
  body.preserv(9);
  body.copy("abc", 3);
  int ret = 0;
  on_reactor(reactor_, [&] { ret = stream_->request(0x10, body, 0, Any(0)); });
  EXPECT_EQ(ret, static_cast<int>(0x81010003));
  EXPECT_EQ(body.prespace(), 9u);
  EXPECT_TRUE(logs.contains(std::string("{") + kFile + ":"));
  EXPECT_TRUE(logs.contains(
      "assertion failed for 'dblock_with_prespace.prespace() >= static_cast<size_t>(qdp_headlen(0))'"));
  EXPECT_TRUE(lower_->writes().empty());
}

TEST_F(QdpStreamTest, WriteWithoutNodeBelowIsRefused) {
  SmartPtr<qdp_stream> lone;
  int ret = 0;
  on_reactor(reactor_, [&] {
    lone = new qdp_stream(reactor_, 0);
    RefBlock b = read_block(text_bytes("x"));
    ret = lone->write(b, IStream::ISTREAM_WRITEOPT_DEFAULT);
  });
  EXPECT_EQ(ret, static_cast<int>(0x8101000C));
  on_reactor(reactor_, [&] { lone = nullptr; });
}

// ---- the typed templates ----

TEST_F(QdpStreamTest, DefaultRecordAnswerIsElevenBytes) {
  for (int compression : {0, -1}) {
    int ret = 0;
    on_reactor(reactor_, [&] {
      ret = stream_->response(qdp_test::echo_res(), 0x1234, 0, static_cast<OKT_QEL_COMPRESS>(compression));
    });
    EXPECT_EQ(ret, 1);
  }
  std::vector<Written> w = lower_->writes();
  ASSERT_EQ(w.size(), 2u);
  const Bytes expected{0x51, 0x00, 0x00, 0x21, 0x00, 0x00, 0x00, 0x01, 0x12, 0x34, 0x88};
  EXPECT_EQ(w[0].bytes, expected);
  EXPECT_EQ(w[1].bytes, expected);
  EXPECT_EQ(w[0].prespace, 32u);
}

TEST_F(QdpStreamTest, AnswerCarriesTheGivenSequenceWhateverTheCounter) {
  for (int i = 0; i < 10; ++i) stream_->next_seq();
  qdp_test::echo_res res;
  res.id = 3;
  res.text = "ok";
  on_reactor(reactor_, [&] { stream_->response(res, 0xABCDE, 0, QEL_COMPRESS_NONE); });
  EXPECT_EQ(last_written_seq(), 0xABCDEu);
  // 08 03 (members 0 and 1), 30 (3), 06 02 'o' 'k'
  EXPECT_EQ(lower_->writes()[0].bytes, packet(0x21, 0xABCDE, Bytes{0x08, 0x03, 0x30, 0x06, 0x02, 'o', 'k'}));
}

TEST_F(QdpStreamTest, TypedRequestIsRememberedAndItsAnswerDecodes) {
  qdp_test::echo_req req;
  req.id = 12;
  req.text = "ping";
  int ret = 0;
  on_reactor(reactor_, [&] { ret = stream_->request(req, 10000, Any(77), qel::qdp::QDP_COMPRESS_AUTO); });
  EXPECT_EQ(ret, 1);
  ASSERT_EQ(lower_->writes().size(), 1u);
  EXPECT_EQ(lower_->writes()[0].bytes, packet(0x20, 2, Bytes{0x08, 0x03, 0xC0, 0x06, 0x04, 'p', 'i', 'n', 'g'}));
  EXPECT_EQ(lower_->writes()[0].prespace, 32u);

  // The peer answers through the same templates on its own stream.
  SmartPtr<FakeLower> peer_lower;
  SmartPtr<RecStream> peer;
  on_reactor(reactor_, [&] {
    peer_lower = new FakeLower;
    peer = new RecStream(reactor_);
    peer_lower->link(peer.get());
    qdp_test::echo_res res;
    res.id = req.id;
    res.text = "pong";
    peer->response(res, 2, 0, qel::qdp::QDP_COMPRESS_AUTO);
  });
  feed(peer_lower->writes()[0].bytes);
  ASSERT_EQ(stream_->seen().size(), 1u);
  EXPECT_EQ(stream_->seen()[0].ctx, "77");
  qdp_test::echo_res decoded;
  const Bytes body = stream_->seen()[0].body;
  EXPECT_EQ(qel::qdp::qds_unpack(decoded, body.data(), static_cast<int>(body.size()), nullptr, true),
            static_cast<int>(body.size()));
  EXPECT_EQ(decoded.id, 12);
  EXPECT_EQ(decoded.text, "pong");
  on_reactor(reactor_, [&] {
    peer_lower->link(nullptr);
    peer->prev(nullptr);
    peer = nullptr;
    peer_lower = nullptr;
  });
}

TEST_F(QdpStreamTest, RecordWithoutOwnIdIsSentUnderItsSpecialisedId) {
  qdp_test::control_t c;
  c.item = "hb";
  on_reactor(reactor_, [&] { stream_->request(c, 0, Any(0), QEL_COMPRESS_NONE); });
  EXPECT_EQ(lower_->writes()[0].bytes, packet(0, 2, Bytes{0x08, 0x01, 0x06, 0x02, 'h', 'b'}));
}

TEST_F(QdpStreamTest, RequestArgsWithTimeOutZeroRemembersNothing) {
  int ret = 0;
  on_reactor(reactor_, [&] {
    ret = stream_->requestArgs(0x10, 0, Any(3), QEL_COMPRESS_NONE, 32, std::string("abcd"));
  });
  EXPECT_EQ(ret, 1);
  EXPECT_EQ(lower_->writes()[0].bytes, packet(0x10, 2, Bytes{0x06, 0x04, 'a', 'b', 'c', 'd'}));
  feed(packet(0x11, 2, Bytes()));
  EXPECT_TRUE(stream_->seen().empty());
}

TEST_F(QdpStreamTest, RequestArgsHeadRoomIsTheAskedOneUpTo32) {
  for (int room : {0, 16, 32, 40}) {
    on_reactor(reactor_, [&] { stream_->requestArgs(0x10, 0, Any(0), QEL_COMPRESS_NONE, room, int64_t{5}); });
  }
  std::vector<Written> w = lower_->writes();
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0].prespace, 0u);
  EXPECT_EQ(w[1].prespace, 16u);
  EXPECT_EQ(w[2].prespace, 32u);
  EXPECT_EQ(w[3].prespace, 32u);
  EXPECT_EQ(w[0].bytes, packet(0x10, 2, Bytes{0x50}));
}

TEST_F(QdpStreamTest, AutomaticCompressionStartsAt1200BodyBytes) {
  // A string of n bytes is 06, a two-byte count and the bytes: 1196 gives 1199 body bytes.
  for (size_t n : {1196u, 1197u}) {
    std::string s(n, 'q');
    on_reactor(reactor_, [&] { stream_->requestArgs(0x10, 0, Any(0), qel::qdp::QDP_COMPRESS_AUTO, 32, s); });
  }
  on_reactor(reactor_, [&] {
    stream_->responseArgs(0x11, 2, 0, qel::qdp::QDP_COMPRESS_AUTO, std::string(2000, 'r'));
  });
  std::vector<Written> w = lower_->writes();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].bytes[1], 0);
  EXPECT_EQ(w[0].bytes.size(), 10 + 1199u);
  EXPECT_EQ(w[1].bytes[1], 1);
  EXPECT_EQ(Bytes(w[1].bytes.begin() + 10, w[1].bytes.begin() + 14), (Bytes{0x00, 0x00, 0x04, 0xB0}));
  EXPECT_EQ(w[2].bytes[1], 1);
  // The compressed request reads back whole.
  SmartPtr<RecStream> peer;
  on_reactor(reactor_, [&] {
    peer = new RecStream(reactor_);
    RefBlock b = read_block(w[1].bytes);
    peer->on_read(b, Any(0));
  });
  ASSERT_EQ(peer->seen().size(), 1u);
  EXPECT_EQ(peer->seen()[0].body.size(), 1200u);
  on_reactor(reactor_, [&] { peer = nullptr; });
}

TEST_F(QdpStreamTest, EncoderWritingOtherThanItMeasuredGives0x81010006) {
  LogCapture logs;
  int ret_request = 0, ret_response = 0, ret_serialize = 0;
  on_reactor(reactor_, [&] {
    ret_request = stream_->request(qdp_test::liar_t(), 100, Any(0), QEL_COMPRESS_NONE);
    ret_response = stream_->response(qdp_test::liar_t(), 2, 0, QEL_COMPRESS_NONE);
    RefBlock out;
    ret_serialize = qel::qdp::qdp_serialize(out, 0, qdp_test::liar_t(), 0, QEL_COMPRESS_NONE, 32);
  });
  EXPECT_EQ(ret_request, static_cast<int>(0x81010006));
  EXPECT_EQ(ret_response, static_cast<int>(0x81010006));
  EXPECT_EQ(ret_serialize, static_cast<int>(0x81010006));
  EXPECT_EQ(logs.count("{include/qel/qdp_stream:"), 5u);  // three "bodylen == ret", two "ret >= 0"
  EXPECT_EQ(logs.count("assertion failed for 'bodylen == ret'"), 3u);
  EXPECT_TRUE(lower_->writes().empty());
}

// ---- a real connection ----

// Answers every request with its own body under id + 1.
class EchoStream : public qdp_stream {
 public:
  using qdp_stream::qdp_stream;
  int on_packet(const qdp_head& head, const RefBlock& body, const RefBlock&, const Any&) override {
    RefBlock copy(body);
    return responseArgs(head.msgmid + 1, head.msgseq, 0, QEL_COMPRESS_NONE, copy);
  }
};

// A RecStream connected over loopback to an EchoStream.
class EchoConnection {
 public:
  // park: the client stream's park limit (0: none).
  explicit EchoConnection(size_t park = 0) : reactor(new Reactor("qdp-tcp-test")) {
    EXPECT_EQ(reactor->start(false), 0);
    std::atomic<uint16_t> port{0};
    on_reactor(reactor, [&] {
      acceptor_ = new qel::Acceptor(reactor, [this]() -> qel::Tcp* {
        qel::Tcp* tcp = new qel::Tcp(reactor, 16);
        tcp->link(SmartPtr<IStream>(new EchoStream(reactor, 0)));
        std::lock_guard<std::mutex> lk(m_);
        accepted_.push_back(SmartPtr<qel::Tcp>(tcp));
        return tcp;
      });
      acceptor_->listen("127.0.0.1", 0, [&](unsigned short p) { port = p; });
    });
    EXPECT_TRUE(waitFor([&] { return port.load() != 0; }));
    on_reactor(reactor, [&] {
      client_tcp_ = new qel::Tcp(reactor, 16);
      client = new RecStream(reactor);
      client->park_up_to(park);
      client_tcp_->link(client.get());
      EXPECT_EQ(client_tcp_->connect("127.0.0.1", port.load()), 0);
    });
    EXPECT_TRUE(waitFor([&] { return client->opened_.load(); }));
  }
  ~EchoConnection() {
    on_reactor(reactor, [&] {
      client_tcp_->close();
      acceptor_->close();
    });
    EXPECT_TRUE(waitFor([&] { return client->closed_.load(); }));
    on_reactor(reactor, [&] {
      std::lock_guard<std::mutex> lk(m_);
      for (auto& t : accepted_) t->close();
    });
    client = nullptr;
    client_tcp_ = nullptr;
    acceptor_ = nullptr;
    {
      std::lock_guard<std::mutex> lk(m_);
      accepted_.clear();
    }
    reactor->stop();
  }

  SmartPtr<Reactor> reactor;
  SmartPtr<RecStream> client;

 private:
  SmartPtr<qel::Acceptor> acceptor_;
  SmartPtr<qel::Tcp> client_tcp_;
  std::mutex m_;  // guards accepted_
  std::vector<SmartPtr<qel::Tcp>> accepted_;
};

TEST(QdpStreamTcpTest, PacketsSplitByARealConnectionArriveWhole) {
  EchoConnection c;
  SmartPtr<RecStream> client = c.client;
  // Bodies from empty to 300 KiB, and a burst of small ones that share reads.
  std::vector<size_t> sizes = {0, 1, 100, 5000, 70000, 300000};
  for (int i = 0; i < 200; ++i) sizes.push_back(static_cast<size_t>(i % 37));
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string body(sizes[i], static_cast<char>('a' + i % 26));
    ASSERT_EQ(client->requestArgs(0x10, 15000, Any(static_cast<int>(i)), QEL_COMPRESS_NONE, 32, body), 0);
  }
  ASSERT_TRUE(waitFor([&] { return client->seen().size() == sizes.size(); }, 30000));
  std::vector<Seen> seen = client->seen();
  std::set<std::string> answered;
  for (const Seen& s : seen) {
    const size_t i = std::stoul(s.ctx);
    // The echo holds the request body (a string value) inside a block value.
    ASSERT_EQ(s.head.msgmid, 0x11);
    const Bytes& b = s.body;
    ASSERT_GE(b.size(), sizes[i]);
    EXPECT_EQ(Bytes(b.end() - sizes[i], b.end()), Bytes(sizes[i], static_cast<uint8_t>('a' + i % 26))) << i;
    answered.insert(s.ctx);
  }
  EXPECT_EQ(answered.size(), sizes.size());
}

// A stream that parks, held outside any hand-on while its request waits, reads on for the
// answer; one that does not park reads it only after the release.
TEST(QdpStreamTcpTest, AHoldTakenBetweenReadsStillReadsTheAnswersAStreamThatParksAwaits) {
  for (size_t park : {size_t(1) << 20, size_t(0)}) {
    SCOPED_TRACE(park ? "parks" : "parks nothing");
    EchoConnection c(park);
    SmartPtr<RecStream> client = c.client;
    on_reactor(c.reactor, [&] {
      EXPECT_GE(client->requestArgs(0x10, 60000, Any(1), QEL_COMPRESS_NONE, 32, std::string("ping")), 0);
      client->hold();
    });
    if (park) {
      EXPECT_TRUE(waitFor([&] { return client->seen().size() == 1; }, 10000));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_TRUE(client->seen().empty());
    }
    on_reactor(c.reactor, [&] { client->release(); });
    EXPECT_TRUE(waitFor([&] { return client->seen().size() == 1; }));
  }
}

// A stream over a connection with requests waiting for their answers, whose reactor is stopped
// and let go with the connection still open: the release closes the connection, the stream
// reports each waiting request as failed to the node above, in order, and hears on_close, and
// the reactor, its sockets and the requests' timers are freed, whether the program let go of the
// stream first or still holds it.
TEST(QdpStreamTcpTest, AStreamWhoseStoppedReactorIsLetGoFailsItsRequestsAndLeavesNothing) {
  static qel::ObjectCounter reactors("qdp_stream_request_test_reactor");
  class CountedReactor : public Reactor {
   public:
    CountedReactor() : Reactor("qdp-release-test"), counter_(reactors) {}

   private:
    qel::ObjectCounterProxy counter_;
  };
  qlg_setlevel(3);
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "stream still held" : "stream let go first");
    const long reactors_before = vexo_test::live_objects("qdp_stream_request_test_reactor");
    long sockets_before = 0, timers_before = 0;
    size_t descriptors_before = 0;
    // Round -1 opens what the process keeps once opened (libuv's signal lock, its spare descriptor).
    for (int round = -1; round < 20; ++round) {
      if (round == 0) {
        sockets_before = vexo_test::live_objects("Socket");
        timers_before = vexo_test::live_objects("Timer");
        descriptors_before = vexo_test::open_descriptor_count();
      }
      SmartPtr<Reactor> reactor(new CountedReactor());
      ASSERT_EQ(reactor->start(false), 0);
      SmartPtr<qel::Acceptor> acceptor;
      SmartPtr<qel::Tcp> client_tcp;
      SmartPtr<RecStream> client;
      SmartPtr<StreamRecorder> upper(new StreamRecorder(true));
      std::atomic<bool> accepted{false};
      std::atomic<uint16_t> port{0};
      on_reactor(reactor, [&] {
        // The far side reads and never answers.
        acceptor = new qel::Acceptor(reactor, [&, loop = qel::LoopRef(reactor)]() -> qel::Tcp* {
          qel::Tcp* tcp = new qel::Tcp(loop, 16);
          tcp->link(SmartPtr<IStream>(new IStream));
          accepted = true;
          return tcp;
        });
        acceptor->listen("127.0.0.1", 0, [&](unsigned short p) { port = p; });
      });
      ASSERT_TRUE(waitFor([&] { return port.load() != 0; }));
      on_reactor(reactor, [&] {
        client_tcp = new qel::Tcp(reactor, 16);
        client = new RecStream(reactor);
        client_tcp->link(client.get());
        client->link(upper.get());
        EXPECT_EQ(client_tcp->connect("127.0.0.1", port.load()), 0);
      });
      ASSERT_TRUE(waitFor([&] { return client->opened_.load() && accepted.load(); }));
      for (int i = 0; i < 3; ++i)
        ASSERT_EQ(client->requestArgs(0x10, 60000, Any(i), QEL_COMPRESS_NONE, 32, std::string("ask")), 0);
      reactor->stop();
      if (!held) {
        acceptor = nullptr;
        client_tcp = nullptr;
        client = nullptr;
      }
      reactor = nullptr;
      std::vector<Bytes> reads;
      for (const RefBlock& b : upper->kept()) reads.push_back(bytes_of(b));
      ASSERT_EQ(reads.size(), 3u) << "round " << round;
      EXPECT_EQ(reads, (std::vector<Bytes>{failed_answer(0x11, 2), failed_answer(0x11, 4), failed_answer(0x11, 6)}));
      EXPECT_EQ(upper->closes(), 1);
      if (held) {
        EXPECT_EQ(vexo_test::live_objects("qdp_stream_request_test_reactor") - reactors_before, 1);
        EXPECT_LT(client->requestArgs(0x10, 60000, Any(9), QEL_COMPRESS_NONE, 32, std::string("late")), 0);
        acceptor = nullptr;
        client_tcp = nullptr;
        client = nullptr;
      }
      upper = nullptr;  // the top node keeps the node below it
      ASSERT_EQ(vexo_test::live_objects("qdp_stream_request_test_reactor"), reactors_before) << "round " << round;
    }
    EXPECT_EQ(vexo_test::live_objects("Socket"), sockets_before);
    EXPECT_EQ(vexo_test::live_objects("Timer"), timers_before);
    EXPECT_EQ(vexo_test::open_descriptor_count(), descriptors_before) << vexo_test::open_descriptors();
  }
}

}  // namespace
