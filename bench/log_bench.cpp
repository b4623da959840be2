// Logging throughput and the cost of a filtered-out call, against spdlog writing the same lines
// to a rotating file (4 MiB) with the same policy: one flush per line.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
// Keep every spdlog call site in the program, so its level test runs at run time like ours.
#define SPDLOG_ACTIVE_LEVEL SPDLOG_LEVEL_TRACE
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "qel/qel_log.h"
#include "bench_common.h"

namespace {

const char kFile[] = "bench/log_bench";

std::string bench_dir() {
  static std::string dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "vexo_log_bench_XXXXXX").string();
    mkdtemp(pattern.data());
    return pattern;
  }();
  return dir;
}

void start_qlg() {
  static std::string dir = bench_dir() + "/qlg";
  qlg_param p = {"bench", 0, dir.c_str(), nullptr};
  qlg_init(nullptr, &p);
}

std::shared_ptr<spdlog::logger> spd() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto l = spdlog::rotating_logger_mt("bench", bench_dir() + "/spd/bench.log", 4194304, 1000);
    // The same header fields: time with milliseconds, level letter, process, thread, function.
    l->set_pattern("[%H:%M:%S.%e][%L][%P][%t]{%!}\t%v");
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  return logger;
}

void BM_qlg_line(benchmark::State& state) {
  if (state.thread_index() == 0) {
    start_qlg();
    qlg_setlevel(0);
  }
  int i = 0;
  for (auto _ : state) QLG_LOG(2, kFile, 1, "value %d of sensor %s is %.3f", ++i, "tank-level", 12.5);
  state.SetItemsProcessed(state.iterations());
}

void BM_spdlog_line(benchmark::State& state) {
  auto logger = spd();
  logger->set_level(spdlog::level::trace);
  int i = 0;
  for (auto _ : state) SPDLOG_LOGGER_INFO(logger, "value {} of sensor {} is {:.3f}", ++i, "tank-level", 12.5);
  state.SetItemsProcessed(state.iterations());
}

void BM_qlg_filtered(benchmark::State& state) {
  if (state.thread_index() == 0) {
    start_qlg();
    qlg_setlevel(3);
  }
  int i = 0;
  for (auto _ : state) QLG_LOG(1, kFile, 1, "value %d of sensor %s is %.3f", ++i, "tank-level", 12.5);
  benchmark::DoNotOptimize(i);
}

void BM_spdlog_filtered(benchmark::State& state) {
  auto logger = spd();
  logger->set_level(spdlog::level::warn);
  int i = 0;
  for (auto _ : state) SPDLOG_LOGGER_DEBUG(logger, "value {} of sensor {} is {:.3f}", ++i, "tank-level", 12.5);
  benchmark::DoNotOptimize(i);
}

BENCHMARK(BM_qlg_line)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_spdlog_line)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_qlg_filtered)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_spdlog_filtered)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

VEXO_BENCH_MAIN()
