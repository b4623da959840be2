/* Storm topic identifiers and, for C++, the Storm protocol records.
 *
 * Storm topic identifiers: 64-bit values whose eight bytes, in memory order, are mostly printable
 * characters built from short codes. A code is read up to its terminating zero and padded with
 * zero bytes to its width (four bytes, two for qdp_server_ident's first code); a null code is
 * empty; letters are upper- or lower-cased as ASCII, bytes of 0x80 and above copied unchanged.
 * Pure functions: any thread. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes 0-3 code a upper-cased, bytes 4-7 code b upper-cased. */
int64_t qdp_create_topic(const char* a, const char* b);
/* Byte 0 the base-62 digit of (n / 62) mod 256, byte 1 the digit of n mod 62, bytes 2-3 the
 * first two characters of a upper-cased, bytes 4-7 code b upper-cased. Digits: 0-9, A-Z, a-z,
 * and ':' for 62 and above. */
int64_t qdp_server_ident(const char* a, uint16_t n, const char* b);
/* Bytes 0-3 n as unsigned 32 bits, bytes 4-7 code b upper-cased. */
int64_t qdp_service_ident(int n, const char* b);
/* Bytes 0-3 n as unsigned 32 bits, bytes 4-7 code b lower-cased. */
int64_t qdp_user_ident(int n, const char* b);
/* Writes the id from byte 0 to byte 7: bytes below 0x80 as they are (zero included), others as
 * two lower-case hexadecimal digits; no terminating zero. REQUIRES: out holds 16 bytes.
 * Returns out. */
char* qdp_printable_topic(char* out, int64_t id);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus

#include <string>
#include <vector>

#include "qel/qdp_base.h"
#include "qel/qel_any.h"
#include "qel/qel_smartptr.h"
#include "qel/qel_task.h"

/* The Storm protocol records with their qds codecs (namespace qel::qdp) and message ids: a
 * request id is even and its reply the id plus one. Members carry the prefix ie_ and are mask
 * bits in declaration order; a new record is all 0 and empty, and one whose members are all
 * default encodes as 0x88. Decoding resets absent integers and strings; absent vectors and
 * nested records keep their value. Codecs: any thread, at once. */
namespace qdp_storm {

/* The value of a topic entry (a plain value, nested in MSG_SET_REQ). */
struct topic_data_t {
  int64_t ie_version = 0; /* -1 from a writer: update whatever the stored version */
  int64_t ie_tick = 0;    /* broker's monotonic milliseconds at storing; a client sends 0 */
  int64_t ie_owner = 0;   /* writer identity */
  int64_t ie_extra = 0;
  std::vector<uint8_t> ie_data;
  static const topic_data_t _empty;
  bool operator==(const topic_data_t& o) const {
    return ie_version == o.ie_version && ie_tick == o.ie_tick && ie_owner == o.ie_owner &&
           ie_extra == o.ie_extra && ie_data == o.ie_data;
  }
  bool operator!=(const topic_data_t& o) const { return !(*this == o); }
};

struct MSG_REGIST_REQ : public qel::Object {
  static constexpr uint16_t MSGID = 0x1000;
  std::string ie_clientident; /* the broker derives the client id from it */
  std::string ie_token;
  static const MSG_REGIST_REQ _empty;
};

struct MSG_REGIST_RES : public qel::Object {
  static constexpr uint16_t MSGID = 0x1001;
  int32_t ie_result = 0; /* negative: refused, the broker closes */
  int64_t ie_shardid = 0;
  int64_t ie_clientid = 0;
  static const MSG_REGIST_RES _empty;
};

struct MSG_SUBSCRIB_REQ : public qel::Object {
  static constexpr uint16_t MSGID = 0x1002;
  std::vector<std::string> ie_names;
  static const MSG_SUBSCRIB_REQ _empty;
};

struct MSG_SUBSCRIB_RES : public qel::Object {
  static constexpr uint16_t MSGID = 0x1003;
  std::vector<int64_t> ie_topics; /* in the order of the request's names */
  int32_t ie_result = 0;
  static const MSG_SUBSCRIB_RES _empty;
};

struct MSG_UNSUBSCRIB_REQ : public qel::Object {
  static constexpr uint16_t MSGID = 0x1004;
  int64_t ie_topic = 0;
  static const MSG_UNSUBSCRIB_REQ _empty;
};

struct MSG_UNSUBSCRIB_RES : public qel::Object {
  static constexpr uint16_t MSGID = 0x1005;
  int64_t ie_topic = 0;
  int32_t ie_result = 0;
  static const MSG_UNSUBSCRIB_RES _empty;
};

/* Published data; the broker writes the same packet to every subscriber. */
struct MSG_PUBLISH_REQ : public qel::Object {
  static constexpr uint16_t MSGID = 0x1006;
  int64_t ie_topic = 0;
  int64_t ie_publisher = 0; /* 0 before registration */
  int32_t ie_flag = 0;      /* bit 0: the receiving client logs a trace line */
  std::vector<uint8_t> ie_data;
  static const MSG_PUBLISH_REQ _empty;
};

/* Reply to 0x1006; also sent under 0x1011 for 0x1010. */
struct MSG_PUBLISH_RES : public qel::Object {
  static constexpr uint16_t MSGID = 0x1007;
  int64_t ie_topic = 0;
  int32_t ie_result = 0;
  static const MSG_PUBLISH_RES _empty;
};

struct MSG_SET_REQ : public qel::Object {
  static constexpr uint16_t MSGID = 0x1008;
  int64_t ie_topic = 0;
  std::string ie_name;
  topic_data_t ie_value;
  static const MSG_SET_REQ _empty;
};

struct MSG_SET_RES : public qel::Object {
  static constexpr uint16_t MSGID = 0x1009;
  int64_t ie_topic = 0;
  int32_t ie_result = 0;
  static const MSG_SET_RES _empty;
};

struct MSG_HEARTBEAT_REQ : public qel::Object {
  static constexpr uint16_t MSGID = 0x100A;
  int64_t ie_clientid = 0; /* 0 before registration */
  static const MSG_HEARTBEAT_REQ _empty;
};

struct MSG_HEARTBEAT_RES : public qel::Object {
  static constexpr uint16_t MSGID = 0x100B;
  int32_t ie_result = 0;
  int64_t ie_value = 0;
  static const MSG_HEARTBEAT_RES _empty;
};

/* Replied to with qdp_base::err_t under MSG_MULTIPUB_RES_ID. */
struct MSG_MULTIPUB_REQ : public qel::Object {
  static constexpr uint16_t MSGID = 0x100E;
  std::vector<int64_t> ie_topics;
  int64_t ie_publisher = 0;
  std::vector<uint8_t> ie_data;
  static const MSG_MULTIPUB_REQ _empty;
};

/* Publish by topic name; replied to with MSG_PUBLISH_RES under MSG_PUBLISHTOPIC_RES_ID. */
struct MSG_PUBLISHTOPIC_REQ : public qel::Object {
  static constexpr uint16_t MSGID = 0x1010;
  std::string ie_name;
  int64_t ie_publisher = 0;
  int32_t ie_flag = 0;
  std::vector<uint8_t> ie_data;
  static const MSG_PUBLISHTOPIC_REQ _empty;
};

/* No message id, sender or handler. */
struct MSG_SERVICE_REQ : public qel::Object {
  std::string ie_name;
  int64_t ie_value = 0;
  static const MSG_SERVICE_REQ _empty;
};

struct MSG_SERVICE_RES : public qel::Object {
  int64_t ie_value = 0;
  static const MSG_SERVICE_RES _empty;
};

/* Reply ids whose bodies are argument lists rather than one of the records above. */
constexpr uint16_t MSG_MULTIPUB_RES_ID = 0x100F;
constexpr uint16_t MSG_PUBLISHTOPIC_RES_ID = 0x1011;

}  // namespace qdp_storm

namespace qel {

class Reactor;

namespace qdp {

QDP_RECORD_CODECS(qdp_storm::topic_data_t)
QDP_RECORD_CODECS(qdp_storm::MSG_REGIST_REQ)
QDP_RECORD_CODECS(qdp_storm::MSG_REGIST_RES)
QDP_RECORD_CODECS(qdp_storm::MSG_SUBSCRIB_REQ)
QDP_RECORD_CODECS(qdp_storm::MSG_SUBSCRIB_RES)
QDP_RECORD_CODECS(qdp_storm::MSG_UNSUBSCRIB_REQ)
QDP_RECORD_CODECS(qdp_storm::MSG_UNSUBSCRIB_RES)
QDP_RECORD_CODECS(qdp_storm::MSG_PUBLISH_REQ)
QDP_RECORD_CODECS(qdp_storm::MSG_PUBLISH_RES)
QDP_RECORD_CODECS(qdp_storm::MSG_SET_REQ)
QDP_RECORD_CODECS(qdp_storm::MSG_SET_RES)
QDP_RECORD_CODECS(qdp_storm::MSG_HEARTBEAT_REQ)
QDP_RECORD_CODECS(qdp_storm::MSG_HEARTBEAT_RES)
QDP_RECORD_CODECS(qdp_storm::MSG_MULTIPUB_REQ)
QDP_RECORD_CODECS(qdp_storm::MSG_PUBLISHTOPIC_REQ)
QDP_RECORD_CODECS(qdp_storm::MSG_SERVICE_REQ)
QDP_RECORD_CODECS(qdp_storm::MSG_SERVICE_RES)

// ---- the Storm broker ----

// Time constants shared by the Storm client and broker: the heartbeat and check interval, and
// the silence after which a connection is closed.
constexpr int STORM_HEARTBEAT_MSEC = 3000;
constexpr int STORM_STREAM_TIMEOUT_MSEC = 6000;
// The slot and counter bits of a broker topic id.
constexpr int64_t TOPIC_MASK = 0x0000FFFFFFFFFFFFLL;

// Called from a shard's worker for every publish to one topic: (context, topic count, topic ids,
// publisher client id, data, data length). A negative result refuses the publish: nothing is
// forwarded and the publisher gets that result.
typedef int (*storm_on_publish_t)(const Any& context, int count, const int64_t* topics, int64_t publisher,
                                  const uint8_t* data, uint32_t length);
// Called from a shard's worker for every accepted value update: (context, topic id, entry name,
// version, tick, owner, extra, data). The result is not used.
typedef int (*storm_on_set_t)(const Any& context, int64_t topic, const std::string& name, int64_t version,
                              int64_t tick, int64_t owner, int64_t extra, const std::vector<uint8_t>& data);

// qel::qdp::Storm: a topic broker for the qdp protocol on TCP. Clients register by identity,
// subscribe, publish to one or many topics or by name, and keep versioned values; 16 shards on
// the scheduler's workers own the topics, the connections and the client table live on the
// reactor. Any thread may call every operation; listen and stop run on the reactor thread (from
// another thread they wait for it).
// Lifecycle: stop closes the listeners and every connection and has the shards drop their
// topics; once it returns, nothing of the broker needs its reactor or its scheduler, which may
// be stopped and let go in any order. Letting go of the broker stops it; once stopped and
// released, it frees everything it holds.
class Storm : public Object {
 public:
  class Pimpl;

  // shardid: names this broker; its low 9 bits are part of every topic id it issues. context is
  // passed to both callbacks; either callback may be null.
  Storm(const SmartPtr<Reactor>& reactor, const SmartPtr<Scheduler>& scheduler, const uint16_t& shardid,
        const Any& context, storm_on_publish_t on_publish, storm_on_set_t on_set);
  // Stops the broker (see stop, whose REQUIRES hold here too), then lets go of it.
  virtual ~Storm();

  // Listens on ip ("" for every IPv4 address) and port; may be called for several addresses.
  // 0 or more on success; the listener's negative result (nothing kept), -1 when the reactor
  // does not run, 0x8101000E after stop.
  int listen(const char* ip, uint16_t port);
  // Closes the listeners, every connection and the broker's timers, empties the client table and
  // drops every topic; when it returns the port is free, and nothing of the broker is left
  // queued on the reactor or the scheduler, nor open on the loop. Later calls do nothing more.
  // The closing runs on the loop: on the reactor thread at once; from another thread, while the
  // loop runs, it is handed to the reactor as a completion, which a full task queue does not
  // refuse, and waited for; while the loop is stopped or was never started, it runs in place on
  // the calling thread (it never waits for a loop that does not run). Then each shard drops its
  // topics on its queue, waited for, or in place when the scheduler has no workers. On one of the
  // scheduler's own workers the stop runs the shards' turns that wait for a worker itself, so it
  // returns there too, on the only free worker or the only worker there is.
  // REQUIRES: not called on one of the scheduler's workers while it runs a task of this broker
  // (a callback of it); the scheduler is not stopped before this returns. Any thread.
  void stop();
  // A non-empty token makes the broker refuse every registration whose token differs (the
  // client gets MSG_REGIST_RES with result -1 and is closed). Empty (the default): no check.
  void set_token(const std::string& token);

  const SmartPtr<Pimpl>& pimpl() const { return pimpl_; }

 private:
  SmartPtr<Pimpl> pimpl_;
};

}  // namespace qdp
}  // namespace qel

#endif

/* ==== Storm client ==========================================================================
 * qel::qdp::StormClient keeps one connection to a Storm broker, registers on it once, sends
 * heartbeats, closes a silent connection and reconnects; a registration, subscription or
 * unsubscription by name that is not answered within 5 s of its sending, or of the broker's last
 * heartbeat when that is later, closes the connection too (the broker beats while it holds the
 * connection back or has its requests in hand). So does a refused registration, and a
 * connection not registered 30 s after it opened (or 5 s after its registration went out, when
 * that is later), whatever the broker sends. Bytes of the broker that wait unread because the
 * client's loop was busy count as heard: neither silence nor a request left unanswered, and
 * they are read before a connection is judged unregistered. It
 * subscribes and leaves topics with acknowledgements, keeps the wanted set across
 * reconnections, publishes and writes topic entries, and hands received publications and
 * entries to the callbacks given at construction.
 * Every operation may be called from any thread; the work runs on the client's reactor thread,
 * where every callback and acknowledgement runs too (exceptions are told per operation). Only
 * connect and stop (and therefore the destructor) wait for the reactor.
 * The token goes to the broker in clear over TCP: use loopback or a trusted network. */
#ifdef __cplusplus

#include <functional>

#include "qel/qds_schema.h"
#include "qel/qel_any.h"
#include "qel/qel_handler.h"
#include "qel/qel_log.h"
#include "qel/qel_logger.h"
#include "qel/qel_mbpool.h"
#include "qel/qel_process.h"
#include "qel/qel_reactor.h"
#include "qel/qel_smartptr.h"

namespace qel {
namespace qdp {

/* The code of every failed or cancelled acknowledgement that has no code of its own. */
constexpr int STORM_ACK_UNCONFIRMED = -1;

class StormClient : public Object {
 public:
  /* Delivery of a publication: count topic ids at topics, the publisher's client id, length data
   * bytes (topics and data are null when their count is 0). Reactor thread; result not used. */
  typedef int (*OnPublish)(const Any& ctx, int count, const int64_t* topics, int64_t publisher,
                           const uint8_t* data, uint32_t length);
  /* Delivery of a topic entry. Reactor thread; result not used. */
  typedef int (*OnSet)(const Any& ctx, int64_t topic, const std::string& name, int64_t version, int64_t tick,
                       int64_t owner, int64_t extra, const std::vector<uint8_t>& data);
  /* 0: confirmed by the broker or nothing to do; negative: failed or cancelled. */
  typedef std::function<void(int)> Ack;

  /* Starts the client's one-second timer on reactor (heartbeats, silence check, reconnection);
   * nothing connects before connect. on_publish, on_set may be null; on_registered runs after
   * every successful registration, on_closed when the current connection closed (both may be
   * empty). ctx is handed to on_publish and on_set. */
  StormClient(const SmartPtr<Reactor>& reactor, const std::string& clientident, const std::string& token,
              const Any& ctx, OnPublish on_publish, OnSet on_set, std::function<void()> on_registered,
              std::function<void()> on_closed);
  /* Stops the client (waits for the reactor when called elsewhere), then releases it. */
  virtual ~StormClient();

  /* Connects to the broker at ip:port. 0 or more: the attempt started; -1 with a logged check for
   * port 0, an empty ip or a connection already made or under way; another negative code when
   * the attempt failed at once (the timer retries every second). Off the reactor thread the
   * connection is made on the reactor and this call waits for it to start, its turn behind the
   * tasks waiting however many there are; -1 while the loop does not run. */
  int connect(const char* ip, uint16_t port);
  /* Cancels the timer, closes the connection and fails every pending acknowledgement with -1;
   * on_closed is not called. 0. Called elsewhere it waits for the reactor, its turn behind the
   * tasks waiting however many there are; while the loop is stopped (or was never started) the
   * stop runs in place on the calling thread. On the reactor thread once its loop has ended, or
   * without a reactor, the cleanup is partial: -1 when anything was left to clean up (level-4
   * line), else 0. A client is not restarted: a later connect gets no heartbeats and no
   * reconnection. */
  int stop();

  std::string getClientIdent() const;
  /* The id the broker assigned; 0 while not registered. */
  int64_t getClientId() const;

  /* Wants the topic name: sent at once when registered, else with the next registration. ack (may
   * be empty) gets 0 when the broker confirmed the name, negative when it failed or the wish was
   * withdrawn. -1 (ack -1 on this thread) before connect or after stop; off the reactor thread
   * the result of queuing the work. */
  int subscribe(const std::string& name);
  int subscribe(const std::string& name, Ack ack);
  /* The confirmed id of a wanted name; 0 when not wanted or not yet confirmed. */
  int64_t getTopicId(const std::string& name);
  /* Leaves a topic by id (no reply awaited). -1 for id 0 or when not registered. */
  int unsubscribe(int64_t topic);
  /* Leaves a topic by name; ack gets the broker's result, 0 when there was nothing to leave, or
   * 0 at once while disconnected (the name is then purged after the next registration). */
  int unsubscribe(const std::string& name, Ack ack);

  /* Publishes length bytes on topic; bit 0 of flag makes receivers log a trace line. The packet
   * is built on the calling thread. 0 or more: written (on the reactor thread) or handed to the
   * reactor (elsewhere); -1 when not registered; another negative code when the packet could
   * not be built or the reactor refused it. */
  int publish(int64_t topic, const void* data, size_t length, int flag);
  /* Publishes once on several topics. */
  int publish(const std::vector<int64_t>& topics, const void* data, size_t length);
  /* Writes a topic entry (version -1: whatever the stored version). */
  int set(int64_t topic, const std::string& name, int64_t version, int64_t owner, int64_t extra,
          const void* data, uint32_t length);

  /* A stored compression choice for callers that read it back; the client's sends never
   * compress. */
  OKT_QEL_COMPRESS default_cps() const;
  void default_cps(OKT_QEL_COMPRESS cps);

  /* Publishes the values' tagged qds encodings, one after the other, on topic. -1 for topic 0
   * (nothing encoded); the encoder's negative code; 0x81010001 when no block can be had; else
   * publish's result. */
  template <class... V>
  int publishMessage(int64_t topic, const V&... values);

  class Pimpl;

 private:
  SmartPtr<Pimpl> pimpl_;  /* never replaced */
};

template <class... V>
int StormClient::publishMessage(int64_t topic, const V&... values) {
  if (qlg_getlevel() == 0) {
    Logger log(static_cast<_qlg_level>(0), __func__, "include/qel/qdp_storm", __LINE__, "|");
    log.write("QmpcStormClient::publish", hex_t<long>(static_cast<long>(topic)), static_cast<int>(sizeof...(V)));
  }
  if (topic == 0) return -1;
  const int size = qds_pack_multi(nullptr, 0, nullptr, true, values...);
  if (size < 0) return size;
  static ObjectCounter counter("publishMessage");
  RefBlock block = BlockPool::acquire_dblock(static_cast<size_t>(size), counter);
  if (block.space() < static_cast<size_t>(size)) return QEL_ERR_NOMEM;
  if (size > 0) {
    const int ret = qds_pack_multi(block.wr_ptr_cow(), size, nullptr, true, values...);
    if (ret < 0) return ret;
    block.wr_ptr(ret);
  }
  return publish(topic, block.rd_ptr(), block.length(), 0);
}

/* Identifies the writer of the bytes an adapter publishes: two 64-bit values. */
struct qdp_storm_peer {
  int64_t first = 0;
  int64_t second = 0;
};

/* A stream node that publishes every write on one topic through a StormClient, each publication
 * being 16 bytes of peer descriptor (first, then second, each big-endian) followed by the
 * written bytes. Put it at the top of a chain or hand it to code that writes to streams. The
 * write runs on the caller's thread (the client hands the packet to its reactor). */
class StormStreamAdapter : public IStream {
 public:
  StormStreamAdapter(int64_t topic, const qdp_storm_peer& peer, const SmartPtr<StormClient>& client);
  /* The publish result; 0x8101000C without a client. The prefix goes into the block's head room
   * when it has 16 bytes of it (read position moved back by 16; a block shared with other
   * holders is copied first), else into a new block (the caller's block is unchanged). opt is
   * not used. */
  int write(RefBlock& data, OKT_ISTREAM_WRITEOPT opt) override;

 private:
  int64_t topic_;
  qdp_storm_peer peer_;
  SmartPtr<StormClient> client_;
};

}  // namespace qdp
}  // namespace qel

#endif
