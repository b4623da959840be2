// The qds codecs of the Storm protocol records and their empty instances: each codec is the
// record's member list in declaration order. Pure functions: any thread, at once; the _empty
// instances are built at load.
#include "qel/qdp_storm.h"

namespace qdp_storm {

// These are the out-of-class definitions of each record's static _empty member. Within this file
// they are built from top to bottom, but C++ fixes no order against statics of other source files,
// so a static initializer elsewhere must not read them.
const topic_data_t topic_data_t::_empty;
const MSG_REGIST_REQ MSG_REGIST_REQ::_empty;
const MSG_REGIST_RES MSG_REGIST_RES::_empty;
const MSG_SUBSCRIB_REQ MSG_SUBSCRIB_REQ::_empty;
const MSG_SUBSCRIB_RES MSG_SUBSCRIB_RES::_empty;
const MSG_UNSUBSCRIB_REQ MSG_UNSUBSCRIB_REQ::_empty;
const MSG_UNSUBSCRIB_RES MSG_UNSUBSCRIB_RES::_empty;
const MSG_PUBLISH_REQ MSG_PUBLISH_REQ::_empty;
const MSG_PUBLISH_RES MSG_PUBLISH_RES::_empty;
const MSG_SET_REQ MSG_SET_REQ::_empty;
const MSG_SET_RES MSG_SET_RES::_empty;
const MSG_HEARTBEAT_REQ MSG_HEARTBEAT_REQ::_empty;
const MSG_HEARTBEAT_RES MSG_HEARTBEAT_RES::_empty;
const MSG_MULTIPUB_REQ MSG_MULTIPUB_REQ::_empty;
const MSG_PUBLISHTOPIC_REQ MSG_PUBLISHTOPIC_REQ::_empty;
const MSG_SERVICE_REQ MSG_SERVICE_REQ::_empty;
const MSG_SERVICE_RES MSG_SERVICE_RES::_empty;

}  // namespace qdp_storm

namespace qel {
namespace qdp {

// One field list feeds both directions, so packing and unpacking cannot drift apart. The lists
// spell their fields as v.name, so both functions must keep the parameter name v: const when
// packing, writable when unpacking. A list needs at least one field, since an empty one would
// leave a dangling comma in the call. The broker also calls qds_pack with a null out and room 0 to
// measure a body, and takes a negative result as an error.
#define QDP_STORM_CODEC(T, ...)                                                                     \
  int qds_pack(uint8_t* out, int room, const qdp_storm::T& v, qds_context_t* ctx, bool tagged) {    \
    return qds_pack_struct(out, room, ctx, tagged, __VA_ARGS__);                                    \
  }                                                                                                 \
  int qds_unpack(qdp_storm::T& v, const uint8_t* in, int length, qds_context_t* ctx, bool tagged) { \
    return qds_unpack_struct(in, length, ctx, tagged, __VA_ARGS__);                                 \
  }

// T is written without its namespace because the macro prepends qdp_storm::. MSG_SUBSCRIB_REQ, for
// example, becomes a qds_pack overload ending in qds_pack_struct(out, room, ctx, tagged,
// v.ie_names). Changing a list changes both directions at once, so a round trip within one build
// cannot reveal a mismatch with peers built from the former list.
QDP_STORM_CODEC(topic_data_t, v.ie_version, v.ie_tick, v.ie_owner, v.ie_extra, v.ie_data)
QDP_STORM_CODEC(MSG_REGIST_REQ, v.ie_clientident, v.ie_token)
QDP_STORM_CODEC(MSG_REGIST_RES, v.ie_result, v.ie_shardid, v.ie_clientid)
QDP_STORM_CODEC(MSG_SUBSCRIB_REQ, v.ie_names)
QDP_STORM_CODEC(MSG_SUBSCRIB_RES, v.ie_topics, v.ie_result)
QDP_STORM_CODEC(MSG_UNSUBSCRIB_REQ, v.ie_topic)
QDP_STORM_CODEC(MSG_UNSUBSCRIB_RES, v.ie_topic, v.ie_result)
QDP_STORM_CODEC(MSG_PUBLISH_REQ, v.ie_topic, v.ie_publisher, v.ie_flag, v.ie_data)
QDP_STORM_CODEC(MSG_PUBLISH_RES, v.ie_topic, v.ie_result)
QDP_STORM_CODEC(MSG_SET_REQ, v.ie_topic, v.ie_name, v.ie_value)
QDP_STORM_CODEC(MSG_SET_RES, v.ie_topic, v.ie_result)
QDP_STORM_CODEC(MSG_HEARTBEAT_REQ, v.ie_clientid)
QDP_STORM_CODEC(MSG_HEARTBEAT_RES, v.ie_result, v.ie_value)
QDP_STORM_CODEC(MSG_MULTIPUB_REQ, v.ie_topics, v.ie_publisher, v.ie_data)
QDP_STORM_CODEC(MSG_PUBLISHTOPIC_REQ, v.ie_name, v.ie_publisher, v.ie_flag, v.ie_data)
QDP_STORM_CODEC(MSG_SERVICE_REQ, v.ie_name, v.ie_value)
QDP_STORM_CODEC(MSG_SERVICE_RES, v.ie_value)

}  // namespace qdp
}  // namespace qel
