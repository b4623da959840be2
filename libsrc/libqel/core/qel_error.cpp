// Texts of the structured result codes; pure functions, any thread.
#include "qel/qel_error.h"

#include <string.h>

#include <iomanip>
#include <sstream>
#include <unordered_map>

namespace {

// Turns numeric codes into readable text by two separate routes. qel_error_desc looks up the
// library's own codes in one fixed table, which its first call builds, while qel_error_msg asks
// the C library for errno texts. Neither falls back on the other, so errno 2 given to
// qel_error_desc yields "Unknown error code (0x00000002)".
const std::unordered_map<unsigned, const char*>& error_table() {
  // Initialisation of a function-local static is thread-safe and the map is const afterwards, so
  // lookups need no lock. Keys must be unique: of two entries with the same key only one would be
  // kept, without any error.
  static const std::unordered_map<unsigned, const char*> table = {
      {0x00000000u, "Success"},
      {0x02000000u, "QDB operation succeeded"},
      {0x02000001u, "QDB multi-response succeeded"},
      {0x02100000u, "QVM success base"},
      {0x81000000u, "Reserved base for C runtime / mapped errno range"},
      {0x81010000u, "Generic QEL error"},
      {0x81010001u, "Memory allocation failed"},
      {0x81010002u, "Operation not supported"},
      {0x81010003u, "Buffer too short"},
      {0x81010004u, "Length exceeded"},
      {0x81010005u, "Data corrupted"},
      {0x81010006u, "Syntax error"},
      {0x81010007u, "Compression or decompression error"},
      {0x81010008u, "Operation timed out"},
      {0x81010009u, "Character conversion error"},
      {0x8101000Au, "Resource closed"},
      {0x8101000Bu, "Pending close"},
      {0x8101000Cu, "Previous pointer is null"},
      {0x8101000Du, "Overflow"},
      {0x8101000Eu, "Invalid argument or state"},
      {0x8101000Fu, "Duplicate entry"},
      {0x81010010u, "Not initialized"},
      {0x81010011u, "Bad procedure or protocol"},
      {0x81010012u, "Insufficient resources"},
      {0x81010013u, "Version mismatch"},
      {0x81010014u, "Read error"},
      {0x81010015u, "Write error"},
      {0x81010016u, "Not found"},
      {0x81010017u, "Limit exceeded"},
      {0x81020000u, "libuv error range base"},
      {0x82000000u, "Generic QDB error"},
      {0x82000001u, "Database connection error"},
      {0x82000002u, "Invalid SQL"},
      {0x82000003u, "Column overflow"},
      {0x82000004u, "Parameter bind error"},
      {0x82000005u, "Parameter count mismatch"},
      {0x82000006u, "File open error"},
      {0x82000007u, "File expansion error"},
      {0x82000008u, "Tag does not exist"},
      {0x82010000u, "SQLite error"},
      {0x82010001u, "SQLite backup conflict"},
      {0x82010002u, "SQLite backup failed"},
      {0x82020000u, "MySQL error"},
      {0x82030000u, "PostgreSQL error"},
      {0x82040000u, "Redis error"},
      {0x82100000u, "QVM error base"},
      {0x82100001u, "Invalid QVM operation"},
      {0x82100002u, "Invalid method"},
      {0x82100003u, "Invalid parameter"},
      {0x82100004u, "Disconnected"},
      {0x82100005u, "Connection in progress"},
      {0x83000000u, "QAP error base"},
      {0x83010000u, "VOLM subsystem error"},
      {0x83020000u, "QMPC subsystem error"},
  };
  return table;
}

}  // namespace

// Matches the whole code, with no fallback to a range base: 0x82010001 gives "SQLite backup
// conflict", but 0x82010009 gives the unknown text, not "SQLite error".
std::string qel_error_desc(int code) {
  const auto& table = error_table();
  // Failure codes have the top bit set and arrive as negative ints; the cast restores the table's
  // key, so -2130640895 finds 0x81010001.
  auto it = table.find(static_cast<unsigned>(code));
  if (it != table.end()) return it->second;
  std::ostringstream os;
  // setw holds for the next output only, so it must stay after the "(0x" text and before the
  // number.
  os << "Unknown error code (0x" << std::hex << std::uppercase << std::setw(8) << std::setfill('0')
     << static_cast<unsigned>(code) << ")";
  return os.str();
}

std::string qel_error_msg(int errnum) {
  char buf[256];
  // Should the call leave buf untouched and return it, the empty string leads to the fallback text
  // below.
  buf[0] = 0;
  // GNU strerror_r may return a static text instead of filling buf.
  const char* text = strerror_r(errnum, buf, sizeof(buf));
  if (!text || !*text) return "Unknown error";
  // The text may lie in buf, so it is copied into the returned string before buf goes away.
  return text;
}
