// Dense row-major matrices and the operations on them: arithmetic, inverse, exponential,
// zero-order-hold discretisation, step responses and the CSV forms. A matrix is a plain value:
// concurrent reads are safe, a matrix written by one thread must not be used by another meanwhile.
// The functions report errors by throwing std::runtime_error with a fixed text.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace qel {

// Layout tag: element (r, c) is at index r * cols + c.
struct row_major_layout {};

// Invariant: elements_.size() == rows_ * cols_. A matrix with 0 rows or 0 columns is empty.
// The matrix owns its elements; copies are deep.
template <class T, class Layout = row_major_layout>
class Matrix {
 public:
  Matrix() : rows_(0), cols_(0) {}
  Matrix(uint64_t rows, uint64_t cols) : rows_(rows), cols_(cols), elements_(rows * cols, T(0)) {}
  Matrix(const Matrix& other) = default;
  Matrix& operator=(const Matrix& other) = default;
  // The source is left 0 x 0 with no elements.
  Matrix(Matrix&& other) noexcept
      : rows_(other.rows_), cols_(other.cols_), elements_(std::move(other.elements_)) {
    other.rows_ = 0;
    other.cols_ = 0;
    other.elements_.clear();
  }
  Matrix& operator=(Matrix&& other) noexcept {
    if (this != &other) {
      rows_ = other.rows_;
      cols_ = other.cols_;
      elements_ = std::move(other.elements_);
      other.rows_ = 0;
      other.cols_ = 0;
      other.elements_.clear();
    }
    return *this;
  }
  ~Matrix() = default;

  // REQUIRES: r < rows(), c < cols(); nothing is checked.
  T& operator()(uint64_t r, uint64_t c) { return elements_[get_index(r, c)]; }
  const T& operator()(uint64_t r, uint64_t c) const { return elements_[get_index(r, c)]; }

  uint64_t rows() const { return rows_; }
  uint64_t cols() const { return cols_; }
  uint64_t size() const { return elements_.size(); }
  bool empty() const { return rows_ == 0 || cols_ == 0; }
  T* data() { return elements_.data(); }
  const T* data() const { return elements_.data(); }
  uint64_t get_index(uint64_t r, uint64_t c) const { return r * cols_ + c; }

  void clear() {
    rows_ = 0;
    cols_ = 0;
    elements_.clear();
  }
  // Existing elements keep their linear index (they are not moved to their old row and
  // column); new elements are 0.
  void resize(uint64_t rows, uint64_t cols) {
    elements_.resize(rows * cols, T(0));
    rows_ = rows;
    cols_ = cols;
  }

 private:
  uint64_t rows_;
  uint64_t cols_;
  std::vector<T> elements_;
};

using MatrixD = Matrix<double, row_major_layout>;

// REQUIRES: n >= 0.
MatrixD mat_identity(int n);
// Throws "mat_add: shape mismatch".
MatrixD mat_add(const MatrixD& A, const MatrixD& B);
// Throws "mat_sub: shape mismatch".
MatrixD mat_sub(const MatrixD& A, const MatrixD& B);
MatrixD mat_scale(const MatrixD& A, double s);
// A·B; a zero element of A contributes nothing, even against an infinite or NaN element of B.
// Throws "mat_mul: shape mismatch" when A.cols() != B.rows().
MatrixD mat_mul(const MatrixD& A, const MatrixD& B);
// Largest column sum of absolute values; 0 without columns; a NaN column sum is ignored.
double mat_norm1(const MatrixD& A);
// Gauss-Jordan with partial pivoting. Throws "mat_inv: not square" or "mat_inv: singular".
MatrixD mat_inv(MatrixD A);

// exp(A) by scaling and squaring with Padé approximants. Throws "mat_expm: not square",
// "mat_expm: norm is not finite" or an error of mat_inv.
MatrixD mat_expm(const MatrixD& A);

// Zero-order-hold discretisation of dx/dt = A·x + B·u with period Ts; Ad and Bd are replaced.
// Throws "c2d_zoh: Ts must be >= 0", "c2d_zoh: A must be square" or
// "c2d_zoh: row size mismatch between A and B".
void c2d_zoh(const MatrixD& A, const MatrixD& B, double Ts, MatrixD& Ad, MatrixD& Bd);

// Unit-step response of num/den (coefficients in descending powers of s, order 1 to 3) sampled
// every Ts seconds for N samples, the step applied after delay seconds; t and y are replaced.
// Throws "N must be > 0", "den order must be >= 1", "only orders 1..3 supported", "den[0] == 0",
// "num order must not exceed den order" or an error of c2d_zoh.
void zoh_step_response(const std::vector<double>& num, const std::vector<double>& den, double Ts,
                       double delay, int N, std::vector<double>& t, std::vector<double>& y);

// Writes one line per row, each ended by a line feed; false for an empty matrix or a file that
// cannot be opened.
bool export_matrix_to_csv(const MatrixD& M, const std::string& path, char separator, int precision,
                          bool header);
// The same text without the final line feed; "" for an empty matrix.
std::string matrix_to_csv_string(const MatrixD& M, char separator, int precision, bool header);
// Reads a CSV file (UTF-8 path). Fields that are not numbers are dropped, short rows are padded
// with 0; a file that cannot be opened or holds no number gives a 0 x 0 matrix.
MatrixD import_matrix_from_csv(const std::string& path, char separator, bool skip_first_line);

}  // namespace qel
