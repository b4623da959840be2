// The benchmark programs' shared start (see bench_common.h). Main thread only.
#include "bench_common.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <vector>

namespace vexo_bench {

namespace {

// glibc's largest mmap threshold on 64-bit; anything above it is refused.
const int kMmapThreshold = 32 * 1024 * 1024;
const int kTrimThreshold = 256 * 1024 * 1024;

}  // namespace

void initialize(int* argc, char** argv) {
  bool settled = mallopt(M_TRIM_THRESHOLD, kTrimThreshold) == 1 && mallopt(M_MMAP_THRESHOLD, kMmapThreshold) == 1;
  benchmark::AddCustomContext("allocator", settled ? "glibc, both sides: M_TRIM_THRESHOLD=256MiB, M_MMAP_THRESHOLD=32MiB"
                                                   : "glibc defaults (mallopt refused)");
  // The defaults go first, so the same flags on the command line win.
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char warmup[] = "--benchmark_min_warmup_time=0.2";
  std::vector<char*> args;
  args.push_back(argv[0]);
  args.push_back(interleave);
  args.push_back(warmup);
  for (int i = 1; i < *argc; ++i) args.push_back(argv[i]);
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  // Initialize took both defaults, so what is left fits where the arguments were.
  for (int i = 0; i < n; ++i) argv[i] = args[i];
  argv[n] = nullptr;
  *argc = n;
}

int run(int argc, char** argv) {
  initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace vexo_bench
