// Building qdp packets in place: the body is encoded behind a 10-byte head slot in one block, and
// qdp_serialize_dblock writes the head (compressing the body when asked). Any thread; one packet
// block is not shared while it is built.
#pragma once

#include <stdint.h>

#include "qel/qdp_schema.h"
#include "qel/qel_dblock.h"
#include "qel/qel_process.h"

namespace qel {
namespace qdp {

// Finishes a packet. On entry packet's read position is at a 10-byte head slot followed by
// body_length body bytes. compression -1 means bzip2 from 1200 body bytes up, else none; when
// bzip2 is chosen the body goes to a new pool block (reserve bytes of head room in front of the
// head) as the 4-byte big-endian plain length and the bzip2 stream, unless no block can be had
// or the compressed form does not fit max(10 + reserve + body_length + 4, 2048) bytes: then
// the packet goes out plain from the caller's block. Returns 10 plus the body bytes sent, or
// 0x81010003 when packet holds fewer than 10 + body_length bytes (nothing is changed), or
// 0x81010004 when the body to send has 0xFFFFFFF bytes or more (the length field's limit and
// failed-response marker; no head is written).
int qdp_serialize_dblock(RefBlock& packet, uint16_t msgmid, uint32_t msgseq, OKT_QEL_COMPRESS compression,
                         uint32_t body_length, int reserve, int rev);

}  // namespace qdp
}  // namespace qel
