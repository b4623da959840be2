// The benchmark programs' shared start (see bench_common.h). Main thread only, except FaultMeter.
#include "bench_common.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>

#include <string>
#include <vector>

namespace vexo_bench {

namespace {

// glibc's largest mmap threshold on 64-bit; anything above it is refused.
const int kMmapThreshold = 32 * 1024 * 1024;
const int kTrimThreshold = 256 * 1024 * 1024;
const char kHeapFlag[] = "--vexo_heap=";

long minor_faults() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

}  // namespace

bool initialize(int* argc, char** argv) {
  std::string heap = "default";
  std::vector<char*> args;
  args.push_back(argv[0]);
  // The defaults go first, so the same flags on the command line win.
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char warmup[] = "--benchmark_min_warmup_time=0.2";
  args.push_back(interleave);
  args.push_back(warmup);
  for (int i = 1; i < *argc; ++i) {
    if (strncmp(argv[i], kHeapFlag, sizeof(kHeapFlag) - 1) == 0) {
      heap = argv[i] + sizeof(kHeapFlag) - 1;
      continue;
    }
    args.push_back(argv[i]);
  }
  if (heap == "settled") {
    bool settled = mallopt(M_TRIM_THRESHOLD, kTrimThreshold) == 1 && mallopt(M_MMAP_THRESHOLD, kMmapThreshold) == 1;
    benchmark::AddCustomContext("heap", settled ? "settled, both sides: M_TRIM_THRESHOLD=256MiB, M_MMAP_THRESHOLD=32MiB"
                                                : "glibc defaults (mallopt refused)");
  } else if (heap == "default") {
    benchmark::AddCustomContext("heap", "glibc defaults");
  } else {
    fprintf(stderr, "%s: unknown heap '%s' (default or settled)\n", argv[0], heap.c_str());
    return false;
  }
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  // Initialize took both defaults and the heap flag was dropped, so what is left fits where the
  // arguments were.
  for (int i = 0; i < n; ++i) argv[i] = args[i];
  argv[n] = nullptr;
  *argc = n;
  return true;
}

int run(int argc, char** argv) {
  if (!initialize(&argc, argv)) return 1;
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

FaultMeter::FaultMeter() : start_(minor_faults()) {}

void FaultMeter::report(benchmark::State& state, size_t bytes) const {
  if (bytes == 0) return;
  state.counters["faults_per_MiB"] =
      static_cast<double>(minor_faults() - start_) * static_cast<double>(1 << 20) / static_cast<double>(bytes);
}

}  // namespace vexo_bench
