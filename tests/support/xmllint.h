// Checks documents with xmllint (libxml2-utils) run as a child process; any thread.
#pragma once

#include <string>

namespace vexo_test {

// True when xmllint finds document well-formed; otherwise false with xmllint's messages (or why
// it could not run) in *messages when that is not null.
bool xmllint_wellformed(const std::string& document, std::string* messages = nullptr);

}  // namespace vexo_test
