// A scripted stand-in for a Storm broker: listens on 127.0.0.1 on a free port and runs a script
// on its own thread for every accepted connection. A script speaks qdp packets through
// FakeBrokerConn: it sends the greeting, reads what the client sent, answers (or stays silent),
// answers with a chosen client id or a refusal, beats as a broker that holds the connection
// does, and drops the connection. Every packet a
// connection received is kept with its arrival time, for the test thread to read.
// Threads: the broker's accept thread and one thread per connection; the test thread reads
// through the locked accessors. The destructor shuts every connection down and joins.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel/qdp_schema.h"
#include "qel/qdp_storm.h"
#include "qel/qds_schema.h"

namespace vexo_test {

using Clock = std::chrono::steady_clock;

// One qdp packet as it arrived (body not expanded: the client sends uncompressed).
struct QdpPacket {
  qel::qdp::qdp_head head;
  std::vector<uint8_t> body;
  std::vector<uint8_t> whole;  // head and body bytes as received
  Clock::time_point at;
};

// The tagged qds encoding of a record.
template <class T>
std::vector<uint8_t> qds_bytes(const T& rec) {
  const int n = qel::qdp::qds_pack(nullptr, 0, rec, static_cast<qel::qdp::qds_context_t*>(nullptr), true);
  std::vector<uint8_t> out(n > 0 ? static_cast<size_t>(n) : 0);
  if (n > 0) qel::qdp::qds_pack(out.data(), n, rec, static_cast<qel::qdp::qds_context_t*>(nullptr), true);
  return out;
}

// Decodes a packet body into rec; the decoder's result.
template <class T>
int qds_from(T& rec, const std::vector<uint8_t>& body) {
  return qel::qdp::qds_unpack(rec, body.data(), static_cast<int>(body.size()),
                              static_cast<qel::qdp::qds_context_t*>(nullptr), true);
}

class FakeBrokerConn {
 public:
  FakeBrokerConn(int fd, int index) : fd_(fd), index_(index) {}
  ~FakeBrokerConn();

  // The order in which the broker accepted this connection, from 0.
  int index() const { return index_; }
  // Sends one packet (kind 'Q', revision 0, no compression).
  bool send(uint16_t msgid, uint32_t seq, const std::vector<uint8_t>& body);
  template <class T>
  bool send_record(const T& rec, uint32_t seq) {
    return send(T::MSGID, seq, qds_bytes(rec));
  }
  // MSG_NONE_REQ: id 0, sequence 0, empty body.
  bool send_greeting() { return send(0, 0, {}); }
  // The next packet, bounded; false on time-out or when the client closed.
  bool read_packet(QdpPacket* out, int timeout_ms = 15000);
  // Skips packets until one with msgid arrives (bounded).
  bool expect(uint16_t msgid, QdpPacket* out, int timeout_ms = 15000);
  // Reads (keeping packets) until the client closes; false when it did not within timeout_ms.
  bool wait_closed(int timeout_ms = 15000);
  // Reads the registration request and answers it with client_id and result. The request's
  // packet goes to out when given.
  bool answer_registration(int64_t client_id, int32_t result = 0, QdpPacket* out = nullptr);
  // Sends MSG_HEARTBEAT_REQ at once and every period_ms until duration_ms have passed, as a
  // broker does while it holds the connection or has its requests in hand, reading (and keeping)
  // what arrives meanwhile; answers nothing. false when the client closed first.
  bool beat_for(int duration_ms, int period_ms);
  // What a flood sends: MSG_HEARTBEAT_REQ (even sequences from 2, wrapping below 2^20), or the
  // greeting MSG_NONE_REQ.
  enum class Flood { kHeartbeats, kGreetings };
  // A broker that floods: sends what as fast as the client takes it, until stop is set or the
  // connection fails. With reading it reads all the while, dropping what arrives (counted,
  // dropped); without, it reads nothing. Waits at most 20 ms at a time, so that stop is seen; a
  // packet the socket took only in part is finished by the next send of this connection. The
  // number of packets begun.
  uint64_t flood(Flood what, bool reading, const std::atomic<bool>& stop);
  // Sends MSG_HEARTBEAT_REQ with sequence seq behind everything sent before (as the client takes
  // it) while reading whatever arrives, which is dropped (counted, dropped), not kept, until the
  // client's answer (MSG_HEARTBEAT_RES) of sequence seq arrives. false on time-out or end of
  // stream.
  bool await_heartbeat_answer(uint32_t seq, int timeout_ms = 15000);
  // The packets of msgid that flood and await_heartbeat_answer read and dropped. Any thread.
  uint64_t dropped(uint16_t msgid);
  // Closes the connection.
  void close();
  // The client ended the connection: its end of stream, or a reset (a client that closes with
  // bytes of the broker unread resets the connection).
  bool closed_by_client() const { return eof_.load(); }

  // Every packet received so far, and the moment the last send of this side began (the client
  // cannot have read its bytes earlier). Any thread.
  std::vector<QdpPacket> received();
  Clock::time_point last_sent();

 private:
  friend class StormFakeBroker;
  int fill(int timeout_ms);  // 1 bytes, 0 end of stream, -1 time-out or error

  // Sends as much of out_ as the socket takes now, waiting for room at most wait_ms; false when
  // the connection failed.
  bool flush_some(int wait_ms);
  // One read of what the socket holds now, appended to buf_: 1 bytes came, 0 none waited, -1
  // end of stream (eof_) or error.
  int read_now();
  // Drops the whole packets at the front of buf_, counting them in dropped_: 1 once the one
  // dropped last is the heartbeat answer of sequence answer_seq (odd; 0 looks for none), which
  // ends the dropping, 0 when buf_ holds no whole packet more, -1 for a head that cannot be read.
  int drop_packets(uint32_t answer_seq);

  int fd_;  // closed and -1 once the script returned (under the broker's m_)
  const int index_;
  std::string buf_;  // script thread
  std::string out_;  // script thread: bytes begun and not yet taken by the socket
  uint32_t flood_seq_ = 0;  // script thread
  std::atomic<bool> eof_{false};
  std::mutex m_;  // guards received_, last_sent_, dropped_
  std::vector<QdpPacket> received_;
  std::map<uint16_t, uint64_t> dropped_;
  Clock::time_point last_sent_{};
};

class StormFakeBroker {
 public:
  using Script = std::function<void(FakeBrokerConn&)>;

  // Listens at once; script runs for every connection on its own thread; the connection is
  // closed when the script returns.
  explicit StormFakeBroker(Script script);
  ~StormFakeBroker();
  StormFakeBroker(const StormFakeBroker&) = delete;
  StormFakeBroker& operator=(const StormFakeBroker&) = delete;

  uint16_t port() const { return port_; }
  // Connections accepted so far.
  int connections();
  // Waits until at least n connections were accepted (bounded).
  bool wait_connections(int n, int timeout_ms = 15000);
  // The connection accepted as number i (null when not yet there).
  std::shared_ptr<FakeBrokerConn> conn(int i);
  // Waits until connection i exists and its script returned (bounded).
  bool wait_script_done(int i, int timeout_ms = 15000);

 private:
  void accept_loop();

  Script script_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex m_;  // guards conns_, threads_, done_
  std::condition_variable cv_;
  std::vector<std::shared_ptr<FakeBrokerConn>> conns_;
  std::vector<std::thread> threads_;
  std::vector<bool> done_;
};

}  // namespace vexo_test
