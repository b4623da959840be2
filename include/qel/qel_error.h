// Structured result codes and their texts. A code is bit 31 (failure), the module in bits
// 30-24, a sub-range in bits 23-16 and the code in bits 15-0. Pure functions; any thread.
#pragma once

#include <string>

enum OKT_QEL_ERROR : int {
  QEL_OK = 0,
  QEL_ERR_BASE = static_cast<int>(0x81010000u),
  QEL_ERR_NOMEM = static_cast<int>(0x81010001u),
  QEL_ERR_NOTSUPPORTED = static_cast<int>(0x81010002u),
  QEL_ERR_BUFFER_SHORT = static_cast<int>(0x81010003u),
  QEL_ERR_LENGTH_EXCEEDED = static_cast<int>(0x81010004u),
  QEL_ERR_CORRUPTED = static_cast<int>(0x81010005u),
  QEL_ERR_SYNTAX = static_cast<int>(0x81010006u),
  QEL_ERR_COMPRESS = static_cast<int>(0x81010007u),
  QEL_ERR_TIMEOUT = static_cast<int>(0x81010008u),
  QEL_ERR_CHARSET = static_cast<int>(0x81010009u),
  QEL_ERR_CLOSED = static_cast<int>(0x8101000Au),
  QEL_ERR_PENDING_CLOSE = static_cast<int>(0x8101000Bu),
  QEL_ERR_PREV_NULL = static_cast<int>(0x8101000Cu),
  QEL_ERR_OVERFLOW = static_cast<int>(0x8101000Du),
  QEL_ERR_INVALID = static_cast<int>(0x8101000Eu),
  QEL_ERR_DUPLICATE = static_cast<int>(0x8101000Fu),
  QEL_ERR_NOT_INITIALIZED = static_cast<int>(0x81010010u),
  QEL_ERR_BAD_PROTOCOL = static_cast<int>(0x81010011u),
  QEL_ERR_NO_RESOURCES = static_cast<int>(0x81010012u),
  QEL_ERR_VERSION = static_cast<int>(0x81010013u),
  QEL_ERR_READ = static_cast<int>(0x81010014u),
  QEL_ERR_WRITE = static_cast<int>(0x81010015u),
  QEL_ERR_NOT_FOUND = static_cast<int>(0x81010016u),
  QEL_ERR_LIMIT = static_cast<int>(0x81010017u),
  QEL_ERR_UV_BASE = static_cast<int>(0x81020000u),
};

// A libuv failure e (negative) as a framework code.
inline int qel_uv_error(int e) { return static_cast<int>(0x81020000u + static_cast<unsigned>(e)); }

// The table's text of code, or "Unknown error code (0xXXXXXXXX)".
std::string qel_error_desc(int code);
// The C library's message for an error number; "Unknown error" when none can be had.
std::string qel_error_msg(int errnum);
