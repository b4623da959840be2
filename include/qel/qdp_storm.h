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
// Lifecycle: stop closes the listeners and every connection and lets the shards drop their
// topics; once stopped and released, the broker frees everything it holds.
class Storm : public Object {
 public:
  class Pimpl;

  // shardid: names this broker; its low 9 bits are part of every topic id it issues. context is
  // passed to both callbacks; either callback may be null.
  Storm(const SmartPtr<Reactor>& reactor, const SmartPtr<Scheduler>& scheduler, const uint16_t& shardid,
        const Any& context, storm_on_publish_t on_publish, storm_on_set_t on_set);
  virtual ~Storm();

  // Listens on ip ("" for every IPv4 address) and port; may be called for several addresses.
  // 0 or more on success; the listener's negative result (nothing kept), -1 when the reactor
  // does not run, 0x8101000E after stop.
  int listen(const char* ip, uint16_t port);
  // Closes the listeners and every connection, empties the client table and drops every topic.
  // Later calls do nothing.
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
