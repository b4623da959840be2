// qel::FileMonitor: finds, examines and reads the file (or inline text) behind an object's
// content. One thread at a time per monitor.
#include "qel/qel_conf.h"

#include <string.h>
#include <sys/stat.h>

#include "qel/qel_dblock.h"
#include "qel/qel_filesystem.h"
#include "qel/qel_mbpool.h"

namespace qel {

std::string FileMonitor::getFullpath(const char* name) {
  if (name[0] == '/') return name;
  return matchModulePath(name);
}

// Stores the new time as it reports it, so each change is answered true once. Any difference
// counts, an older time too; a file that cannot be examined counts as unchanged.
bool FileMonitor::isChanged(const char* name) {
  struct stat st;
  if (stat(getFullpath(name).c_str(), &st) != 0) return false;
  if (st.st_mtime == mtime_) return false;
  mtime_ = st.st_mtime;
  return true;
}

int FileMonitor::loadFile(RefBlock& block, const char* name) {
  const std::string path = getFullpath(name);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  // Taken before the read: if the file is rewritten in between, the older time stays here and the
  // next isChanged reports it.
  mtime_ = st.st_mtime;
  if (fromFile(block, path.c_str(), 0) < 0) return -1;
  return 0;
}

int FileMonitor::load(const char* text) {
  if (!text) return -1;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
  // 0xEF starts a UTF-8 byte order mark; three bytes are skipped, so a mark plus "<a/>" passes on
  // 4 of its 7 bytes.
  if (bytes[0] == 0xEF) {
    const size_t len = strlen(text);
    if (len < 3) return -1;
    return processContent(bytes + 3, static_cast<unsigned>(len - 3));
  }
  if (text[0] == '<') return processContent(bytes, static_cast<unsigned>(strlen(text)));
  RefBlock block;
  if (loadFile(block, text) < 0) return -1;
  return processContent(reinterpret_cast<const unsigned char*>(block.rd_ptr()),
                        static_cast<unsigned>(block.length()));
}

}  // namespace qel
