// kvt_stream: scrambled, checksummed frames with a 4-byte head. The tables and constants below
// are the protocol's: both ends must use the same ones. Reactor thread of the transport only; no
// locks.
#include "qel/kvt_stream.h"

#include <string.h>

#include <vector>

#include "qel/qel_guid.h"
#include "qel/qel_log.h"
#include "qel/qel_mbpool.h"
#include "qel/qel_time.h"

static const char kFile[] = "libsrc/libqel/exp/kvt_stream";

// A permutation of the byte values.
static const uint8_t g_SendByteMap[256] = {
    0xBA, 0xF9, 0x8E, 0x9F, 0xAA, 0x14, 0x2F, 0x01, 0xDC, 0x94, 0xD7, 0x46,
    0xFC, 0x80, 0xAE, 0x00, 0xFB, 0x3A, 0x1E, 0xA0, 0x0F, 0x11, 0xAF, 0x77,
    0x41, 0xCA, 0x0B, 0xF8, 0x61, 0x8A, 0xF0, 0x57, 0x24, 0xE2, 0xB4, 0xE7,
    0xC8, 0x0D, 0xA4, 0x70, 0x05, 0xCE, 0x78, 0x6D, 0x3F, 0x39, 0x9E, 0x56,
    0x5D, 0xD1, 0x6C, 0x6F, 0xF4, 0xD6, 0x32, 0xA9, 0x63, 0xEB, 0xB9, 0x40,
    0xFD, 0xB2, 0x68, 0x8F, 0xBB, 0xA5, 0x74, 0xE9, 0xE0, 0x6A, 0xD3, 0x5A,
    0x65, 0x81, 0x83, 0x4F, 0x27, 0xBC, 0xE1, 0xB5, 0x93, 0x5F, 0xBD, 0x7B,
    0xFA, 0x17, 0x31, 0xAD, 0x06, 0x1C, 0x60, 0x2B, 0x69, 0xC3, 0xFF, 0x79,
    0x36, 0x6B, 0x7E, 0x20, 0x3C, 0xF6, 0xDE, 0xDB, 0x07, 0x9A, 0x2A, 0xA7,
    0xC7, 0x6E, 0x19, 0x71, 0xB0, 0x1D, 0x9B, 0x38, 0xA1, 0xBF, 0xAC, 0x88,
    0xCB, 0x18, 0x02, 0xD4, 0xBE, 0xF2, 0xC9, 0xF7, 0x86, 0xB1, 0xA3, 0x85,
    0x1A, 0x67, 0x21, 0x4B, 0xDF, 0x35, 0xD9, 0x30, 0xA2, 0x96, 0x0A, 0xEA,
    0xEF, 0x5C, 0x1B, 0xCF, 0x8B, 0x2E, 0x42, 0x34, 0x62, 0x53, 0x7F, 0x5E,
    0x22, 0x09, 0x72, 0x91, 0xE5, 0x99, 0x03, 0xD8, 0x2C, 0x26, 0xAB, 0x49,
    0x15, 0x37, 0x95, 0xCC, 0x98, 0x3D, 0x4E, 0x55, 0x2D, 0x10, 0x23, 0x92,
    0xC0, 0x0C, 0xED, 0x4D, 0x82, 0x3E, 0x66, 0xC5, 0x48, 0x58, 0xC6, 0xE6,
    0xB3, 0x12, 0x47, 0xD2, 0xFE, 0x7A, 0x08, 0x04, 0x9C, 0xC2, 0x7C, 0xB6,
    0xCD, 0x5B, 0x52, 0xD5, 0x7D, 0xF5, 0x97, 0xEC, 0x33, 0xB7, 0xA8, 0x90,
    0x29, 0x9D, 0xF3, 0xA6, 0x73, 0x50, 0x44, 0x51, 0x4C, 0x1F, 0xB8, 0xDA,
    0xDD, 0xC1, 0x3B, 0xC4, 0x16, 0x8C, 0x43, 0x13, 0x89, 0x0E, 0x84, 0xF1,
    0x45, 0xE8, 0xE4, 0x87, 0x59, 0x64, 0x75, 0xD0, 0xE3, 0x25, 0x76, 0x4A,
    0x8D, 0x54, 0x28, 0xEE,
};

// The inverse of g_SendByteMap.
static const uint8_t g_RecvByteMap[256] = {
    0x0F, 0x07, 0x7A, 0xA2, 0xC7, 0x28, 0x58, 0x68, 0xC6, 0x9D, 0x8E, 0x1A,
    0xB5, 0x25, 0xED, 0x14, 0xB1, 0x15, 0xC1, 0xEB, 0x05, 0xA8, 0xE8, 0x55,
    0x79, 0x6E, 0x84, 0x92, 0x59, 0x71, 0x12, 0xE1, 0x63, 0x86, 0x9C, 0xB2,
    0x20, 0xF9, 0xA5, 0x4C, 0xFE, 0xD8, 0x6A, 0x5B, 0xA4, 0xB0, 0x95, 0x06,
    0x8B, 0x56, 0x36, 0xD4, 0x97, 0x89, 0x60, 0xA9, 0x73, 0x2D, 0x11, 0xE6,
    0x64, 0xAD, 0xB9, 0x2C, 0x3B, 0x18, 0x96, 0xEA, 0xDE, 0xF0, 0x0B, 0xC2,
    0xBC, 0xA7, 0xFB, 0x87, 0xE0, 0xB7, 0xAE, 0x4B, 0xDD, 0xDF, 0xCE, 0x99,
    0xFD, 0xAF, 0x2F, 0x1F, 0xBD, 0xF4, 0x47, 0xCD, 0x91, 0x30, 0x9B, 0x51,
    0x5A, 0x1C, 0x98, 0x38, 0xF5, 0x48, 0xBA, 0x85, 0x3E, 0x5C, 0x45, 0x61,
    0x32, 0x2B, 0x6D, 0x33, 0x27, 0x6F, 0x9E, 0xDC, 0x42, 0xF6, 0xFA, 0x17,
    0x2A, 0x5F, 0xC5, 0x53, 0xCA, 0xD0, 0x62, 0x9A, 0x0D, 0x49, 0xB8, 0x4A,
    0xEE, 0x83, 0x80, 0xF3, 0x77, 0xEC, 0x1D, 0x94, 0xE9, 0xFC, 0x02, 0x3F,
    0xD7, 0x9F, 0xB3, 0x50, 0x09, 0xAA, 0x8D, 0xD2, 0xAC, 0xA1, 0x69, 0x72,
    0xC8, 0xD9, 0x2E, 0x03, 0x13, 0x74, 0x8C, 0x82, 0x26, 0x41, 0xDB, 0x6B,
    0xD6, 0x37, 0x04, 0xA6, 0x76, 0x57, 0x0E, 0x16, 0x70, 0x81, 0x3D, 0xC0,
    0x22, 0x4F, 0xCB, 0xD5, 0xE2, 0x3A, 0x00, 0x40, 0x4D, 0x52, 0x7C, 0x75,
    0xB4, 0xE5, 0xC9, 0x5D, 0xE7, 0xBB, 0xBE, 0x6C, 0x24, 0x7E, 0x19, 0x78,
    0xAB, 0xCC, 0x29, 0x93, 0xF7, 0x31, 0xC3, 0x46, 0x7B, 0xCF, 0x35, 0x0A,
    0xA3, 0x8A, 0xE3, 0x67, 0x08, 0xE4, 0x66, 0x88, 0x44, 0x4E, 0x21, 0xF8,
    0xF2, 0xA0, 0xBF, 0x23, 0xF1, 0x43, 0x8F, 0x39, 0xD3, 0xB6, 0xFF, 0x90,
    0x1E, 0xEF, 0x7D, 0xDA, 0x34, 0xD1, 0x65, 0x7F, 0x1B, 0x01, 0x54, 0x10,
    0x0C, 0x3C, 0xC4, 0x5E,
};

// Added to a substitution index after every byte; odd, so an index visits all 256 offsets.
static const uint8_t kIndexStep = 0x4D;
// SeedRandMap's multiplier and addend: x * multiplier + addend stays within 32 bits for every
// 16-bit x, so the result is always below the multiplier.
static const uint32_t kSeedMultiplier = 0xAB35;
static const uint32_t kSeedAddend = 0x3C6E;
// Both halves exceed kSeedMultiplier, so no half of a key is ever 0: a key of 0 can mean "not
// known yet".
static const uint32_t kKeyMask = 0xE1F0C3A5;

static uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

static void store_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

static uint16_t seed_rand_map(uint16_t x) {
  return static_cast<uint16_t>((static_cast<uint32_t>(x) * kSeedMultiplier + kSeedAddend) >> 16);
}

// The key that follows a word, computed from the word as it travels on the wire.
static uint32_t next_key(uint32_t wire_word) {
  return kKeyMask ^ ((static_cast<uint32_t>(seed_rand_map(static_cast<uint16_t>(wire_word >> 16))) << 16) |
                     seed_rand_map(static_cast<uint16_t>(wire_word)));
}

// A fresh key for a stream's first frame; never 0.
static uint32_t initial_key() {
  const qel::Guid32 guid(false);
  const std::vector<unsigned char>& g = guid.get_byte_array();
  uint32_t r = static_cast<uint32_t>(qel_tick() * qel_nowms());
  for (size_t i = 0; i + 4 <= g.size(); i += 4) r ^= load_le32(&g[i]);
  return kKeyMask ^ ((static_cast<uint32_t>(seed_rand_map(0)) << 16) | seed_rand_map(static_cast<uint16_t>(r)));
}

uint16_t kvt_stream::SeedRandMap(uint16_t x) { return seed_rand_map(x); }

kvt_stream::kvt_stream(const qel::SmartPtr<qel::Reactor>& reactor, unsigned)
    : reactor_(reactor),
      send_index_(0),
      recv_index_(0),
      send_key_(0),
      recv_key_(0),
      sent_frames_(0),
      sent_sum_(0) {}

kvt_stream::~kvt_stream() {}

// One byte through a substitution; the index advances. The loops keep the index in a local:
// stores through the byte pointer could alias a member and force a reload per byte.
static inline uint8_t map_send(uint8_t b, uint8_t& index) {
  const uint8_t out = g_SendByteMap[static_cast<uint8_t>(b + index)];
  index = static_cast<uint8_t>(index + kIndexStep);
  return out;
}

static inline uint8_t map_recv(uint8_t b, uint8_t& index) {
  const uint8_t out = static_cast<uint8_t>(g_RecvByteMap[b] - index);
  index = static_cast<uint8_t>(index + kIndexStep);
  return out;
}

uint8_t kvt_stream::MapSendByte(uint8_t b) { return map_send(b, send_index_); }

uint8_t kvt_stream::MapRecvByte(uint8_t b) { return map_recv(b, recv_index_); }

int kvt_stream::write(qel::RefBlock& data, OKT_ISTREAM_WRITEOPT) {
  const size_t n = data.length();
  // The close request must reach the transport as it is.
  if (n == 0) return IStream::write(data, ISTREAM_WRITEOPT_DEFAULT);
  if (data.prespace() < static_cast<size_t>(KVT_HEADLEN) || !prev_) {
    QLG_ASSERT_FAILED("write", kFile, __LINE__, "false");
    return -1;
  }
  const bool key_word = send_key_ == 0;
  const size_t total = KVT_HEADLEN + n + (key_word ? 4 : 0);
  // The key word goes after the first word; the length field cannot carry more.
  if (total > KVT_MAX_FRAME || (key_word && n < 4)) return -1;
  if (encrypt(data) < 0) return -1;
  data.rd_ptr(-KVT_HEADLEN);
  uint8_t* head = data.rd_ptr_cow();
  if (!head) return -1;
  head[0] = KVT_TAG;
  head[1] = static_cast<uint8_t>(0 - sent_sum_);
  head[2] = static_cast<uint8_t>(total);
  head[3] = static_cast<uint8_t>(total >> 8);
  return IStream::write(data, ISTREAM_WRITEOPT_DEFAULT);
}

int kvt_stream::encrypt(qel::RefBlock& data) {
  const size_t n = data.length();
  const bool key_word = send_key_ == 0;
  if (key_word && data.space() < 4) data.resize(data.capacity() + 8);
  uint8_t* p = data.rd_ptr_cow();
  if (!p || (key_word && data.space() < 4)) return -1;
  uint32_t key = send_key_;
  if (key_word) {
    key = initial_key();
    send_key_ = key;
    recv_key_ = key;  // the peer answers in the chain this key starts
  }
  const uint32_t initial = key;
  // One pass: each word is summed, substituted and chained while it is in registers.
  uint8_t index = send_index_;
  uint8_t sum = 0;
  const size_t whole = n / 4 * 4;
  for (size_t i = 0; i < whole; i += 4) {
    sum = static_cast<uint8_t>(sum + p[i] + p[i + 1] + p[i + 2] + p[i + 3]);
    const uint8_t b0 = map_send(p[i], index);
    const uint8_t b1 = map_send(p[i + 1], index);
    const uint8_t b2 = map_send(p[i + 2], index);
    const uint8_t b3 = map_send(p[i + 3], index);
    const uint32_t w = ((static_cast<uint32_t>(b0) | (static_cast<uint32_t>(b1) << 8) |
                         (static_cast<uint32_t>(b2) << 16) | (static_cast<uint32_t>(b3) << 24))) ^
                       key;
    store_le32(p + i, w);
    key = next_key(w);
  }
  if (whole < n) {
    // The last word is completed with zero bytes, which are scrambled by the key (not
    // substituted) but never sent.
    uint8_t last[4] = {0, 0, 0, 0};
    for (size_t i = whole; i < n; ++i) {
      sum = static_cast<uint8_t>(sum + p[i]);
      last[i - whole] = map_send(p[i], index);
    }
    const uint32_t w = load_le32(last) ^ key;
    store_le32(last, w);
    memcpy(p + whole, last, n - whole);
    key = next_key(w);
  }
  send_index_ = index;
  sent_sum_ = sum;
  if (key_word) {
    memmove(p + 8, p + 4, n - 4);
    store_le32(p + 4, initial);
    data.wr_ptr(4);
  }
  ++sent_frames_;
  send_key_ = key;
  return static_cast<int>(data.length());
}

void kvt_stream::on_read(qel::RefBlock& data, const qel::Any& info) {
  static qel::ObjectCounter on_read_counter("on_read");
  if (!data.empty()) {
    if (!dblock_.is_fullown()) QLG_ASSERT_FAILED("on_read", kFile, __LINE__, "dblock_ptr.is_fullown()");
    dblock_.merge(data);
  }
  // A loop rather than a call per frame: a read full of small frames must not deepen the stack.
  for (;;) {
    const size_t buffered = dblock_.length();
    if (buffered <= 3) return;
    const uint8_t* p = dblock_.rd_ptr();
    const size_t total = static_cast<size_t>(p[2]) | (static_cast<size_t>(p[3]) << 8);
    if (total < static_cast<size_t>(KVT_HEADLEN)) {
      // No frame is shorter than its head: the byte stream cannot be cut any more.
      dblock_ = qel::RefBlock();
      close();
      return;
    }
    const size_t head_room = dblock_.prespace();
    if (buffered == total) {
      proc_next(dblock_, info);
      // The frame is spent whatever the stream above did with it; storage it kept is left to it.
      if (dblock_.is_fullown() && dblock_.capacity() > head_room) {
        dblock_.reset(head_room);
      } else {
        dblock_ = qel::RefBlock();
      }
      return;
    }
    if (buffered < total) {
      if (dblock_.capacity() < head_room + total) dblock_.resize(head_room + total);
      return;
    }
    qel::RefBlock one = qel::BlockPool::acquire_dblock(head_room + total, on_read_counter);
    if (one.capacity() < head_room + total) {
      QLG_ASSERT_FAILED("on_read", kFile, __LINE__, "newblock != 0");
      return;
    }
    if (head_room) one.preserv(head_room);
    one.copy(p, total);
    dblock_.rd_ptr(static_cast<int>(total));
    if (dblock_.is_fullown()) dblock_.crunch(head_room);
    proc_next(one, info);
  }
}

int kvt_stream::proc_next(qel::RefBlock& frame, const qel::Any& info) {
  const uint8_t checksum = frame.rd_ptr()[1];
  frame.rd_ptr(KVT_HEADLEN);
  if (CrevasseBuffer(checksum, frame) < 0) return -1;
  if (next_) next_->on_read(frame, info);
  return 0;
}

int kvt_stream::CrevasseBuffer(uint8_t checksum, qel::RefBlock& data) {
  if (recv_key_ == 0) {
    if (data.length() <= 7) return -1;
    uint8_t* p = data.rd_ptr_cow();
    if (!p) return -1;
    recv_key_ = load_le32(p + 4);
    memcpy(p + 4, p, 4);
    data.rd_ptr(4);
    // A stream that answers keys its replies from the key it learned, sending none of its own.
    if (send_key_ == 0) send_key_ = recv_key_;
  }
  const size_t n = data.length();
  uint8_t* p = n ? data.rd_ptr_cow() : nullptr;
  if (n && !p) return -1;
  // One pass: each word is unchained, substituted back and summed while it is in registers.
  uint32_t key = recv_key_;
  uint8_t index = recv_index_;
  uint8_t sum = checksum;
  const size_t whole = n / 4 * 4;
  for (size_t i = 0; i < whole; i += 4) {
    const uint32_t w = load_le32(p + i);
    const uint32_t x = w ^ key;
    key = next_key(w);
    const uint8_t b0 = map_recv(static_cast<uint8_t>(x), index);
    const uint8_t b1 = map_recv(static_cast<uint8_t>(x >> 8), index);
    const uint8_t b2 = map_recv(static_cast<uint8_t>(x >> 16), index);
    const uint8_t b3 = map_recv(static_cast<uint8_t>(x >> 24), index);
    p[i] = b0;
    p[i + 1] = b1;
    p[i + 2] = b2;
    p[i + 3] = b3;
    sum = static_cast<uint8_t>(sum + b0 + b1 + b2 + b3);
  }
  if (whole < n) {
    // The bytes the sender did not send were zero fill scrambled with this key: rebuild them, so
    // that the key that follows comes out as the sender's.
    uint8_t last[4];
    store_le32(last, key);
    memcpy(last, p + whole, n - whole);
    const uint32_t w = load_le32(last);
    const uint32_t x = w ^ key;
    key = next_key(w);
    for (size_t i = whole; i < n; ++i) {
      p[i] = map_recv(static_cast<uint8_t>(x >> (8 * (i - whole))), index);
      sum = static_cast<uint8_t>(sum + p[i]);
    }
  }
  recv_key_ = key;
  recv_index_ = index;
  if (sum != 0) {
    QLG_ASSERT_FAILED("CrevasseBuffer", kFile, __LINE__, "false");
    return -2;
  }
  return static_cast<int>(n);
}
