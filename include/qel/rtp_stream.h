// rtp_stream: a framing filter whose frames are '~' '~', a 16-bit big-endian payload length and
// the payload. Reading passes each payload (head removed) up once, in order; writing puts the
// head in front of the caller's payload, in the block's own head room.
// Every call runs on the reactor thread of the transport below; nothing is locked.
#pragma once

#include "qel/qel_handler.h"

class rtp_stream : public qel::IStream {
 public:
  static const int RTP_STREAM_HEADLEN = 4;
  static const size_t RTP_STREAM_MAX_PAYLOAD = 65535;

  rtp_stream();
  virtual ~rtp_stream();

  // Only byte 0 of a head is examined: it must be '~'. A head that does not start with it logs
  // "<peer address:port> 0x<byte 0><byte 1> invalid head" at level 5 and drops everything
  // buffered. Payloads go up with a qel::Any holding the integer 0 as info.
  void on_read(qel::RefBlock& data, const qel::Any& info) override;
  // A block that starts with '~' counts as framed and passes down unchanged, as does an empty
  // one (the close request). Otherwise the head goes into the block's head room (the read
  // position moves back by 4) and the block is passed down with opt. Results: those of the
  // node below; 0 with nothing written when the block has fewer than 4 bytes of head room
  // (a logged check); -1 for a payload above RTP_STREAM_MAX_PAYLOAD bytes, whose length the
  // 16-bit field cannot carry.
  int write(qel::RefBlock& data, OKT_ISTREAM_WRITEOPT opt) override;

 private:
  qel::RefBlock dblock_;  // bytes of frames not yet complete
};
