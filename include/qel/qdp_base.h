// The qdp_base message records that the Storm, process-hosting and remote-call protocols carry
// in qdp bodies, with their qds codecs (namespace qel::qdp). Every record is a value type: a new
// one has every number 0 and every string, vector and block empty. A record's members are its
// presence-mask bits in declaration order; new members are only ever appended. Records whose
// names begin with MSG_ are also qel::Objects (counted, the count is not encoded). The codecs are
// pure functions: any thread, at once. Each T::_empty holds the default value.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "qel/qds_schema.h"
#include "qel/qel_dblock.h"
#include "qel/qel_object.h"

namespace qdp_base {

// An error reply: result code (0 or more success) and its text.
struct err_t {
  int32_t code = 0;
  std::string text;
  static const err_t _empty;
};

// An address record; carried as it is.
struct qdp_addr_t {
  uint8_t byte0 = 0;
  uint8_t byte1 = 0;
  uint16_t word0 = 0;
  std::string str0;
  static const qdp_addr_t _empty;
};

// An opaque container item; carried as it is.
struct qdp_container_t {
  int16_t word0 = 0;
  int16_t word1 = 0;
  int64_t long0 = 0;
  qel::RefBlock payload;
  static const qdp_container_t _empty;
  // Every member in order; payload by RefBlock::operator== (same data block and positions).
  bool operator==(const qdp_container_t& o) const {
    return word0 == o.word0 && word1 == o.word1 && long0 == o.long0 && payload == o.payload;
  }
  bool operator!=(const qdp_container_t& o) const { return !(*this == o); }
};

// A name/value pair of strings: an environment entry, a control item ("type" = "heartbeat").
struct nspair_t {
  std::string name;
  std::string value;
  static const nspair_t _empty;
};

struct nipair_t {
  std::string name;
  int32_t value = 0;
  static const nipair_t _empty;
};

struct nllpair_t {
  std::string name;
  int64_t value = 0;
  static const nllpair_t _empty;
};

// One log line as a message.
struct logtext_t {
  int64_t time = 0;  // microseconds since 2000-01-01 00:00:00 UTC
  uint8_t level = 0;
  std::string text;    // without its trailing line feed
  std::string source;  // the sending service
  static const logtext_t _empty;
};

// The target of a remote call. A qds struct read into a qel::Any becomes one of these.
struct qobject_proxy_t {
  std::string str0;
  int64_t code = 0;    // the call's code, handed to the target machine with the method
  std::string vmname;  // the target machine
  std::string str1;
  uint16_t word0 = 0;
  uint8_t byte0 = 0;
  uint8_t byte1 = 0;
  static const qobject_proxy_t _empty;
  bool operator==(const qobject_proxy_t& o) const {
    return str0 == o.str0 && code == o.code && vmname == o.vmname && str1 == o.str1 && word0 == o.word0 &&
           byte0 == o.byte0 && byte1 == o.byte1;
  }
  bool operator!=(const qobject_proxy_t& o) const { return !(*this == o); }
};

// The descriptor of a hosted service (a VM).
struct qvm_t {
  std::string vmtype;  // key of the factory registry
  std::string vmname;  // unique machine name
  std::string vmpath;  // program file
  std::string workdir;
  std::string vmguid;  // names the machine's local socket
  std::string vmaddr;
  uint32_t vmstatus = 0;  // 1 stopped on request, 2 running, others as the child reports
  uint16_t vmport = 0;    // 65535 = unset
  uint16_t stormport = 0;
  std::string stormtopic;
  std::string stormaddr;
  std::vector<std::string> args;
  std::vector<nspair_t> env;
  static const qvm_t _empty;
};

// The description of a VM host.
struct qvm_host_t {
  std::string hosttopic;  // empty without a Storm client
  uint16_t stormport = 0;  // 65535 = none
  uint16_t word0 = 0;
  uint32_t hostvalue = 0;
  uint32_t buildtime = 0;  // seconds since 1970
  std::vector<qdp_container_t> containers;
  static const qvm_host_t _empty;
};

// Control message (message id 0): hello, heartbeat and their answers.
struct MSG_NONE_REQ : public qel::Object {
  static constexpr uint16_t MSGID = 0x0000;
  std::vector<nspair_t> items;
  static const MSG_NONE_REQ _empty;
};

// No members: the body is empty.
struct MSG_DISCONN_REQ : public qel::Object {
  static const MSG_DISCONN_REQ _empty;
};

struct MSG_CONTAINER_REQ : public qel::Object {
  qdp_container_t container;
  static const MSG_CONTAINER_REQ _empty;
};

struct MSG_CONTAINER_RES : public qel::Object {
  int32_t result = 0;
  std::vector<qdp_container_t> ie_res;  // at most 1 element
  static const MSG_CONTAINER_RES _empty;
};

// A remote call (message id 8).
struct MSG_RPCCALL_REQ : public qel::Object {
  static constexpr uint16_t MSGID = 0x0008;
  qobject_proxy_t proxy;
  std::string method;
  qel::RefBlock body;   // argument bytes
  int32_t timeout = 0;  // milliseconds; 0 = the proxy's default
  static const MSG_RPCCALL_REQ _empty;
};

// The answer to a remote call (message id 9).
struct MSG_RPCCALL_RES : public qel::Object {
  static constexpr uint16_t MSGID = 0x0009;
  int32_t result = 0;
  qel::RefBlock body;  // reply bytes
  static const MSG_RPCCALL_RES _empty;
};

}  // namespace qdp_base

namespace qel {
namespace qdp {

// Per record: qds_pack writes the record as a struct value (tagged: with its prefix, for a body
// or a member; untagged: the bare mask, for an element of a struct array) and returns the bytes
// written, or with a null output the bytes needed; qds_unpack reads one and returns the bytes
// consumed. Negative results: 0x81010006 a limited vector too long (level-1 line) or a struct or
// value error, 0x81010003 too little room or input, 0x81010001 a vector that cannot be sized.
// An absent member decodes as 0 or an empty string; absent blocks, vectors and records keep
// their value. One value is skipped per mask bit beyond the known members. MSG_DISCONN_REQ
// packs to nothing and decodes from anything, both with result 0.
#define QDP_RECORD_CODECS(T)                                                                     \
  int qds_pack(uint8_t* out, int room, const T& value, qds_context_t* ctx, bool tagged);        \
  int qds_unpack(T& value, const uint8_t* in, int length, qds_context_t* ctx, bool tagged);
QDP_RECORD_CODECS(qdp_base::err_t)
QDP_RECORD_CODECS(qdp_base::qdp_addr_t)
QDP_RECORD_CODECS(qdp_base::qdp_container_t)
QDP_RECORD_CODECS(qdp_base::nspair_t)
QDP_RECORD_CODECS(qdp_base::nipair_t)
QDP_RECORD_CODECS(qdp_base::nllpair_t)
QDP_RECORD_CODECS(qdp_base::logtext_t)
QDP_RECORD_CODECS(qdp_base::qobject_proxy_t)
QDP_RECORD_CODECS(qdp_base::qvm_t)
QDP_RECORD_CODECS(qdp_base::qvm_host_t)
QDP_RECORD_CODECS(qdp_base::MSG_NONE_REQ)
QDP_RECORD_CODECS(qdp_base::MSG_DISCONN_REQ)
QDP_RECORD_CODECS(qdp_base::MSG_CONTAINER_REQ)
QDP_RECORD_CODECS(qdp_base::MSG_CONTAINER_RES)
QDP_RECORD_CODECS(qdp_base::MSG_RPCCALL_REQ)
QDP_RECORD_CODECS(qdp_base::MSG_RPCCALL_RES)

// Struct arrays of these element types are instantiated in the library.
extern template int qds_pack_array(uint8_t*, int, const std::vector<qdp_base::nspair_t>&, qds_context_t*);
extern template int qds_unpack_array(std::vector<qdp_base::nspair_t>&, const uint8_t*, int, qds_context_t*);
extern template int qds_pack_array(uint8_t*, int, const std::vector<qdp_base::qdp_container_t>&, qds_context_t*);
extern template int qds_unpack_array(std::vector<qdp_base::qdp_container_t>&, const uint8_t*, int,
                                     qds_context_t*);
extern template int qds_pack_array(uint8_t*, int, const std::vector<qdp_base::qvm_t>&, qds_context_t*);
extern template int qds_unpack_array(std::vector<qdp_base::qvm_t>&, const uint8_t*, int, qds_context_t*);

}  // namespace qdp
}  // namespace qel
