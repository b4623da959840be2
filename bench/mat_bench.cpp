// Dense matrices against Eigen on the same inputs: mat_mul, mat_inv and mat_expm at n = 3, 10
// and 100. Each run reports its time and, as the counter rel_err, its largest element error
// relative to the largest element of a long double reference computed by Eigen.
#include <benchmark/benchmark.h>
#include <math.h>

#include <Eigen/Dense>
#include <unsupported/Eigen/MatrixFunctions>
#include <algorithm>
#include <random>

#include "qel/qel_mat.h"
#include "bench_common.h"

namespace {

using EigenD = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using EigenL = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

enum Input { kProduct, kInverse, kExponential };

// Uniform entries in [-1, 1]; for the inverse n is added to the diagonal (well conditioned),
// for the exponential the matrix is scaled to 1-norm 8 (Padé 13 with one squaring).
EigenD input(int n, Input kind, unsigned seed) {
  std::mt19937_64 rng(seed + 1000 * n + kind);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  EigenD A(n, n);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) A(r, c) = dist(rng);
  if (kind == kInverse) A += EigenD::Identity(n, n) * n;
  if (kind == kExponential) A *= 8.0 / A.cwiseAbs().colwise().sum().maxCoeff();
  return A;
}

qel::MatrixD to_qel(const EigenD& A) {
  qel::MatrixD M(A.rows(), A.cols());
  std::copy(A.data(), A.data() + A.size(), M.data());
  return M;
}

double rel_err(const double* x, const EigenL& ref) {
  long double err = 0, scale = 0;
  for (Eigen::Index i = 0; i < ref.size(); ++i) {
    err = std::max(err, fabsl(static_cast<long double>(x[i]) - ref.data()[i]));
    scale = std::max(scale, fabsl(ref.data()[i]));
  }
  return static_cast<double>(err / scale);
}

void BM_qel_mat_mul(benchmark::State& state) {
  const int n = state.range(0);
  const EigenD a = input(n, kProduct, 1), b = input(n, kProduct, 2);
  const qel::MatrixD A = to_qel(a), B = to_qel(b);
  qel::MatrixD R;
  for (auto _ : state) {
    R = qel::mat_mul(A, B);
    benchmark::DoNotOptimize(R.data());
  }
  state.counters["rel_err"] = rel_err(R.data(), a.cast<long double>() * b.cast<long double>());
}

// mat_mul returns a new matrix, so the like-for-like peer makes a new matrix for each product too.
void BM_eigen_mul(benchmark::State& state) {
  const int n = state.range(0);
  const EigenD a = input(n, kProduct, 1), b = input(n, kProduct, 2);
  EigenD R;
  for (auto _ : state) {
    EigenD P(n, n);
    P.noalias() = a * b;
    benchmark::DoNotOptimize(P.data());
    R.swap(P);
  }
  state.counters["rel_err"] = rel_err(R.data(), a.cast<long double>() * b.cast<long double>());
}

// Eigen writing every product into storage the caller keeps: work mat_mul has no form for (it
// always allocates its result), shown beside the like-for-like figure.
void BM_eigen_mul_into(benchmark::State& state) {
  const int n = state.range(0);
  const EigenD a = input(n, kProduct, 1), b = input(n, kProduct, 2);
  EigenD R(n, n);
  for (auto _ : state) {
    R.noalias() = a * b;
    benchmark::DoNotOptimize(R.data());
  }
  state.counters["rel_err"] = rel_err(R.data(), a.cast<long double>() * b.cast<long double>());
}

void BM_qel_mat_inv(benchmark::State& state) {
  const int n = state.range(0);
  const EigenD a = input(n, kInverse, 3);
  const qel::MatrixD A = to_qel(a);
  qel::MatrixD R;
  for (auto _ : state) {
    R = qel::mat_inv(A);
    benchmark::DoNotOptimize(R.data());
  }
  state.counters["rel_err"] = rel_err(R.data(), a.cast<long double>().inverse());
}

void BM_eigen_inverse(benchmark::State& state) {
  const int n = state.range(0);
  const EigenD a = input(n, kInverse, 3);
  EigenD R;
  for (auto _ : state) {
    R = a.inverse();
    benchmark::DoNotOptimize(R.data());
  }
  state.counters["rel_err"] = rel_err(R.data(), a.cast<long double>().inverse());
}

void BM_qel_mat_expm(benchmark::State& state) {
  const int n = state.range(0);
  const EigenD a = input(n, kExponential, 4);
  const qel::MatrixD A = to_qel(a);
  qel::MatrixD R;
  for (auto _ : state) {
    R = qel::mat_expm(A);
    benchmark::DoNotOptimize(R.data());
  }
  const EigenL ref = a.cast<long double>().exp();
  state.counters["rel_err"] = rel_err(R.data(), ref);
}

void BM_eigen_exp(benchmark::State& state) {
  const int n = state.range(0);
  const EigenD a = input(n, kExponential, 4);
  EigenD R;
  for (auto _ : state) {
    R = a.exp();
    benchmark::DoNotOptimize(R.data());
  }
  const EigenL ref = a.cast<long double>().exp();
  state.counters["rel_err"] = rel_err(R.data(), ref);
}

BENCHMARK(BM_qel_mat_mul)->Arg(3)->Arg(10)->Arg(100);
BENCHMARK(BM_eigen_mul)->Arg(3)->Arg(10)->Arg(100);
BENCHMARK(BM_eigen_mul_into)->Arg(3)->Arg(10)->Arg(100);
BENCHMARK(BM_qel_mat_inv)->Arg(3)->Arg(10)->Arg(100);
BENCHMARK(BM_eigen_inverse)->Arg(3)->Arg(10)->Arg(100);
BENCHMARK(BM_qel_mat_expm)->Arg(3)->Arg(10)->Arg(100);
BENCHMARK(BM_eigen_exp)->Arg(3)->Arg(10)->Arg(100);

}  // namespace
VEXO_BENCH_MAIN()
