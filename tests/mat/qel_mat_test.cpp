// Dense matrices: value semantics, arithmetic and its errors, inverse, exponential against closed
// forms, zero-order-hold discretisation, step responses and the CSV forms.
#include "qel/qel_mat.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qel/qel_log.h"
#include "support/log_capture.h"

namespace {

using qel::MatrixD;

// The first row fixes the column count. A shorter row leaves zeros at its end, but a longer one
// would write beyond its row, so rows must have equal lengths.
MatrixD make(std::initializer_list<std::initializer_list<double>> rows) {
  const uint64_t r = rows.size();
  const uint64_t c = r ? rows.begin()->size() : 0;
  MatrixD M(r, c);
  uint64_t i = 0;
  for (const auto& row : rows) {
    uint64_t j = 0;
    for (double v : row) M(i, j++) = v;
    ++i;
  }
  return M;
}

std::string show(const MatrixD& M) {
  std::ostringstream os;
  // Seventeen significant digits tell any two different doubles apart, so a failure in the last
  // bit is visible in the message.
  os.precision(17);
  os << M.rows() << "x" << M.cols() << " [";
  for (uint64_t r = 0; r < M.rows(); ++r) {
    os << (r ? "; " : "");
    for (uint64_t c = 0; c < M.cols(); ++c) os << (c ? ", " : "") << M(r, c);
  }
  return os.str() + "]";
}

// Compares with ==, so 0.0 and -0.0 count as equal and a NaN never matches; expect_same_bits is
// the stricter form. A failed ASSERT leaves only this helper, and the calling test goes on.
void expect_exact(const MatrixD& expected, const MatrixD& actual) {
  ASSERT_EQ(expected.rows(), actual.rows()) << show(actual);
  ASSERT_EQ(expected.cols(), actual.cols()) << show(actual);
  for (uint64_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(expected.data()[i], actual.data()[i]) << "index " << i << " of " << show(actual);
}

// Largest element error relative to the largest expected magnitude (1 when that is 0).
double relative_error(const MatrixD& expected, const MatrixD& actual) {
  double scale = 0.0;
  double err = 0.0;
  for (uint64_t i = 0; i < expected.size(); ++i) {
    scale = std::max(scale, fabs(expected.data()[i]));
    err = std::max(err, fabs(expected.data()[i] - actual.data()[i]));
  }
  return err / (scale > 0.0 ? scale : 1.0);
}

void expect_close(const MatrixD& expected, const MatrixD& actual, double tol) {
  // The shapes must agree before relative_error runs, because it walks both arrays by the size of
  // the expected one.
  ASSERT_EQ(expected.rows(), actual.rows()) << show(actual);
  ASSERT_EQ(expected.cols(), actual.cols()) << show(actual);
  EXPECT_LE(relative_error(expected, actual), tol) << "expected " << show(expected) << "\nactual   "
                                                   << show(actual);
}

// Requires a std::runtime_error with exactly this text. An exception of another type is not caught
// here and reaches gtest, which reports it as a failure of the test.
void expect_throw_text(const std::function<void()>& f, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected \"" << text << "\"";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(text, e.what());
  }
}

// A small reproducible source of random words for the bit-for-bit tables.
struct Lcg {
  uint64_t seed;
  uint64_t operator()() {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // The low bits of such a generator repeat with short periods, and callers pick cases with
    // small remainders, so only the upper 31 bits are handed out. The multiplication wraps modulo
    // 2^64, which is defined for unsigned values.
    return seed >> 33;
  }
};

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- value semantics ----

TEST(MatrixValue, ShapesMovesAndResize) {
  MatrixD empty;
  EXPECT_EQ(0u, empty.rows());
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(MatrixD(3, 0).empty());

  MatrixD z(2, 3);
  EXPECT_EQ(6u, z.size());
  // Storage is row by row: row 1, column 2 of a matrix with three columns is 1 * 3 + 2 = 5.
  EXPECT_EQ(5u, z.get_index(1, 2));
  for (uint64_t i = 0; i < z.size(); ++i) EXPECT_EQ(0.0, z.data()[i]);

  MatrixD a = make({{1, 2}, {3, 4}});
  MatrixD copy(a);
  copy(0, 0) = 9;
  EXPECT_EQ(1.0, a(0, 0)) << "copies are deep";

  // A move has to reset the source's shape as well as its storage, or rows() and size() would
  // describe elements that are gone.
  MatrixD moved(std::move(a));
  EXPECT_EQ(0u, a.rows());
  EXPECT_EQ(0u, a.cols());
  EXPECT_EQ(0u, a.size());
  EXPECT_TRUE(a.empty());
  MatrixD target;
  target = std::move(moved);
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(0u, moved.size());
  // Assigning through the reference is a move onto itself, which must keep the elements instead of
  // releasing them first.
  MatrixD& alias = target;
  target = std::move(alias);
  expect_exact(make({{1, 2}, {3, 4}}), target);

  MatrixD wide = target;
  // Resizing keeps the elements in storage order and not by position: 2x2 to 1x4 lays the two rows
  // end to end. Growth fills the new elements with zeros.
  wide.resize(1, 4);
  expect_exact(make({{1, 2, 3, 4}}), wide);
  MatrixD tall = target;
  tall.resize(3, 2);
  expect_exact(make({{1, 2}, {3, 4}, {0, 0}}), tall);
  tall.clear();
  EXPECT_TRUE(tall.empty());
  EXPECT_EQ(0u, tall.size());
}

// ---- arithmetic ----

TEST(MatrixArithmetic, Results) {
  const MatrixD A = make({{1, 2, 3}, {4, 5, 6}});
  const MatrixD B = make({{0.5, -1, 2}, {0, 3, -6}});
  expect_exact(make({{1.5, 1, 5}, {4, 8, 0}}), qel::mat_add(A, B));
  expect_exact(make({{0.5, 3, 1}, {4, 2, 12}}), qel::mat_sub(A, B));
  expect_exact(make({{-2, -4, -6}, {-8, -10, -12}}), qel::mat_scale(A, -2));
  expect_exact(make({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}), qel::mat_identity(3));
  EXPECT_TRUE(qel::mat_identity(0).empty());

  const MatrixD C = make({{1, 0}, {2, 1}, {0, -1}});
  // The first row works out as 1*1 + 2*2 + 3*0 = 5 and 1*0 + 2*1 + 3*(-1) = -1. The factors are
  // then exchanged to cover a result larger than either inner extent.
  expect_exact(make({{5, -1}, {14, -1}}), qel::mat_mul(A, C));
  expect_exact(make({{1, 2, 3}, {6, 9, 12}, {-4, -5, -6}}), qel::mat_mul(C, A));
  // Shapes with zero extent multiply to zeros of the outer shape.
  expect_exact(MatrixD(2, 2), qel::mat_mul(MatrixD(2, 0), MatrixD(0, 2)));
  // A zero of the left factor skips the term, so inf in the right factor does not make NaN.
  expect_exact(make({{2}}), qel::mat_mul(make({{0, 1}}), make({{kInf}, {2}})));
}

// The product's sums, term by term in increasing inner index from 0.0, a zero of A skipping its
// term: the kernels for every shape (blocked, edge and small square ones) must give exactly these
// bits, signed zeros and infinities included (and NaN where the sum is NaN).
TEST(MatrixArithmetic, ProductIsTheOrderedSumOfItsTermsBitForBit) {
  // 1e-310 is subnormal, so flushing small values to zero would show, and -1e308 overflows to an
  // infinity once multiplied by about 1.8 or more.
  const double specials[] = {0.0, -0.0, kInf, -kInf, kNaN, 1e-310, -1e308};
  Lcg next{12345};
  auto fill = [&](MatrixD& M, bool with_specials) {
    for (uint64_t i = 0; i < M.size(); ++i) {
      const uint64_t r = next();
      if (r % 3 == 0) {
        // A third of the elements are zeros of either sign, so skipped terms occur often. Even
        // words give -0.0, odd ones 0.0.
        M.data()[i] = r % 2 ? 0.0 : -0.0;
      } else if (with_specials && r % 5 == 1) {
        M.data()[i] = specials[r % 7];
      } else {
        // The remainder must become signed before 1000 is taken off; in unsigned arithmetic 5 -
        // 1000 would wrap to a huge value. Dividing by 7 mostly gives inexact values, so a changed
        // order of additions shows in the last bits.
        M.data()[i] = static_cast<double>(static_cast<int64_t>(r % 2001) - 1000) / 7.0;
      }
    }
  };
  for (uint64_t rows : {1, 2, 3, 4, 5, 9}) {
    for (uint64_t inner : {1, 2, 3, 4, 7}) {
      for (uint64_t cols : {1, 2, 3, 4, 5, 6}) {
        for (bool with_specials : {false, true}) {
          SCOPED_TRACE(testing::Message() << rows << "x" << inner << " by " << inner << "x" << cols
                                          << (with_specials ? " with specials" : ""));
          MatrixD A(rows, inner), B(inner, cols);
          fill(A, with_specials);
          fill(B, with_specials);
          MatrixD expected(rows, cols);
          for (uint64_t i = 0; i < rows; ++i)
            for (uint64_t j = 0; j < inner; ++j) {
              const double a = A(i, j);
              // The comparison holds for -0.0 too, so both zeros skip their term; a NaN compares
              // unequal and takes part in the sum.
              if (a == 0.0) continue;
              for (uint64_t k = 0; k < cols; ++k) expected(i, k) += B(j, k) * a;
            }
          const MatrixD R = qel::mat_mul(A, B);
          ASSERT_EQ(rows, R.rows());
          ASSERT_EQ(cols, R.cols());
          for (uint64_t e = 0; e < R.size(); ++e) {
            // Which NaN a sum of two NaNs keeps depends on the operand order of the add.
            if (isnan(expected.data()[e]) && isnan(R.data()[e])) continue;
            // Comparing the bit patterns through memcpy tells -0.0 from 0.0, which == on doubles
            // would treat as equal.
            uint64_t x, y;
            memcpy(&x, expected.data() + e, sizeof(x));
            memcpy(&y, R.data() + e, sizeof(y));
            EXPECT_EQ(x, y) << "element " << e << ": " << expected.data()[e] << " vs " << R.data()[e];
          }
        }
      }
    }
  }
}

// Shapes that take the packed, blocked product with edges of every width: a right factor without
// infinities or NaNs (whose zero terms need no skipping) and one with them, against the same
// ordered sums.
TEST(MatrixArithmetic, LargerProductsAreTheOrderedSumsBitForBit) {
  const double specials[] = {kInf, -kInf, kNaN, -0.0, 1e-310, -1e308};
  Lcg next{4242};
  // special_every is the spacing of the special values; 0 turns them off, and testing it first
  // also avoids a remainder by zero. With 997, a 100x100 factor holds only around seven of them,
  // so a nearly finite matrix is covered as well as a densely mixed one.
  auto fill = [&](MatrixD& M, int special_every) {
    for (uint64_t i = 0; i < M.size(); ++i) {
      const uint64_t r = next();
      if (r % 4 == 0) {
        M.data()[i] = r % 8 ? 0.0 : -0.0;
      } else if (special_every && r % special_every == 1) {
        M.data()[i] = specials[r % 6];
      } else {
        M.data()[i] = static_cast<double>(static_cast<int64_t>(r % 2001) - 1000) / 7.0;
      }
    }
  };
  struct Shape {
    uint64_t rows, inner, cols;
  };
  // Inner extent 300 makes long sums for a small result, while 130x2 by 2x130 makes a large result
  // from sums of two terms. Sizes such as 11, 13, 17 and 33 leave remainders for the usual block
  // widths.
  const Shape shapes[] = {{8, 8, 8},    {10, 10, 10},  {11, 5, 13},  {13, 11, 9}, {6, 300, 7},
                          {17, 33, 21}, {64, 64, 64}, {100, 100, 100}, {3, 3, 7}, {130, 2, 130}};
  for (const Shape& s : shapes) {
    for (int a_special : {0, 11}) {
      for (int b_special : {0, 13, 997}) {
        SCOPED_TRACE(testing::Message() << s.rows << "x" << s.inner << " by " << s.inner << "x" << s.cols
                                        << ", specials " << a_special << "/" << b_special);
        MatrixD A(s.rows, s.inner), B(s.inner, s.cols);
        fill(A, a_special);
        fill(B, b_special);
        // The reference relies on a new matrix being all zeros, as each sum starts from 0.0. The
        // loop order i, j, k adds the terms of an element in increasing j, which is the order the
        // product must reproduce.
        MatrixD expected(s.rows, s.cols);
        for (uint64_t i = 0; i < s.rows; ++i)
          for (uint64_t j = 0; j < s.inner; ++j) {
            const double a = A(i, j);
            if (a == 0.0) continue;
            for (uint64_t k = 0; k < s.cols; ++k) expected(i, k) += B(j, k) * a;
          }
        const MatrixD R = qel::mat_mul(A, B);
        ASSERT_EQ(s.rows, R.rows());
        ASSERT_EQ(s.cols, R.cols());
        for (uint64_t e = 0; e < R.size(); ++e) {
          if (isnan(expected.data()[e]) && isnan(R.data()[e])) continue;
          uint64_t x, y;
          memcpy(&x, expected.data() + e, sizeof(x));
          memcpy(&y, R.data() + e, sizeof(y));
          // ASSERT ends the test at the first difference; a wrong 100x100 product could otherwise
          // report up to 10000 elements.
          ASSERT_EQ(x, y) << "element " << e << ": " << expected.data()[e] << " vs " << R.data()[e];
        }
      }
    }
  }
}

TEST(MatrixArithmetic, ShapeErrorsThrowTheirTexts) {
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* text;
  };
  const MatrixD m23(2, 3), m32(3, 2), m22(2, 2);
  // {{1, 2}, {2, 4}} only turns out singular during the elimination: the pivot row (2, 4) becomes
  // (1, 2), and taking it from the other row leaves (0, 0). The zero matrix already fails at its
  // first pivot.
  const Case cases[] = {
      {"add rows", [&] { qel::mat_add(m23, MatrixD(3, 3)); }, "mat_add: shape mismatch"},
      {"add cols", [&] { qel::mat_add(m23, m22); }, "mat_add: shape mismatch"},
      {"sub", [&] { qel::mat_sub(m23, m32); }, "mat_sub: shape mismatch"},
      {"mul", [&] { qel::mat_mul(m23, m23); }, "mat_mul: shape mismatch"},
      {"inv not square", [&] { qel::mat_inv(m23); }, "mat_inv: not square"},
      {"inv singular", [&] { qel::mat_inv(make({{1, 2}, {2, 4}})); }, "mat_inv: singular"},
      {"inv zero", [&] { qel::mat_inv(m22); }, "mat_inv: singular"},
      {"expm not square", [&] { qel::mat_expm(m23); }, "mat_expm: not square"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_throw_text(c.call, c.text);
  }
}

TEST(MatrixArithmetic, Norm1) {
  // The norm is the largest column sum of magnitudes: 1 + 3 = 4 for the first column, 2 + 4 = 6
  // for the second. Row sums would give 7.
  EXPECT_EQ(6.0, qel::mat_norm1(make({{1, -2}, {-3, 4}})));
  EXPECT_EQ(0.0, qel::mat_norm1(MatrixD(3, 0)));
  EXPECT_EQ(0.0, qel::mat_norm1(MatrixD(0, 3)));
  // A NaN column never becomes the norm.
  EXPECT_EQ(5.0, qel::mat_norm1(make({{kNaN, 5}})));
  EXPECT_EQ(kInf, qel::mat_norm1(make({{1, -kInf}})));
}

TEST(MatrixInverse, Results) {
  // The first pivot is zero, so an inverse exists only if rows are exchanged. The matrix is its
  // own inverse and the steps involve no rounding, hence the exact comparison.
  const MatrixD swap = make({{0, 1}, {1, 0}});
  expect_exact(swap, qel::mat_inv(swap));
  EXPECT_TRUE(qel::mat_inv(MatrixD()).empty());
  expect_close(make({{-2, 1}, {1.5, -0.5}}), qel::mat_inv(make({{1, 2}, {3, 4}})), 1e-15);

  // A product with the original gives the identity; the argument is left alone.
  const MatrixD A = make({{2, -1, 0, 3}, {1e-3, 4, 1, 0}, {5, 0, -2, 1}, {0, 7, 1, 1}});
  const MatrixD before = A;
  const MatrixD Ai = qel::mat_inv(A);
  expect_exact(before, A);
  // Both products are checked, as a rounded inverse can be closer on one side than on the other.
  expect_close(qel::mat_identity(4), qel::mat_mul(A, Ai), 1e-14);
  expect_close(qel::mat_identity(4), qel::mat_mul(Ai, A), 1e-14);
}

// Gauss-Jordan as stated: full rows swapped and updated, a zero multiplier skipping its row.
MatrixD reference_inverse(MatrixD A) {
  const uint64_t n = A.rows();
  MatrixD R = qel::mat_identity(static_cast<int>(n));
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t p = i;
    double best = fabs(A(i, i));
    for (uint64_t j = i + 1; j < n; ++j) {
      // The strict comparison keeps the first of several rows with equal magnitude. Taking a later
      // one would also give an inverse, but with other rounding, and the bit comparison would
      // fail.
      if (fabs(A(j, i)) > best) {
        best = fabs(A(j, i));
        p = j;
      }
    }
    // The limit is absolute and not scaled by the size of the elements. The same text must come
    // from mat_inv, since the test compares the messages.
    if (best < 1e-18) throw std::runtime_error("mat_inv: singular");
    if (p != i) {
      for (uint64_t l = 0; l < n; ++l) {
        std::swap(A(i, l), A(p, l));
        std::swap(R(i, l), R(p, l));
      }
    }
    // The row is multiplied by the rounded reciprocal; dividing each element by the pivot can
    // differ in the last bit. g is computed before the loop because the loop overwrites A(i, i).
    const double g = 1.0 / A(i, i);
    for (uint64_t l = 0; l < n; ++l) {
      A(i, l) *= g;
      R(i, l) *= g;
    }
    // Rows above and below the pivot are both cleared, so no back substitution follows.
    for (uint64_t k = 0; k < n; ++k) {
      if (k == i) continue;
      // h needs its own copy, as the loop changes A(k, i) itself when l reaches i and the columns
      // after it still need the old multiplier.
      const double h = A(k, i);
      // The skip affects the bits: with a zero multiplier the product can be -0.0, and -0.0 -
      // (-0.0) is +0.0, so a signed zero in the row would be lost.
      if (h == 0.0) continue;
      for (uint64_t l = 0; l < n; ++l) {
        A(k, l) -= A(i, l) * h;
        R(k, l) -= R(i, l) * h;
      }
    }
  }
  return R;
}

// Unlike the product tests this makes no exception for NaN: even the sign and payload would have
// to agree. ASSERT stops at the first differing element.
void expect_same_bits(const MatrixD& expected, const MatrixD& actual) {
  ASSERT_EQ(expected.rows(), actual.rows());
  ASSERT_EQ(expected.cols(), actual.cols());
  for (uint64_t e = 0; e < expected.size(); ++e) {
    uint64_t x, y;
    memcpy(&x, expected.data() + e, sizeof(x));
    memcpy(&y, actual.data() + e, sizeof(y));
    ASSERT_EQ(x, y) << "element " << e << ": " << expected.data()[e] << " vs " << actual.data()[e];
  }
}

// Every size, from the smallest to ones that take the blocked elimination with a partial last
// block: dense well-conditioned inputs, inputs full of zeros (rows skipped, rows exchanged, often
// singular) and small integers (pivots of equal magnitude, signed zeros in the result).
TEST(MatrixInverse, IsTheStatedEliminationBitForBit) {
  // One generator runs through all sizes and kinds, so a case's input depends on the cases before
  // it. Adding or removing a size changes the matrices that follow.
  Lcg next{777};
  enum Kind { kDense, kSparse, kSmallIntegers };
  for (uint64_t n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 16, 17, 23, 31, 64, 100}) {
    for (Kind kind : {kDense, kSparse, kSmallIntegers}) {
      SCOPED_TRACE(testing::Message() << "n = " << n << ", kind " << kind);
      MatrixD A(n, n);
      for (uint64_t r = 0; r < n; ++r) {
        for (uint64_t c = 0; c < n; ++c) {
          const uint64_t x = next();
          double v = 0.0;
          if (kind == kDense) {
            v = static_cast<double>(static_cast<int64_t>(x % 20001) - 10000) / 9973.0;
            // The other elements have a magnitude of at most 10000 / 9973, about 1.003, so adding
            // n makes the diagonal dominate and keeps the input far from singular.
            if (r == c) v += static_cast<double>(n);
          } else if (kind == kSparse) {
            // A quarter of the words give a multiple of 1/3 between -8/3 and 8/3, and the next
            // line turns about one in twelve into -0.0; the rest stay 0.0.
            if (x % 4 == 0) v = static_cast<double>(static_cast<int64_t>(x % 17) - 8) / 3.0;
            if (x % 4 == 1 && x % 3 == 0) v = -0.0;
          } else {
            // Values from -2 to 2 make ties between pivot candidates common, which tests the rule
            // that the first row wins.
            v = static_cast<double>(static_cast<int64_t>(x % 5) - 2);
          }
          A(r, c) = v;
        }
      }
      // An empty text means the reference found an inverse. Otherwise mat_inv must throw the same
      // message, so the two have to agree on which inputs are singular.
      std::string expected_error;
      MatrixD expected;
      try {
        expected = reference_inverse(A);
      } catch (const std::runtime_error& e) {
        expected_error = e.what();
      }
      if (expected_error.empty()) {
        expect_same_bits(expected, qel::mat_inv(A));
      } else {
        expect_throw_text([&] { qel::mat_inv(A); }, expected_error);
      }
    }
  }
}

// ---- exponential ----

TEST(MatrixExponential, NilpotentMatchesTheFiniteSeries) {
  expect_close(make({{1, 1}, {0, 1}}), qel::mat_expm(make({{0, 1}, {0, 0}})), 1e-12);
  // N = [[0, a, b], [0, 0, c], [0, 0, 0]]: exp(N) = I + N + N^2 / 2, at norms that take every
  // degree and the scaled path.
  for (double a : {0.004, 0.1, 0.3, 0.7, 3.0, 40.0}) {
    SCOPED_TRACE(a);
    // N^2 has the single element a * c in its corner and N^3 is zero, so the series ends there.
    // For a = 3, b is -1.5, c is 6 and the corner is -1.5 + 18 / 2 = 7.5. The largest column sum
    // is 2.5 * a, running from 0.01 to 100.
    const double b = -0.5 * a, c = 2 * a;
    const MatrixD N = make({{0, a, b}, {0, 0, c}, {0, 0, 0}});
    expect_close(make({{1, a, b + a * c / 2}, {0, 1, c}, {0, 0, 1}}), qel::mat_expm(N), 1e-12);
  }
}

TEST(MatrixExponential, DiagonalMatchesElementExponentials) {
  // One value per degree band (3, 5, 7, 9, 13 unscaled, 13 scaled) and large negative ones.
  const double values[] = {0.01, -0.2, 0.9, 2.0, -5.0, 1.0, 10.0, -30.0, 50.0, 1e-300};
  for (double v : values) {
    SCOPED_TRACE(v);
    const MatrixD E = qel::mat_expm(make({{v}}));
    // The tolerance is relative to the value itself: exp(-30) is about 9e-14, and an absolute
    // 1e-12 would accept even a result of 0.
    EXPECT_LE(fabs(E(0, 0) - exp(v)), 1e-12 * exp(v));
  }
  const MatrixD D = make({{0.5, 0, 0}, {0, -3, 0}, {0, 0, 7}});
  const MatrixD E = qel::mat_expm(D);
  for (int i = 0; i < 3; ++i) EXPECT_LE(fabs(E(i, i) - exp(D(i, i))), 1e-12 * exp(D(i, i)));
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      if (r != c) {
        // No rounding may leak into the other elements: sums, products and solves of diagonal
        // matrices keep exact zeros there.
        EXPECT_EQ(0.0, E(r, c));
      }
}

TEST(MatrixExponential, RotationGeneratorGivesRotation) {
  // The generator's column sums equal th, so the angles are also the norms and run from small to
  // well beyond one full turn.
  for (double th : {0.005, 0.1, 0.45, 1.0, 2.5, 4.0, 20.0}) {
    SCOPED_TRACE(th);
    const MatrixD R = qel::mat_expm(make({{0, -th}, {th, 0}}));
    expect_close(make({{cos(th), -sin(th)}, {sin(th), cos(th)}}), R, 1e-12);
  }
}

TEST(MatrixExponential, ZeroEmptyAndNonFinite) {
  expect_exact(qel::mat_identity(3), qel::mat_expm(MatrixD(3, 3)));
  EXPECT_TRUE(qel::mat_expm(MatrixD()).empty());
  // A non-finite norm has no exponential; it must not reach the squaring count.
  for (double bad : {kInf, -kInf, kNaN}) {
    SCOPED_TRACE(bad);
    expect_throw_text([&] { qel::mat_expm(make({{1, bad}, {0, 1}})); }, "mat_expm: norm is not finite");
  }
  // All columns NaN: the column-sum norm alone would read 0 and give the identity.
  expect_throw_text([&] { qel::mat_expm(make({{kNaN}})); }, "mat_expm: norm is not finite");
  // Finite elements whose column sum overflows.
  expect_throw_text([&] { qel::mat_expm(make({{1.5e308, 0}, {1.5e308, 0}})); },
                    "mat_expm: norm is not finite");
  // The largest finite norm still gives a defined squaring count.
  const MatrixD big = qel::mat_expm(make({{-1e308}}));
  EXPECT_EQ(1u, big.size());
}

// ---- discretisation ----

TEST(ZeroOrderHold, DoubleIntegrator) {
  // A squared is zero, so the series stops early: Ad = I + A * Ts, and the integral over the input
  // gives Ts^2 / 2 and Ts. For Ts = 3 that is 4.5 and 3.
  const MatrixD A = make({{0, 1}, {0, 0}});
  const MatrixD B = make({{0}, {1}});
  for (double Ts : {1.0, 0.1, 3.0}) {
    SCOPED_TRACE(Ts);
    MatrixD Ad, Bd;
    qel::c2d_zoh(A, B, Ts, Ad, Bd);
    expect_close(make({{1, Ts}, {0, 1}}), Ad, 1e-12);
    expect_close(make({{Ts * Ts / 2}, {Ts}}), Bd, 1e-12);
  }
}

TEST(ZeroOrderHold, ScalarZeroAndDegenerateSystems) {
  MatrixD Ad, Bd;
  qel::c2d_zoh(make({{-1}}), make({{1}}), 0.1, Ad, Bd);
  // For a = -1 and b = 1 the held input integrates to 1 - exp(-Ts). EXPECT_DOUBLE_EQ allows four
  // units in the last place.
  EXPECT_DOUBLE_EQ(exp(-0.1), Ad(0, 0));
  EXPECT_DOUBLE_EQ(1 - exp(-0.1), Bd(0, 0));

  // Here A is zero and has no inverse, so a formula for Bd that divides by A would fail; the
  // integral is simply B * Ts.
  qel::c2d_zoh(make({{0}}), make({{1}}), 0.1, Ad, Bd);
  expect_exact(make({{1}}), Ad);
  expect_exact(make({{0.1}}), Bd);

  // Ad and Bd still hold the 1x1 results of the previous call, so this also requires the outputs
  // to take the new shape.
  qel::c2d_zoh(make({{1, 2}, {3, 4}}), make({{1, 2}, {3, 4}}), 0.0, Ad, Bd);
  expect_exact(qel::mat_identity(2), Ad);
  expect_exact(MatrixD(2, 2), Bd);

  // A negligible A: Ad = I, Bd = B·Ts.
  qel::c2d_zoh(MatrixD(2, 2), make({{1}, {-2}}), 0.5, Ad, Bd);
  expect_exact(qel::mat_identity(2), Ad);
  expect_exact(make({{0.5}, {-1}}), Bd);

  // With no states Bd still keeps the column count of B, so the number of inputs is not lost.
  qel::c2d_zoh(MatrixD(), MatrixD(0, 3), 0.5, Ad, Bd);
  EXPECT_EQ(0u, Ad.rows());
  EXPECT_EQ(0u, Bd.rows());
  EXPECT_EQ(3u, Bd.cols());
}

TEST(ZeroOrderHold, Errors) {
  MatrixD Ad, Bd;
  expect_throw_text([&] { qel::c2d_zoh(make({{1}}), make({{1}}), -0.1, Ad, Bd); },
                    "c2d_zoh: Ts must be >= 0");
  expect_throw_text([&] { qel::c2d_zoh(MatrixD(2, 3), MatrixD(2, 1), 0.1, Ad, Bd); },
                    "c2d_zoh: A must be square");
  expect_throw_text([&] { qel::c2d_zoh(MatrixD(2, 2), MatrixD(3, 1), 0.1, Ad, Bd); },
                    "c2d_zoh: row size mismatch between A and B");
}

// ---- step responses ----

struct StepCase {
  const char* name;
  std::vector<double> num;
  std::vector<double> den;
  std::function<double(double)> closed_form;  // continuous step response at t
};

TEST(StepResponse, MatchesClosedFormsOfFirstToThirdOrder) {
  // 2/(2s+2) must equal 1/(s+1), which requires scaling by den[0]. Numerators of full order have a
  // direct term: (s+2)/(s+1) starts at 2 - 1 = 1, and the last case at 1/6 - 3.5 + 26/6 = 1. In
  // that last one the factor s + 1 cancels, so its closed form has no exp(-t).
  const StepCase cases[] = {
      {"1/(s+1)", {1}, {1, 1}, [](double t) { return 1 - exp(-t); }},
      {"2/(2s+2)", {2}, {2, 2}, [](double t) { return 1 - exp(-t); }},
      {"(s+2)/(s+1)", {1, 2}, {1, 1}, [](double t) { return 2 - exp(-t); }},
      {"1/((s+1)(s+2))", {1}, {1, 3, 2}, [](double t) { return 0.5 - exp(-t) + 0.5 * exp(-2 * t); }},
      {"(s+3)/((s+1)(s+2))", {1, 3}, {1, 3, 2},
       [](double t) { return 1.5 - 2 * exp(-t) + 0.5 * exp(-2 * t); }},
      {"1/(s^2+1)", {1}, {1, 0, 1}, [](double t) { return 1 - cos(t); }},
      {"6/((s+1)(s+2)(s+3))", {6}, {1, 6, 11, 6},
       [](double t) { return 1 - 3 * exp(-t) + 3 * exp(-2 * t) - exp(-3 * t); }},
      {"(s^3+1)/((s+1)(s+2)(s+3))", {1, 0, 0, 1}, {1, 6, 11, 6},
       [](double t) { return 1.0 / 6 - 3.5 * exp(-2 * t) + 26.0 / 6 * exp(-3 * t); }},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (double Ts : {0.1, 0.5}) {
      std::vector<double> t, y;
      qel::zoh_step_response(c.num, c.den, Ts, 0.0, 40, t, y);
      ASSERT_EQ(40u, t.size());
      ASSERT_EQ(40u, y.size());
      for (int i = 0; i < 40; ++i) {
        EXPECT_DOUBLE_EQ(i * Ts, t[i]);
        // A held step is exact at the sampling instants; the direct term enters at once.
        EXPECT_NEAR(c.closed_form(i * Ts), y[i], 1e-12) << "Ts " << Ts << " sample " << i;
      }
    }
  }
}

TEST(StepResponse, DelayRoundsToTheNearestSample) {
  std::vector<double> t, y;
  // The delay is 0.75 / 0.5 = 1.5 samples and rounds up to 2. Sample 2 is still 0 because 1/(s+1)
  // has no direct term; sample 3 is 1 - exp(-0.5), about 0.393.
  qel::zoh_step_response({1}, {1, 1}, 0.5, 0.75, 6, t, y);
  for (int i = 0; i < 6; ++i) {
    const double expected = i <= 2 ? 0.0 : 1 - exp(-0.5 * (i - 2));
    EXPECT_NEAR(expected, y[i], 1e-12) << i;
  }
  // A zero period with a delay never applies the step.
  qel::zoh_step_response({1, 0}, {1, 1}, 0.0, 1.0, 3, t, y);
  EXPECT_EQ((std::vector<double>{0, 0, 0}), y);
}

TEST(StepResponse, LogsTheFirstSampleTermsAtLevelZero) {
  const _qlg_level saved = qlg_getlevel();
  qlg_setlevel(0);
  vexo_test::LogCapture capture;
  std::vector<double> t, y;
  qel::zoh_step_response({1}, {1, 1}, 0.1, 0.0, 2, t, y);
  // The level is put back before the checks, so a failing expectation cannot leave later tests
  // logging at level 0.
  qlg_setlevel(saved);
  for (const char* label : {"Ad=|", "Bd=|", "C =|", "y1=|"}) {
    // Two samples are computed but each label may appear once, so only the first sample is logged.
    EXPECT_EQ(1u, capture.count(std::string("{zoh_step_response}\t") + label)) << label;
  }
  EXPECT_EQ(1u, capture.count("{zoh_step_response}\tC =|1|"));
}

TEST(StepResponse, Errors) {
  std::vector<double> t, y;
  // The order is the coefficient count less one, so den {1} has order 0 and five coefficients make
  // order 4. Leading zeros of the numerator count too: {0, 0, 0, 0, 1} has five coefficients
  // against four and is refused, although its value is the constant 1.
  struct Case {
    std::vector<double> num, den;
    int N;
    const char* text;
  } cases[] = {
      {{1}, {1, 1}, 0, "N must be > 0"},
      {{1}, {1}, 5, "den order must be >= 1"},
      {{1}, {1, 1, 1, 1, 1}, 5, "only orders 1..3 supported"},
      {{1}, {0, 1, 1}, 5, "den[0] == 0"},
      // An improper numerator is refused instead of being cut to the denominator's order.
      {{1, 2, 3}, {1, 1}, 5, "num order must not exceed den order"},
      {{0, 0, 0, 0, 1}, {1, 6, 11, 6}, 5, "num order must not exceed den order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    expect_throw_text([&] { qel::zoh_step_response(c.num, c.den, 0.1, 0.0, c.N, t, y); }, c.text);
  }
  // The period is not checked under a text of its own here; the message of c2d_zoh comes through
  // unchanged.
  expect_throw_text([&] { qel::zoh_step_response({1}, {1, 1}, -1.0, 0.0, 3, t, y); },
                    "c2d_zoh: Ts must be >= 0");
}

// ---- CSV ----

class MatrixCsv : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal. Each test gets a directory of its own.
    char tmpl[] = "/tmp/qel_mat_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string read(const std::string& name) const {
    // Binary mode keeps the bytes as written, so the tests can compare line ends exactly.
    std::ifstream in(path(name), std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
  }
  void write(const std::string& name, const std::string& text) const {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before a test imports it.
    std::ofstream(path(name), std::ios::binary) << text;
  }

  std::string dir_;
};

TEST_F(MatrixCsv, StringFormHasNoFinalLineFeed) {
  const MatrixD M = make({{1, 2}, {3, 4.5}});
  EXPECT_EQ("Row/Col,Col_0,Col_1\nRow_0,1.00,2.00\nRow_1,3.00,4.50", qel::matrix_to_csv_string(M, ',', 2, true));
  EXPECT_EQ("1.000;2.000\n3.000;4.500", qel::matrix_to_csv_string(M, ';', 3, false));
  // Numbers are written in fixed notation: -0.125 rounds to -0.1 with one decimal, and 1e6 is
  // spelled out instead of using an exponent.
  EXPECT_EQ("-0.1\t1000000.0", qel::matrix_to_csv_string(make({{-0.125, 1e6}}), '\t', 1, false));
  // Without elements the header is left out as well, even though it was asked for.
  EXPECT_EQ("", qel::matrix_to_csv_string(MatrixD(0, 3), ',', 2, true));
}

TEST_F(MatrixCsv, FileFormEndsEveryLine) {
  const MatrixD M = make({{1, 2}, {3, 4.5}});
  ASSERT_TRUE(qel::export_matrix_to_csv(M, path("h.csv"), ',', 2, true));
  EXPECT_EQ("Row/Col,Col_0,Col_1\nRow_0,1.00,2.00\nRow_1,3.00,4.50\n", read("h.csv"));
  // An existing file is truncated.
  ASSERT_TRUE(qel::export_matrix_to_csv(make({{7}}), path("h.csv"), ',', 0, false));
  EXPECT_EQ("7\n", read("h.csv"));

  // An empty matrix is refused before the file is opened, so nothing is created. A missing
  // directory is a failure too and is not created on the way.
  EXPECT_FALSE(qel::export_matrix_to_csv(MatrixD(2, 0), path("empty.csv"), ',', 2, false));
  EXPECT_FALSE(std::filesystem::exists(path("empty.csv")));
  EXPECT_FALSE(qel::export_matrix_to_csv(M, path("missing/dir.csv"), ',', 2, false));
}

TEST_F(MatrixCsv, ImportDropsWhatIsNotANumber) {
  struct Case {
    const char* name;
    std::string text;
    char separator;
    bool skip;
    MatrixD expected;
  };
  // A dropped field leaves no gap: in "1,,3" the 3 moves to column 1. Lines without numbers give
  // no row, and short rows are filled with zeros up to the widest, so "3,x" below two columns
  // becomes 3, 0. A number may be followed by other text, as in 1.5e2abc, but values outside the
  // range of double are dropped at both ends.
  const Case cases[] = {
      {"empty field", "1,,3\n", ',', false, make({{1, 3}})},
      {"no number", "a,b\n1,2\n", ',', false, make({{1, 2}})},
      {"ragged", "1,2,3\n4\n", ',', false, make({{1, 2, 3}, {4, 0, 0}})},
      {"ragged middle", "1\n2,3\n\n4\n", ',', false, make({{1, 0}, {2, 3}, {4, 0}})},
      {"skip", "9,9\n1,2\n", ',', true, make({{1, 2}})},
      {"no final line feed", "1;2\n3;4", ';', false, make({{1, 2}, {3, 4}})},
      {"carriage returns", "1,2\r\n3,x\r\n", ',', false, make({{1, 2}, {3, 0}})},
      {"leading blanks and tails", " 1.5e2abc, -2 ,+.5\n", ',', false, make({{150, -2, 0.5}})},
      {"out of range", "1e999,7,1e-400\n", ',', false, make({{7}})},
      {"only text", "Row/Col\n", ',', false, MatrixD()},
      {"empty file", "", ',', false, MatrixD()},
      {"skip only line", "1,2\n", ',', true, MatrixD()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("in.csv", c.text);
    expect_exact(c.expected, qel::import_matrix_from_csv(path("in.csv"), c.separator, c.skip));
  }
  EXPECT_TRUE(qel::import_matrix_from_csv(path("missing.csv"), ',', false).empty());
}

TEST_F(MatrixCsv, RoundTripsThroughFilesWithAndWithoutHeader) {
  // Each value can be written exactly enough with six decimals to read back as the same double,
  // which allows the exact comparison; 1e-3 becomes 0.001000.
  const MatrixD M = make({{1.25, -2}, {3, 4.5}, {0, 1e-3}});
  ASSERT_TRUE(qel::export_matrix_to_csv(M, path("h.csv"), ',', 6, true));
  // The header labels never convert, so the skip option makes no difference.
  expect_exact(M, qel::import_matrix_from_csv(path("h.csv"), ',', false));
  expect_exact(M, qel::import_matrix_from_csv(path("h.csv"), ',', true));

  ASSERT_TRUE(qel::export_matrix_to_csv(M, path("plain.csv"), '\t', 6, false));
  expect_exact(M, qel::import_matrix_from_csv(path("plain.csv"), '\t', false));
  // Without a header, skipping loses the first row.
  expect_exact(make({{3, 4.5}, {0, 1e-3}}), qel::import_matrix_from_csv(path("plain.csv"), '\t', true));

  // The path is UTF-8.
  std::filesystem::create_directory(path("données"));
  ASSERT_TRUE(qel::export_matrix_to_csv(M, path("données/矩阵.csv"), ',', 6, false));
  expect_exact(M, qel::import_matrix_from_csv(path("données/矩阵.csv"), ',', false));
  // A path that is not UTF-8 names no file.
  write("\xff.csv", "1,2\n");
  EXPECT_TRUE(qel::import_matrix_from_csv(path("\xff.csv"), ',', false).empty());
}

}  // namespace
