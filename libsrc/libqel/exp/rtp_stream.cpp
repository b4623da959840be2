// rtp_stream: '~' '~' and a 16-bit big-endian length in front of each payload. Reactor thread of
// the transport only; no locks.
#include "qel/rtp_stream.h"

#include "qel/qel_addr.h"
#include "qel/qel_log.h"
#include "qel/qel_mbpool.h"

static const char kFile[] = "libsrc/libqel/exp/rtp_stream";
static const uint8_t kMarker = '~';

rtp_stream::rtp_stream() {}

rtp_stream::~rtp_stream() {}

void rtp_stream::on_read(qel::RefBlock& data, const qel::Any& /*info: payloads go up with 0*/) {
  static qel::ObjectCounter on_read_counter("on_read");
  if (!data.empty()) {
    if (!dblock_.is_fullown()) QLG_ASSERT_FAILED("on_read", kFile, __LINE__, "dblock_ptr.is_fullown()");
    dblock_.merge(data);
  }
  const qel::Any payload_info(0);
  // A loop rather than a call per frame: a read full of small frames must not deepen the stack.
  for (;;) {
    const size_t buffered = dblock_.length();
    if (buffered <= 3) return;
    const uint8_t* p = dblock_.rd_ptr();
    if (p[0] != kMarker) {
      QLG_ASSERT_FAILED("on_read", kFile, __LINE__, "false");
      char addr[64] = {0};
      qel_inet_ntoa(addr, sizeof addr, &get_remote_addr(), true);
      QLG_LOG(5, kFile, __LINE__, "%s 0x%x%x invalid head", addr, p[0], p[1]);
      if (dblock_.is_fullown()) {
        dblock_.reset(0);
      } else {
        dblock_ = qel::RefBlock();
      }
      return;
    }
    const size_t frame = RTP_STREAM_HEADLEN + ((static_cast<size_t>(p[2]) << 8) | p[3]);
    if (buffered < frame) {
      // Grow once to the announced size instead of once per arriving piece.
      if (dblock_.capacity() < dblock_.prespace() + frame) dblock_.resize(dblock_.prespace() + frame);
      return;
    }
    if (buffered == frame) {
      dblock_.rd_ptr(RTP_STREAM_HEADLEN);
      if (next_) next_->on_read(dblock_, payload_info);
      // A block the stream above kept is left to it: the next bytes go to fresh storage.
      if (dblock_.is_fullown()) {
        dblock_.reset(0);
      } else {
        dblock_ = qel::RefBlock();
      }
      return;
    }
    qel::RefBlock one = qel::BlockPool::acquire_dblock(frame, on_read_counter);
    if (one.capacity() < frame) {
      QLG_ASSERT_FAILED("on_read", kFile, __LINE__, "newblock != 0");
      return;
    }
    one.copy(p, frame);
    one.rd_ptr(RTP_STREAM_HEADLEN);
    if (next_) next_->on_read(one, payload_info);
    dblock_.rd_ptr(static_cast<int>(frame));
    if (dblock_.is_fullown()) dblock_.crunch(0);
  }
}

int rtp_stream::write(qel::RefBlock& data, OKT_ISTREAM_WRITEOPT opt) {
  const size_t n = data.length();
  if (n == 0 || data.rd_ptr()[0] == kMarker) return IStream::write(data, opt);
  if (n > RTP_STREAM_MAX_PAYLOAD) return -1;
  if (data.prespace() < static_cast<size_t>(RTP_STREAM_HEADLEN)) {
    QLG_ASSERT_FAILED("write", kFile, __LINE__, "false");
    return 0;
  }
  data.rd_ptr(-RTP_STREAM_HEADLEN);
  uint8_t* head = data.rd_ptr_cow();
  if (!head) {
    data.rd_ptr(RTP_STREAM_HEADLEN);
    return -1;
  }
  head[0] = kMarker;
  head[1] = kMarker;
  head[2] = static_cast<uint8_t>(n >> 8);
  head[3] = static_cast<uint8_t>(n);
  return IStream::write(data, opt);
}
