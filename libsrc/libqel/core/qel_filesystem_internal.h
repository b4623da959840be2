// File helpers the library uses for itself and does not export. Any thread; no state.
#pragma once

#include <string>

namespace qel {

// Reads the whole file at path into out through a close-on-exec descriptor, so that a child the
// program starts meanwhile gets no copy. False, with out empty, when the file cannot be opened;
// a read error ends the text where it happened.
bool readFileText(const std::string& path, std::string* out);

}  // namespace qel
