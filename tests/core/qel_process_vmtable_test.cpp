// The VM table on real SQLite files: the table's text and journal mode, the 20 columns of a
// record round-tripping with their JSON texts, the non-forced store of a stopped VM, an old table
// gaining the status column, bad JSON and invalid UTF-8, and every operation without an engine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libqel/core/qel_subprocess_internal.h"
#include "qel/qel_log.h"
#include "support/log_capture.h"
#include "support/sqlite3_cli.h"
#include "support/temp_dir.h"

namespace {

using qel::Process;
using qel::SmartPtr;
using qel::SubProcessHost;
using Info = qel::Process::ProcessInfo;

qdp_base::nspair_t pair(const std::string& name, const std::string& value) {
  qdp_base::nspair_t p;
  p.name = name;
  p.value = value;
  return p;
}

// Each stored field gets a value other than its default, and the numbers and texts differ from one
// another, so a column bound or read out of place shows up as a mismatch. A new column needs its
// value here and its comparison in the round-trip test.
Info full_record() {
  Info r;
  r.vmname = "vm-1";
  r.vmtype = "worker";
  r.vmpath = "/srv/vm-1";
  r.vmaddr = "127.0.0.1";
  r.vmport = 9001;
  r.workdir = "/srv/work";
  r.exepath = "/usr/bin/host";
  r.args = {"--a b", "\xc3\xbc"};
  // Out of order and with B twice on purpose: stored as a JSON object, this becomes
  // {"A":"x","B":"3"}, so the list read back has two pairs, not three.
  r.env = {pair("B", "2"), pair("A", "x"), pair("B", "3")};
  r.vmguid = "0123456789abcde";
  r.stormaddr = "10.0.0.1";
  r.stormport = 7000;
  r.stormtopic = "QEL.Subprocess.vm-1.0123456789abcde";
  // Above 2147483647, the largest signed 32-bit value, so a path that narrows the column to a
  // signed int would bring back a negative number.
  r.delayed = 4000000000u;
  r.pid = 4194303;
  // The two times check the sign and the width: -5 must stay negative, and 900000000000000 needs
  // 50 bits.
  r.starttime = -5;
  r.endtime = 900000000000000LL;
  r.extra = "extra text";
  r.autoadd = 3;
  r.vmstatus = 2;
  return r;
}

// Gives each test a database path in its own temporary directory and a host with neither a virtual
// machine nor a reactor, which the table operations here do without. SetUp does not open the
// database: a test calls _createDatabase itself, and the last one depends on it not having been
// called. dir_ is declared first and so destroyed last, after the host that uses the file.
class VmTable : public ::testing::Test {
 protected:
  void SetUp() override {
    qlg_setlevel(0);
    ctx_.dbfile = dir_.file("subvm.db");
    host_ = new SubProcessHost(SmartPtr<qel::qvm::VirtualMachineStub>(), SmartPtr<qel::Reactor>(), ctx_);
  }
  SubProcessHost::Impl& impl() { return *host_->impl(); }
  // Queries the file without going through the host, so the expectations see what was really
  // written. A row comes back as its values joined by "|" and ended by a newline. A failure is
  // recorded with the output, but the test goes on.
  std::string sql(const std::string& text) {
    std::string out;
    EXPECT_TRUE(vexo_test::sqlite3_cli(ctx_.dbfile, text, &out)) << out;
    return out;
  }

  vexo_test::TempDir dir_;
  SubProcessHost::HostContext ctx_;
  SmartPtr<SubProcessHost> host_;
};

TEST_F(VmTable, CreatesTheTableAsWrittenInWalMode) {
  ASSERT_EQ(impl()._createDatabase(), 0);
  std::string create = impl()._createSql();
  // SQLite keeps the statement's text without "IF NOT EXISTS" and the closing semicolon.
  std::string stored = "CREATE TABLE subvm0" + create.substr(create.find(" ("));
  // Works as long as the semicolon is the very last character of the statement; anything after it
  // would make the comparison below fail.
  stored.pop_back();
  EXPECT_EQ(sql("SELECT sql FROM sqlite_master WHERE name='subvm0';"), stored + "\n");
  // WAL mode is recorded in the database file itself, which is why a reader other than the host
  // can see it.
  EXPECT_EQ(sql("PRAGMA journal_mode;"), "wal\n");
  // Opening again keeps the table and finds the status column.
  SmartPtr<SubProcessHost> again(new SubProcessHost(SmartPtr<qel::qvm::VirtualMachineStub>(), SmartPtr<qel::Reactor>(), ctx_));
  // The first host is still alive here, so this also covers two hosts on one file.
  EXPECT_EQ(again->impl()->_createDatabase(), 0);
}

TEST_F(VmTable, RecordRoundTripsAllTwentyColumns) {
  ASSERT_EQ(impl()._createDatabase(), 0);
  Info in = full_record();
  // Set away from their defaults so that the length 0 and exit code 0 checked at the end prove the
  // two fields are left out; with defaults here those checks would pass either way.
  in.upload.resize(4);  // neither stored nor read
  in.exitcode = 9;
  ASSERT_EQ(impl()._instanceUpsert(in, false), 0);
  EXPECT_EQ(sql("SELECT args, env FROM subvm0;"), "[\"--a b\",\"\xc3\xbc\"]|{\"A\":\"x\",\"B\":\"3\"}\n");

  std::vector<Info> rows;
  ASSERT_EQ(impl()._instanceQueryAll(rows), 0);
  ASSERT_EQ(rows.size(), 1u);
  const Info& out = rows[0];
  EXPECT_EQ(out.vmname, in.vmname);
  EXPECT_EQ(out.vmtype, in.vmtype);
  EXPECT_EQ(out.vmpath, in.vmpath);
  EXPECT_EQ(out.vmaddr, in.vmaddr);
  EXPECT_EQ(out.vmport, in.vmport);
  EXPECT_EQ(out.workdir, in.workdir);
  EXPECT_EQ(out.exepath, in.exepath);
  EXPECT_EQ(out.args, in.args);
  ASSERT_EQ(out.env.size(), 2u);  // the repeated name once, with the later value, names sorted
  EXPECT_EQ(out.env[0].name, "A");
  EXPECT_EQ(out.env[0].value, "x");
  EXPECT_EQ(out.env[1].name, "B");
  EXPECT_EQ(out.env[1].value, "3");
  EXPECT_EQ(out.vmguid, in.vmguid);
  EXPECT_EQ(out.stormaddr, in.stormaddr);
  EXPECT_EQ(out.stormport, in.stormport);
  EXPECT_EQ(out.stormtopic, in.stormtopic);
  EXPECT_EQ(out.delayed, in.delayed);
  EXPECT_EQ(out.pid, in.pid);
  EXPECT_EQ(out.starttime, in.starttime);
  EXPECT_EQ(out.endtime, in.endtime);
  EXPECT_EQ(out.extra, in.extra);
  EXPECT_EQ(out.autoadd, in.autoadd);
  EXPECT_EQ(out.vmstatus, in.vmstatus);
  EXPECT_EQ(out.upload.length(), 0u);
  EXPECT_EQ(out.exitcode, 0);

  ASSERT_EQ(impl()._instanceDelete("vm-1"), 0);
  // Emptied by hand so that the check below holds whether the query appends to the vector or
  // replaces it. The reference out is dangling from here on.
  rows.clear();
  ASSERT_EQ(impl()._instanceQueryAll(rows), 0);
  EXPECT_TRUE(rows.empty());
}

// An empty list must be stored as valid JSON of its own kind, an array for args and an object for
// env, not as NULL or an empty string.
TEST_F(VmTable, EmptyListsAreStoredAsEmptyJsonAndReadBackEmpty) {
  ASSERT_EQ(impl()._createDatabase(), 0);
  Info in;
  in.vmname = "empty";
  ASSERT_EQ(impl()._instanceUpsert(in, false), 0);
  EXPECT_EQ(sql("SELECT args, env FROM subvm0;"), "[]|{}\n");
  std::vector<Info> rows;
  ASSERT_EQ(impl()._instanceQueryAll(rows), 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].args.empty());
  EXPECT_TRUE(rows[0].env.empty());
}

TEST_F(VmTable, StoredJsonTextsThatDoNotFitReadAsEmpty) {
  ASSERT_EQ(impl()._createDatabase(), 0);
  struct Case {
    const char* args;
    const char* env;
    const char* log;  // the level-4 line, or null for none
  };
  // The first two rows hold text that does not parse or is the wrong kind of container, and read
  // as empty without a log line. The last two have the right container with a number where a
  // string belongs, and are logged. In ["a",1] the good first element is dropped too: one bad
  // element empties the whole list.
  const Case cases[] = {
      {"nope", "{bad", nullptr},
      {"{}", "[]", nullptr},
      {"[\"a\",1]", "{}", "Parse args json failed:[\"a\",1]"},
      {"[]", "{\"A\":1}", "Parse env json failed:{\"A\":1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.args) + " " + c.env);
    // The row is written past the host, since its own store would produce well-formed JSON. The
    // previous case's row goes first so that each pass reads exactly one.
    sql("DELETE FROM subvm0; INSERT INTO subvm0 (vmname, args, env) VALUES ('v', '" + std::string(c.args) +
        "', '" + c.env + "');");
    // Made after the insert and anew in each pass, so the counts below cover this query alone.
    vexo_test::LogCapture logs;
    std::vector<Info> rows;
    ASSERT_EQ(impl()._instanceQueryAll(rows), 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].args.empty());
    EXPECT_TRUE(rows[0].env.empty());
    if (c.log) {
      EXPECT_EQ(logs.count(c.log), 1u);
    } else {
      EXPECT_EQ(logs.count("json failed"), 0u);
    }
  }
}

// Status 1 is the stopped state here. Without force the store returns 0 yet leaves the row at
// "worker|2", so a caller cannot tell from the result that nothing was written. With force the
// same record replaces the row, giving "changed|1" and still a single row.
TEST_F(VmTable, UnforcedStoreOfAStoppedVmWritesNothing) {
  ASSERT_EQ(impl()._createDatabase(), 0);
  Info in = full_record();
  ASSERT_EQ(impl()._instanceUpsert(in, false), 0);
  Info stopped = in;
  stopped.vmtype = "changed";
  stopped.vmstatus = 1;
  EXPECT_EQ(impl()._instanceUpsert(stopped, false), 0);
  EXPECT_EQ(sql("SELECT vmtype, vmstatus FROM subvm0;"), "worker|2\n");
  EXPECT_EQ(impl()._instanceUpsert(stopped, true), 0);
  EXPECT_EQ(sql("SELECT vmtype, vmstatus FROM subvm0;"), "changed|1\n");
}

TEST_F(VmTable, OldTableGainsTheStatusColumnWithZero) {
  // The table must exist before the host opens the file, so that _createDatabase meets the 19 old
  // columns and has to add vmstatus. The row inserted with it shows that existing data survives
  // and gets 0 in the new column.
  sql("CREATE TABLE subvm0 (vmname TEXT PRIMARY KEY, vmtype TEXT, vmpath TEXT, vmaddr TEXT,vmport INTEGER,"
      "workdir TEXT,exepath TEXT, args TEXT,env TEXT,vmguid TEXT,stormaddr TEXT,stormport INTEGER,stormtopic TEXT,"
      "delayed INTEGER,pid INTEGER,starttime BIGINTEGER,endtime BIGINTEGER,extra TEXT,autoadd INTEGER DEFAULT 0);"
      "INSERT INTO subvm0 (vmname, vmtype, args, env) VALUES ('old', 't', '[\"x\"]', '{}');");
  ASSERT_EQ(impl()._createDatabase(), 0);
  EXPECT_EQ(sql("SELECT vmname, vmstatus FROM subvm0;"), "old|0\n");
  std::vector<Info> rows;
  ASSERT_EQ(impl()._instanceQueryAll(rows), 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].vmtype, "t");
  EXPECT_EQ(rows[0].args, std::vector<std::string>{"x"});
  EXPECT_EQ(rows[0].vmstatus, 0u);
}

TEST_F(VmTable, InvalidUtf8FailsTheStoreThroughSqlError) {
  ASSERT_EQ(impl()._createDatabase(), 0);
  for (int field = 0; field < 2; ++field) {
    Info in;
    in.vmname = "bad";
    // Byte 0xff never occurs in UTF-8, and 0xc3 opens a two-byte character whose second byte is
    // missing. One pass puts the bad text in env, the other in args, as the two are turned into
    // JSON separately.
    if (field == 0) in.env = {pair("A", "\xff")};
    else in.args = {"\xc3"};
    vexo_test::LogCapture logs;
    EXPECT_EQ(impl()._instanceUpsert(in, false), -1);
    EXPECT_EQ(logs.count("sql error: " + impl()._upsertSql() + "\n"), 1u);
    EXPECT_EQ(logs.count("Insert subprocess into database failed ret=-1"), 1u);
  }
  EXPECT_EQ(sql("SELECT count(*) FROM subvm0;"), "0\n");
}

// _createDatabase is not called, so db_ is still unset, and each operation must report -1, forced
// store included, instead of using it.
TEST_F(VmTable, WithoutAnEngineEveryOperationIsMinusOne) {
  Info in = full_record();
  std::vector<Info> rows;
  EXPECT_EQ(impl()._createVMTable(), -1);
  EXPECT_EQ(impl()._instanceQueryAll(rows), -1);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(impl()._instanceUpsert(in, false), -1);
  EXPECT_EQ(impl()._instanceUpsert(in, true), -1);
  EXPECT_EQ(impl()._instanceDelete("vm-1"), -1);
  // A database of a type without an engine gives no connection either.
  impl().db_ = new qel::qdb::Database(static_cast<qel::qdb::OKT_DATABASE>(0), ctx_.dbfile);
  // The same operations again with db_ set: this time they get past the missing database and must
  // stop at the missing connection.
  EXPECT_EQ(impl()._createVMTable(), -1);
  EXPECT_EQ(impl()._instanceQueryAll(rows), -1);
  EXPECT_EQ(impl()._instanceUpsert(in, false), -1);
  EXPECT_EQ(impl()._instanceDelete("vm-1"), -1);
}

}  // namespace
