// Database connection strings through qdb_connstr_parser. Property: the parts it gives put back
// together with their separators are the string again ("user:password@host:port", "host:port"
// or "host", and the database name behind the first "/"); the one refused form is refused; parts
// the form does not hold keep their values.
#include <string>

#include "fuzz_target.h"
#include "qel/qdb_rdb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo_fuzz::quietLogs();
  const std::string s = vexo_fuzz::text(data, size);
  const std::string unset = "\x01unset";
  std::string user = unset, password = unset, host = unset, port = unset, dbname = unset;
  const int r = qel::qdb::qdb_connstr_parser(s, user, password, host, port, dbname);
  VEXO_FUZZ_CHECK(r == 0 || r == -1);

  const size_t slash = s.find('/');
  // The part in front of the database name; what the forms below are told apart by.
  const std::string head = slash == std::string::npos ? s : s.substr(0, slash);
  if (slash != std::string::npos) VEXO_FUZZ_CHECK(dbname == s.substr(slash + 1));
  else VEXO_FUZZ_CHECK(dbname == unset);

  const size_t colon = head.find(':');
  if (colon == std::string::npos) {
    VEXO_FUZZ_CHECK(r == 0 && host == head && user == unset && password == unset && port == unset);
    return 0;
  }
  const size_t at = head.find('@', colon + 1);
  if (at == std::string::npos) {
    VEXO_FUZZ_CHECK(r == 0 && user == unset && password == unset);
    VEXO_FUZZ_CHECK(host + ":" + port == head);
    return 0;
  }
  if (head.find(':', at + 1) == std::string::npos) {
    VEXO_FUZZ_CHECK(r == -1);
    return 0;
  }
  VEXO_FUZZ_CHECK(r == 0);
  VEXO_FUZZ_CHECK(user + ":" + password + "@" + host + ":" + port == head);
  VEXO_FUZZ_CHECK(user.find(':') == std::string::npos && host.find(':') == std::string::npos);
  return 0;
}
