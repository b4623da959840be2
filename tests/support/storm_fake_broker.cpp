// Plain blocking sockets with poll-bounded waits; one thread per connection.
#include "support/storm_fake_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vexo_test {

using qel::qdp::QDP_HEADLEN;

// The script's thread sets fd_ to -1 when it closes it, so the descriptor is not closed twice.
FakeBrokerConn::~FakeBrokerConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool FakeBrokerConn::send(uint16_t msgid, uint32_t seq, const std::vector<uint8_t>& body) {
  qel::qdp::qdp_head head;
  head.kind = 'Q';
  head.msgmid = msgid;
  head.length = static_cast<int32_t>(body.size());
  head.msgseq = seq;
  std::vector<uint8_t> packet(QDP_HEADLEN + body.size());
  if (qel::qdp::qdp_pack(head, packet.data(), QDP_HEADLEN, 0) < 0) return false;
  if (!body.empty()) memcpy(packet.data() + QDP_HEADLEN, body.data(), body.size());
  {
    std::lock_guard<std::mutex> lk(m_);
    last_sent_ = Clock::now();
  }
  // What a flood left begun goes first, so that the packets stay whole.
  while (!out_.empty()) {
    // A time-out inside flush_some counts as success, so this goes round until out_ is empty or
    // the connection fails.
    if (!flush_some(1000)) return false;
  }
  return ::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size());
}

// True can mean that nothing was sent: a time-out or a full socket leaves out_ as it was. A
// partial send removes just the bytes taken, so of 1000 bytes with 300 taken the last 700 wait for
// the next call.
bool FakeBrokerConn::flush_some(int wait_ms) {
  pollfd p{fd_, POLLOUT, 0};
  const int n = ::poll(&p, 1, wait_ms);
  if (n < 0) return errno == EINTR;
  if (n == 0) return true;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
  const ssize_t w = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (w < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  out_.erase(0, static_cast<size_t>(w));
  return true;
}

namespace {

// One packet as the broker sends it (kind 'Q', revision 0, no compression).
std::string packet_of(uint16_t msgid, uint32_t seq, const std::vector<uint8_t>& body) {
  qel::qdp::qdp_head head;
  head.kind = 'Q';
  head.msgmid = msgid;
  head.length = static_cast<int32_t>(body.size());
  head.msgseq = seq;
  std::string packet(QDP_HEADLEN + body.size(), '\0');
  qel::qdp::qdp_pack(head, reinterpret_cast<uint8_t*>(&packet[0]), QDP_HEADLEN, 0);
  if (!body.empty()) memcpy(&packet[QDP_HEADLEN], body.data(), body.size());
  return packet;
}

// A MSG_HEARTBEAT_REQ packet of sequence seq.
std::string heartbeat_request(uint32_t seq) {
  static const std::vector<uint8_t> body = qds_bytes(qdp_storm::MSG_HEARTBEAT_REQ());
  return packet_of(qdp_storm::MSG_HEARTBEAT_REQ::MSGID, seq, body);
}

}  // namespace

// Refills out_ with 256 packets only once the socket has taken everything before them, so out_
// does not grow without limit. The count rises when a batch is queued, so on return it can include
// packets still waiting in out_.
uint64_t FakeBrokerConn::flood(Flood what, bool reading, const std::atomic<bool>& stop) {
  static const std::string greeting = packet_of(0, 0, {});
  uint64_t begun = 0;
  while (!stop.load()) {
    if (out_.empty()) {
      // A batch per round of polling keeps the flood fast.
      for (int i = 0; i < 256; ++i) {
        if (what == Flood::kGreetings) {
          out_ += greeting;
        } else {
          // After 0xFFFFC comes 0xFFFFE; the next sum, 0x100000, is over the limit, so the
          // sequence goes back to 2. A later flood on this connection carries on from here.
          flood_seq_ = flood_seq_ + 2 > 0xFFFFEu ? 2 : flood_seq_ + 2;
          out_ += heartbeat_request(flood_seq_);
        }
        ++begun;
      }
      std::lock_guard<std::mutex> lk(m_);
      last_sent_ = Clock::now();
    }
    if (!reading) {
      if (!flush_some(20)) break;
      continue;
    }
    pollfd p{fd_, POLLIN | POLLOUT, 0};
    const int n = ::poll(&p, 1, 20);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      // What one round reads is bounded, so that the sending goes on too; each read is dropped
      // before the next, so that the broker holds little of what it reads.
      int got = 1;
      // At most 16 reads of 65536 bytes, so 1 MiB a round. A head that cannot be read ends the
      // flood as a lost connection does.
      for (int i = 0; i < 16 && got > 0; ++i) {
        got = read_now();
        if (got > 0 && drop_packets(0) < 0) got = -1;
      }
      if (got < 0) break;
    }
    if ((p.revents & POLLOUT) && !flush_some(0)) break;
  }
  return begun;
}

int FakeBrokerConn::read_now() {
  char tmp[65536];
  const ssize_t got = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
  if (got == 0 || (got < 0 && errno == ECONNRESET)) {
    eof_ = true;
    return -1;
  }
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
  buf_.append(tmp, static_cast<size_t>(got));
  return 1;
}

// Walks buf_ with the offset at and erases once at the end instead of shifting the buffer for each
// packet; the counts are gathered locally so that m_ is taken once. A packet that has only partly
// arrived stays at the front of buf_ for later reads to complete.
int FakeBrokerConn::drop_packets(uint32_t answer_seq) {
  std::map<uint16_t, uint64_t> counted;
  size_t at = 0;  // the first byte of buf_ not yet dropped
  int result = 0;
  while (buf_.size() - at >= QDP_HEADLEN) {
    qel::qdp::qdp_head head;
    if (qel::qdp::qdp_unpack(head, reinterpret_cast<const uint8_t*>(buf_.data() + at), QDP_HEADLEN, 0) < 0) {
      result = -1;
      break;
    }
    // A length of 10 gives QDP_HEADLEN + 10; zero or a negative length gives the head alone, so at
    // moves forward with each packet.
    const size_t size = QDP_HEADLEN + (head.length > 0 ? static_cast<size_t>(head.length) : 0);
    if (buf_.size() - at < size) break;
    at += size;
    ++counted[head.msgmid];
    // The answer is already counted and passed by at, so it is dropped too, while packets behind
    // it stay in buf_.
    if (answer_seq != 0 && head.msgmid == qdp_storm::MSG_HEARTBEAT_RES::MSGID && head.msgseq == answer_seq) {
      result = 1;
      break;
    }
  }
  buf_.erase(0, at);
  std::lock_guard<std::mutex> lk(m_);
  for (const auto& entry : counted) dropped_[entry.first] += entry.second;
  return result;
}

uint64_t FakeBrokerConn::dropped(uint16_t msgid) {
  std::lock_guard<std::mutex> lk(m_);
  auto it = dropped_.find(msgid);
  return it == dropped_.end() ? 0 : it->second;
}

bool FakeBrokerConn::await_heartbeat_answer(uint32_t seq, int timeout_ms) {
  // Queued rather than sent directly: it lines up behind what a flood left in out_, and the loop
  // can read while it goes out, so a client that must send before it reads on cannot stall this.
  out_ += heartbeat_request(seq);
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Looks before polling, because buf_ may already hold whole packets that poll knows nothing
    // of.
    const int found = drop_packets(seq);
    if (found != 0) return found > 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    // Asking for POLLOUT with out_ empty would make poll return at once while the socket has room,
    // and the loop would spin.
    pollfd p{fd_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
    const int n = ::poll(&p, 1, static_cast<int>(left < 50 ? left : 50));
    if (n < 0 && errno != EINTR) return false;
    if (n <= 0) continue;
    if ((p.revents & POLLOUT) && !flush_some(0)) return false;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) && read_now() < 0) return false;
  }
}

int FakeBrokerConn::fill(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  int n = ::poll(&p, 1, timeout_ms);
  // Reports 1 although no bytes came, so that read_packet looks again with the time that is left.
  if (n < 0 && errno == EINTR) return 1;
  if (n != 1) return -1;
  char tmp[65536];
  ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
  if (got == 0 || (got < 0 && errno == ECONNRESET)) {
    eof_ = true;
    return 0;
  }
  if (got < 0) return -1;
  buf_.append(tmp, static_cast<size_t>(got));
  return 1;
}

// Takes from buf_ first and calls fill only when no whole packet is there, so packets that came in
// one read are handed out one per call. After a time-out the part received stays in buf_ and the
// next call goes on from it.
bool FakeBrokerConn::read_packet(QdpPacket* out, int timeout_ms) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (buf_.size() >= QDP_HEADLEN) {
      qel::qdp::qdp_head head;
      if (qel::qdp::qdp_unpack(head, reinterpret_cast<const uint8_t*>(buf_.data()), QDP_HEADLEN, 0) < 0) return false;
      const size_t body = head.length > 0 ? static_cast<size_t>(head.length) : 0;
      if (buf_.size() >= QDP_HEADLEN + body) {
        QdpPacket pkt;
        pkt.head = head;
        pkt.whole.assign(buf_.begin(), buf_.begin() + static_cast<long>(QDP_HEADLEN + body));
        pkt.body.assign(pkt.whole.begin() + QDP_HEADLEN, pkt.whole.end());
        pkt.at = Clock::now();
        buf_.erase(0, QDP_HEADLEN + body);
        {
          std::lock_guard<std::mutex> lk(m_);
          received_.push_back(pkt);
        }
        if (out) *out = pkt;
        return true;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    if (fill(static_cast<int>(left)) <= 0) return false;
  }
}

// Skipped packets still appear in received(), since read_packet keeps them. The time limit covers
// all the skipping together, not each packet.
bool FakeBrokerConn::expect(uint16_t msgid, QdpPacket* out, int timeout_ms) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    QdpPacket pkt;
    if (!read_packet(&pkt, static_cast<int>(left))) return false;
    if (pkt.head.msgmid == msgid) {
      if (out) *out = pkt;
      return true;
    }
  }
}

bool FakeBrokerConn::wait_closed(int timeout_ms) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!eof_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    // read_packet gives false for a time-out and for the end of the stream alike; eof_ tells them
    // apart.
    if (!read_packet(nullptr, static_cast<int>(left)) && !eof_) return false;
  }
  return true;
}

bool FakeBrokerConn::answer_registration(int64_t client_id, int32_t result, QdpPacket* out) {
  QdpPacket req;
  if (!expect(qdp_storm::MSG_REGIST_REQ::MSGID, &req)) return false;
  if (out) *out = req;
  qdp_storm::MSG_REGIST_RES res;
  res.ie_result = result;
  res.ie_shardid = 1;
  res.ie_clientid = client_id;
  return send_record(res, req.head.msgseq);
}

bool FakeBrokerConn::beat_for(int duration_ms, int period_ms) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(duration_ms);
  uint32_t seq = 0;
  // With a duration of 1000 and a period of 300, beats are due at 0, 300, 600 and 900 ms with
  // sequences 2, 4, 6 and 8; 1200 is past the end, so it returns right after the fourth. Stepping
  // from next rather than from the current time keeps delays from adding up.
  for (Clock::time_point next = Clock::now(); next < end; next += std::chrono::milliseconds(period_ms)) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      if (left <= 0) break;
      if (!read_packet(nullptr, static_cast<int>(left)) && eof_) return false;
    }
    // Numbered as the broker numbers its requests; no answer is awaited.
    seq += 2;
    if (!send_record(qdp_storm::MSG_HEARTBEAT_REQ(), seq)) return false;
  }
  return !eof_;
}

// Only shuts the connection down: the script may still be using fd_, and its thread closes the
// descriptor once the script returns.
void FakeBrokerConn::close() { ::shutdown(fd_, SHUT_RDWR); }

std::vector<QdpPacket> FakeBrokerConn::received() {
  std::lock_guard<std::mutex> lk(m_);
  return received_;
}

Clock::time_point FakeBrokerConn::last_sent() {
  std::lock_guard<std::mutex> lk(m_);
  return last_sent_;
}

StormFakeBroker::StormFakeBroker(Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The port in addr is 0, so bind picks a free one and getsockname reads it back. If one of the
  // three calls fails, port_ stays 0.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(listen_fd_, 64) == 0 &&
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined first, so that conns_ and threads_ no longer grow. The shutdown wakes
// scripts blocked on their sockets. The joins run without m_, which each script's thread takes as
// it ends; holding it here would deadlock. A script that does not return keeps the destructor
// waiting.
StormFakeBroker::~StormFakeBroker() {
  stopping_ = true;
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lk(m_);
    for (auto& c : conns_)
      if (c->fd_ >= 0) ::shutdown(c->fd_, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void StormFakeBroker::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stopping_ when no client connects.
    if (::poll(&p, 1, 50) != 1) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Held until all three vectors have grown, so that index means the same connection in each; a
    // script that returns at once waits for this lock before it marks itself done.
    std::lock_guard<std::mutex> lk(m_);
    const int index = static_cast<int>(conns_.size());
    auto conn = std::make_shared<FakeBrokerConn>(fd, index);
    conns_.push_back(conn);
    done_.push_back(false);
    threads_.emplace_back([this, conn, index] {
      script_(*conn);
      {
        // The descriptor goes with the script, so a test can count the client's own.
        std::lock_guard<std::mutex> lk2(m_);
        ::close(conn->fd_);
        conn->fd_ = -1;
        done_[static_cast<size_t>(index)] = true;
      }
      cv_.notify_all();
    });
    cv_.notify_all();
  }
}

int StormFakeBroker::connections() {
  std::lock_guard<std::mutex> lk(m_);
  return static_cast<int>(conns_.size());
}

bool StormFakeBroker::wait_connections(int n, int timeout_ms) {
  std::unique_lock<std::mutex> lk(m_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return static_cast<int>(conns_.size()) >= n; });
}

std::shared_ptr<FakeBrokerConn> StormFakeBroker::conn(int i) {
  std::lock_guard<std::mutex> lk(m_);
  // The caller shares ownership, so the packets kept stay readable after the script has returned.
  return i >= 0 && i < static_cast<int>(conns_.size()) ? conns_[static_cast<size_t>(i)] : nullptr;
}

bool StormFakeBroker::wait_script_done(int i, int timeout_ms) {
  std::unique_lock<std::mutex> lk(m_);
  // A connection not yet accepted counts as not done, so a test may call this before its client
  // connects.
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                      [&] { return i < static_cast<int>(done_.size()) && done_[static_cast<size_t>(i)]; });
}

}  // namespace vexo_test
