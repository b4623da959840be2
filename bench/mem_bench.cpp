// The memory layer against its peers on the same work: the chunk allocator (72-byte objects)
// against glibc malloc and std::pmr pool resources, the ternary allocator against malloc on
// mixed sizes, and block-pool acquire/release against malloc and pmr of a buffer plus its
// header object. Each iteration allocates a batch of 64 and releases it in LIFO or random order;
// "/threads:8" runs share one thread-safe allocator (one synchronized pmr resource).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <memory_resource>
#include <random>
#include <vector>

#include "qel/qel_allocator.h"
#include "qel/qel_counter.h"
#include "qel/qel_log.h"
#include "qel/qel_mbpool.h"
#include "bench_common.h"

namespace {

const size_t kBatch = 64;
const size_t kObject = 72;

// Release order of one batch: LIFO (0) or a fixed random permutation (1).
std::vector<size_t> release_order(int random) {
  std::vector<size_t> order(kBatch);
  for (size_t i = 0; i < kBatch; ++i) order[i] = kBatch - 1 - i;
  if (random) std::shuffle(order.begin(), order.end(), std::mt19937(42));
  return order;
}

// Mixed request sizes for the ternary allocator, the same for every peer.
std::vector<size_t> mixed_sizes() {
  std::mt19937 rng(7);
  std::vector<size_t> sizes(kBatch);
  for (size_t& s : sizes) s = 16 + rng() % 1000;
  return sizes;
}

template <class Alloc, class Free>
void run_batches(benchmark::State& state, Alloc alloc, Free release, const std::vector<size_t>& sizes) {
  const std::vector<size_t> order = release_order(static_cast<int>(state.range(0)));
  void* held[kBatch];
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i) {
      held[i] = alloc(sizes[i]);
      benchmark::DoNotOptimize(held[i]);
    }
    for (size_t i : order) release(held[i]);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

const std::vector<size_t>& fixed_sizes() {
  static const std::vector<size_t> sizes(kBatch, kObject);
  return sizes;
}

// ---- 72-byte objects --------------------------------------------------------------------

qel::Allocator* shared_chunk() {
  static qel::SmartPtr<qel::Allocator> a = qel::Allocator::createChunk(kObject, 4096, true);
  return a.get();
}

void BM_Chunk(benchmark::State& state) {
  // One thread uses an allocator of its own without locking; threads share a locked one.
  qel::SmartPtr<qel::Allocator> own;
  qel::Allocator* a = shared_chunk();
  if (state.threads() == 1) {
    own = qel::Allocator::createChunk(kObject, 4096, false);
    a = own.get();
  }
  run_batches(state, [a](size_t n) { return a->alloc(n, nullptr); }, [a](void* p) { a->qfree(p); },
              fixed_sizes());
}

void BM_Malloc72(benchmark::State& state) {
  run_batches(state, [](size_t n) { return malloc(n); }, [](void* p) { free(p); }, fixed_sizes());
}

std::pmr::synchronized_pool_resource& shared_pmr() {
  static std::pmr::synchronized_pool_resource r;
  return r;
}

void BM_PmrPool72(benchmark::State& state) {
  std::pmr::unsynchronized_pool_resource own;
  std::pmr::memory_resource* r = &own;
  if (state.threads() > 1) r = &shared_pmr();
  run_batches(state, [r](size_t n) { return r->allocate(n, 8); },
              [r](void* p) { r->deallocate(p, kObject, 8); }, fixed_sizes());
}

// ---- mixed sizes: ternary allocator -------------------------------------------------------

qel::Allocator* shared_triple() {
  static qel::SmartPtr<qel::Allocator> a = qel::Allocator::createDynamic(24, 1 << 20, true);
  return a.get();
}

void BM_Triple(benchmark::State& state) {
  qel::SmartPtr<qel::Allocator> own;
  qel::Allocator* a = shared_triple();
  if (state.threads() == 1) {
    own = qel::Allocator::createDynamic(24, 1 << 20, false);
    a = own.get();
  }
  run_batches(state, [a](size_t n) { return a->alloc(n, nullptr); }, [a](void* p) { a->qfree(p); },
              mixed_sizes());
}

void BM_MallocMixed(benchmark::State& state) {
  run_batches(state, [](size_t n) { return malloc(n); }, [](void* p) { free(p); }, mixed_sizes());
}

// ---- block pool ---------------------------------------------------------------------------

qel::ObjectCounter& bench_site() {
  static qel::ObjectCounter site("mem_bench");
  return site;
}

// 256-byte blocks from the process pool (heap buffers, pooled block objects).
void BM_BlockPoolAcquire(benchmark::State& state) {
  const std::vector<size_t> order = release_order(static_cast<int>(state.range(0)));
  std::vector<qel::RefBlock> held(kBatch);
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i) held[i] = qel::BlockPool::acquire_dblock(256, bench_site());
    for (size_t i : order) held[i] = qel::RefBlock();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

qel::BlockPool* sized_pool() {
  static qel::BlockPool* pool = [] {
    qel::BlockPool* p = new qel::BlockPool;
    p->add_pool(256, 4096);
    return p;
  }();
  return pool;
}

// The same with a 256-byte size pool serving the buffers.
void BM_BlockPoolSized(benchmark::State& state) {
  qel::BlockPool* pool = sized_pool();
  const std::vector<size_t> order = release_order(static_cast<int>(state.range(0)));
  std::vector<qel::RefBlock> held(kBatch);
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i) held[i] = qel::RefBlock(pool->acquire(256, bench_site()));
    for (size_t i : order) held[i] = qel::RefBlock();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

// The peer: a malloc'd 256-byte buffer plus a malloc'd header of a block object's size.
void BM_MallocBlock(benchmark::State& state) {
  const std::vector<size_t> order = release_order(static_cast<int>(state.range(0)));
  void* buffers[kBatch];
  void* heads[kBatch];
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i) {
      heads[i] = malloc(sizeof(qel::DataBlock));
      buffers[i] = malloc(256);
      benchmark::DoNotOptimize(buffers[i]);
    }
    for (size_t i : order) {
      free(buffers[i]);
      free(heads[i]);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

// The same pair from std::pmr pool resources.
void BM_PmrBlock(benchmark::State& state) {
  std::pmr::unsynchronized_pool_resource own;
  std::pmr::memory_resource* r = &own;
  if (state.threads() > 1) r = &shared_pmr();
  const std::vector<size_t> order = release_order(static_cast<int>(state.range(0)));
  void* buffers[kBatch];
  void* heads[kBatch];
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i) {
      heads[i] = r->allocate(sizeof(qel::DataBlock), 8);
      buffers[i] = r->allocate(256, 8);
      benchmark::DoNotOptimize(buffers[i]);
    }
    for (size_t i : order) {
      r->deallocate(buffers[i], 256, 8);
      r->deallocate(heads[i], sizeof(qel::DataBlock), 8);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

#define MEM_BENCH(fn) BENCHMARK(fn)->ArgName("random")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime()

MEM_BENCH(BM_Chunk);
MEM_BENCH(BM_Malloc72);
MEM_BENCH(BM_PmrPool72);
MEM_BENCH(BM_Triple);
MEM_BENCH(BM_MallocMixed);
MEM_BENCH(BM_BlockPoolAcquire);
MEM_BENCH(BM_BlockPoolSized);
MEM_BENCH(BM_MallocBlock);
MEM_BENCH(BM_PmrBlock);

}  // namespace

// Pool growth (levels 2, 3) and buddy checks (level 5) log; the allocators alone are measured.
int main(int argc, char** argv) {
  qlg_setlevel(6);
  if (!vexo_bench::initialize(&argc, argv)) return 1;
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
