/* Start-up and shutdown of the framework and the process and system functions of the C utility
 * interface: sleeping, core dumps, the out-of-memory score, memory and processor counts, buffer
 * compression, machine-identity probes and the slow-operation probe. Any thread. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <set>
#include <string>
#else
#include <stdbool.h>
#endif

/* Compression methods of qel_compress/qel_decompress; an int, so any value can be passed. */
#ifdef __cplusplus
enum OKT_QEL_COMPRESS : int { QEL_COMPRESS_NONE = 0, QEL_COMPRESS_BZIP2 = 1 };
#else
typedef enum OKT_QEL_COMPRESS { QEL_COMPRESS_NONE = 0, QEL_COMPRESS_BZIP2 = 1 } OKT_QEL_COMPRESS;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opens a use of the framework; the first open one probes the coarse monotonic clock and loads
 * OpenSSL's ciphers and digests. Always 0. Calls nest. */
int qel_init(void);
/* Removes the log callback and closes one qel_init; nothing else is undone. */
void qel_fini(void);

/* Kernel thread id of the calling thread. */
long qel_thread_id(void);
/* True when errno is EINTR. */
bool qel_interrupted(void);
/* One nanosleep of ms milliseconds; an interrupted sleep is not resumed. */
void qel_msleep(int ms);
/* Makes the process dumpable with unlimited core size, or not dumpable with core size 0. */
void qel_enable_coredump(bool on);
/* Writes the process's out-of-memory score (-1000..1000; the older -17..15 file when the newer is
 * missing). 0, or -1 when no file can be opened or the write is refused. */
int qel_oom_adjust(int score);
/* Total physical memory in MiB. */
uint64_t qel_getmem(void);
/* Processors online. */
long qel_getcpu(void);

/* One-shot buffer compression: on entry *dst_len is the room in dst, on success the bytes
 * written. 0, or a framework code (0x81010003 room too short for a plain copy, 0x81010004 input
 * beyond bzip2's 32-bit lengths, 0x81010007 bzip2 failure, 0x81010002 unknown mode). */
int qel_compress(OKT_QEL_COMPRESS mode, void* dst, size_t* dst_len, const void* src, size_t src_len);
/* The reverse; an unknown mode gives -1. */
int qel_decompress(OKT_QEL_COMPRESS mode, void* dst, size_t* dst_len, const void* src, size_t src_len);

#ifdef __cplusplus
}

/* Hardware addresses ("%02X-" x 6) of the network interfaces; the arguments change nothing. */
std::set<std::string> qel_get_mac(bool, bool);
/* Serial numbers from /proc/scsi/scsi. */
std::set<std::string> qel_get_hardrive();
/* The processor's brand string. */
std::string qel_get_cpuinfo();
/* The host name, or "Unknown". */
std::string qel_get_hostname();

/* Scoped probe: logs at level 2 ("slow operation", step, name, milliseconds) each check point
 * reached more than threshold_ms after construction; the destructor checks step 0. name must
 * outlive the probe. One thread. */
class qel_profile {
 public:
  qel_profile(const char* name, unsigned threshold_ms);
  ~qel_profile();
  qel_profile(const qel_profile&) = delete;
  qel_profile& operator=(const qel_profile&) = delete;

  void check_point(int step);

 private:
  const char* name_;
  uint32_t start_;
  uint32_t threshold_ms_;
};
#endif
