// qel::Tcp's write queue against peers that do not read, or stop sending while answers are still
// queued: the cap on queued bytes, the read pause that slows a peer which sends without reading,
// and the end of stream that sends what is queued before closing. The server is an accepted
// Tcp with an echo node above it that answers every read `copies` times.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel/qel_error.h"
#include "qel/qel_handler.h"
#include "qel/qel_log.h"
#include "qel/qel_mbpool.h"
#include "support/heap_use.h"
#include "support/log_capture.h"
#include "support/peer_process.h"
#include "support/loopback_client.h"
#include "support/poll_read.h"
#include "support/stream_recorder.h"
#include "support/wait_for.h"

namespace {

using qel::Acceptor;
using qel::IStream;
using qel::Reactor;
using qel::RefBlock;
using qel::SmartPtr;
using qel::Socket;
using qel::Tcp;
using vexo_test::on_reactor;

qel::ObjectCounter& test_counter() {
  static qel::ObjectCounter counter("backpressure-test");
  return counter;
}

// Writes every read back `copies` times and notes the largest queue it saw.
class Echo : public IStream {
 public:
  explicit Echo(int copies) : copies_(copies) {}
  void on_read(RefBlock& data, const qel::Any&) override {
    for (int i = 0; i < copies_; ++i) {
      RefBlock copy(data);
      write(copy, ISTREAM_WRITEOPT_DEFAULT);
    }
    if (qel::Socket* socket = transport()) {
      const size_t queued = socket->queued_bytes();
      size_t seen = max_queued_.load();
      while (queued > seen && !max_queued_.compare_exchange_weak(seen, queued)) {
      }
    }
  }
  void on_close() override {
    closed_ = true;
    IStream::on_close();
  }
  size_t max_queued() const { return max_queued_.load(); }
  bool closed() const { return closed_.load(); }

 private:
  const int copies_;
  std::atomic<size_t> max_queued_{0};
  std::atomic<bool> closed_{false};
};

class BackpressureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qlg_setlevel(0);
    reactor_ = new Reactor("backpressure-test");
    ASSERT_EQ(reactor_->start(false), 0);
    on_reactor(reactor_, [this] {
      acceptor_ = new Acceptor(reactor_, [this]() -> Tcp* {
        Tcp* tcp = new Tcp(reactor_, 16);
        if (write_limit_) tcp->set_write_limit(write_limit_);
        tcp->set_read_pause(read_pause_);
        SmartPtr<Echo> echo(new Echo(copies_));
        tcp->link(echo.get());
        std::lock_guard<std::mutex> lk(m_);
        echoes_.push_back(echo);
        tcps_.push_back(tcp);
        return tcp;
      });
      EXPECT_EQ(acceptor_->listen("127.0.0.1", 0, [this](unsigned short p) { port_ = p; }), 0);
    });
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    on_reactor(reactor_, [this] {
      acceptor_->close();
      std::lock_guard<std::mutex> lk(m_);
      for (auto& tcp : tcps_) tcp->close();
    });
    EXPECT_TRUE(vexo_test::waitFor([this] {
      std::lock_guard<std::mutex> lk(m_);
      for (auto& echo : echoes_)
        if (!echo->closed()) return false;
      return true;
    }));
    {
      std::lock_guard<std::mutex> lk(m_);
      echoes_.clear();
      tcps_.clear();
    }
    acceptor_ = nullptr;
    reactor_->stop();
  }
  // Whether the i-th server stream exists and has closed.
  bool closed(size_t i) {
    SmartPtr<Echo> e = echo(i);
    return e && e->closed();
  }
  SmartPtr<Echo> echo(size_t i) {
    std::lock_guard<std::mutex> lk(m_);
    return i < echoes_.size() ? echoes_[i] : SmartPtr<Echo>();
  }
  SmartPtr<Tcp> tcp(size_t i) {
    std::lock_guard<std::mutex> lk(m_);
    return i < tcps_.size() ? tcps_[i] : SmartPtr<Tcp>();
  }
  bool paused(size_t i) {
    bool p = false;
    SmartPtr<Tcp> t = tcp(i);
    if (t) on_reactor(reactor_, [&] { p = t->read_paused(); });
    return p;
  }
  // A blocking client with a small receive buffer, so that unread answers wait in the server.
  int client() {
    const int fd = vexo_test::connect_with_receive_buffer(port_, 32 * 1024);
    EXPECT_GE(fd, 0);
    return fd;
  }

  // Set by a test before its first connection; read by the factory on the reactor thread.
  std::atomic<int> copies_{1};
  std::atomic<size_t> write_limit_{0};  // 0: the transport's default
  std::atomic<size_t> read_pause_{0};
  SmartPtr<Reactor> reactor_;
  SmartPtr<Acceptor> acceptor_;
  unsigned short port_ = 0;
  std::mutex m_;  // guards echoes_ and tcps_
  std::vector<SmartPtr<Echo>> echoes_;
  std::vector<SmartPtr<Tcp>> tcps_;
};

// A python3 client that sends `size` bytes, ends its sending side and reads to the end; prints
// "echo <bytes received> <ok|bad>".
const char kHalfCloseClient[] = R"(
import hashlib, os, socket, sys, threading
port, size = int(sys.argv[1]), int(sys.argv[2])
data = os.urandom(size)
s = socket.create_connection(("127.0.0.1", port))
def send():
    s.sendall(data)
    s.shutdown(socket.SHUT_WR)
t = threading.Thread(target=send)
t.start()
got = bytearray()
while True:
    b = s.recv(1 << 20)
    if not b:
        break
    got += b
t.join()
print("echo %d %s" % (len(got), "ok" if got == data else "bad"), flush=True)
)";

TEST_F(BackpressureTest, HalfCloseGetsEveryQueuedByteBeforeTheClose) {
  for (size_t size : {size_t(1) << 20, size_t(16) << 20}) {
    vexo_test::PeerProcess peer;
    ASSERT_TRUE(peer.start({vexo_test::python3_path(), "-c", kHalfCloseClient, std::to_string(port_),
                            std::to_string(size)}))
        << peer.error();
    EXPECT_TRUE(peer.wait_line("^echo ", 60000)) << size;
    EXPECT_EQ(peer.wait_exit(15000), 0);
    const std::vector<std::string> lines = peer.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "echo " + std::to_string(size) + " ok");
  }
}

TEST_F(BackpressureTest, AResetClosesAtOnce) {
  const char reset[] = R"(
import socket, struct, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"x" * 65536)
s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
s.close()
)";
  copies_ = 64;  // answers far beyond what the kernel takes at once
  vexo_test::PeerProcess peer;
  ASSERT_TRUE(peer.start({vexo_test::python3_path(), "-c", reset, std::to_string(port_)})) << peer.error();
  EXPECT_EQ(peer.wait_exit(15000), 0);
  ASSERT_TRUE(vexo_test::waitFor([&] { return echo(0) != nullptr; }));
  EXPECT_TRUE(vexo_test::waitFor([&] { return closed(0); }));
}

TEST_F(BackpressureTest, ThePauseSlowsAPeerThatSendsWithoutReadingAndItGetsEveryAnswer) {
  copies_ = 4;
  read_pause_ = 64 * 1024;
  const size_t sent = 4u << 20;
  int fd = client();
  std::atomic<bool> sending_done{false};
  std::thread sender([&] {
    std::string chunk(64 * 1024, 'p');
    for (size_t n = 0; n < sent; n += chunk.size()) {
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size())) break;
    }
    sending_done = true;
  });
  // The server stops reading while its answers wait (what the sender has sent meanwhile waits
  // in the kernel's buffers).
  EXPECT_TRUE(vexo_test::waitFor([&] { return paused(0); }));
  // The peer reads at last: every answer arrives, the connection was never cut.
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  size_t total = 0;
  while (total < sent * copies_) {
    got.clear();
    if (vexo_test::poll_read(fd, &got, end) <= 0) break;
    EXPECT_EQ(got.find_first_not_of('p'), std::string::npos);
    total += got.size();
  }
  sender.join();
  EXPECT_EQ(total, sent * copies_);
  EXPECT_TRUE(sending_done.load());
  ASSERT_TRUE(echo(0));
  EXPECT_FALSE(closed(0));
  // Bounded by the mark plus the answers to one read (a paused stream's read block is at most
  // 4 KiB).
  EXPECT_LE(echo(0)->max_queued(), read_pause_.load() + copies_.load() * 4096u);
  EXPECT_FALSE(paused(0));
  ::close(fd);
}

TEST_F(BackpressureTest, TheCapClosesAPeerThatDoesNotReadAndOthersAreStillServed) {
  copies_ = 16;
  write_limit_ = 256 * 1024;
  vexo_test::LogCapture logs;
  int fd = client();
  std::thread sender([&] {
    std::string chunk(64 * 1024, 'c');
    for (int i = 0; i < 512; ++i) {
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size())) break;
    }
  });
  ASSERT_TRUE(vexo_test::waitFor([&] { return echo(0) != nullptr; }));
  EXPECT_TRUE(vexo_test::waitFor([&] { return closed(0); }, 60000));
  EXPECT_TRUE(logs.contains("not reading"));
  EXPECT_TRUE(logs.contains("limit 262144, closing"));
  EXPECT_LE(echo(0)->max_queued(), write_limit_.load());
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);

  // Another client is answered as before.
  int other = client();
  ASSERT_EQ(::send(other, "hi", 2, MSG_NOSIGNAL), 2);
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (got.size() < 2u * copies_ && vexo_test::poll_read(other, &got, end) > 0) {
  }
  EXPECT_EQ(got.size(), 2u * copies_);
  ::close(other);
}

// Many small blocks weigh what they hold, not only their bytes: each counts its block's whole
// buffer plus a queued block's overhead against the read pause and the cap. 200 one-byte blocks
// (200 bytes) in one-byte buffers pause reading at a 16 KiB mark, and in 512-byte buffers at a
// 64 KiB mark; at an 8 KiB (16 KiB) cap the block that would take their weight past it is refused
// and the stream closes.
TEST_F(BackpressureTest, SmallBlocksWeighTheirBuffersAndOverhead) {
  struct Case {
    size_t buffer;  // each block's buffer, holding one byte
    size_t read_pause;
    size_t write_limit;
  };
  for (const Case& c : {Case{1, 16 * 1024, 0}, Case{1, 0, 8 * 1024}, Case{512, 64 * 1024, 0}, Case{512, 0, 16 * 1024}}) {
    SCOPED_TRACE(testing::Message() << "buffer " << c.buffer << " pause " << c.read_pause << " cap " << c.write_limit);
    const size_t kWeight = c.buffer + Socket::QUEUED_BLOCK_OVERHEAD;
    read_pause_ = c.read_pause;
    write_limit_ = c.write_limit;
    size_t at = 0;
    {
      std::lock_guard<std::mutex> lk(m_);
      at = echoes_.size();
    }
    int fd = client();
    ASSERT_TRUE(vexo_test::waitFor([&] { return tcp(at) != nullptr; }));
    SmartPtr<Tcp> t = tcp(at);
    std::vector<int> results;
    size_t bytes = 0, footprint = 0;
    bool paused_then = false;
    on_reactor(reactor_, [&] {
      // Written in one turn of the loop: no write completes meanwhile.
      for (int i = 0; i < 200; ++i) {
        RefBlock one(new qel::DataBlock(c.buffer, nullptr, nullptr));
        one.wr_ptr(1);
        results.push_back(t->write(one, IStream::ISTREAM_WRITEOPT_DEFAULT));
        if (results.back() < 0) break;
      }
      bytes = t->queued_bytes();
      footprint = t->queued_footprint();
      paused_then = t->read_paused();
    });
    if (c.read_pause != 0) {
      EXPECT_EQ(results.size(), 200u);
      EXPECT_EQ(bytes, 200u);
      EXPECT_EQ(footprint, 200 * kWeight);
      EXPECT_TRUE(paused_then);
      // The peer takes them: reading goes on.
      std::string got;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
      while (got.size() < 200 && vexo_test::poll_read(fd, &got, end) > 0) {
      }
      EXPECT_EQ(got.size(), 200u);
      EXPECT_TRUE(vexo_test::waitFor([&] { return !paused(at); }));
    } else {
      const size_t admitted = c.write_limit / kWeight;
      ASSERT_EQ(results.size(), admitted + 1);
      EXPECT_EQ(results.back(), QEL_ERR_OVERFLOW);
      EXPECT_TRUE(vexo_test::waitFor([&] { return closed(at); }));
    }
    ::close(fd);
  }
}

// What the heap holds for a queue at the cap, at most: a quarter over it. ThreadSanitizer's
// allocator counts each allocation by its size class, up to a quarter above what was asked.
size_t heap_bound_at(size_t cap) {
  size_t bound = cap + cap / 4;
#if defined(__SANITIZE_THREAD__)
  bound += bound / 4;
#endif
  return bound;
}

// Blocks of 4097 bytes written to a peer that reads nothing until the default cap refuses one:
// what they hold in the heap stays near the cap whether their buffers came from the heap (blocks
// made on another thread) or from the reactor's block cache, which sizes buffers up to its grain.
TEST_F(BackpressureTest, BlocksAtTheCapHoldWhatTheyWeighFromTheHeapAndFromTheCache) {
  struct Row {
    const char* name;
    bool on_reactor;  // the blocks are made on the reactor thread, from its cache
  };
  const size_t kSize = 4097;
  const size_t cap = Socket::DEFAULT_WRITE_LIMIT;
  const Row rows[] = {{"heap", false}, {"cache", true}};
  for (size_t i = 0; i < 2; ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    int fd = client();
    ASSERT_TRUE(vexo_test::waitFor([&] { return tcp(i) != nullptr; }));
    SmartPtr<Tcp> t = tcp(i);
    const size_t before = vexo_test::heap_held({reactor_.get()});
    // More than the cap takes of either kind.
    std::vector<RefBlock> made;
    if (!row.on_reactor) {
      for (size_t n = 0; n < cap / kSize + 1; ++n) made.push_back(qel::BlockPool::acquire_dblock(kSize, test_counter()));
    }
    size_t admitted = 0;
    int refused = 0;
    on_reactor(reactor_, [&] {
      t->set_overflow_handler([](size_t) {});  // keeps the queue to weigh it
      // One turn of the loop: nothing written completes meanwhile.
      for (size_t n = 0; refused == 0 && (row.on_reactor || n < made.size()); ++n) {
        RefBlock b = row.on_reactor ? qel::BlockPool::acquire_dblock(kSize, test_counter()) : std::move(made[n]);
        b.wr_ptr(static_cast<int>(kSize));
        const int ret = t->write(b, IStream::ISTREAM_WRITEOPT_DEFAULT);
        if (ret < 0) {
          refused = ret;
        } else {
          ++admitted;
        }
      }
    });
    made.clear();  // the blocks the cap did not take
    const long grown = static_cast<long>(vexo_test::heap_held({reactor_.get()})) - static_cast<long>(before);
    EXPECT_EQ(refused, QEL_ERR_OVERFLOW);
    EXPECT_LE(grown, static_cast<long>(heap_bound_at(cap))) << admitted << " blocks queued";
    printf("[cap] %s: %zu blocks of %zu bytes at the cap, heap held %.1f MiB\n", row.name, admitted, kSize,
           grown / 1048576.0);
    on_reactor(reactor_, [&] { t->close(); });
    EXPECT_TRUE(vexo_test::waitFor([&] { return closed(i); }));
    ::close(fd);
  }
}

TEST_F(BackpressureTest, ALoneBlockLargerThanTheCapStillGoes) {
  write_limit_ = 1024;
  int fd = client();
  ASSERT_TRUE(vexo_test::waitFor([&] { return tcp(0) != nullptr; }));
  SmartPtr<Tcp> t = tcp(0);
  std::vector<int> results;
  on_reactor(reactor_, [&] {
    RefBlock big = qel::BlockPool::acquire_dblock(4096, test_counter());
    big.wr_ptr(4096);
    results.push_back(t->write(big, IStream::ISTREAM_WRITEOPT_DEFAULT));
    RefBlock more = qel::BlockPool::acquire_dblock(16, test_counter());
    more.wr_ptr(16);
    results.push_back(t->write(more, IStream::ISTREAM_WRITEOPT_DEFAULT));
  });
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], 1);
  EXPECT_EQ(results[1], QEL_ERR_OVERFLOW);
  EXPECT_TRUE(vexo_test::waitFor([&] { return closed(0); }));
  ::close(fd);
}

// A writer that keeps its own queue waits for the transport to drain: the watch runs once, on the
// reactor thread at a later turn, when what is queued came down to its mark; a later watch
// replaces an earlier one unrun, and a close drops it unrun.
TEST_F(BackpressureTest, ADrainWatchRunsOnceTheQueueCameDownToItsMarkAndNeverAfterAClose) {
  const size_t kBlock = 64 * 1024, kBlocks = 256, kMark = 128 * 1024;  // more than the kernel takes
  int fd = client();
  ASSERT_TRUE(vexo_test::waitFor([&] { return tcp(0) != nullptr; }));
  SmartPtr<Tcp> t = tcp(0);
  std::atomic<int> replaced{0}, drained{0};
  std::atomic<size_t> queued_then{0};
  std::atomic<bool> on_loop{false};
  std::thread::id loop_thread;
  on_reactor(reactor_, [&] { loop_thread = std::this_thread::get_id(); });
  auto fill = [&] {
    for (size_t i = 0; i < kBlocks; ++i) {
      RefBlock b = qel::BlockPool::acquire_dblock(kBlock, test_counter());
      b.wr_ptr(static_cast<int>(kBlock));
      ASSERT_GE(t->write(b, IStream::ISTREAM_WRITEOPT_DEFAULT), 0);
    }
  };
  on_reactor(reactor_, [&] {
    fill();
    t->watch_drain(kMark, [&] { ++replaced; });
    t->watch_drain(kMark, [&] {
      queued_then = t->queued_footprint();
      on_loop = std::this_thread::get_id() == loop_thread;
      ++drained;
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(drained.load(), 0) << "ran while the peer read nothing";

  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.size() < kBlock * kBlocks && vexo_test::poll_read(fd, &got, end) > 0) {
  }
  ASSERT_EQ(got.size(), kBlock * kBlocks);
  EXPECT_TRUE(vexo_test::waitFor([&] { return drained.load() == 1; }));
  EXPECT_EQ(replaced.load(), 0);
  EXPECT_LE(queued_then.load(), kMark);
  EXPECT_TRUE(on_loop.load());

  // Already drained: it runs at the next turn, not inside the call.
  bool ran_in_place = true;
  on_reactor(reactor_, [&] {
    t->watch_drain(kMark, [&] { ++drained; });
    ran_in_place = drained.load() != 1;
  });
  EXPECT_FALSE(ran_in_place);
  EXPECT_TRUE(vexo_test::waitFor([&] { return drained.load() == 2; }));

  // A close, with the peer not reading, drops the watch; the writes it cancels wake no one.
  on_reactor(reactor_, [&] {
    fill();
    t->watch_drain(kMark, [&] { ++drained; });
    t->close();
  });
  EXPECT_TRUE(vexo_test::waitFor([&] { return closed(0); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(drained.load(), 2);
  ::close(fd);
}

}  // namespace
