// Hexadecimal and Base64 encoding throughput beside OpenSSL's encoders on the same input.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <random>
#include <vector>

#include "qel/qel_encode.h"
#include "bench_common.h"

namespace {

// The fixed seed gives both encoders of a pair identical bytes for a given size, on every run.
std::vector<unsigned char> input(size_t n) {
  std::mt19937 rng(1);
  std::vector<unsigned char> b(n);
  for (auto& c : b) c = static_cast<unsigned char>(rng());
  return b;
}

void BM_qel_to_hex(benchmark::State& state) {
  auto in = input(state.range(0));
  // Two digits per input byte and no room for a terminator: 64 bytes need 128.
  std::vector<char> out(in.size() * 2);
  for (auto _ : state) {
    qel_to_hex(out.data(), out.size(), in.data(), in.size(), false);
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts input bytes, so hex's doubled output does not inflate its rate.
  state.SetBytesProcessed(state.iterations() * in.size());
}

void BM_openssl_buf2hexstr(benchmark::State& state) {
  auto in = input(state.range(0));
  // One byte more than the digits, as OpenSSL ends the string with a NUL: 64 bytes need 129.
  std::vector<char> out(in.size() * 2 + 1);
  size_t len = 0;
  for (auto _ : state) {
    // A '\0' separator means none is written between the byte pairs.
    OPENSSL_buf2hexstr_ex(out.data(), out.size(), &len, in.data(), in.size(), '\0');
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * in.size());
}

void BM_qel_base64_encode(benchmark::State& state) {
  auto in = input(state.range(0));
  // Four characters for each group of three bytes, the last rounded up, plus a NUL: 64 bytes make
  // 22 groups, so 89.
  std::vector<char> out((in.size() + 2) / 3 * 4 + 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(qel_base64_encode(out.data(), in.data(), in.size()));
  }
  state.SetBytesProcessed(state.iterations() * in.size());
}

void BM_EVP_EncodeBlock(benchmark::State& state) {
  auto in = input(state.range(0));
  std::vector<unsigned char> out((in.size() + 2) / 3 * 4 + 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(), in.data(), static_cast<int>(in.size())));
  }
  state.SetBytesProcessed(state.iterations() * in.size());
}

}  // namespace

BENCHMARK(BM_qel_to_hex)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK(BM_openssl_buf2hexstr)->Arg(64)->Arg(4096)->Arg(65536);
// Each size leaves one byte over after division by three, so every run includes a padded final
// group.
BENCHMARK(BM_qel_base64_encode)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK(BM_EVP_EncodeBlock)->Arg(64)->Arg(4096)->Arg(65536);
VEXO_BENCH_MAIN()
