// The qdb facade over its SQLite engine on real files (read and made by the sqlite3 program too),
// the execute results, the engine-error path, the missing engines and the connection-string parser.
#include "qel/qdb_rdb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/qel_log.h"
#include "support/log_capture.h"
#include "support/sqlite3_cli.h"
#include "support/temp_dir.h"

using qel::SmartPtr;
using qel::qdb::Connection;
using qel::qdb::Database;
using qel::qdb::Statement;

namespace {

// A row read or bound as a unit through its own operators, as records are.
struct Item {
  std::string name;
  uint32_t count = 0;
  int64_t stamp = 0;
  uint16_t port = 0;
};

// Binds the fields in the column order of the items table, so one Item fills four placeholders.
// Changing the order here without changing the reading operator and CREATE TABLE would put values
// in the wrong columns.
Statement& operator<<(Statement& st, const Item& item) {
  return st << item.name << item.count << item.stamp << item.port;
}
// Takes four columns of the current row, in the order in which SELECT * returns them. A row with
// fewer columns makes one of the reads throw.
Statement& operator>>(Statement& st, Item& item) { return st >> item.name >> item.count >> item.stamp >> item.port; }

// Sets the log level to 0 for one test and puts the earlier level back afterwards, so that tests
// which expect log lines neither depend on the level of other tests nor change it.
class LogLevel : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = qlg_getlevel();
    qlg_setlevel(0);
  }
  void TearDown() override { qlg_setlevel(saved_); }
  _qlg_level saved_ = 0;
};

// A SQLite file database in a fresh folder with a table of items.
class SqliteFile : public LogLevel {
 protected:
  void SetUp() override {
    // GoogleTest calls just the most derived SetUp, so the base has to be called here. Without it
    // saved_ would stay 0 and TearDown would set that instead of the real level.
    LogLevel::SetUp();
    path_ = dir_.file("items.db");
    db_ = new Database(qel::qdb::QDB_SQLITE, path_ + "?PRAGMA synchronous=NORMAL;PRAGMA journal_mode=WAL");
    conn_ = db_->getConnection();
    ASSERT_TRUE(conn_);
    ASSERT_EQ(conn_->execute("CREATE TABLE items (name TEXT PRIMARY KEY, count INTEGER, stamp BIGINTEGER, "
                             "port INTEGER);",
                             Statement::_none, Statement::_none),
              0);
  }
  void insert(const Item& item) {
    Statement::none out;
    // A failed ASSERT returns from insert() alone; the calling test goes on without the row.
    ASSERT_EQ(conn_->execute("INSERT INTO items VALUES (?,?,?,?);", out, item), 0);
  }

  // Declared before db_ and conn_, so it is destroyed after them and outlives the open connection.
  vexo_test::TempDir dir_;
  std::string path_;
  SmartPtr<Database> db_;
  SmartPtr<Connection> conn_;
};

TEST_F(LogLevel, TypesWithoutAnEngineLogAFailedCheckAndGiveNoConnection) {
  for (int type : {0, 4, 2, 99}) {
    vexo_test::LogCapture log;
    SmartPtr<Database> db = new Database(static_cast<qel::qdb::OKT_DATABASE>(type), "ignored.db");
    EXPECT_EQ(db->type(), type);
    EXPECT_FALSE(db->getConnection()) << type;
    ASSERT_EQ(log.lines().size(), 1u) << type;
    EXPECT_NE(log.lines()[0].find("{libsrc/libqel/qdb/qdb_rdb:"), std::string::npos) << log.lines()[0];
    EXPECT_NE(log.lines()[0].find("assertion failed for 'false'"), std::string::npos) << log.lines()[0];
  }
  // An engine type that exists gives a connection and no line, so the lines above come from the
  // type and not from opening as such.
  vexo_test::TempDir dir;
  vexo_test::LogCapture log;
  SmartPtr<Database> db = new Database(qel::qdb::QDB_SQLITE, dir.file("x.db"));
  EXPECT_TRUE(db->getConnection());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(LogLevel, OpeningRunsTheStatementsAfterTheMarkAndFailsSoftly) {
  vexo_test::TempDir dir;
  std::string path = dir.file("wal.db");
  {
    // WAL mode is stored in the database file itself, so the sqlite3 program still finds it after
    // this scope has dropped the connection.
    SmartPtr<Database> db = new Database(qel::qdb::QDB_SQLITE, path + "?PRAGMA journal_mode=WAL");
    SmartPtr<Connection> conn = db->getConnection();
    ASSERT_TRUE(conn);
    // The same connection is handed out again.
    EXPECT_EQ(db->getConnection().get(), conn.get());
  }
  std::string out;
  ASSERT_TRUE(vexo_test::sqlite3_cli(path, "PRAGMA journal_mode;", &out)) << out;
  EXPECT_EQ(out, "wal\n");

  vexo_test::LogCapture log;
  // The first open fails in the SQL after the mark, the second because SQLite does not create the
  // missing folder. Each logs one line, hence the count of two.
  SmartPtr<Database> bad_sql = new Database(qel::qdb::QDB_SQLITE, dir.file("b.db") + "?PRAGMA nonsense(");
  EXPECT_FALSE(bad_sql->getConnection());
  SmartPtr<Database> no_dir = new Database(qel::qdb::QDB_SQLITE, dir.file("missing/c.db"));
  EXPECT_FALSE(no_dir->getConnection());
  EXPECT_EQ(log.count("sqlite open "), 2u);
}

TEST_F(SqliteFile, ExecuteResultsForEachOutputKind) {
  // The values sit at the edges of the field types: 65535 is the largest uint16_t, 4294967295 the
  // largest uint32_t, and 1LL << 40 does not fit in 32 bits.
  insert({"a", 1, -5, 80});
  insert({"b", 2, 1LL << 40, 65535});
  insert({"c", 4294967295u, 0, 0});

  // A single output: 1 with the value read; 0 and the value untouched when there is no row.
  int64_t total = 0;
  EXPECT_EQ(conn_->execute("SELECT count(*) FROM items;", total, Statement::_none), 1);
  EXPECT_EQ(total, 3);
  Item one;
  EXPECT_EQ(conn_->execute("SELECT * FROM items WHERE name = ?;", one, std::string("b")), 1);
  EXPECT_EQ(one.name, "b");
  EXPECT_EQ(one.count, 2u);
  EXPECT_EQ(one.stamp, 1LL << 40);
  EXPECT_EQ(one.port, 65535);
  Item none_found;
  none_found.name = "kept";
  EXPECT_EQ(conn_->execute("SELECT * FROM items WHERE name = ?;", none_found, std::string("zz")), 0);
  EXPECT_EQ(none_found.name, "kept");

  // A vector: the number of elements in it, those there before included.
  std::vector<Item> items(1);
  // One element was there and three rows are added, which makes 4. The default element stays at
  // index 0, so "a" is at index 1 and "c" at index 3.
  EXPECT_EQ(conn_->execute("SELECT * FROM items ORDER BY name;", items, Statement::_none), 4);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[1].name, "a");
  EXPECT_EQ(items[1].stamp, -5);
  EXPECT_EQ(items[3].count, 4294967295u);
  std::vector<Item> empty;
  EXPECT_EQ(conn_->execute("SELECT * FROM items WHERE count > 9999999999;", empty, Statement::_none), 0);
  EXPECT_TRUE(empty.empty());

  // Strings in, one statement kept for reading.
  SmartPtr<Statement> stmt;
  // The result 1 says that the statement already stands on a row, so the first port is read before
  // any endl. Each string of the vector fills one placeholder.
  EXPECT_EQ(conn_->execute(stmt, "SELECT port FROM items WHERE name = ? OR name = ? ORDER BY name;",
                           std::vector<std::string>{"a", "c"}),
            1);
  uint16_t port = 1;
  *stmt >> port;
  EXPECT_EQ(port, 80);
  // endl moves to the next row and gives 1 if there is one: from "a" to "c" here, and 0 after "c",
  // as "b" was not selected.
  EXPECT_EQ(*stmt >> Statement::endl, 1);
  *stmt >> port;
  EXPECT_EQ(port, 0);
  EXPECT_EQ(*stmt >> Statement::endl, 0);

  // Several statements run in order; the last one's row is ready.
  SmartPtr<Statement> multi;
  // The DELETE leaves "b" and "c", and the UPDATE turns the count of "b" from 2 into 7. The sum is
  // 7 + 4294967295 = 4294967302, which needs an int64_t.
  EXPECT_EQ(conn_->execute_multi(multi, "DELETE FROM items WHERE name = 'a'; UPDATE items SET count = 7 "
                                        "WHERE name = 'b';\n SELECT count(*), sum(count) FROM items;"),
            1);
  int64_t rows = 0, sum = 0;
  *multi >> rows >> sum;
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(sum, 7 + 4294967295LL);
}

TEST_F(SqliteFile, RowsReadBeforeAFailingStepStayInTheVector) {
  for (const char* name : {"a", "b", "c", "d"}) insert({name, 0, 0, 0});
  vexo_test::LogCapture log;
  std::vector<std::string> names;
  // abs() of the smallest integer overflows at run time, on the third row only: the step past the
  // second row fails, so only the first row was complete.
  int r = conn_->execute("SELECT CASE WHEN name = 'c' THEN abs(-9223372036854775807 - 1) ELSE name END "
                         "FROM items ORDER BY name;",
                         names, Statement::_none);
  EXPECT_LT(r, 0);
  EXPECT_EQ(names, (std::vector<std::string>{"a"}));
  // A failing step comes back as a result code with its own log line; the "sql error" line belongs
  // to the path where the facade throws.
  EXPECT_EQ(log.count("sqlite step failed"), 1u);
  EXPECT_EQ(log.count("sql error"), 0u);
}

TEST_F(SqliteFile, EngineExceptionsGiveMinusOneAndTheSqlErrorLine) {
  insert({"a", 1, 2, 3});
  struct Case {
    const char* sql;
    bool bind_string;
  };
  // A bind beyond the parameters and a read beyond the columns both throw inside the facade.
  const Case cases[] = {{"SELECT 1;", true}, {"SELECT name FROM items;", false}};
  // "SELECT 1;" has no placeholder for the string to go to. "SELECT name" gives one column, so
  // reading an Item fails at its second field.
  for (const Case& c : cases) {
    vexo_test::LogCapture log;
    Item item;
    int r = c.bind_string ? conn_->execute(c.sql, Statement::_none, std::string("x"))
                          : conn_->execute(c.sql, item, Statement::_none);
    EXPECT_EQ(r, -1) << c.sql;
    ASSERT_EQ(log.count("sql error: "), 1u) << c.sql;
    std::string line;
    for (const std::string& l : log.lines())
      if (l.find("sql error: ") != std::string::npos) line = l;
    EXPECT_EQ(line.substr(line.find("sql error: ")), std::string("sql error: ") + c.sql + "\n\n") << line;
  }

  // The recovery undoes the transaction that the failed statement was part of.
  Statement::none nothing;
  ASSERT_EQ(conn_->execute("BEGIN;", nothing, Statement::_none), 0);
  insert({"in-tx", 0, 0, 0});
  // One placeholder but two strings: binding "y" throws while the transaction is open.
  EXPECT_EQ(conn_->execute("INSERT INTO items (name) VALUES (?);", nothing, std::vector<std::string>{"x", "y"}),
            -1);
  int64_t n = 0;
  // The one row is "a" from before BEGIN; "in-tx" went with the rollback.
  EXPECT_EQ(conn_->execute("SELECT count(*) FROM items;", n, Statement::_none), 1);
  EXPECT_EQ(n, 1);
  // SQLite refuses BEGIN inside a transaction, so 0 here shows that none was left open.
  EXPECT_EQ(conn_->execute("BEGIN;", nothing, Statement::_none), 0);
  EXPECT_EQ(conn_->execute("COMMIT;", nothing, Statement::_none), 0);
}

TEST_F(SqliteFile, PrepareFailuresAreNegativeWithoutTheSqlErrorLine) {
  vexo_test::LogCapture log;
  Statement::none nothing;
  EXPECT_LT(conn_->execute("SELEC 1;", nothing, Statement::_none), 0);
  EXPECT_LT(conn_->execute("SELECT * FROM missing;", nothing, Statement::_none), 0);
  // A single statement means one: a second one is refused, not dropped unnoticed.
  EXPECT_LT(conn_->execute("SELECT 1; DROP TABLE items;", nothing, Statement::_none), 0);
  EXPECT_LT(conn_->execute("  ", nothing, Statement::_none), 0);
  EXPECT_EQ(log.count("sql error"), 0u);
  EXPECT_EQ(log.count("sqlite prepare failed"), 4u);
  std::string out;
  // A count of 0, rather than an error about a missing table, shows that the DROP TABLE did not
  // run.
  ASSERT_TRUE(vexo_test::sqlite3_cli(path_, "SELECT count(*) FROM items;", &out)) << out;
  EXPECT_EQ(out, "0\n");
  // A failing step (a duplicate key) is a negative result too.
  insert({"a", 0, 0, 0});
  // SQLite's result code for a constraint violation is 19, and it comes back negated. The name is
  // the primary key, so a second "a" violates it.
  EXPECT_EQ(conn_->execute("INSERT INTO items VALUES (?,?,?,?);", nothing, Item{"a", 0, 0, 0}), -19);
}

TEST_F(SqliteFile, FilesAreSharedWithTheSqlite3Program) {
  insert({"from-facade", 42, -7, 8080});
  std::string out;
  // The program reads the file while conn_ still has it open, so the row must be committed by the
  // time execute returns.
  ASSERT_TRUE(vexo_test::sqlite3_cli(path_, "SELECT * FROM items;", &out)) << out;
  EXPECT_EQ(out, "from-facade|42|-7|8080\n");

  ASSERT_TRUE(vexo_test::sqlite3_cli(path_, "INSERT INTO items VALUES ('from-cli', 1, 2, 3), ('z''q', NULL, NULL, NULL);",
                                     &out))
      << out;
  std::vector<Item> items;
  // Sorted by name the rows are from-cli, from-facade and z'q, so the two made outside are at 0
  // and 2. The doubled quote in the INSERT is SQL's escape for a single one.
  EXPECT_EQ(conn_->execute("SELECT * FROM items ORDER BY name;", items, Statement::_none), 3);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].name, "from-cli");
  EXPECT_EQ(items[0].port, 3);
  EXPECT_EQ(items[2].name, "z'q");
  EXPECT_EQ(items[2].count, 0u);  // NULL reads as 0
}

TEST_F(SqliteFile, StatementsOutliveTheDatabaseObject) {
  insert({"a", 1, 2, 3});
  SmartPtr<Statement> stmt;
  ASSERT_EQ(conn_->execute(stmt, "SELECT name FROM items;", {}), 1);
  // Drops the fixture's references, so stmt itself has to keep the engine connection usable for
  // the read and the step below.
  conn_ = nullptr;
  db_ = nullptr;
  std::string name;
  *stmt >> name;
  EXPECT_EQ(name, "a");
  EXPECT_EQ(*stmt >> Statement::endl, 0);
}

struct ConnstrCase {
  const char* text;
  int result;
  const char* user;
  const char* password;
  const char* host;
  const char* port;
  const char* dbname;
};

TEST_F(LogLevel, ConnectionStringsSplitIntoTheirParts) {
  // "-" marks an output the form does not hold: it keeps its earlier value.
  const ConnstrCase cases[] = {
      {"admin:s3cret@db.local:5432/vms", 0, "admin", "s3cret", "db.local", "5432", "vms"},
      {"admin:s3cret@db.local:5432", 0, "admin", "s3cret", "db.local", "5432", "-"},
      {"db.local:5432/vms", 0, "-", "-", "db.local", "5432", "vms"},
      {"db.local:5432", 0, "-", "-", "db.local", "5432", "-"},
      {"db.local", 0, "-", "-", "db.local", "-", "-"},
      {"db.local/vms", 0, "-", "-", "db.local", "-", "vms"},
      {"db.local:5432/a/b", 0, "-", "-", "db.local", "5432", "a/b"},
      {"admin:s3cret@db.local", -1, "-", "-", "-", "-", "-"},
      {"admin:s3cret@db.local/vms", -1, "-", "-", "-", "-", "vms"},
  };
  for (const ConnstrCase& c : cases) {
    std::string user = "-", password = "-", host = "-", port = "-", dbname = "-";
    vexo_test::LogCapture log;
    EXPECT_EQ(qel::qdb::qdb_connstr_parser(c.text, user, password, host, port, dbname), c.result) << c.text;
    EXPECT_EQ(user, c.user) << c.text;
    EXPECT_EQ(password, c.password) << c.text;
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
    EXPECT_EQ(dbname, c.dbname) << c.text;
    // This covers the failing forms too: their error line must not show the password either.
    for (const std::string& line : log.lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }

  vexo_test::LogCapture log;
  std::string user, password, host, port, dbname;
  qel::qdb::qdb_connstr_parser("admin:s3cret@db.local:5432/vms", user, password, host, port, dbname);
  EXPECT_EQ(log.count("connstr: user = admin, password = ***, host = db.local, port = 5432"), 1u);
  qel::qdb::qdb_connstr_parser("admin:s3cret@db.local/vms", user, password, host, port, dbname);
  EXPECT_EQ(log.count("bad connstr: admin:***@db.local/vms"), 1u);
}

}  // namespace
