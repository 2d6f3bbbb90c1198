// The UMFPACK back end where JAX cannot reach it: calls that XLA skips
// because every result is empty (a batch of 0, a block of no columns),
// partial results of failing batches, the texts of a factor UMFPACK calls
// singular, and many threads solving with one kept factor at once.

#include <gtest/gtest.h>

#include <umfpack.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ffi/handlers.h"
#include "ffi_harness.h"
#include "state/cache_control.h"
#include "umfpack/umf_numeric.h"
#include "umfpack/umf_pattern.h"
#include "umfpack/umf_solve.h"

namespace corvane {
namespace {

using harness::CallResult;
using harness::Frame;
using harness::kUnwrittenF64;

// Coordinate triplets: entry e is values[e] at (rows[e], cols[e]), so the three vectors must stay
// equally long. The order n is not derived from the indices; whoever fills the struct sets it.
struct Matrix {
  std::vector<int32_t> rows, cols;
  std::vector<double> values;
  int64_t n = 0;

  // Counts stored entries, so a position given twice counts twice. The tests also use it as the
  // last axis of a values batch.
  int64_t nnz() const { return static_cast<int64_t>(values.size()); }
};

// Convection-diffusion on an m x m grid: 5-point stencil with the
// off-diagonal pair in each direction skewed by `wind`, so A != A'.
Matrix convection_diffusion(int m, double wind) {
  Matrix a;
  // Grid node k stands at row k / m, column k % m, so the matrix has one row for each of the m * m
  // nodes.
  a.n = m * m;
  auto add = [&a](int i, int j, double v) {
    a.rows.push_back(i);
    a.cols.push_back(j);
    a.values.push_back(v);
  };
  for (int k = 0; k < m * m; ++k) {
    // For a wind between -1 and 1 the off-diagonal magnitudes of a row add up to at most 4, below
    // the 4.5 here. The matrix is then strictly diagonally dominant and never singular.
    add(k, k, 4.5);
    if (k % m > 0) add(k, k - 1, -1.0 - wind);
    // The guards keep the stencil inside the grid. With m = 3, node 2 ends its grid row (2 % 3 + 1
    // = 3), so it gets no entry at column 3, which belongs to the next grid row. Node 4 in the
    // middle gets 3, 5, 1 and 7.
    if (k % m + 1 < m) add(k, k + 1, -1.0 + wind);
    if (k >= m) add(k, k - m, -1.0 - wind);
    if (k + m < m * m) add(k, k + m, -1.0 + wind);
  }
  return a;
}

// b = A x (trans false) or A' x, for a row-major n x ncols block x.
std::vector<double> multiply(const Matrix& a, bool trans, const std::vector<double>& x,
                             int64_t ncols) {
  std::vector<double> b(x.size(), 0.0);
  for (size_t e = 0; e < a.values.size(); ++e) {
    // Swapping the roles of row and column applies A' without building it. The sum below
    // accumulates, so duplicate entries add up as they do in a COO matrix.
    const int64_t i = trans ? a.cols[e] : a.rows[e];
    const int64_t j = trans ? a.rows[e] : a.cols[e];
    for (int64_t c = 0; c < ncols; ++c) b[i * ncols + c] += a.values[e] * x[j * ncols + c];
  }
  return b;
}

// Largest absolute difference by element. The loop runs over the length of a, so b must be at
// least as long.
double max_difference(const std::vector<double>& a, const std::vector<double>& b) {
  double worst = 0.0;
  for (size_t k = 0; k < a.size(); ++k) worst = std::max(worst, std::fabs(a[k] - b[k]));
  return worst;
}

// Looks the pattern up as the handlers' callers cannot: the returned pointer's identity shows
// whether a later call still uses the same analysis. A plain EXPECT is used because GoogleTest's
// fatal assertions only work in functions returning void.
UmfPatternPtr cached_pattern(const Matrix& a) {
  std::string error;
  UmfPatternPtr pattern =
      get_umf_pattern(a.rows.data(), a.cols.data(), nullptr, a.nnz(), a.n, error);
  EXPECT_TRUE(pattern) << error;
  return pattern;
}

// The cache and its size outlast a single test, so each test of this fixture starts with an empty
// cache and leaves one behind. Checks on cache_size() and factorization_count() depend on that.
class Umf : public ::testing::Test {
 protected:
  void SetUp() override { clear_cache(); }
  void TearDown() override {
    // The thread test shrinks the cache to one entry; without this line, tests run after it in the
    // same process would inherit that limit.
    set_umf_cache_size(32);
    clear_cache();
  }
};

TEST_F(Umf, EmptyBatchAnalysesWithoutValuesAndLaterCallsReuseIt) {
  const Matrix a = convection_diffusion(3, 0.4);
  // The reference value comes from an ordinary call. What that call leaves in the cache is cleared
  // at the top of each case below, so it cannot stand in for the analysis under test.
  const double expected_logdet = [&] {
    Frame f;
    f.arg_s32(a.rows).arg_s32(a.cols).arg_f64(a.values).ret_f64({}).attr("n", a.n);
    EXPECT_TRUE(f.call(entries::umf_logdet_f64).ok());
    return f.result_f64(0)[0];
  }();

  Frame logdets;
  // The values have shape (0, nnz): no numbers at all, though the row and column indices still
  // give the complete pattern.
  logdets.arg_s32(a.rows).arg_s32(a.cols).arg_f64({}, {0, a.nnz()}).ret_f64({0}).attr("n", a.n);
  Frame solves;
  solves.arg_s32(a.rows).arg_s32(a.cols).arg_f64({}, {0, a.nnz()}).arg_f64({}, {0, a.n})
      .ret_f64({0, a.n}).attr("trans", 0);
  struct Case {
    const char* what;
    Frame* frame;
    XLA_FFI_Handler* entry;
  } cases[] = {{"logdet", &logdets, entries::umf_logdet_batched_f64},
               {"solve", &solves, entries::umf_solve_batched_f64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_cache();
    // An unchanged count after the call shows that no numeric factorization ran, while the one
    // cache entry shows that the pattern was analysed.
    const uint64_t before = factorization_count();
    CallResult r = c.frame->call(c.entry);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(factorization_count(), before);
    // This must be checked before cached_pattern() is called, since that lookup goes through
    // get_umf_pattern() itself and could hide a missing entry.
    ASSERT_EQ(cache_size(), 1u);
    const UmfPatternPtr analysed = cached_pattern(a);

    // Later calls with values use that analysis and get the right answers.
    Frame logdet;
    logdet.arg_s32(a.rows).arg_s32(a.cols).arg_f64(a.values).ret_f64({}).attr("n", a.n);
    ASSERT_TRUE(logdet.call(entries::umf_logdet_f64).ok());
    EXPECT_NEAR(logdet.result_f64(0)[0], expected_logdet, 1e-12);
    // The solution is chosen first, 1.0, 1.5 and so on up to 5.0 for n = 9, and multiply() makes
    // the right-hand side from it, so the solve has to give x0 back.
    std::vector<double> x0(static_cast<size_t>(a.n));
    for (size_t i = 0; i < x0.size(); ++i) x0[i] = 1.0 + 0.5 * i;
    Frame solve;
    solve.arg_s32(a.rows).arg_s32(a.cols).arg_f64(a.values).arg_f64(multiply(a, false, x0, 1))
        .ret_f64({a.n}).attr("trans", 0);
    ASSERT_TRUE(solve.call(entries::umf_solve_f64).ok());
    EXPECT_LT(max_difference(solve.result_f64(0), x0), 1e-12);
    EXPECT_EQ(cache_size(), 1u);
    // The same pointer means that neither later call replaced the entry which the empty batch
    // made.
    EXPECT_EQ(cached_pattern(a), analysed);
  }
}

TEST_F(Umf, BlockWithoutColumnsStillObtainsTheFactor) {
  const Matrix a = convection_diffusion(2, 0.2);
  // Counts are compared with this starting value, so the test does not depend on what ran earlier.
  const uint64_t before = factorization_count();
  Frame plain;
  // The right-hand side has shape (n, 0). There is nothing to solve, yet the count must rise by
  // one.
  plain.arg_s32(a.rows).arg_s32(a.cols).arg_f64(a.values).arg_f64({}, {a.n, 0})
      .ret_f64({a.n, 0}).attr("trans", 1);
  CallResult r = plain.call(entries::umf_solve_f64);
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(factorization_count(), before + 1);

  Frame factor;
  // The same pattern and values again: the count stays at before + 1, so the factor made for the
  // transposed solve without columns is the one found here.
  factor.arg_s32(a.rows).arg_s32(a.cols).arg_f64(a.values).ret_s64({2}).attr("n", a.n);
  ASSERT_TRUE(factor.call(entries::umf_factor_f64).ok());
  EXPECT_EQ(factorization_count(), before + 1);
  Frame kept;
  kept.arg_s64(factor.result_s64(0)).arg_f64({}, {a.n, 0}).ret_f64({a.n, 0}).attr("trans", 0);
  r = kept.call(entries::umf_solve_factor_f64);
  EXPECT_TRUE(r.ok()) << r.message;
}

// Item 1 of three is singular: item 0 is written, the rest are not.
TEST_F(Umf, FailingBatchItemKeepsEarlierItems) {
  // Three diagonal matrices, two values each: diag(2, 4), diag(1, 0) and diag(3, 5). Only the
  // middle one has a zero pivot.
  const std::vector<double> values = {2.0, 4.0, 1.0, 0.0, 3.0, 5.0};
  const char* singular =
      "corvane(umfpack): umfpack_di_numeric failed (status 1; matrix may be singular)";

  Frame logdets;
  logdets.arg_s32({0, 1}).arg_s32({0, 1}).arg_f64(values, {3, 2}).ret_f64({3}).attr("n", 2);
  CallResult r = logdets.call(entries::umf_logdet_batched_f64);
  EXPECT_EQ(r.code, XLA_FFI_Error_Code_INTERNAL);
  EXPECT_EQ(r.message, singular);
  std::vector<double> out = logdets.result_f64(0);
  // Item 0 has determinant 2 * 4 = 8.
  EXPECT_NEAR(out[0], std::log(8.0), 1e-15);
  EXPECT_EQ(out[1], kUnwrittenF64);
  // Item 2 is regular, with determinant 15, but it comes after the failure and so must stay
  // unwritten too.
  EXPECT_EQ(out[2], kUnwrittenF64);

  Frame solves;
  solves.arg_s32({0, 1}).arg_s32({0, 1}).arg_f64(values, {3, 2})
      .arg_f64({2.0, 8.0, 1.0, 1.0, 1.0, 1.0}, {3, 2}).ret_f64({3, 2}).attr("trans", 0);
  r = solves.call(entries::umf_solve_batched_f64);
  EXPECT_EQ(r.code, XLA_FFI_Error_Code_INTERNAL);
  EXPECT_EQ(r.message, singular);
  out = solves.result_f64(0);
  // Item 0 solves diag(2, 4) x = (2, 8), which gives x = (1, 2).
  EXPECT_NEAR(out[0], 1.0, 1e-15);
  EXPECT_NEAR(out[1], 2.0, 1e-15);
  for (size_t k = 2; k < out.size(); ++k) EXPECT_EQ(out[k], kUnwrittenF64) << k;
}

// Determinants whose pivots or scale factors UMFPACK's own determinant
// cannot take (its mantissa overflows and its rescaling never ends): the log
// comes out all the same, for a plain matrix and a kept factor alike, and
// slogdet's sign comes from the pivots and permutations instead.
TEST(UmfExtremeDeterminant, LogStaysFiniteAndExact) {
  struct Case {
    const char* what;
    std::vector<int32_t> rows, cols;
    std::vector<double> values;
    // The logarithm of the determinant's absolute value; its sign is kept apart in the next field.
    double expected;
    double sign;
  };
  // Expected logs are written as sums where the determinant itself leaves the range of a double:
  // 1e301 squared would overflow. In the first case the duplicates add up to -1e308 exactly,
  // because 0.915 is far below the spacing of doubles of that size. The swapped case has
  // determinant -(1e301 * 2), hence the negative sign.
  const std::vector<Case> cases = {
      {"-1e308 as a sum of duplicates", {0, 0}, {0, 0}, {-1e308, -0.915}, std::log(1e308), -1.0},
      {"1e301 twice on the diagonal", {0, 1}, {0, 1}, {1e301, 1e301}, 2 * std::log(1e301), 1.0},
      {"subnormal beside 3", {0, 1}, {0, 1}, {1e-310, 3.0}, std::log(1e-310) + std::log(3.0), 1.0},
      {"1e301 and 2, swapped rows", {0, 1}, {1, 0}, {1e301, 2.0}, std::log(2e301), -1.0},
      {"ordinary, through UMFPACK's determinant", {0, 1}, {0, 1}, {2.0, -5.0}, std::log(10.0),
       -1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The order is the largest row index plus one, so a new case needs an entry in its last row.
    // Rows {0, 0} give 1.
    const int64_t n = *std::max_element(c.rows.begin(), c.rows.end()) + 1;
    Frame logdet;
    logdet.arg_s32(c.rows).arg_s32(c.cols).arg_f64(c.values).ret_f64({}).attr("n", n);
    CallResult r = logdet.call(entries::umf_logdet_f64);
    ASSERT_TRUE(r.ok()) << r.message;
    // The tolerance is relative, since the logs run from about 2.3 to about 1386.
    EXPECT_NEAR(logdet.result_f64(0)[0], c.expected, 1e-12 * std::fabs(c.expected));

    Frame slogdet;
    const int64_t nnz = static_cast<int64_t>(c.values.size());
    // This entry takes a batch, so the one matrix is passed as (1, nnz) and answered as (1, 2):
    // the sign, then the log.
    slogdet.arg_s32(c.rows).arg_s32(c.cols).arg_f64(c.values, {1, nnz}).ret_f64({1, 2});
    slogdet.attr("n", n);
    r = slogdet.call(entries::umf_slogdet_f64);
    ASSERT_TRUE(r.ok()) << r.message;
    // The comparison is exact: the log has to be the very double that the plain entry returned.
    // The kept factor is held to the same below.
    EXPECT_EQ(slogdet.result_f64(0), (std::vector<double>{c.sign, logdet.result_f64(0)[0]}));

    Frame factor;
    factor.arg_s32(c.rows).arg_s32(c.cols).arg_f64(c.values).ret_s64({2}).attr("n", n);
    ASSERT_TRUE(factor.call(entries::umf_factor_f64).ok());
    Frame kept;
    kept.arg_s64(factor.result_s64(0)).ret_f64({});
    r = kept.call(entries::umf_logdet_factor_f64);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(kept.result_f64(0)[0], logdet.result_f64(0)[0]);
  }
}

// The handlers never keep a factor UMFPACK called singular; one made
// directly shows what the determinant and the solve do with it.
TEST_F(Umf, FactorUmfpackCallsSingularFailsDeterminantAndSolve) {
  // Compressed columns of the 2 x 2 matrix of ones: column 0 holds entries 0 and 1, column 1
  // entries 2 and 3. Eliminating one row with the other leaves a zero pivot.
  const int32_t col_ptr[] = {0, 2, 4};
  const int32_t row_idx[] = {0, 1, 0, 1};
  const double values[] = {1.0, 1.0, 1.0, 1.0};
  void* symbolic = nullptr;
  ASSERT_EQ(umfpack_di_symbolic(2, 2, col_ptr, row_idx, values, &symbolic, nullptr, nullptr),
            UMFPACK_OK);
  void* numeric = nullptr;
  const int status =
      umfpack_di_numeric(col_ptr, row_idx, values, symbolic, &numeric, nullptr, nullptr);
  // The numeric object does not need the symbolic one once it exists. Freeing it before the
  // assertions means that a failed one cannot leak it.
  umfpack_di_free_symbolic(&symbolic);
  // UMFPACK reports this as a warning, not an error, and still hands back a numeric object, which
  // the rest of the test needs.
  ASSERT_EQ(status, UMFPACK_WARNING_singular_matrix);
  ASSERT_NE(numeric, nullptr);
  const UmfNumericHolder holder(numeric);

  EXPECT_TRUE(std::isnan(umf_log_abs_det(holder.factor)));
  // Filled with the marker first, so that the last check can tell a failed call left the output
  // alone.
  double out = kUnwrittenF64;
  xla::ffi::Error e = umf_logdet(holder, out);
  EXPECT_EQ(e.errc(), xla::ffi::ErrorCode::kInternal);
  EXPECT_EQ(e.message(), "corvane(umfpack): matrix is singular");
  EXPECT_EQ(out, kUnwrittenF64);

  // One column and several are both tried; both must report status 1, the singular warning. Only
  // the wider block is checked for staying unwritten.
  for (int64_t nrhs : {1, 3}) {
    SCOPED_TRACE(nrhs);
    const std::vector<double> b(static_cast<size_t>(2 * nrhs), 1.0);
    std::vector<double> x(b.size(), kUnwrittenF64);
    e = umf_solve_one(holder, false, b.data(), 2, nrhs, x.data());
    EXPECT_EQ(e.errc(), xla::ffi::ErrorCode::kInternal);
    EXPECT_EQ(e.message(), "corvane(umfpack): umfpack_di_solve failed (status 1)");
    // Wider blocks stop at their first column, before writing it.
    if (nrhs > 1) {
      EXPECT_EQ(x, std::vector<double>(b.size(), kUnwrittenF64));
    }
  }
}

// Threads solve with one kept factor at once, single columns and
// multi-panel blocks, plain and transposed, while others factorize new values
// on the same analysis with a one-entry cache, overwriting the entry the
// token's factor came from.
TEST_F(Umf, ManyThreadsSolveWithOneKeptFactor) {
  set_umf_cache_size(1);
  const Matrix a = convection_diffusion(8, 0.3);
  Frame factor;
  factor.arg_s32(a.rows).arg_s32(a.cols).arg_f64(a.values).ret_s64({2}).attr("n", a.n);
  ASSERT_TRUE(factor.call(entries::umf_factor_f64).ok());
  const std::vector<int64_t> token = factor.result_s64(0);

  constexpr int kSolvers = 6;
  constexpr int kChurners = 2;
  std::atomic<int> failures{0};
  std::atomic<bool> solving{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kSolvers; ++t) {
    threads.emplace_back([&, t] {
      // Fixed seeds, different for each thread, let a failure be repeated with the same draws.
      std::mt19937 rng(100 + t);
      const int64_t widths[] = {1, 3, 130};
      for (int iteration = 0; iteration < 30; ++iteration) {
        // The offset t makes neighbouring threads start on different widths: thread 0 goes 1, 3,
        // 130 and thread 1 goes 3, 130, 1. Over 30 iterations each thread uses each width ten
        // times.
        const int64_t ncols = widths[(t + iteration) % 3];
        const bool trans = (rng() & 1) != 0;
        std::vector<double> x0(static_cast<size_t>(a.n * ncols));
        for (double& v : x0) v = std::uniform_real_distribution<double>(-1.0, 1.0)(rng);
        const std::vector<double> b = multiply(a, trans, x0, ncols);
        Frame solve;
        solve.arg_s64(token).arg_f64(b, {a.n, ncols}).ret_f64({a.n, ncols})
            .attr("trans", trans ? 1 : 0);
        CallResult r = solve.call(entries::umf_solve_factor_f64);
        const double worst = max_difference(solve.result_f64(0), x0);
        if (!r.ok() || !(worst < 1e-10)) {
          ++failures;
          // A fatal assertion would only leave this lambda, so the failure is recorded, counted
          // for the main thread and the thread ends by itself.
          ADD_FAILURE() << "thread " << t << ": " << r.message << " error " << worst;
          return;
        }
      }
    });
  }
  for (int t = 0; t < kChurners; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 1; solving.load(); ++k) {
        std::vector<double> values = a.values;
        // Scaling leaves the pattern as it is but gives new values each time. The factors are
        // 1.02, 1.04 and so on for t = 0 and 1.03, 1.05 and so on for t = 1, so the two threads
        // never share one and neither repeats the token's matrix.
        for (double& v : values) v *= 1.0 + 0.01 * (k * kChurners + t);
        Frame logdet;
        logdet.arg_s32(a.rows).arg_s32(a.cols).arg_f64(values).ret_f64({}).attr("n", a.n);
        CallResult r = logdet.call(entries::umf_logdet_f64);
        if (!r.ok()) {
          ++failures;
          ADD_FAILURE() << r.message;
          return;
        }
      }
    });
  }
  // The order matters: the solvers are joined first so that factorizing goes on as long as any of
  // them runs. The flag must then drop before the other threads are joined, or their loops would
  // not end.
  for (int t = 0; t < kSolvers; ++t) threads[t].join();
  solving.store(false);
  for (size_t t = kSolvers; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(cache_size(), 1u);
}

}  // namespace
}  // namespace corvane
