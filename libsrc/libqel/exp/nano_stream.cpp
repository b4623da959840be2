// qel_nano and omka_stream: framing filters that cut arriving bytes by a length prefix and pass
// complete frames up. Reactor thread of the transport only; no locks.
#include "qel/nano_stream.h"

#include <string.h>

#include "qel/qdp_schema.h"
#include "qel/qel_log.h"
#include "qel/qel_mbpool.h"

static const char kFile[] = "libsrc/libqel/exp/nano_stream";

static qel::ObjectCounter qel_nano_object_counter("qel_nano");

// ---------------------------------------------------------------------------------------------
// qel_nano

qel_nano::qel_nano() : counter_(qel_nano_object_counter) {}

qel_nano::~qel_nano() {}

void qel_nano::on_read(qel::RefBlock& data, const qel::Any& info) {
  static qel::ObjectCounter on_read_counter("on_read");
  if (!data.empty()) {
    if (!dblock_.is_fullown()) {
      QLG_ASSERT_FAILED("on_read", kFile, __LINE__, "dblock_.is_fullown()");
    } else {
      dblock_.crunch(0);
    }
    dblock_.merge(data);
  }
  // A loop rather than a call per frame: a read full of small frames must not deepen the stack.
  for (;;) {
    const size_t buffered = dblock_.length();
    if (buffered < static_cast<size_t>(NANO_HEADER_LEN)) return;
    const uint8_t* p = dblock_.rd_ptr();
    const size_t frame = NANO_HEADER_LEN + ((static_cast<size_t>(p[1]) << 16) | (static_cast<size_t>(p[2]) << 8) | p[3]);
    if (buffered < frame) {
      // Grow once to the announced size instead of once per arriving piece.
      if (dblock_.capacity() < dblock_.prespace() + frame) dblock_.resize(dblock_.prespace() + frame);
      return;
    }
    if (buffered == frame) {
      qel::RefBlock whole(std::move(dblock_));
      IStream::on_read(whole, info);
      return;
    }
    qel::RefBlock one = qel::BlockPool::acquire_dblock(frame, on_read_counter);
    if (one.capacity() < frame) {
      QLG_ASSERT_FAILED("on_read", kFile, __LINE__, "newblock != 0");
      return;
    }
    one.copy(p, frame);
    dblock_.rd_ptr(static_cast<int>(frame));
    IStream::on_read(one, info);
  }
}

// ---------------------------------------------------------------------------------------------
// omka_stream

omka_stream::omka_stream(const qel::SmartPtr<qel::Reactor>& reactor, unsigned) : reactor_(reactor) {}

omka_stream::~omka_stream() {}

void omka_stream::on_read(qel::RefBlock& data, const qel::Any& info) {
  if (!data.empty()) {
    // What the stream above left waits at the front; without this the buffer would only ever
    // grow on a stream that is never drained empty.
    if (dblock_.is_fullown() && dblock_.space() < data.length()) dblock_.crunch(0);
    dblock_.merge(data);
  }
  const size_t buffered = dblock_.length();
  if (buffered < 4) return;
  uint32_t total = 0;
  qel::qdp::unpack_builtin(&total, dblock_.rd_ptr(), static_cast<int>(qel_min<size_t>(buffered, 4)));
  if (total > OMKA_MAX_FRAME) {
    close();
    return;
  }
  const size_t need = dblock_.prespace() + total;
  if (dblock_.capacity() < need) {
    dblock_.resize(need);
    return;
  }
  if (buffered >= total && next_) next_->on_read(dblock_, info);
}
