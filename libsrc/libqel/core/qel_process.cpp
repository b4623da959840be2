// Framework start-up and shutdown, process and system functions, the process markers, and process
// hosting: hosted child processes (qel::Process), the VM table of their host and the child's link
// (qel::SubProcess). The utility and marker functions: any thread, no state; OpenSSL's "default"
// and "legacy" providers are loaded when the library loads and unloaded at exit. Process hosting:
// every libuv handle and socket event on the host reactor's thread (calls from elsewhere are
// posted there and waited for); records and tables unlocked, one thread at a time.
#include "qel/qel_process.h"

#include <bzlib.h>
#include <cpuid.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <net/if.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <uv.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "libqel/core/qel_bzip2_internal.h"
#include "libqel/core/qel_filesystem_internal.h"
#include "libqel/core/qel_handler_internal.h"
#include "libqel/core/qel_process_internal.h"
#include "libqel/core/qel_subprocess_internal.h"
#include "libqel/core/qel_time_internal.h"
#include "qel/qel_error.h"
#include "qel/qel_filesystem.h"
#include "qel/qel_log.h"
#include "qel/qel_logger.h"
#include "qel/qel_process_marker.h"
#include "qel/qel_string.h"
#include "qel/qel_subprocess.h"
#include "qel/qel_sync.h"
#include "qel/qel_time.h"

namespace {

const char kFile[] = "libsrc/libqel/core/qel_process";

qel::AtomicLong _init_count;

// Holds OpenSSL's providers from load to exit.
struct OpenSslProviders {
  OpenSslProviders() {
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    default_ = OSSL_PROVIDER_load(nullptr, "default");
    legacy_ = OSSL_PROVIDER_load(nullptr, "legacy");
  }
  ~OpenSslProviders() {
    if (legacy_) OSSL_PROVIDER_unload(legacy_);
    if (default_) OSSL_PROVIDER_unload(default_);
  }
  OSSL_PROVIDER* default_;
  OSSL_PROVIDER* legacy_;
};
OpenSslProviders openssl_providers;

int old_oom_scale(int score) {
  if (score == -1000) return -17;
  return score < 0 ? score * 16 / 1000 : score * 15 / 1000;
}

}  // namespace

namespace qel {

int oom_adjust_files(const char* score_adj_path, const char* oom_adj_path, int score) {
  int fd = open(score_adj_path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    fd = open(oom_adj_path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    score = old_oom_scale(score);
  }
  char text[16];
  int len = snprintf(text, sizeof(text), "%d", score);
  ssize_t written = write(fd, text, static_cast<size_t>(len));
  int closed = close(fd);
  // The kernel refuses a score out of range at the write; that is a failure, not a success.
  if (written != len) return -1;
  return closed;
}

}  // namespace qel

extern "C" {

int qel_init(void) {
  if (++_init_count <= 1) {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) == 0) clock_nonotonic_coarse = 1;
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  }
  return 0;
}

void qel_fini(void) {
  qel::Logger::setCallback(qel::Logger::Callback());
  --_init_count;
}

bool qel_interrupted(void) { return errno == EINTR; }

void qel_msleep(int ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  nanosleep(&ts, nullptr);
}

void qel_enable_coredump(bool on) {
  prctl(PR_SET_DUMPABLE, on ? 1 : 0);
  struct rlimit limit;
  limit.rlim_cur = limit.rlim_max = on ? RLIM_INFINITY : 0;
  setrlimit(RLIMIT_CORE, &limit);
}

int qel_oom_adjust(int score) {
  return qel::oom_adjust_files("/proc/self/oom_score_adj", "/proc/self/oom_adj", score);
}

uint64_t qel_getmem(void) { return uv_get_total_memory() >> 20; }

long qel_getcpu(void) { return sysconf(_SC_NPROCESSORS_ONLN); }

int qel_compress(OKT_QEL_COMPRESS mode, void* dst, size_t* dst_len, const void* src, size_t src_len) {
  if (src_len == 0) {
    *dst_len = 0;
    return 0;
  }
  if (mode == QEL_COMPRESS_NONE) {
    if (*dst_len < src_len) return QEL_ERR_BUFFER_SHORT;
    memcpy(dst, src, src_len);
    *dst_len = src_len;
    return 0;
  }
  if (mode == QEL_COMPRESS_BZIP2) {
    // bzip2 counts in 32 bits: more room than that is simply not used, but a longer input
    // would be cut, so it is refused.
    unsigned room = *dst_len > UINT_MAX ? UINT_MAX : static_cast<unsigned>(*dst_len);
    *dst_len = 0;
    if (src_len > UINT_MAX) return QEL_ERR_LENGTH_EXCEEDED;
    int ret = qel::bz2BuffCompress(static_cast<char*>(dst), &room, static_cast<const char*>(src),
                                   static_cast<unsigned>(src_len), 9, 30);
    if (ret != BZ_OK) {
      QLG_LOG(4, kFile, 0, "error input:%d ret:%d", static_cast<int>(src_len), ret);
      return QEL_ERR_COMPRESS;
    }
    *dst_len = room;
    QLG_WRITE(0, kFile, 0, "bzip2", src_len, *dst_len);
    return 0;
  }
  QLG_LOG(4, kFile, 0, "unsupport cps:%d", static_cast<int>(mode));
  return QEL_ERR_NOTSUPPORTED;
}

int qel_decompress(OKT_QEL_COMPRESS mode, void* dst, size_t* dst_len, const void* src, size_t src_len) {
  if (src_len == 0) {
    *dst_len = 0;
    return 0;
  }
  if (mode == QEL_COMPRESS_NONE) {
    if (*dst_len < src_len) return QEL_ERR_BUFFER_SHORT;
    memcpy(dst, src, src_len);
    *dst_len = src_len;
    return 0;
  }
  if (mode == QEL_COMPRESS_BZIP2) {
    unsigned room = *dst_len > UINT_MAX ? UINT_MAX : static_cast<unsigned>(*dst_len);
    *dst_len = 0;
    if (src_len > UINT_MAX) return QEL_ERR_LENGTH_EXCEEDED;
    int ret = qel::bz2BuffDecompress(static_cast<char*>(dst), &room, static_cast<const char*>(src),
                                     static_cast<unsigned>(src_len));
    if (ret != BZ_OK) {
      const char* in = static_cast<const char*>(src);
      if (src_len >= 2) QLG_WRITE(4, kFile, 0, "bzip2", src_len, ret, in[0], in[1]);
      else QLG_WRITE(4, kFile, 0, "bzip2", src_len, ret, in[0]);
      return QEL_ERR_COMPRESS;
    }
    *dst_len = room;
    return 0;
  }
  if (qlg_getlevel() == 0) QLG_WRITE(0, kFile, 0, "unknowcps", static_cast<int>(mode));
  return -1;
}

}  // extern "C"

std::set<std::string> qel_get_mac(bool, bool) {
  std::set<std::string> result;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    QLG_LOG(4, kFile, 0, "Error: Failed to create socket.");
    return result;
  }
  char buf[4096];
  struct ifconf conf;
  conf.ifc_len = sizeof(buf);
  conf.ifc_buf = buf;
  if (ioctl(fd, SIOCGIFCONF, &conf) < 0) {
    QLG_LOG(4, kFile, 0, "Error: Failed to get interface list.");
    close(fd);
    return result;
  }
  const struct ifreq* it = conf.ifc_req;
  const struct ifreq* end = it + conf.ifc_len / static_cast<int>(sizeof(struct ifreq));
  for (; it != end; ++it) {
    struct ifreq req;
    memset(&req, 0, sizeof(req));
    strncpy(req.ifr_name, it->ifr_name, IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFHWADDR, &req) != 0) continue;
    const unsigned char* mac = reinterpret_cast<const unsigned char*>(req.ifr_hwaddr.sa_data);
    char text[32];
    snprintf(text, sizeof(text), "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    result.insert(text);
  }
  close(fd);
  return result;
}

std::set<std::string> qel_get_hardrive() {
  std::set<std::string> result;
  std::string text;
  qel::readFileText("/proc/scsi/scsi", &text);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("Serial Number:") == std::string::npos) continue;
    std::istringstream words(line);
    std::string first, second;
    if (words >> first >> second) result.insert(second);
  }
  return result;
}

std::string qel_get_cpuinfo() {
  char brand[49] = {0};
  for (unsigned i = 0; i < 3; ++i) {
    unsigned regs[4] = {0, 0, 0, 0};
    __cpuid(0x80000002u + i, regs[0], regs[1], regs[2], regs[3]);
    memcpy(brand + i * 16, regs, sizeof(regs));
  }
  return std::string(brand);
}

std::string qel_get_hostname() {
  char name[256] = {0};
  if (gethostname(name, sizeof(name) - 1) != 0) return "Unknown";
  return std::string(name);
}

qel_profile::qel_profile(const char* name, unsigned threshold_ms)
    : name_(name), start_(static_cast<uint32_t>(qel_tick())), threshold_ms_(threshold_ms) {}

qel_profile::~qel_profile() { check_point(0); }

void qel_profile::check_point(int step) {
  // 32-bit arithmetic tolerates the tick wrapping.
  uint32_t elapsed = static_cast<uint32_t>(qel_tick()) - start_;
  if (elapsed > threshold_ms_) QLG_WRITE(2, kFile, 0, "slow operation", step, name_ ? name_ : "", elapsed);
}

namespace qel {

namespace process_marker_detail {

std::atomic<void (*)()> write_pause{nullptr};

}  // namespace process_marker_detail

namespace process_marker {

namespace {

const char kMarkerSuffix[] = ".name";
const size_t kMarkerSuffixLen = sizeof(kMarkerSuffix) - 1;
// Process ids are below the kernel's PID_MAX_LIMIT (4 * 1024 * 1024).
const uint64_t kPidLimit = 4194304;

std::string uid_text() { return std::to_string(static_cast<unsigned long>(getuid())); }

// Reads at most limit bytes of path without following a final symbolic link.
bool read_small_file(const std::string& path, std::string& out, size_t limit) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[512];
  bool ok = true;
  while (out.size() < limit) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (out.size() > limit) out.resize(limit);
  return ok;
}

// The next line of text from pos (without its line feed); pos moves past the line feed.
std::string next_line(const std::string& text, size_t& pos) {
  if (pos >= text.size()) return std::string();
  size_t end = text.find('\n', pos);
  if (end == std::string::npos) end = text.size();
  std::string line = text.substr(pos, end - pos);
  pos = end + 1;
  return line;
}

// The process id of a marker's temporary file, "<pid>.name.XXXXXX", which a writer that ended
// before renaming it left behind.
bool parseMarkerTempPid(const char* name, uint64_t& pid) {
  static const char kTempSuffix[] = ".name.XXXXXX";
  const char* dot = strstr(name, ".name.");
  if (dot == nullptr || strlen(dot) != sizeof(kTempSuffix) - 1) return false;
  const std::string marker(name, static_cast<size_t>(dot - name) + kMarkerSuffixLen);
  return parseMarkerPid(marker.c_str(), pid);
}

}  // namespace

bool isOwnedDir(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

std::string markerDir() {
  std::string uid = uid_text();
  std::string runtime = "/run/user/" + uid;
  if (isOwnedDir(runtime)) return runtime + "/qel";
  return "/tmp/qel-" + uid;
}

bool ensureMarkerDir() {
  std::string dir = markerDir();
  struct stat st;
  if (lstat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
      QLG_LOG(3, kFile, __LINE__, "process marker dir invalid path=%s", dir.c_str());
      return false;
    }
    if (chmod(dir.c_str(), 0700) != 0) {
      QLG_LOG(3, kFile, __LINE__, "chmod process marker dir failed path=%s errno=%d", dir.c_str(), errno);
      return false;
    }
    return true;
  }
  if (errno != ENOENT) {
    QLG_LOG(3, kFile, __LINE__, "stat process marker dir failed path=%s errno=%d", dir.c_str(), errno);
    return false;
  }
  if (mkdir(dir.c_str(), 0700) == 0) return true;
  // Another process made it meanwhile: check it like an existing one.
  if (errno == EEXIST) return ensureMarkerDir();
  QLG_LOG(3, kFile, __LINE__, "create process marker dir failed path=%s errno=%d", dir.c_str(), errno);
  return false;
}

std::string markerPath(uint64_t pid) {
  return markerDir() + "/" + std::to_string(static_cast<unsigned long>(pid)) + kMarkerSuffix;
}

void trimMarkerLineEnd(std::string& line) {
  while (!line.empty() && line.back() == '\r') line.pop_back();
}

bool processStartTicks(uint64_t pid, std::string& ticks) {
  std::string stat;
  std::string path = "/proc/" + std::to_string(static_cast<unsigned long>(pid)) + "/stat";
  if (!read_small_file(path, stat, 4096)) return false;
  size_t pos = 0;
  std::string line = next_line(stat, pos);
  size_t close_paren = line.rfind(") ");
  if (close_paren == std::string::npos) return false;
  std::istringstream fields(line.substr(close_paren + 2));
  std::string token;
  // The first token after ") " is field 3.
  for (int field = 3; fields >> token; ++field) {
    if (field == 22) {
      ticks = token;
      return true;
    }
  }
  return false;
}

bool writeAll(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = write(fd, p, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool writeNameMarker(uint64_t pid, const std::string& vmname) {
  if (pid == 0 || vmname.empty()) return false;
  if (!ensureMarkerDir()) return false;
  std::string ticks;
  if (!processStartTicks(pid, ticks)) {
    QLG_LOG(3, kFile, __LINE__, "read process start ticks failed pid=%lu vmname=%s",
            static_cast<unsigned long>(pid), vmname.c_str());
    return false;
  }
  // Written beside the marker and renamed over it: a reader (the host deciding whether a pid is
  // its child, while the child rewrites its own marker) sees the old marker or the new one, never
  // one cut short.
  const std::string path = markerPath(pid);
  std::string temp = path + ".XXXXXX";
  int fd = mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) {
    QLG_LOG(3, kFile, __LINE__, "open process marker failed path=%s vmname=%s errno=%d", path.c_str(),
            vmname.c_str(), errno);
    return false;
  }
  if (void (*pause)() = process_marker_detail::write_pause.load()) pause();
  std::string content = vmname + "\n" + ticks + "\n";
  bool written = fchmod(fd, 0600) == 0 && writeAll(fd, content.data(), content.size());
  int saved = errno;
  if (close(fd) != 0 && written) {
    written = false;
    saved = errno;
  }
  if (written && rename(temp.c_str(), path.c_str()) != 0) {
    written = false;
    saved = errno;
  }
  if (!written) {
    QLG_LOG(3, kFile, __LINE__, "write process marker failed path=%s vmname=%s errno=%d", path.c_str(),
            vmname.c_str(), saved);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

void removeNameMarker(uint64_t pid) {
  if (pid == 0 || !ensureMarkerDir()) return;
  unlink(markerPath(pid).c_str());
}

bool isNameMarkerMatched(uint64_t pid, const std::string& vmname) {
  unsigned long id = static_cast<unsigned long>(pid);
  if (pid == 0 || vmname.empty()) {
    QLG_LOG(2, kFile, __LINE__, "process marker pid=%lu vmname='%s' -> false (invalid marker key)", id,
            vmname.c_str());
    return false;
  }
  if (!ensureMarkerDir()) return false;
  std::string content;
  if (!read_small_file(markerPath(pid), content, 4096)) {
    QLG_LOG(2, kFile, __LINE__, "process marker pid=%lu vmname='%s' -> false (marker missing)", id,
            vmname.c_str());
    return false;
  }
  size_t pos = 0;
  std::string name = next_line(content, pos);
  std::string stored = next_line(content, pos);
  trimMarkerLineEnd(name);
  trimMarkerLineEnd(stored);
  if (name != vmname) {
    QLG_LOG(2, kFile, __LINE__, "process marker pid=%lu vmname='%s' marker='%s' -> false", id,
            vmname.c_str(), name.c_str());
    return false;
  }
  std::string current;
  bool matched = !stored.empty() && processStartTicks(pid, current) && stored == current;
  QLG_LOG(2, kFile, __LINE__, "process marker pid=%lu vmname='%s' start='%s' current='%s' -> %s", id,
          vmname.c_str(), stored.c_str(), current.c_str(), matched ? "true" : "false");
  return matched;
}

bool parseMarkerPid(const char* name, uint64_t& pid) {
  if (name == nullptr || *name == '\0') return false;
  size_t len = strlen(name);
  if (len <= kMarkerSuffixLen || strcmp(name + len - kMarkerSuffixLen, kMarkerSuffix) != 0) return false;
  uint64_t value = 0;
  for (size_t i = 0; i < len - kMarkerSuffixLen; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    value = value * 10 + static_cast<uint64_t>(name[i] - '0');
    if (value >= kPidLimit) return false;
  }
  if (value == 0) return false;
  pid = value;
  return true;
}

void cleanupStaleNameMarkers() {
  if (!ensureMarkerDir()) return;
  std::string dir = markerDir();
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* entry = readdir(d)) {
    uint64_t pid = 0;
    if (!parseMarkerPid(entry->d_name, pid) && !parseMarkerTempPid(entry->d_name, pid)) continue;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) unlinkat(dirfd(d), entry->d_name, 0);
  }
  closedir(d);
}

}  // namespace process_marker
}  // namespace qel

// =============================================================================================
// Process hosting

namespace qel {

namespace {

template <class F>
int run_on_reactor(const SmartPtr<Reactor>& reactor, const char* name, F f) {
  return process_detail::runOnReactor(reactor, name, f);
}

// The uid of the peer of the local socket below a stream node (SO_PEERCRED). False when the node
// is no open qel::Pipe or the kernel gives no credentials.
bool peer_uid(const SmartPtr<IStream>& below, uid_t& uid) {
  Pipe* pipe = dynamic_cast<Pipe*>(below.get());
  if (pipe == nullptr || pipe->handle() == nullptr) return false;
  uv_os_fd_t fd = -1;
  if (uv_fileno(pipe->handle(), &fd) != 0) return false;
  struct ucred cred;
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  uid = cred.uid;
  return true;
}

ObjectCounter Process_object_counter("Process");

// How often a child being ended is looked at.
constexpr int kChildPollMs = 5;

// Another user's process must not command a worker or be commanded as one: only our own uid and
// root are accepted at the other end of a parent/child socket.
bool peer_uid_allowed(uid_t uid) { return uid == geteuid() || uid == 0; }

}  // namespace

std::string _toPipeName(const std::string& name) { return "/tmp/" + name; }

// ---------------------------------------------------------------------------------------------
// qel::Process

class Process::Impl {
 public:
  Impl(Process* owner, SubProcessHost* host, const ProcessInfo& info, bool inherit, std::function<void(int)> onexit)
      : counter_(Process_object_counter),
        owner_(owner),
        host_(host),
        process_info_(info),
        inherit_(inherit),
        onexit_(std::move(onexit)),
        closer_(this, endForRelease, signalForRelease) {
    memset(&process_handle_, 0, sizeof(process_handle_));
  }
  int startProcess(const SmartPtr<IStream>& stream);
  int attachProcess(const SmartPtr<IStream>& stream);
  int _doListenPipe(const SmartPtr<IStream>& stream);
  void markStopped(int code);
  void onExit(int code);
  void onClose();
  // The child's exit when it has ended and libuv has not seen it yet. Reactor thread.
  process_detail::ChildState collectExit();

  // The reactor's release, the child's handle still open: signalForRelease sends the child
  // SIGTERM, as it does to every other hosted child of the loop, before endForRelease waits for
  // it (SIGKILL once the grace counted from that SIGTERM has passed) and reaps it on the
  // releasing thread; its exit path closes the handle.
  static void signalForRelease(void* impl);
  static void endForRelease(void* impl);
  // Leaves the host: the host forgets the process, the listener closes (its factory points at
  // the process) and host_ is cleared. Reactor thread.
  void leaveHost();

  static void _qelProcessExitCb(uv_process_t* handle, int64_t exit_status, int term_signal);
  static void _qelCloseCb(uv_handle_t* handle);
  static void _qelStartFailedCloseCb(uv_handle_t* handle);
  static void closeListener(Process& process);
  static bool ownsUnreapedChild(const Process& process);
  static int signalChild(Process& process, int signal) {
    Impl* impl = process.impl_;
    if (impl == nullptr || !impl->spawned_) return -1;
    return uv_process_kill(&impl->process_handle_, signal);
  }
  static uint32_t spawnedPid(const Process& process) {
    return process.impl_ ? static_cast<uint32_t>(process.impl_->process_handle_.pid) : 0;
  }
  static process_detail::ChildState collectChildExit(Process& process) {
    return process.impl_ ? process.impl_->collectExit() : process_detail::ChildState::kNone;
  }

  ObjectCounterProxy counter_;
  Process* owner_;
  SubProcessHost* host_;
  uv_process_t process_handle_;  // zeroed while no child is spawned; data: this Impl
  ProcessInfo process_info_;
  bool inherit_;
  std::function<void(int)> onexit_;
  bool spawned_ = false;    // the handle watches a child this host spawned
  bool connected_ = false;  // the child's socket is open
  // From uv_spawn until the handle's close callback: the handle belongs to libuv and must not be
  // zeroed or spawned again.
  bool handle_in_use_ = false;
  SmartPtr<PipeAcceptor> acceptor_;  // made once
  SmartPtr<Object> context_;
  process_detail::SigchldHold sigchld_;  // from the spawn until its handle closed
  LoopCloser closer_;  // listed while the handle watches a spawned child (spawned_)
  // The qel_tick at which the release's SIGKILL is due, set as the release signals the child;
  // 0 before.
  uint64_t release_kill_at_ = 0;
};

void Process::Impl::leaveHost() {
  if (host_) host_->impl()->made_.erase(owner_);
  host_ = nullptr;
  if (!acceptor_) return;
  SmartPtr<PipeAcceptor> acceptor = acceptor_;
  acceptor_ = nullptr;
  acceptor->close();
}

int Process::Impl::startProcess(const SmartPtr<IStream>& stream) {
  ProcessInfo& info = process_info_;
  if (info.vmguid.empty() || info.exepath.empty() || !stream) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__,
                      "!process_info_.vmguid.empty() && !process_info_.exepath.empty() && subprocess_istream != nullptr");
    return -1;
  }
  if (handle_in_use_) {
    QLG_LOG(4, kFile, __LINE__, "start process %s refused: the earlier child's handle is still open",
            info.vmname.c_str());
    return QEL_ERR_PENDING_CLOSE;
  }
  // The host's own environment (with the record's entries) plus the host's process id.
  std::vector<qdp_base::nspair_t> env = info.env;
  qdp_base::nspair_t host_pid;
  host_pid.name = process_detail::kHostPidEnv;
  host_pid.value = std::to_string(static_cast<long>(getpid()));
  env.push_back(host_pid);
  std::vector<std::string> env_strings;
  std::vector<char*> env_pointers;
  int ret = process_detail::buildProcessEnvironment(env, env_strings, env_pointers);
  if (ret < 0) {
    QLG_LOG(4, kFile, __LINE__, "build process %s environment failed ret=%d", info.vmname.c_str(), ret);
    return ret;
  }
  memset(&process_handle_, 0, sizeof(process_handle_));
  ret = _doListenPipe(stream);
  if (ret < 0) return ret;

  uv_stdio_container_t stdio[3];
  memset(stdio, 0, sizeof(stdio));
  stdio[0].flags = UV_IGNORE;
  for (int fd = 1; fd <= 2; ++fd) {
    stdio[fd].flags = inherit_ ? UV_INHERIT_FD : UV_IGNORE;
    stdio[fd].data.fd = fd;
  }
  if (!isFilePathExists(info.exepath.c_str())) info.exepath = getModulePath();
  std::vector<std::string> args = {info.exepath, "work", "--vmguid", info.vmguid, "--vmtype", info.vmtype,
                                   "--vmname", info.vmname, "--vmpath", info.vmpath};
  args.insert(args.end(), info.args.begin(), info.args.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);

  uv_process_options_t options;
  memset(&options, 0, sizeof(options));
  options.exit_cb = _qelProcessExitCb;
  options.file = info.exepath.c_str();
  options.args = argv.data();
  options.env = env_pointers.empty() ? nullptr : env_pointers.data();
  options.cwd = info.workdir.empty() ? nullptr : info.workdir.c_str();
  options.flags = 0;
  options.stdio_count = 3;
  options.stdio = stdio;

  process_handle_.data = this;
  owner_->__addref();  // the handle's reference, released by its close callback
  handle_in_use_ = true;
  sigchld_.take();
  ret = uv_spawn(host_->reactor_ptr()->loop_t(), &process_handle_, &options);
  if (ret != 0) {
    QLG_LOG(4, kFile, __LINE__, "uv_spawn process %s failed ret=%d", info.exepath.c_str(), ret);
    // libuv has taken the handle into its loop even when the spawn failed: it is closed, and
    // its close callback drops the reference, before the handle may be used again.
    uv_close(reinterpret_cast<uv_handle_t*>(&process_handle_), _qelStartFailedCloseCb);
    return ret;
  }
  spawned_ = true;
  info.pid = static_cast<uint32_t>(process_handle_.pid);
  if (process_marker::writeNameMarker(info.pid, info.vmname)) {
    info.starttime = qel_timestamp_now();
    info.vmstatus |= kRunningVmStatus;
    closer_.list(host_->reactor_ptr().get());
    return 0;
  }
  QLG_LOG(4, kFile, __LINE__, "write process marker failed for %s pid=%u", info.vmname.c_str(), info.pid);
  const pid_t child = process_handle_.pid;
  uv_process_kill(&process_handle_, SIGTERM);
  uv_close(reinterpret_cast<uv_handle_t*>(&process_handle_), _qelStartFailedCloseCb);
  // libuv waits only for the children of open handles: this one is reaped here.
  process_detail::reapAbandonedChild(host_->reactor_ptr().get(), child);
  spawned_ = false;
  info.pid = 0;
  return -1;
}

int Process::Impl::attachProcess(const SmartPtr<IStream>& stream) {
  if (process_handle_.pid != 0 || process_info_.vmguid.empty() || !stream) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__,
                      "process_handle_.pid == 0 && !process_info_.vmguid.empty() && subprocess_istream != nullptr");
    return -1;
  }
  return _doListenPipe(stream);
}

int Process::Impl::_doListenPipe(const SmartPtr<IStream>& stream) {
  if (process_info_.vmguid.empty() || !stream) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "!process_info_.vmguid.empty() && subprocess_istream != nullptr");
    return -1;
  }
  if (acceptor_) return 0;
  const std::string path = _toPipeName(process_info_.vmguid);
  // vmguid comes from outside (commands, the table): it must stay a plain name under /tmp.
  if (!process_detail::isValidVmGuid(process_info_.vmguid)) {
    QLG_LOG(4, kFile, __LINE__, "Process Pipe Listen failed: %s, ret=%d", path.c_str(), -22);
    return -22;
  }
  // Only our own socket that nothing is bound to any more (left by an earlier run) is removed.
  // A live socket at the path, another program's listener or one still being set up, is not
  // ours, and neither is whatever else is there.
  const int occupied = pipe_detail::removeStaleSocket(path);
  if (occupied < 0) {
    QLG_LOG(4, kFile, __LINE__, "Process Pipe Listen failed: %s, ret=%d", path.c_str(), occupied);
    return occupied;
  }
  SmartPtr<Reactor> reactor = host_->reactor_ptr();
  Process* owner = owner_;
  acceptor_ = new PipeAcceptor(
      reactor,
      [owner]() -> Pipe* {
        // One child, one link: a second connection would take the link over and mix its bytes
        // into the child's; it is closed unserved.
        if (owner->prev_) {
          QLG_LOG(4, kFile, __LINE__, "Process %s refused a second connection on its socket",
                  owner->impl_->process_info_.vmname.c_str());
          return nullptr;
        }
        // The process's own loop reference: the listener, an open handle, keeps no outside
        // holder of the reactor.
        Pipe* pipe = new Pipe(owner->reactor_ptr(), 16);
        pipe->link(SmartPtr<IStream>(owner));
        return pipe;
      },
      false);
  int ret = process_detail::listenPipeOrReset(acceptor_, path.c_str());
  if (ret < 0) {
    QLG_LOG(4, kFile, __LINE__, "Process Pipe Listen failed: %s, ret=%d", path.c_str(), ret);
    return ret;
  }
  QLG_LOG(2, kFile, __LINE__, "Process Pipe Listening on: %s", path.c_str());
  return 0;
}

void Process::Impl::markStopped(int code) {
  // A stop on request clears pid before the child is gone: the marker is the spawned child's.
  process_marker::removeNameMarker(spawned_ && process_handle_.pid > 0 ? static_cast<uint64_t>(process_handle_.pid)
                                                                      : process_info_.pid);
  process_info_.pid = 0;
  connected_ = false;
  process_info_.endtime = qel_timestamp_now();
  process_info_.exitcode = code;
  clearStoppedVmStatus(process_info_);
  // A stopped host recorded its children's stop before it closed its table.
  if (host_ == nullptr || host_->impl()->stopped_) return;
  int ret = owner_->upsert();
  if (ret < 0)
    QLG_LOG(4, kFile, __LINE__, "Process %s upsert exit state failed ret=%d", process_info_.vmname.c_str(), ret);
}

void Process::Impl::onExit(int code) {
  markStopped(code);
  if (spawned_) {
    closer_.unlist();
    uv_close(reinterpret_cast<uv_handle_t*>(&process_handle_), _qelCloseCb);
    spawned_ = false;
  }
}

void Process::Impl::onClose() {
  memset(&process_handle_, 0, sizeof(process_handle_));
  handle_in_use_ = false;
  if (onexit_) onexit_(process_info_.exitcode);
}

void Process::Impl::_qelProcessExitCb(uv_process_t* handle, int64_t exit_status, int term_signal) {
  QLG_WRITE(2, kFile, __LINE__, "ProcessExitCb", exit_status, term_signal);
  if (handle == nullptr || handle->data == nullptr) return;
  Impl* impl = static_cast<Impl*>(handle->data);
  impl->onExit(term_signal != 0 ? term_signal + 128 : static_cast<int>(exit_status));
}

process_detail::ChildState Process::Impl::collectExit() {
  if (spawned_) {
    const pid_t pid = process_handle_.pid;
    int status = 0;
    pid_t ret;
    do {
      ret = waitpid(pid, &status, WNOHANG);
    } while (ret < 0 && errno == EINTR);
    if (ret == 0) return process_detail::ChildState::kRunning;
    // Reaped here, or (ECHILD) by nobody who will tell: either way libuv will not report it.
    const int code = ret != pid ? -1 : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    QLG_WRITE(2, kFile, __LINE__, "ProcessExitCb", code, pid);
    onExit(code);
  }
  return handle_in_use_ ? process_detail::ChildState::kClosing : process_detail::ChildState::kNone;
}

void Process::Impl::signalForRelease(void* p) {
  Impl* impl = static_cast<Impl*>(p);
  if (!impl->spawned_ || impl->release_kill_at_ != 0) return;
  QLG_LOG(2, kFile, __LINE__, "Ending subprocess %s (pid=%d) with its reactor", impl->process_info_.vmname.c_str(),
          static_cast<int>(impl->process_handle_.pid));
  uv_process_kill(&impl->process_handle_, SIGTERM);
  impl->release_kill_at_ = qel_tick() + process_detail::kChildEndGraceMs;
}

void Process::Impl::endForRelease(void* p) {
  Impl* impl = static_cast<Impl*>(p);
  if (!impl->spawned_) return;
  signalForRelease(p);
  const uint64_t kill_at = impl->release_kill_at_;
  impl->release_kill_at_ = 0;
  impl->onExit(process_detail::reapChild(impl->process_handle_.pid, kill_at));
}

void Process::Impl::_qelCloseCb(uv_handle_t* handle) {
  if (handle->data == nullptr) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "handle->data != 0");
    return;
  }
  Impl* impl = static_cast<Impl*>(handle->data);
  SmartPtr<Process> keep;
  keep.__assign(impl->owner_);  // takes over the handle's reference
  impl->sigchld_.giveBack();
  impl->onClose();
}

void Process::Impl::closeListener(Process& process) {
  Impl* impl = process.impl_;
  if (impl == nullptr || !impl->acceptor_) return;
  SmartPtr<PipeAcceptor> acceptor = impl->acceptor_;
  impl->acceptor_ = nullptr;
  acceptor->close();
}

bool Process::Impl::ownsUnreapedChild(const Process& process) {
  const Impl* impl = process.impl_;
  return impl != nullptr && impl->spawned_ && impl->process_handle_.pid > 0;
}

void Process::Impl::_qelStartFailedCloseCb(uv_handle_t* handle) {
  if (handle->data == nullptr) {
    QLG_ASSERT_FAILED(__func__, kFile, __LINE__, "handle->data != 0");
    return;
  }
  Impl* impl = static_cast<Impl*>(handle->data);
  SmartPtr<Process> keep;
  keep.__assign(impl->owner_);
  memset(&impl->process_handle_, 0, sizeof(impl->process_handle_));
  impl->handle_in_use_ = false;
  impl->sigchld_.giveBack();
}

Process::Process(SubProcessHost* host, const ProcessInfo& info, bool inherit, std::function<void(int)> onexit)
    : qdp::qdp_stream(host ? host->reactor_ptr() : SmartPtr<Reactor>(), 0),
      impl_(new Impl(this, host, info, inherit, std::move(onexit))) {
  if (host == nullptr) return;
  // The host's set is the loop's: the host cuts every process in it loose as it goes. The run is
  // not refused for a full queue; only a host without a loop cannot take the process.
  const int ret = run_on_reactor(reactor_ptr(), "Process::Process", [this, host]() {
    host->impl()->made_.insert(this);
    return 0;
  });
  if (ret >= 0) return;
  impl_->host_ = nullptr;
  QLG_LOG(4, kFile, __LINE__, "Process %s made without its host: the host's loop did not take it (ret=%d)",
          info.vmname.c_str(), ret);
}

Process::~Process() {
  // On the loop, where the host cuts its processes loose: a host still there forgets this one
  // (the run waits its turn however full the queue is). A released reactor had its host gone and
  // its listener closed before.
  run_on_reactor(reactor_ptr(), "Process::~Process", [this]() {
    impl_->leaveHost();
    return 0;
  });
  delete impl_;
}

int Process::startProcess() {
  if (impl_ == nullptr) return -1;
  return run_on_reactor(reactor_ptr(), "startProcess", [this]() {
    if (impl_->host_ == nullptr) return -1;
    ProcessInfo& info = impl_->process_info_;
    if (info.autoadd > 1) {
      QLG_LOG(2, kFile, __LINE__, "External registered process %s (PID %u) attached for monitoring",
              info.vmname.c_str(), info.pid);
      return 0;
    }
    if (isRunning()) {
      QLG_LOG(2, kFile, __LINE__, "SubProcessHost::invoke skip start, process %s pipe is already connected",
              info.vmname.c_str());
      return 0;
    }
    SmartPtr<IStream> self(this);
    if (info.pid != 0 && _isSubProcessExists(info.pid, getFileName(info.exepath.c_str()), info.vmname, false)) {
      QLG_LOG(2, kFile, __LINE__, "SubProcessHost::invoke attachProcess, process %s is already running pid=%u",
              info.vmname.c_str(), info.pid);
      return impl_->attachProcess(self);
    }
    return impl_->startProcess(self);
  });
}

int Process::kill(int signal) {
  if (impl_ == nullptr) return -1;
  if (signal == 0) signal = SIGTERM;
  return run_on_reactor(reactor_ptr(), "Process::kill", [this, signal]() {
    if (impl_->host_ == nullptr) return -1;
    // A spawned child is signalled until it is reaped, even once a stop recorded pid 0.
    if (impl_->spawned_) return uv_process_kill(&impl_->process_handle_, signal);
    if (impl_->process_info_.pid == 0) return -1;
    return ::kill(static_cast<pid_t>(impl_->process_info_.pid), signal);
  });
}

void Process::detachHost() {
  if (impl_ == nullptr || impl_->host_ == nullptr) return;
  impl_->leaveHost();
}

SubProcessHost* Process::host() const { return impl_ ? impl_->host_ : nullptr; }

uint32_t Process::pid() const { return impl_ ? impl_->process_info_.pid : 0; }
bool Process::isRunning() const { return impl_ && impl_->connected_; }
const Process::ProcessInfo& Process::processInfo() const { return impl_->process_info_; }
Process::ProcessInfo& Process::processInfo() { return impl_->process_info_; }
void Process::setContextPtr(const SmartPtr<Object>& context) { impl_->context_ = context; }
const SmartPtr<Object>& Process::getContextPtr() const { return impl_->context_; }

int Process::upsert() {
  if (impl_ == nullptr || impl_->host_ == nullptr) return -1;
  return impl_->host_->impl()->_instanceUpsert(impl_->process_info_, false);
}

void Process::on_open(bool passive, const _qel_sockaddr_t& remote) {
  ProcessInfo& info = impl_->process_info_;
  uid_t uid = 0;
  if (!peer_uid(prev_, uid) || !peer_uid_allowed(uid)) {
    QLG_LOG(4, kFile, __LINE__, "Process %s refused peer uid=%u", info.vmname.c_str(), static_cast<unsigned>(uid));
    // Unlinked first, so that the refused connection's close does not mark this VM disconnected.
    SmartPtr<IStream> below = prev_;
    prev_ = nullptr;
    if (below) {
      below->link(SmartPtr<IStream>());
      below->close();
    }
    return;
  }
  QLG_LOG(0, kFile, __LINE__, "pipe_name=%s", info.vmguid.c_str());
  new_connection();
  impl_->connected_ = true;
  info.vmstatus |= kRunningVmStatus;
  IStream::on_open(passive, remote);
  upsert();
  SubProcessHost* host = impl_->host_;
  if (host && host->context().onconnect) host->context().onconnect(SmartPtr<Process>(this));
}

void Process::on_close() {
  SmartPtr<Process> self(this);
  ProcessInfo& info = impl_->process_info_;
  QLG_LOG(0, kFile, __LINE__, "Instance::on_close pipe_name=%s", info.vmguid.c_str());
  qdp::qdp_stream::on_close();
  prev_ = nullptr;
  impl_->connected_ = false;
  if (info.autoadd <= 1) {
    clearStoppedVmStatus(info);
    upsert();
  }
  SubProcessHost* host = impl_->host_;
  if (host && host->context().ondisconnect) host->context().ondisconnect(self);
}

bool Process::isProcessExists(uint64_t pid64, const std::string& name) {
  const int pid = static_cast<int>(pid64);
  const char* pname = name.c_str();
  if (pid64 == 0 || pid64 > static_cast<uint64_t>(INT_MAX) || pid <= 0) {
    QLG_LOG(2, kFile, __LINE__, "isProcessExists pid=%d name='%s' -> false (invalid pid)", pid, pname);
    return false;
  }
  if (::kill(pid, 0) != 0) {
    int err = errno;
    if (err == ESRCH) {
      QLG_LOG(2, kFile, __LINE__, "isProcessExists pid=%d name='%s' -> false (ESRCH)", pid, pname);
      return false;
    }
    if (err != EPERM) {
      QLG_LOG(2, kFile, __LINE__, "isProcessExists pid=%d name='%s' -> false (kill errno=%d)", pid, pname, err);
      return false;
    }
  }
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/status", pid);
  std::string status_text;
  if (!readFileText(path, &status_text)) {
    QLG_LOG(2, kFile, __LINE__, "isProcessExists pid=%d name='%s' -> false (status open failed)", pid, pname);
    return false;
  }
  int tgid = -1;
  std::istringstream status(status_text);
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 5, "Tgid:") != 0) continue;
    const char* p = line.c_str() + 5;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p >= '0' && *p <= '9') tgid = atoi(p);
    break;
  }
  if (tgid != pid) {
    QLG_LOG(2, kFile, __LINE__, "isProcessExists pid=%d name='%s' tgid=%d -> false (not leader)", pid, pname, tgid);
    return false;
  }
  if (name.empty()) {
    QLG_LOG(2, kFile, __LINE__, "isProcessExists pid=%d -> false (empty process_name, cannot verify identity)", pid);
    return false;
  }
  snprintf(path, sizeof(path), "/proc/%d/exe", pid);
  char exe[4096];
  ssize_t n = readlink(path, exe, sizeof(exe) - 1);
  if (n < 0) {
    QLG_LOG(2, kFile, __LINE__, "isProcessExists pid=%d name='%s' -> false (readlink errno=%d)", pid, pname, errno);
    return false;
  }
  exe[n] = '\0';
  const char* base = strrchr(exe, '/');
  base = base ? base + 1 : exe;
  bool match = strlen(base) >= name.size() && strncasecmp(base, pname, name.size()) == 0;
  QLG_LOG(2, kFile, __LINE__, "isProcessExists pid=%d name='%s' exe='%s' -> %s", pid, pname, base,
          match ? "true" : "false");
  return match;
}

bool _isSubProcessExists(uint64_t pid, const std::string& exe_name, const std::string& vmname, bool repair) {
  if (!Process::isProcessExists(pid, exe_name)) return false;
  if (process_marker::isNameMarkerMatched(pid, vmname)) return true;
  if (!repair) return false;
  if (!process_marker::writeNameMarker(pid, vmname)) {
    QLG_LOG(4, kFile, __LINE__, "repair process marker failed for %s pid=%lu", vmname.c_str(),
            static_cast<unsigned long>(pid));
    return false;
  }
  bool matched = process_marker::isNameMarkerMatched(pid, vmname);
  QLG_LOG(3, kFile, __LINE__, "repair process marker for %s pid=%lu -> %s", vmname.c_str(),
          static_cast<unsigned long>(pid), matched ? "true" : "false");
  return matched;
}

namespace process_detail {

const char kHostPidEnv[] = "QEL_VMHOST_PID";

namespace {

std::mutex sigchld_lock;
int sigchld_holds = 0;             // under sigchld_lock
struct sigaction program_sigchld;  // under sigchld_lock; the program's, while any hold is taken

}  // namespace

void SigchldHold::take() {
  if (held_) return;
  held_ = true;
  std::lock_guard<std::mutex> guard(sigchld_lock);
  if (sigchld_holds++ == 0) sigaction(SIGCHLD, nullptr, &program_sigchld);
}

void SigchldHold::giveBack() {
  if (!held_) return;
  held_ = false;
  std::lock_guard<std::mutex> guard(sigchld_lock);
  if (--sigchld_holds > 0) return;
  // Only the default libuv leaves is replaced: a handler found here is not libuv's to give up.
  struct sigaction now;
  if (sigaction(SIGCHLD, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) return;
  sigaction(SIGCHLD, &program_sigchld, nullptr);
}

void closeListener(Process& process) { Process::Impl::closeListener(process); }

ChildState collectChildExit(Process& process) { return Process::Impl::collectChildExit(process); }

int reapChild(pid_t pid, uint64_t kill_at) {
  bool killed = false;
  int status = 0;
  for (;;) {
    const pid_t ret = waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (ret == pid) break;
    if (ret < 0 && errno == EINTR) continue;
    if (ret < 0) return -1;
    if (qel_tick() >= kill_at) {
      QLG_LOG(4, kFile, __LINE__, "child pid=%d did not end after SIGTERM, sending SIGKILL", static_cast<int>(pid));
      ::kill(pid, SIGKILL);
      killed = true;
      continue;
    }
    qel_msleep(kChildPollMs);
  }
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

bool ownsUnreapedChild(const Process& process) { return Process::Impl::ownsUnreapedChild(process); }

int signalChild(Process& process, int signal) { return Process::Impl::signalChild(process, signal); }

uint32_t childPid(const Process& process) {
  return ownsUnreapedChild(process) ? Process::Impl::spawnedPid(process) : process.pid();
}

namespace {

constexpr int kAbandonedChildPollMs = 10;
constexpr uint64_t kAbandonedChildGraceMs = 1000;

// Looks for an abandoned child every kAbandonedChildPollMs on the reactor thread until it is
// reaped; past the grace it gets SIGKILL. The reactor is held by pointer: the task runs only
// from its loop, and a reference would keep a stopped reactor alive through its own timer.
class AbandonedChildReaper : public Task {
 public:
  AbandonedChildReaper(Reactor* reactor, pid_t pid)
      : Task("AbandonedChildReaper"), reactor_(reactor), pid_(pid), kill_at_(qel_tick() + kAbandonedChildGraceMs) {}

  void call() override { poll(); }

  void poll() {
    int status = 0;
    pid_t ret;
    do {
      ret = waitpid(pid_, &status, WNOHANG);
    } while (ret < 0 && errno == EINTR);
    if (ret != 0) return;  // reaped, or no child of this process any more
    if (!killed_ && qel_tick() >= kill_at_) {
      QLG_LOG(4, kFile, __LINE__, "abandoned child pid=%d did not end after SIGTERM, sending SIGKILL",
              static_cast<int>(pid_));
      ::kill(pid_, SIGKILL);
      killed_ = true;
    }
    if (reactor_->delegate_delay(SmartPtr<Task>(this), kAbandonedChildPollMs) == 0) return;
    // Nothing will look again: end the child now and wait for it (SIGKILL cannot be ignored).
    if (!killed_) ::kill(pid_, SIGKILL);
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

 private:
  Reactor* reactor_;
  pid_t pid_;
  uint64_t kill_at_;
  bool killed_ = false;
};

}  // namespace

void reapAbandonedChild(Reactor* reactor, pid_t pid) {
  SmartPtr<AbandonedChildReaper> reaper(new AbandonedChildReaper(reactor, pid));
  reaper->poll();
}

std::string canonicalEnvName(const std::string& name) { return name; }

int buildProcessEnvironment(const std::vector<qdp_base::nspair_t>& overrides, std::vector<std::string>& strings,
                            std::vector<char*>& pointers) {
  strings.clear();
  pointers.clear();
  if (overrides.empty()) return 0;
  for (const qdp_base::nspair_t& item : overrides) {
    if (item.name.empty() || item.name.find('=') != std::string::npos || item.name.find('\0') != std::string::npos)
      return -22;
  }
  uv_env_item_t* items = nullptr;
  int count = 0;
  int ret = uv_os_environ(&items, &count);
  if (ret != 0) return ret;
  std::map<std::string, std::string> merged;
  for (int i = 0; i < count; ++i) merged[canonicalEnvName(items[i].name)] = items[i].value;
  uv_os_free_environ(items, count);
  for (const qdp_base::nspair_t& item : overrides) merged[canonicalEnvName(item.name)] = item.value;
  strings.reserve(merged.size());
  for (const auto& entry : merged) strings.push_back(entry.first + "=" + entry.second);
  for (std::string& s : strings) pointers.push_back(&s[0]);
  pointers.push_back(nullptr);
  return 0;
}

int listenPipeOrReset(SmartPtr<PipeAcceptor>& acceptor, const char* path) {
  if (!acceptor || path == nullptr) return -22;
  int ret = acceptor->listen(path);
  if (ret < 0) {
    acceptor->close();
    acceptor = nullptr;
  }
  return ret;
}

bool isValidVmGuid(const std::string& vmguid) {
  if (vmguid.empty() || vmguid.size() > 100 || vmguid == "." || vmguid == "..") return false;
  for (char c : vmguid) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace process_detail

// ---------------------------------------------------------------------------------------------
// The VM table

std::string SubProcessHost::Impl::_createSql() const {
  return qel_string_format(
      1024,
      "CREATE TABLE IF NOT EXISTS %s (vmname TEXT PRIMARY KEY, vmtype TEXT, vmpath TEXT, vmaddr TEXT,vmport "
      "INTEGER,workdir TEXT,exepath TEXT, args TEXT,env TEXT,vmguid TEXT,stormaddr TEXT,stormport INTEGER,stormtopic "
      "TEXT,delayed INTEGER,pid INTEGER,starttime BIGINTEGER,endtime BIGINTEGER,extra TEXT,autoadd INTEGER DEFAULT "
      "0,vmstatus INTEGER DEFAULT 0);",
      context_.tablename.c_str());
}

std::string SubProcessHost::Impl::_probeVMStatusColumnSql() const {
  return qel_string_format(1024, "SELECT vmstatus FROM %s LIMIT 0;", context_.tablename.c_str());
}

std::string SubProcessHost::Impl::_addVMStatusColumnSql() const {
  return qel_string_format(1024, "ALTER TABLE %s ADD COLUMN vmstatus INTEGER DEFAULT 0;", context_.tablename.c_str());
}

std::string SubProcessHost::Impl::_queryAllSql() const {
  return qel_string_format(1024,
                           "SELECT vmname, vmtype, vmpath, vmaddr, vmport, workdir, exepath, args, env, vmguid, "
                           "stormaddr, stormport, stormtopic, delayed, pid, starttime, endtime, extra, autoadd, "
                           "vmstatus FROM %s;",
                           context_.tablename.c_str());
}

std::string SubProcessHost::Impl::_upsertSql() const {
  return qel_string_format(1024,
                           "INSERT OR REPLACE INTO %s (vmname, vmtype, vmpath, vmaddr, vmport, workdir, exepath, "
                           "args, env, vmguid, stormaddr, stormport, stormtopic, delayed, pid, starttime, endtime, "
                           "extra, autoadd, vmstatus) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);",
                           context_.tablename.c_str());
}

std::string SubProcessHost::Impl::_deleteSql() const {
  return qel_string_format(1024, "DELETE FROM %s WHERE vmname = ?;", context_.tablename.c_str());
}

SmartPtr<qdb::Connection> SubProcessHost::Impl::connection() {
  if (!db_) return SmartPtr<qdb::Connection>();
  return db_->getConnection();
}

int SubProcessHost::Impl::_createDatabase() {
  std::string connstr =
      qel_string_format(1024, "%s?PRAGMA synchronous=NORMAL;PRAGMA journal_mode=WAL", context_.dbfile.c_str());
  db_ = new qdb::Database(qdb::QDB_SQLITE, connstr);
  if (!db_) return -1;
  return _createVMTable();
}

int SubProcessHost::Impl::_createVMTable() {
  SmartPtr<qdb::Connection> conn = connection();
  if (!conn) return -1;
  qdb::Statement::none out;
  int ret = conn->execute<qdb::Statement::none>(_createSql(), out, qdb::Statement::_none);
  if (ret < 0) return ret;
  // A table made before the status column existed gains it, 0 in every row.
  ret = conn->execute<qdb::Statement::none>(_probeVMStatusColumnSql(), out, qdb::Statement::_none);
  if (ret < 0) return conn->execute<qdb::Statement::none>(_addVMStatusColumnSql(), out, qdb::Statement::_none);
  return ret;
}

int SubProcessHost::Impl::_instanceQueryAll(std::vector<Process::ProcessInfo>& rows) {
  SmartPtr<qdb::Connection> conn = connection();
  if (!conn) return -1;
  int ret = conn->execute<qdb::Statement::none>(_queryAllSql(), rows, qdb::Statement::_none);
  return ret < 0 ? ret : 0;
}

int SubProcessHost::Impl::_instanceUpsert(const Process::ProcessInfo& info, bool force) {
  // A VM stopped on request is written only by the operations that stop or restore it.
  if (!force && (info.vmstatus & Process::kStoppedVmStatusPersistMask) != 0) return 0;
  SmartPtr<qdb::Connection> conn = connection();
  if (!conn) return -1;
  qdb::Statement::none out;
  int ret = conn->execute<Process::ProcessInfo>(_upsertSql(), out, info);
  if (ret < 0) {
    QLG_LOG(4, kFile, __LINE__, "Insert subprocess into database failed ret=%d", ret);
    return ret;
  }
  return 0;
}

int SubProcessHost::Impl::_instanceDelete(const std::string& vmname) {
  SmartPtr<qdb::Connection> conn = connection();
  if (!conn) return -1;
  qdb::Statement::none out;
  return conn->execute<std::string>(_deleteSql(), out, vmname);
}

qdb::Statement& operator<<(qdb::Statement& stmt, const Process::ProcessInfo& info) {
  return stmt << info.vmname << info.vmtype << info.vmpath << info.vmaddr << info.vmport << info.workdir
              << info.exepath << _serializeArgs(info.args) << _serializeEnv(info.env) << info.vmguid
              << info.stormaddr << info.stormport << info.stormtopic << info.delayed << info.pid << info.starttime
              << info.endtime << info.extra << info.autoadd << info.vmstatus;
}

qdb::Statement& operator>>(qdb::Statement& stmt, Process::ProcessInfo& info) {
  std::string args;
  std::string env;
  stmt >> info.vmname >> info.vmtype >> info.vmpath >> info.vmaddr >> info.vmport >> info.workdir >> info.exepath >>
      args >> env >> info.vmguid >> info.stormaddr >> info.stormport >> info.stormtopic >> info.delayed >> info.pid >>
      info.starttime >> info.endtime >> info.extra >> info.autoadd >> info.vmstatus;
  info.args = _parseArgs(args);
  info.env = _parseEnv(env);
  return stmt;
}

std::string _serializeArgs(const std::vector<std::string>& args) {
  nlohmann::json array = nlohmann::json::array();
  for (const std::string& arg : args) array.push_back(arg);
  return array.dump();  // throws on invalid UTF-8
}

std::vector<std::string> _parseArgs(const std::string& text) {
  std::vector<std::string> args;
  if (text.empty()) return args;
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_array()) return args;
  for (const nlohmann::json& item : json) {
    if (!item.is_string()) {
      QLG_LOG(4, kFile, __LINE__, "Parse args json failed:%s", text.c_str());
      return std::vector<std::string>();
    }
    args.push_back(item.get<std::string>());
  }
  return args;
}

std::string _serializeEnv(const std::vector<qdp_base::nspair_t>& env) {
  nlohmann::json object = nlohmann::json::object();
  for (const qdp_base::nspair_t& item : env) object[item.name] = item.value;
  return object.dump();  // names sorted; throws on invalid UTF-8
}

std::vector<qdp_base::nspair_t> _parseEnv(const std::string& text) {
  std::vector<qdp_base::nspair_t> env;
  if (text.empty()) return env;
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return env;
  for (auto it = json.begin(); it != json.end(); ++it) {
    if (!it.value().is_string()) {
      QLG_LOG(4, kFile, __LINE__, "Parse env json failed:%s", text.c_str());
      return std::vector<qdp_base::nspair_t>();
    }
    qdp_base::nspair_t item;
    item.name = it.key();
    item.value = it.value().get<std::string>();
    env.push_back(std::move(item));
  }
  return env;
}

// ---------------------------------------------------------------------------------------------
// qel::SubProcess

class SubProcess::Impl {
 public:
  // The default stream of a link: reports to the program's callbacks.
  class SubProcessStream : public qdp::qdp_stream {
   public:
    SubProcessStream(const SmartPtr<Reactor>& reactor, SubProcess* link, OpenedFn opened, ClosedFn closed,
                     PacketFn packet)
        : qdp::qdp_stream(reactor, 0),
          link_(link),
          opened_(std::move(opened)),
          closed_(std::move(closed)),
          packet_(std::move(packet)) {}

    void on_open(bool, const _qel_sockaddr_t&) override {
      if (opened_) opened_(link_.get());
    }
    void on_close() override {
      SmartPtr<SubProcess> link = link_;
      QLG_LOG(2, kFile, __LINE__, "SubProcessStream connection closed");
      qdp::qdp_stream::on_close();
      if (closed_) closed_(link.get());
    }
    int on_packet(const qdp::qdp_head& head, const RefBlock&, const RefBlock& whole, const Any& ctx) override {
      QLG_LOG(2, kFile, __LINE__, "SubProcessStream read %d:%d", static_cast<int>(head.msgmid),
              static_cast<int>(head.length));
      if (packet_) {
        RefBlock copy(whole);
        packet_(link_.get(), head, copy, ctx);
      }
      return 0;
    }

   private:
    SmartPtr<SubProcess> link_;  // the stream keeps its link alive
    OpenedFn opened_;
    ClosedFn closed_;
    PacketFn packet_;
  };

  // Sits between the pipe and the program's stream until the pipe opened: checks who listens
  // before anything of the program's stream sees the connection.
  class PeerCheck : public IStream {
   public:
    void on_open(bool passive, const _qel_sockaddr_t& remote) override {
      uid_t uid = 0;
      if (!peer_uid(prev_, uid) || !peer_uid_allowed(uid)) {
        QLG_LOG(4, kFile, __LINE__, "SubProcess refused host socket of uid=%u", static_cast<unsigned>(uid));
        SmartPtr<IStream> below = prev_;
        if (below) below->close();
        return;
      }
      // Out of the chain: the program's stream sits directly on the pipe from now on.
      SmartPtr<IStream> self(this);
      SmartPtr<IStream> below = prev_;
      SmartPtr<IStream> above = next_;
      if (below && above) {
        next_ = nullptr;
        prev_ = nullptr;
        below->link(above);
        above->on_open(passive, remote);
      }
    }
  };

  Impl(SubProcess* owner, const SmartPtr<Reactor>& reactor) : owner_(owner), reactor_(reactor) {}

  int connect(const std::string& name, const SmartPtr<IStream>& stream) {
    if (!stream) return -1;
    return run_on_reactor(reactor_, "SubProcess::connect", [this, &name, &stream]() {
      // An earlier connection must stop reporting before the new one takes its place.
      closePipe();
      pipe_ = new Pipe(reactor_, 16);
      SmartPtr<IStream> check(new PeerCheck());
      pipe_->link(check);
      check->link(stream);
      SmartPtr<PipeConnector> connector(new PipeConnector(pipe_, _toPipeName(name)));
      return connector->start_connect();
    });
  }

  void closePipe() {
    if (!pipe_) return;
    SmartPtr<Pipe> pipe = pipe_;
    pipe_ = nullptr;
    pipe->close();
  }

  SubProcess* owner_;
  SmartPtr<Pipe> pipe_;  // the current pipe; reactor thread
  // As a handle's owner names it: the link's own stream, which the open pipe holds, holds the
  // link, and a released reactor must close that pipe rather than be kept by it.
  LoopRef reactor_;
};

SubProcess::SubProcess(const SmartPtr<Reactor>& reactor) : impl_(new Impl(this, reactor)) {}

SubProcess::~SubProcess() { delete impl_; }

int SubProcess::connectProcess(const std::string& name, OpenedFn opened, ClosedFn closed, PacketFn packet) {
  SmartPtr<IStream> stream(new Impl::SubProcessStream(impl_->reactor_, this, std::move(opened), std::move(closed),
                                                      std::move(packet)));
  return impl_->connect(name, stream);
}

int SubProcess::connectProcess(const std::string& name, const SmartPtr<IStream>& stream) {
  return impl_->connect(name, stream);
}

void SubProcess::close() {
  run_on_reactor(impl_->reactor_, "SubProcess::close", [this]() {
    impl_->closePipe();
    return 0;
  });
}

SmartPtr<IStream> SubProcess::getStreamPtr() const {
  if (!impl_->pipe_) return SmartPtr<IStream>();
  SmartPtr<IStream> above = impl_->pipe_->next();
  // Before the pipe opened the peer check still sits in between.
  if (above && dynamic_cast<Impl::PeerCheck*>(above.get()) != nullptr) return above->next();
  return above;
}

}  // namespace qel
