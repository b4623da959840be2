// Raw loopback clients of a Storm broker served by two threads: one sends what each client is
// given without blocking and beats for it every second, the other reads everything (or nothing,
// for a client told not to read) and counts what arrived. Each client's received state is under
// the pool's lock, what it has to send under the pool's sending lock. StormPoolTest: the broker
// fixture with such a pool.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qel/qdp_storm.h"
#include "support/storm_wire.h"
#include "support/wait_for.h"

namespace vexo_test {

// What one client of a pool received, under the pool's lock, and what it still has to send,
// under the pool's sending lock.
struct Client {
  std::unique_ptr<Wire> wire;
  int64_t id = 0;
  // Received:
  size_t published = 0;   // MSG_PUBLISH_REQ copies received (0x1006)
  size_t multi_published = 0;  // MSG_MULTIPUB_REQ copies received (0x100E)
  std::vector<std::string> forwarded;  // their bytes, when kept
  bool keep_forwarded = false;
  std::vector<int32_t> publish_results;  // MSG_PUBLISH_RES (0x1007)
  std::vector<Packet> answers;           // every answer but heartbeats
  std::vector<uint16_t> ids;             // the message id of every packet but beats and their answers
  size_t beats_answered = 0;             // MSG_HEARTBEAT_RES (0x100B)
  size_t beats_heard = 0;                // MSG_HEARTBEAT_REQ of the broker (0x100A), whenever it beats
  bool reading = true;                   // false: nothing is read (it still beats)
  bool ended = false;                    // the broker ended the connection
  // To send:
  std::deque<std::string> out;  // packets still to send; the first from out_at on
  size_t out_at = 0;
  std::chrono::steady_clock::time_point last_beat{};
  bool broken = false;  // a send failed: nothing more is sent
};

// Clients served by two threads. One sends what each client is given without blocking (a
// client the broker holds back never stalls the others) and, while a client has nothing to
// send, beats for it every second. The other reads every packet, at most 1 MiB a client a
// turn. Copying a large message as it arrives can take seconds under a sanitizer on a loaded
// machine; it never keeps a client from beating.
class ClientPool {
 public:
  ~ClientPool() { stop(); }
  // Adds a connected, registered client; its index.
  size_t add(std::unique_ptr<Wire> wire, int64_t id, bool keep_forwarded = false) {
    std::lock_guard<std::mutex> lk(m_);
    std::lock_guard<std::mutex> out_lk(out_m_);
    clients_.emplace_back(new Client);
    clients_.back()->wire = std::move(wire);
    clients_.back()->id = id;
    clients_.back()->keep_forwarded = keep_forwarded;
    return clients_.size() - 1;
  }
  void send(size_t i, std::string bytes) {
    std::lock_guard<std::mutex> lk(out_m_);
    clients_[i]->out.push_back(std::move(bytes));
  }
  // Everything given to client i was sent.
  bool drained(size_t i) {
    std::lock_guard<std::mutex> lk(out_m_);
    return clients_[i]->out.empty();
  }
  void start() {
    sender_ = std::thread([this] { send_all(); });
    reader_ = std::thread([this] { read_all(); });
  }
  void stop() {
    stop_ = true;
    if (sender_.joinable()) sender_.join();
    if (reader_.joinable()) reader_.join();
  }
  // f(client) under the lock.
  template <class F>
  auto with(size_t i, F f) -> decltype(f(std::declval<Client&>())) {
    std::lock_guard<std::mutex> lk(m_);
    return f(*clients_[i]);
  }
  size_t size() {
    std::lock_guard<std::mutex> lk(m_);
    return clients_.size();
  }

 private:
  void send_all() {
    std::vector<pollfd> fds;
    while (!stop_) {
      {
        std::lock_guard<std::mutex> lk(out_m_);
        fds.resize(clients_.size());
        for (size_t i = 0; i < clients_.size(); ++i) {
          const Client& c = *clients_[i];
          fds[i] = pollfd{c.broken || c.out.empty() ? -1 : c.wire->fd(), POLLOUT, 0};
        }
      }
      ::poll(fds.data(), fds.size(), 20);
      std::lock_guard<std::mutex> lk(out_m_);
      const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
      for (size_t i = 0; i < fds.size(); ++i) {
        Client& c = *clients_[i];
        if (c.broken) continue;
        if (c.out.empty() && now - c.last_beat >= std::chrono::seconds(1)) {
          qdp_storm::MSG_HEARTBEAT_REQ hb;
          hb.ie_clientid = c.id;
          c.out.push_back(packet(hb, 0));
          c.last_beat = now;
        }
        while (!c.out.empty()) {
          const std::string& next = c.out.front();
          const ssize_t sent = ::send(c.wire->fd(), next.data() + c.out_at, next.size() - c.out_at,
                                      MSG_NOSIGNAL | MSG_DONTWAIT);
          if (sent < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
              c.broken = true;  // the broker ended the connection
              c.out.clear();
            }
            break;
          }
          c.out_at += static_cast<size_t>(sent);
          if (c.out_at < next.size()) break;
          c.out.pop_front();
          c.out_at = 0;
        }
      }
    }
  }
  void read_all() {
    std::vector<pollfd> fds;
    while (!stop_) {
      {
        std::lock_guard<std::mutex> lk(m_);
        fds.resize(clients_.size());
        for (size_t i = 0; i < clients_.size(); ++i) {
          const Client& c = *clients_[i];
          fds[i] = pollfd{c.ended || !c.reading ? -1 : c.wire->fd(), POLLIN, 0};
        }
      }
      ::poll(fds.data(), fds.size(), 20);
      std::lock_guard<std::mutex> lk(m_);
      for (size_t i = 0; i < fds.size(); ++i) {
        Client& c = *clients_[i];
        if (c.ended || !c.reading) continue;
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) c.wire->pull(1u << 20);
        Packet p;
        while (c.wire->next_read(&p)) take(c, p);
        if (c.wire->eof()) c.ended = true;
      }
    }
  }
  void take(Client& c, const Packet& p) {
    if (p.head.msgmid != 0x100A && p.head.msgmid != 0x100B) c.ids.push_back(p.head.msgmid);
    switch (p.head.msgmid) {
      case 0x100A:
        ++c.beats_heard;
        break;
      case 0x1006:
        ++c.published;
        if (c.keep_forwarded) c.forwarded.push_back(p.bytes);
        break;
      case 0x1007:
        c.publish_results.push_back(p.as<qdp_storm::MSG_PUBLISH_RES>().ie_result);
        c.answers.push_back(p);
        break;
      case 0x100B:
        ++c.beats_answered;
        break;
      case 0x100E:
        ++c.multi_published;
        break;
      default:
        c.answers.push_back(p);
    }
  }

  // clients_ changes under both locks; each thread reads it under its own.
  std::mutex m_;      // guards what every Client received
  std::mutex out_m_;  // guards what every Client has to send
  std::vector<std::unique_ptr<Client>> clients_;
  std::atomic<bool> stop_{false};
  std::thread sender_;
  std::thread reader_;
};

// The broker fixture with a pool of clients, logging at level 1.
class StormPoolTest : public StormBrokerTest {
 protected:
  void SetUp() override {
    StormBrokerTest::SetUp();
    // Level 1 keeps "answer dropped" and the failed checks, without a line per message.
    qlg_setlevel(1);
  }
  void TearDown() override {
    pool_.stop();
    StormBrokerTest::TearDown();
  }
  // A registered client handed to the pool, subscribed to names first when given.
  size_t client(const std::string& ident, const std::vector<std::string>& names = {}, int64_t* topic = nullptr,
                bool keep_forwarded = false) {
    int64_t id = 0;
    auto w = connect(ident, &id);
    if (!names.empty()) {
      const auto res = subscribe(*w, names);
      if (topic && !res.ie_topics.empty()) *topic = res.ie_topics[0];
    }
    return pool_.add(std::move(w), id, keep_forwarded);
  }
  int64_t id_of(size_t i) {
    return pool_.with(i, [](Client& c) { return c.id; });
  }
  bool ended(size_t i) {
    return pool_.with(i, [](Client& c) { return c.ended; });
  }
  // The client still talks to the broker: a heartbeat sent after now is answered.
  bool still_served(size_t i) {
    const size_t before = pool_.with(i, [](Client& c) { return c.beats_answered; });
    return waitFor([&] { return pool_.with(i, [](Client& c) { return c.beats_answered; }) > before + 1; }, 20000) &&
           !ended(i);
  }

  ClientPool pool_;
};

}  // namespace vexo_test
