// The remote log datagram, for senders and collector programs: constants, flag packing and the
// reader. Datagram: flag byte (version 7-6, level 5-3, compression 2-1, type 0), ext byte (name
// length n in bits 7-4), n bytes of application name, then the text up to the datagram's end;
// at most 1400 bytes in all. Pure functions; any thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace logcollector {

const size_t kHeaderSize = 2;
const uint8_t kMaxAppLen = 15;
const uint8_t kLevelCount = 8;
const uint8_t kVersionMask = 0xC0;
const uint8_t kLevelMask = 0x38;
const uint8_t kCompressMask = 0x06;
const uint8_t kTypeMask = 0x01;
const uint8_t kAppLenMask = 0xF0;
const uint8_t kCompressNone = 0;
const uint8_t kCompressZlib = 1;
const uint8_t kCompressBz2 = 2;
const uint8_t kTypeLog = 0;
const uint8_t kTypeCommand = 1;
const uint8_t kProtocolVersion = 1;

// What the reader found in one datagram; the pointers point into the caller's buffer.
struct ParsedPacket {
  uint8_t version;
  uint8_t level;
  uint8_t compression;
  uint8_t type;
  const uint8_t* app_name;  // null when the name is empty
  uint8_t app_name_len;
  const uint8_t* text;      // null when the text is empty
  uint32_t text_len;
};

inline uint8_t makeFlag(uint8_t version, uint8_t level, uint8_t compression, uint8_t type) {
  return static_cast<uint8_t>((version << 6) | ((level << 3) & kLevelMask) | ((compression << 1) & kCompressMask) |
                              (type & kTypeMask));
}
inline uint8_t makeExt(uint8_t app_len) { return static_cast<uint8_t>(app_len << 4); }
inline uint8_t getVersion(uint8_t flag) { return static_cast<uint8_t>(flag >> 6); }
inline uint8_t getLevel(uint8_t flag) { return static_cast<uint8_t>((flag >> 3) & 7); }
inline uint8_t getCompress(uint8_t flag) { return static_cast<uint8_t>((flag >> 1) & 3); }
inline uint8_t getType(uint8_t flag) { return static_cast<uint8_t>(flag & 1); }
inline uint8_t getAppLen(uint8_t ext) { return static_cast<uint8_t>(ext >> 4); }

// The application name to send: at most 15 bytes, cut at a character boundary; invalid bytes
// and characters unsafe in file names become "_". A null name counts as empty.
std::string sanitizeAppName(const char* name);

// 0 when data holds an acceptable log datagram (packet filled); 1 too short, 2 other version,
// 3 compressed, 4 command.
int parseLogPacket(const uint8_t* data, size_t length, ParsedPacket* packet);

}  // namespace logcollector
