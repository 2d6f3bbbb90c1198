// The KLU back end below the handlers (recycling by refactorization) and
// through call frames (partial batches, concurrent solves with one kept factor).

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "ffi/handlers.h"
#include "ffi_harness.h"
#include "klu/klu_numeric.h"
#include "klu/klu_pattern.h"
#include "state/cache_control.h"

namespace corvane {
namespace {

using harness::CallResult;
using harness::Frame;
using harness::kUnwrittenF64;

// A nonsymmetric n x n matrix: diagonal d, 1 above, -0.5 below (diagonally
// dominant for d > 1.5).
struct Matrix {
  std::vector<int32_t> rows, cols;
  std::vector<double> values;
  int64_t n;
};

// Entries come out grouped by step i: the diagonal, then (i, i+1), then (i+1, i). The last step
// adds the diagonal alone, which gives 3n - 2 entries: 88 for n = 30. No position repeats, so
// there are no duplicates to sum.
Matrix bidiagonal_pair(int64_t n, double d) {
  Matrix m{{}, {}, {}, n};
  for (int64_t i = 0; i < n; ++i) {
    m.rows.push_back(static_cast<int32_t>(i));
    m.cols.push_back(static_cast<int32_t>(i));
    m.values.push_back(d);
    if (i + 1 < n) {
      m.rows.push_back(static_cast<int32_t>(i));
      m.cols.push_back(static_cast<int32_t>(i + 1));
      m.values.push_back(1.0);
      m.rows.push_back(static_cast<int32_t>(i + 1));
      m.cols.push_back(static_cast<int32_t>(i));
      m.values.push_back(-0.5);
    }
  }
  return m;
}

// y = A x for the matrix above.
std::vector<double> multiply(const Matrix& m, const std::vector<double>& x) {
  std::vector<double> y(static_cast<size_t>(m.n), 0.0);
  // Walks the triplets in whatever order they are stored, so a repeated position would simply add
  // up.
  for (size_t e = 0; e < m.values.size(); ++e) y[m.rows[e]] += m.values[e] * x[m.cols[e]];
  return y;
}

// The cache and its size limit outlive a single test, so each test hands back an empty cache and a
// limit of 32. Without the reset, the limit of 1 set by the first test would carry over to later
// tests in the same process.
class Klu : public ::testing::Test {
 protected:
  void TearDown() override {
    set_lu_cache_size(32);
    clear_cache();
  }
};

TEST_F(Klu, FullCacheRefactorizesIntoTheEvictedFactor) {
  set_lu_cache_size(1);
  const Matrix m = bidiagonal_pair(30, 4.0);
  std::string error;
  KluPatternPtr pattern = get_klu_pattern(m.rows.data(), m.cols.data(),
                                          static_cast<int64_t>(m.rows.size()), m.n, error);
  ASSERT_TRUE(pattern) << error;
  // Same pattern, every value doubled: the key differs, so the kept factor can't answer, yet its
  // structure fits for refactorization.
  std::vector<double> other = m.values;
  for (double& v : other) v *= 2.0;

  // Kept only to compare addresses and never dereferenced. The inner scope drops the holder a, so
  // that this test no longer holds the first factor when b is requested.
  const klu_numeric* first = nullptr;
  {
    KluNumericHolderPtr a = get_klu_numeric(pattern, m.values.data(), m.values.size(), error);
    ASSERT_TRUE(a) << error;
    first = a->factor.get();
  }
  const uint64_t before = factorization_count();
  KluNumericHolderPtr b = get_klu_numeric(pattern, other.data(), other.size(), error);
  ASSERT_TRUE(b) << error;
  EXPECT_EQ(b->factor.get(), first) << "the evicted, unheld factor should be reused";
  // Refactorizing in place still counts as one factorization; a cache hit would leave the count
  // unchanged.
  EXPECT_EQ(factorization_count(), before + 1);

  // Held elsewhere (as by a token): a fresh factor, and the held one still answers.
  KluNumericHolderPtr c = get_klu_numeric(pattern, m.values.data(), m.values.size(), error);
  ASSERT_TRUE(c) << error;
  EXPECT_NE(c->factor.get(), b->factor.get());
  // Read after c was built, so this would show b's factor being overwritten. Doubling a 30 x 30
  // matrix multiplies its determinant by 2^30, so the logs differ by 30 log 2, about 20.79.
  const double det2 = klu_log_abs_det(static_cast<const double*>(b->factor->Udiag), b->factor->Rs, m.n);
  const double det1 = klu_log_abs_det(static_cast<const double*>(c->factor->Udiag), c->factor->Rs, m.n);
  EXPECT_NEAR(det2 - det1, m.n * std::log(2.0), 1e-9);
}

TEST_F(Klu, BatchedSolveStopsAtTheSingularItem) {
  Frame f;
  // Two value sets over one diagonal pattern: diag(2, 4) with b = (2, 4) solves to (1, 1), while
  // diag(0, 1) is singular.
  f.arg_s32({0, 1}).arg_s32({0, 1}).arg_f64({2.0, 4.0, 0.0, 1.0}, {2, 2});
  f.arg_f64({2.0, 4.0, 1.0, 1.0}, {2, 2}).ret_f64({2, 2}).attr("trans", 0);
  CallResult r = f.call(entries::lu_solve_batched_f64);
  EXPECT_EQ(r.code, XLA_FFI_Error_Code_INTERNAL);
  EXPECT_EQ(r.message, "corvane(klu): klu_factor failed (status 1; matrix may be singular)");
  const std::vector<double> x = f.result_f64(0);
  EXPECT_NEAR(x[0], 1.0, 1e-15);
  EXPECT_NEAR(x[1], 1.0, 1e-15);
  // x[2] is the first entry of the second item's solution. Item 0 stays written although the call
  // as a whole reports an error.
  EXPECT_EQ(x[2], kUnwrittenF64);
}

TEST_F(Klu, EmptyBatchBuildsThePatternOnly) {
  const uint64_t before = factorization_count();
  Frame f;
  // Zero rows of two values: the pattern still has two entries, but there is nothing to factor.
  f.arg_s32({0, 1}).arg_s32({0, 1}).arg_f64({}, {0, 2}).ret_f64({0}).attr("n", 2);
  CallResult r = f.call(entries::lu_logdet_batched_f64);
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(factorization_count(), before);
  // The one cache entry is the pattern.
  EXPECT_EQ(cache_size(), 1u);
}

// Several threads solve with one kept factor at once: narrow blocks share the
// factor's workspace under its lock, wide ones use private copies.
TEST_F(Klu, ConcurrentSolvesWithOneKeptFactor) {
  const Matrix m = bidiagonal_pair(50, 4.0);
  Frame factor;
  factor.arg_s32(m.rows).arg_s32(m.cols).arg_f64(m.values).ret_s64({2}).attr("n", m.n);
  ASSERT_TRUE(factor.call(entries::lu_factor_f64).ok());
  const std::vector<int64_t> token = factor.result_s64(0);

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // Even threads solve one column and odd ones 130, so three threads take each path at the
      // same time.
      const int64_t ncols = (t % 2 == 0) ? 1 : 130;
      for (int iteration = 0; iteration < 40; ++iteration) {
        // b = A x for a known x, so the solve must return x.
        std::vector<double> xs(static_cast<size_t>(m.n * ncols));
        std::vector<double> b(xs.size());
        for (int64_t j = 0; j < ncols; ++j) {
          std::vector<double> col(static_cast<size_t>(m.n));
          // The phase depends on column, thread and iteration, so a solve that picked up another
          // thread's workspace would show up as a wrong x.
          for (int64_t i = 0; i < m.n; ++i) col[i] = std::sin(0.1 * i + j + t + iteration);
          const std::vector<double> y = multiply(m, col);
          for (int64_t i = 0; i < m.n; ++i) {
            // Blocks are row-major: with 130 columns, entry (1, 0) sits at index 130.
            xs[i * ncols + j] = col[i];
            b[i * ncols + j] = y[i];
          }
        }
        Frame solve;
        solve.arg_s64(token).arg_f64(b, {m.n, ncols}).ret_f64({m.n, ncols}).attr("trans", 0);
        CallResult r = solve.call(entries::lu_solve_factor_f64);
        const std::vector<double> x = solve.result_f64(0);
        double worst = 0.0;
        for (size_t k = 0; k < x.size(); ++k) worst = std::max(worst, std::fabs(x[k] - xs[k]));
        if (!r.ok() || worst > 1e-10) {
          ++failures;
          ADD_FAILURE() << r.message << " error " << worst;
          // Ends this thread only; the others run on and are still joined below.
          return;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace corvane
