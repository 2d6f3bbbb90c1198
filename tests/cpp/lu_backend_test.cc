// The LU back ends below the handlers: KLU's recycling of an evicted factor
// by refactorization, and what UMFPACK's determinant and solve do with a
// factor UMFPACK itself calls singular.

#include <gtest/gtest.h>

#include <umfpack.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "control/cache_control.h"
#include "klu/klu_backend.h"
#include "state/backend_state.h"
#include "triplets.h"
#include "umfpack/umf_backend.h"

namespace corvane {
namespace {

// Written where a test must see that nothing was written.
constexpr double kUnwritten = -777.25;

class LuBackend : public ::testing::Test {
 protected:
  void TearDown() override {
    set_lu_cache_size(32);
    set_umf_cache_size(32);
    clear_cache();
  }
};

// Every value set is factored afresh (tests/test_repeated_matrix.py shows
// why: a refactorization would keep an evicted value set's pivot order).
TEST_F(LuBackend, KluFullCacheFactorsAfreshAndHeldFactorsStillAnswer) {
  set_lu_cache_size(1);
  const Triplets m = convection_diffusion(5, 0.3);
  KluPatternPtr pattern;
  Status status = find_pattern<Klu>(m.Ai.data(), m.Aj.data(), m.nnz(), m.n, pattern);
  ASSERT_TRUE(status.ok()) << status.message();
  std::vector<double> other = m.Ax;
  for (double& v : other) v *= 2.0;

  {
    KluNumericPtr a;
    status = find_numeric<Klu>(pattern, m.Ax.data(), m.nnz(), a);
    ASSERT_TRUE(status.ok()) << status.message();
  }
  const uint64_t before = factorization_count();
  KluNumericPtr b;
  status = find_numeric<Klu>(pattern, other.data(), m.nnz(), b);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(factorization_count(), before + 1);

  // Held elsewhere (as by a token): a fresh factor, and the held one still answers.
  KluNumericPtr c;
  status = find_numeric<Klu>(pattern, m.Ax.data(), m.nnz(), c);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_NE(c->factor.get(), b->factor.get());
  const double det2 =
      klu_log_abs_det(static_cast<const double*>(b->factor->Udiag), b->factor->Rs, m.n);
  const double det1 =
      klu_log_abs_det(static_cast<const double*>(c->factor->Udiag), c->factor->Rs, m.n);
  EXPECT_NEAR(det2 - det1, m.n * std::log(2.0), 1e-9);
}

// The handlers never keep a factor UMFPACK called singular; one made
// directly shows what the determinant and the solve do with it.
TEST_F(LuBackend, FactorUmfpackCallsSingularFailsDeterminantAndSolve) {
  const int32_t col_ptr[] = {0, 2, 4};
  const int32_t row_idx[] = {0, 1, 0, 1};
  const double values[] = {1.0, 1.0, 1.0, 1.0};
  void* symbolic = nullptr;
  ASSERT_EQ(umfpack_di_symbolic(2, 2, col_ptr, row_idx, values, &symbolic, nullptr, nullptr),
            UMFPACK_OK);
  void* factor = nullptr;
  const int status =
      umfpack_di_numeric(col_ptr, row_idx, values, symbolic, &factor, nullptr, nullptr);
  umfpack_di_free_symbolic(&symbolic);
  ASSERT_EQ(status, UMFPACK_WARNING_singular_matrix);
  ASSERT_NE(factor, nullptr);
  const UmfNumeric numeric(factor);

  EXPECT_TRUE(std::isnan(umf_log_abs_det(numeric.factor)));
  double out = kUnwritten;
  Status e = umf_logdet(numeric, out);
  EXPECT_EQ(e.kind(), Status::Kind::kInternal);
  EXPECT_EQ(e.message(), "corvane(umfpack): matrix is singular");
  EXPECT_EQ(out, kUnwritten);

  for (int64_t nrhs : {1, 3}) {
    SCOPED_TRACE(nrhs);
    const std::vector<double> b(static_cast<size_t>(2 * nrhs), 1.0);
    std::vector<double> x(b.size(), kUnwritten);
    e = umf_solve_one(numeric, false, b.data(), 2, nrhs, x.data());
    EXPECT_EQ(e.kind(), Status::Kind::kInternal);
    EXPECT_EQ(e.message(), "corvane(umfpack): umfpack_di_solve failed (status 1)");
    // Wider blocks stop at their first column, before writing it.
    if (nrhs > 1) {
      EXPECT_EQ(x, std::vector<double>(b.size(), kUnwritten));
    }
  }
}

}  // namespace
}  // namespace corvane
