// Framework start-up and shutdown, process and system functions, and the process markers; any
// thread. OpenSSL's "default" and "legacy" providers are loaded when the library loads and unloaded
// at exit. The marker functions keep no state.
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
#include <time.h>
#include <unistd.h>
#include <uv.h>

#include <fstream>
#include <sstream>

#include "libqel/core/qel_process_internal.h"
#include "libqel/core/qel_time_internal.h"
#include "qel/qel_error.h"
#include "qel/qel_log.h"
#include "qel/qel_logger.h"
#include "qel/qel_process_marker.h"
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
  int fd = open(score_adj_path, O_WRONLY);
  if (fd < 0) {
    fd = open(oom_adj_path, O_WRONLY);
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

long qel_thread_id(void) { return static_cast<long>(syscall(SYS_gettid)); }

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
    int ret = BZ2_bzBuffToBuffCompress(static_cast<char*>(dst), &room, static_cast<char*>(const_cast<void*>(src)),
                                       static_cast<unsigned>(src_len), 9, 0, 30);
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
    int ret = BZ2_bzBuffToBuffDecompress(static_cast<char*>(dst), &room, static_cast<char*>(const_cast<void*>(src)),
                                         static_cast<unsigned>(src_len), 0, 0);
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
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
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
  std::ifstream in("/proc/scsi/scsi");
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
  std::string path = markerPath(pid);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    QLG_LOG(3, kFile, __LINE__, "open process marker failed path=%s vmname=%s errno=%d", path.c_str(),
            vmname.c_str(), errno);
    return false;
  }
  std::string content = vmname + "\n" + ticks + "\n";
  bool written = writeAll(fd, content.data(), content.size());
  int saved = errno;
  if (close(fd) != 0 && written) {
    written = false;
    saved = errno;
  }
  if (!written) {
    QLG_LOG(3, kFile, __LINE__, "write process marker failed path=%s vmname=%s errno=%d", path.c_str(),
            vmname.c_str(), saved);
    unlink(path.c_str());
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
    if (!parseMarkerPid(entry->d_name, pid)) continue;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) unlinkat(dirfd(d), entry->d_name, 0);
  }
  closedir(d);
}

}  // namespace process_marker
}  // namespace qel
