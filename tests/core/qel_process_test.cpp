// Framework start-up and shutdown, compression, the out-of-memory score, sleeping, core dumps,
// the slow-operation probe and the machine probes.
#include "qel/qel_process.h"

#include <cpuid.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "libqel/core/qel_process_internal.h"
#include "libqel/core/qel_time_internal.h"
#include "qel/qel_error.h"
#include "qel/qel_log.h"
#include "qel/qel_logger.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// A missing file reads as an empty string; the drive serial check at the end relies on this where
// /proc/scsi/scsi does not exist.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs in a child because the clock flag, the logger and its callback belong to the whole process
// and would carry over into other tests.
TEST(QelInit, SetsTheCoarseClockAndFiniRemovesTheCallback) {
  int rc = vexo_test::run_in_child([] {
    vexo_test::TempDir dir;
    qlg_param p = {"init", 0, dir.path().c_str(), nullptr};
    qlg_init(nullptr, &p);
    EXPECT_EQ(clock_nonotonic_coarse, 0);
    EXPECT_EQ(qel_init(), 0);
    EXPECT_EQ(clock_nonotonic_coarse, 1);
    // A repeated start-up has to succeed as well.
    EXPECT_EQ(qel_init(), 0);
    int calls = 0;
    qel::Logger::setCallback([&](unsigned, const char*, size_t) { ++calls; });
    qlg_logv(2, "f", "t", 1, "one");
    qel_fini();
    // The logger itself is still open here, so a count that stays at 1 shows that qel_fini took
    // the callback away.
    qlg_logv(2, "f", "t", 1, "two");
    EXPECT_EQ(calls, 1);
    qel_fini();
    qlg_fini();
  });
  EXPECT_EQ(rc, 0);
}

TEST(Compress, PlainCopyAndModes) {
  const char src[] = "0123456789";
  char dst[16];
  // One byte less than the input needs: the call fails and leaves the length at 9, while the bzip2
  // failures below set it to 0.
  size_t n = 9;
  EXPECT_EQ(qel_compress(QEL_COMPRESS_NONE, dst, &n, src, 10), QEL_ERR_BUFFER_SHORT);
  EXPECT_EQ(n, 9u);
  n = 10;
  EXPECT_EQ(qel_compress(QEL_COMPRESS_NONE, dst, &n, src, 10), 0);
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(std::string(dst, 10), "0123456789");

  vexo_test::LogCapture capture;
  n = sizeof(dst);
  EXPECT_EQ(qel_compress(static_cast<OKT_QEL_COMPRESS>(7), dst, &n, src, 10), QEL_ERR_NOTSUPPORTED);
  EXPECT_TRUE(capture.contains("unsupport cps:7\n"));
  n = sizeof(dst);
  EXPECT_EQ(qel_decompress(static_cast<OKT_QEL_COMPRESS>(7), dst, &n, src, 10), -1);
  // Empty input succeeds with length 0 in every mode, even the unknown mode 7 that was refused
  // above with ten bytes.
  for (OKT_QEL_COMPRESS mode : {QEL_COMPRESS_NONE, QEL_COMPRESS_BZIP2, static_cast<OKT_QEL_COMPRESS>(7)}) {
    n = sizeof(dst);
    EXPECT_EQ(qel_compress(mode, dst, &n, src, 0), 0);
    EXPECT_EQ(n, 0u);
    n = sizeof(dst);
    EXPECT_EQ(qel_decompress(mode, dst, &n, src, 0), 0);
    EXPECT_EQ(n, 0u);
  }
}

TEST(Compress, Bzip2RoundTrip) {
  std::string text;
  // 2000 short lines repeating every 17 make 14820 bytes of highly regular text, so the packed
  // size is sure to be smaller.
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i % 17) + "\n";
  std::vector<char> packed(text.size() + 1024);
  size_t n = packed.size();
  vexo_test::LogCapture capture;
  ASSERT_EQ(qel_compress(QEL_COMPRESS_BZIP2, packed.data(), &n, text.data(), text.size()), 0);
  EXPECT_LT(n, text.size());
  // The bzip2 stream header: "BZh" and then the block size digit, 9 being the largest.
  EXPECT_EQ(std::string(packed.data(), 4), "BZh9");
  EXPECT_TRUE(capture.contains("\tbzip2|" + std::to_string(text.size()) + "|" + std::to_string(n) + "|\n"));

  std::vector<char> out(text.size());
  size_t m = out.size();
  ASSERT_EQ(qel_decompress(QEL_COMPRESS_BZIP2, out.data(), &m, packed.data(), n), 0);
  EXPECT_EQ(std::string(out.data(), m), text);

  // Too little room in either direction: a compression error and length 0.
  size_t small = 10;
  EXPECT_EQ(qel_compress(QEL_COMPRESS_BZIP2, packed.data(), &small, text.data(), text.size()), QEL_ERR_COMPRESS);
  EXPECT_EQ(small, 0u);
  // -8 is bzip2's BZ_OUTBUFF_FULL: the output did not fit into 10 bytes.
  EXPECT_TRUE(capture.contains("error input:" + std::to_string(text.size()) + " ret:-8\n"));
  small = 10;
  EXPECT_EQ(qel_decompress(QEL_COMPRESS_BZIP2, out.data(), &small, packed.data(), n), QEL_ERR_COMPRESS);
  EXPECT_EQ(small, 0u);
  size_t junk_room = out.size();
  EXPECT_EQ(qel_decompress(QEL_COMPRESS_BZIP2, out.data(), &junk_room, "XYjunk", 6), QEL_ERR_COMPRESS);
  // -5 is BZ_DATA_ERROR_MAGIC. The message gives the input length, 6, and the first two input
  // bytes, which here are not the "BZ" of a real stream.
  EXPECT_TRUE(capture.contains("\tbzip2|6|-5|X|Y|\n"));
}

TEST(Compress, InputBeyond32BitLengthsIsRefusedUntouched) {
  // The input is refused on its length alone, before any byte of it is read.
  char dst[64];
  const char src[1] = {'x'};
  // 4294967296, the first length that does not fit in 32 bits; cut down to an unsigned int it
  // would become 0. Only one byte really exists behind src, so the length has to be refused before
  // any reading.
  size_t huge = static_cast<size_t>(UINT_MAX) + 1;
  size_t n = sizeof(dst);
  EXPECT_EQ(qel_compress(QEL_COMPRESS_BZIP2, dst, &n, src, huge), QEL_ERR_LENGTH_EXCEEDED);
  EXPECT_EQ(n, 0u);
  n = sizeof(dst);
  EXPECT_EQ(qel_decompress(QEL_COMPRESS_BZIP2, dst, &n, src, huge), QEL_ERR_LENGTH_EXCEEDED);
  EXPECT_EQ(n, 0u);

  // More room than 32 bits can count is fine: bzip2 uses what it can count.
  std::string text(1000, 'a');
  std::vector<char> packed(256);
  // The stated room is far more than the 256 bytes that packed has. 1000 equal bytes compress to
  // much less than that, so the output stays inside the buffer.
  n = huge + packed.size();
  ASSERT_EQ(qel_compress(QEL_COMPRESS_BZIP2, packed.data(), &n, text.data(), text.size()), 0);
  EXPECT_LT(n, packed.size());
}

TEST(OomAdjust, OlderFileScale) {
  vexo_test::TempDir dir;
  // Its directory does not exist, so opening the newer file fails and the older one is used.
  std::string missing = dir.file("no/oom_score_adj");
  std::string old_file = dir.file("oom_adj");
  // The expected values fit score * 15 / 1000 rounded down: 500 gives 7.5 and so 7, -500 gives
  // -7.5 and so -8, -999 gives -14.985 and so -15. -1000 stands apart as -17, the older file's
  // value for never killing the process.
  const struct {
    int score;
    const char* written;
  } cases[] = {{-1000, "-17"}, {500, "7"}, {-500, "-8"}, {0, "0"}, {1000, "15"}, {-999, "-15"}};
  for (const auto& c : cases) {
    // Emptied before each case, so that no digits of a longer earlier value can remain behind a
    // shorter one.
    std::ofstream(old_file).close();
    EXPECT_EQ(qel::oom_adjust_files(missing.c_str(), old_file.c_str(), c.score), 0);
    EXPECT_EQ(read_all(old_file), c.written) << c.score;
  }
  std::string new_file = dir.file("oom_score_adj");
  std::ofstream(new_file).close();
  // With the newer file present the score is written as it is, without scaling.
  EXPECT_EQ(qel::oom_adjust_files(new_file.c_str(), old_file.c_str(), -500), 0);
  EXPECT_EQ(read_all(new_file), "-500");
  EXPECT_EQ(qel::oom_adjust_files(missing.c_str(), dir.file("no/oom_adj").c_str(), 1), -1);
}

TEST(OomAdjust, RefusedWriteIsAFailure) {
  int rc = vexo_test::run_in_child([] {
    std::string before = read_all("/proc/self/oom_score_adj");
    // The kernel accepts scores from -1000 to 1000 and refuses the write of 5000, which must come
    // back as a failure with the old score still in place.
    EXPECT_EQ(qel_oom_adjust(5000), -1);
    EXPECT_EQ(read_all("/proc/self/oom_score_adj"), before);
    EXPECT_EQ(qel_oom_adjust(600), 0);
    EXPECT_EQ(read_all("/proc/self/oom_score_adj"), "600\n");
  });
  EXPECT_EQ(rc, 0);
}

TEST(Msleep, SleepsAtLeastTheTime) {
  auto start = std::chrono::steady_clock::now();
  // More than a second, so the time has to be split into 1 s and 500 ms; a nanosecond field
  // holding all of it would be invalid.
  qel_msleep(1500);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  qel_msleep(0);
  // qel_interrupted judges by errno, so the test sets it by hand.
  errno = EINTR;
  EXPECT_TRUE(qel_interrupted());
  errno = 0;
  EXPECT_FALSE(qel_interrupted());
}

TEST(Coredump, SwitchesDumpableAndCoreLimit) {
  int rc = vexo_test::run_in_child([] {
    struct rlimit limit;
    // Enabling comes first: disabling also lowers the hard limit to 0, and an ordinary process
    // cannot raise that again. The child keeps this from the rest of the run.
    qel_enable_coredump(true);
    EXPECT_EQ(prctl(PR_GET_DUMPABLE), 1);
    getrlimit(RLIMIT_CORE, &limit);
    EXPECT_EQ(limit.rlim_cur, RLIM_INFINITY);
    EXPECT_EQ(limit.rlim_max, RLIM_INFINITY);
    qel_enable_coredump(false);
    EXPECT_EQ(prctl(PR_GET_DUMPABLE), 0);
    getrlimit(RLIMIT_CORE, &limit);
    EXPECT_EQ(limit.rlim_cur, 0u);
    EXPECT_EQ(limit.rlim_max, 0u);
  });
  EXPECT_EQ(rc, 0);
}

TEST(Profile, LogsOnlySlowOperations) {
  vexo_test::LogCapture capture;
  { qel_profile probe("quick", 60000); }
  EXPECT_TRUE(capture.lines().empty());
  {
    qel_profile probe("slow", 100);
    qel_msleep(150);
    probe.check_point(3);
  }
  std::vector<std::string> lines = capture.lines();
  // One line from check_point(3) and one from the end of the probe's scope, which reports itself
  // as point 0.
  ASSERT_EQ(lines.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines[0], m, std::regex(R"(\[I\].*\tslow operation\|3\|slow\|(\d+)\|\n$)")))
      << lines[0];
  EXPECT_GE(std::stoul(m[1].str()), 150u);
  EXPECT_TRUE(std::regex_search(lines[1], std::regex(R"(\tslow operation\|0\|slow\|\d+\|\n$)"))) << lines[1];
}

TEST(MachineProbes, HostCpuMemoryAndInterfaces) {
  char name[256] = {0};
  gethostname(name, sizeof(name) - 1);
  EXPECT_EQ(qel_get_hostname(), name);
  EXPECT_EQ(qel_getcpu(), sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_GT(qel_getmem(), 0u);
  // Bytes to MiB: 4194304 pages of 4096 bytes give 16384.
  EXPECT_EQ(qel_getmem(), (static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE)) >> 20);

  // The brand comes from the processor's identification leaves; /proc/cpuinfo may show a name a
  // hypervisor rewrote, so the test reads the leaves itself.
  char expected[49] = {0};
  // Three leaves from 0x80000002 give 16 bytes each, 48 in all; the 49th byte of the buffer stays
  // 0 and ends the string.
  for (unsigned i = 0; i < 3; ++i) {
    unsigned regs[4] = {0, 0, 0, 0};
    __cpuid(0x80000002u + i, regs[0], regs[1], regs[2], regs[3]);
    memcpy(expected + i * 16, regs, sizeof(regs));
  }
  std::string brand = qel_get_cpuinfo();
  EXPECT_EQ(brand, std::string(expected));
  EXPECT_LE(brand.size(), 48u);

  std::set<std::string> macs = qel_get_mac(false, false);
  // The loopback interface has the all-zero address. Results are a set, so further interfaces with
  // the same address do not add to the count.
  EXPECT_EQ(macs.count("00-00-00-00-00-00"), 1u);
  for (const auto& mac : macs) EXPECT_TRUE(std::regex_match(mac, std::regex("([0-9A-F]{2}-){5}[0-9A-F]{2}"))) << mac;
  EXPECT_EQ(qel_get_mac(true, true), macs);

  std::set<std::string> serials = qel_get_hardrive();
  // Without a serial number in the kernel's SCSI list, or without the list itself, the result must
  // be empty.
  if (read_all("/proc/scsi/scsi").find("Serial Number:") == std::string::npos) {
    EXPECT_TRUE(serials.empty());
  }
}

}  // namespace
