// The start of every benchmark program: the heap settled the same way for both sides of each
// comparison, and the sides interleaved after a warm-up. Main thread, before any benchmark runs.
#pragma once

namespace vexo_bench {

// Sets the heap once for the whole run: trimming off and blocks up to 32 MiB from the heap, so
// neither side pays for page faults the other side's frees caused. Says so in the output's
// context. Then benchmark::Initialize with random interleaving and a 0.2 s warm-up of each case
// as defaults (the command line may override them); argc/argv keep what it did not take.
void initialize(int* argc, char** argv);

// initialize, unknown arguments reported (1), then every selected benchmark run (0).
int run(int argc, char** argv);

}  // namespace vexo_bench

// Replaces BENCHMARK_MAIN() in a benchmark program.
#define VEXO_BENCH_MAIN() \
  int main(int argc, char** argv) { return vexo_bench::run(argc, argv); }
