// The qdb facade against the raw sqlite3 C API on the same statements and the same WAL file: a
// 20-column upsert of one row, reading all of 1000 rows into records, and deleting one row. Both
// facade prepares each statement per call, as its execute does; the raw side prepares each once per
// connection and resets it after use, as a careful C caller would. The same three operations
// of the VM host's table (its own statements, records with JSON args and env) through the host's
// table operations against the raw API doing the same binding and JSON conversion.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "libqel/core/qel_subprocess_internal.h"
#include "qel/qdb_rdb.h"
#include "bench_common.h"

namespace {

using qel::SmartPtr;
using qel::qdb::Connection;
using qel::qdb::Database;
using qel::qdb::Statement;

// The primary key on name is what makes the upsert replace a row instead of adding a second one,
// and it gives the delete an index to search. The statement can be repeated on an existing table
// without error.
const char kCreate[] =
    "CREATE TABLE IF NOT EXISTS rows (name TEXT PRIMARY KEY, type TEXT, path TEXT, addr TEXT,port INTEGER,"
    "workdir TEXT,exepath TEXT, args TEXT,env TEXT,guid TEXT,stormaddr TEXT,stormport INTEGER,"
    "topic TEXT,delayed INTEGER,pid INTEGER,starttime BIGINTEGER,endtime BIGINTEGER,extra TEXT,"
    "autoadd INTEGER DEFAULT 0,status INTEGER DEFAULT 0);";
// Its 20 placeholders are filled by position, so this column list, operator<< and raw_upsert must
// keep one order. On a name that already exists, SQLite removes the old row and inserts the new
// one, so rewriting the same 1000 names keeps the table at 1000 rows.
const char kUpsert[] =
    "INSERT OR REPLACE INTO rows (name, type, path, addr, port, workdir, exepath, args, env, guid, "
    "stormaddr, stormport, topic, delayed, pid, starttime, endtime, extra, autoadd, status) VALUES "
    "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);";
// Names its columns instead of using a star because both readers take them by position: operator>>
// and raw_read_all must follow this order. There is no ORDER BY, so callers may count on the
// number of rows but not on their sequence.
const char kReadAll[] =
    "SELECT name, type, path, addr, port, workdir, exepath, args, env, guid, stormaddr, stormport, "
    "topic, delayed, pid, starttime, endtime, extra, autoadd, status FROM rows;";
// Deleting a name that is not there is still a success for SQLite, so a zero result from the
// delete calls does not prove that a row went away.
const char kDelete[] = "DELETE FROM rows WHERE name = ?;";

struct Row {
  std::string name, type, path, addr;
  uint16_t port = 0;
  std::string workdir, exepath, args, env, guid, stormaddr;
  uint16_t stormport = 0;
  std::string topic;
  uint32_t delayed = 0, pid = 0;
  int64_t starttime = 0, endtime = 0;
  std::string extra;
  uint32_t autoadd = 0, status = 0;
};

// Binds the fields in the order of the placeholders in kUpsert. Swapping two fields of like type
// would still compile and run, but would store them in each other's columns.
Statement& operator<<(Statement& st, const Row& r) {
  return st << r.name << r.type << r.path << r.addr << r.port << r.workdir << r.exepath << r.args << r.env
            << r.guid << r.stormaddr << r.stormport << r.topic << r.delayed << r.pid << r.starttime << r.endtime
            << r.extra << r.autoadd << r.status;
}
// The mirror of operator<<, reading in the column order of kReadAll. A column added to the table
// has to be added to both operators, both statements and the two raw functions.
Statement& operator>>(Statement& st, Row& r) {
  return st >> r.name >> r.type >> r.path >> r.addr >> r.port >> r.workdir >> r.exepath >> r.args >> r.env >>
         r.guid >> r.stormaddr >> r.stormport >> r.topic >> r.delayed >> r.pid >> r.starttime >> r.endtime >>
         r.extra >> r.autoadd >> r.status;
}

// The row depends on i alone, so both sides write identical data and a refill restores the same
// rows. The name is distinct for each i, while the port wraps to stay within 16 bits: i = 1234
// gives "vm-1234" and port 9234.
Row sample(int i) {
  Row r;
  r.name = "vm-" + std::to_string(i);
  r.type = "worker";
  r.path = "/srv/vms/" + r.name;
  r.addr = "127.0.0.1";
  r.port = static_cast<uint16_t>(9000 + i % 1000);
  r.workdir = "/srv/vms/work";
  r.exepath = "/usr/local/bin/vmhost";
  r.args = "[\"--verbose\",\"--retry=3\"]";
  r.env = "{\"LANG\":\"C.UTF-8\",\"MODE\":\"prod\"}";
  r.guid = "0123456789abcde";
  r.stormaddr = "127.0.0.1";
  r.stormport = 7000;
  r.topic = "host/" + r.name;
  r.delayed = 5;
  r.pid = static_cast<uint32_t>(10000 + i);
  r.starttime = 850000000000000LL + i;
  r.endtime = 0;
  r.extra = "";
  r.autoadd = 1;
  r.status = 2;
  return r;
}

// ---- the raw C API on the same statements

// A raw connection with its statements prepared on first use and kept; each comes back reset,
// its bindings cleared. Finalized before the connection closes.
class Raw {
 public:
  // Runs harmlessly after an explicit close: by then the map is empty and the handle is null,
  // which sqlite3_close_v2 accepts as a no-op.
  ~Raw() { close(); }
  // Without SQLITE_OPEN_CREATE a missing file is an error, so the other side must have created the
  // database first. Both fixtures open in that order.
  int open(const std::string& path) { return sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr); }
  void close() {
    // Statements go before their connection, because sqlite3_close_v2 keeps a connection half
    // alive until the last of its statements is finalized.
    for (auto& entry : prepared_) sqlite3_finalize(entry.second);
    prepared_.clear();
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  sqlite3* db() { return db_; }
  // Looks the statement up by its full SQL text and prepares it only on a miss. A failed prepare
  // returns null and is not remembered, so the next call tries again. Callers with the same text
  // share one statement, so a use must finish with done before the next begins, and the pointer is
  // dead after close.
  sqlite3_stmt* statement(const std::string& sql) {
    auto it = prepared_.find(sql);
    if (it != prepared_.end()) return it->second;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return nullptr;
    prepared_.emplace(sql, s);
    return s;
  }
  // Ready for the next use.
  static void done(sqlite3_stmt* s) {
    // A reset rewinds the statement but keeps its bindings, hence the separate clear. Callers save
    // the result of sqlite3_step beforehand and judge success by that.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }

 private:
  sqlite3* db_ = nullptr;
  // Owns the statements, all of them prepared on db_; close finalizes and forgets them together
  // with the connection.
  std::map<std::string, sqlite3_stmt*> prepared_;
};

// SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns, so v may be a temporary,
// as the JSON texts in raw_vm_upsert are. The length is passed explicitly, and an empty string is
// stored as empty text, not as NULL. Parameter numbers start at 1.
void raw_text(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

int raw_upsert(Raw& db, const Row& r) {
  sqlite3_stmt* s = db.statement(kUpsert);
  if (!s) return -1;
  // Bind positions count from 1, so i starts at 0 and is incremented before each use: name gets 1
  // and status gets 20.
  int i = 0;
  raw_text(s, ++i, r.name);
  raw_text(s, ++i, r.type);
  raw_text(s, ++i, r.path);
  raw_text(s, ++i, r.addr);
  sqlite3_bind_int64(s, ++i, r.port);
  raw_text(s, ++i, r.workdir);
  raw_text(s, ++i, r.exepath);
  raw_text(s, ++i, r.args);
  raw_text(s, ++i, r.env);
  raw_text(s, ++i, r.guid);
  raw_text(s, ++i, r.stormaddr);
  sqlite3_bind_int64(s, ++i, r.stormport);
  raw_text(s, ++i, r.topic);
  sqlite3_bind_int64(s, ++i, r.delayed);
  sqlite3_bind_int64(s, ++i, r.pid);
  sqlite3_bind_int64(s, ++i, r.starttime);
  sqlite3_bind_int64(s, ++i, r.endtime);
  raw_text(s, ++i, r.extra);
  sqlite3_bind_int64(s, ++i, r.autoadd);
  sqlite3_bind_int64(s, ++i, r.status);
  // An upsert yields no rows, so one step carries it through to SQLITE_DONE. Outside an explicit
  // transaction that step also commits; inside fill the commit waits for the COMMIT statement.
  int rc = sqlite3_step(s);
  Raw::done(s);
  return rc == SQLITE_DONE ? 0 : -1;
}

// Asks for the text before the byte count, so the count belongs to the UTF-8 form just produced.
// The bytes are copied at once because SQLite's pointer does not outlive the next step. A NULL
// column reads as an empty string, and column numbers start at 0, unlike bind positions.
std::string raw_column(sqlite3_stmt* s, int i) {
  const unsigned char* t = sqlite3_column_text(s, i);
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(s, i)))
           : std::string();
}

// Appends to out and returns its whole size, so the result equals the number of rows read only if
// the caller passes an empty vector, as the benchmarks do.
int raw_read_all(Raw& db, std::vector<Row>& out) {
  sqlite3_stmt* s = db.statement(kReadAll);
  if (!s) return -1;
  int rc;
  // The loop ends on the last row and on an error alike; the saved code tells them apart below,
  // where anything but SQLITE_DONE gives -1 even if some rows were already appended.
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    Row r;
    int i = 0;
    r.name = raw_column(s, i++);
    r.type = raw_column(s, i++);
    r.path = raw_column(s, i++);
    r.addr = raw_column(s, i++);
    r.port = static_cast<uint16_t>(sqlite3_column_int64(s, i++));
    r.workdir = raw_column(s, i++);
    r.exepath = raw_column(s, i++);
    r.args = raw_column(s, i++);
    r.env = raw_column(s, i++);
    r.guid = raw_column(s, i++);
    r.stormaddr = raw_column(s, i++);
    r.stormport = static_cast<uint16_t>(sqlite3_column_int64(s, i++));
    r.topic = raw_column(s, i++);
    r.delayed = static_cast<uint32_t>(sqlite3_column_int64(s, i++));
    r.pid = static_cast<uint32_t>(sqlite3_column_int64(s, i++));
    r.starttime = sqlite3_column_int64(s, i++);
    r.endtime = sqlite3_column_int64(s, i++);
    r.extra = raw_column(s, i++);
    r.autoadd = static_cast<uint32_t>(sqlite3_column_int64(s, i++));
    r.status = static_cast<uint32_t>(sqlite3_column_int64(s, i++));
    out.push_back(std::move(r));
  }
  Raw::done(s);
  return rc == SQLITE_DONE ? static_cast<int>(out.size()) : -1;
}

int raw_delete(Raw& db, const std::string& name) {
  sqlite3_stmt* s = db.statement(kDelete);
  if (!s) return -1;
  raw_text(s, 1, name);
  int rc = sqlite3_step(s);
  Raw::done(s);
  return rc == SQLITE_DONE ? 0 : -1;
}

// ---- one fresh WAL file per benchmark, opened by both sides

class File {
 public:
  // The facade goes first because it creates the file and the table, which the raw connection
  // needs to find. mkdtemp writes the unique name over the X characters, so dir has to be a
  // writable array.
  File() {
    char dir[] = "/tmp/qdb_bench.XXXXXX";
    dir_ = mkdtemp(dir) ? dir : "/tmp";
    path_ = dir_ + "/rows.db";
    db_ = new Database(qel::qdb::QDB_SQLITE, path_ + "?PRAGMA synchronous=NORMAL;PRAGMA journal_mode=WAL");
    conn_ = db_->getConnection();
    conn_->execute(kCreate, Statement::_none, Statement::_none);
    raw_.open(path_);
    // The synchronous setting belongs to a connection, not to the file, so the raw side must set
    // it for itself to commit under the same rules as the facade. WAL mode, in contrast, is
    // recorded in the database file.
    sqlite3_exec(raw_.db(), "PRAGMA synchronous=NORMAL;PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  }
  // Both connections are closed before the files are unlinked, and the files go before the
  // directory, since rmdir removes only an empty one. SQLite may already have deleted the -wal and
  // -shm files on the last close; unlinking them again then just fails without effect.
  ~File() {
    raw_.close();
    conn_ = nullptr;
    db_ = nullptr;
    for (const char* suffix : {"", "-wal", "-shm"}) unlink((path_ + suffix).c_str());
    rmdir(dir_.c_str());
  }
  // n rows in one transaction, then moved from the log into the file so that both sides start
  // from the same state.
  void fill(int n) {
    // One explicit transaction spares a commit per row. Both benchmarks of a pair are filled
    // through the raw side, so the facade's reads and deletes start from rows written in the same
    // way.
    sqlite3_exec(raw_.db(), "BEGIN;", nullptr, nullptr, nullptr);
    for (int i = 0; i < n; ++i) raw_upsert(raw_, sample(i));
    sqlite3_exec(raw_.db(), "COMMIT;", nullptr, nullptr, nullptr);
    // Has to follow the COMMIT, as SQLite refuses a checkpoint from a connection that is inside a
    // write transaction.
    sqlite3_exec(raw_.db(), "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
  }

  Connection& conn() { return *conn_; }
  Raw& raw() { return raw_; }

 private:
  std::string dir_, path_;
  SmartPtr<Database> db_;
  SmartPtr<Connection> conn_;
  Raw raw_;
};

// The rows are built before the loop, so making their strings is not timed. The table starts
// empty: the first 1000 iterations insert, and from iteration 1000 on the index wraps to row 0 and
// each upsert replaces a row.
void BM_Upsert_Facade(benchmark::State& state) {
  File f;
  std::vector<Row> rows;
  for (int i = 0; i < 1000; ++i) rows.push_back(sample(i));
  size_t i = 0;
  Statement::none none;
  for (auto _ : state) {
    if (f.conn().execute(kUpsert, none, rows[i++ % rows.size()]) != 0) state.SkipWithError("upsert");
  }
}
// Same rows and same wrap as the facade run. The statement is prepared in the first iteration
// only, while each iteration still pays for the lookup by SQL text.
void BM_Upsert_Raw(benchmark::State& state) {
  File f;
  std::vector<Row> rows;
  for (int i = 0; i < 1000; ++i) rows.push_back(sample(i));
  size_t i = 0;
  for (auto _ : state) {
    if (raw_upsert(f.raw(), rows[i++ % rows.size()]) != 0) state.SkipWithError("upsert");
  }
}

void BM_ReadAll1000_Facade(benchmark::State& state) {
  File f;
  f.fill(1000);
  for (auto _ : state) {
    std::vector<Row> out;
    // Here execute returns the number of rows read, so a short read counts as a failure too. The
    // vector lives inside the loop body, so freeing the 1000 records is part of the measured time
    // on both sides.
    if (f.conn().execute(kReadAll, out, Statement::_none) != 1000) state.SkipWithError("read");
    benchmark::DoNotOptimize(out.data());
  }
}
void BM_ReadAll1000_Raw(benchmark::State& state) {
  File f;
  f.fill(1000);
  for (auto _ : state) {
    std::vector<Row> out;
    if (raw_read_all(f.raw(), out) != 1000) state.SkipWithError("read");
    benchmark::DoNotOptimize(out.data());
  }
}

// Deletes rows one by one; every 1000 deletions the table is refilled outside the timing.
void BM_Delete_Facade(benchmark::State& state) {
  File f;
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) names.push_back(sample(i).name);
  size_t i = 0;
  Statement::none none;
  for (auto _ : state) {
    // True for i = 0 as well, so this test also does the first fill. After names 0 to 999 are
    // deleted the table is empty, and at i = 1000 it is filled again before name 0 comes round, so
    // each timed delete finds its row.
    if (i % names.size() == 0) {
      state.PauseTiming();
      f.fill(1000);
      state.ResumeTiming();
    }
    if (f.conn().execute(kDelete, none, names[i++ % names.size()]) != 0) state.SkipWithError("delete");
  }
}
void BM_Delete_Raw(benchmark::State& state) {
  File f;
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) names.push_back(sample(i).name);
  size_t i = 0;
  for (auto _ : state) {
    // Without the refill, deletes past the first 1000 would find nothing, still report success and
    // make the average look faster.
    if (i % names.size() == 0) {
      state.PauseTiming();
      f.fill(1000);
      state.ResumeTiming();
    }
    if (raw_delete(f.raw(), names[i++ % names.size()]) != 0) state.SkipWithError("delete");
  }
}

// ---- the VM host's table: its statements and records

using VmRecord = qel::Process::ProcessInfo;

// Carries the same values as sample, but args and env stay structured, so turning them into JSON
// happens inside the timed calls. Only the topic differs, being built from the name and guid.
VmRecord vm_sample(int i) {
  VmRecord r;
  r.vmname = "vm-" + std::to_string(i);
  r.vmtype = "worker";
  r.vmpath = "/srv/vms/" + r.vmname;
  r.vmaddr = "127.0.0.1";
  r.vmport = static_cast<uint16_t>(9000 + i % 1000);
  r.workdir = "/srv/vms/work";
  r.exepath = "/usr/local/bin/vmhost";
  r.args = {"--verbose", "--retry=3"};
  qdp_base::nspair_t lang, mode;
  lang.name = "LANG";
  lang.value = "C.UTF-8";
  mode.name = "MODE";
  mode.value = "prod";
  r.env = {lang, mode};
  r.vmguid = "0123456789abcde";
  r.stormaddr = "127.0.0.1";
  r.stormport = 7000;
  r.stormtopic = "QEL.Subprocess." + r.vmname + ".0123456789abcde";
  r.delayed = 5;
  r.pid = static_cast<uint32_t>(10000 + i);
  r.starttime = 850000000000000LL + i;
  r.autoadd = 1;
  r.vmstatus = 2;
  return r;
}

// The SQL comes from the host, so the binding order here must follow the host's own column order;
// a change there has to be repeated in this function and in raw_vm_read_all.
int raw_vm_upsert(Raw& db, const std::string& sql, const VmRecord& r) {
  sqlite3_stmt* s = db.statement(sql);
  if (!s) return -1;
  int i = 0;
  raw_text(s, ++i, r.vmname);
  raw_text(s, ++i, r.vmtype);
  raw_text(s, ++i, r.vmpath);
  raw_text(s, ++i, r.vmaddr);
  sqlite3_bind_int64(s, ++i, r.vmport);
  raw_text(s, ++i, r.workdir);
  raw_text(s, ++i, r.exepath);
  // Converted on each call with the host's own helper, so both sides pay for the same JSON work.
  // The returned string dies at the end of this line, which is why raw_text has SQLite take a
  // copy.
  raw_text(s, ++i, qel::_serializeArgs(r.args));
  raw_text(s, ++i, qel::_serializeEnv(r.env));
  raw_text(s, ++i, r.vmguid);
  raw_text(s, ++i, r.stormaddr);
  sqlite3_bind_int64(s, ++i, r.stormport);
  raw_text(s, ++i, r.stormtopic);
  sqlite3_bind_int64(s, ++i, r.delayed);
  sqlite3_bind_int64(s, ++i, r.pid);
  sqlite3_bind_int64(s, ++i, r.starttime);
  sqlite3_bind_int64(s, ++i, r.endtime);
  raw_text(s, ++i, r.extra);
  sqlite3_bind_int64(s, ++i, r.autoadd);
  sqlite3_bind_int64(s, ++i, r.vmstatus);
  int rc = sqlite3_step(s);
  Raw::done(s);
  return rc == SQLITE_DONE ? 0 : -1;
}

int raw_vm_read_all(Raw& db, const std::string& sql, std::vector<VmRecord>& out) {
  sqlite3_stmt* s = db.statement(sql);
  if (!s) return -1;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    VmRecord r;
    int i = 0;
    r.vmname = raw_column(s, i++);
    r.vmtype = raw_column(s, i++);
    r.vmpath = raw_column(s, i++);
    r.vmaddr = raw_column(s, i++);
    r.vmport = static_cast<uint16_t>(sqlite3_column_int64(s, i++));
    r.workdir = raw_column(s, i++);
    r.exepath = raw_column(s, i++);
    // Parsing back into structured values is part of the timed read, as the caller gets complete
    // records and not raw JSON text.
    r.args = qel::_parseArgs(raw_column(s, i++));
    r.env = qel::_parseEnv(raw_column(s, i++));
    r.vmguid = raw_column(s, i++);
    r.stormaddr = raw_column(s, i++);
    r.stormport = static_cast<uint16_t>(sqlite3_column_int64(s, i++));
    r.stormtopic = raw_column(s, i++);
    r.delayed = static_cast<uint32_t>(sqlite3_column_int64(s, i++));
    r.pid = static_cast<uint32_t>(sqlite3_column_int64(s, i++));
    r.starttime = sqlite3_column_int64(s, i++);
    r.endtime = sqlite3_column_int64(s, i++);
    r.extra = raw_column(s, i++);
    r.autoadd = static_cast<uint32_t>(sqlite3_column_int64(s, i++));
    r.vmstatus = static_cast<uint32_t>(sqlite3_column_int64(s, i++));
    out.push_back(std::move(r));
  }
  Raw::done(s);
  return rc == SQLITE_DONE ? static_cast<int>(out.size()) : -1;
}

int raw_vm_delete(Raw& db, const std::string& sql, const std::string& name) {
  sqlite3_stmt* s = db.statement(sql);
  if (!s) return -1;
  raw_text(s, 1, name);
  int rc = sqlite3_step(s);
  Raw::done(s);
  return rc == SQLITE_DONE ? 0 : -1;
}

// The host's table in a fresh WAL file, opened by the host and by the raw side.
class VmFile {
 public:
  VmFile() {
    char dir[] = "/tmp/qdb_bench.XXXXXX";
    dir_ = mkdtemp(dir) ? dir : "/tmp";
    qel::SubProcessHost::HostContext ctx;
    ctx.dbfile = dir_ + "/subvm.db";
    path_ = ctx.dbfile;
    // The host gets a null virtual machine stub and a null reactor: the benchmarks use only its
    // table operations, reached through impl().
    host_ = new qel::SubProcessHost(SmartPtr<qel::qvm::VirtualMachineStub>(), SmartPtr<qel::Reactor>(), ctx);
    // Must come before the raw open, which does not create a missing file.
    host_->impl()->_createDatabase();
    raw_.open(path_);
    sqlite3_exec(raw_.db(), "PRAGMA synchronous=NORMAL;PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  }
  ~VmFile() {
    // The raw connection is closed and the host released before the files are unlinked.
    raw_.close();
    host_ = nullptr;
    for (const char* suffix : {"", "-wal", "-shm"}) unlink((path_ + suffix).c_str());
    rmdir(dir_.c_str());
  }
  void fill(int n) {
    sqlite3_exec(raw_.db(), "BEGIN;", nullptr, nullptr, nullptr);
    // Uses the host's own upsert statement through the raw connection, so the table has the layout
    // and JSON text that the host's reads expect.
    for (int i = 0; i < n; ++i) raw_vm_upsert(raw_, table()._upsertSql(), vm_sample(i));
    sqlite3_exec(raw_.db(), "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_exec(raw_.db(), "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
  }
  // The reference is into the host and is valid only as long as this fixture.
  qel::SubProcessHost::Impl& table() { return *host_->impl(); }
  Raw& raw() { return raw_; }

 private:
  std::string dir_, path_;
  SmartPtr<qel::SubProcessHost> host_;
  Raw raw_;
};

void BM_VmUpsert_Facade(benchmark::State& state) {
  VmFile f;
  std::vector<VmRecord> rows;
  for (int i = 0; i < 1000; ++i) rows.push_back(vm_sample(i));
  size_t i = 0;
  for (auto _ : state) {
    if (f.table()._instanceUpsert(rows[i++ % rows.size()], false) != 0) state.SkipWithError("upsert");
  }
}
void BM_VmUpsert_Raw(benchmark::State& state) {
  VmFile f;
  std::vector<VmRecord> rows;
  for (int i = 0; i < 1000; ++i) rows.push_back(vm_sample(i));
  // Fetched once before the loop, so that obtaining the SQL text is not charged to the raw side.
  const std::string sql = f.table()._upsertSql();
  size_t i = 0;
  for (auto _ : state) {
    if (raw_vm_upsert(f.raw(), sql, rows[i++ % rows.size()]) != 0) state.SkipWithError("upsert");
  }
}

void BM_VmReadAll1000_Facade(benchmark::State& state) {
  VmFile f;
  f.fill(1000);
  for (auto _ : state) {
    std::vector<VmRecord> out;
    // Unlike Connection::execute, this call reports success as 0 and not as a row count, so the
    // number of records is checked separately.
    if (f.table()._instanceQueryAll(out) != 0 || out.size() != 1000) state.SkipWithError("read");
    benchmark::DoNotOptimize(out.data());
  }
}
void BM_VmReadAll1000_Raw(benchmark::State& state) {
  VmFile f;
  f.fill(1000);
  const std::string sql = f.table()._queryAllSql();
  for (auto _ : state) {
    std::vector<VmRecord> out;
    if (raw_vm_read_all(f.raw(), sql, out) != 1000) state.SkipWithError("read");
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_VmDelete_Facade(benchmark::State& state) {
  VmFile f;
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) names.push_back(vm_sample(i).vmname);
  size_t i = 0;
  for (auto _ : state) {
    // The same refill cycle as in the plain table's deletes: once per 1000 iterations, with the
    // clock stopped.
    if (i % names.size() == 0) {
      state.PauseTiming();
      f.fill(1000);
      state.ResumeTiming();
    }
    if (f.table()._instanceDelete(names[i++ % names.size()]) != 0) state.SkipWithError("delete");
  }
}
void BM_VmDelete_Raw(benchmark::State& state) {
  VmFile f;
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) names.push_back(vm_sample(i).vmname);
  const std::string sql = f.table()._deleteSql();
  size_t i = 0;
  for (auto _ : state) {
    if (i % names.size() == 0) {
      state.PauseTiming();
      f.fill(1000);
      state.ResumeTiming();
    }
    if (raw_vm_delete(f.raw(), sql, names[i++ % names.size()]) != 0) state.SkipWithError("delete");
  }
}

// Benchmarks run in the order registered here, each facade run directly before its raw peer. The
// two are separate runs, not alternated in one loop, so a change in machine load between them
// shows up in the comparison.
BENCHMARK(BM_Upsert_Facade);
BENCHMARK(BM_Upsert_Raw);
BENCHMARK(BM_ReadAll1000_Facade);
BENCHMARK(BM_ReadAll1000_Raw);
BENCHMARK(BM_Delete_Facade);
BENCHMARK(BM_Delete_Raw);
BENCHMARK(BM_VmUpsert_Facade);
BENCHMARK(BM_VmUpsert_Raw);
BENCHMARK(BM_VmReadAll1000_Facade);
BENCHMARK(BM_VmReadAll1000_Raw);
BENCHMARK(BM_VmDelete_Facade);
BENCHMARK(BM_VmDelete_Raw);

}  // namespace

// The read-all runs build and drop about half a megabyte of records per iteration; with the heap's
// default trimming each iteration may hand that back to the kernel and fault it in again, which
// swings the timings of both sides several fold. A run on the settled heap (--vexo_heap=settled)
// keeps freed memory and shows them without that.
int main(int argc, char** argv) {
  if (!vexo_bench::initialize(&argc, argv)) return 1;
  // An argument that nobody recognized ends the program with code 1 before any measurement, so a
  // mistyped flag is not silently ignored.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
