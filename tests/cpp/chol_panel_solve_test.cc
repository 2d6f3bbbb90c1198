// solve_chol_panel against CHOLMOD's own cholmod_solve2 on the same factor:
// for supernodal factors the panel path runs the triangular solves on its own
// column-major panel, which must give CHOLMOD's numbers bit for bit, for every
// mode, for a panel in the middle of a wider row-major block and for a single
// column.

#include <gtest/gtest.h>

#include <cholmod.h>

#include <cstdint>
#include <random>
#include <vector>

#include "cholmod/chol_context.h"
#include "cholmod/chol_solve.h"
#include "parallel/openmp_regions.h"
#include "scoped_settings.h"

namespace corvane {
namespace {

// Upper triangle of the m x m grid Laplacian plus a little on the diagonal,
// as a CHOLMOD matrix owned by the caller's context.
cholmod_sparse* grid_upper(int m, cholmod_common* common) {
  const int n = m * m;
  cholmod_sparse* a = cholmod_allocate_sparse(n, n, 3 * n, 1, 1, 1, CHOLMOD_REAL, common);
  auto* p = static_cast<int32_t*>(a->p);
  auto* i = static_cast<int32_t*>(a->i);
  auto* x = static_cast<double*>(a->x);
  int k = 0;
  for (int col = 0; col < n; ++col) {
    p[col] = k;
    if (col >= m) { i[k] = col - m; x[k++] = -1.0; }
    if (col % m != 0) { i[k] = col - 1; x[k++] = -1.0; }
    i[k] = col;
    x[k++] = 4.5;
  }
  p[n] = k;
  return a;
}

struct Factored {
  cholmod_common* common = thread_chol_common();
  cholmod_sparse* a = nullptr;
  cholmod_factor* f = nullptr;
  ~Factored() {
    cholmod_free_sparse(&a, common);
    free_chol_factor(f);
  }
};

class PanelSolve : public ::testing::TestWithParam<int> {};

TEST_P(PanelSolve, MatchesCholmodsOwnSolveExactly) {
  const int supernodal = GetParam();
  Factored m;
  {
    SupernodalMode setting(supernodal);
    m.common = thread_chol_common();
    m.a = grid_upper(14, m.common);
    m.f = cholmod_analyze(m.a, m.common);
    ASSERT_NE(m.f, nullptr);
    // As the back end factorizes: CHOLMOD's OpenMP teams would also be
    // invisible to ThreadSanitizer.
    SerialOpenMpRegions serial;
    ASSERT_TRUE(cholmod_factorize(m.a, m.f, m.common));
  }
  ASSERT_EQ(m.f->is_super != 0, supernodal == CHOLMOD_SUPERNODAL);

  const int64_t n = static_cast<int64_t>(m.f->n);
  const int64_t ld = 11, c0 = 3, w = 5;
  std::vector<double> b(n * ld);
  std::mt19937_64 rng(3);
  std::normal_distribution<double> normal;
  for (double& v : b) v = normal(rng);

  for (int mode = CHOLMOD_A; mode <= CHOLMOD_Pt; ++mode) {
    SCOPED_TRACE(mode);
    // CHOLMOD's own solve of the same columns, made column-major by hand.
    std::vector<double> panel(n * w);
    for (int64_t i = 0; i < n; ++i)
      for (int64_t j = 0; j < w; ++j) panel[j * n + i] = b[i * ld + c0 + j];
    cholmod_dense rhs{};
    rhs.nrow = n;
    rhs.ncol = w;
    rhs.nzmax = n * w;
    rhs.d = n;
    rhs.x = panel.data();
    rhs.xtype = CHOLMOD_REAL;
    rhs.dtype = CHOLMOD_DOUBLE;
    cholmod_dense* want = cholmod_solve(mode, m.f, &rhs, m.common);
    ASSERT_NE(want, nullptr);

    std::vector<double> x(n * ld, -1.0);
    ASSERT_EQ(solve_chol_panel(m.f, mode, b.data(), n, ld, c0, w, x.data()), "");
    const auto* expect = static_cast<const double*>(want->x);
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < ld; ++j) {
        const bool inside = j >= c0 && j < c0 + w;
        ASSERT_EQ(x[i * ld + j], inside ? expect[(j - c0) * n + i] : -1.0) << i << "," << j;
      }
    }

    // One column of its own (row stride 1); CHOLMOD's narrow solves take other
    // kernels, so the reference is a one-column solve too.
    std::vector<double> column(n), x1(n);
    for (int64_t i = 0; i < n; ++i) column[i] = b[i * ld + c0];
    rhs.ncol = 1;
    rhs.nzmax = n;
    rhs.x = column.data();
    cholmod_dense* want1 = cholmod_solve(mode, m.f, &rhs, m.common);
    ASSERT_NE(want1, nullptr);
    ASSERT_EQ(solve_chol_panel(m.f, mode, column.data(), n, 1, 0, 1, x1.data()), "");
    const auto* expect1 = static_cast<const double*>(want1->x);
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(x1[i], expect1[i]) << i;
    cholmod_free_dense(&want1, m.common);
    cholmod_free_dense(&want, m.common);
  }
}

INSTANTIATE_TEST_SUITE_P(FactorKinds, PanelSolve,
                         ::testing::Values(CHOLMOD_SIMPLICIAL, CHOLMOD_SUPERNODAL));

}  // namespace
}  // namespace corvane
