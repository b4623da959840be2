// The qds codecs of the qdp_comm records and their empty instances: each codec is the record's
// member list in declaration order, limited vectors wrapped with their limit and log text.
// Pure functions: any thread, at once; the _empty instances are built at load.
#include "qel/qdp_comm.h"

namespace qdp_comm {

// Built in this order at load.
const simpinfo_t simpinfo_t::_empty;
const userextra_t userextra_t::_empty;
const user_t user_t::_empty;
const prop_t prop_t::_empty;
const nameval_t nameval_t::_empty;
const ua_basic_t ua_basic_t::_empty;
const notify_t notify_t::_empty;

}  // namespace qdp_comm

namespace qel {
namespace qdp {

namespace {
const char kFile[] = "libsrc/libqel/qdp/qdp_comm_pack";
}  // namespace

#define QDP_COMM_CODEC(T, MEMBERS)                                                                 \
  int qds_pack(uint8_t* out, int room, const qdp_comm::T& v, qds_context_t* ctx, bool tagged) {    \
    return qds_pack_struct(out, room, ctx, tagged, MEMBERS(v));                                    \
  }                                                                                                \
  int qds_unpack(qdp_comm::T& v, const uint8_t* in, int length, qds_context_t* ctx, bool tagged) { \
    return qds_unpack_struct(in, length, ctx, tagged, MEMBERS(v));                                 \
  }

// A vector of strings with at most N elements.
#define LIMITED(v, m, n) qds_limit(v.m, n, kFile, __LINE__, "member " #m " size %d > " #n "\n")

#define SIMPINFO_T(v)                                                                              \
  v.dword0, v.dword1, v.dword2, v.word0, v.word1, v.word2, v.byte0, v.byte1, v.dword3, LIMITED(v, nick, 64), \
      LIMITED(v, siteid, 4)
#define USEREXTRA_T(v) \
  LIMITED(v, str0, 254), LIMITED(v, str1, 254), v.word0, v.long0, LIMITED(v, image, 254), LIMITED(v, ipaddr, 64)
#define USER_T(v) v.simpinfo, v.userextra
#define PROP_T(v) v.dword0, LIMITED(v, propname, 64), v.dword1, v.dword2, v.dword3, v.ulong0
#define NAMEVAL_T(v) v.names, v.values
#define UA_BASIC_T(v)                                                                                     \
  v.dword0, v.dword1, v.dword2, v.word0, v.word1, v.word2, v.byte0, v.byte1, v.byte2, v.byte3, v.byte4,   \
      v.byte5, v.long0, v.long1, LIMITED(v, userid, 64), LIMITED(v, sid, 32), LIMITED(v, nick, 64),       \
      LIMITED(v, image, 254), LIMITED(v, cell, 32), LIMITED(v, sign, 254), LIMITED(v, memo, 254),         \
      LIMITED(v, randstr, 254)
#define NOTIFY_T(v) LIMITED(v, cmd, 255), v.long0, v.items

QDP_COMM_CODEC(simpinfo_t, SIMPINFO_T)
QDP_COMM_CODEC(userextra_t, USEREXTRA_T)
QDP_COMM_CODEC(user_t, USER_T)
QDP_COMM_CODEC(prop_t, PROP_T)
QDP_COMM_CODEC(nameval_t, NAMEVAL_T)
QDP_COMM_CODEC(ua_basic_t, UA_BASIC_T)
QDP_COMM_CODEC(notify_t, NOTIFY_T)

}  // namespace qdp
}  // namespace qel
