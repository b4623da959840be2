/* A child for the process-hosting tests, and for tests of what a program's children inherit.
 * Steered by its environment:
 *   QEL_HELPER_OUT      file that receives one "arg <text>" line per argument, then one
 *                       "env <text>" line per environment entry, in the order received
 *   QEL_HELPER_FDS      file that receives one "fd <n> <target>" line per descriptor the program
 *                       was started with
 *   QEL_HELPER_SIGNALS  file that receives one "signal <n> <default|ignored|caught>" line per
 *                       signal 1-31, as the program was started
 *   QEL_HELPER_CONNECT  set: connects to "/tmp/" + the argument after "--vmguid" and holds the
 *                       connection until it exits
 *   QEL_HELPER_HOLD_MS  milliseconds to wait before exiting
 *   QEL_HELPER_TERM_MS  on SIGTERM, milliseconds to go on before ending (as 128 + SIGTERM)
 *   QEL_HELPER_READY    file created once the program is set up (its SIGTERM handling included)
 *   QEL_HELPER_EXIT     exit code, or "KILL" to end by SIGKILL */
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static long term_ms = 0;

/* A program that takes its time to shut down once asked to. */
static void on_sigterm(int signum) {
  struct timespec ts = {term_ms / 1000, (term_ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
  _exit(128 + signum);
}

/* Written before any file of the helper's own is opened. */
static void write_descriptors(const char* out) {
  char lines[65536];
  size_t used = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == NULL) return;
  struct dirent* entry;
  while ((entry = readdir(d)) != NULL && used < sizeof(lines) - 512) {
    if (entry->d_name[0] == '.' || atoi(entry->d_name) == dirfd(d)) continue;
    char link[300], target[256];
    snprintf(link, sizeof(link), "/proc/self/fd/%s", entry->d_name);
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    target[n > 0 ? n : 0] = '\0';
    used += (size_t)snprintf(lines + used, sizeof(lines) - used, "fd %s %s\n", entry->d_name, target);
  }
  closedir(d);
  FILE* f = fopen(out, "w");
  if (f == NULL) return;
  fwrite(lines, 1, used, f);
  fclose(f);
}

static void write_signals(const char* out) {
  FILE* f = fopen(out, "w");
  if (f == NULL) return;
  for (int n = 1; n <= 31; ++n) {
    struct sigaction now;
    if (sigaction(n, NULL, &now) != 0) continue;
    const char* what = now.sa_handler == SIG_DFL ? "default" : now.sa_handler == SIG_IGN ? "ignored" : "caught";
    fprintf(f, "signal %d %s\n", n, what);
  }
  fclose(f);
}

int main(int argc, char** argv) {
  const char* fds = getenv("QEL_HELPER_FDS");
  if (fds != NULL) write_descriptors(fds);
  const char* signals = getenv("QEL_HELPER_SIGNALS");
  if (signals != NULL) write_signals(signals);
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
  const char* term = getenv("QEL_HELPER_TERM_MS");
  if (term != NULL) {
    term_ms = atol(term);
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = on_sigterm;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, NULL);
  }
  const char* ready = getenv("QEL_HELPER_READY");
  if (ready != NULL) {
    FILE* f = fopen(ready, "w");
    if (f != NULL) fclose(f);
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
