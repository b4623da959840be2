// Two length-prefixed framing filters that only cut what arrives: qel_nano (a 1-byte kind and a
// 24-bit big-endian payload length in front of every payload) and omka_stream (a 32-bit
// big-endian total length, its own 4 bytes included, in front of every frame). Writes pass down
// unchanged: the writer frames its own messages. Each sits above a transport, buffers what
// arrives in dblock_ and offers complete frames to the stream above.
// Every call runs on the reactor thread of the transport below; nothing is locked.
#pragma once

#include <stdint.h>

#include "qel/qel_counter.h"
#include "qel/qel_handler.h"

// Frame: byte 0 kind (not interpreted), bytes 1-3 payload length L (big-endian), L payload bytes.
// Each complete frame, head included, is passed up exactly once and in order, with the info the
// transport gave. Any L up to 16777215 is waited for.
class qel_nano : public qel::IStream {
 public:
  static const int NANO_HEADER_LEN = 4;

  qel_nano();
  virtual ~qel_nano();

  // One whole frame buffered: the buffer's own storage goes up (no copy) and dblock_ is left
  // empty. Several: each but the last is copied into a block of exactly its size.
  void on_read(qel::RefBlock& data, const qel::Any& info) override;

 private:
  qel::ObjectCounterProxy counter_;  // "qel_nano": one per live instance
  qel::RefBlock dblock_;             // bytes of frames not yet complete
};

// Frame: bytes 0-3 the total length T (big-endian, these 4 bytes included), then T - 4 bytes.
// T above OMKA_MAX_FRAME closes the stream. Once T bytes are buffered the buffer itself is offered
// to the stream above, which consumes what it handles by advancing the block's read position;
// what it leaves is offered again, with the bytes that arrive next, at the next read.
class omka_stream : public qel::IStream {
 public:
  static const uint32_t OMKA_MAX_FRAME = 0x4000000;

  // The reactor is kept for the life of the stream, as a layer keeps it (a qel::LoopRef); the
  // unsigned argument is not used.
  omka_stream(const qel::SmartPtr<qel::Reactor>& reactor, unsigned unused);
  virtual ~omka_stream();

  void on_read(qel::RefBlock& data, const qel::Any& info) override;

 private:
  qel::LoopRef reactor_;
  qel::RefBlock dblock_;  // offered to the stream above; it advances the read position
};
