// Finishing qdp packets in place: the head written into the slot in front of the body, the body
// compressed into a new block when asked. Any thread; a packet block is not shared while built.
#include "qel/qdp_stream.h"

#include <string.h>

#include "qel/qel_counter.h"
#include "qel/qel_error.h"
#include "qel/qel_log.h"
#include "qel/qel_mbpool.h"

namespace qel {
namespace qdp {

namespace {

const char kFile[] = "libsrc/libqel/qdp/qdp_stream";

// Bodies from this size up are compressed when the choice is automatic.
constexpr uint32_t kAutoCompressFrom = 1200;
// Bytes of the plain-length prefix of a compressed body.
constexpr int kZipPrefix = 4;

}  // namespace

int qdp_serialize_dblock(RefBlock& packet, uint16_t msgmid, uint32_t msgseq, OKT_QEL_COMPRESS compression,
                         uint32_t body_length, int reserve, int rev) {
  static ObjectCounter counter("qdp_serialize_dblock");
  if (packet.length() < static_cast<size_t>(QDP_HEADLEN) + body_length) return QEL_ERR_BUFFER_SHORT;
  int choice = static_cast<int>(compression);
  if (choice == -1) choice = body_length >= kAutoCompressFrom ? QEL_COMPRESS_BZIP2 : QEL_COMPRESS_NONE;
  if (choice != QEL_COMPRESS_NONE) {
    size_t reserved = reserve > 0 ? static_cast<size_t>(reserve) : 0;
    size_t size = QDP_HEADLEN + reserved + body_length + kZipPrefix;
    if (size < 2048) size = 2048;
    RefBlock block = BlockPool::acquire_dblock(size, counter);
    if (block.space() == 0) {
      QLG_LOG(4, kFile, __LINE__, "ASSERT! alloc %u failed, won's cps", static_cast<unsigned>(size));
      choice = QEL_COMPRESS_NONE;
    } else {
      if (reserved != 0) block.preserv(reserved);
      uint8_t* dst = block.wr_ptr_cow();
      dst[QDP_HEADLEN] = static_cast<uint8_t>(body_length >> 24);
      dst[QDP_HEADLEN + 1] = static_cast<uint8_t>(body_length >> 16);
      dst[QDP_HEADLEN + 2] = static_cast<uint8_t>(body_length >> 8);
      dst[QDP_HEADLEN + 3] = static_cast<uint8_t>(body_length);
      size_t room = block.space() - QDP_HEADLEN - kZipPrefix;
      int ret = qel_compress(static_cast<OKT_QEL_COMPRESS>(choice), dst + QDP_HEADLEN + kZipPrefix, &room,
                             packet.rd_ptr() + QDP_HEADLEN, body_length);
      if (ret < 0) {
        QLG_LOG(1, kFile, __LINE__, "qel_compress:%d rollback", ret);
        choice = QEL_COMPRESS_NONE;
      } else {
        QLG_LOG(0, kFile, __LINE__, "qel_compress:%d org_size:%d => compressed_size:%d", ret,
                static_cast<int>(body_length), static_cast<int>(room + kZipPrefix));
        body_length = static_cast<uint32_t>(room + kZipPrefix);
        packet = std::move(block);
        packet.wr_ptr(QDP_HEADLEN + static_cast<int>(body_length));
      }
    }
  }
  // The 28-bit length field cannot carry more, and its all-ones value marks a failed response:
  // such a packet would reach the peer cut or as a failure.
  if (body_length >= QDP_FAILED_LENGTH) return QEL_ERR_LENGTH_EXCEEDED;
  qdp_head head;
  head.kind = 'Q';
  head.flags = static_cast<uint8_t>(choice);
  head.length = static_cast<int32_t>(body_length);
  head.msgmid = msgmid;
  head.msgseq = msgseq;
  int ret = qdp_pack(head, packet.rd_ptr_cow(), QDP_HEADLEN, static_cast<uint8_t>(rev));
  if (ret != qdp_headlen(rev)) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "qdp_headlen(rev) == ret");
    if (ret < 0) return ret;
  }
  return QDP_HEADLEN + static_cast<int>(body_length);
}

}  // namespace qdp
}  // namespace qel
