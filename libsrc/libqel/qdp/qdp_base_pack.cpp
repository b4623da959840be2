// The qds codecs of the qdp_base records and their empty instances. Each codec is the record's
// member list in declaration order handed to the struct-framing templates. Pure functions: any
// thread, at once; the _empty instances are built at load, before any thread of the library.
#include "qel/qdp_base.h"

namespace qdp_base {

// Built in this order at load.
const err_t err_t::_empty;
const qdp_addr_t qdp_addr_t::_empty;
const qdp_container_t qdp_container_t::_empty;
const nspair_t nspair_t::_empty;
const nipair_t nipair_t::_empty;
const nllpair_t nllpair_t::_empty;
const logtext_t logtext_t::_empty;
const qobject_proxy_t qobject_proxy_t::_empty;
const qvm_t qvm_t::_empty;
const qvm_host_t qvm_host_t::_empty;
const MSG_NONE_REQ MSG_NONE_REQ::_empty;
const MSG_DISCONN_REQ MSG_DISCONN_REQ::_empty;
const MSG_CONTAINER_REQ MSG_CONTAINER_REQ::_empty;
const MSG_CONTAINER_RES MSG_CONTAINER_RES::_empty;
const MSG_RPCCALL_REQ MSG_RPCCALL_REQ::_empty;
const MSG_RPCCALL_RES MSG_RPCCALL_RES::_empty;

}  // namespace qdp_base

namespace qel {
namespace qdp {

namespace {
const char kFile[] = "libsrc/libqel/qdp/qdp_base_pack";
}  // namespace

// One codec pair from one member list: MEMBERS(v) names the members of v in declaration order.
#define QDP_BASE_CODEC(T, MEMBERS)                                                              \
  int qds_pack(uint8_t* out, int room, const qdp_base::T& v, qds_context_t* ctx, bool tagged) { \
    return qds_pack_struct(out, room, ctx, tagged, MEMBERS(v));                                 \
  }                                                                                             \
  int qds_unpack(qdp_base::T& v, const uint8_t* in, int length, qds_context_t* ctx, bool tagged) { \
    return qds_unpack_struct(in, length, ctx, tagged, MEMBERS(v));                              \
  }

#define ERR_T(v) v.code, v.text
#define QDP_ADDR_T(v) v.byte0, v.byte1, v.word0, v.str0
#define QDP_CONTAINER_T(v) v.word0, v.word1, v.long0, v.payload
#define NSPAIR_T(v) v.name, v.value
#define NIPAIR_T(v) v.name, v.value
#define NLLPAIR_T(v) v.name, v.value
#define LOGTEXT_T(v) v.time, v.level, v.text, v.source
#define QOBJECT_PROXY_T(v) v.str0, v.code, v.vmname, v.str1, v.word0, v.byte0, v.byte1
#define QVM_T(v)                                                                                   \
  v.vmtype, v.vmname, v.vmpath, v.workdir, v.vmguid, v.vmaddr, v.vmstatus, v.vmport, v.stormport, \
      v.stormtopic, v.stormaddr, v.args, v.env
#define QVM_HOST_T(v) v.hosttopic, v.stormport, v.word0, v.hostvalue, v.buildtime, v.containers
#define MSG_NONE_REQ_M(v) v.items
#define MSG_CONTAINER_REQ_M(v) v.container
#define MSG_CONTAINER_RES_M(v) \
  v.result, qds_limit(v.ie_res, 1, kFile, __LINE__, "member ie_res size %d > 1\n")
#define MSG_RPCCALL_REQ_M(v) v.proxy, v.method, v.body, v.timeout
#define MSG_RPCCALL_RES_M(v) v.result, v.body

QDP_BASE_CODEC(err_t, ERR_T)
QDP_BASE_CODEC(qdp_addr_t, QDP_ADDR_T)
QDP_BASE_CODEC(qdp_container_t, QDP_CONTAINER_T)
QDP_BASE_CODEC(nspair_t, NSPAIR_T)
QDP_BASE_CODEC(nipair_t, NIPAIR_T)
QDP_BASE_CODEC(nllpair_t, NLLPAIR_T)
QDP_BASE_CODEC(logtext_t, LOGTEXT_T)
QDP_BASE_CODEC(qobject_proxy_t, QOBJECT_PROXY_T)
QDP_BASE_CODEC(qvm_t, QVM_T)
QDP_BASE_CODEC(qvm_host_t, QVM_HOST_T)
QDP_BASE_CODEC(MSG_NONE_REQ, MSG_NONE_REQ_M)
QDP_BASE_CODEC(MSG_CONTAINER_REQ, MSG_CONTAINER_REQ_M)
QDP_BASE_CODEC(MSG_CONTAINER_RES, MSG_CONTAINER_RES_M)
QDP_BASE_CODEC(MSG_RPCCALL_REQ, MSG_RPCCALL_REQ_M)
QDP_BASE_CODEC(MSG_RPCCALL_RES, MSG_RPCCALL_RES_M)

// No members: no struct header at all, and nothing read whatever the input.
int qds_pack(uint8_t*, int, const qdp_base::MSG_DISCONN_REQ&, qds_context_t*, bool) { return 0; }
int qds_unpack(qdp_base::MSG_DISCONN_REQ&, const uint8_t*, int, qds_context_t*, bool) { return 0; }

template int qds_pack_array(uint8_t*, int, const std::vector<qdp_base::nspair_t>&, qds_context_t*);
template int qds_unpack_array(std::vector<qdp_base::nspair_t>&, const uint8_t*, int, qds_context_t*);
template int qds_pack_array(uint8_t*, int, const std::vector<qdp_base::qdp_container_t>&, qds_context_t*);
template int qds_unpack_array(std::vector<qdp_base::qdp_container_t>&, const uint8_t*, int, qds_context_t*);
template int qds_pack_array(uint8_t*, int, const std::vector<qdp_base::qvm_t>&, qds_context_t*);
template int qds_unpack_array(std::vector<qdp_base::qvm_t>&, const uint8_t*, int, qds_context_t*);

}  // namespace qdp
}  // namespace qel
