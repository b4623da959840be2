// Framework start-up and shutdown, and process and system functions; any thread. OpenSSL's
// "default" and "legacy" providers are loaded when the library loads and unloaded at exit.
#include "qel/qel_process.h"

#include <bzlib.h>
#include <cpuid.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <net/if.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
