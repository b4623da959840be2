// A Storm broker on its own reactor thread and a 4-worker scheduler, listening on a free
// loopback port, and raw client sockets that write and read whole qdp packets: the fixture of
// the broker's tests. The test thread drives the sockets; broker calls run on its reactor.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "libqel/qdp/qdp_storm_server.h"
#include "qel/qdp_storm.h"
#include "qel/qdp_stream.h"
#include "qel/qel_counter.h"
#include "qel/qel_log.h"
#include "qel/qel_reactor.h"
#include "qel/qel_singleton.h"
#include "qvm/qvm_test_support.h"
#include "support/loopback_client.h"
#include "support/wait_for.h"

namespace vexo_test {

using qel::RefBlock;
using qel::SmartPtr;
using qel::qdp::Storm;
using qel::qdp::StormQueue;

const uint16_t kShardId = 7;


// The whole packet of rec with sequence seq, as a client sends it.
template <class T>
std::string packet(const T& rec, uint32_t seq) {
  RefBlock out;
  EXPECT_GT(qel::qdp::qdp_serialize(out, seq, rec, 0, QEL_COMPRESS_NONE, 0), 0);
  return std::string(reinterpret_cast<const char*>(out.rd_ptr()), out.length());
}

// A publish of bytes copies of fill to topic by publisher.
inline qdp_storm::MSG_PUBLISH_REQ publish_req(int64_t topic, int64_t publisher, size_t bytes, char fill) {
  qdp_storm::MSG_PUBLISH_REQ req;
  req.ie_topic = topic;
  req.ie_publisher = publisher;
  req.ie_data.assign(bytes, static_cast<uint8_t>(fill));
  return req;
}

// The tagged struct of members, as a client that puts other types into a record writes it.
template <class... M>
std::string struct_body(const M&... members) {
  const int n = qel::qdp::qds_pack_struct(nullptr, 0, nullptr, true, members...);
  std::string body(static_cast<size_t>(n > 0 ? n : 0), '\0');
  EXPECT_EQ(qel::qdp::qds_pack_struct(reinterpret_cast<uint8_t*>(&body[0]), n, nullptr, true, members...), n);
  return body;
}

struct Packet {
  qel::qdp::qdp_head head;
  std::string bytes;  // head and body
  std::string body() const { return bytes.substr(10); }
  template <class T>
  T as() const {
    T rec;
    EXPECT_GE(qel::qdp::qds_unpack(rec, reinterpret_cast<const uint8_t*>(bytes.data()) + 10,
                                   static_cast<int>(bytes.size() - 10), nullptr, true),
              0);
    return rec;
  }
};

// A blocking client socket on 127.0.0.1 that reads whole qdp packets.
class Wire {
 public:
  // receive_buffer: when not 0, the socket's receive buffer is held to that many bytes, so that
  // what the client leaves unread waits in the broker rather than in the kernel.
  explicit Wire(uint16_t port, int receive_buffer = 0) {
    if (receive_buffer != 0) {
      fd_ = connect_with_receive_buffer(port, receive_buffer);
      ok_ = fd_ >= 0;
      return;
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~Wire() { close(); }
  bool ok() const { return ok_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // The next packet (first those put aside by read_id); false on time-out or end of stream.
  bool read(Packet* p, int timeout_ms = 10000) {
    if (!aside_.empty()) {
      *p = aside_.front();
      aside_.erase(aside_.begin());
      return true;
    }
    return read_wire(p, timeout_ms);
  }
  bool read_wire(Packet* p, int timeout_ms) {
    if (!fill(10, timeout_ms)) return false;
    qel::qdp::qdp_head head;
    if (qel::qdp::qdp_unpack(head, reinterpret_cast<const uint8_t*>(buf_.data()) + at_, 10, 0) < 0) return false;
    const size_t total = 10 + static_cast<size_t>(head.length);
    if (!fill(total, timeout_ms)) return false;
    p->head = head;
    p->bytes.assign(buf_, at_, total);
    at_ += total;
    return true;
  }
  // Reads packets until one with msgid arrives.
  // Others are put aside for later reads.
  bool read_id(uint16_t msgid, Packet* p, int timeout_ms = 10000) {
    for (auto it = aside_.begin(); it != aside_.end(); ++it) {
      if (it->head.msgmid == msgid) {
        *p = *it;
        aside_.erase(it);
        return true;
      }
    }
    while (read_wire(p, timeout_ms)) {
      if (p->head.msgmid == msgid) return true;
      aside_.push_back(*p);
    }
    return false;
  }
  // Reads what the socket holds now, max bytes at most, without waiting. A caller serving
  // several connections on one thread reads this way so that no large message keeps it from
  // the others (and from their heartbeats) for long.
  void pull(size_t max) {
    for (size_t got = 0; got < max && !eof_;) {
      const size_t unread = buf_.size() - at_;
      if (!fill(unread + 1, 0)) return;
      got += buf_.size() - at_ - unread;
    }
  }
  // The next whole packet among the bytes read so far, reading nothing more.
  bool next_read(Packet* p) {
    if (buf_.size() - at_ < 10) return false;
    qel::qdp::qdp_head head;
    if (qel::qdp::qdp_unpack(head, reinterpret_cast<const uint8_t*>(buf_.data()) + at_, 10, 0) < 0) return false;
    const size_t total = 10 + static_cast<size_t>(head.length);
    if (buf_.size() - at_ < total) return false;
    p->head = head;
    p->bytes.assign(buf_, at_, total);
    at_ += total;
    return true;
  }
  // True when nothing arrives within ms.
  bool quiet(int ms) {
    Packet p;
    return aside_.empty() && buf_.size() == at_ && !read_wire(&p, ms) && !eof_;
  }
  int fd() const { return fd_; }
  // The broker ended the connection (seen by a read).
  bool eof() const { return eof_; }
  // True when the broker ends the connection within timeout_ms (packets before it are skipped).
  bool closed_by_peer(int timeout_ms = 10000) {
    Packet p;
    while (read(&p, timeout_ms)) {
    }
    return eof_;
  }

 private:
  // At least n unread bytes in buf_, from at_ on.
  bool fill(size_t n, int timeout_ms) {
    while (buf_.size() - at_ < n) {
      // Packets read are dropped from the front in one move, not one by one.
      if (at_ != 0 && at_ >= buf_.size() / 2) {
        buf_.erase(0, at_);
        at_ = 0;
      }
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, timeout_ms) <= 0) return false;
      char tmp[65536];
      const ssize_t got = ::recv(fd_, tmp, sizeof(tmp), 0);
      if (got <= 0) {
        eof_ = true;
        return false;
      }
      buf_.append(tmp, static_cast<size_t>(got));
    }
    return true;
  }

  int fd_ = -1;
  bool ok_ = false;
  bool eof_ = false;
  std::string buf_;
  size_t at_ = 0;  // the first unread byte of buf_
  std::vector<Packet> aside_;
};

// Connects to the broker on port, checks the greeting and registers ident with token; the
// client id. receive_buffer as for Wire.
inline std::unique_ptr<Wire> registered_wire(uint16_t port, const std::string& ident, int64_t* client_id,
                                             const std::string& token = "", int receive_buffer = 0) {
  std::unique_ptr<Wire> w(new Wire(port, receive_buffer));
  EXPECT_TRUE(w->ok());
  Packet greet;
  EXPECT_TRUE(w->read(&greet));
  EXPECT_EQ(greet.head.msgmid, 0);
  qdp_storm::MSG_REGIST_REQ req;
  req.ie_clientident = ident;
  req.ie_token = token;
  EXPECT_TRUE(w->send(packet(req, 2)));
  Packet res;
  EXPECT_TRUE(w->read_id(0x1001, &res));
  auto r = res.as<qdp_storm::MSG_REGIST_RES>();
  EXPECT_EQ(r.ie_result, 0);
  *client_id = r.ie_clientid;
  return w;
}

// Objects of a counted class alive now.
inline long live(const char* name) {
  std::vector<qel::ObjectMonitor::object_stat> rows;
  qel::Singleton<qel::ObjectMonitor, qel::MutexNull>::instance()->get_objects(name, rows);
  return rows.empty() ? 0 : static_cast<long>(rows[0].created) - static_cast<long>(rows[0].destroyed);
}

// Once a broker is stopped and released: no core, shard, connection or socket is left.
inline bool all_released() {
  return vexo_test::waitFor([] {
    return live("Storm::Pimpl") == 0 && live("StormQueue") == 0 && live("StormChild") == 0 && live("Socket") == 0;
  });
}

// Names whose topics live on one shard.
inline std::vector<std::string> names_on_shard(int shard, size_t n, const std::string& prefix) {
  std::vector<std::string> out;
  for (int i = 0; out.size() < n; ++i) {
    std::string name = prefix + std::to_string(i);
    if (Storm::Pimpl::shardOfName(name) == shard) out.push_back(name);
  }
  return out;
}

class StormBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qlg_setlevel(0);
    reactor_ = new qel::Reactor("storm");
    ASSERT_EQ(reactor_->start(false), 0);
    ASSERT_TRUE(vexo_test::waitFor([&] { return reactor_->isStart(); }));
    sched_ = new qel::Scheduler;
    ASSERT_EQ(sched_->active(4), 0);
    storm_ = new Storm(reactor_, sched_, kShardId, qel::Any(0), nullptr, nullptr);
    port_ = vexo_test::closedLoopbackPort();
    ASSERT_GE(storm_->listen("127.0.0.1", port_), 0);
  }
  void TearDown() override {
    if (storm_) storm_->stop();
    // Let the shards' cleanups and the connections' closes run before the threads end.
    drain_shards();
    storm_ = nullptr;
    EXPECT_TRUE(all_released());
    reactor_->delegate(true, "drain", [] {});
    reactor_->stop();
    sched_->stop();
  }

  Storm::Pimpl* core() { return storm_->pimpl().get(); }
  void drain_shards() {
    if (!storm_) return;
    for (int i = 0; i < 16; ++i) {
      SmartPtr<StormQueue> shard(core()->shard(i));
      if (shard) shard->delegate(true, "drain", [] {});
    }
  }

  // Connects, checks the greeting and registers; the client id.
  std::unique_ptr<Wire> connect(const std::string& ident, int64_t* client_id, const std::string& token = "") {
    return registered_wire(port_, ident, client_id, token);
  }
  qdp_storm::MSG_SUBSCRIB_RES subscribe(Wire& w, const std::vector<std::string>& names, uint32_t seq = 4) {
    qdp_storm::MSG_SUBSCRIB_REQ req;
    req.ie_names = names;
    EXPECT_TRUE(w.send(packet(req, seq)));
    Packet p;
    EXPECT_TRUE(w.read_id(0x1003, &p));
    EXPECT_EQ(p.head.msgseq, seq);
    return p.as<qdp_storm::MSG_SUBSCRIB_RES>();
  }
  // Publishes and returns the reply's result.
  int publish(Wire& w, int64_t topic, int64_t publisher, const std::string& data, std::string* sent = nullptr) {
    qdp_storm::MSG_PUBLISH_REQ req;
    req.ie_topic = topic;
    req.ie_publisher = publisher;
    req.ie_data.assign(data.begin(), data.end());
    const std::string bytes = packet(req, 0);
    if (sent) *sent = bytes;
    EXPECT_TRUE(w.send(bytes));
    Packet p;
    EXPECT_TRUE(w.read_id(0x1007, &p));
    return p.as<qdp_storm::MSG_PUBLISH_RES>().ie_result;
  }

  SmartPtr<qel::Reactor> reactor_;
  SmartPtr<qel::Scheduler> sched_;
  SmartPtr<Storm> storm_;
  uint16_t port_ = 0;
};

}  // namespace vexo_test
