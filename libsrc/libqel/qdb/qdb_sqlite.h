// The SQLite engine behind qel::qdb type 1.
#pragma once

#include <string>

#include "qel/qdb_rdb.h"

namespace qel {
namespace qdb {

// The engine side of a database on the SQLite file named by connstr: the path in front of the
// first "?", and after it statements run once when the connection opens. Opening happens at the
// first getConnection; a failed open is retried by the next one.
SmartPtr<Database::DatabaseImpl> sqlite_database(const std::string& connstr);

}  // namespace qdb
}  // namespace qel
