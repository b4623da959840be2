// The SQLite engine of the qdb facade: one connection per database, opened on first use, and
// statements over the C API. Engine failures of prepare and step are negative SQLite result codes;
// bind and read failures throw (the facade's execute catches them). No locks: one thread at a time.
#include "libqel/qdb/qdb_sqlite.h"

#include <sqlite3.h>

#include <stdexcept>
#include <vector>

#include "qel/qel_log.h"

namespace {

// The database object opens a connection, the connection compiles a text into one or more
// sqlite3_stmt handles, and a statement object binds, runs and reads them. After a reset, values
// are bound from left to right; streaming endl in runs the handles and leaves the last one on its
// first row. Reads then take that row's columns in order, and reading endl moves on to the next
// row.
const char kFile[] = "libsrc/libqel/qdb/qdb_sqlite";

using qel::SmartPtr;
using qel::qdb::Connection;
using qel::qdb::Database;
using qel::qdb::Statement;

class SqliteConnection : public Connection {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  ~SqliteConnection() override { sqlite3_close_v2(db_); }

  int prepare(SmartPtr<Statement>& stmt, const std::string& sql, bool several) override;
  void recover() override {
    // Autocommit is off only while a transaction is open; ROLLBACK outside one would be an error.
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
  }

  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_;
};

class SqliteStatement : public Statement {
 public:
  SqliteStatement(const SmartPtr<SqliteConnection>& conn, std::vector<sqlite3_stmt*> stmts)
      : conn_(conn), stmts_(std::move(stmts)) {}
  // The handles are finalized in the body, before the member conn_ lets go of its reference, so a
  // connection that closes here no longer has these handles open.
  ~SqliteStatement() override {
    for (sqlite3_stmt* s : stmts_) sqlite3_finalize(s);
  }

  using Statement::operator<<;
  using Statement::operator>>;

  // sqlite3_reset keeps the old bindings, so they are cleared separately; a parameter not bound
  // again is then NULL.
  void reset() override {
    for (sqlite3_stmt* s : stmts_) {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
    bind_ = 0;
    column_ = 0;
  }

  Statement& operator<<(const std::string& value) override {
    // The length is passed explicitly, so no terminator is needed, and SQLITE_TRANSIENT makes
    // SQLite copy the bytes because value may be gone before the step.
    int rc = sqlite3_bind_text(bind_target(), ++bind_, value.data(), static_cast<int>(value.size()),
                               SQLITE_TRANSIENT);
    check_bind(rc);
    return *this;
  }
  Statement& operator<<(uint16_t value) override { return bind_integer(value); }
  Statement& operator<<(uint32_t value) override { return bind_integer(value); }
  Statement& operator<<(int64_t value) override { return bind_integer(value); }

  int operator<<(const _endl_t&) override {
    // Every statement but the last runs to its end; the last one's first step is the result.
    for (size_t i = 0; i + 1 < stmts_.size(); ++i) {
      int rc;
      // Rows of the earlier statements are discarded. With three handles, 0 and 1 are drained here
      // and step() runs handle 2; a failure keeps the later ones from running.
      while ((rc = sqlite3_step(stmts_[i])) == SQLITE_ROW) {
      }
      if (rc != SQLITE_DONE) return step_failed(rc);
    }
    return step();
  }

  Statement& operator>>(std::string& value) override {
    sqlite3_stmt* s = read_target();
    // The text is fetched before its length because the fetch may convert the column to UTF-8 and
    // change the byte count. A NULL column reads as an empty string.
    const unsigned char* text = sqlite3_column_text(s, column_);
    int length = sqlite3_column_bytes(s, column_);
    ++column_;
    value.assign(text ? reinterpret_cast<const char*>(text) : "", text ? static_cast<size_t>(length) : 0);
    return *this;
  }
  Statement& operator>>(uint16_t& value) override {
    value = static_cast<uint16_t>(read_integer());
    return *this;
  }
  Statement& operator>>(uint32_t& value) override {
    value = static_cast<uint32_t>(read_integer());
    return *this;
  }
  Statement& operator>>(int64_t& value) override {
    value = read_integer();
    return *this;
  }

  // Returns 1 when another row is ready, 0 at the end and a negative code on failure.
  int operator>>(const _endl_t&) override { return step(); }

 private:
  sqlite3_stmt* bind_target() {
    // Parameters are numbered per handle, so bind_ has a clear meaning only with exactly one.
    if (stmts_.size() != 1) throw std::runtime_error("values can be bound to a single statement only");
    return stmts_[0];
  }
  void check_bind(int rc) {
    if (rc != SQLITE_OK) throw std::runtime_error(sqlite3_errstr(rc));
  }
  Statement& bind_integer(int64_t value) {
    check_bind(sqlite3_bind_int64(bind_target(), ++bind_, static_cast<sqlite3_int64>(value)));
    return *this;
  }
  sqlite3_stmt* read_target() {
    sqlite3_stmt* s = stmts_.back();
    // sqlite3_data_count is 0 when there is no current row, so a read before the run or after the
    // last row throws too.
    if (column_ >= sqlite3_data_count(s)) throw std::runtime_error("no such column in the current row");
    return s;
  }
  int64_t read_integer() {
    sqlite3_stmt* s = read_target();
    return static_cast<int64_t>(sqlite3_column_int64(s, column_++));
  }
  int step() {
    // Each new row is read from its first column again.
    column_ = 0;
    int rc = sqlite3_step(stmts_.back());
    if (rc == SQLITE_ROW) return 1;
    if (rc == SQLITE_DONE) return 0;
    return step_failed(rc);
  }
  int step_failed(int rc) {
    QLG_LOG(4, kFile, __LINE__, "sqlite step failed rc=%d: %s", rc, sqlite3_errmsg(conn_->db()));
    // SQLite's codes are positive, so negating them keeps failures apart from the results 0 and 1;
    // SQLITE_BUSY, 5, becomes -5.
    return rc > 0 ? -rc : -1;
  }

  SmartPtr<SqliteConnection> conn_;  // outlives the statements
  std::vector<sqlite3_stmt*> stmts_;
  int bind_ = 0;    // last bound parameter, 1-based
  int column_ = 0;  // next column to read
};

int SqliteConnection::prepare(SmartPtr<Statement>& stmt, const std::string& sql, bool several) {
  // Cleared first, so that stmt is null after any failure.
  stmt = nullptr;
  std::vector<sqlite3_stmt*> stmts;
  const char* rest = sql.c_str();
  const char* end = rest + sql.size();
  int rc = SQLITE_OK;
  // Each pass compiles one statement and continues at the tail SQLite reports. For "SELECT 1;
  // SELECT 2;" the second pass starts just after the first semicolon; it adds a second handle if
  // several is true and otherwise ends in SQLITE_MISUSE.
  while (rest < end) {
    sqlite3_stmt* s = nullptr;
    const char* tail = nullptr;
    rc = sqlite3_prepare_v2(db_, rest, static_cast<int>(end - rest), &s, &tail);
    if (rc != SQLITE_OK) {
      QLG_LOG(4, kFile, __LINE__, "sqlite prepare failed rc=%d: %s", rc, sqlite3_errmsg(db_));
      break;
    }
    rest = tail;
    if (s == nullptr) continue;  // blanks or a comment
    stmts.push_back(s);
    if (!several && stmts.size() > 1) {
      // A second statement in a single-statement text would otherwise be dropped unnoticed.
      QLG_LOG(4, kFile, __LINE__, "sqlite prepare failed: more than one statement in %s", sql.c_str());
      rc = SQLITE_MISUSE;
      break;
    }
  }
  // Text that is empty or holds only comments compiles without an error. It is refused here
  // because stepping and reading use stmts_.back(), which needs at least one handle.
  if (rc == SQLITE_OK && stmts.empty()) {
    QLG_LOG(4, kFile, __LINE__, "sqlite prepare failed: no statement in '%s'", sql.c_str());
    rc = SQLITE_MISUSE;
  }
  if (rc != SQLITE_OK) {
    // No statement object owns these handles yet, so they must be finalized here.
    for (sqlite3_stmt* s : stmts) sqlite3_finalize(s);
    return -rc;
  }
  stmt = new SqliteStatement(SmartPtr<SqliteConnection>(this), std::move(stmts));
  return 0;
}

class SqliteDatabase : public Database::DatabaseImpl {
 public:
  explicit SqliteDatabase(const std::string& connstr) {
    size_t mark = connstr.find('?');
    path_ = connstr.substr(0, mark);
    if (mark != std::string::npos) startup_ = connstr.substr(mark + 1);
  }

  SmartPtr<Connection> getConnection() override {
    // A failed open leaves conn_ null, so the next call tries again; once closed_ is set, no new
    // connection is opened.
    if (!conn_ && !closed_) conn_ = open();
    return SmartPtr<Connection>(conn_.get());
  }
  void close() override {
    closed_ = true;
    conn_ = nullptr;
  }

 private:
  SmartPtr<SqliteConnection> open() {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK && !startup_.empty()) rc = sqlite3_exec(db, startup_.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      QLG_LOG(4, kFile, __LINE__, "sqlite open %s failed rc=%d: %s", path_.c_str(), rc,
              db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
      // SQLite may hand back a handle even when opening fails, and it must still be closed, but
      // only after its error message has been read. Closing a null handle does nothing.
      sqlite3_close_v2(db);
      return SmartPtr<SqliteConnection>();
    }
    return SmartPtr<SqliteConnection>(new SqliteConnection(db));
  }

  std::string path_;
  std::string startup_;  // statements run once per open
  SmartPtr<SqliteConnection> conn_;
  bool closed_ = false;
};

}  // namespace

namespace qel {
namespace qdb {

SmartPtr<Database::DatabaseImpl> sqlite_database(const std::string& connstr) {
  return SmartPtr<Database::DatabaseImpl>(new SqliteDatabase(connstr));
}

}  // namespace qdb
}  // namespace qel
