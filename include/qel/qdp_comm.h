// The qdp_comm records for linked programs (user and profile data, properties, name and value
// lists, notifications) with their qds codecs (namespace qel::qdp). The same rules as the
// qdp_base records: value types, members in declaration order are their mask bits, a new record
// all 0 and empty. Members with a limit are vectors of strings whose element count may not
// exceed it: packing checks every limited member in order before anything is written, decoding
// right after the vector was read; a breach logs "member <name> size %d > <limit>" at level 1
// and gives 0x81010006. Pure functions: any thread, at once.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "qel/qdp_base.h"

namespace qdp_comm {

struct simpinfo_t {
  uint32_t dword0 = 0;
  uint32_t dword1 = 0;
  uint32_t dword2 = 0;
  int16_t word0 = 0;
  int16_t word1 = 0;
  int16_t word2 = 0;
  uint8_t byte0 = 0;
  uint8_t byte1 = 0;
  uint32_t dword3 = 0;
  std::vector<std::string> nick;    // at most 64
  std::vector<std::string> siteid;  // at most 4
  static const simpinfo_t _empty;
  bool operator==(const simpinfo_t& o) const {
    return dword0 == o.dword0 && dword1 == o.dword1 && dword2 == o.dword2 && word0 == o.word0 &&
           word1 == o.word1 && word2 == o.word2 && byte0 == o.byte0 && byte1 == o.byte1 && dword3 == o.dword3 &&
           nick == o.nick && siteid == o.siteid;
  }
  bool operator!=(const simpinfo_t& o) const { return !(*this == o); }
};

struct userextra_t {
  std::vector<std::string> str0;  // at most 254
  std::vector<std::string> str1;  // at most 254
  int16_t word0 = 0;
  int64_t long0 = 0;
  std::vector<std::string> image;   // at most 254
  std::vector<std::string> ipaddr;  // at most 64
  static const userextra_t _empty;
  bool operator==(const userextra_t& o) const {
    return str0 == o.str0 && str1 == o.str1 && word0 == o.word0 && long0 == o.long0 && image == o.image &&
           ipaddr == o.ipaddr;
  }
  bool operator!=(const userextra_t& o) const { return !(*this == o); }
};

struct user_t {
  simpinfo_t simpinfo;
  userextra_t userextra;
  static const user_t _empty;
};

struct prop_t {
  uint32_t dword0 = 0;
  std::vector<std::string> propname;  // at most 64
  uint32_t dword1 = 0;
  uint32_t dword2 = 0;
  uint32_t dword3 = 0;
  uint64_t ulong0 = 0;
  static const prop_t _empty;
};

struct nameval_t {
  std::vector<std::string> names;
  std::vector<std::string> values;
  static const nameval_t _empty;
};

struct ua_basic_t {
  uint32_t dword0 = 0;
  uint32_t dword1 = 0;
  uint32_t dword2 = 0;
  int16_t word0 = 0;
  int16_t word1 = 0;
  int16_t word2 = 0;
  uint8_t byte0 = 0;
  uint8_t byte1 = 0;
  uint8_t byte2 = 0;
  uint8_t byte3 = 0;
  uint8_t byte4 = 0;
  uint8_t byte5 = 0;
  int64_t long0 = 0;
  int64_t long1 = 0;
  std::vector<std::string> userid;   // at most 64
  std::vector<std::string> sid;      // at most 32
  std::vector<std::string> nick;     // at most 64
  std::vector<std::string> image;    // at most 254
  std::vector<std::string> cell;     // at most 32
  std::vector<std::string> sign;     // at most 254
  std::vector<std::string> memo;     // at most 254
  std::vector<std::string> randstr;  // at most 254
  static const ua_basic_t _empty;
};

struct notify_t {
  std::vector<std::string> cmd;  // at most 255
  int64_t long0 = 0;
  std::vector<qdp_base::nspair_t> items;
  static const notify_t _empty;
};

}  // namespace qdp_comm

namespace qel {
namespace qdp {

QDP_RECORD_CODECS(qdp_comm::simpinfo_t)
QDP_RECORD_CODECS(qdp_comm::userextra_t)
QDP_RECORD_CODECS(qdp_comm::user_t)
QDP_RECORD_CODECS(qdp_comm::prop_t)
QDP_RECORD_CODECS(qdp_comm::nameval_t)
QDP_RECORD_CODECS(qdp_comm::ua_basic_t)
QDP_RECORD_CODECS(qdp_comm::notify_t)

}  // namespace qdp
}  // namespace qel
