// qel::FileMonitor: the base of objects whose content comes from a file (by default beside the
// executable) or from inline text and is handed to processContent. One thread at a time.
#pragma once

#include <time.h>

#include <string>

#include "qel/qel_object.h"

namespace qel {

class RefBlock;

class FileMonitor : public Object {
 public:
  FileMonitor() : mtime_(0) {}
  virtual ~FileMonitor() {}
  FileMonitor(const FileMonitor&) = delete;
  FileMonitor& operator=(const FileMonitor&) = delete;

  // Receives the content; the result is what load returns.
  virtual int processContent(const unsigned char* data, unsigned len) = 0;

  // name itself when it begins with '/', else the file of that name beside the executable.
  std::string getFullpath(const char* name);
  // True (and the new time remembered) when the file's modification time in seconds differs
  // from the one last seen; false when it is unchanged or cannot be examined.
  bool isChanged(const char* name);
  // Remembers the file's modification time and reads it whole into block: 0, or -1.
  int loadFile(RefBlock& block, const char* name);
  // text is inline content when it starts with a UTF-8 byte-order mark (processed behind it) or
  // with '<' (processed whole), else a file name. The result of processContent, or -1.
  int load(const char* text);

 private:
  time_t mtime_;  // modification time of the file last examined, 0 before any
};

}  // namespace qel
