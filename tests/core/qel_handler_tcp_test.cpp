// qel::Tcp and its qel::Socket base against an in-process loopback peer: read blocks and head
// room, the write queue and its close request, writes from other threads, load shedding and the
// idle rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "qel/qel_handler.h"
#include "qel/qel_log.h"
#include "support/log_capture.h"
#include "support/loopback_peer.h"
#include "support/stream_recorder.h"
#include "support/wait_for.h"

namespace {

using qel::IStream;
using qel::Reactor;
using qel::RefBlock;
using qel::SmartPtr;
using qel::Tcp;
using vexo_test::LogCapture;
using vexo_test::LoopbackPeer;
using vexo_test::on_reactor;
using vexo_test::StreamRecorder;
using vexo_test::text_block;

// Reaches the protected state the idle and priority rules work on.
class TestTcp : public Tcp {
 public:
  using Tcp::Tcp;
  void age(uint32_t ms) { last_active_ -= ms; }
  int32_t min_prio() { return min_prio_; }
  // The pool gives no block for a size of 0: every read then finds no buffer.
  void starve() {
    suggest_size_ = 0;
    read_room_ = 0;
  }
  // Read on the reactor thread, which owns the pointer.
  bool has_idle_timer() {
    bool has = false;
    on_reactor(reactor(), [&] { has = idle_timer_ != nullptr; });
    return has;
  }
};

class TcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qlg_setlevel(0);
    reactor_ = new Reactor("tcp-test");
    ASSERT_EQ(reactor_->start(false), 0);
    ASSERT_NE(peer_.port(), 0);
  }
  void TearDown() override {
    if (tcp_) {
      on_reactor(reactor_, [this] { tcp_->close(); });
      EXPECT_TRUE(top_->wait_closed());
    }
    top_ = nullptr;
    tcp_ = nullptr;
    reactor_->stop();
  }
  // A Tcp with head_room connected to the peer, the recorder linked above it.
  void open(int head_room = 16, bool keep_blocks = false) {
    top_ = new StreamRecorder(keep_blocks);
    on_reactor(reactor_, [&] {
      tcp_ = new TestTcp(reactor_, head_room);
      tcp_->link(top_.get());
      EXPECT_EQ(tcp_->connect("127.0.0.1", peer_.port()), 0);
    });
    ASSERT_TRUE(peer_.accept());
    ASSERT_TRUE(top_->wait_open());
  }
  int write_on_reactor(const std::string& text, int opt = 0) {
    int ret = 0;
    on_reactor(reactor_, [&] {
      RefBlock b = text_block(text);
      ret = top_->write(b, static_cast<IStream::OKT_ISTREAM_WRITEOPT>(opt));
    });
    return ret;
  }

  SmartPtr<Reactor> reactor_;
  LoopbackPeer peer_;
  SmartPtr<TestTcp> tcp_;
  SmartPtr<StreamRecorder> top_;
};

TEST_F(TcpTest, OpenRecordsThePeerAndInfoCountsTheBytes) {
  open();
  EXPECT_FALSE(top_->passive());
  _qel_sockaddr_t remote = top_->remote();
  char text[64];
  ASSERT_GT(qel_inet_ntoa(text, sizeof text, &remote, true), 0);
  EXPECT_EQ(std::string(text), "127.0.0.1:" + std::to_string(peer_.port()));
  EXPECT_EQ(memcmp(&top_->get_remote_addr(), &remote, sizeof(remote)), 0);
  EXPECT_EQ(memcmp(&tcp_->remote_addr(), &remote, sizeof(remote)), 0);
  ASSERT_TRUE(peer_.send("hello"));
  ASSERT_TRUE(top_->wait_bytes(5));
  EXPECT_EQ(top_->bytes(), "hello");
  EXPECT_EQ(top_->reads().front().info, 5);
}

// Head room 16: a 2048-byte block with 2032 bytes of room first, then one grown once to 4096;
// head room 0: the block stays at 2048 bytes.
struct BlockCase {
  int head_room;
  size_t first_capacity, second_capacity, prespace;
};
class TcpReadBlockTest : public TcpTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(TcpReadBlockTest, ReadBlockIsReusedAndGrowsOnce) {
  const BlockCase c = GetParam();
  open(c.head_room);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(peer_.send("x"));
    ASSERT_TRUE(top_->wait_bytes(i + 1));
  }
  std::vector<vexo_test::ReadSeen> reads = top_->reads();
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].capacity, c.first_capacity);
  EXPECT_EQ(reads[1].capacity, c.second_capacity);
  EXPECT_EQ(reads[2].capacity, c.second_capacity);
  for (const auto& r : reads) EXPECT_EQ(r.prespace, c.prespace);
}

INSTANTIATE_TEST_SUITE_P(HeadRoom, TcpReadBlockTest,
                         ::testing::Values(BlockCase{16, 2048, 4096, 16}, BlockCase{0, 2048, 2048, 0}));

TEST_F(TcpTest, AKeptBlockMakesTheNextReadUseAFreshOne) {
  open(16, /*keep_blocks=*/true);
  ASSERT_TRUE(peer_.send("first"));
  ASSERT_TRUE(top_->wait_bytes(5));
  ASSERT_TRUE(peer_.send("second"));
  ASSERT_TRUE(top_->wait_bytes(11));
  std::vector<RefBlock> kept = top_->kept();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_NE(kept[0].base_ptr(), kept[1].base_ptr());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept[0].rd_ptr()), kept[0].length()), "first");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept[1].rd_ptr()), kept[1].length()), "second");
  // Both fresh: never grown.
  EXPECT_EQ(kept[1].capacity(), 2048u);
}

// A peer that sends in bulk is read in pieces beyond the 2 KiB a stream starts with, up to the
// cap; once it slows down, fresh read blocks are small again.
TEST_F(TcpTest, ABulkStreamIsReadInLargerPiecesUntilItSlowsDown) {
  open(16, /*keep_blocks=*/true);
  const std::string bulk(1 << 20, 'b');
  ASSERT_TRUE(peer_.send(bulk));
  ASSERT_TRUE(top_->wait_bytes(bulk.size()));
  size_t largest = 0;
  for (const auto& r : top_->reads()) largest = std::max(largest, r.length);
  EXPECT_GT(largest, 4096u);
  EXPECT_LE(largest, size_t{qel::Socket::MAX_READ_ROOM});
  for (size_t i = 1; i <= 8; ++i) {
    ASSERT_TRUE(peer_.send("x"));
    ASSERT_TRUE(top_->wait_bytes(bulk.size() + i));
  }
  EXPECT_EQ(top_->reads().back().capacity, 2048u);
  EXPECT_EQ(top_->bytes(), bulk + std::string(8, 'x'));
}

TEST_F(TcpTest, TenWritesInOneTurnKeepTheirOrder) {
  open();
  std::vector<int> results;
  std::string expected;
  on_reactor(reactor_, [&] {
    for (int i = 0; i < 10; ++i) {
      std::string text = "block " + std::to_string(i) + ";";
      expected += text;
      RefBlock b = text_block(text);
      results.push_back(top_->write(b, IStream::ISTREAM_WRITEOPT_DEFAULT));
    }
  });
  EXPECT_EQ(results, (std::vector<int>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  std::string got;
  ASSERT_TRUE(peer_.read_at_least(expected.size(), &got));
  EXPECT_EQ(got, expected);
}

// More blocks than one write takes out at once, of many sizes, queued in one turn: every byte
// arrives in order and the queue count goes back to nothing.
TEST_F(TcpTest, HundredsOfQueuedWritesArriveWholeAndInOrder) {
  open();
  std::string expected;
  on_reactor(reactor_, [&] {
    for (int i = 0; i < 300; ++i) {
      std::string text(1 + (i * 997) % 5000, static_cast<char>('a' + i % 26));
      expected += text;
      RefBlock b = text_block(text);
      EXPECT_GE(top_->write(b, IStream::ISTREAM_WRITEOPT_DEFAULT), 0);
    }
  });
  std::string got;
  ASSERT_TRUE(peer_.read_at_least(expected.size(), &got));
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(vexo_test::waitFor([&] { return tcp_->queued_bytes() == 0; }));
}

TEST_F(TcpTest, CloseRequestSendsWhatCameBeforeAndNothingAfter) {
  open();
  std::vector<int> results;
  on_reactor(reactor_, [&] {
    for (const char* text : {"one;", "two;", "three;"}) {
      RefBlock b = text_block(text);
      results.push_back(top_->write(b, IStream::ISTREAM_WRITEOPT_DEFAULT));
    }
    RefBlock close_request;
    results.push_back(top_->write(close_request, IStream::ISTREAM_WRITEOPT_DEFAULT));
    RefBlock late = text_block("late;");
    results.push_back(top_->write(late, IStream::ISTREAM_WRITEOPT_DEFAULT));
  });
  EXPECT_EQ(results, (std::vector<int>{1, 0, 0, 0, 0}));
  std::string got;
  ASSERT_TRUE(peer_.read_to_eof(&got));
  EXPECT_EQ(got, "one;two;three;");
  ASSERT_TRUE(top_->wait_closed());
  EXPECT_EQ(top_->closes(), 1);
  // The stream is gone from under the recorder; the transport itself refuses.
  int ret = 0;
  on_reactor(reactor_, [&] {
    RefBlock b = text_block("after");
    ret = tcp_->write(b, IStream::ISTREAM_WRITEOPT_DEFAULT);
  });
  EXPECT_EQ(ret, -1);
  tcp_ = nullptr;
}

TEST_F(TcpTest, WriteAfterCloseBeganIsRefusedAndLogged) {
  open();
  LogCapture logs;
  int ret = 0;
  on_reactor(reactor_, [&] {
    tcp_->close();
    RefBlock b = text_block("x");
    ret = tcp_->write(b, IStream::ISTREAM_WRITEOPT_DEFAULT);
  });
  EXPECT_EQ(ret, -1);
  char oid[32];
  snprintf(oid, sizeof oid, "%lx", static_cast<unsigned long>(tcp_->__get_oid()));
  EXPECT_TRUE(logs.contains(std::string("oid|") + oid + "|write|ffffffff|127.0.0.1:" + std::to_string(peer_.port()) +
                            "|"));
  ASSERT_TRUE(top_->wait_closed());
  tcp_ = nullptr;
}

TEST_F(TcpTest, WritesFromAnotherThreadMoveTheBlockAndArriveInOrder) {
  open();
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    std::string text = "w" + std::to_string(i) + ";";
    expected += text;
    RefBlock b = text_block(text);
    EXPECT_EQ(tcp_->write(b, IStream::ISTREAM_WRITEOPT_DEFAULT), 0);
    EXPECT_EQ(b.capacity(), 0u);  // moved into the task
  }
  std::string got;
  ASSERT_TRUE(peer_.read_at_least(expected.size(), &got));
  EXPECT_EQ(got, expected);
  // close from this thread becomes a task; the layers above hear of it on the reactor thread.
  tcp_->close();
  ASSERT_TRUE(top_->wait_closed());
  std::string rest;
  EXPECT_TRUE(peer_.read_to_eof(&rest));
  tcp_ = nullptr;
}

TEST_F(TcpTest, ForeignWriteThatFailsOnTheReactorStillReturnsZeroAndIsLogged) {
  // Never connected: the handle is not writable, so the reactor's do_write fails.
  SmartPtr<Tcp> idle;
  on_reactor(reactor_, [&] { idle = new Tcp(reactor_, 16); });
  LogCapture logs;
  RefBlock b = text_block("lost");
  EXPECT_EQ(idle->write(b, IStream::ISTREAM_WRITEOPT_DEFAULT), 0);
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_TRUE(vexo_test::waitFor([&] { return logs.contains("to: ret:-1(0xffffffff) failed"); }));
  on_reactor(reactor_, [&] { idle->close(); });
  EXPECT_TRUE(vexo_test::waitFor([&] { return idle->__get_ref_count() == 1; }));
}

TEST_F(TcpTest, LoadSheddingDropsLowPrioritiesWhenTheQueueGrows) {
  open();
  LogCapture logs;
  const std::string addr = "127.0.0.1:" + std::to_string(peer_.port());
  auto rec = [](int opt, int n) {
    char text[16];
    snprintf(text, sizeof text, "%d-%04d;", opt, n);
    return std::string(text);
  };
  std::string expected;
  std::vector<int> results;
  on_reactor(reactor_, [&] {
    auto put = [&](int opt, int n) {
      RefBlock b = text_block(rec(opt, n));
      results.push_back(top_->write(b, static_cast<IStream::OKT_ISTREAM_WRITEOPT>(opt)));
    };
    put(4, 0);  // in flight for the rest of this turn
    expected += rec(4, 0);
    for (int i = 1; i <= 45; ++i) put(4, i), expected += rec(4, i);
    for (int i = 1; i <= 255; ++i) put(1, i);  // queue: 45 + 255 = 300
    EXPECT_EQ(tcp_->min_prio(), 0);
    put(1, 256);  // the 256th prioritised write: minimum 1, every queued option 1 erased
    EXPECT_EQ(tcp_->min_prio(), 1);
    put(2, 1);  // counted, queued
    for (int i = 1; i <= 255; ++i) put(3, i), expected += rec(3, i);  // 255th: minimum 2
    EXPECT_EQ(tcp_->min_prio(), 2);
    put(1, 999);  // below the minimum: dropped
    put(0, 1000);  // option 0 is 4: queued
    expected += rec(0, 1000);
  });
  EXPECT_EQ(results[0], 1);
  for (size_t i = 1; i < results.size(); ++i) EXPECT_EQ(results[i], 0) << i;
  std::string got;
  ASSERT_TRUE(peer_.read_at_least(expected.size(), &got));
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(logs.contains("uppriority|" + addr + "|1|"));
  EXPECT_TRUE(logs.contains("uppriority|" + addr + "|2|"));
  EXPECT_TRUE(logs.contains("dropdata|1|2|"));

  // With the queue drained, the next check lowers the minimum again.
  std::string more;
  on_reactor(reactor_, [&] {
    for (int i = 1; i <= 254; ++i) {
      RefBlock b = text_block(rec(3, 2000 + i));
      top_->write(b, IStream::ISTREAM_WRITEOPT_PRIORITY3);
      more += rec(3, 2000 + i);
    }
  });
  std::string got_more;
  ASSERT_TRUE(peer_.read_at_least(more.size(), &got_more));
  EXPECT_EQ(got_more, more);
  EXPECT_EQ(write_on_reactor(rec(3, 9999), 3), 1);
  EXPECT_EQ(tcp_->min_prio(), 1);
  EXPECT_TRUE(logs.contains("downpriority|" + addr + "|1|"));
}

TEST_F(TcpTest, CloseRequestIsNeverShed) {
  open();
  std::string expected = "a;";
  on_reactor(reactor_, [&] {
    RefBlock first = text_block("a;");
    top_->write(first, IStream::ISTREAM_WRITEOPT_PRIORITY4);
    for (int i = 0; i < 300; ++i) {
      RefBlock b = text_block("b;");
      top_->write(b, IStream::ISTREAM_WRITEOPT_PRIORITY4);
      expected += "b;";
    }
    RefBlock close_request;
    EXPECT_EQ(top_->write(close_request, IStream::ISTREAM_WRITEOPT_PRIORITY1), 0);
    // The 256th prioritised write raises the minimum to 1 and sheds queued option-1 entries;
    // the close request among them stays.
    for (int i = 0; i < 300; ++i) {
      RefBlock b = text_block("c;");
      top_->write(b, IStream::ISTREAM_WRITEOPT_PRIORITY3);
    }
    EXPECT_EQ(tcp_->min_prio(), 1);
  });
  std::string got;
  ASSERT_TRUE(peer_.read_to_eof(&got));
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(top_->wait_closed());
  tcp_ = nullptr;
}

TEST_F(TcpTest, IdleRuleClosesAfterFiveMinutesWithoutReads) {
  open();
  EXPECT_TRUE(tcp_->has_idle_timer());
  on_reactor(reactor_, [&] {
    tcp_->age(Tcp::IDLE_TIMEOUT_MSEC - 1000);
    RefBlock b = text_block("writing is no activity");
    top_->write(b, IStream::ISTREAM_WRITEOPT_DEFAULT);
    tcp_->handle_timeout(qel::Any(0));
  });
  EXPECT_EQ(top_->closes(), 0);
  // A read makes the stream active again.
  ASSERT_TRUE(peer_.send("r"));
  ASSERT_TRUE(top_->wait_bytes(1));
  on_reactor(reactor_, [&] {
    tcp_->age(Tcp::IDLE_TIMEOUT_MSEC - 1000);
    tcp_->handle_timeout(qel::Any(0));
  });
  EXPECT_EQ(top_->closes(), 0);
  on_reactor(reactor_, [&] {
    tcp_->age(1000);
    tcp_->handle_timeout(qel::Any(0));
  });
  ASSERT_TRUE(top_->wait_closed());
  EXPECT_FALSE(tcp_->has_idle_timer());
  std::string rest;
  EXPECT_TRUE(peer_.read_to_eof(&rest));
  tcp_ = nullptr;
}

// A beat written before each tick, which the kernel takes at once, tells nothing of the peer: the
// stream closes once nothing was read for the idle period.
TEST_F(TcpTest, WritesTakenAtOnceAreNoSignOfThePeer) {
  open();
  std::string got;
  for (size_t tick = 0; tick < 2; ++tick) {
    EXPECT_GE(write_on_reactor("beat"), 0);
    ASSERT_TRUE(peer_.read_at_least(4 * (tick + 1), &got));
    on_reactor(reactor_, [&] {
      tcp_->age(Tcp::IDLE_TIMEOUT_MSEC / 2);
      tcp_->handle_timeout(qel::Any(0));
    });
    if (tick == 0) {
      EXPECT_EQ(top_->closes(), 0);
    }
  }
  EXPECT_TRUE(top_->wait_closed());
  EXPECT_TRUE(peer_.read_to_eof(&got));
  EXPECT_EQ(got, "beatbeat");
  tcp_ = nullptr;
}

TEST_F(TcpTest, CloseFromAnotherThreadLeavesTheTimerToTheReactor) {
  open();
  // Many foreign closes racing the reactor's own close path: one on_close, no double release.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([this] { tcp_->close(); });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(top_->wait_closed());
  // Left: this test's pointer and the recorder's link down.
  EXPECT_TRUE(vexo_test::waitFor([&] { return !tcp_->has_idle_timer() && tcp_->__get_ref_count() == 2; }));
  EXPECT_EQ(top_->closes(), 1);
  tcp_ = nullptr;
}

TEST_F(TcpTest, PeerClosingEndsTheStreamOnce) {
  open();
  peer_.close_conn();
  ASSERT_TRUE(top_->wait_closed());
  EXPECT_EQ(top_->closes(), 1);
  EXPECT_TRUE(vexo_test::waitFor([&] { return tcp_->__get_ref_count() == 2; }));
  tcp_ = nullptr;
}

}  // namespace

namespace {

TEST_F(TcpTest, AWriteTheSystemRefusesClosesTheStream) {
  open();
  on_reactor(reactor_, [&] {
    RefBlock a = text_block("sent;");
    EXPECT_EQ(top_->write(a, IStream::ISTREAM_WRITEOPT_DEFAULT), 1);
    RefBlock b = text_block("refused;");
    EXPECT_EQ(top_->write(b, IStream::ISTREAM_WRITEOPT_DEFAULT), 0);
    // Shutting the sending side makes libuv refuse the queued block when its turn comes.
    uv_shutdown_t* req = new uv_shutdown_t;
    ASSERT_EQ(uv_shutdown(req, reinterpret_cast<uv_stream_t*>(tcp_->tcp_handle()),
                          [](uv_shutdown_t* r, int) { delete r; }),
              0);
  });
  // Not left open with a gap in its bytes: the stream closes.
  ASSERT_TRUE(top_->wait_closed());
  std::string got;
  ASSERT_TRUE(peer_.read_to_eof(&got));
  EXPECT_EQ(got, "sent;");
  tcp_ = nullptr;
}

}  // namespace

namespace {

TEST_F(TcpTest, NoReadBlockEndsTheStreamInsteadOfReadingIntoNothing) {
  open();
  on_reactor(reactor_, [&] { tcp_->starve(); });
  ASSERT_TRUE(peer_.send("unread"));
  ASSERT_TRUE(top_->wait_closed());
  EXPECT_TRUE(top_->reads().empty());
  tcp_ = nullptr;
}

}  // namespace
