// Delivered messages per second and delivery latency (p50, p99) through the Storm broker and
// through mosquitto (QoS 0, libmosquitto clients), on the same shapes: 1 publisher to 1
// subscriber, 1 to 50 (fan-out) and 10 publishers to 10 subscribers of one topic, at 16 B,
// 256 B, 4 KiB and 64 KiB. Storm clients are thin blocking sockets that send ready packets.
// Each publisher keeps at most kWindow messages undelivered, so latencies include that queue;
// an iteration sends per_publisher(size) messages per publisher and waits for every delivery
// (missing ones are counted as "lost"). The payload's first 8 bytes carry the send time
// (steady clock, ns). Run: storm_bench (about 15 s).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel/qdp_storm.h"
#include "qel/qdp_stream.h"
#include "libqel/qdp/qdp_storm_server.h"
#include "qel/qel_reactor.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

using Clock = std::chrono::steady_clock;

// Messages per publisher and iteration: fewer for 64 KiB, to keep the runs short.
int per_publisher(size_t size) { return size >= 65536 ? 200 : 2000; }
constexpr int kWindow = 64;
constexpr int kDrainMs = 10000;

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// What the subscribers of one run received.
struct Sink {
  std::atomic<int64_t> delivered{0};
  std::mutex mu;
  std::vector<int64_t> latencies;  // ns, under mu
  void add(const uint8_t* payload, size_t n) {
    if (n < 8) return;
    int64_t sent;
    memcpy(&sent, payload, 8);
    const int64_t lat = now_ns() - sent;
    {
      std::lock_guard<std::mutex> lock(mu);
      latencies.push_back(lat);
    }
    delivered.fetch_add(1, std::memory_order_release);
  }
};

void report(benchmark::State& state, Sink& sink, int64_t expected_total) {
  std::vector<int64_t> l;
  {
    std::lock_guard<std::mutex> lock(sink.mu);
    l.swap(sink.latencies);
  }
  std::sort(l.begin(), l.end());
  const int64_t got = sink.delivered.load();
  state.SetItemsProcessed(got);
  if (!l.empty()) {
    state.counters["p50_us"] = static_cast<double>(l[l.size() / 2]) / 1000.0;
    state.counters["p99_us"] = static_cast<double>(l[std::min(l.size() - 1, l.size() * 99 / 100)]) / 1000.0;
  }
  state.counters["lost"] = static_cast<double>(expected_total - got);
}

// ---- Storm through thin blocking sockets ----

class StormSocket {
 public:
  explicit StormSocket(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) fd_ = -1;
  }
  ~StormSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  void shutdown() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  bool send_all(const uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  // Reads one packet into buf (head and body); false at the end.
  bool read_packet(std::vector<uint8_t>* buf, qel::qdp::qdp_head* head) {
    buf->resize(10);
    if (!read_exact(buf->data(), 10)) return false;
    if (qel::qdp::qdp_unpack(*head, buf->data(), 10, 0) < 0) return false;
    buf->resize(10 + static_cast<size_t>(head->length));
    return read_exact(buf->data() + 10, static_cast<size_t>(head->length));
  }
  int fd() const { return fd_; }

 private:
  bool read_exact(uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t r = ::recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
};

template <class T>
std::vector<uint8_t> storm_packet(const T& rec, uint32_t seq) {
  qel::RefBlock out;
  qel::qdp::qdp_serialize(out, seq, rec, 0, QEL_COMPRESS_NONE, 0);
  return std::vector<uint8_t>(out.rd_ptr(), out.rd_ptr() + out.length());
}

// Registers and returns the client id (-1 on failure).
int64_t storm_register(StormSocket& s, const std::string& ident) {
  std::vector<uint8_t> buf;
  qel::qdp::qdp_head head;
  if (!s.read_packet(&buf, &head)) return -1;  // greeting
  qdp_storm::MSG_REGIST_REQ req;
  req.ie_clientident = ident;
  auto p = storm_packet(req, 2);
  s.send_all(p.data(), p.size());
  while (s.read_packet(&buf, &head)) {
    if (head.msgmid != 0x1001) continue;
    qdp_storm::MSG_REGIST_RES res;
    qel::qdp::qds_unpack(res, buf.data() + 10, static_cast<int>(buf.size() - 10), nullptr, true);
    return res.ie_result < 0 ? -1 : res.ie_clientid;
  }
  return -1;
}

int64_t storm_subscribe(StormSocket& s, const std::string& topic) {
  qdp_storm::MSG_SUBSCRIB_REQ req;
  req.ie_names = {topic};
  auto p = storm_packet(req, 4);
  s.send_all(p.data(), p.size());
  std::vector<uint8_t> buf;
  qel::qdp::qdp_head head;
  while (s.read_packet(&buf, &head)) {
    if (head.msgmid != 0x1003) continue;
    qdp_storm::MSG_SUBSCRIB_RES res;
    qel::qdp::qds_unpack(res, buf.data() + 10, static_cast<int>(buf.size() - 10), nullptr, true);
    return res.ie_topics.empty() ? -1 : res.ie_topics[0];
  }
  return -1;
}

struct StormBroker {
  StormBroker() {
    reactor = new qel::Reactor("storm_bench");
    reactor->start(false);
    vexo_test::waitFor([&] { return reactor->isStart(); });
    sched = new qel::Scheduler;
    sched->active(4);
    storm = new qel::qdp::Storm(reactor, sched, 1, qel::Any(0), nullptr, nullptr);
    port = vexo_test::closedLoopbackPort();
    ok = storm->listen("127.0.0.1", port) >= 0;
  }
  ~StormBroker() {
    storm->stop();
    for (int i = 0; i < 16; ++i) storm->pimpl()->shard(i)->delegate(true, "drain", [] {});
    reactor->delegate(true, "drain", [] {});
    storm = nullptr;
    reactor->stop();
    sched->stop();
  }
  qel::SmartPtr<qel::Reactor> reactor;
  qel::SmartPtr<qel::Scheduler> sched;
  qel::SmartPtr<qel::qdp::Storm> storm;
  uint16_t port = 0;
  bool ok = false;
};

void BM_Storm(benchmark::State& state) {
  const int pubs = static_cast<int>(state.range(0));
  const int subs = static_cast<int>(state.range(1));
  const size_t size = static_cast<size_t>(state.range(2));
  StormBroker broker;
  if (!broker.ok) {
    state.SkipWithError("listen failed");
    return;
  }
  Sink sink;
  std::vector<std::unique_ptr<StormSocket>> sub_sockets;
  std::vector<std::thread> readers;
  int64_t topic = -1;
  for (int i = 0; i < subs; ++i) {
    sub_sockets.emplace_back(new StormSocket(broker.port));
    storm_register(*sub_sockets.back(), "sub" + std::to_string(i));
    topic = storm_subscribe(*sub_sockets.back(), "bench");
  }
  for (auto& s : sub_sockets) {
    StormSocket* sock = s.get();
    readers.emplace_back([sock, &sink]() {
      std::vector<uint8_t> buf;
      qel::qdp::qdp_head head;
      while (sock->read_packet(&buf, &head)) {
        if (head.msgmid != 0x1006) continue;
        qdp_storm::MSG_PUBLISH_REQ msg;
        qel::qdp::qds_unpack(msg, buf.data() + 10, static_cast<int>(buf.size() - 10), nullptr, true);
        sink.add(msg.ie_data.data(), msg.ie_data.size());
      }
    });
  }
  std::vector<std::unique_ptr<StormSocket>> pub_sockets;
  std::vector<std::vector<uint8_t>> ready;  // one ready packet per publisher
  std::vector<size_t> stamp_at;
  for (int i = 0; i < pubs; ++i) {
    pub_sockets.emplace_back(new StormSocket(broker.port));
    const int64_t id = storm_register(*pub_sockets.back(), "pub" + std::to_string(i));
    qdp_storm::MSG_PUBLISH_REQ req;
    req.ie_topic = topic;
    req.ie_publisher = id;
    req.ie_data.assign(size, 0x5A);
    ready.push_back(storm_packet(req, 0));
    stamp_at.push_back(ready.back().size() - size);  // the payload is the packet's tail
    StormSocket* sock = pub_sockets.back().get();
    readers.emplace_back([sock]() {  // drains the publish replies
      std::vector<uint8_t> buf;
      qel::qdp::qdp_head head;
      while (sock->read_packet(&buf, &head)) {
      }
    });
  }
  int64_t expected_total = 0;
  for (auto _ : state) {
    const int64_t base = sink.delivered.load();
    const int count = per_publisher(size);
    const int64_t expected = static_cast<int64_t>(count) * pubs * subs;
    std::vector<std::thread> senders;
    for (int i = 0; i < pubs; ++i) {
      senders.emplace_back([&, i]() {
        std::vector<uint8_t> p = ready[static_cast<size_t>(i)];
        for (int k = 0; k < count; ++k) {
          // The window: at most kWindow messages per publisher sent and not yet delivered.
          const int64_t deadline = now_ns() + 2000000000LL;
          while (static_cast<int64_t>(k) * pubs - (sink.delivered.load(std::memory_order_acquire) - base) / subs >
                     static_cast<int64_t>(kWindow) * pubs &&
                 now_ns() < deadline)
            std::this_thread::yield();
          const int64_t t = now_ns();
          memcpy(p.data() + stamp_at[static_cast<size_t>(i)], &t, 8);
          pub_sockets[static_cast<size_t>(i)]->send_all(p.data(), p.size());
        }
      });
    }
    for (auto& t : senders) t.join();
    const auto end = Clock::now() + std::chrono::milliseconds(kDrainMs);
    while (sink.delivered.load() - base < expected && Clock::now() < end) std::this_thread::yield();
    expected_total += expected;
  }
  report(state, sink, expected_total);
  for (auto& s : sub_sockets) s->shutdown();
  for (auto& s : pub_sockets) s->shutdown();
  for (auto& t : readers) t.join();
}

// ---- mosquitto ----

struct MosquittoPeer {
  MosquittoPeer() {
    port = vexo_test::closedLoopbackPort();
    conf = dir.path() + "/mosquitto.conf";
    FILE* f = fopen(conf.c_str(), "w");
    if (!f) return;
    fprintf(f, "listener %u 127.0.0.1\nallow_anonymous true\nlog_dest none\n", static_cast<unsigned>(port));
    fclose(f);
    ok = peer.start({"/usr/sbin/mosquitto", "-c", conf}) && peer.wait_listening(port);
  }
  ~MosquittoPeer() { peer.stop(); }
  vexo_test::TempDir dir;
  std::string conf;
  vexo_test::PeerProcess peer;
  uint16_t port = 0;
  bool ok = false;
};

void on_mqtt_message(struct mosquitto*, void* obj, const struct mosquitto_message* msg) {
  static_cast<Sink*>(obj)->add(static_cast<const uint8_t*>(msg->payload), static_cast<size_t>(msg->payloadlen));
}

std::atomic<int> g_subscribed{0};
void on_mqtt_subscribe(struct mosquitto*, void*, int, int, const int*) { g_subscribed.fetch_add(1); }

void BM_Mosquitto(benchmark::State& state) {
  const int pubs = static_cast<int>(state.range(0));
  const int subs = static_cast<int>(state.range(1));
  const size_t size = static_cast<size_t>(state.range(2));
  MosquittoPeer broker;
  if (!broker.ok) {
    state.SkipWithError("mosquitto did not start");
    return;
  }
  mosquitto_lib_init();
  Sink sink;
  g_subscribed = 0;
  std::vector<struct mosquitto*> clients;
  for (int i = 0; i < subs; ++i) {
    struct mosquitto* m = mosquitto_new(nullptr, true, &sink);
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_message_callback_set(m, on_mqtt_message);
    mosquitto_subscribe_callback_set(m, on_mqtt_subscribe);
    mosquitto_connect(m, "127.0.0.1", broker.port, 60);
    mosquitto_loop_start(m);
    mosquitto_subscribe(m, nullptr, "bench", 0);
    clients.push_back(m);
  }
  vexo_test::waitFor([&] { return g_subscribed.load() == subs; });
  std::vector<struct mosquitto*> publishers;
  for (int i = 0; i < pubs; ++i) {
    struct mosquitto* m = mosquitto_new(nullptr, true, nullptr);
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect(m, "127.0.0.1", broker.port, 60);
    mosquitto_loop_start(m);
    publishers.push_back(m);
  }
  int64_t expected_total = 0;
  for (auto _ : state) {
    const int64_t base = sink.delivered.load();
    const int count = per_publisher(size);
    const int64_t expected = static_cast<int64_t>(count) * pubs * subs;
    std::vector<std::thread> senders;
    for (int i = 0; i < pubs; ++i) {
      senders.emplace_back([&, i]() {
        std::vector<uint8_t> p(size, 0x5A);
        for (int k = 0; k < count; ++k) {
          const int64_t deadline = now_ns() + 2000000000LL;
          while (static_cast<int64_t>(k) * pubs - (sink.delivered.load(std::memory_order_acquire) - base) / subs >
                     static_cast<int64_t>(kWindow) * pubs &&
                 now_ns() < deadline)
            std::this_thread::yield();
          const int64_t t = now_ns();
          memcpy(p.data(), &t, 8);
          mosquitto_publish(publishers[static_cast<size_t>(i)], nullptr, "bench", static_cast<int>(size), p.data(), 0,
                            false);
        }
      });
    }
    for (auto& t : senders) t.join();
    const auto end = Clock::now() + std::chrono::milliseconds(kDrainMs);
    while (sink.delivered.load() - base < expected && Clock::now() < end) std::this_thread::yield();
    expected_total += expected;
  }
  report(state, sink, expected_total);
  for (auto* m : publishers) {
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, true);
    mosquitto_destroy(m);
  }
  for (auto* m : clients) {
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, true);
    mosquitto_destroy(m);
  }
  mosquitto_lib_cleanup();
}

void Shapes(benchmark::internal::Benchmark* b) {
  for (const auto& shape : {std::pair<int, int>{1, 1}, {1, 50}, {10, 10}})
    for (int size : {16, 256, 4096, 65536}) b->Args({shape.first, shape.second, size});
  b->ArgNames({"pubs", "subs", "bytes"})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Storm)->Apply(Shapes);
BENCHMARK(BM_Mosquitto)->Apply(Shapes);

}  // namespace

BENCHMARK_MAIN();
