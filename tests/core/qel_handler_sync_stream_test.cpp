// qel::SyncStream: upward events re-posted in order onto a task queue, downward writes and
// closes posted to the reactor, and the hook that picks a queue on the first block. Over a real
// TCP chain against a loopback peer, and over a recording node below for the downward side.
// Writes and closes made by several threads at once on hundreds of real connections: each
// stream closes once and nothing is left once the reactor is stopped and let go.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qel/qel_handler.h"
#include "qel/qel_log.h"
#include "qel/qel_process.h"
#include "qel/qel_task_queue.h"
#include "qel/qel_tss.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/loop_handles.h"
#include "support/loopback_peer.h"
#include "support/peer_conn.h"
#include "support/stream_race.h"
#include "support/stream_recorder.h"
#include "support/wait_for.h"

namespace {

using qel::Any;
using qel::IStream;
using qel::Reactor;
using qel::RefBlock;
using qel::SmartPtr;
using qel::SyncStream;
using qel::TaskQueue;
using qel::Tcp;
using vexo_test::at_once;
using vexo_test::CloseCount;
using vexo_test::Gate;
using vexo_test::Heard;
using vexo_test::Layer;
using vexo_test::Leftovers;
using vexo_test::LogCapture;
using vexo_test::LoopbackPeer;
using vexo_test::on_reactor;
using vexo_test::StreamRecorder;
using vexo_test::text_block;
using vexo_test::waitFor;

// The top node: records each event's order and whether it ran as a task of the expected
// queue, and notices two events running at once. With echo, writes every block back down.
class QueueRecorder : public StreamRecorder {
 public:
  QueueRecorder(qel::TaskDelegator* queue, bool echo) : queue_(queue), echo_(echo) {}

  void on_open(bool passive, const _qel_sockaddr_t& remote) override {
    enter("open");
    StreamRecorder::on_open(passive, remote);
    leave();
  }
  void on_read(RefBlock& data, const Any& info) override {
    enter("read:" + std::string(reinterpret_cast<const char*>(data.rd_ptr()), data.length()));
    if (echo_) {
      RefBlock copy = text_block(std::string(reinterpret_cast<const char*>(data.rd_ptr()), data.length()));
      write(copy, IStream::ISTREAM_WRITEOPT_DEFAULT);
    }
    StreamRecorder::on_read(data, info);
    leave();
  }
  void on_close() override {
    enter("close");
    StreamRecorder::on_close();
    leave();
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lk(m_);
    return events_;
  }
  int off_queue() const { return off_queue_.load(); }
  int overlaps() const { return overlaps_.load(); }

 private:
  void enter(const std::string& what) {
    if (inside_.fetch_add(1) != 0) ++overlaps_;
    if (qel::Tss::getGlobal()->current_delegator_ != queue_) ++off_queue_;
    std::lock_guard<std::mutex> lk(m_);
    events_.push_back(what);
  }
  void leave() { inside_.fetch_sub(1); }

  qel::TaskDelegator* const queue_;
  const bool echo_;
  std::atomic<int> inside_{0};
  std::atomic<int> overlaps_{0};
  std::atomic<int> off_queue_{0};
  std::mutex m_;  // guards events_
  std::vector<std::string> events_;
};

// A node below the filter that records each write and close with the thread it came on.
class LowerNode : public IStream {
 public:
  int write(RefBlock& data, OKT_ISTREAM_WRITEOPT opt) override {
    std::lock_guard<std::mutex> lk(m_);
    writes_.push_back(std::string(reinterpret_cast<const char*>(data.rd_ptr()), data.length()) + "/" +
                      std::to_string(opt));
    threads_.push_back(qel_thread_id());
    return 1;
  }
  void close() override {
    std::lock_guard<std::mutex> lk(m_);
    ++closes_;
    threads_.push_back(qel_thread_id());
  }
  std::vector<std::string> writes() {
    std::lock_guard<std::mutex> lk(m_);
    return writes_;
  }
  std::vector<long> threads() {
    std::lock_guard<std::mutex> lk(m_);
    return threads_;
  }
  int closes() {
    std::lock_guard<std::mutex> lk(m_);
    return closes_;
  }

 private:
  std::mutex m_;  // guards everything below
  std::vector<std::string> writes_;
  std::vector<long> threads_;
  int closes_ = 0;
};

class SyncStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qlg_setlevel(0);
    reactor_ = new Reactor("sync-test");
    ASSERT_EQ(reactor_->start(false), 0);
    sched_ = new qel::Scheduler;
    ASSERT_EQ(sched_->active(2), 0);
    queue_ = new TaskQueue(sched_, 1, "sync-queue");
  }
  void TearDown() override {
    reactor_->stop();
    sched_->stop();
  }
  long reactor_thread() { return static_cast<long>(reactor_->thread_id()); }
  // Waits until every task posted to the queue so far has run.
  void drain_queue() {
    Gate done;
    ASSERT_EQ(queue_->delegate(false, "drain", [&] { done.open(); }), 0);
    ASSERT_TRUE(done.wait());
  }

  SmartPtr<Reactor> reactor_;
  SmartPtr<qel::Scheduler> sched_;
  SmartPtr<TaskQueue> queue_;
};

TEST_F(SyncStreamTest, TcpChainRunsItsUpperNodeOnTheQueueInOrder) {
  LoopbackPeer peer;
  SmartPtr<QueueRecorder> top(new QueueRecorder(queue_.get(), /*echo=*/true));
  SmartPtr<Tcp> tcp;
  on_reactor(reactor_, [&] {
    tcp = new Tcp(reactor_, 16);
    SmartPtr<SyncStream> sync(new SyncStream(queue_, reactor_));
    tcp->link(sync.get());
    sync->link(top.get());
    EXPECT_EQ(tcp->connect("127.0.0.1", peer.port()), 0);
  });
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(top->wait_open());
  std::string sent;
  for (int i = 0; i < 3; ++i) {
    std::string part = "part" + std::to_string(i) + ";";
    ASSERT_TRUE(peer.send(part));
    sent += part;
    ASSERT_TRUE(top->wait_bytes(sent.size()));  // one read each
  }
  std::string burst;
  for (int i = 0; i < 200; ++i) burst += "b" + std::to_string(i) + ";";
  ASSERT_TRUE(peer.send(burst));
  sent += burst;
  ASSERT_TRUE(top->wait_bytes(sent.size()));
  EXPECT_EQ(top->bytes(), sent);
  std::string echoed;
  ASSERT_TRUE(peer.read_at_least(sent.size(), &echoed));
  EXPECT_EQ(echoed, sent);

  // The upper node closes from the queue: the close goes down and on_close comes back up there.
  Gate closed;
  queue_->delegate(false, "close", [&] {
    top->close();
    closed.open();
  });
  ASSERT_TRUE(closed.wait());
  std::string rest;
  EXPECT_TRUE(peer.read_to_eof(&rest));
  ASSERT_TRUE(top->wait_closed());

  std::vector<std::string> events = top->events();
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events.front(), "open");
  EXPECT_EQ(events[1], "read:part0;");
  EXPECT_EQ(events[2], "read:part1;");
  EXPECT_EQ(events[3], "read:part2;");
  EXPECT_EQ(events.back(), "close");
  EXPECT_EQ(top->off_queue(), 0);
  EXPECT_EQ(top->overlaps(), 0);
  EXPECT_TRUE(waitFor([&] { return tcp->__get_ref_count() == 1; }));  // the chain came apart
}

TEST_F(SyncStreamTest, QueuedReadsKeepTheirBytesWhileTheTransportReadsOn) {
  LoopbackPeer peer;
  SmartPtr<QueueRecorder> top(new QueueRecorder(queue_.get(), false));
  SmartPtr<Tcp> tcp;
  on_reactor(reactor_, [&] {
    tcp = new Tcp(reactor_, 16);
    SmartPtr<SyncStream> sync(new SyncStream(queue_, reactor_));
    tcp->link(sync.get());
    sync->link(top.get());
    EXPECT_EQ(tcp->connect("127.0.0.1", peer.port()), 0);
  });
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(top->wait_open());
  // Hold the queue while three reads come in: each must sit in a block of its own.
  Gate hold, held;
  queue_->delegate(false, "hold", [&] {
    held.open();
    hold.wait();
  });
  ASSERT_TRUE(held.wait());
  const std::vector<std::string> parts = {"AAAA", "BBBBBB", "CC"};
  for (size_t i = 0; i < parts.size(); ++i) {
    ASSERT_TRUE(peer.send(parts[i]));
    ASSERT_TRUE(waitFor([&] { return queue_->try_queue_length() == static_cast<int>(i) + 2; })) << i;
  }
  hold.open();
  ASSERT_TRUE(top->wait_bytes(12));
  EXPECT_EQ(top->events(), (std::vector<std::string>{"open", "read:AAAA", "read:BBBBBB", "read:CC"}));
  on_reactor(reactor_, [&] { tcp->close(); });
  ASSERT_TRUE(top->wait_closed());
}

TEST_F(SyncStreamTest, WriteOnTheReactorThreadReachesTheNodeBelowBeforeItReturns) {
  SmartPtr<LowerNode> lower(new LowerNode);
  SmartPtr<SyncStream> sync(new SyncStream(queue_, reactor_));
  lower->link(sync.get());
  on_reactor(reactor_, [&] {
    RefBlock b = text_block("now");
    EXPECT_EQ(sync->write(b, IStream::ISTREAM_WRITEOPT_PRIORITY2), 0);
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_EQ(lower->writes(), (std::vector<std::string>{"now/2"}));
  });
  // From another thread: posted, in order, run on the reactor thread.
  for (int i = 0; i < 20; ++i) {
    RefBlock b = text_block("w" + std::to_string(i));
    EXPECT_EQ(sync->write(b, IStream::ISTREAM_WRITEOPT_DEFAULT), 0);
    EXPECT_EQ(b.capacity(), 0u);
  }
  sync->close();
  EXPECT_EQ(sync->prev().get(), nullptr);  // cleared at once
  ASSERT_TRUE(waitFor([&] { return lower->closes() == 1; }));
  std::vector<std::string> writes = lower->writes();
  ASSERT_EQ(writes.size(), 21u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(writes[i + 1], "w" + std::to_string(i) + "/0");
  for (long t : lower->threads()) EXPECT_EQ(t, reactor_thread());
  // Once closed there is nothing below: a write still posts (0) and goes nowhere.
  RefBlock late = text_block("late");
  EXPECT_EQ(sync->write(late, IStream::ISTREAM_WRITEOPT_DEFAULT), 0);
  on_reactor(reactor_, [] {});
  EXPECT_EQ(lower->writes().size(), 21u);
}

// Picks its queue on the first block it sees, or drops blocks.
class MatchingSync : public SyncStream {
 public:
  MatchingSync(const SmartPtr<TaskQueue>& pick, const SmartPtr<Reactor>& reactor, int answer)
      : SyncStream(nullptr, reactor), pick_(pick), answer_(answer) {}
  int do_match_queue(SmartPtr<TaskQueue>& queue, const RefBlock& data, const Any& info) override {
    ++calls;
    seen.push_back(std::string(reinterpret_cast<const char*>(data.rd_ptr()), data.length()) + "/" +
                   std::to_string(info.i64()));
    if (answer_ >= 0) queue = pick_;
    return answer_;
  }
  int calls = 0;                  // reactor thread
  std::vector<std::string> seen;  // reactor thread

 private:
  SmartPtr<TaskQueue> pick_;
  int answer_;
};

TEST_F(SyncStreamTest, HookChoosesTheQueueOnTheFirstBlockForEverythingAfter) {
  LogCapture logs;
  SmartPtr<LowerNode> lower(new LowerNode);
  SmartPtr<MatchingSync> sync(new MatchingSync(queue_, reactor_, 0));
  EXPECT_TRUE(logs.contains("assertion failed for 'taskdeque_ptr_ != 0'"));
  SmartPtr<QueueRecorder> top(new QueueRecorder(queue_.get(), false));
  lower->link(sync.get());
  sync->link(top.get());
  on_reactor(reactor_, [&] {
    _qel_sockaddr_t none = {};
    sync->on_open(false, none);  // no queue yet: straight through on the reactor thread
    EXPECT_EQ(top->opens(), 1);
    for (const char* text : {"first", "second"}) {
      RefBlock b = text_block(text);
      sync->on_read(b, Any(static_cast<int64_t>(strlen(text)), false));
    }
    sync->on_close();
  });
  ASSERT_TRUE(top->wait_closed());
  EXPECT_EQ(top->events(), (std::vector<std::string>{"open", "read:first", "read:second", "close"}));
  EXPECT_EQ(top->off_queue(), 1);  // only the open
  on_reactor(reactor_, [&] {
    EXPECT_EQ(sync->calls, 1);
    EXPECT_EQ(sync->seen, (std::vector<std::string>{"first/5"}));
  });
  drain_queue();  // the close task clears next_ after the recorder heard it
  EXPECT_EQ(sync->next().get(), nullptr);
  // The other half of the chain's links, which a transport's close would break.
  sync->close();
  lower->link(nullptr);
}

TEST_F(SyncStreamTest, HookThatRefusesMakesBlocksDisappear) {
  SmartPtr<MatchingSync> sync(new MatchingSync(queue_, reactor_, -1));
  SmartPtr<QueueRecorder> top(new QueueRecorder(queue_.get(), false));
  sync->link(top.get());
  on_reactor(reactor_, [&] {
    for (const char* text : {"dropped", "dropped too"}) {
      RefBlock b = text_block(text);
      sync->on_read(b, Any(static_cast<int64_t>(1), false));
    }
    sync->on_close();  // still no queue: direct
    EXPECT_EQ(sync->calls, 2);
  });
  EXPECT_TRUE(top->reads().empty());
  EXPECT_EQ(top->closes(), 1);
}

TEST_F(SyncStreamTest, WithoutQueueAndDefaultHookEverythingGoesStraightThrough) {
  SmartPtr<SyncStream> sync;
  {
    LogCapture logs;
    sync = new SyncStream(nullptr, reactor_);
    EXPECT_TRUE(logs.contains("assertion failed for 'taskdeque_ptr_ != 0'"));
  }
  SmartPtr<QueueRecorder> top(new QueueRecorder(reactor_.get(), false));  // the reactor runs them
  sync->link(top.get());
  on_reactor(reactor_, [&] {
    _qel_sockaddr_t none = {};
    sync->on_open(true, none);
    RefBlock b = text_block("direct");
    sync->on_read(b, Any(static_cast<int64_t>(6), false));
    sync->on_close();
    EXPECT_EQ(top->events(), (std::vector<std::string>{"open", "read:direct", "close"}));
  });
  EXPECT_TRUE(top->passive());
  EXPECT_EQ(top->off_queue(), 0);
}

// ---- Writes and closes from several threads at once ----

struct RaceRow {
  const char* name;
  int closers;
  int writers;
};

class SyncStreamRaceTest : public SyncStreamTest, public ::testing::WithParamInterface<RaceRow> {};

// Each stream is a SyncStream over a counting node over a Tcp connected to a listener on the same
// reactor; the upper node runs on the queue. Threads write to and close every stream at once
// (the writers each write a few blocks, the closers close). Each close reaches the transport
// exactly once, every connection closes at both ends, and once the reactor is stopped and let go
// no socket, stream, layer, reactor or descriptor is left.
TEST_P(SyncStreamRaceTest, WritesAndClosesFromSeveralThreadsAtOnceCloseOnceAndLeaveNothing) {
  const RaceRow row = GetParam();
  const int kStreams = 500;
  const int kWrites = 20;
  ASSERT_TRUE(vexo_test::allow_descriptors(2 * kStreams + 256));  // both ends live here

  const Leftovers before({"Socket", "SyncStream", vexo_test::kCountedLayers});
  {
    SmartPtr<Reactor> reactor(new vexo_test::CountedReactor("sync-race"));
    ASSERT_EQ(reactor->start(false), 0);
    vexo_test::FarEnds far;
    vexo_test::listen_far_ends(reactor, &far);
    ASSERT_NE(far.port, 0);
    std::vector<SmartPtr<SyncStream>> syncs;
    std::vector<SmartPtr<CloseCount>> counts;
    std::vector<std::shared_ptr<Heard>> tops;
    on_reactor(reactor, [&] {
      for (int i = 0; i < kStreams; ++i) {
        SmartPtr<Tcp> tcp(new Tcp(reactor, 16));
        SmartPtr<CloseCount> count(new CloseCount);
        SmartPtr<SyncStream> sync(new SyncStream(queue_, reactor));
        tops.push_back(std::make_shared<Heard>());
        tcp->link(count.get());
        count->link(sync.get());
        sync->link(new Layer(reactor, tops.back()));
        EXPECT_EQ(tcp->connect("127.0.0.1", far.port), 0);
        syncs.push_back(sync);
        counts.push_back(count);
      }
    });
    auto all = [&](std::atomic<int> Heard::*what) {
      for (auto& top : tops)
        if ((*top).*what != 1) return false;
      return true;
    };
    ASSERT_TRUE(waitFor([&] { return all(&Heard::opens) && far.heard->opens == kStreams; }, 60000));

    std::atomic<int> refused{0};
    at_once(row.closers + row.writers, kStreams, [&](int thread, int i) {
      if (thread >= row.writers) {
        syncs[i]->close();
        return;
      }
      for (int w = 0; w < kWrites; ++w) {
        RefBlock b = text_block("w" + std::to_string(w));
        if (syncs[i]->write(b, IStream::ISTREAM_WRITEOPT_DEFAULT) != 0) ++refused;
      }
    });
    EXPECT_EQ(refused.load(), 0);

    // Every stream closed, at both ends, through one close.
    ASSERT_TRUE(waitFor([&] { return all(&Heard::closes) && far.heard->closes == kStreams; }, 60000))
        << far.heard->closes << " of " << kStreams << " accepted connections closed";
    int not_once = 0;
    for (auto& count : counts) not_once += count->closes != 1;
    EXPECT_EQ(not_once, 0) << "streams whose transport was not asked to close exactly once";

    ASSERT_EQ(reactor->stop(), 0);
    syncs.clear();
    counts.clear();
    far.acceptor = nullptr;
    reactor = nullptr;
  }
  EXPECT_TRUE(waitFor([&] { return before.none(); }, 30000)) << "left after let-go: " << before.text();
}

// Tcp -> SocksStream -> SyncStream: the proxy's CONNECT reply makes the SOCKS5 layer take itself
// out of the chain, linking the SyncStream straight onto the layer under it, while another thread
// closes the SyncStream (just before or just after the reply leaves the proxy). Whichever comes
// first on the reactor, the proxy's connection closes, through one close, and nothing is left.
TEST_F(SyncStreamTest, ACloseRacingALayerBelowThatLeavesTheChainStillCloses) {
  const int kRounds = 200;
  const std::string host = "target.example";
  uint16_t proxy_port = 0;
  const int listener = vexo_test::listen_loopback(&proxy_port);
  ASSERT_GE(listener, 0);
  const Leftovers before({"Socket", "SyncStream", vexo_test::kCountedLayers});
  for (int round = 0; round < kRounds; ++round) {
    SmartPtr<CloseCount> count(new CloseCount);
    SmartPtr<SyncStream> sync(new SyncStream(queue_, reactor_));
    auto top = std::make_shared<Heard>();
    on_reactor(reactor_, [&] {
      SmartPtr<Tcp> tcp(new Tcp(reactor_, 16));
      SmartPtr<qel::SocksStream> socks(new qel::SocksStream(host, 80, "", ""));
      tcp->link(count.get());
      count->link(socks.get());
      socks->link(sync.get());
      sync->link(new Layer(reactor_, top));
      EXPECT_EQ(tcp->connect("127.0.0.1", proxy_port), 0);
    });
    const int fd = vexo_test::accept_within(listener, 15000);
    ASSERT_GE(fd, 0) << "round " << round;
    vexo_test::PeerConn proxy(fd);
    std::string got;
    ASSERT_TRUE(proxy.read_at_least(3, &got)) << "round " << round;  // the greeting
    ASSERT_TRUE(proxy.send(std::string("\x05\x00", 2)));
    ASSERT_TRUE(proxy.read_at_least(got.size() + 7 + host.size(), &got)) << "round " << round;  // CONNECT

    const bool close_first = round % 2 == 0;
    std::atomic<bool> go{false};
    std::thread closer([&] {
      while (!go) std::this_thread::yield();
      sync->close();
      qel::Tss::releaseGlobal();
    });
    if (close_first) go = true;
    // A close that got there first may have reset the connection already.
    proxy.send(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10));
    go = true;
    closer.join();
    std::string rest;
    const vexo_test::PeerConn::End end = proxy.read_to_end(&rest, 10000);
    ASSERT_TRUE(end == vexo_test::PeerConn::kClean || end == vexo_test::PeerConn::kReset)
        << "round " << round << ": " << vexo_test::PeerConn::end_name(end);
    ASSERT_TRUE(waitFor([&] { return top->closes == 1; })) << "round " << round;
    EXPECT_EQ(count->closes.load(), 1) << "round " << round;
  }
  ::close(listener);
  EXPECT_TRUE(waitFor([&] { return before.none(); }, 30000)) << "left after let-go: " << before.text();
}

const RaceRow kRaceRows[] = {
    {"TwoThreadsCloseEachStream", 2, 0},
    {"AWriteRacesAClose", 1, 1},
    {"TwoThreadsWriteWhileTwoClose", 2, 2},
};

INSTANTIATE_TEST_SUITE_P(Rows, SyncStreamRaceTest, ::testing::ValuesIn(kRaceRows),
                         [](const ::testing::TestParamInfo<RaceRow>& info) { return std::string(info.param.name); });

}  // namespace
