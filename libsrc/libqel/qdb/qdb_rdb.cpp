// The qdb facade: statement helpers, the execute functions, the database object and the
// connection-string parser. No locks: each object is used by one thread at a time.
#include "qel/qdb_rdb.h"

#include "libqel/qdb/qdb_sqlite.h"
#include "qel/qel_log.h"

namespace {

// Both execute functions follow one path: prepare compiles the text into the caller's statement,
// reset clears it, and streaming endl runs it, with any values bound in between. Negative codes
// from prepare or the run are returned as they are, while an exception at any of these steps goes
// to on_engine_error, which recovers the connection and answers -1. Database chooses its engine by
// type and passes calls on to it. The parser stands apart and only splits a string into its parts.
const char kFile[] = "libsrc/libqel/qdb/qdb_rdb";

}  // namespace

namespace qel {
namespace qdb {

const Statement::_endl_t Statement::endl = {};
const Statement::none Statement::_none = {};
const Statement::none Statement::_none_ignoreidx = {};

Statement& Statement::operator<<(const std::vector<std::string>& values) {
  for (const std::string& value : values) *this << value;
  return *this;
}

int Connection::on_engine_error(const std::string& sql) {
  QLG_LOG(4, kFile, __LINE__, "sql error: %s\n", sql.c_str());
  recover();
  return -1;
}

int Connection::execute(SmartPtr<Statement>& stmt, const std::string& sql, const std::vector<std::string>& values) {
  try {
    int r = prepare(stmt, sql, false);
    if (r < 0) return r;
    stmt->reset();
    if (!values.empty()) *stmt << values;
    // With the SQLite engine, 1 means that a first row is ready to read and 0 that the statement
    // finished without one.
    return *stmt << Statement::endl;
  } catch (...) {
    return on_engine_error(sql);
  }
}

int Connection::execute_multi(SmartPtr<Statement>& stmt, const std::string& sql) {
  try {
    int r = prepare(stmt, sql, true);
    if (r < 0) return r;
    stmt->reset();
    return *stmt << Statement::endl;
  } catch (...) {
    return on_engine_error(sql);
  }
}

Database::Database(OKT_DATABASE type, const std::string& connstr) : type_(type) {
  switch (static_cast<int>(type)) {
    case 0:
      QLG_ASSERT_FAILED("Database", kFile, __LINE__, "false");
      break;
    case QDB_SQLITE:
      impl_ = sqlite_database(connstr);
      break;
    case 4:
      QLG_ASSERT_FAILED("Database", kFile, __LINE__, "false");
      break;
    default:
      QLG_ASSERT_FAILED("Database", kFile, __LINE__, "false");
      break;
  }
}

Database::~Database() {
  // impl_ is null when the constructor took a branch that only asserts.
  if (impl_) impl_->close();
}

SmartPtr<Connection> Database::getConnection() {
  // Callers must expect a null connection, here as well as from the engine itself.
  if (!impl_) return SmartPtr<Connection>();
  return impl_->getConnection();
}

// Parts that do not occur in connstr leave their output untouched, so the caller's earlier values
// remain. For "u:p@h:1/d" the head is "u:p@h:1" with colon 1, at 3 and port_colon 5, which gives
// user "u", password "p", host "h", port "1" and dbname "d".
int qdb_connstr_parser(const std::string& connstr, std::string& user, std::string& password,
                       std::string& host, std::string& port, std::string& dbname) {
  size_t slash = connstr.find('/');
  if (slash != std::string::npos) dbname = connstr.substr(slash + 1);
  // Everything in front of the database name; no part runs past the "/".
  const std::string head = connstr.substr(0, slash);
  size_t colon = head.find(':');
  if (colon == std::string::npos) {
    host = head;
    return 0;
  }
  size_t at = head.find('@', colon + 1);
  if (at == std::string::npos) {
    host = head.substr(0, colon);
    port = head.substr(colon + 1);
    return 0;
  }
  // Once a user and password are given the port is required. On failure dbname may already be set,
  // but the other outputs are not.
  size_t port_colon = head.find(':', at + 1);
  if (port_colon == std::string::npos) {
    // The password stays out of the log.
    std::string shown = head.substr(0, colon + 1) + "***" + connstr.substr(at);
    QLG_LOG(4, kFile, __LINE__, "bad connstr: %s", shown.c_str());
    return -1;
  }
  user = head.substr(0, colon);
  password = head.substr(colon + 1, at - colon - 1);
  host = head.substr(at + 1, port_colon - at - 1);
  port = head.substr(port_colon + 1);
  QLG_LOG(1, kFile, __LINE__, "connstr: user = %s, password = %s, host = %s, port = %s", user.c_str(), "***",
          host.c_str(), port.c_str());
  return 0;
}

}  // namespace qdb
}  // namespace qel
