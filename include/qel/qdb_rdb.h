// qel::qdb: the framework's small SQL database facade. A Database made from an engine type and a
// connection string hands out connections; a Connection prepares statements; a Statement takes
// bound values with << and yields result values with >>, with Statement::endl ending a row. The
// execute templates run one statement with typed input and output and never let an exception out.
// Also the connection-string parser and a page allocator with a C interface.
//
// No locks: a database, a connection, a statement and an allocator are each used by one thread at
// a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "qel/qel_object.h"
#include "qel/qel_smartptr.h"

namespace qel {

class Allocator;

namespace qdb {

// Engine type. 1 is SQLite: the connection string is a file path, optionally followed by "?" and
// SQL statements run once when the connection opens (e.g. "PRAGMA journal_mode=WAL"). Every other
// type has no engine.
enum OKT_DATABASE : int { QDB_SQLITE = 1 };

// One prepared statement (or, when prepared as several, a list of them run in order). Bind values
// in parameter order after reset(); `<< endl` runs the statement; read the row's columns in order
// with >>, then `>> endl` moves to the next row.
//
// The bind and read operators throw std::exception on an engine error (a bind beyond the
// statement's parameters, a read beyond the row's columns, a bind into several statements);
// Connection::execute catches it. Reference counted; one thread at a time.
class Statement : public Object {
 public:
  struct _endl_t {};
  struct none {};

  static const _endl_t endl;           // ends a row
  static const none _none;             // placeholder where nothing is bound or read
  static const none _none_ignoreidx;   // a second such placeholder

  virtual ~Statement() {}

  // Rewinds the statement and clears its bindings; called before binding.
  virtual void reset() = 0;

  virtual Statement& operator<<(const std::string& value) = 0;
  virtual Statement& operator<<(uint16_t value) = 0;
  virtual Statement& operator<<(uint32_t value) = 0;
  virtual Statement& operator<<(int64_t value) = 0;
  Statement& operator<<(const none&) { return *this; }
  // Binds each string in order.
  Statement& operator<<(const std::vector<std::string>& values);
  // Runs (or steps) the statement: 1 when a result row is ready, 0 when done, negative on error.
  virtual int operator<<(const _endl_t&) = 0;

  // Reads the next column of the current row (NULL reads as "" or 0).
  virtual Statement& operator>>(std::string& value) = 0;
  virtual Statement& operator>>(uint16_t& value) = 0;
  virtual Statement& operator>>(uint32_t& value) = 0;
  virtual Statement& operator>>(int64_t& value) = 0;
  Statement& operator>>(const none&) { return *this; }
  // Moves past the row read: 1 when another row is ready, 0 when done, negative on error.
  virtual int operator>>(const _endl_t&) = 0;
};

namespace rdb_detail {

// A single output: read when a row is ready. 1 once read, else R (0 or negative).
template <class Out>
int read_result(Statement& stmt, Out& out, int r) {
  if (r < 1) return r;
  stmt >> out;
  r = stmt >> Statement::endl;
  return r < 0 ? r : 1;
}

// A vector: one element per row, appended once the row was read and stepped past. The number of
// elements in the vector when done; a negative step result keeps the rows appended before.
template <class T>
int read_result(Statement& stmt, std::vector<T>& out, int r) {
  while (r >= 1) {
    T row{};
    stmt >> row;
    r = stmt >> Statement::endl;
    if (r < 0) return r;
    out.push_back(std::move(row));
    if (r == 0) return static_cast<int>(out.size());
  }
  return r;
}

}  // namespace rdb_detail

// An open connection of an engine. Reference counted; one thread at a time.
class Connection : public Object {
 public:
  virtual ~Connection() {}

  // Prepares sql into stmt: one statement, or with several true every statement of the text.
  // 0, or a negative code (stmt stays null).
  virtual int prepare(SmartPtr<Statement>& stmt, const std::string& sql, bool several) = 0;
  // Puts the connection back in order after an engine exception (an open transaction is undone).
  virtual void recover() = 0;

  // Runs one statement with input bound (Statement::_none for nothing) and reads output: a single
  // value, a record with its own >>, a std::vector of them, or Statement::_none. Results: the
  // prepare's negative code; for a single output 1 when a row was read, else the step's result
  // (0 or negative); for a vector the number of elements in it, or a negative step result. An
  // engine exception logs "sql error: <sql>\n" at level 4, recovers the connection and gives -1.
  template <class In, class Out>
  int execute(const std::string& sql, Out& out, const In& in) {
    SmartPtr<Statement> stmt;
    try {
      int r = prepare(stmt, sql, false);
      if (r < 0) return r;
      stmt->reset();
      *stmt << in;
      r = *stmt << Statement::endl;
      return rdb_detail::read_result(*stmt, out, r);
    } catch (...) {
      return on_engine_error(sql);
    }
  }

  // Prepares one statement, binds values (when any) and runs it: the run's result, the prepare's
  // negative code, or -1 after an engine exception as above. stmt keeps the statement for reading.
  int execute(SmartPtr<Statement>& stmt, const std::string& sql, const std::vector<std::string>& values);
  // Prepares every statement of sql and runs them in order: the last one's run result.
  int execute_multi(SmartPtr<Statement>& stmt, const std::string& sql);

 protected:
  // Logs "sql error: %s\n" with sql, calls recover and returns -1.
  int on_engine_error(const std::string& sql);
};

// A database of one engine type. Without an engine (every type but 1) construction logs a failed
// check and getConnection gives null. Reference counted; one thread at a time.
class Database : public Object {
 public:
  // The engine's side of a database.
  class DatabaseImpl : public Object {
   public:
    virtual ~DatabaseImpl() {}
    // A connection, or null when the engine cannot open one.
    virtual SmartPtr<Connection> getConnection() = 0;
    // Called once by the database's destructor; connections and statements still held elsewhere
    // stay usable until released.
    virtual void close() = 0;
  };

  Database(OKT_DATABASE type, const std::string& connstr);
  virtual ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  OKT_DATABASE type() const { return type_; }
  // Null without an engine or when the engine cannot connect.
  SmartPtr<Connection> getConnection();

 private:
  OKT_DATABASE type_;
  SmartPtr<DatabaseImpl> impl_;
};

// Splits "user:password@host:port/dbname", "host:port[/dbname]" or "host[/dbname]". Every part
// ends at the first "/", after which comes the database name. 0, or -1 (logged "bad connstr: ...",
// password masked) for a string with an "@" after its first ":" but no ":" after that "@". Parts
// the form does not hold keep their values. The full form is logged at level 1 with the password
// shown as "***".
int qdb_connstr_parser(const std::string& connstr, std::string& user, std::string& password,
                       std::string& host, std::string& port, std::string& dbname);

}  // namespace qdb
}  // namespace qel

// Page allocator: hands out blocks carved from pages of a fixed size; single blocks are never
// given back, every page goes back at qdb_allocator_destory. One thread at a time.
typedef struct qdb_allocator_t qdb_allocator_t;

extern "C" {
// page_size: bytes per ordinary page (a 24-byte header included). Pages and the 32-byte allocator
// record come from allocator (which the record holds a reference of) or, when null, from the heap.
// Null when the record cannot be allocated.
qdb_allocator_t* qdb_allocator_create(uint32_t page_size, qel::Allocator* allocator);
// A block of size bytes whose address is a multiple of alignment (0 counts as 1), or null when
// allocator is null, no page can be had, or the block's page would not fit its 32-bit size field.
// A block that would not fit a fresh ordinary page behind its header (above half the page size
// always counts as such) gets a page of its own; the ordinary page being filled stays current.
void* qdb_allocator_malloc(qdb_allocator_t* allocator, size_t size, size_t alignment);
// Does nothing: blocks live until the allocator is destroyed.
void qdb_allocator_free(qdb_allocator_t* allocator, void* ptr);
// Gives every page and then the record back to where they came from and drops the reference to
// the allocator they came from last. Null does nothing.
void qdb_allocator_destory(qdb_allocator_t* allocator);
}
