// kvt_stream: a framing filter that scrambles and checksums each message. On the way down every
// message gets a byte substitution and a self-synchronising 32-bit key chain over whole
// little-endian words, and a 4-byte head: 0x66, the checksum (two's complement of the plain
// bytes' sum mod 256) and the total frame length T (16-bit little-endian, head included). On the
// way up frames are cut by T, unscrambled, checked and passed up as the plain message.
//
// NOT SECURITY: kvt is obfuscation. Its tables and constants are fixed in the library and the
// initial key carries about 16 bits of chance; anyone who sees the bytes can read and change the
// messages. It gives no confidentiality and no integrity against an attacker (the checksum
// catches accidents only). Carry it inside TLS where either matters.
//
// Keys: the stream that sends first draws an initial key, sends it in its first frame (a 4-byte
// word after the first 4 body bytes) and starts its receive chain from it. A stream that receives
// first learns that key from the peer's first frame and starts both its receive chain and its
// send chain from it, so it never sends a key word. Exactly one side must speak first. Both
// substitution indices and both key chains run across frames: frames are processed in order.
//
// Every call runs on the reactor thread of the transport below; nothing is locked.
#pragma once

#include <stdint.h>

#include "qel/qel_handler.h"

class kvt_stream : public qel::IStream {
 public:
  static const int KVT_HEADLEN = 4;
  static const uint8_t KVT_TAG = 0x66;
  static const size_t KVT_MAX_FRAME = 65535;  // head, message and any key word

  // The reactor is kept for the life of the stream, as a layer keeps it (a qel::LoopRef); the
  // unsigned argument is not used.
  kvt_stream(const qel::SmartPtr<qel::Reactor>& reactor, unsigned unused);
  virtual ~kvt_stream();

  // Scrambles the block in place (its storage may be replaced when shared or when the key word
  // needs room), puts the head into its head room and writes it down with option 0; the result
  // is the node below's. An empty block (the close request) passes down unframed. -1 with
  // nothing sent: fewer than 4 bytes of head room or no node below (a logged check), a frame
  // that would exceed KVT_MAX_FRAME, or a message under 4 bytes in a frame that must carry the
  // key word.
  int write(qel::RefBlock& data, OKT_ISTREAM_WRITEOPT opt) override;
  // Cuts frames by their length field and passes each plain message up with the info from
  // below. A frame whose checksum fails, or a first frame too short for its key word, is dropped
  // and the stream stays open. A length field below 4 cannot frame anything: the stream closes.
  void on_read(qel::RefBlock& data, const qel::Any& info) override;

 protected:
  // Scrambles the message in place and, on a frame that must carry it, inserts the initial key
  // word; keeps the plain bytes' sum for the head. The block's new length, or -1 when the
  // storage could not be had.
  int encrypt(qel::RefBlock& data);
  uint8_t MapSendByte(uint8_t b);
  // One whole frame, head included: unscrambles it and passes it up. 0, or negative when the
  // frame was dropped.
  int proc_next(qel::RefBlock& frame, const qel::Any& info);
  // Unscrambles the message in place (dropping a key word first when the receive key is not yet
  // known). Its length; -1 for a first frame without room for the key word; -2 when the
  // checksum fails.
  int CrevasseBuffer(uint8_t checksum, qel::RefBlock& data);
  uint8_t MapRecvByte(uint8_t b);
  // The upper 16 bits of x * multiplier + addend in 32 bits. Always below the multiplier.
  static uint16_t SeedRandMap(uint16_t x);

 private:
  qel::LoopRef reactor_;
  qel::RefBlock dblock_;  // received bytes not yet consumed
  uint8_t send_index_;    // substitution offset of the next byte sent
  uint8_t recv_index_;    // substitution offset of the next byte received
  uint32_t send_key_;     // running send key; 0 until chosen (first send) or learned (first receive)
  uint32_t recv_key_;     // running receive key; 0 until known
  uint32_t sent_frames_;
  uint8_t sent_sum_;      // byte sum of the plain message encrypt scrambled last
};
