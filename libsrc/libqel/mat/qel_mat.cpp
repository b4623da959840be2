// Dense double matrices: arithmetic, Gauss-Jordan inverse, the exponential by scaling and
// squaring, zero-order-hold discretisation, step responses of low-order transfer functions and
// the CSV forms. Pure functions on values; any thread.
#include "qel/qel_mat.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <ios>
#include <sstream>
#include <stdexcept>

#include "qel/qel_charset.h"
#include "qel/qel_logger.h"

namespace qel {

static const char* const kSourceFile = "libsrc/libqel/mat/qel_mat";

MatrixD mat_identity(int n) {
  MatrixD R(n, n);
  for (int i = 0; i < n; ++i) R(i, i) = 1.0;
  return R;
}

MatrixD mat_add(const MatrixD& A, const MatrixD& B) {
  if (A.rows() != B.rows() || A.cols() != B.cols()) throw std::runtime_error("mat_add: shape mismatch");
  MatrixD R(A.rows(), A.cols());
  for (uint64_t i = 0; i < A.size(); ++i) R.data()[i] = A.data()[i] + B.data()[i];
  return R;
}

MatrixD mat_sub(const MatrixD& A, const MatrixD& B) {
  if (A.rows() != B.rows() || A.cols() != B.cols()) throw std::runtime_error("mat_sub: shape mismatch");
  MatrixD R(A.rows(), A.cols());
  for (uint64_t i = 0; i < A.size(); ++i) R.data()[i] = A.data()[i] - B.data()[i];
  return R;
}

MatrixD mat_scale(const MatrixD& A, double s) {
  MatrixD R(A.rows(), A.cols());
  for (uint64_t i = 0; i < A.size(); ++i) R.data()[i] = A.data()[i] * s;
  return R;
}

namespace {

// Two doubles in one SSE register; loads and stores go through memcpy (no alignment needed).
typedef double v2d __attribute__((vector_size(16)));

inline v2d load2(const double* p) {
  v2d v;
  memcpy(&v, p, sizeof(v));
  return v;
}
inline void store2(double* p, v2d v) { memcpy(p, &v, sizeof(v)); }

// R (rows x cols) = A (rows x inner) · B (inner x cols), all row-major and distinct. Every element
// is 0.0 plus the products b·a in the order of the inner index, a product left out when a is 0,
// so a zero of A never meets an infinite or NaN element of B. Blocks of 4 x 4 results are kept
// in registers over the whole inner index; the edges take the same sums one element at a time.
// The same sums for square N x N factors, N known at compile time, without branches: a term whose
// a is 0 adds +0.0 instead, which leaves every sum unchanged (a sum that starts at +0.0 never
// becomes -0.0, and x + 0.0 is x for every other x, NaN included). Rows of B are held in pairs of
// lanes, an odd last column beside a 0.
typedef long long v2i __attribute__((vector_size(16)));

template <int N>
void gemm_fixed(const double* __restrict A, const double* __restrict B, double* __restrict R) {
  constexpr int P = (N + 1) / 2;
  v2d b[N][P];
#pragma GCC unroll 4
  for (int j = 0; j < N; ++j) {
#pragma GCC unroll 4
    for (int q = 0; q < P; ++q) {
      if (2 * q + 1 < N) {
        b[j][q] = load2(B + j * N + 2 * q);
      } else {
        b[j][q] = v2d{B[j * N + 2 * q], 0.0};
      }
    }
  }
#pragma GCC unroll 4
  for (int i = 0; i < N; ++i) {
    v2d c[P];
#pragma GCC unroll 4
    for (int q = 0; q < P; ++q) c[q] = v2d{0.0, 0.0};
#pragma GCC unroll 4
    for (int j = 0; j < N; ++j) {
      const double a = A[i * N + j];
      const v2d av = {a, a};
      const v2i keep = av != v2d{0.0, 0.0};
#pragma GCC unroll 4
      for (int q = 0; q < P; ++q) c[q] += reinterpret_cast<v2d>(reinterpret_cast<v2i>(b[j][q] * av) & keep);
    }
#pragma GCC unroll 4
    for (int q = 0; q < P; ++q) {
      if (2 * q + 1 < N) {
        store2(R + i * N + 2 * q, c[q]);
      } else {
        R[i * N + 2 * q] = c[q][0];
      }
    }
  }
}

// True when no element of the n values is infinite or NaN (x·0 is then ±0 for every one).
bool all_finite(const double* x, uint64_t n) {
  v2d acc = {0.0, 0.0};
  const v2d zero = {0.0, 0.0};
  uint64_t i = 0;
  for (; i + 2 <= n; i += 2) acc += load2(x + i) * zero;
  double rest = acc[0] + acc[1];
  if (i < n) rest += x[i] * 0.0;
  return rest == 0.0;
}

// The product when B holds no infinity or NaN. A term whose a is 0 is then b·0 = ±0, and adding
// ±0 leaves every sum as it is (a sum that starts at +0.0 is never -0.0), so the terms need no
// test: every element is the same sum as the skipping loop gives, bit for bit.
//
// Blocks of MR rows by 2·NV columns of R are kept in registers over a slice of the inner index;
// A and B are read where they are. An odd last column of R is taken one element at a time.
constexpr uint64_t kSliceDoubles = 2048;
constexpr uint64_t kSliceMin = 16;

template <int MR, int NV>
void block_finite(const double* A, uint64_t lda, uint64_t inner, const double* B, double* R,
                  uint64_t cols, bool first) {
  v2d c[MR][NV];
#pragma GCC unroll 4
  for (int r = 0; r < MR; ++r) {
#pragma GCC unroll 2
    for (int v = 0; v < NV; ++v) c[r][v] = first ? v2d{0.0, 0.0} : load2(R + r * cols + 2 * v);
  }
  for (uint64_t j = 0; j < inner; ++j, B += cols) {
    v2d b[NV];
#pragma GCC unroll 2
    for (int v = 0; v < NV; ++v) b[v] = load2(B + 2 * v);
#pragma GCC unroll 4
    for (int r = 0; r < MR; ++r) {
      const double a = A[r * lda + j];
      const v2d av = {a, a};
#pragma GCC unroll 2
      for (int v = 0; v < NV; ++v) c[r][v] += b[v] * av;
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < MR; ++r) {
#pragma GCC unroll 2
    for (int v = 0; v < NV; ++v) store2(R + r * cols + 2 * v, c[r][v]);
  }
}

template <int MR>
void column_finite(const double* A, uint64_t lda, uint64_t inner, const double* B, double* R,
                   uint64_t cols, bool first) {
  double c[MR];
  for (int r = 0; r < MR; ++r) c[r] = first ? 0.0 : R[r * cols];
  for (uint64_t j = 0; j < inner; ++j, B += cols) {
#pragma GCC unroll 4
    for (int r = 0; r < MR; ++r) c[r] += *B * A[r * lda + j];
  }
  for (int r = 0; r < MR; ++r) R[r * cols] = c[r];
}

template <int MR>
void rows_finite(const double* A, uint64_t lda, const double* B, double* R, uint64_t inner,
                 uint64_t cols, bool first) {
  uint64_t k = 0;
  for (; k + 4 <= cols; k += 4) block_finite<MR, 2>(A, lda, inner, B + k, R + k, cols, first);
  if (k + 2 <= cols) {
    block_finite<MR, 1>(A, lda, inner, B + k, R + k, cols, first);
    k += 2;
  }
  if (k < cols) column_finite<MR>(A, lda, inner, B + k, R + k, cols, first);
}

// The inner index is taken in slices of B small enough for the first-level cache; between
// slices the partial sums rest in R and carry on from there, so each sum keeps its order.
void gemm_finite(const double* A, const double* B, double* R, uint64_t rows, uint64_t inner,
                 uint64_t cols) {
  const uint64_t slice = std::max<uint64_t>(kSliceMin, kSliceDoubles / cols);
  for (uint64_t j0 = 0; j0 < inner; j0 += slice) {
    const uint64_t len = std::min(slice, inner - j0);
    const double* a = A + j0;
    const double* b = B + j0 * cols;
    const bool first = j0 == 0;
    uint64_t i = 0;
    for (; i + 4 <= rows; i += 4) rows_finite<4>(a + i * inner, inner, b, R + i * cols, len, cols, first);
    switch (rows - i) {
      case 3: rows_finite<3>(a + i * inner, inner, b, R + i * cols, len, cols, first); break;
      case 2: rows_finite<2>(a + i * inner, inner, b, R + i * cols, len, cols, first); break;
      case 1: rows_finite<1>(a + i * inner, inner, b, R + i * cols, len, cols, first); break;
      default: break;
    }
  }
}

void gemm(const double* A, const double* B, double* R, uint64_t rows, uint64_t inner, uint64_t cols) {
  if (rows == inner && inner == cols) {
    if (rows == 2) return gemm_fixed<2>(A, B, R);
    if (rows == 3) return gemm_fixed<3>(A, B, R);
  }
  if (rows == 0 || cols == 0) return;
  if (inner > 0 && all_finite(B, inner * cols)) return gemm_finite(A, B, R, rows, inner, cols);
  uint64_t i = 0;
  for (; i + 4 <= rows; i += 4) {
    const double* a0 = A + i * inner;
    const double* a1 = a0 + inner;
    const double* a2 = a1 + inner;
    const double* a3 = a2 + inner;
    uint64_t k = 0;
    for (; k + 4 <= cols; k += 4) {
      v2d c00 = {0.0, 0.0}, c01 = c00, c10 = c00, c11 = c00, c20 = c00, c21 = c00, c30 = c00, c31 = c00;
      const double* b = B + k;
      for (uint64_t j = 0; j < inner; ++j, b += cols) {
        const v2d b0 = load2(b), b1 = load2(b + 2);
        if (a0[j] != 0.0) {
          c00 += b0 * a0[j];
          c01 += b1 * a0[j];
        }
        if (a1[j] != 0.0) {
          c10 += b0 * a1[j];
          c11 += b1 * a1[j];
        }
        if (a2[j] != 0.0) {
          c20 += b0 * a2[j];
          c21 += b1 * a2[j];
        }
        if (a3[j] != 0.0) {
          c30 += b0 * a3[j];
          c31 += b1 * a3[j];
        }
      }
      double* r = R + i * cols + k;
      store2(r, c00);
      store2(r + 2, c01);
      store2(r + cols, c10);
      store2(r + cols + 2, c11);
      store2(r + 2 * cols, c20);
      store2(r + 2 * cols + 2, c21);
      store2(r + 3 * cols, c30);
      store2(r + 3 * cols + 2, c31);
    }
    for (; k < cols; ++k) {
      for (uint64_t row = i; row < i + 4; ++row) {
        const double* a = A + row * inner;
        double sum = 0.0;
        for (uint64_t j = 0; j < inner; ++j) {
          if (a[j] != 0.0) sum += B[j * cols + k] * a[j];
        }
        R[row * cols + k] = sum;
      }
    }
  }
  for (; i < rows; ++i) {
    const double* a = A + i * inner;
    double* r = R + i * cols;
    uint64_t k = 0;
    for (; k + 2 <= cols; k += 2) {
      v2d c = {0.0, 0.0};
      for (uint64_t j = 0; j < inner; ++j) {
        if (a[j] != 0.0) c += load2(B + j * cols + k) * a[j];
      }
      store2(r + k, c);
    }
    if (k < cols) {
      double sum = 0.0;
      for (uint64_t j = 0; j < inner; ++j) {
        if (a[j] != 0.0) sum += B[j * cols + k] * a[j];
      }
      r[k] = sum;
    }
  }
}

// x[l] *= g for l in [0, len).
void scale_row(double* x, double g, uint64_t len) {
  const v2d gv = {g, g};
  uint64_t l = 0;
  for (; l + 2 <= len; l += 2) store2(x + l, load2(x + l) * gv);
  if (l < len) x[l] *= g;
}

// x[l] = (((x[l] - p[0][l]·h[0]) - p[1][l]·h[1]) ...) for l in [0, len): the updates of M pivot
// rows, in their order, applied in one pass over x. Every element takes exactly the operations
// of M separate passes; the pivot rows stay in the first-level cache while x streams by once.
template <int M>
void update_row(double* __restrict x, const double* const* p, const double* h, uint64_t len) {
  const double* q[M];
  v2d hv[M];
  for (int t = 0; t < M; ++t) {
    q[t] = p[t];
    hv[t] = v2d{h[t], h[t]};
  }
  uint64_t l = 0;
  for (; l + 4 <= len; l += 4) {
    v2d v0 = load2(x + l), v1 = load2(x + l + 2);
#pragma GCC unroll 4
    for (int t = 0; t < M; ++t) {
      v0 -= load2(q[t] + l) * hv[t];
      v1 -= load2(q[t] + l + 2) * hv[t];
    }
    store2(x + l, v0);
    store2(x + l + 2, v1);
  }
  for (; l < len; ++l) {
    double v = x[l];
    for (int t = 0; t < M; ++t) v -= q[t][l] * h[t];
    x[l] = v;
  }
}

void update_row(double* x, const double* const* p, const double* h, int m, uint64_t len) {
  switch (m) {
    case 1: return update_row<1>(x, p, h, len);
    case 2: return update_row<2>(x, p, h, len);
    case 3: return update_row<3>(x, p, h, len);
    case 4: return update_row<4>(x, p, h, len);
    default: return;
  }
}

// The row at or below i whose entry in column i is largest in magnitude (the first of equals);
// throws "mat_inv: singular" when even that is below 1e-18.
uint64_t pivot_row(const double* A, uint64_t n, uint64_t i) {
  uint64_t p = i;
  double best = fabs(A[i * n + i]);
  for (uint64_t j = i + 1; j < n; ++j) {
    if (fabs(A[j * n + i]) > best) {
      best = fabs(A[j * n + i]);
      p = j;
    }
  }
  if (best < 1e-18) throw std::runtime_error("mat_inv: singular");
  return p;
}

// The step-by-step elimination of gauss_jordan below, for sizes too small to gain from its
// blocks; below kVectorFrom the plain loops are quicker than the vector ones with their edges.
constexpr uint64_t kVectorFrom = 6;

void gauss_jordan_small(double* A, double* R, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t p = pivot_row(A, n, i);
    double* __restrict ai = A + i * n;
    double* __restrict ri = R + i * n;
    if (p != i) {
      std::swap_ranges(ai + i, ai + n, A + p * n + i);
      std::swap_ranges(ri, ri + n, R + p * n);
    }
    const double g = 1.0 / ai[i];
    for (uint64_t l = i + 1; l < n; ++l) ai[l] *= g;
    for (uint64_t l = 0; l < n; ++l) ri[l] *= g;
    for (uint64_t k = 0; k < n; ++k) {
      if (k == i) continue;
      double* __restrict ak = A + k * n;
      double* __restrict rk = R + k * n;
      const double h = ak[i];
      if (h == 0.0) continue;
      for (uint64_t l = i + 1; l < n; ++l) ak[l] -= ai[l] * h;
      for (uint64_t l = 0; l < n; ++l) rk[l] -= ri[l] * h;
    }
  }
}

void gauss_jordan_steps(double* A, double* R, uint64_t n) {
  if (n < kVectorFrom) return gauss_jordan_small(A, R, n);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t p = pivot_row(A, n, i);
    double* ai = A + i * n;
    double* ri = R + i * n;
    if (p != i) {
      std::swap_ranges(ai + i, ai + n, A + p * n + i);
      std::swap_ranges(ri, ri + n, R + p * n);
    }
    const double g = 1.0 / ai[i];
    const double* pa = ai + i + 1;
    const double* pr = ri;
    scale_row(ai + i + 1, g, n - i - 1);
    scale_row(ri, g, n);
    for (uint64_t k = 0; k < n; ++k) {
      if (k == i) continue;
      double* ak = A + k * n;
      double* rk = R + k * n;
      const double h = ak[i];
      if (h == 0.0) continue;
      update_row<1>(ak + i + 1, &pa, &h, n - i - 1);
      update_row<1>(rk, &pr, &h, n);
    }
  }
}

// Gauss-Jordan elimination with partial pivoting of A (n x n) applied to R (n x n) as well: R
// becomes A^-1 R. Throws "mat_inv: singular" on a pivot below 1e-18. Columns up to i of A are
// never read again after step i (the pivot search and the multipliers look only at column i and
// to its right), so only the columns right of the pivot are updated: R is the same, and A ends
// up holding only what the elimination needed.
//
// The pivots are taken in blocks of up to kBlock. Within a block only the block's own columns of
// A (the panel) are kept current in every row; the rest of each row (A right of the panel, and
// all of R) waits, its multipliers noted, and takes the block's updates in one pass at the end.
// A pivot row is brought current (and scaled) when it is chosen and is then left as it stands
// until the block ends, so that every later row reads it as the step that chose it left it. Each
// element therefore sees exactly the operations of the step-by-step elimination, in the same
// order; only the passes over memory are fewer.
constexpr uint64_t kBlock = 4;
constexpr uint64_t kBlockedFrom = 16;

void gauss_jordan(double* A, double* R, uint64_t n) {
  if (n < kBlockedFrom) return gauss_jordan_steps(A, R, n);
  // H[k * kBlock + t]: the multiplier of row k at pivot t of the current block; on the stack up
  // to kStackRows rows.
  constexpr uint64_t kStackRows = 64;
  double stack_h[kStackRows * kBlock];
  std::vector<double> heap_h(n > kStackRows ? n * kBlock : 0);
  double* const H = n > kStackRows ? heap_h.data() : stack_h;
  const double* pa[kBlock];
  const double* pr[kBlock];
  double ph[kBlock];
  for (uint64_t i0 = 0; i0 < n; i0 += kBlock) {
    const uint64_t b = std::min(kBlock, n - i0);
    const uint64_t pe = i0 + b;
    for (uint64_t t = 0; t < b; ++t) {
      const uint64_t i = i0 + t;
      const uint64_t p = pivot_row(A, n, i);
      double* ai = A + i * n;
      double* ri = R + i * n;
      double* hi = H + i * kBlock;
      if (p != i) {
        std::swap_ranges(ai + i, ai + n, A + p * n + i);
        std::swap_ranges(ri, ri + n, R + p * n);
        std::swap_ranges(hi, hi + t, H + p * kBlock);
      }
      int m = 0;
      for (uint64_t s = 0; s < t; ++s) {
        if (hi[s] == 0.0) continue;
        pa[m] = A + (i0 + s) * n + pe;
        pr[m] = R + (i0 + s) * n;
        ph[m++] = hi[s];
      }
      update_row(ai + pe, pa, ph, m, n - pe);
      update_row(ri, pr, ph, m, n);
      const double g = 1.0 / ai[i];
      scale_row(ai + i + 1, g, n - i - 1);
      scale_row(ri, g, n);
      for (uint64_t k = 0; k < n; ++k) {
        if (k == i) continue;
        double* ak = A + k * n;
        const double h = ak[i];
        H[k * kBlock + t] = h;
        if (h == 0.0) continue;
        for (uint64_t l = i + 1; l < pe; ++l) ak[l] -= ai[l] * h;
      }
    }
    // The waiting updates: rows outside the block read the pivot rows as their steps left them;
    // then each pivot row takes the later pivots' updates, in order, so that the rows it reads
    // (the later ones) are still as their steps left them.
    for (uint64_t o = 0; o < n; ++o) {
      // Rows after the block, rows before it, then the block's own rows in increasing order.
      const uint64_t k = o < n - pe ? pe + o : (o < n - b ? o - (n - pe) : o - (n - b) + i0);
      const uint64_t first = k >= i0 && k < pe ? k - i0 + 1 : 0;
      const double* hk = H + k * kBlock;
      int m = 0;
      for (uint64_t s = first; s < b; ++s) {
        if (hk[s] == 0.0) continue;
        pa[m] = A + (i0 + s) * n + pe;
        pr[m] = R + (i0 + s) * n;
        ph[m++] = hk[s];
      }
      update_row(A + k * n + pe, pa, ph, m, n - pe);
      update_row(R + k * n, pr, ph, m, n);
    }
  }
}

}  // namespace

MatrixD mat_mul(const MatrixD& A, const MatrixD& B) {
  if (A.cols() != B.rows()) throw std::runtime_error("mat_mul: shape mismatch");
  MatrixD R(A.rows(), B.cols());
  gemm(A.data(), B.data(), R.data(), A.rows(), A.cols(), B.cols());
  return R;
}

double mat_norm1(const MatrixD& A) {
  double norm = 0.0;
  for (uint64_t c = 0; c < A.cols(); ++c) {
    double sum = 0.0;
    for (uint64_t r = 0; r < A.rows(); ++r) sum += fabs(A(r, c));
    if (sum > norm) norm = sum;
  }
  return norm;
}

MatrixD mat_inv(MatrixD A) {
  if (A.rows() != A.cols()) throw std::runtime_error("mat_inv: not square");
  const uint64_t n = A.rows();
  MatrixD R = mat_identity(static_cast<int>(n));
  gauss_jordan(A.data(), R.data(), n);
  return R;
}

// The [m/m] Padé approximants of exp(A) with the integer coefficients of Higham's scaling and
// squaring method. Each forms its odd part U and even part V element by element (the identity
// as 1 on the diagonal, 0 elsewhere) and returns (V - U)^-1 (V + U), found by eliminating V - U
// against V + U rather than by inverting it first.
namespace {

// n x n scratch matrices of one exponential, in one allocation.
class PadeWork {
 public:
  PadeWork(uint64_t n, int count) : n_(n), data_(n * n * static_cast<uint64_t>(count), 0.0) {}
  double* operator[](int k) { return data_.data() + n_ * n_ * static_cast<uint64_t>(k); }

 private:
  uint64_t n_;
  std::vector<double> data_;
};

// The quotient from U and V, which it overwrites (V - U into U, V + U into V).
MatrixD pade_quotient(double* U, double* V, uint64_t n) {
  for (uint64_t e = 0; e < n * n; ++e) {
    const double u = U[e], v = V[e];
    U[e] = v - u;
    V[e] = v + u;
  }
  gauss_jordan(U, V, n);
  MatrixD R(n, n);
  std::copy(V, V + n * n, R.data());
  return R;
}

// Applies f(e, identity element) to every element index e of an n x n matrix.
template <class F>
void each_element(uint64_t n, F f) {
  for (uint64_t r = 0; r < n; ++r)
    for (uint64_t c = 0; c < n; ++c) f(r * n + c, r == c ? 1.0 : 0.0);
}

MatrixD expm_pade3(const double* A, uint64_t n) {
  static const double b[] = {120.0, 60.0, 12.0, 1.0};
  PadeWork w(n, 4);
  double *A2 = w[0], *T = w[1], *U = w[2], *V = w[3];
  gemm(A, A, A2, n, n, n);
  each_element(n, [&](uint64_t e, double i) {
    T[e] = A2[e] * b[3] + i * b[1];
    V[e] = A2[e] * b[2] + i * b[0];
  });
  gemm(A, T, U, n, n, n);
  return pade_quotient(U, V, n);
}

MatrixD expm_pade5(const double* A, uint64_t n) {
  static const double b[] = {30240.0, 15120.0, 3360.0, 420.0, 30.0, 1.0};
  PadeWork w(n, 5);
  double *A2 = w[0], *A4 = w[1], *T = w[2], *U = w[3], *V = w[4];
  gemm(A, A, A2, n, n, n);
  gemm(A2, A2, A4, n, n, n);
  each_element(n, [&](uint64_t e, double i) {
    T[e] = (i * b[1] + A2[e] * b[3]) + A4[e] * b[5];
    V[e] = (i * b[0] + A2[e] * b[2]) + A4[e] * b[4];
  });
  gemm(A, T, U, n, n, n);
  return pade_quotient(U, V, n);
}

MatrixD expm_pade7(const double* A, uint64_t n) {
  static const double b[] = {17297280.0, 8648640.0, 1995840.0, 277200.0,
                             25200.0,    1512.0,    56.0,      1.0};
  PadeWork w(n, 6);
  double *A2 = w[0], *A4 = w[1], *A6 = w[2], *T = w[3], *U = w[4], *V = w[5];
  gemm(A, A, A2, n, n, n);
  gemm(A2, A2, A4, n, n, n);
  gemm(A4, A2, A6, n, n, n);
  each_element(n, [&](uint64_t e, double i) {
    T[e] = (i * b[1] + A2[e] * b[3]) + (A4[e] * b[5] + A6[e] * b[7]);
    V[e] = (i * b[0] + A2[e] * b[2]) + (A4[e] * b[4] + A6[e] * b[6]);
  });
  gemm(A, T, U, n, n, n);
  return pade_quotient(U, V, n);
}

MatrixD expm_pade9(const double* A, uint64_t n) {
  static const double b[] = {17643225600.0, 8821612800.0, 2075673600.0, 302702400.0, 30270240.0,
                             2162160.0,     110880.0,     3960.0,       90.0,        1.0};
  PadeWork w(n, 7);
  double *A2 = w[0], *A4 = w[1], *A6 = w[2], *A8 = w[3], *T = w[4], *U = w[5], *V = w[6];
  gemm(A, A, A2, n, n, n);
  gemm(A2, A2, A4, n, n, n);
  gemm(A4, A2, A6, n, n, n);
  gemm(A6, A2, A8, n, n, n);
  each_element(n, [&](uint64_t e, double i) {
    T[e] = (i * b[1] + A2[e] * b[3]) + (A4[e] * b[5] + (A6[e] * b[7] + A8[e] * b[9]));
    V[e] = (i * b[0] + A2[e] * b[2]) + (A4[e] * b[4] + (A6[e] * b[6] + A8[e] * b[8]));
  });
  gemm(A, T, U, n, n, n);
  return pade_quotient(U, V, n);
}

MatrixD expm_pade13(const double* A, uint64_t n) {
  static const double b[] = {64764752532480000.0, 32382376266240000.0, 7771770303897600.0,
                             1187353796428800.0,  129060195264000.0,   10559470521600.0,
                             670442572800.0,      33522128640.0,       1323241920.0,
                             40840800.0,          960960.0,            16380.0,
                             182.0,               1.0};
  PadeWork w(n, 7);
  double *A2 = w[0], *A4 = w[1], *A6 = w[2], *S = w[3], *T = w[4], *U = w[5], *V = w[6];
  gemm(A, A, A2, n, n, n);
  gemm(A2, A2, A4, n, n, n);
  gemm(A4, A2, A6, n, n, n);
  // U = A·(A6·(b13 A6 + b11 A4 + b9 A2) + b7 A6 + b5 A4 + b3 A2 + b1 I), V likewise with the
  // even coefficients; the sums keep the grouping of the coefficients' terms.
  each_element(n, [&](uint64_t e, double) {
    S[e] = (A6[e] * b[13] + A4[e] * b[11]) + A2[e] * b[9];
    T[e] = (A6[e] * b[12] + A4[e] * b[10]) + A2[e] * b[8];
  });
  gemm(A6, S, U, n, n, n);
  gemm(A6, T, V, n, n, n);
  each_element(n, [&](uint64_t e, double i) {
    S[e] = U[e] + ((A6[e] * b[7] + A4[e] * b[5]) + (A2[e] * b[3] + i * b[1]));
    V[e] = V[e] + ((A6[e] * b[6] + A4[e] * b[4]) + (A2[e] * b[2] + i * b[0]));
  });
  gemm(A, S, U, n, n, n);
  return pade_quotient(U, V, n);
}

}  // namespace

MatrixD mat_expm(const MatrixD& A) {
  if (A.rows() != A.cols()) throw std::runtime_error("mat_expm: not square");
  if (A.rows() == 0) return MatrixD();
  // An infinite or NaN element makes the true norm infinite or NaN: there is no meaningful
  // exponential, the squaring count would be an out-of-range conversion, and mat_norm1 (which
  // passes over NaN column sums) could even report 0 and so give the identity.
  for (uint64_t i = 0; i < A.size(); ++i) {
    if (!std::isfinite(A.data()[i])) throw std::runtime_error("mat_expm: norm is not finite");
  }
  const double norm = mat_norm1(A);
  if (norm == 0.0) return mat_identity(static_cast<int>(A.rows()));
  // Finite elements can still sum to an infinite norm.
  if (!std::isfinite(norm)) throw std::runtime_error("mat_expm: norm is not finite");
  const uint64_t n = A.rows();
  if (norm <= 0.01495585217958292) return expm_pade3(A.data(), n);
  if (norm <= 0.253939833006323) return expm_pade5(A.data(), n);
  if (norm <= 0.9504178996162932) return expm_pade7(A.data(), n);
  if (norm <= 2.097847961257068) return expm_pade9(A.data(), n);

  const double theta13 = 5.371920351148152;
  int s = 0;
  if (norm > theta13) s = std::max(0, static_cast<int>(ceil(log2(norm / theta13))));
  MatrixD R = expm_pade13(mat_scale(A, ldexp(1.0, -s)).data(), n);
  // Squaring between two buffers: R·R never writes over its own input.
  MatrixD Q(n, n);
  for (int i = 0; i < s; ++i) {
    gemm(R.data(), R.data(), Q.data(), n, n, n);
    std::swap(R, Q);
  }
  return R;
}

void c2d_zoh(const MatrixD& A, const MatrixD& B, double Ts, MatrixD& Ad, MatrixD& Bd) {
  const uint64_t n = A.rows();
  const uint64_t m = B.cols();
  if (Ts < 0) throw std::runtime_error("c2d_zoh: Ts must be >= 0");
  if (A.rows() != A.cols()) throw std::runtime_error("c2d_zoh: A must be square");
  if (B.rows() != n) throw std::runtime_error("c2d_zoh: row size mismatch between A and B");
  if (n == 0) {
    Ad = MatrixD();
    Bd = MatrixD(0, m);
    return;
  }
  if (Ts == 0.0) {
    Ad = mat_identity(static_cast<int>(n));
    Bd = MatrixD(n, m);
    return;
  }
  if (n == 1 && m == 1) {
    const double a = A(0, 0);
    const double b = B(0, 0);
    MatrixD ad(1, 1);
    MatrixD bd(1, 1);
    if (fabs(a) < 1e-15) {
      ad(0, 0) = 1.0;
      bd(0, 0) = b * Ts;
    } else {
      const double e = exp(a * Ts);
      ad(0, 0) = e;
      bd(0, 0) = (e - 1.0) / a * b;
    }
    Ad = std::move(ad);
    Bd = std::move(bd);
    return;
  }
  bool negligible = true;
  for (uint64_t i = 0; i < A.size() && negligible; ++i) negligible = fabs(A.data()[i]) <= 1e-15;
  if (negligible) {
    Ad = mat_identity(static_cast<int>(n));
    Bd = mat_scale(B, Ts);
    return;
  }
  // Van Loan: exp([[A, B], [0, 0]]·Ts) = [[Ad, Bd], [0, I]].
  MatrixD M(n + m, n + m);
  for (uint64_t r = 0; r < n; ++r) {
    for (uint64_t c = 0; c < n; ++c) M(r, c) = A(r, c);
    for (uint64_t c = 0; c < m; ++c) M(r, n + c) = B(r, c);
  }
  const MatrixD E = mat_expm(mat_scale(M, Ts));
  MatrixD ad(n, n);
  MatrixD bd(n, m);
  for (uint64_t r = 0; r < n; ++r) {
    for (uint64_t c = 0; c < n; ++c) ad(r, c) = E(r, c);
    for (uint64_t c = 0; c < m; ++c) bd(r, c) = E(r, n + c);
  }
  Ad = std::move(ad);
  Bd = std::move(bd);
}

// The controllable canonical form (A, B, C, D) of num/den, both in descending powers of s.
static void build_ccf(const std::vector<double>& num_in, const std::vector<double>& den_in, MatrixD& A,
                      MatrixD& B, std::vector<double>& C, double& D) {
  if (den_in.size() < 2) throw std::runtime_error("den order must be >= 1");
  const size_t n = den_in.size() - 1;
  if (n > 3) throw std::runtime_error("only orders 1..3 supported");
  if (fabs(den_in[0]) < 1e-18) throw std::runtime_error("den[0] == 0");
  // An improper numerator has no state-space form; cutting it would give a different system.
  if (num_in.size() > n + 1) throw std::runtime_error("num order must not exceed den order");

  std::vector<double> den(den_in);
  std::vector<double> num(num_in);
  const double lead = den_in[0];
  for (double& v : den) v /= lead;
  for (double& v : num) v /= lead;
  num.insert(num.begin(), n + 1 - num.size(), 0.0);

  A = MatrixD(n, n);
  for (size_t i = 0; i + 1 < n; ++i) A(i, i + 1) = 1.0;
  for (size_t j = 0; j < n; ++j) A(n - 1, j) = -den[n - j];
  B = MatrixD(n, 1);
  B(n - 1, 0) = 1.0;
  D = num[0];
  C.assign(n, 0.0);
  for (size_t k = 0; k < n; ++k) C[k] = num[n - k] - D * den[n - k];
}

void zoh_step_response(const std::vector<double>& num, const std::vector<double>& den, double Ts,
                       double delay, int N, std::vector<double>& t, std::vector<double>& y) {
  if (N <= 0) throw std::runtime_error("N must be > 0");
  MatrixD A, B, Ad, Bd;
  std::vector<double> C;
  double D = 0.0;
  build_ccf(num, den, A, B, C, D);
  c2d_zoh(A, B, Ts, Ad, Bd);

  QLG_WRITE(0, kSourceFile, __LINE__, "Ad=", Ad(0, 0));
  QLG_WRITE(0, kSourceFile, __LINE__, "Bd=", Bd(0, 0));
  QLG_WRITE(0, kSourceFile, __LINE__, "C =", C[0]);
  QLG_WRITE(0, kSourceFile, __LINE__, "y1=", C[0] * Bd(0, 0) + D);

  int64_t k0 = 0;
  if (delay > 0) {
    // A zero period makes the quotient infinite: the step then never arrives.
    const double q = round(delay / Ts);
    if (q >= 9.2e18) {
      k0 = INT64_MAX;
    } else if (q > 0) {
      k0 = static_cast<int64_t>(q);
    }
  }

  const size_t n = C.size();
  t.assign(N, 0.0);
  y.assign(N, 0.0);
  std::vector<double> x(n, 0.0);
  std::vector<double> next(n, 0.0);
  for (int i = 0; i < N; ++i) {
    const double u = i < k0 ? 0.0 : 1.0;
    double yi = D * u;
    for (size_t j = 0; j < n; ++j) yi += C[j] * x[j];
    t[i] = i * Ts;
    y[i] = yi;
    for (size_t k = 0; k < n; ++k) {
      double sum = 0.0;
      for (size_t l = 0; l < n; ++l) sum += Ad(k, l) * x[l];
      next[k] = sum + Bd(k, 0) * u;
    }
    x.swap(next);
  }
}

// The CSV text; the last row line ends with a line feed only when final_newline is set.
static void write_csv(std::ostream& os, const MatrixD& M, char separator, int precision, bool header,
                      bool final_newline) {
  os.setf(std::ios::fixed, std::ios::floatfield);
  os.precision(precision);
  if (header) {
    os << "Row/Col";
    for (uint64_t c = 0; c < M.cols(); ++c) os << separator << "Col_" << c;
    os << '\n';
  }
  for (uint64_t r = 0; r < M.rows(); ++r) {
    if (header) os << "Row_" << r << separator;
    for (uint64_t c = 0; c < M.cols(); ++c) {
      if (c > 0) os << separator;
      os << M(r, c);
    }
    if (final_newline || r + 1 < M.rows()) os << '\n';
  }
}

bool export_matrix_to_csv(const MatrixD& M, const std::string& path, char separator, int precision,
                          bool header) {
  if (M.empty()) return false;
  // Close-on-exec, as every descriptor of the library: a child started meanwhile gets no copy.
  FILE* f = fopen(path.c_str(), "we");
  if (!f) return false;
  std::ostringstream out;
  write_csv(out, M, separator, precision, header, true);
  const std::string text = out.str();
  const bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
  return fclose(f) == 0 && written;
}

std::string matrix_to_csv_string(const MatrixD& M, char separator, int precision, bool header) {
  if (M.empty()) return std::string();
  std::ostringstream os;
  write_csv(os, M, separator, precision, header, false);
  return os.str();
}

// The numbers of one line in order; fields that do not convert are dropped.
static std::vector<double> parse_csv_line(const std::string& line, char separator) {
  std::vector<double> values;
  size_t start = 0;
  while (start <= line.size()) {
    size_t end = line.find(separator, start);
    if (end == std::string::npos) end = line.size();
    const std::string field = line.substr(start, end - start);
    try {
      values.push_back(std::stod(field));
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    start = end + 1;
  }
  return values;
}

MatrixD import_matrix_from_csv(const std::string& path, char separator, bool skip_first_line) {
  // The path must be valid UTF-8, and its bytes are the file-system name: a path made from the
  // wide form would be narrowed through the process locale, which under "C" refuses (throws on)
  // every non-ASCII name.
  if (CharacterConvertor::fromUtf8(path).empty()) return MatrixD();
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return MatrixD();
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
  fclose(f);
  std::istringstream in(text);
  std::string line;
  if (skip_first_line) std::getline(in, line);
  std::vector<std::vector<double>> rows;
  size_t cols = 0;
  while (std::getline(in, line)) {
    std::vector<double> values = parse_csv_line(line, separator);
    if (values.empty()) continue;
    cols = std::max(cols, values.size());
    rows.push_back(std::move(values));
  }
  if (rows.empty()) return MatrixD();
  MatrixD M(rows.size(), cols);
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t c = 0; c < rows[r].size(); ++c) M(r, c) = rows[r][c];
  return M;
}

}  // namespace qel
