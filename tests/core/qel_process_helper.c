/* A child for the process-hosting tests. Steered by its environment:
 *   QEL_HELPER_OUT      file that receives one "arg <text>" line per argument, then one
 *                       "env <text>" line per environment entry, in the order received
 *   QEL_HELPER_CONNECT  set: connects to "/tmp/" + the argument after "--vmguid" and holds the
 *                       connection until it exits
 *   QEL_HELPER_HOLD_MS  milliseconds to wait before exiting
 *   QEL_HELPER_EXIT     exit code, or "KILL" to end by SIGKILL */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
  const char* out = getenv("QEL_HELPER_OUT");
  if (out != NULL) {
    FILE* f = fopen(out, "w");
    if (f != NULL) {
      for (int i = 0; i < argc; ++i) fprintf(f, "arg %s\n", argv[i]);
      for (char** e = environ; *e != NULL; ++e) fprintf(f, "env %s\n", *e);
      fclose(f);
    }
  }
  int fd = -1;
  if (getenv("QEL_HELPER_CONNECT") != NULL) {
    for (int i = 1; i + 1 < argc; ++i) {
      if (strcmp(argv[i], "--vmguid") != 0) continue;
      struct sockaddr_un addr;
      memset(&addr, 0, sizeof(addr));
      addr.sun_family = AF_UNIX;
      snprintf(addr.sun_path, sizeof(addr.sun_path), "/tmp/%s", argv[i + 1]);
      fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd >= 0 && connect(fd, (struct sockaddr*)&addr, sizeof(addr)) != 0) return 90;
    }
  }
  const char* hold = getenv("QEL_HELPER_HOLD_MS");
  if (hold != NULL) {
    long ms = atol(hold);
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
  }
  if (fd >= 0) close(fd);
  const char* code = getenv("QEL_HELPER_EXIT");
  if (code != NULL && strcmp(code, "KILL") == 0) raise(SIGKILL);
  return code != NULL ? atoi(code) : 0;
}
