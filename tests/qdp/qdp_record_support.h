// Helpers of the record codec tests: hex bytes, packing a record to bytes with the measure and
// room checks every codec must pass, and the log level guard. Include the records' header first.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "qel/qds_schema.h"
#include "qel/qel_log.h"

namespace qdp_test {

using Bytes = std::vector<uint8_t>;

inline Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string to_hex(const uint8_t* p, size_t n) {
  std::string s;
  char buf[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(buf, sizeof(buf), "%02x", p[i]);
    s += buf;
  }
  return s;
}

// The record packed tagged, after checking that measuring gives the same size and that one
// byte less room is refused.
template <class T>
std::string pack_hex(const T& record) {
  int need = qel::qdp::qds_pack(nullptr, 0, record, nullptr, true);
  if (need < 0) return "error " + std::to_string(need);
  Bytes out(static_cast<size_t>(need) + 1, 0xEE);
  int ret = qel::qdp::qds_pack(out.data(), need, record, nullptr, true);
  EXPECT_EQ(need, ret);
  EXPECT_EQ(0xEE, out[static_cast<size_t>(need)]) << "wrote past the measured size";
  if (need > 0) {
    Bytes small(static_cast<size_t>(need));
    EXPECT_EQ(static_cast<int>(0x81010003u), qel::qdp::qds_pack(small.data(), need - 1, record, nullptr, true));
  }
  return to_hex(out.data(), static_cast<size_t>(need));
}

// Decodes hex into record; the result of qds_unpack.
template <class T>
int unpack_hex(T& record, const std::string& hex) {
  Bytes in = from_hex(hex);
  return qel::qdp::qds_unpack(record, in.data(), static_cast<int>(in.size()), nullptr, true);
}

// Packs record to the expected bytes, decodes them into a fresh record and packs that again.
template <class T>
void check_record(const T& record, const std::string& hex) {
  EXPECT_EQ(hex, pack_hex(record));
  T back;
  EXPECT_EQ(static_cast<int>(hex.size() / 2), unpack_hex(back, hex));
  EXPECT_EQ(hex, pack_hex(back)) << "round trip";
}

class LogLevel {
 public:
  explicit LogLevel(unsigned level) : saved_(qlg_getlevel()) { qlg_setlevel(static_cast<_qlg_level>(level)); }
  ~LogLevel() { qlg_setlevel(saved_); }

 private:
  _qlg_level saved_;
};

// Whether some captured line was logged under the function name with exactly this text.
inline bool has_line(const std::vector<std::string>& lines, const std::string& func, const std::string& text) {
  const std::string tail = "{" + func + "}\t" + text;
  for (const std::string& l : lines) {
    if (l.find(tail) != std::string::npos) return true;
  }
  return false;
}

}  // namespace qdp_test
