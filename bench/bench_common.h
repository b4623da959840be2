// The start of every benchmark program: the heap a user's program has (glibc's defaults) unless
// the settled heap is asked for, and the sides interleaved after a warm-up. Main thread, before
// any benchmark runs; FaultMeter on the benchmark's own thread.
#pragma once

#include <stddef.h>

namespace benchmark {
class State;
}

namespace vexo_bench {

// Takes the program's own flag --vexo_heap=default|settled (default: default) off the command
// line; "settled" sets trimming off and blocks up to 32 MiB from the heap for both sides, so that
// neither side pays for page faults the other side's frees caused. Says which heap in the
// output's context. Then benchmark::Initialize with random interleaving and a 0.2 s warm-up of
// each case as defaults (the command line may override them); argc/argv keep what it did not
// take. Returns false (after printing why) for an unknown heap.
bool initialize(int* argc, char** argv);

// initialize, unknown arguments reported (1), then every selected benchmark run (0).
int run(int argc, char** argv);

// Counts the process's minor page faults from construction and reports them per MiB moved as
// the counter "faults_per_MiB" when stopped: the cost a heap that gives memory back to the
// system and takes it again puts on a transfer, whatever the machine's load.
class FaultMeter {
 public:
  FaultMeter();
  // bytes: what the measured iterations moved.
  void report(benchmark::State& state, size_t bytes) const;

 private:
  long start_;
};

}  // namespace vexo_bench

// Replaces BENCHMARK_MAIN() in a benchmark program.
#define VEXO_BENCH_MAIN() \
  int main(int argc, char** argv) { return vexo_bench::run(argc, argv); }
