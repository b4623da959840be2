/*
 * Forks a child whose output and error share one pipe, drains the pipe to its end, then reaps the
 * child and returns whether it exited with 0.
 */
#include "support/sqlite3_cli.h"

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vexo_test {

bool sqlite3_cli(const std::string& db_path, const std::string& sql, std::string* output) {
  int out[2];
  if (pipe(out) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    return false;
  }
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    close(out[1]);
    // Arguments go straight to the program: no shell reads the path or the SQL.
    execlp("sqlite3", "sqlite3", "-batch", db_path.c_str(), sql.c_str(), static_cast<char*>(nullptr));
    // Reached only when execlp fails; the parent then sees 127 and returns false.
    _exit(127);
  }
  // With its own write end open, the parent would never read end of file.
  close(out[1]);
  std::string text;
  char chunk[512];
  ssize_t n;
  while ((n = read(out[0], chunk, sizeof(chunk))) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(chunk, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = text;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vexo_test
