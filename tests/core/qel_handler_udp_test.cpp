// qel::Udp against socat and plain loopback sockets: the passive open on the first datagram,
// the sender as info, cut datagrams, head room after connect, destinations in the head room,
// the results of the three-argument write, writes and listen from other threads, and closing
// without leaking descriptors.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qel/qel_handler.h"
#include "qel/qel_log.h"
#include "support/descriptors.h"
#include "support/log_capture.h"
#include "support/peer_process.h"
#include "support/stream_recorder.h"
#include "support/temp_dir.h"
#include "support/udp_receiver.h"
#include "support/wait_for.h"

namespace {

using qel::IStream;
using qel::Reactor;
using qel::RefBlock;
using qel::SmartPtr;
using qel::Udp;
using vexo_test::LogCapture;
using vexo_test::on_reactor;
using vexo_test::PeerProcess;
using vexo_test::StreamRecorder;
using vexo_test::TempDir;
using vexo_test::text_block;
using vexo_test::UdpReceiver;

// Reaches the records the datagram rules work on.
class TestUdp : public Udp {
 public:
  using Udp::Udp;
  // Returns a copy. Tests call it from their own thread once a waited listen has stored the port
  // the system picked.
  _qel_sockaddr_t local_record() { return local_addr_; }
};

// Records the order of events and each datagram's sender as text.
class UdpRecorder : public StreamRecorder {
 public:
  void on_open(bool passive, const _qel_sockaddr_t& remote) override {
    char text[96] = "";
    qel_inet_ntoa(text, sizeof text, &remote, true);
    {
      std::lock_guard<std::mutex> lk(m_);
      events_.push_back(std::string("open|") + (passive ? "passive|" : "active|") + text);
    }
    StreamRecorder::on_open(passive, remote);
  }
  void on_read(RefBlock& data, const qel::Any& info) override {
    {
      // The event is stored before the base class hears of the read, so a test released by
      // wait_bytes already finds it in events(). The inner scope gives up m_ before that call.
      std::lock_guard<std::mutex> lk(m_);
      events_.push_back("read|" + std::string(reinterpret_cast<const char*>(data.rd_ptr()), data.length()) + "|" +
                        info.to_string());
    }
    StreamRecorder::on_read(data, info);
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lk(m_);
    return events_;
  }

 private:
  std::mutex m_;  // guards events_
  std::vector<std::string> events_;
};

// A UDP port on host that nothing holds right now (bound once, then released).
uint16_t free_udp_port(const char* host) {
  UdpReceiver probe(host);
  return probe.port();
}

uint16_t port_of(const _qel_sockaddr_t& a) {
  // Converts from network to host order. Any family but AF_INET6 is read as IPv4, so an all-zero
  // record yields port 0.
  return ntohs(a.sa.sa_family == AF_INET6 ? a.sin6.sin6_port : a.sin.sin_port);
}

_qel_sockaddr_t loopback(const char* host, uint16_t port) {
  _qel_sockaddr_t a;
  EXPECT_GT(qel_inet_aton(&a, host, port), 0);
  return a;
}

// SetUp starts only the reactor; each test that needs the shared Udp calls make itself, because
// the head room differs between tests.
class UdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qlg_setlevel(0);
    reactor_ = new Reactor("udp-test");
    ASSERT_EQ(reactor_->start(false), 0);
  }
  void TearDown() override {
    // udp_ is null when a test never called make or has already closed and released the object.
    // Otherwise the wait lets the loop finish the close before the references go and the reactor
    // stops.
    if (udp_) {
      udp_->close();
      EXPECT_TRUE(top_->wait_closed());
    }
    top_ = nullptr;
    udp_ = nullptr;
    reactor_->stop();
  }
  // A Udp with head_room, the recorder linked above it.
  void make(int head_room = 16) {
    top_ = new UdpRecorder;
    // libuv handles belong to their loop's thread, so the Udp is built and linked there.
    on_reactor(reactor_, [&] {
      udp_ = new TestUdp(reactor_, head_room);
      udp_->link(top_.get());
    });
  }
  // Sends the file's bytes as one datagram through socat from source port sport.
  void socat_send(const std::string& bytes, const std::string& target, uint16_t sport) {
    std::string path = dir_.file("datagram");
    // The temporary stream is destroyed at the end of this statement, which flushes the bytes
    // before socat opens the path.
    std::ofstream(path, std::ios::binary) << bytes;
    PeerProcess socat;
    // With -u socat copies one way, from the file to the socket, and exits at end of file. The
    // longest payload used here, 3000 bytes, fits its default transfer block and so leaves as a
    // single datagram.
    ASSERT_TRUE(socat.start({"socat", "-u", "OPEN:" + path, target + ",sourceport=" + std::to_string(sport)}))
        << socat.error();
    EXPECT_EQ(socat.wait_exit(15000), 0);
  }

  TempDir dir_;
  SmartPtr<Reactor> reactor_;
  SmartPtr<TestUdp> udp_;
  SmartPtr<UdpRecorder> top_;
};

TEST_F(UdpTest, FirstDatagramOpensPassivelyWithItsSenderBeforeTheRead) {
  make();
  // Port 0 leaves the choice to the system. The stored local record and get_local_addr must then
  // agree on the port chosen.
  ASSERT_EQ(udp_->listen("127.0.0.1", 0), 0);  // from this thread: the waited bind
  const uint16_t port = port_of(udp_->local_record());
  ASSERT_NE(port, 0);
  _qel_sockaddr_t bound;
  on_reactor(reactor_, [&] { EXPECT_EQ(udp_->get_local_addr(bound), 0); });
  EXPECT_EQ(port_of(bound), port);

  const uint16_t sport = free_udp_port("127.0.0.1");
  socat_send("first", "UDP4-SENDTO:127.0.0.1:" + std::to_string(port), sport);
  ASSERT_TRUE(top_->wait_bytes(5));
  UdpReceiver other("127.0.0.1");
  ASSERT_TRUE(other.send_to(port, "second"));
  // wait_bytes counts the total: 5 bytes of "first" plus 6 of "second". The second sender causes
  // no further open, only a read carrying its own address.
  ASSERT_TRUE(top_->wait_bytes(11));

  const std::string from = "127.0.0.1:" + std::to_string(sport);
  EXPECT_EQ(top_->events(), (std::vector<std::string>{"open|passive|" + from, "read|first|" + from,
                                                       "read|second|127.0.0.1:" + std::to_string(other.port())}));
  // The sender is not taken as the peer.
  EXPECT_EQ(udp_->remote_addr().sa.sa_family, 0);
}

TEST_F(UdpTest, Ipv6SenderArrivesAsAnIpv6Address) {
  // Skipping before make leaves udp_ null, which TearDown accepts.
  if (!UdpReceiver("::1").ok()) GTEST_SKIP() << "no ::1 here";
  make();
  ASSERT_EQ(udp_->listen("::1", 0), 0);
  const uint16_t port = port_of(udp_->local_record());
  const uint16_t sport = free_udp_port("::1");
  socat_send("six", "UDP6-SENDTO:[::1]:" + std::to_string(port), sport);
  ASSERT_TRUE(top_->wait_bytes(3));
  // The recorded text puts no brackets around the address, unlike the socat target above.
  const std::string from = "::1:" + std::to_string(sport);
  EXPECT_EQ(top_->events(), (std::vector<std::string>{"open|passive|" + from, "read|six|" + from}));
}

TEST_F(UdpTest, DatagramLongerThanTheFreeSpaceArrivesCut) {
  make(16);
  ASSERT_EQ(udp_->listen("127.0.0.1", 0), 0);
  std::string big(3000, '\0');
  // A running alphabet makes shifted bytes show up in the comparison, which a constant fill would
  // hide.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  socat_send(big, "UDP4-SENDTO:127.0.0.1:" + std::to_string(port_of(udp_->local_record())),
             free_udp_port("127.0.0.1"));
  ASSERT_TRUE(top_->wait_bytes(1));
  // The 2048-byte buffer gives up 16 bytes to head room, leaving 2032. Of the 3000 bytes sent the
  // first 2032 arrive; the other 968 are lost and do not turn into a second read.
  EXPECT_EQ(top_->bytes(), big.substr(0, 2048 - 16));
  ASSERT_EQ(top_->reads().size(), 1u);
  EXPECT_EQ(top_->reads()[0].prespace, 16u);
}

// After connect, a head room above 133 bytes shrinks by 128; 130 stays.
struct HeadRoomCase {
  int built_with;
  size_t read_with;
};
class UdpConnectHeadRoomTest : public UdpTest, public ::testing::WithParamInterface<HeadRoomCase> {};

TEST_P(UdpConnectHeadRoomTest, RepliesReadWithTheReducedHeadRoom) {
  make(GetParam().built_with);
  UdpReceiver peer("127.0.0.1");
  ASSERT_TRUE(peer.ok());
  _qel_sockaddr_t local;
  on_reactor(reactor_, [&] {
    EXPECT_EQ(udp_->connect("127.0.0.1", peer.port()), 0);
    // Connecting gave the socket a local port, which the peer needs for its reply.
    EXPECT_EQ(udp_->get_local_addr(local), 0);
  });
  ASSERT_TRUE(peer.send_to(port_of(local), "reply"));
  ASSERT_TRUE(top_->wait_bytes(5));
  EXPECT_EQ(top_->reads()[0].prespace, GetParam().read_with);
  EXPECT_EQ(port_of(udp_->remote_addr()), peer.port());
  // A second connect is refused and keeps the peer.
  int again = 0;
  // The port differs from the first peer's, so a record overwritten by the refused call would show
  // below.
  on_reactor(reactor_, [&] { again = udp_->connect("127.0.0.1", 9); });
  EXPECT_EQ(again, -1);
  EXPECT_EQ(port_of(udp_->remote_addr()), peer.port());
}

// 160 is above 133, so reads get 160 - 128 = 32 bytes. 130 is larger than the 128 to be taken away
// but not above 133, so it is left whole.
INSTANTIATE_TEST_SUITE_P(HeadRoom, UdpConnectHeadRoomTest,
                         ::testing::Values(HeadRoomCase{160, 32}, HeadRoomCase{130, 130}));

TEST_F(UdpTest, ConnectedSocketReachesAnIpv6Peer) {
  UdpReceiver peer("::1");
  if (!peer.ok()) GTEST_SKIP() << "no ::1 here";
  make();
  on_reactor(reactor_, [&] { EXPECT_EQ(udp_->connect("::1", peer.port()), 0); });
  RefBlock b = text_block("to six");
  // Written at the recorder from the test thread, the block passes down the link to the Udp and
  // goes to the connected peer without naming a destination.
  EXPECT_EQ(top_->write(b, IStream::ISTREAM_WRITEOPT_DEFAULT), 0);
  std::string got;
  ASSERT_TRUE(peer.receive(&got));
  EXPECT_EQ(got, "to six");
}

// A block whose data starts head_room bytes into its storage, the destination written into the
// 128 bytes in front of the data when there is room for it.
RefBlock addressed_block(size_t head_room, const std::string& text, const _qel_sockaddr_t& dest) {
  RefBlock b(new qel::DataBlock(head_room + text.size(), nullptr, nullptr));
  b.preserv(head_room);
  b.copy(text.data(), text.size());
  // With 128 bytes the address fits exactly and is written, so that case is refused for its size
  // alone and not for a missing destination. With 16 the copy would start 112 bytes before the
  // storage.
  if (head_room >= sizeof(dest)) memcpy(b.rd_ptr_cow() - sizeof(dest), &dest, sizeof(dest));
  return b;
}

struct DestCase {
  size_t head_room;
  int result;
};
class UdpDestAddrTest : public UdpTest, public ::testing::WithParamInterface<DestCase> {};

TEST_P(UdpDestAddrTest, DestinationInTheHeadRoomNeedsMoreThan128Bytes) {
  make();
  UdpReceiver peer("127.0.0.1");
  ASSERT_TRUE(peer.ok());
  const _qel_sockaddr_t dest = loopback("127.0.0.1", peer.port());
  LogCapture logs;
  // 1 is neither of the expected results, so a write that never ran cannot pass for one that did.
  int ret = 1;
  on_reactor(reactor_, [&] {
    RefBlock b = addressed_block(GetParam().head_room, "addressed", dest);
    ret = top_->write(b, IStream::ISTREAM_WRITEOPT_DESTADDR);
    // A refused datagram cannot be waited for, so this one, with ample head room, follows it. If
    // the first had been sent after all, the peer would receive "addressed" before "marker".
    RefBlock marker = addressed_block(160, "marker", dest);
    EXPECT_EQ(top_->write(marker, IStream::ISTREAM_WRITEOPT_DESTADDR), 0);
  });
  EXPECT_EQ(ret, GetParam().result);
  std::string got;
  ASSERT_TRUE(peer.receive(&got));
  const bool refused = GetParam().result < 0;
  EXPECT_EQ(got, refused ? "marker" : "addressed");
  // The comparison is strict: 128 > 128 fails and logs the assertion, 129 > 128 passes and must
  // log nothing.
  EXPECT_EQ(logs.contains("assertion failed for 'dblock_ptr.prespace() > sizeof(qel_sockaddr_t)'"), refused);
}

// 16: nothing in front of the data may be read (the storage starts 16 bytes before it).
INSTANTIATE_TEST_SUITE_P(HeadRoom, UdpDestAddrTest,
                         ::testing::Values(DestCase{16, -1}, DestCase{128, -1}, DestCase{129, 0}, DestCase{256, 0}));

TEST_F(UdpTest, ThreeArgumentWriteReturnsWhatTheSystemSaid) {
  make();
  UdpReceiver peer("127.0.0.1");
  ASSERT_TRUE(peer.ok());
  const _qel_sockaddr_t to_peer = loopback("127.0.0.1", peer.port());
  _qel_sockaddr_t nowhere;
  memset(&nowhere, 0, sizeof(nowhere));
  // On the reactor thread a write is carried out at once, so its result comes back to the caller
  // instead of going to the log.
  on_reactor(reactor_, [&] {
    RefBlock a = text_block("direct");
    EXPECT_EQ(udp_->write(a, &to_peer, IStream::ISTREAM_WRITEOPT_DEFAULT), 0);
    RefBlock b = text_block("no family");
    // Family 0 names no address format, so the send is refused before anything leaves.
    EXPECT_EQ(udp_->write(b, &nowhere, IStream::ISTREAM_WRITEOPT_DEFAULT), UV_EINVAL);
    RefBlock c = text_block("no peer");
    EXPECT_EQ(udp_->write(c, IStream::ISTREAM_WRITEOPT_DEFAULT), UV_EINVAL);  // the all-zero peer record
    EXPECT_EQ(udp_->connect(&to_peer), 0);
    RefBlock d = text_block("connected");
    // Once connected, a destination given with the write is an error even when it equals the peer.
    EXPECT_EQ(udp_->write(d, &to_peer, IStream::ISTREAM_WRITEOPT_DEFAULT), UV_EISCONN);
    udp_->close();
    RefBlock e = text_block("closing");
    // close takes effect for writers immediately, before the close callback has run.
    EXPECT_EQ(udp_->write(e, &to_peer, IStream::ISTREAM_WRITEOPT_DEFAULT), -1);
  });
  std::string got;
  ASSERT_TRUE(peer.receive(&got));
  EXPECT_EQ(got, "direct");
  ASSERT_TRUE(top_->wait_closed());
  RefBlock late = text_block("closed");
  // From this thread an open Udp would post the write and return 0; a closed one refuses it
  // directly.
  EXPECT_EQ(udp_->write(late, &to_peer, IStream::ISTREAM_WRITEOPT_DEFAULT), -1);
  // Already closed, so TearDown must skip its own close and wait.
  udp_ = nullptr;
}

TEST_F(UdpTest, ForeignThreadWriteThatFailsIsLogged) {
  make();
  LogCapture logs;
  _qel_sockaddr_t nowhere;
  memset(&nowhere, 0, sizeof(nowhere));
  RefBlock b = text_block("lost");
  // The 0 only says that the write was handed over. The real outcome, UV_EINVAL, is known later on
  // the reactor thread and can surface only in the log, as -22 and as its 32-bit form 0xffffffea.
  EXPECT_EQ(udp_->write(b, &nowhere, IStream::ISTREAM_WRITEOPT_DEFAULT), 0);  // posted
  // Posting takes the storage out of the caller's block and leaves it empty.
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_TRUE(vexo_test::waitFor([&] { return logs.contains("to: ret:-22(0xffffffea) failed"); }));
}

TEST_F(UdpTest, ConnectedSocketSendsFromManyThreadsInEachThreadsOrder) {
  make();
  UdpReceiver peer("127.0.0.1");
  ASSERT_TRUE(peer.ok());
  on_reactor(reactor_, [&] { EXPECT_EQ(udp_->connect("127.0.0.1", peer.port()), 0); });
  const int kThreads = 4, kEach = 25;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are running.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        RefBlock b = text_block(std::to_string(t) + ":" + std::to_string(i));
        EXPECT_EQ(top_->write(b, IStream::ISTREAM_WRITEOPT_DEFAULT), 0);
        EXPECT_EQ(b.capacity(), 0u);
      }
    });
  }
  std::map<int, std::vector<int>> seen;
  // Reads exactly 4 * 25 = 100 datagrams, starting while the writers are still at work, which
  // keeps the peer's socket buffer drained.
  for (int n = 0; n < kThreads * kEach; ++n) {
    std::string got;
    ASSERT_TRUE(peer.receive(&got)) << n;
    size_t colon = got.find(':');
    // "2:17" appends 17 to seen[2]. Threads may interleave freely; only the order within one
    // thread is kept for the check.
    seen[std::stoi(got.substr(0, colon))].push_back(std::stoi(got.substr(colon + 1)));
  }
  for (auto& w : writers) w.join();
  for (int t = 0; t < kThreads; ++t) {
    std::vector<int> expected;
    for (int i = 0; i < kEach; ++i) expected.push_back(i);
    // Comparing with 0 to 24 in sequence catches a missing, repeated or overtaken message of that
    // thread.
    EXPECT_EQ(seen[t], expected) << t;
  }
}

TEST_F(UdpTest, ListenFromAnotherThreadReturnsTheBindResult) {
  make();
  UdpReceiver taken("127.0.0.1");
  ASSERT_TRUE(taken.ok());
  LogCapture logs;
  // taken still holds the port, so the bind fails and listen hands the error to this thread. On
  // Linux it is -98, which the log line shows as ffffff9e.
  EXPECT_EQ(udp_->listen("127.0.0.1", taken.port()), UV_EADDRINUSE);
  EXPECT_TRUE(logs.contains("udplisten|ffffff9e|127.0.0.1:" + std::to_string(taken.port()) + "|"));
}

TEST_F(UdpTest, TwoHundredOpenCloseCyclesLeaveNoDescriptor) {
  // Counted with the reactor already running, so its own descriptors are in both totals.
  const size_t before = vexo_test::open_descriptor_count();
  for (int i = 0; i < 200; ++i) {
    SmartPtr<Udp> u;
    on_reactor(reactor_, [&] { u = new Udp(reactor_, 16); });
    // Binding makes each round own a real socket, so a close that failed to release it would raise
    // the final count.
    ASSERT_EQ(u->listen("127.0.0.1", 0), 0);
    u->close();
    // No recorder is linked to report the close, so the reference count stands in: at 1 only u is
    // left and the handle has let go.
    ASSERT_TRUE(vexo_test::waitFor([&] { return u->__get_ref_count() == 1; })) << i;
  }
  EXPECT_EQ(vexo_test::open_descriptor_count(), before);
}

}  // namespace
