// TCP streams against Boost.Asio's ip::tcp (one thread running each side's loop), same work on
// loopback: 64-byte echo round trips (batches of 1000 driven on the loop thread), 1 MiB bulk
// transfers (16 blocks of 64 KiB to a counting sink) and accepted connections per second
// (connect, accepted, close).
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "qel/qel_handler.h"
#include "qel/qel_log.h"
#include "qel/qel_mbpool.h"
#include "qel/qel_reactor.h"
#include "bench_common.h"

namespace {

// Each benchmark builds a pair object that holds a loop, a loopback acceptor and one client, then
// drives it from the benchmark thread. That thread lowers a Done flag, hands a closure to the loop
// and sleeps until a node or handler raises the flag, so an iteration is made of such rounds.
// Socket work in the timed loops runs on the loop thread, while flags and byte targets pass
// between the threads. Bulk runs compare a running byte total with a target that grows by 1 MiB
// per iteration, so neither is set back to zero.
const int kRoundTrips = 1000;
const size_t kMessage = 64;
const size_t kBulk = 1 << 20;
const size_t kBulkBlock = 64 << 10;

// A flag the loop thread raises and the benchmark thread waits on.
class Done {
 public:
  // Must come before the work that will raise the flag is queued. A reset after that could wipe
  // out a set() that had already happened, and wait() would then block for good.
  void reset() {
    std::lock_guard<std::mutex> lk(m_);
    done_ = false;
  }
  void set() {
    std::lock_guard<std::mutex> lk(m_);
    done_ = true;
    // Notified with the lock still held: a waiter needs the same lock to leave wait(), so it
    // cannot destroy a Done on its own stack while notify_all() is still using it.
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lk(m_);
    // The predicate covers spurious wake-ups and a set() that came before wait() was called.
    cv_.wait(lk, [this] { return done_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
};

// n may be at most kBulkBlock, because the static source buffer holds only that many bytes. The
// buffer is built on the first call, and later calls only take a block and fill it.
qel::RefBlock filled_block(size_t n) {
  static qel::ObjectCounter counter("tcp_bench");
  static const std::vector<char> bytes(kBulkBlock, 'x');
  qel::RefBlock b = qel::BlockPool::acquire_dblock(n, counter);
  b.copy(bytes.data(), n);
  return b;
}

// ---- the framework ----

// The server's node: echoes (echo_) or only counts (sink) what arrives.
class ServerNode : public qel::IStream {
 public:
  ServerNode(bool echo, std::atomic<size_t>* received, size_t* target, Done* done)
      : echo_(echo), received_(received), target_(target), done_(done) {}
  void on_open(bool, const _qel_sockaddr_t&) override {
    if (!echo_ && !received_) done_->set();  // the accept benchmark
  }
  void on_read(qel::RefBlock& data, const qel::Any&) override {
    if (echo_) {
      write(data, ISTREAM_WRITEOPT_DEFAULT);
      return;
    }
    // The sum is the new running total. A null received_ (echo and accept modes) is tested first,
    // so the total is touched in sink mode only.
    if (received_ && (*received_ += data.length()) >= *target_) done_->set();
  }

 private:
  bool echo_;
  std::atomic<size_t>* received_;
  size_t* target_;
  Done* done_;
};

// The client's node for the echo benchmark: each full reply sends the next message.
class PingNode : public qel::IStream {
 public:
  explicit PingNode(Done* done) : done_(done) {}
  void on_open(bool, const _qel_sockaddr_t&) override { done_->set(); }
  void start() {
    left_ = kRoundTrips;
    got_ = 0;
    send();
  }
  void on_read(qel::RefBlock& data, const qel::Any&) override {
    // TCP may split a reply. If 40 and then 24 bytes arrive, the first call leaves got_ at 40 and
    // returns; the second reaches 64, takes it back to 0 and counts one round trip. With one
    // message in flight, a single subtraction is enough.
    got_ += data.length();
    if (got_ < kMessage) return;
    got_ -= kMessage;
    if (--left_ == 0) {
      done_->set();
      return;
    }
    send();
  }

 private:
  void send() {
    qel::RefBlock b = filled_block(kMessage);
    write(b, ISTREAM_WRITEOPT_DEFAULT);
  }
  Done* done_;
  int left_ = 0;
  size_t got_ = 0;
};

class OpenNode : public qel::IStream {
 public:
  explicit OpenNode(Done* done) : done_(done) {}
  void on_open(bool, const _qel_sockaddr_t&) override { done_->set(); }

 private:
  Done* done_;
};

// The acceptor's factory and port callback capture this, so the pair has to stay in place while
// they can still run.
struct QelPair {
  // mode: 0 echo, 1 sink, 2 accept only.
  explicit QelPair(int mode) : mode_(mode) {
    qlg_setlevel(3);
    reactor = new qel::Reactor("bench");
    reactor->start(false);
    reactor->delegate(true, "listen", [this] {
      // Called for a new connection: it puts a ServerNode directly above the Tcp. The mode picks
      // the node's behaviour, and only mode 1 passes the byte counter.
      acceptor = new qel::Acceptor(reactor, [this]() -> qel::Tcp* {
        qel::Tcp* tcp = new qel::Tcp(reactor, 16);
        qel::SmartPtr<qel::IStream> node(
            new ServerNode(mode_ == 0, mode_ == 1 ? &received : nullptr, &target, &server_done));
        tcp->link(node);
        return tcp;
      });
      // Port 0 asks for a free port; the callback stores the one chosen, which connect() uses.
      acceptor->listen("127.0.0.1", 0, [this](unsigned short p) { port = p; });
    });
  }
  ~QelPair() {
    reactor->delegate(true, "close", [this] {
      if (client) client->close();
      acceptor->close();
    });
    reactor->stop();
  }
  // A client with top above it, connected and open.
  void connect(const qel::SmartPtr<qel::IStream>& top, Done* opened) {
    // BM_QelAccept reuses one flag for many connections, so a value left from the last open would
    // let wait() return before this one is up.
    opened->reset();
    reactor->delegate(true, "connect", [&] {
      client = new qel::Tcp(reactor, 16);
      client->link(top);
      client->connect("127.0.0.1", port);
    });
    opened->wait();
  }

  int mode_;
  qel::SmartPtr<qel::Reactor> reactor;
  qel::SmartPtr<qel::Acceptor> acceptor;
  qel::SmartPtr<qel::Tcp> client;
  unsigned short port = 0;
  std::atomic<size_t> received{0};
  size_t target = 0;
  Done server_done;
};

void BM_QelEcho64(benchmark::State& state) {
  QelPair pair(0);
  Done done;
  qel::SmartPtr<PingNode> ping(new PingNode(&done));
  pair.connect(ping.get(), &done);
  for (auto _ : state) {
    // The flag is still raised from on_open() or from the batch before, so it is lowered before
    // start() is queued.
    done.reset();
    pair.reactor->delegate(false, "batch", [&] { ping->start(); });
    done.wait();
  }
  // One iteration is a batch of 1000 round trips, so the rate reads as round trips per second.
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
}

void BM_QelBulk1MiB(benchmark::State& state) {
  QelPair pair(1);
  Done opened;
  qel::SmartPtr<OpenNode> top(new OpenNode(&opened));
  pair.connect(top.get(), &opened);
  vexo_bench::FaultMeter faults;
  for (auto _ : state) {
    pair.server_done.reset();
    // The target is cumulative, like the total it is compared with: 1048576 in the first
    // iteration, 2097152 in the second. It is raised before the blocks are queued, so the sink
    // cannot compare new bytes with the old target.
    pair.target += kBulk;
    pair.reactor->delegate(false, "bulk", [&] {
      for (size_t sent = 0; sent < kBulk; sent += kBulkBlock) {
        qel::RefBlock b = filled_block(kBulkBlock);
        top->write(b, qel::IStream::ISTREAM_WRITEOPT_DEFAULT);
      }
    });
    pair.server_done.wait();
  }
  faults.report(state, state.iterations() * kBulk);
  state.SetBytesProcessed(state.iterations() * kBulk);
}

void BM_QelAccept(benchmark::State& state) {
  QelPair pair(2);
  Done opened;
  for (auto _ : state) {
    // Lowered before connecting, because the server's on_open() may run before the client's.
    pair.server_done.reset();
    qel::SmartPtr<OpenNode> top(new OpenNode(&opened));
    pair.connect(top.get(), &opened);
    pair.server_done.wait();
    pair.reactor->delegate(true, "close", [&] {
      pair.client->close();
      // Cleared so that the next connect() starts without an old client and ~QelPair() does not
      // close this one again.
      pair.client = nullptr;
    });
    top->prev(nullptr);
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- Boost.Asio ----

namespace asio = boost::asio;
using asio::ip::tcp;

// Members are built in declaration order, so io has to stay ahead of guard, acceptor and client,
// which are constructed from it, and it is destroyed after them.
struct AsioPair {
  explicit AsioPair(int mode)
      : mode_(mode),
        guard(asio::make_work_guard(io)),
        acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        client(io) {
    // The first accept is queued before the loop thread exists, so the two threads do not touch
    // the acceptor at once.
    accept_next();
    runner = std::thread([this] { io.run(); });
  }
  ~AsioPair() {
    asio::post(io, [this] {
      boost::system::error_code ec;
      client.close(ec);
      acceptor.close(ec);
      for (auto& s : sessions) s->close(ec);
    });
    guard.reset();
    io.stop();
    // The loop uses this object's members, so the thread has to end before they are destroyed;
    // destroying a std::thread that is still joinable would also end the program.
    runner.join();
  }
  void accept_next() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      // In accept mode this is the last reference, so the socket closes when the handler returns.
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      if (mode_ == 2) {
        server_done.set();  // accepted; let it go
      } else {
        sessions.push_back(sock);
        serve(sock, std::make_shared<std::vector<char>>(kBulkBlock));
      }
      accept_next();
    });
  }
  void serve(std::shared_ptr<tcp::socket> s, std::shared_ptr<std::vector<char>> buf) {
    // The handler holds s and buf by value, which keeps both alive while the read is pending. In
    // echo mode the next read starts only after the write has finished, since both use the same
    // buffer.
    s->async_read_some(asio::buffer(*buf), [this, s, buf](boost::system::error_code ec, size_t n) {
      if (ec) return;
      if (mode_ == 0) {
        asio::async_write(*s, asio::buffer(buf->data(), n), [this, s, buf](boost::system::error_code e, size_t) {
          if (!e) serve(s, buf);
        });
        return;
      }
      if ((received += n) >= target) server_done.set();
      serve(s, buf);
    });
  }
  void connect() {
    Done done;
    asio::post(io, [&] {
      // BM_AsioAccept closes the client after each connection, so each call starts from a new
      // socket.
      client = tcp::socket(io);
      client.async_connect(acceptor.local_endpoint(), [&](boost::system::error_code) { done.set(); });
    });
    done.wait();
  }

  int mode_;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  tcp::acceptor acceptor;
  tcp::socket client;
  std::vector<std::shared_ptr<tcp::socket>> sessions;
  std::thread runner;
  std::atomic<size_t> received{0};
  size_t target = 0;
  Done server_done;
};

void BM_AsioEcho64(benchmark::State& state) {
  AsioPair pair(0);
  pair.connect();
  std::vector<char> out(kMessage, 'x'), in(kMessage);
  Done done;
  int left = 0;
  std::function<void()> round = [&] {
    asio::async_write(pair.client, asio::buffer(out), [&](boost::system::error_code ec, size_t) {
      if (ec) return done.set();
      // async_read completes only when all 64 bytes are in, so no partial count is needed here,
      // unlike in PingNode.
      asio::async_read(pair.client, asio::buffer(in), [&](boost::system::error_code e, size_t) {
        if (e || --left == 0) return done.set();
        round();
      });
    });
  };
  for (auto _ : state) {
    done.reset();
    asio::post(pair.io, [&] {
      left = kRoundTrips;
      round();
    });
    done.wait();
  }
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
}

void BM_AsioBulk1MiB(benchmark::State& state) {
  AsioPair pair(1);
  pair.connect();
  std::vector<char> block(kBulkBlock, 'x');
  size_t left = 0;
  // A socket takes one composed write at a time: each block is written once the one before it
  // is, from a fresh buffer, as each framework write is a fresh block.
  std::function<void()> next = [&] {
    if (left == 0) return;
    --left;
    // The handler's copy of b keeps the bytes valid until the write completes.
    auto b = std::make_shared<std::vector<char>>(block);
    asio::async_write(pair.client, asio::buffer(*b), [&, b](boost::system::error_code ec, size_t) {
      if (!ec) next();
    });
  };
  vexo_bench::FaultMeter faults;
  for (auto _ : state) {
    pair.server_done.reset();
    pair.target += kBulk;
    asio::post(pair.io, [&] {
      // 1048576 / 65536 gives 16 blocks; next() takes one off before each write and returns at 0.
      left = kBulk / kBulkBlock;
      next();
    });
    pair.server_done.wait();
  }
  faults.report(state, state.iterations() * kBulk);
  state.SetBytesProcessed(state.iterations() * kBulk);
}

void BM_AsioAccept(benchmark::State& state) {
  AsioPair pair(2);
  for (auto _ : state) {
    pair.server_done.reset();
    pair.connect();
    pair.server_done.wait();
    Done closed;
    asio::post(pair.io, [&] {
      boost::system::error_code ec;
      pair.client.close(ec);
      closed.set();
    });
    closed.wait();
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Wall time is used because the work happens on the loop thread, while the benchmark thread mostly
// sleeps and its CPU time would show little of it.
BENCHMARK(BM_QelEcho64)->UseRealTime();
BENCHMARK(BM_AsioEcho64)->UseRealTime();
BENCHMARK(BM_QelBulk1MiB)->UseRealTime();
BENCHMARK(BM_AsioBulk1MiB)->UseRealTime();
BENCHMARK(BM_QelAccept)->UseRealTime();
BENCHMARK(BM_AsioAccept)->UseRealTime();

VEXO_BENCH_MAIN()
