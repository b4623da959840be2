/*
 * Writes the document to a temporary file, runs xmllint on it through the shell and judges by the
 * exit status.
 */
#include "support/xmllint.h"

#include <stdio.h>
#include <sys/wait.h>

#include <fstream>

#include "support/temp_dir.h"

namespace vexo_test {

bool xmllint_wellformed(const std::string& document, std::string* messages) {
  TempDir dir;
  std::string path = dir.file("doc.xml");
  {
    // The inner scope closes the stream, which flushes the file before xmllint opens it.
    std::ofstream out(path, std::ios::binary);
    out << document;
    if (!out) {
      if (messages) *messages = "cannot write " + path;
      return false;
    }
  }
  // --nonet: a document never makes the check reach the network.
  std::string command = "xmllint --noout --nonet '" + path + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (messages) *messages = "cannot run xmllint";
    return false;
  }
  std::string output;
  char chunk[512];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) output.append(chunk, n);
  int status = pclose(pipe);
  if (messages) *messages = output;
  // A shell that cannot find xmllint exits with 127, so this also gives false, with the shell's
  // message in output.
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vexo_test
