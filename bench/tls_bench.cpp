// TLS 1.3 over loopback: the qel_ssl filter on qel::Tcp against Boost.Asio's ssl::stream on
// ip::tcp, both over the same OpenSSL, the same certificate (a test CA and a server certificate
// for localhost, made with the openssl CLI), the same verification (CA file, host name
// "localhost") and the suite both sides negotiate by default. Each side runs client and server on
// one loop thread; every socket has Nagle's algorithm off (ssl::stream sends record by record,
// which Nagle and delayed acknowledgements would otherwise stall). Measured: 1 MiB bulk transfers (16 blocks of 64 KiB to a counting sink) and
// full handshakes per second (connect, handshake, close without close_notify).
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel/qel_handler.h"
#include "qel/qel_log.h"
#include "qel/qel_mbpool.h"
#include "qel/qel_reactor.h"
#include "qel/qel_ssl.h"
#include "bench_common.h"

namespace {

// Certificates are made on the first call of certs(), and each benchmark skips itself if that
// failed. A pair object then runs an accepting and a connecting TLS side on one loop, and the
// benchmark thread waits on Done flags for an opened connection, a full megabyte at the sink or a
// finished close. On the framework side the chain is Tcp, then the TLS filter, then a node on top;
// on the Asio side an ssl::stream wraps the socket. Bulk runs reuse one connection, while
// handshake runs build a new client chain or stream in every iteration.
const size_t kBulk = 1 << 20;
const size_t kBulkBlock = 64 << 10;

// The CA, the server's certificate and key in a temp dir made once; removed at exit.
struct Certs {
  std::string dir, ca, cert, key;
  bool ok = false;
  Certs() {
    // mkdtemp() writes the final name over the X characters, so this has to be a writable array
    // and not a string literal.
    char pattern[] = "/tmp/vexo_tls_bench_XXXXXX";
    if (!mkdtemp(pattern)) return;
    dir = pattern;
    ca = dir + "/ca.pem";
    cert = dir + "/server.pem";
    key = dir + "/server.key";
    const std::string q = " >/dev/null 2>&1";
    // With -nodes the keys are stored without a passphrase, so neither side has to ask for one
    // when it loads them.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The order matters: the last command signs the server's request with the CA files from the
    // first and takes the host names from san.ext. The client's check for "localhost" needs that
    // name in the certificate.
    std::string cmds[] = {
        "openssl req -x509" + ec + " -keyout " + dir + "/ca.key -out " + ca + " -days 2 -subj /CN=bench-ca" + q,
        "openssl req" + ec + " -keyout " + key + " -out " + dir + "/server.csr -subj /CN=localhost" + q,
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > " + dir + "/san.ext",
        "openssl x509 -req -in " + dir + "/server.csr -CA " + ca + " -CAkey " + dir + "/ca.key -CAcreateserial -days 2 -extfile " +
            dir + "/san.ext -out " + cert + q,
    };
    // The first failing command ends the constructor with ok still false. dir is set by then, so
    // the destructor still removes what was written.
    for (const std::string& c : cmds)
      if (system(c.c_str()) != 0) return;
    ok = true;
  }
  ~Certs() {
    if (!dir.empty()) system(("rm -rf '" + dir + "'").c_str());
  }
};

const Certs& certs() {
  // Built on the first call and kept until exit, so the c_str() pointers handed to the filters
  // stay valid during the benchmarks.
  static Certs c;
  return c;
}

// A flag the loop thread raises and the benchmark thread waits on.
class Done {
 public:
  // Call this before queueing the work that will call set(), or a quick completion could be erased
  // and the waiter left blocked.
  void reset() {
    std::lock_guard<std::mutex> lk(m_);
    done_ = false;
  }
  void set() {
    std::lock_guard<std::mutex> lk(m_);
    done_ = true;
    // Holding the lock here keeps a waiter from returning and destroying a Done local to its
    // function before notify_all() is finished.
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [this] { return done_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
};

// The source buffer limits n to kBulkBlock.
qel::RefBlock filled_block(size_t n) {
  static qel::ObjectCounter counter("tls_bench");
  static const std::vector<char> bytes(kBulkBlock, 'x');
  qel::RefBlock b = qel::BlockPool::acquire_dblock(n, counter);
  b.copy(bytes.data(), n);
  return b;
}

// ---- the framework ----

// The server's node: counts what arrives (sink) or does nothing.
class ServerNode : public qel::IStream {
 public:
  ServerNode(std::atomic<size_t>* received, size_t* target, Done* done)
      : received_(received), target_(target), done_(done) {}
  void on_read(qel::RefBlock& data, const qel::Any&) override {
    // received_ is null in handshake runs, and the test then stops before the counter or the flag
    // is used. In bulk runs the flag goes up when the running total reaches the target.
    if (received_ && (*received_ += data.length()) >= *target_) done_->set();
  }

 private:
  std::atomic<size_t>* received_;
  size_t* target_;
  Done* done_;
};

// The top of a client chain, which turns its events into flags for the benchmark thread. closed
// may be null, as in the bulk benchmark, which does not wait for the close.
class ClientNode : public qel::IStream {
 public:
  ClientNode(Done* opened, Done* closed) : opened_(opened), closed_(closed) {}
  void on_open(bool, const _qel_sockaddr_t&) override { opened_->set(); }
  void on_close() override {
    // The base class goes first, so its part of the close is done before the benchmark thread is
    // let go.
    qel::IStream::on_close();
    if (closed_) closed_->set();
  }

 private:
  Done* opened_;
  Done* closed_;
};

struct QelPair {
  explicit QelPair(bool sink) {
    qlg_setlevel(3);
    reactor = new qel::Reactor("tls-bench");
    reactor->start(false);
    reactor->delegate(true, "listen", [this, sink] {
      // Builds the server chain for a new connection from the bottom up: Tcp, TLS filter,
      // ServerNode. The server's filter gets a certificate and key, whereas the client's in
      // connect() gets a host name and CA file.
      acceptor = new qel::Acceptor(reactor, [this, sink]() -> qel::Tcp* {
        qel::Tcp* tcp = new qel::Tcp(reactor, 16);
        uv_tcp_nodelay(tcp->tcp_handle(), 1);
        qel::SmartPtr<qel::IStream> ssl(
            new qel_ssl(true, nullptr, nullptr, certs().cert.c_str(), certs().key.c_str()));
        qel::SmartPtr<qel::IStream> node(new ServerNode(sink ? &received : nullptr, &target, &server_done));
        tcp->link(ssl);
        ssl->link(node);
        return tcp;
      });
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
  // A client chain with top above its TLS filter, connected and through the handshake.
  void connect(const qel::SmartPtr<qel::IStream>& top, Done* opened) {
    // The handshake benchmark passes the same flag each time, so the value from the connection
    // before has to be cleared first.
    opened->reset();
    reactor->delegate(true, "connect", [&] {
      client = new qel::Tcp(reactor, 16);
      // This may come before connect(): libuv remembers the setting and applies it once the handle
      // has a socket.
      uv_tcp_nodelay(client->tcp_handle(), 1);
      qel::SmartPtr<qel::IStream> ssl(new qel_ssl(false, "localhost", certs().ca.c_str(), nullptr, nullptr));
      client->link(ssl);
      ssl->link(top);
      client->connect("127.0.0.1", port);
    });
    opened->wait();
  }

  qel::SmartPtr<qel::Reactor> reactor;
  qel::SmartPtr<qel::Acceptor> acceptor;
  qel::SmartPtr<qel::Tcp> client;
  unsigned short port = 0;
  std::atomic<size_t> received{0};
  size_t target = 0;
  Done server_done;
};

void BM_QelTlsBulk1MiB(benchmark::State& state) {
  // Tested before the pair is built, since its TLS setup loads these files.
  if (!certs().ok) return state.SkipWithError("openssl could not make the certificates");
  QelPair pair(true);
  Done opened;
  qel::SmartPtr<ClientNode> top(new ClientNode(&opened, nullptr));
  pair.connect(top.get(), &opened);
  vexo_bench::FaultMeter faults;
  for (auto _ : state) {
    pair.server_done.reset();
    // The sink's total is not reset between iterations, so the target moves with it: 1 MiB, then 2
    // MiB, and so on.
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

void BM_QelTlsHandshake(benchmark::State& state) {
  if (!certs().ok) return state.SkipWithError("openssl could not make the certificates");
  QelPair pair(false);
  Done opened, closed;
  for (auto _ : state) {
    qel::SmartPtr<ClientNode> top(new ClientNode(&opened, &closed));
    // Lowered before the connection exists, so that it can only be raised by this iteration's
    // on_close().
    closed.reset();
    pair.connect(top.get(), &opened);
    pair.reactor->delegate(true, "close", [&] {
      pair.client->close();
      pair.client = nullptr;
    });
    // Keeps the next iteration from starting, and top from being released, before on_close() has
    // run.
    closed.wait();
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- Boost.Asio ----

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using ssl_socket = ssl::stream<tcp::socket>;

// The same context settings as the framework's: TLS 1.2 at least, its cipher list, the CA file
// and the host name check on the client.
void common(ssl::context& ctx) {
  // This is only a lower bound, so TLS 1.3 can still be negotiated.
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  // In OpenSSL this list governs TLS 1.2 and below; the TLS 1.3 suites are configured separately
  // and keep their defaults.
  SSL_CTX_set_cipher_list(ctx.native_handle(), "HIGH:!aNULL:!eNULL:!MD5:!RC4");
}

// The contexts and io are declared before the members that depend on them. Destruction runs the
// other way, so io, with the streams its queued handlers still hold, goes before the contexts.
struct AsioPair {
  explicit AsioPair(bool sink)
      : sink_(sink),
        server_ctx(ssl::context::tls_server),
        client_ctx(ssl::context::tls_client),
        guard(asio::make_work_guard(io)),
        acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    common(server_ctx);
    server_ctx.use_certificate_chain_file(certs().cert);
    server_ctx.use_private_key_file(certs().key, ssl::context::pem);
    common(client_ctx);
    client_ctx.load_verify_file(certs().ca);
    // A new SSL object copies its context's settings, so the CA file and verify mode have to be in
    // place before connect() makes a stream.
    client_ctx.set_verify_mode(ssl::verify_peer);
    accept_next();
    runner = std::thread([this] { io.run(); });
  }
  ~AsioPair() {
    asio::post(io, [this] {
      boost::system::error_code ec;
      if (client) client->lowest_layer().close(ec);
      acceptor.close(ec);
      for (auto& s : sessions) s->lowest_layer().close(ec);
    });
    guard.reset();
    io.stop();
    runner.join();
  }
  void accept_next() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      // Set before the move in the next statement, which leaves s without its socket.
      s.set_option(tcp::no_delay(true));
      auto stream = std::make_shared<ssl_socket>(std::move(s), server_ctx);
      stream->async_handshake(ssl::stream_base::server, [this, stream](boost::system::error_code e) {
        if (e) return;
        // Only bulk streams are stored. In handshake runs the stream is held by its pending read
        // alone, so when the client closes, the read fails, the handler returns and the last
        // reference goes. Storing them there would add one dead stream per iteration.
        if (sink_) sessions.push_back(stream);
        serve(stream, std::make_shared<std::vector<char>>(kBulkBlock));
      });
      // Queued without waiting for the handshake above, so a slow peer does not hold up the next
      // connection.
      accept_next();
    });
  }
  void serve(std::shared_ptr<ssl_socket> s, std::shared_ptr<std::vector<char>> buf) {
    // The captured s and buf stay alive until the read completes. An error ends the chain, because
    // no new read is started.
    s->async_read_some(asio::buffer(*buf), [this, s, buf](boost::system::error_code ec, size_t n) {
      if (ec) return;
      if ((received += n) >= target) server_done.set();
      serve(s, buf);
    });
  }
  // A new client stream, connected and through the handshake.
  void connect() {
    Done done;
    asio::post(io, [&] {
      // A stream's TLS state belongs to one connection, so it is not reused for the next.
      client = std::make_shared<ssl_socket>(io, client_ctx);
      // This only puts the name into the ClientHello; the check of the certificate against it is
      // the callback set next. Both have to be in place before the handshake starts.
      SSL_set_tlsext_host_name(client->native_handle(), "localhost");
      client->set_verify_callback(ssl::host_name_verification("localhost"));
      client->lowest_layer().async_connect(acceptor.local_endpoint(), [&](boost::system::error_code ec) {
        if (ec) return done.set();
        // The socket is open at this point, and setting the option now lets the handshake itself
        // run without Nagle's algorithm.
        client->lowest_layer().set_option(tcp::no_delay(true));
        client->async_handshake(ssl::stream_base::client, [&](boost::system::error_code) { done.set(); });
      });
    });
    done.wait();
  }

  bool sink_;
  ssl::context server_ctx;
  ssl::context client_ctx;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  tcp::acceptor acceptor;
  std::shared_ptr<ssl_socket> client;
  std::vector<std::shared_ptr<ssl_socket>> sessions;
  std::thread runner;
  std::atomic<size_t> received{0};
  size_t target = 0;
  Done server_done;
};

void BM_AsioTlsBulk1MiB(benchmark::State& state) {
  if (!certs().ok) return state.SkipWithError("openssl could not make the certificates");
  AsioPair pair(true);
  pair.connect();
  std::vector<char> block(kBulkBlock, 'x');
  size_t left = 0;
  // An ssl::stream takes one write at a time: the blocks go one after another.
  std::function<void()> next = [&] {
    // Ends the chain: left starts at 16 and drops by one before each write, so the call after the
    // sixteenth finds 0.
    if (left == 0) return;
    --left;
    auto b = std::make_shared<std::vector<char>>(block);
    asio::async_write(*pair.client, asio::buffer(*b), [&, b](boost::system::error_code ec, size_t) {
      if (!ec) next();
    });
  };
  vexo_bench::FaultMeter faults;
  for (auto _ : state) {
    pair.server_done.reset();
    pair.target += kBulk;
    asio::post(pair.io, [&] {
      left = kBulk / kBulkBlock;
      next();
    });
    pair.server_done.wait();
  }
  faults.report(state, state.iterations() * kBulk);
  state.SetBytesProcessed(state.iterations() * kBulk);
}

void BM_AsioTlsHandshake(benchmark::State& state) {
  if (!certs().ok) return state.SkipWithError("openssl could not make the certificates");
  AsioPair pair(false);
  for (auto _ : state) {
    pair.connect();
    Done closed;
    asio::post(pair.io, [&] {
      boost::system::error_code ec;
      // Closing the TCP socket below the TLS layer sends no close_notify, which keeps the TLS
      // shutdown exchange out of the measurement.
      pair.client->lowest_layer().close(ec);
      // Done on the loop thread, where the stream's handlers run. The destructor tests client for
      // null and so skips a stream already released here.
      pair.client.reset();
      closed.set();
    });
    closed.wait();
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// The handshakes and encryption run on the loop thread, so wall time is the figure that includes
// them.
BENCHMARK(BM_QelTlsBulk1MiB)->UseRealTime();
BENCHMARK(BM_AsioTlsBulk1MiB)->UseRealTime();
BENCHMARK(BM_QelTlsHandshake)->UseRealTime();
BENCHMARK(BM_AsioTlsHandshake)->UseRealTime();

VEXO_BENCH_MAIN()
