/* Runs a test program in a network namespace of its own, with only a loopback that is up, so that
 * the fixed ports it holds are out of reach of every other program on the machine (and of the
 * other tests that hold the same ports).  Usage: vexo_netns_run PROGRAM [ARGS...]
 *
 * Where no namespace can be made (no privilege, user namespaces disabled, a seccomp filter), it
 * says so on standard error and exits with 77, which the test's ctest entry counts as skipped.
 * Single-threaded; nothing runs in the program's place but the exec. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kSkip = 77 };

static const char* program = "?";

static int skip(const char* what, int err) {
  fprintf(stderr, "vexo_netns_run: %s: %s; %s is skipped: it holds fixed ports and runs only in a "
                  "private network namespace\n", what, strerror(err), program);
  return kSkip;
}

static int write_file(const char* path, const char* text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t len = strlen(text);
  ssize_t put = write(fd, text, len);
  int err = errno;
  close(fd);
  errno = err;
  return put == (ssize_t)len ? 0 : -1;
}

/* A user namespace in which this user keeps its own ids, so that files, markers and sockets the
 * test makes belong to the same user as outside. */
static int enter_user_and_net(void) {
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return -1;
  char map[64];
  if (write_file("/proc/self/setgroups", "deny") != 0 && errno != ENOENT) return -1;
  snprintf(map, sizeof(map), "%u %u 1\n", (unsigned)uid, (unsigned)uid);
  if (write_file("/proc/self/uid_map", map) != 0) return -1;
  snprintf(map, sizeof(map), "%u %u 1\n", (unsigned)gid, (unsigned)gid);
  if (write_file("/proc/self/gid_map", map) != 0) return -1;
  return 0;
}

/* Brings lo up and checks that 127.0.0.1 takes a listener. */
static int loopback_up(const char** what) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *what = "cannot open a socket in the new namespace";
    return -1;
  }
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "lo");
  int ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok && !(ifr.ifr_flags & IFF_UP)) {
    ifr.ifr_flags |= IFF_UP;
    ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP);
  }
  int err = errno;
  close(fd);
  if (!ok) {
    errno = err ? err : ENETDOWN;
    *what = "cannot bring the loopback up in the new namespace";
    return -1;
  }
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ok = fd >= 0 && bind(fd, (struct sockaddr*)&a, sizeof(a)) == 0 && listen(fd, 1) == 0;
  err = errno;
  if (fd >= 0) close(fd);
  if (!ok) {
    errno = err;
    *what = "127.0.0.1 takes no listener in the new namespace";
    return -1;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: vexo_netns_run PROGRAM [ARGS...]\n");
    return 2;
  }
  program = argv[1];
  /* A privileged caller needs no user namespace (and may be denied one); others need it. */
  if (unshare(CLONE_NEWNET) != 0 && enter_user_and_net() != 0)
    return skip("cannot make a private network namespace", errno);
  const char* what = NULL;
  if (loopback_up(&what) != 0) return skip(what, errno);
  execv(argv[1], argv + 1);
  fprintf(stderr, "vexo_netns_run: cannot run %s: %s\n", argv[1], strerror(errno));
  return 127;
}
