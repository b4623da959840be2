// qel::Acceptor with socat clients: listening, accepting, the block list and its expiry, the
// address order, and connect/accept/close cycles that must leave nothing behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <time.h>

#include <arpa/inet.h>
#include <mutex>
#include <string>
#include <vector>

#include "qel/qel_counter.h"
#include "qel/qel_handler.h"
#include "qel/qel_log.h"
#include "support/log_capture.h"
#include "support/peer_process.h"
#include "support/stream_recorder.h"
#include "support/wait_for.h"

namespace {

using qel::Acceptor;
using qel::Reactor;
using qel::SmartPtr;
using qel::Tcp;
using vexo_test::LogCapture;
using vexo_test::on_reactor;
using vexo_test::PeerProcess;
using vexo_test::StreamRecorder;

// Drives an acceptor on a live reactor thread with real loopback connections and checks what its
// factory, its log and its block list show afterwards. For each accepted connection the factory
// makes a Tcp with a recorder linked above it and keeps both under one mutex, at the same index in
// two lists. Calls that must run on the loop go through on_reactor, and the test thread polls with
// waitFor for what finishes later. Reference counts coming down to the test's own show that
// closing is complete. The address order and the block list's bookkeeping are also checked
// directly.
_qel_sockaddr_t v4(const char* text, uint16_t port = 0) {
  _qel_sockaddr_t a{};
  a.sin.sin_family = AF_INET;
  inet_pton(AF_INET, text, &a.sin.sin_addr);
  a.sin.sin_port = htons(port);
  return a;
}

// The port is given in host order and stored in network order. The text must be a valid IPv6
// literal; the remaining fields stay zero.
_qel_sockaddr_t v6(const char* text, uint16_t port = 0) {
  _qel_sockaddr_t a{};
  a.sin6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &a.sin6.sin6_addr);
  a.sin6.sin6_port = htons(port);
  return a;
}

uint32_t now_s() { return static_cast<uint32_t>(time(nullptr)); }

// Reaches the block list itself.
class TestAcceptor : public Acceptor {
 public:
  using Acceptor::Acceptor;
  // Copies the entry out under the read lock, so the caller can look at it after the lock is gone.
  // When nothing is found, `out` keeps its old value.
  bool entry(const _qel_sockaddr_t& addr, block_t* out) {
    qel::GuardRead<qel::MutexReadWrite> guard(block_lock_);
    auto it = blocks_.find(block_key(addr));
    if (it == blocks_.end()) return false;
    *out = it->second;
    return true;
  }
  // Kept apart from the map's size, so tests compare both to see that they move together.
  long block_count_value() { return block_count_.value(); }
  size_t entries() {
    qel::GuardRead<qel::MutexReadWrite> guard(block_lock_);
    return blocks_.size();
  }
};

class AcceptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qlg_setlevel(0);
    reactor_ = new Reactor("acceptor-test");
    ASSERT_EQ(reactor_->start(false), 0);
    on_reactor(reactor_, [this] {
      // Runs on the reactor thread for each accepted connection, while tests read the same lists
      // from their own thread, hence the lock over the whole body.
      acceptor_ = new TestAcceptor(reactor_, [this]() -> Tcp* {
        std::lock_guard<std::mutex> lk(m_);
        // Counted before the refusal, so a refused connection shows in factory_calls_ but adds
        // nothing to the lists.
        ++factory_calls_;
        if (refuse_) return nullptr;
        Tcp* tcp = new Tcp(reactor_, 16);
        SmartPtr<StreamRecorder> top(new StreamRecorder);
        tcp->link(top.get());
        // The list takes its reference here, before the raw pointer is handed to the acceptor.
        // Both lists grow together, so index i names one connection in each.
        tops_.push_back(top);
        tcps_.push_back(tcp);
        return tcp;
      });
    });
  }
  // Order matters: close on the loop's thread, wait until the loop has let go, break the links,
  // drop the lists, and stop the reactor last, since the closes need it running to finish.
  void TearDown() override {
    on_reactor(reactor_, [this] {
      acceptor_->close();
      std::lock_guard<std::mutex> lk(m_);
      for (auto& tcp : tcps_) tcp->close();
    });
    EXPECT_TRUE(vexo_test::waitFor([this] {
      std::lock_guard<std::mutex> lk(m_);
      for (auto& tcp : tcps_)
        if (tcp->__get_ref_count() > 2) return false;  // this list and the recorder's link
      // One reference left is the fixture's own.
      return acceptor_->__get_ref_count() == 1;
    }));
    {
      std::lock_guard<std::mutex> lk(m_);
      // Drops the recorder's reference to its Tcp, so that clearing the lists gives up the last of
      // the two counted above.
      for (auto& top : tops_) top->prev(nullptr);
      tops_.clear();
      tcps_.clear();
    }
    acceptor_ = nullptr;
    reactor_->stop();
  }
  // Listens on host, port 0; the bound port.
  uint16_t listen(const char* host) {
    // Starting values that fail the checks below if the call or its callback never runs.
    int ret = -1;
    unsigned short reported = 0;
    on_reactor(reactor_, [&] { ret = acceptor_->listen(host, 0, [&](unsigned short p) { reported = p; }); });
    EXPECT_EQ(ret, 0);
    EXPECT_NE(reported, 0);
    EXPECT_EQ(reported, acceptor_->port());
    return reported;
  }
  // A socat client from source address `from` that sends "hello" and closes; its exit status.
  int socat_client(const char* connect_spec, uint16_t port, const char* from) {
    PeerProcess client;
    std::string target = std::string(connect_spec) + ":127.0.0.1:" + std::to_string(port) + ",bind=" + from;
    EXPECT_TRUE(client.start({"socat", "-u", "SYSTEM:printf hello", target})) << client.error();
    return client.wait_exit(15000);
  }
  // Gives a null pointer while connection i has not been made yet, so tests can poll for it.
  SmartPtr<StreamRecorder> top(size_t i) {
    std::lock_guard<std::mutex> lk(m_);
    return i < tops_.size() ? tops_[i] : SmartPtr<StreamRecorder>();
  }
  int factory_calls() {
    std::lock_guard<std::mutex> lk(m_);
    return factory_calls_;
  }

  SmartPtr<Reactor> reactor_;
  SmartPtr<TestAcceptor> acceptor_;
  std::mutex m_;  // guards the factory's lists and flags
  // Same order as tcps_: entry i is the recorder above tcps_[i].
  std::vector<SmartPtr<StreamRecorder>> tops_;
  std::vector<SmartPtr<Tcp>> tcps_;
  int factory_calls_ = 0;
  // While true, the factory returns nullptr.
  bool refuse_ = false;
};

TEST_F(AcceptorTest, AcceptedConnectionOpensPassivelyWithThePeerAddress) {
  // Opened before listening, so that the listen line is caught.
  LogCapture logs;
  uint16_t port = listen("127.0.0.1");
  EXPECT_TRUE(logs.contains("listen|127.0.0.1|" + std::to_string(port) + "|"));
  EXPECT_EQ(socat_client("TCP4", port, "127.0.0.2"), 0);
  // The kernel completes a connection from the backlog, so the client may be gone before the
  // reactor has accepted it; hence the wait.
  ASSERT_TRUE(vexo_test::waitFor([&] { return top(0) != nullptr; }));
  SmartPtr<StreamRecorder> t = top(0);
  ASSERT_TRUE(t->wait_open());
  EXPECT_TRUE(t->passive());
  _qel_sockaddr_t remote = t->remote();
  char text[64];
  qel_inet_ntoa(text, sizeof text, &remote, false);
  EXPECT_STREQ(text, "127.0.0.2");
  ASSERT_TRUE(t->wait_bytes(5));
  EXPECT_EQ(t->bytes(), "hello");
  EXPECT_TRUE(t->wait_closed());
}

TEST_F(AcceptorTest, EmptyHostListensOnEveryAddress) {
  LogCapture logs;
  uint16_t port = listen("");
  EXPECT_EQ(acceptor_->host(), "0.0.0.0");
  EXPECT_TRUE(logs.contains("listen|0.0.0.0|" + std::to_string(port) + "|"));
  EXPECT_EQ(socat_client("TCP4", port, "127.0.0.3"), 0);
  ASSERT_TRUE(vexo_test::waitFor([&] { return top(0) != nullptr; }));
  EXPECT_TRUE(top(0)->wait_bytes(5));
}

TEST_F(AcceptorTest, PortInUseFailsAndReportsPortZero) {
  uint16_t port = listen("127.0.0.1");
  LogCapture logs;
  SmartPtr<Acceptor> second;
  int ret = 0;
  // Starts at 1 so that the 0 expected below proves that the callback ran.
  unsigned short reported = 1;
  on_reactor(reactor_, [&] {
    second = new Acceptor(reactor_, [] { return nullptr; });
    ret = second->listen("127.0.0.1", port, [&](unsigned short p) { reported = p; });
  });
  EXPECT_EQ(ret, UV_EADDRINUSE);
  EXPECT_EQ(reported, 0);
  // libuv reports a port in use when listening, not when binding.
  EXPECT_TRUE(logs.contains("|127.0.0.1|" + std::to_string(port) + "|" + std::to_string(UV_EADDRINUSE) +
                            "|EADDRINUSE|"));
  on_reactor(reactor_, [&] {
    second->close();
    second->close();  // a second close does nothing
  });
  // Closing finishes on later turns of the loop; one reference left means that the loop no longer
  // holds the acceptor.
  EXPECT_TRUE(vexo_test::waitFor([&] { return second->__get_ref_count() == 1; }));
}

TEST_F(AcceptorTest, ListenFromAnotherThreadIsPosted) {
  unsigned short reported = 0;
  std::mutex m;
  // Off the reactor thread, 0 says that the request was posted, not that listening succeeded; the
  // port comes later through the callback. The callback writes to locals by reference, so the test
  // must wait for it before returning.
  EXPECT_EQ(acceptor_->listen("127.0.0.1", 0,
                              [&](unsigned short p) {
                                std::lock_guard<std::mutex> lk(m);
                                reported = p;
                              }),
            0);
  EXPECT_TRUE(vexo_test::waitFor([&] {
    std::lock_guard<std::mutex> lk(m);
    return reported != 0;
  }));
}

TEST_F(AcceptorTest, FactoryWithoutStreamStillTakesAndClosesTheConnection) {
  uint16_t port = listen("127.0.0.1");
  {
    // The factory reads the flag on the reactor thread under this lock.
    std::lock_guard<std::mutex> lk(m_);
    refuse_ = true;
  }
  LogCapture logs;
  // The client is taken and closed: it ends at once instead of waiting in the backlog.
  EXPECT_EQ(socat_client("TCP4", port, "127.0.0.1"), 0);
  EXPECT_TRUE(vexo_test::waitFor([&] { return factory_calls() == 1; }));
  EXPECT_TRUE(logs.contains("assertion failed for 'tcp != 0'"));
  {
    std::lock_guard<std::mutex> lk(m_);
    refuse_ = false;
  }
  // The listener is still polled.
  EXPECT_EQ(socat_client("TCP4", port, "127.0.0.1"), 0);
  // Index 0 although this is the factory's second call: the refused one added no recorder.
  ASSERT_TRUE(vexo_test::waitFor([&] { return top(0) != nullptr; }));
  EXPECT_TRUE(top(0)->wait_bytes(5));
}

// One row per listener: plain IPv4, and "::", where the same IPv4 client shows up as a mapped IPv6
// address.
struct BlockCase {
  const char* listen_host;
  const char* connect_spec;
};
class AcceptorBlockTest : public AcceptorTest, public ::testing::WithParamInterface<BlockCase> {};

// Over "::" an IPv4 client arrives as ::ffff:127.0.0.2 and must still meet its block.
TEST_P(AcceptorBlockTest, BlockedAddressIsClosedBeforeAnyLayerSeesIt) {
  uint16_t port = listen(GetParam().listen_host);
  // The client will come from another port than 4242; a block covers the address whatever the
  // port.
  EXPECT_EQ(acceptor_->block_remote(v4("127.0.0.2", 4242), now_s() + 60, "too many tries"), 0);
  LogCapture logs;
  // The exit status is left unchecked, because the server may close before or after the client has
  // sent its bytes.
  socat_client(GetParam().connect_spec, port, "127.0.0.2");
  // The factory runs for a blocked address too. It holds m_ from its count to the end, so once 1
  // is seen here top(0) exists and can be asked whether it was opened.
  ASSERT_TRUE(vexo_test::waitFor([&] { return factory_calls() == 1; }));
  ASSERT_TRUE(vexo_test::waitFor([&] { return logs.contains("blocked ip detect|"); }));
  EXPECT_TRUE(logs.contains("|too many tries|"));
  EXPECT_EQ(top(0)->opens(), 0);
  // Every other address comes in.
  EXPECT_EQ(socat_client(GetParam().connect_spec, port, "127.0.0.1"), 0);
  // The blocked connection took index 0, so this one is at 1.
  ASSERT_TRUE(vexo_test::waitFor([&] { return top(1) != nullptr; }));
  EXPECT_TRUE(top(1)->wait_bytes(5));
}

INSTANTIATE_TEST_SUITE_P(Listeners, AcceptorBlockTest,
                         ::testing::Values(BlockCase{"127.0.0.1", "TCP4"}, BlockCase{"::", "TCP4"}));

TEST_F(AcceptorTest, BlockingAgainKeepsTheStartAndPastEndsChangeNothing) {
  const uint32_t now = now_s();
  acceptor_->block_remote(v4("10.1.2.3", 80), now + 60, "first");
  Acceptor::block_t e;
  ASSERT_TRUE(acceptor_->entry(v4("10.1.2.3", 9999), &e));  // every port of the address
  const uint32_t start = e.start_time;
  acceptor_->block_remote(v4("10.1.2.3"), now + 120, "second");
  ASSERT_TRUE(acceptor_->entry(v4("10.1.2.3"), &e));
  EXPECT_EQ(e.start_time, start);
  EXPECT_EQ(e.end_time, now + 120);
  EXPECT_EQ(e.reason, "second");
  // Renewing an existing block replaces its end and reason without counting it again.
  EXPECT_EQ(acceptor_->block_count_value(), 1);

  LogCapture logs;
  // A block must end after the present second; one that does not is logged and leaves no entry.
  acceptor_->block_remote(v4("10.9.9.9"), now - 1, "past");
  EXPECT_FALSE(acceptor_->entry(v4("10.9.9.9"), &e));
  EXPECT_TRUE(logs.contains("assertion failed for 'now < end_timet'"));

  // A mapped IPv6 address is the IPv4 address.
  ASSERT_TRUE(acceptor_->entry(v6("::ffff:10.1.2.3"), &e));
  // Neither the mapped form nor the port matters: both forms lead to the same key, so this removes
  // the entry made for 10.1.2.3.
  acceptor_->unblock_remote(v6("::ffff:10.1.2.3", 1));
  EXPECT_FALSE(acceptor_->entry(v4("10.1.2.3"), &e));
  EXPECT_EQ(acceptor_->block_count_value(), 0);
}

// One wait of about two seconds covers every expiry rule.
TEST_F(AcceptorTest, ExpiredBlocksLetConnectionsInAndArePurged) {
  uint16_t port = listen("127.0.0.1");
  SmartPtr<TestAcceptor> other;
  // Never listens; it holds one short and one long block for the direct purge at the end.
  on_reactor(reactor_, [&] { other = new TestAcceptor(reactor_, [] { return nullptr; }); });
  auto bulk = [](int i) {
    char text[32];
    snprintf(text, sizeof text, "10.0.%d.%d", i / 256, i % 256);
    return v4(text);
  };
  // Every entry must go in before its end second comes, or block_remote rightly refuses it. That
  // second may begin while the list fills (early in the fill on a loaded machine): the fill is then
  // undone and done again from the start of a fresh second.
  uint32_t end = 0;
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 5) << "the block list never filled within a second";
    if (attempt > 0) {
      // Waits for the clock to change, which gives the next try nearly a whole second.
      const uint32_t late = now_s();
      ASSERT_TRUE(vexo_test::waitFor([&] { return now_s() != late; }, 5000));
    }
    // The nearest end that block_remote accepts, which keeps the wait for expiry short.
    end = now_s() + 1;
    acceptor_->block_remote(v4("127.0.0.2"), end, "short");
    for (int i = 0; i < 1023; ++i) acceptor_->block_remote(bulk(i), end, "bulk");
    other->block_remote(v4("10.0.0.1"), end, "a");
    other->block_remote(v4("10.0.0.2"), end + 600, "b");
    // Still before the end after the last insertion means that each insertion was before it too,
    // so none was refused.
    if (now_s() < end) break;
    // Some of these may never have gone in; removing an absent address must do no harm, as the
    // zero sizes below confirm.
    acceptor_->unblock_remote(v4("127.0.0.2"));
    for (int i = 0; i < 1023; ++i) acceptor_->unblock_remote(bulk(i));
    other->unblock_remote(v4("10.0.0.1"));
    other->unblock_remote(v4("10.0.0.2"));
    ASSERT_EQ(acceptor_->entries(), 0u);
    ASSERT_EQ(other->entries(), 0u);
  }
  ASSERT_EQ(acceptor_->entries(), 1024u);
  ASSERT_EQ(other->entries(), 2u);
  // Strictly past the end second, so that the blocks have expired by any reading of the limit.
  ASSERT_TRUE(vexo_test::waitFor([&] { return now_s() > end; }, 5000));

  // The first connection after expiry comes in and removes its entry.
  EXPECT_EQ(socat_client("TCP4", port, "127.0.0.2"), 0);
  ASSERT_TRUE(vexo_test::waitFor([&] { return top(0) != nullptr; }));
  EXPECT_TRUE(top(0)->wait_open());
  EXPECT_TRUE(vexo_test::waitFor([&] { return acceptor_->entries() == 1023u; }));
  EXPECT_EQ(acceptor_->block_count_value(), 1023);

  // Passing 1024 entries purges every expired one.
  LogCapture logs;
  // 1023 expired entries plus this one make 1024, which is not yet past the limit, so nothing is
  // purged.
  acceptor_->block_remote(v4("192.0.2.1"), now_s() + 60, "new");
  EXPECT_EQ(acceptor_->entries(), 1024u);
  // The 1025th entry sets off the purge: the 1023 expired ones go, and the two live 192.0.2.x
  // blocks stay.
  acceptor_->block_remote(v4("192.0.2.2"), now_s() + 60, "new");
  EXPECT_EQ(acceptor_->entries(), 2u);
  EXPECT_EQ(acceptor_->block_count_value(), 2);
  EXPECT_TRUE(logs.contains("Acceptor::block_remote purged 1023 expired entries"));

  // Returns how many it removed: "a" has expired, while "b" has about 600 seconds left.
  EXPECT_EQ(other->purgeExpiredBlocks(), 1);
  EXPECT_EQ(other->entries(), 1u);
  on_reactor(reactor_, [&] { other->close(); });
  EXPECT_TRUE(vexo_test::waitFor([&] { return other->__get_ref_count() == 1; }));
}

// A pair whose first address must sort strictly before its second.
struct OrderCase {
  _qel_sockaddr_t less, more;
  const char* what;
};

TEST(AddressOrderTest, OrdersByFamilyThenAddressThenPortAsStored) {
  const OrderCase cases[] = {
      // Address bytes read as one host-order integer: on little-endian 11.0.0.1 comes first.
      {v4("11.0.0.1"), v4("10.0.0.2"), "ipv4 bytes as a host integer"},
      {v4("10.0.0.1", 256), v4("10.0.0.1", 1), "ipv4 port as stored"},
      {v4("255.255.255.255"), v6("::"), "family first"},
      {v6("::1"), v6("::2"), "ipv6 bytes"},
      {v6("::1", 256), v6("::1", 1), "ipv6 port as stored"},
  };
  for (const OrderCase& c : cases) {
    EXPECT_TRUE(c.less < c.more) << c.what;
    EXPECT_FALSE(c.more < c.less) << c.what;
    // An address must not be less than itself, which ordered containers need to recognise equal
    // keys.
    EXPECT_FALSE(c.less < c.less) << c.what;
  }
  // The addresses are set against the expected result, a's being the greater, so that the first
  // two checks pass because of the leading bytes and not the address.
  qel_addr_t a{}, b{};
  a.addr = v4("10.0.0.9");
  b.addr = v4("10.0.0.1");
  a.field3 = 1;
  b.field3 = 2;
  EXPECT_TRUE(a < b);  // first byte before everything
  b.field3 = 1;
  a.field2 = 3;
  b.field2 = 4;
  EXPECT_TRUE(a < b);  // then the second byte
  b.field2 = 3;
  EXPECT_TRUE(b < a);  // then the addresses (10.0.0.1 < 10.0.0.9 on little-endian)
}

// Counts directory entries, including "." and ".." and the descriptor opendir itself holds. The
// number is meaningful as a difference between two calls, where these cancel out.
int open_descriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

// Objects of this name created but not yet destroyed; 0 for a name without a row. The casts to
// signed come before the subtraction, so it cannot wrap.
long live(const char* name) {
  std::vector<qel::ObjectMonitor::object_stat> rows;
  qel::Singleton<qel::ObjectMonitor, qel::MutexNull>::instance()->get_objects(name, rows);
  return rows.empty() ? 0L : static_cast<long>(rows[0].created) - static_cast<long>(rows[0].destroyed);
}

TEST_F(AcceptorTest, TwoHundredConnectAcceptCloseCyclesLeaveNothingBehind) {
  uint16_t port = listen("127.0.0.1");
  // One warm-up cycle makes the reactor's lazily made parts (request chunks, timers) exist.
  auto cycle = [&](size_t i) {
    SmartPtr<StreamRecorder> client_top(new StreamRecorder);
    SmartPtr<Tcp> client;
    on_reactor(reactor_, [&] {
      client = new Tcp(reactor_, 16);
      client->link(client_top.get());
      // 0 means that connecting has started; whether it opened is waited for below.
      EXPECT_EQ(client->connect("127.0.0.1", port), 0);
    });
    ASSERT_TRUE(client_top->wait_open());
    // Both ends must be open before the client closes, otherwise the cycle could end without a
    // full accept.
    ASSERT_TRUE(vexo_test::waitFor([&] { return top(i) != nullptr && top(i)->opens() == 1; }));
    on_reactor(reactor_, [&] { client->close(); });
    ASSERT_TRUE(client_top->wait_closed());
    ASSERT_TRUE(top(i)->wait_closed());  // the accepted side reads the end of stream
    // Breaks the recorder's reference to its Tcp, without which the count below would not come
    // down to this lambda's own.
    client_top->prev(nullptr);
    EXPECT_TRUE(vexo_test::waitFor([&] { return client->__get_ref_count() == 1; }));
    std::lock_guard<std::mutex> lk(m_);
    tops_[i]->prev(nullptr);
  };
  cycle(0);
  // Empties both lists, so the next connection is index 0 again and cycle(i) can count from the
  // start.
  auto drop_accepted = [&] {
    std::lock_guard<std::mutex> lk(m_);
    tops_.clear();
    tcps_.clear();
  };
  // The recorder was unlinked in the cycle, so the list's reference is the last; dropping it then
  // destroys the Tcp before the baselines are taken.
  EXPECT_TRUE(vexo_test::waitFor([&] {
    std::lock_guard<std::mutex> lk(m_);
    return tcps_[0]->__get_ref_count() == 1;
  }));
  drop_accepted();
  // Baselines with the listener open and the warm-up connection gone. Taken earlier, they would
  // count objects that are about to disappear.
  const int fds = open_descriptors();
  const long sockets = live("Socket");
  const long connectors = live("Connector");
  for (size_t i = 0; i < 200; ++i) {
    cycle(i);
    // A failed ASSERT inside the lambda leaves just the lambda, so the loop has to look for it and
    // stop.
    if (::testing::Test::HasFatalFailure()) return;
  }
  // Closes may still be finishing on the loop; comparing before each Tcp is down to the list's
  // reference would count them as left behind.
  EXPECT_TRUE(vexo_test::waitFor([&] {
    std::lock_guard<std::mutex> lk(m_);
    for (auto& t : tcps_)
      if (t->__get_ref_count() != 1) return false;
    return true;
  }));
  drop_accepted();
  EXPECT_EQ(open_descriptors(), fds);
  EXPECT_EQ(live("Socket"), sockets);
  EXPECT_EQ(live("Connector"), connectors);
}

}  // namespace
