// Dense double matrices: arithmetic, Gauss-Jordan inverse, the exponential by scaling and
// squaring, zero-order-hold discretisation, step responses of low-order transfer functions and
// the CSV forms. Pure functions on values; any thread.
#include "qel/qel_mat.h"

#include <math.h>

#include <algorithm>
#include <fstream>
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

MatrixD mat_mul(const MatrixD& A, const MatrixD& B) {
  if (A.cols() != B.rows()) throw std::runtime_error("mat_mul: shape mismatch");
  MatrixD R(A.rows(), B.cols());
  const uint64_t n = B.cols();
  for (uint64_t i = 0; i < A.rows(); ++i) {
    double* r = R.data() + R.get_index(i, 0);
    for (uint64_t j = 0; j < A.cols(); ++j) {
      const double a = A(i, j);
      if (a == 0.0) continue;
      const double* b = B.data() + B.get_index(j, 0);
      for (uint64_t k = 0; k < n; ++k) r[k] += b[k] * a;
    }
  }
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
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t p = i;
    double best = fabs(A(i, i));
    for (uint64_t j = i + 1; j < n; ++j) {
      if (fabs(A(j, i)) > best) {
        best = fabs(A(j, i));
        p = j;
      }
    }
    if (best < 1e-18) throw std::runtime_error("mat_inv: singular");
    if (p != i) {
      for (uint64_t l = 0; l < n; ++l) {
        std::swap(A(i, l), A(p, l));
        std::swap(R(i, l), R(p, l));
      }
    }
    const double g = 1.0 / A(i, i);
    for (uint64_t l = 0; l < n; ++l) {
      A(i, l) *= g;
      R(i, l) *= g;
    }
    for (uint64_t k = 0; k < n; ++k) {
      if (k == i) continue;
      const double h = A(k, i);
      if (h == 0.0) continue;
      for (uint64_t l = 0; l < n; ++l) {
        A(k, l) -= A(i, l) * h;
        R(k, l) -= R(i, l) * h;
      }
    }
  }
  return R;
}

// The [m/m] Padé approximants of exp(A) with the integer coefficients of Higham's scaling and
// squaring method; each returns (V - U)^-1 (V + U) from its odd part U and even part V.
static MatrixD pade_quotient(const MatrixD& U, const MatrixD& V) {
  return mat_mul(mat_inv(mat_sub(V, U)), mat_add(V, U));
}

static MatrixD expm_pade3(const MatrixD& A) {
  static const double b[] = {120.0, 60.0, 12.0, 1.0};
  const MatrixD I = mat_identity(static_cast<int>(A.rows()));
  const MatrixD A2 = mat_mul(A, A);
  const MatrixD U = mat_mul(A, mat_add(mat_scale(A2, b[3]), mat_scale(I, b[1])));
  const MatrixD V = mat_add(mat_scale(A2, b[2]), mat_scale(I, b[0]));
  return pade_quotient(U, V);
}

static MatrixD expm_pade5(const MatrixD& A) {
  static const double b[] = {30240.0, 15120.0, 3360.0, 420.0, 30.0, 1.0};
  const MatrixD I = mat_identity(static_cast<int>(A.rows()));
  const MatrixD A2 = mat_mul(A, A);
  const MatrixD A4 = mat_mul(A2, A2);
  const MatrixD U = mat_mul(
      A, mat_add(mat_add(mat_scale(I, b[1]), mat_scale(A2, b[3])), mat_scale(A4, b[5])));
  const MatrixD V = mat_add(mat_add(mat_scale(I, b[0]), mat_scale(A2, b[2])), mat_scale(A4, b[4]));
  return pade_quotient(U, V);
}

static MatrixD expm_pade7(const MatrixD& A) {
  static const double b[] = {17297280.0, 8648640.0, 1995840.0, 277200.0,
                             25200.0,    1512.0,    56.0,      1.0};
  const MatrixD I = mat_identity(static_cast<int>(A.rows()));
  const MatrixD A2 = mat_mul(A, A);
  const MatrixD A4 = mat_mul(A2, A2);
  const MatrixD A6 = mat_mul(A4, A2);
  const MatrixD U = mat_mul(A, mat_add(mat_add(mat_scale(I, b[1]), mat_scale(A2, b[3])),
                                       mat_add(mat_scale(A4, b[5]), mat_scale(A6, b[7]))));
  const MatrixD V = mat_add(mat_add(mat_scale(I, b[0]), mat_scale(A2, b[2])),
                            mat_add(mat_scale(A4, b[4]), mat_scale(A6, b[6])));
  return pade_quotient(U, V);
}

static MatrixD expm_pade9(const MatrixD& A) {
  static const double b[] = {17643225600.0, 8821612800.0, 2075673600.0, 302702400.0, 30270240.0,
                             2162160.0,     110880.0,     3960.0,       90.0,        1.0};
  const MatrixD I = mat_identity(static_cast<int>(A.rows()));
  const MatrixD A2 = mat_mul(A, A);
  const MatrixD A4 = mat_mul(A2, A2);
  const MatrixD A6 = mat_mul(A4, A2);
  const MatrixD A8 = mat_mul(A6, A2);
  const MatrixD U = mat_mul(
      A, mat_add(mat_add(mat_scale(I, b[1]), mat_scale(A2, b[3])),
                 mat_add(mat_scale(A4, b[5]), mat_add(mat_scale(A6, b[7]), mat_scale(A8, b[9])))));
  const MatrixD V =
      mat_add(mat_add(mat_scale(I, b[0]), mat_scale(A2, b[2])),
              mat_add(mat_scale(A4, b[4]), mat_add(mat_scale(A6, b[6]), mat_scale(A8, b[8]))));
  return pade_quotient(U, V);
}

static MatrixD expm_pade13(const MatrixD& A) {
  static const double b[] = {64764752532480000.0, 32382376266240000.0, 7771770303897600.0,
                             1187353796428800.0,  129060195264000.0,   10559470521600.0,
                             670442572800.0,      33522128640.0,       1323241920.0,
                             40840800.0,          960960.0,            16380.0,
                             182.0,               1.0};
  const MatrixD I = mat_identity(static_cast<int>(A.rows()));
  const MatrixD A2 = mat_mul(A, A);
  const MatrixD A4 = mat_mul(A2, A2);
  const MatrixD A6 = mat_mul(A4, A2);
  const MatrixD U = mat_mul(
      A, mat_add(mat_mul(A6, mat_add(mat_add(mat_scale(A6, b[13]), mat_scale(A4, b[11])),
                                     mat_scale(A2, b[9]))),
                 mat_add(mat_add(mat_scale(A6, b[7]), mat_scale(A4, b[5])),
                         mat_add(mat_scale(A2, b[3]), mat_scale(I, b[1])))));
  const MatrixD V =
      mat_add(mat_mul(A6, mat_add(mat_add(mat_scale(A6, b[12]), mat_scale(A4, b[10])),
                                  mat_scale(A2, b[8]))),
              mat_add(mat_add(mat_scale(A6, b[6]), mat_scale(A4, b[4])),
                      mat_add(mat_scale(A2, b[2]), mat_scale(I, b[0]))));
  return pade_quotient(U, V);
}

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
  if (norm <= 0.01495585217958292) return expm_pade3(A);
  if (norm <= 0.253939833006323) return expm_pade5(A);
  if (norm <= 0.9504178996162932) return expm_pade7(A);
  if (norm <= 2.097847961257068) return expm_pade9(A);

  const double theta13 = 5.371920351148152;
  int s = 0;
  if (norm > theta13) s = std::max(0, static_cast<int>(ceil(log2(norm / theta13))));
  MatrixD R = expm_pade13(mat_scale(A, ldexp(1.0, -s)));
  for (int i = 0; i < s; ++i) R = mat_mul(R, R);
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
  std::ofstream out(path, std::ios::out);
  if (!out.is_open()) return false;
  write_csv(out, M, separator, precision, header, true);
  out.close();
  return !out.fail();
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
  std::ifstream in(path);
  if (!in.is_open()) return MatrixD();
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
