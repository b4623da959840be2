// Delivered messages per second and delivery latency (p50, p99) through the Storm broker and
// through mosquitto (QoS 0, libmosquitto clients), on the same shapes: 1 publisher to 1
// subscriber, 1 to 50 (fan-out) and 10 publishers to 10 subscribers of one topic, at 16 B,
// 256 B, 4 KiB and 64 KiB. Each broker is measured twice: with thin blocking sockets that send
// ready packets (BM_Storm against BM_MosquittoThin, MQTT 3.1.1 packets), and with its client
// library, each client on its own loop thread (BM_StormClient, each client on its own reactor,
// against BM_Mosquitto; "refused" counts publish calls that failed). BM_StormClientPublish and
// BM_MosquittoPublish count publish calls per second on one client from 1 and 4 threads, with
// one subscriber counting what arrives. Each publisher keeps at most kWindow messages
// undelivered to any one subscriber (it sleeps on the counts, never spins beside the broker), so
// latencies include that queue; an iteration sends per_publisher(size) messages per publisher
// and waits for every delivery (missing ones are counted as "lost"); a case runs for at least a
// second after its warm-up. The payload's first 8 bytes carry the send time (steady clock, ns).
// Nagle's algorithm is off on the thin sockets and left as each client library and broker has it
// otherwise (off in neither broker nor client library). BM_StormLarge sends payloads of 64 KiB,
// 1 MiB and 4 MiB through the broker alone and reports page faults per MiB. Run: storm_bench
// (a few minutes).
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
#include <condition_variable>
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
#include "bench_common.h"

namespace {

using Clock = std::chrono::steady_clock;

// Messages per publisher and iteration: fewer for 64 KiB, to keep the runs short.
int per_publisher(size_t size) { return size >= 65536 ? 200 : 2000; }
constexpr int kWindow = 64;
constexpr int kDrainMs = 10000;

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// What the subscribers of one run received, in all and per subscriber.
struct Sink {
  explicit Sink(int subs = 1) : per_sub(static_cast<size_t>(subs), 0) {}
  std::atomic<int64_t> delivered{0};  // changed under mu, so waiters miss no change
  std::mutex mu;
  std::condition_variable changed;
  std::vector<int64_t> latencies;  // ns, under mu
  std::vector<int64_t> per_sub;    // deliveries to each subscriber, under mu
  void add(int sub, const uint8_t* payload, size_t n) {
    if (n < 8) return;
    int64_t sent;
    memcpy(&sent, payload, 8);
    const int64_t lat = now_ns() - sent;
    {
      std::lock_guard<std::mutex> lock(mu);
      latencies.push_back(lat);
      ++per_sub[static_cast<size_t>(sub)];
      delivered.fetch_add(1, std::memory_order_release);
    }
    changed.notify_all();
  }
  std::vector<int64_t> counts() {
    std::lock_guard<std::mutex> lock(mu);
    return per_sub;
  }
  // Sleeps until at least count deliveries in all, or until the deadline.
  void wait_for_count(int64_t count, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait_until(lock, deadline, [&] { return delivered.load() >= count; });
  }
  // Sleeps until every subscriber has at least need deliveries past its base, or until the deadline.
  void wait_for_each(const std::vector<int64_t>& base, int64_t need, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait_until(lock, deadline, [&] {
      for (size_t i = 0; i < per_sub.size(); ++i)
        if (per_sub[i] - base[i] < need) return false;
      return true;
    });
  }
};

// Before publisher i sends its message k of an iteration whose subscribers began at base: sleeps
// while some subscriber misses more than kWindow messages of each publisher (on average over the
// publishers). Counting per subscriber keeps every subscriber's backlog bounded, so a broker that
// serves some subscribers faster than others cannot let the slow one's queue run up to its cap.
void window(Sink& sink, const std::vector<int64_t>& base, int pubs, int k) {
  const int64_t over = static_cast<int64_t>(k) - kWindow;
  if (over <= 0) return;
  sink.wait_for_each(base, over * pubs, Clock::now() + std::chrono::seconds(2));
}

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

// ---- thin blocking sockets, for either broker ----

class ThinSocket {
 public:
  explicit ThinSocket(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ThinSocket() {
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
  bool send_all(const std::vector<uint8_t>& p) { return send_all(p.data(), p.size()); }
  bool read_exact(uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t r = ::recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

 private:
  int fd_ = -1;
};

// Storm's side: qdp packets.
struct StormThin {
  // Reads one packet into buf (head and body); false at the end.
  static bool read_packet(ThinSocket& s, std::vector<uint8_t>* buf, qel::qdp::qdp_head* head) {
    buf->resize(10);
    if (!s.read_exact(buf->data(), 10)) return false;
    if (qel::qdp::qdp_unpack(*head, buf->data(), 10, 0) < 0) return false;
    buf->resize(10 + static_cast<size_t>(head->length));
    return s.read_exact(buf->data() + 10, static_cast<size_t>(head->length));
  }
  template <class T>
  static std::vector<uint8_t> packet(const T& rec, uint32_t seq) {
    qel::RefBlock out;
    qel::qdp::qdp_serialize(out, seq, rec, 0, QEL_COMPRESS_NONE, 0);
    return std::vector<uint8_t>(out.rd_ptr(), out.rd_ptr() + out.length());
  }
  // Registers; the client id, or -1.
  static int64_t join(ThinSocket& s, const std::string& ident) {
    std::vector<uint8_t> buf;
    qel::qdp::qdp_head head;
    if (!read_packet(s, &buf, &head)) return -1;  // greeting
    qdp_storm::MSG_REGIST_REQ req;
    req.ie_clientident = ident;
    s.send_all(packet(req, 2));
    while (read_packet(s, &buf, &head)) {
      if (head.msgmid != 0x1001) continue;
      qdp_storm::MSG_REGIST_RES res;
      qel::qdp::qds_unpack(res, buf.data() + 10, static_cast<int>(buf.size() - 10), nullptr, true);
      return res.ie_result < 0 ? -1 : res.ie_clientid;
    }
    return -1;
  }
  // The topic's id, or -1.
  static int64_t subscribe(ThinSocket& s, const std::string& topic) {
    qdp_storm::MSG_SUBSCRIB_REQ req;
    req.ie_names = {topic};
    s.send_all(packet(req, 4));
    std::vector<uint8_t> buf;
    qel::qdp::qdp_head head;
    while (read_packet(s, &buf, &head)) {
      if (head.msgmid != 0x1003) continue;
      qdp_storm::MSG_SUBSCRIB_RES res;
      qel::qdp::qds_unpack(res, buf.data() + 10, static_cast<int>(buf.size() - 10), nullptr, true);
      return res.ie_topics.empty() ? -1 : res.ie_topics[0];
    }
    return -1;
  }
  // A ready publish packet; its payload is its tail.
  static std::vector<uint8_t> publish(int64_t client, int64_t topic, size_t size) {
    qdp_storm::MSG_PUBLISH_REQ req;
    req.ie_topic = topic;
    req.ie_publisher = client;
    req.ie_data.assign(size, 0x5A);
    return packet(req, 0);
  }
  static std::vector<uint8_t> heartbeat() { return packet(qdp_storm::MSG_HEARTBEAT_REQ(), 6); }
  // Reads the next packet; a delivery's payload is copied to payload (else it is left empty).
  // False at the end.
  static bool read(ThinSocket& s, std::vector<uint8_t>* buf, std::vector<uint8_t>* payload) {
    qel::qdp::qdp_head head;
    payload->clear();
    if (!read_packet(s, buf, &head)) return false;
    if (head.msgmid != 0x1006) return true;
    qdp_storm::MSG_PUBLISH_REQ msg;
    qel::qdp::qds_unpack(msg, buf->data() + 10, static_cast<int>(buf->size() - 10), nullptr, true);
    payload->swap(msg.ie_data);
    return true;
  }
};

// mosquitto's side: MQTT 3.1.1 packets, QoS 0.
struct MqttThin {
  static void put_length(std::vector<uint8_t>* p, size_t n) {
    do {
      uint8_t b = static_cast<uint8_t>(n % 128);
      n /= 128;
      p->push_back(n > 0 ? static_cast<uint8_t>(b | 0x80) : b);
    } while (n > 0);
  }
  static void put_string(std::vector<uint8_t>* p, const std::string& t) {
    p->push_back(static_cast<uint8_t>(t.size() >> 8));
    p->push_back(static_cast<uint8_t>(t.size()));
    p->insert(p->end(), t.begin(), t.end());
  }
  static std::vector<uint8_t> packet(uint8_t first, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> p{first};
    put_length(&p, body.size());
    p.insert(p.end(), body.begin(), body.end());
    return p;
  }
  // Reads one packet: its first byte and its body. False at the end.
  static bool read_packet(ThinSocket& s, uint8_t* first, std::vector<uint8_t>* body) {
    if (!s.read_exact(first, 1)) return false;
    size_t n = 0;
    for (int shift = 0; shift < 28; shift += 7) {
      uint8_t b;
      if (!s.read_exact(&b, 1)) return false;
      n |= static_cast<size_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
    }
    body->resize(n);
    return n == 0 || s.read_exact(body->data(), n);
  }
  static const char* topic() { return "bench"; }
  // CONNECT with a clean session and a 60 s keep-alive; 0 once accepted, else -1.
  static int64_t join(ThinSocket& s, const std::string& ident) {
    std::vector<uint8_t> body;
    put_string(&body, "MQTT");
    body.insert(body.end(), {4, 0x02, 0, 60});
    put_string(&body, ident);
    s.send_all(packet(0x10, body));
    uint8_t first = 0;
    std::vector<uint8_t> reply;
    if (!read_packet(s, &first, &reply)) return -1;
    return first == 0x20 && reply.size() == 2 && reply[1] == 0 ? 0 : -1;
  }
  // SUBSCRIBE at QoS 0; 0 once granted, else -1.
  static int64_t subscribe(ThinSocket& s, const std::string& t) {
    std::vector<uint8_t> body{0, 1};
    put_string(&body, t);
    body.push_back(0);
    s.send_all(packet(0x82, body));
    uint8_t first = 0;
    std::vector<uint8_t> reply;
    while (read_packet(s, &first, &reply)) {
      if (first == 0x90) return reply.size() == 3 && reply[2] == 0 ? 0 : -1;
    }
    return -1;
  }
  static std::vector<uint8_t> publish(int64_t, int64_t, size_t size) {
    std::vector<uint8_t> body;
    put_string(&body, topic());
    body.insert(body.end(), size, 0x5A);
    return packet(0x30, body);
  }
  static std::vector<uint8_t> heartbeat() { return {0xC0, 0}; }
  static bool read(ThinSocket& s, std::vector<uint8_t>* buf, std::vector<uint8_t>* payload) {
    uint8_t first = 0;
    payload->clear();
    if (!read_packet(s, &first, buf)) return false;
    if ((first & 0xF0) != 0x30 || buf->size() < 2) return true;
    const size_t skip = 2 + (static_cast<size_t>((*buf)[0]) << 8 | (*buf)[1]) + ((first & 0x06) ? 2 : 0);
    if (skip <= buf->size()) payload->assign(buf->begin() + static_cast<std::ptrdiff_t>(skip), buf->end());
    return true;
  }
};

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

// The same run for either broker: subs subscribers and pubs publishers on thin sockets.
template <class Proto>
void run_thin(benchmark::State& state, uint16_t port) {
  const int pubs = static_cast<int>(state.range(0));
  const int subs = static_cast<int>(state.range(1));
  const size_t size = static_cast<size_t>(state.range(2));
  Sink sink(subs);
  std::vector<std::unique_ptr<ThinSocket>> sub_sockets;
  std::vector<std::thread> readers;
  int64_t topic = -1;
  bool ok = true;
  for (int i = 0; i < subs; ++i) {
    sub_sockets.emplace_back(new ThinSocket(port));
    ok = ok && Proto::join(*sub_sockets.back(), "sub" + std::to_string(i)) >= 0;
    topic = ok ? Proto::subscribe(*sub_sockets.back(), "bench") : -1;
    ok = ok && topic >= 0;
  }
  for (int i = 0; i < subs; ++i) {
    ThinSocket* sock = sub_sockets[static_cast<size_t>(i)].get();
    readers.emplace_back([sock, i, &sink]() {
      std::vector<uint8_t> buf, payload;
      while (Proto::read(*sock, &buf, &payload)) {
        if (!payload.empty()) sink.add(i, payload.data(), payload.size());
      }
    });
  }
  // A broker closes a connection silent for its keep-alive: the subscribers, which only read,
  // send a heartbeat every second (nothing else writes to their sockets once subscribed).
  std::atomic<bool> beating{true};
  std::mutex beat_mu;
  std::condition_variable beat_stop;
  std::thread heartbeat([&]() {
    const std::vector<uint8_t> p = Proto::heartbeat();
    std::unique_lock<std::mutex> lock(beat_mu);
    while (beating.load()) {
      for (auto& s : sub_sockets) s->send_all(p);
      beat_stop.wait_for(lock, std::chrono::seconds(1), [&] { return !beating.load(); });
    }
  });
  std::vector<std::unique_ptr<ThinSocket>> pub_sockets;
  std::vector<std::vector<uint8_t>> ready;  // one ready packet per publisher
  for (int i = 0; i < pubs; ++i) {
    pub_sockets.emplace_back(new ThinSocket(port));
    const int64_t id = Proto::join(*pub_sockets.back(), "pub" + std::to_string(i));
    ok = ok && id >= 0;
    ready.push_back(Proto::publish(id, topic, size));
    ThinSocket* sock = pub_sockets.back().get();
    readers.emplace_back([sock]() {  // drains what the broker answers
      std::vector<uint8_t> buf, payload;
      while (Proto::read(*sock, &buf, &payload)) {
      }
    });
  }
  const size_t stamp_at = ready.empty() ? 0 : ready.front().size() - size;  // the payload is the packet's tail
  int64_t expected_total = 0;
  if (!ok) state.SkipWithError("thin client setup failed");
  for (auto _ : state) {
    if (!ok) break;
    const int64_t base = sink.delivered.load();
    const std::vector<int64_t> bases = sink.counts();
    const int count = per_publisher(size);
    const int64_t expected = static_cast<int64_t>(count) * pubs * subs;
    std::vector<std::thread> senders;
    for (int i = 0; i < pubs; ++i) {
      senders.emplace_back([&, i]() {
        std::vector<uint8_t> p = ready[static_cast<size_t>(i)];
        for (int k = 0; k < count; ++k) {
          window(sink, bases, pubs, k);
          const int64_t t = now_ns();
          memcpy(p.data() + stamp_at, &t, 8);
          pub_sockets[static_cast<size_t>(i)]->send_all(p.data(), p.size());
        }
      });
    }
    for (auto& t : senders) t.join();
    sink.wait_for_count(base + expected, Clock::now() + std::chrono::milliseconds(kDrainMs));
    expected_total += expected;
  }
  if (ok) report(state, sink, expected_total);
  {
    std::lock_guard<std::mutex> lock(beat_mu);
    beating = false;
  }
  beat_stop.notify_all();
  heartbeat.join();
  for (auto& s : sub_sockets) s->shutdown();
  for (auto& s : pub_sockets) s->shutdown();
  for (auto& t : readers) t.join();
}

void BM_Storm(benchmark::State& state) {
  StormBroker broker;
  if (!broker.ok) return state.SkipWithError("listen failed");
  run_thin<StormThin>(state, broker.port);
}

// ---- large payloads through the Storm broker ----

// One publisher and one subscriber on thin sockets, payloads of 64 KiB to 4 MiB, kLargeWindow
// messages in flight; each iteration moves kLargeBytes of payload. The broker lives through all
// runs, as a broker does, and each run starts with an untimed warm-up of four windows: what is
// measured is what a message costs a running broker, not the first buffers of a new one.
// Reports MB/s of payload delivered, the delivery latency and the process's page faults per MiB
// delivered (the thin sockets reuse their buffers, so the faults are the broker's).
constexpr int kLargeWindow = 16;
constexpr size_t kLargeBytes = 64u << 20;

struct LargeWorld {
  StormBroker broker;
  ThinSocket sub{broker.port};
  ThinSocket pub{broker.port};
  Sink sink{1};
  std::mutex pub_mu;  // one writer at a time on the publisher's socket: a packet goes out whole
  std::atomic<size_t> size{0};  // the payload size of the run under way
  int64_t topic = -1;
  int64_t id = -1;
  bool ok = false;
  LargeWorld() {
    topic = StormThin::join(sub, "sub") >= 0 ? StormThin::subscribe(sub, "bench") : -1;
    id = StormThin::join(pub, "pub");
    ok = broker.ok && topic >= 0 && id >= 0;
    if (!ok) return;
    std::thread([this] {
      std::vector<uint8_t> buf;
      buf.reserve((4u << 20) + 64);
      qel::qdp::qdp_head head;
      while (StormThin::read_packet(sub, &buf, &head)) {
        const size_t n = size.load();
        if (head.msgmid == 0x1006 && n != 0 && buf.size() >= 10 + n) sink.add(0, buf.data() + buf.size() - n, n);
      }
    }).detach();
    std::thread([this] {  // the publisher's answers
      std::vector<uint8_t> buf;
      qel::qdp::qdp_head head;
      while (StormThin::read_packet(pub, &buf, &head)) {
      }
    }).detach();
    std::thread([this] {  // both connections stay alive between runs
      const std::vector<uint8_t> p = StormThin::heartbeat();
      for (;;) {
        sub.send_all(p);
        {
          // A publisher that is sending is not silent: its heartbeat never waits for the lock.
          std::unique_lock<std::mutex> lock(pub_mu, std::try_to_lock);
          if (lock.owns_lock()) pub.send_all(p);
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    }).detach();
  }
};

void BM_StormLarge(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  // Never torn down: its threads read and beat until the process ends.
  static LargeWorld* w = new LargeWorld;
  if (!w->ok) return state.SkipWithError("thin client setup failed");
  Sink& sink = w->sink;
  w->size = size;
  std::vector<uint8_t> packet = StormThin::publish(w->id, w->topic, size);
  const size_t stamp_at = packet.size() - size;
  // Sends count messages, at most kLargeWindow undelivered, and waits for them.
  auto send = [&](int count) {
    const int64_t base = sink.delivered.load();
    for (int k = 0; k < count; ++k) {
      if (k >= kLargeWindow)
        sink.wait_for_count(base + k - kLargeWindow + 1, Clock::now() + std::chrono::seconds(2));
      const int64_t t = now_ns();
      memcpy(packet.data() + stamp_at, &t, 8);
      std::lock_guard<std::mutex> lock(w->pub_mu);
      w->pub.send_all(packet.data(), packet.size());
    }
    sink.wait_for_count(base + count, Clock::now() + std::chrono::milliseconds(kDrainMs));
  };
  send(4 * kLargeWindow);
  const int64_t base = sink.delivered.load();
  {
    std::lock_guard<std::mutex> lock(sink.mu);
    sink.latencies.clear();
  }
  const int count = static_cast<int>(kLargeBytes / size);
  int64_t expected_total = 0;
  vexo_bench::FaultMeter faults;
  for (auto _ : state) {
    send(count);
    expected_total += count;
  }
  const int64_t got = sink.delivered.load() - base;
  faults.report(state, static_cast<size_t>(got) * size);
  std::vector<int64_t> l;
  {
    std::lock_guard<std::mutex> lock(sink.mu);
    l.swap(sink.latencies);
  }
  std::sort(l.begin(), l.end());
  if (!l.empty()) {
    state.counters["p50_us"] = static_cast<double>(l[l.size() / 2]) / 1000.0;
    state.counters["p99_us"] = static_cast<double>(l[std::min(l.size() - 1, l.size() * 99 / 100)]) / 1000.0;
  }
  state.counters["lost"] = static_cast<double>(expected_total - got);
  state.SetBytesProcessed(got * static_cast<int64_t>(size));
}

// ---- Storm through StormClient ----

// Hands a Sink to the clients' callbacks (their context is an Any).
struct SinkRef : public qel::Object {
  SinkRef(Sink* s, int i) : sink(s), sub(i) {}
  Sink* sink;
  int sub;  // which subscriber
};

int on_storm_publish(const qel::Any& ctx, int, const int64_t*, int64_t, const uint8_t* data, uint32_t length) {
  SinkRef* ref = dynamic_cast<SinkRef*>(ctx.object());
  if (ref && ref->sink) ref->sink->add(ref->sub, data, length);
  return 0;
}

// One StormClient on its own reactor, as every libmosquitto client has its own loop thread.
struct StormClientPeer {
  StormClientPeer(uint16_t port, const std::string& ident, const qel::SmartPtr<SinkRef>& sink) {
    reactor = new qel::Reactor(ident.c_str());
    reactor->start(false);
    vexo_test::waitFor([&] { return reactor->isStart(); });
    client = new qel::qdp::StormClient(reactor, ident, "", qel::Any(static_cast<qel::Object*>(sink.get())),
                                       sink ? &on_storm_publish : nullptr, nullptr, nullptr, nullptr);
    ok = client->connect("127.0.0.1", port) >= 0 && vexo_test::waitFor([&] { return client->getClientId() != 0; });
  }
  ~StormClientPeer() {
    client->stop();
    client = nullptr;
    reactor->delegate(true, "drain", [] {});
    reactor->stop();
  }
  qel::SmartPtr<qel::Reactor> reactor;
  qel::SmartPtr<qel::qdp::StormClient> client;
  bool ok = false;
};

void BM_StormClient(benchmark::State& state) {
  const int pubs = static_cast<int>(state.range(0));
  const int subs = static_cast<int>(state.range(1));
  const size_t size = static_cast<size_t>(state.range(2));
  StormBroker broker;
  if (!broker.ok) {
    state.SkipWithError("listen failed");
    return;
  }
  Sink sink(subs);
  std::vector<qel::SmartPtr<SinkRef>> sink_refs;  // outlive the clients
  std::atomic<int> acked{0};  // outlives the clients, whose stop fails pending acks
  std::atomic<int> refused_acks{0};
  std::vector<std::unique_ptr<StormClientPeer>> sub_clients;
  for (int i = 0; i < subs; ++i) {
    sink_refs.emplace_back(new SinkRef(&sink, i));
    sub_clients.emplace_back(new StormClientPeer(broker.port, "sub" + std::to_string(i), sink_refs.back()));
    sub_clients.back()->client->subscribe("bench", [&acked, &refused_acks](int code) {
      if (code < 0) refused_acks.fetch_add(1);
      acked.fetch_add(1);
    });
  }
  std::vector<std::unique_ptr<StormClientPeer>> pub_clients;
  for (int i = 0; i < pubs; ++i)
    pub_clients.emplace_back(new StormClientPeer(broker.port, "pub" + std::to_string(i), nullptr));
  bool ready = vexo_test::waitFor([&] { return acked.load() == subs; }) && refused_acks.load() == 0;
  for (auto& c : sub_clients) ready = ready && c->ok;
  for (auto& c : pub_clients) ready = ready && c->ok;
  const int64_t topic = ready ? sub_clients.front()->client->getTopicId("bench") : 0;
  if (!ready || topic == 0) {
    state.SkipWithError("StormClient setup failed");
    return;
  }
  std::atomic<int64_t> refused{0};
  int64_t expected_total = 0;
  for (auto _ : state) {
    const int64_t base = sink.delivered.load();
    const std::vector<int64_t> bases = sink.counts();
    const int count = per_publisher(size);
    const int64_t expected = static_cast<int64_t>(count) * pubs * subs;
    std::vector<std::thread> senders;
    for (int i = 0; i < pubs; ++i) {
      senders.emplace_back([&, i]() {
        std::vector<uint8_t> p(size, 0x5A);
        qel::qdp::StormClient* c = pub_clients[static_cast<size_t>(i)]->client.get();
        for (int k = 0; k < count; ++k) {
          window(sink, bases, pubs, k);
          const int64_t t = now_ns();
          memcpy(p.data(), &t, 8);
          if (c->publish(topic, p.data(), size, 0) < 0) refused.fetch_add(1);
        }
      });
    }
    for (auto& t : senders) t.join();
    sink.wait_for_count(base + expected, Clock::now() + std::chrono::milliseconds(kDrainMs));
    expected_total += expected;
  }
  report(state, sink, expected_total);
  state.counters["refused"] = static_cast<double>(refused.load());
  pub_clients.clear();
  sub_clients.clear();
}

// publish calls per second on one registered StormClient from 1 or 4 threads, each making
// kPublishCalls calls; one StormClient subscriber counts what arrives (within kDrainMs after the
// last call) and "lost" is what did not. Calls stay below the reactor's queue bound of 100000.
constexpr int kPublishCalls = 20000;

void BM_StormClientPublish(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const size_t size = static_cast<size_t>(state.range(1));
  StormBroker broker;
  if (!broker.ok) {
    state.SkipWithError("listen failed");
    return;
  }
  Sink sink;
  qel::SmartPtr<SinkRef> sink_ref(new SinkRef(&sink, 0));
  std::atomic<int> acked{0};
  StormClientPeer sub(broker.port, "sub", sink_ref);
  sub.client->subscribe("bench", [&acked](int code) { acked.store(code == 0 ? 1 : -1); });
  StormClientPeer pub(broker.port, "pub", nullptr);
  const bool ready = sub.ok && pub.ok && vexo_test::waitFor([&] { return acked.load() != 0; }) && acked.load() == 1;
  const int64_t topic = ready ? sub.client->getTopicId("bench") : 0;
  if (topic == 0) {
    state.SkipWithError("StormClient setup failed");
    return;
  }
  std::atomic<int64_t> refused{0};
  int64_t calls = 0;
  double seconds = 0;
  for (auto _ : state) {
    const int64_t base = sink.delivered.load();
    const auto start = Clock::now();
    std::vector<std::thread> callers;
    for (int i = 0; i < threads; ++i) {
      callers.emplace_back([&]() {
        std::vector<uint8_t> p(size, 0x5A);
        for (int k = 0; k < kPublishCalls; ++k) {
          const int64_t t = now_ns();
          memcpy(p.data(), &t, 8);
          if (pub.client->publish(topic, p.data(), size, 0) < 0) refused.fetch_add(1);
        }
      });
    }
    for (auto& t : callers) t.join();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    calls += static_cast<int64_t>(kPublishCalls) * threads;
    sink.wait_for_count(base + static_cast<int64_t>(kPublishCalls) * threads,
                        Clock::now() + std::chrono::milliseconds(kDrainMs));
  }
  report(state, sink, calls);
  state.SetItemsProcessed(calls);
  state.counters["calls_per_s"] = seconds > 0 ? static_cast<double>(calls) / seconds : 0;
  state.counters["refused"] = static_cast<double>(refused.load());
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

void BM_MosquittoThin(benchmark::State& state) {
  MosquittoPeer broker;
  if (!broker.ok) return state.SkipWithError("mosquitto did not start");
  run_thin<MqttThin>(state, broker.port);
}

// What a libmosquitto subscriber's callback is given: the sink and which subscriber it is.
struct MqttTap {
  Sink* sink;
  int sub;
};

void on_mqtt_message(struct mosquitto*, void* obj, const struct mosquitto_message* msg) {
  const MqttTap* tap = static_cast<const MqttTap*>(obj);
  tap->sink->add(tap->sub, static_cast<const uint8_t*>(msg->payload), static_cast<size_t>(msg->payloadlen));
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
  Sink sink(subs);
  g_subscribed = 0;
  std::vector<struct mosquitto*> clients;
  std::vector<MqttTap> taps(static_cast<size_t>(subs));
  for (int i = 0; i < subs; ++i) {
    taps[static_cast<size_t>(i)] = MqttTap{&sink, i};
    struct mosquitto* m = mosquitto_new(nullptr, true, &taps[static_cast<size_t>(i)]);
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
    mosquitto_connect(m, "127.0.0.1", broker.port, 60);
    mosquitto_loop_start(m);
    publishers.push_back(m);
  }
  int64_t expected_total = 0;
  for (auto _ : state) {
    const int64_t base = sink.delivered.load();
    const std::vector<int64_t> bases = sink.counts();
    const int count = per_publisher(size);
    const int64_t expected = static_cast<int64_t>(count) * pubs * subs;
    std::vector<std::thread> senders;
    for (int i = 0; i < pubs; ++i) {
      senders.emplace_back([&, i]() {
        std::vector<uint8_t> p(size, 0x5A);
        for (int k = 0; k < count; ++k) {
          window(sink, bases, pubs, k);
          const int64_t t = now_ns();
          memcpy(p.data(), &t, 8);
          mosquitto_publish(publishers[static_cast<size_t>(i)], nullptr, "bench", static_cast<int>(size), p.data(), 0,
                            false);
        }
      });
    }
    for (auto& t : senders) t.join();
    sink.wait_for_count(base + expected, Clock::now() + std::chrono::milliseconds(kDrainMs));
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

// The same as BM_StormClientPublish for mosquitto_publish on one libmosquitto client.
void BM_MosquittoPublish(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const size_t size = static_cast<size_t>(state.range(1));
  MosquittoPeer broker;
  if (!broker.ok) {
    state.SkipWithError("mosquitto did not start");
    return;
  }
  mosquitto_lib_init();
  Sink sink;
  g_subscribed = 0;
  MqttTap tap{&sink, 0};
  struct mosquitto* sub = mosquitto_new(nullptr, true, &tap);
  mosquitto_message_callback_set(sub, on_mqtt_message);
  mosquitto_subscribe_callback_set(sub, on_mqtt_subscribe);
  mosquitto_connect(sub, "127.0.0.1", broker.port, 60);
  mosquitto_loop_start(sub);
  mosquitto_subscribe(sub, nullptr, "bench", 0);
  vexo_test::waitFor([&] { return g_subscribed.load() == 1; });
  struct mosquitto* pub = mosquitto_new(nullptr, true, nullptr);
  mosquitto_connect(pub, "127.0.0.1", broker.port, 60);
  mosquitto_loop_start(pub);
  std::atomic<int64_t> refused{0};
  int64_t calls = 0;
  double seconds = 0;
  for (auto _ : state) {
    const int64_t base = sink.delivered.load();
    const auto start = Clock::now();
    std::vector<std::thread> callers;
    for (int i = 0; i < threads; ++i) {
      callers.emplace_back([&]() {
        std::vector<uint8_t> p(size, 0x5A);
        for (int k = 0; k < kPublishCalls; ++k) {
          const int64_t t = now_ns();
          memcpy(p.data(), &t, 8);
          if (mosquitto_publish(pub, nullptr, "bench", static_cast<int>(size), p.data(), 0, false) != MOSQ_ERR_SUCCESS)
            refused.fetch_add(1);
        }
      });
    }
    for (auto& t : callers) t.join();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    calls += static_cast<int64_t>(kPublishCalls) * threads;
    sink.wait_for_count(base + static_cast<int64_t>(kPublishCalls) * threads,
                        Clock::now() + std::chrono::milliseconds(kDrainMs));
  }
  report(state, sink, calls);
  state.SetItemsProcessed(calls);
  state.counters["calls_per_s"] = seconds > 0 ? static_cast<double>(calls) / seconds : 0;
  state.counters["refused"] = static_cast<double>(refused.load());
  for (auto* m : {pub, sub}) {
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, true);
    mosquitto_destroy(m);
  }
  mosquitto_lib_cleanup();
}

void Shapes(benchmark::internal::Benchmark* b) {
  for (const auto& shape : {std::pair<int, int>{1, 1}, {1, 50}, {10, 10}})
    for (int size : {16, 256, 4096, 65536}) b->Args({shape.first, shape.second, size});
  b->ArgNames({"pubs", "subs", "bytes"})->MinTime(1.0)->Unit(benchmark::kMillisecond)->UseRealTime();
}

void PublishShapes(benchmark::internal::Benchmark* b) {
  for (int threads : {1, 4})
    for (int size : {16, 4096}) b->Args({threads, size});
  b->ArgNames({"threads", "bytes"})->MinTime(1.0)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Storm)->Apply(Shapes);
BENCHMARK(BM_MosquittoThin)->Apply(Shapes);
BENCHMARK(BM_StormClient)->Apply(Shapes);
BENCHMARK(BM_Mosquitto)->Apply(Shapes);
BENCHMARK(BM_StormClientPublish)->Apply(PublishShapes);
BENCHMARK(BM_StormLarge)
    ->Arg(65536)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->ArgNames({"bytes"})
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MosquittoPublish)->Apply(PublishShapes);

}  // namespace

VEXO_BENCH_MAIN()
