// Runs the sqlite3 program (Debian package sqlite3) on a database file as a child process, to make
// and read files beside the qdb facade; any thread.
#pragma once

#include <string>

namespace vexo_test {

// Runs sql on the database file with sqlite3 in its default list mode ("|" between columns, one
// row per line). True when sqlite3 exited with 0; *output (when given) receives its standard output
// and error.
bool sqlite3_cli(const std::string& db_path, const std::string& sql, std::string* output = nullptr);

}  // namespace vexo_test
