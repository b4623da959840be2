// The VM host's private side as the processes use it: its tables, the VM table on the qdb facade
// (SQLite file database, type 1) and the record's row binding with its JSON texts. Reactor
// thread; no locks.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "qel/qdb_rdb.h"
#include "qel/qel_subprocess.h"

namespace qel {

// Binds a record's 20 values in column order (args and env as JSON texts); the JSON writer throws
// on a string that is not valid UTF-8, which Connection::execute turns into "sql error".
qdb::Statement& operator<<(qdb::Statement& stmt, const Process::ProcessInfo& info);
// Reads the 20 values in the same order; args and env are parsed from their JSON texts.
qdb::Statement& operator>>(qdb::Statement& stmt, Process::ProcessInfo& info);

// Compact JSON array of the strings, in order.
std::string _serializeArgs(const std::vector<std::string>& args);
// Empty, not JSON or not an array: empty; a non-string element logs "Parse args json failed:%s".
std::vector<std::string> _parseArgs(const std::string& text);
// Compact JSON object, names sorted; of two entries of one name the later value wins.
std::string _serializeEnv(const std::vector<qdp_base::nspair_t>& env);
// Empty, not JSON or not an object: no entries; a non-string value logs "Parse env json
// failed:%s"; else one pair per member in name order.
std::vector<qdp_base::nspair_t> _parseEnv(const std::string& text);

class SubProcessHost::Impl {
 public:
  Impl(SubProcessHost* host, const SmartPtr<Reactor>& reactor, const HostContext& context);
  ~Impl();

  // Opens "<dbfile>?PRAGMA synchronous=NORMAL;PRAGMA journal_mode=WAL" and makes the table: -1
  // when no database was made, else _createVMTable's result.
  int _createDatabase();
  // Creates the table; a table without the vmstatus column gains it. -1 without a connection.
  int _createVMTable();
  // Every row into rows: 0 or a negative result (rows read before stay). -1 without a connection.
  int _instanceQueryAll(std::vector<Process::ProcessInfo>& rows);
  // Stores one record. Not forced, a record with status bit 1 (stopped on request) is not
  // written: 0. -1 without a connection; a failed store logs and returns its result.
  int _instanceUpsert(const Process::ProcessInfo& info, bool force);
  // Deletes the row of vmname; -1 without a connection.
  int _instanceDelete(const std::string& vmname);

  std::string _createSql() const;
  std::string _probeVMStatusColumnSql() const;
  std::string _addVMStatusColumnSql() const;
  std::string _queryAllSql() const;
  std::string _upsertSql() const;
  std::string _deleteSql() const;

  SubProcessHost* host_;
  SmartPtr<Reactor> reactor_;
  HostContext context_;
  std::map<std::string, SmartPtr<Process>> processes_;  // managed VMs by vmname
  std::map<std::string, SmartPtr<Process>> delayed_;
  std::map<std::string, int64_t> restarting_;
  SmartPtr<qdb::Database> db_;

 private:
  // The database's connection (the engine keeps one open); null without one.
  SmartPtr<qdb::Connection> connection();
};

}  // namespace qel
