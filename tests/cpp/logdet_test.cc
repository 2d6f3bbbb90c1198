// logdet_f64 behind a correct frame: the values it computes, and the code and
// exact text of every refusal and failure of its implementation.

#include <gtest/gtest.h>

#include <cholmod.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cholmod/chol_backend.h"
#include "cholmod/chol_context.h"
#include "ffi/handlers.h"
#include "ffi_harness.h"
#include "parallel/openmp_regions.h"
#include "scoped_settings.h"
#include "triplets.h"

namespace corvane {
namespace {

using harness::CallResult;
using harness::Frame;

// The front end's call shape: rank-1 triplets, a scalar result.
Frame logdet_frame(const Triplets& t, int64_t n, Frame::Dims out_dims = {}) {
  Frame f;
  // The chained calls fix the positions: both index arrays, then the values, then the result. The
  // default empty out_dims makes a rank-0 result with one element; the failure test passes {0} to
  // get a result without elements.
  f.arg_s32(t.Ai).arg_s32(t.Aj).arg_f64(t.Ax).ret_f64(std::move(out_dims)).attr("n", n);
  return f;
}

// Upper triangle of the m x m grid Laplacian (5-point stencil), n = m * m.
Triplets grid_laplacian_upper(int m) {
  Triplets t;
  auto add = [&](int r, int c, double v) {
    t.Ai.push_back(r);
    t.Aj.push_back(c);
    t.Ax.push_back(v);
  };
  for (int y = 0; y < m; ++y) {
    for (int x = 0; x < m; ++x) {
      // Points are numbered row by row, so the right neighbour is k + 1 and the one below is k +
      // m. Both exceed k, which keeps every entry in the upper triangle. The two bounds tests stop
      // at the grid's edge: for m = 3, point 2 ends its row and couples to 5 but not to 3.
      const int k = y * m + x;
      add(k, k, 4.0);
      if (x + 1 < m) add(k, k + 1, -1.0);
      if (y + 1 < m) add(k, k + m, -1.0);
    }
  }
  return t;
}

// From the grid Laplacian's known eigenvalues, independent of any factorization.
double grid_laplacian_logdet(int m) {
  const double pi = std::acos(-1.0);
  double sum = 0.0;
  for (int j = 1; j <= m; ++j) {
    for (int k = 1; k <= m; ++k) {
      // Each pair (j, k) gives one eigenvalue, and the log-determinant is the sum of their
      // logarithms. For m = 1 both cosines are cos(pi/2) = 0, leaving log(4), the value for the 1
      // x 1 matrix [4].
      sum += std::log(4.0 - 2.0 * std::cos(j * pi / (m + 1)) - 2.0 * std::cos(k * pi / (m + 1)));
    }
  }
  return sum;
}

// The factor kind is fixed when a pattern is first analysed, and patterns may
// be cached: `extra` zero-valued copies of entry 0 give the same matrix a
// pattern no other call has used.
Triplets with_zero_copies(Triplets t, int extra) {
  // An empty matrix has no entry 0 to copy, so it comes back unchanged.
  if (t.Ai.empty()) return t;
  for (int k = 0; k < extra; ++k) {
    t.Ai.push_back(t.Ai[0]);
    t.Aj.push_back(t.Aj[0]);
    t.Ax.push_back(0.0);
  }
  return t;
}

// Every factor kind CHOLMOD can make (simplicial, its own choice, supernodal)
// must give the same log-determinant.
TEST(Logdet, ValuesAgreeForEveryFactorKind) {
  struct Case {
    const char* what;
    Triplets t;
    int64_t n;
    double expected;
  };
  // The expected values are worked by hand. Duplicates add up, 1 + 3 = 4, giving 4 * 9 = 36 again.
  // With both triangles given, the determinant is 4 * 4 - 1 * 1 = 15; adding the lower entry onto
  // the upper would give 16 - 4 = 12. The tridiagonal one is 4 * 15 - 4 = 56, and the empty
  // product is 1, whose logarithm is 0.
  const std::vector<Case> cases = {
      {"diag(4, 9)", {{0, 1}, {0, 1}, {4.0, 9.0}}, 2, std::log(36.0)},
      {"duplicates on the diagonal are summed", {{0, 1, 0}, {0, 1, 0}, {1.0, 9.0, 3.0}}, 2,
       std::log(36.0)},
      {"a lone lower-triangle entry is ignored", {{0, 1, 1}, {0, 1, 0}, {4.0, 9.0, 100.0}}, 2,
       std::log(36.0)},
      {"both triangles given: the lower one is not added", {{0, 0, 1, 1}, {0, 1, 0, 1},
       {4.0, 1.0, 1.0, 4.0}}, 2, std::log(15.0)},
      {"tridiagonal 3x3", {{0, 0, 1, 1, 2}, {0, 1, 1, 2, 2}, {4.0, 1.0, 4.0, 1.0, 4.0}}, 3,
       std::log(56.0)},
      {"6x6 grid Laplacian", grid_laplacian_upper(6), 36, grid_laplacian_logdet(6)},
      {"empty matrix", {{}, {}, {}}, 0, 0.0},
  };
  for (int32_t mode : {0, 1, 2}) {
    SupernodalMode setting(mode);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", supernodal mode " + std::to_string(mode));
      Frame f = logdet_frame(with_zero_copies(c.t, mode + 1), c.n);
      CallResult r = f.call(entries::logdet_f64);
      // Stops here on an error, since the result read next would then mean nothing.
      ASSERT_EQ(r.code, 0) << r.message;
      EXPECT_NEAR(f.result_f64(0)[0], c.expected, 1e-10);
    }
  }
}

// The log-determinant is a sum in a fixed order; chol_logdet takes the
// logarithms a block at a time, which must not change a bit of it. The grid
// is large enough for several blocks and many supernodes.
TEST(Logdet, BlockedSumEqualsThePlainOrderedSumExactly) {
  const Triplets t = grid_laplacian_upper(40);
  const int n = 40 * 40;
  // This workspace belongs to the thread and outlives the test, so the two settings changed below
  // have to be put back.
  cholmod_common* common = thread_chol_common();
  struct Kind {
    const char* what;
    int supernodal;
    int final_ll;
  };
  for (const Kind& kind : {Kind{"supernodal", CHOLMOD_SUPERNODAL, 1},
                           Kind{"simplicial LL'", CHOLMOD_SIMPLICIAL, 1},
                           Kind{"simplicial LDL'", CHOLMOD_SIMPLICIAL, 0}}) {
    SCOPED_TRACE(kind.what);
    // The stype argument 1 marks the matrix as symmetric with its upper triangle stored, matching
    // what the grid builder produces.
    cholmod_triplet* triplet = cholmod_allocate_triplet(n, n, t.Ax.size(), 1, CHOLMOD_REAL,
                                                        common);
    for (size_t k = 0; k < t.Ax.size(); ++k) {
      static_cast<int32_t*>(triplet->i)[k] = t.Ai[k];
      static_cast<int32_t*>(triplet->j)[k] = t.Aj[k];
      // Scales entries by 1.000 to 1.006 in a cycle of seven, so equal stencil values become
      // unequal: entry 8 is multiplied by 1.001.
      static_cast<double*>(triplet->x)[k] = t.Ax[k] * (1.0 + 1e-3 * (k % 7));
    }
    // A newly allocated triplet counts no entries, whatever its capacity; without this the
    // conversion would see an empty matrix.
    triplet->nnz = t.Ax.size();
    cholmod_sparse* a = cholmod_triplet_to_sparse(triplet, 0, common);
    const int saved_supernodal = common->supernodal;
    const int saved_final_ll = common->final_ll;
    common->supernodal = kind.supernodal;
    common->final_ll = kind.final_ll;
    cholmod_factor* f = cholmod_analyze(a, common);
    {
      SerialOpenMpRegions serial;
      cholmod_factorize(a, f, common);
    }
    // Restored only now because the analysis reads supernodal and the numeric factorization still
    // reads final_ll.
    common->supernodal = saved_supernodal;
    common->final_ll = saved_final_ll;
    // The layout read below depends on these two flags, and a factor of another kind would leave
    // the named case untested.
    ASSERT_EQ(f->is_super != 0, kind.supernodal == CHOLMOD_SUPERNODAL);
    ASSERT_EQ(f->is_ll != 0, kind.final_ll == 1);
    if (f->is_super) {
      EXPECT_GT(f->nsuper, 100u);
    }

    // The reference sum adds one logarithm at a time in ascending column order. Floating-point
    // addition is not associative, so the exact comparison holds only for this order.
    double plain = 0.0;
    const auto* x = static_cast<const double*>(f->x);
    if (f->is_super) {
      const auto* super = static_cast<const int32_t*>(f->super);
      const auto* pi = static_cast<const int32_t*>(f->pi);
      const auto* px = static_cast<const int32_t*>(f->px);
      for (size_t s = 0; s < f->nsuper; ++s) {
        // A supernode is a dense column-major block of nrows rows starting at px[s], so its
        // diagonal entry c lies at c + c * nrows: with 5 rows, column 2 is at offset 12. The
        // logarithm is doubled because the determinant is the product of the squared diagonal of
        // L.
        const int64_t nrows = pi[s + 1] - pi[s];
        for (int64_t c = 0; c < super[s + 1] - super[s]; ++c)
          plain += 2.0 * std::log(x[px[s] + c + c * nrows]);
      }
    } else {
      const auto* p = static_cast<const int32_t*>(f->p);
      // The diagonal comes first in each simplicial column. LL' stores the root there and LDL'
      // stores D itself, hence the weights 2 and 1: for [4] that is 2 * log(2) or log(4).
      for (int j = 0; j < n; ++j) plain += (f->is_ll ? 2.0 : 1.0) * std::log(x[p[j]]);
    }
    const double blocked = chol_logdet(*f);
    // Comparing bytes demands the identical bit pattern, where a tolerance would hide a changed
    // order of summation.
    EXPECT_EQ(std::memcmp(&blocked, &plain, sizeof plain), 0) << blocked << " vs " << plain;

    free_chol_factor(f);
    cholmod_free_sparse(&a, common);
    cholmod_free_triplet(&triplet, common);
  }
}

TEST(Logdet, FailuresCarryCodeAndExactText) {
  struct Case {
    const char* what;
    Triplets t;
    int64_t n;
    int code;
    std::string message;
    // Set where only the start of the message is pinned down.
    bool prefix_only = false;
    Frame::Dims out_dims = {};
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string same_length = "corvane: Ai, Aj, Ax must have the same length";
  const std::string range = "corvane: COO index out of range for matrix dimension ";
  // Code 3 is an invalid argument and 13 an internal error. Indices are checked even below the
  // diagonal, where entries are otherwise ignored, so (5, 1) is refused for n = 2. For
  // [[1,2],[2,1]] the first pivot is 1 and the second 1 - 2 * 2 = -3, so the failure is at column
  // 1, counted from zero.
  const std::vector<Case> cases = {
      {"Ax longer", {{0, 1}, {0, 1}, {4.0, 9.0, 1.0}}, 2, 3, same_length},
      {"Aj shorter", {{0, 1}, {0}, {4.0, 9.0}}, 2, 3, same_length},
      {"Ai shorter", {{0}, {0, 1}, {4.0, 9.0}}, 2, 3, same_length},
      {"row index equal to n", {{0, 2}, {0, 1}, {4.0, 9.0}}, 2, 3, range + "2"},
      {"column index equal to n", {{0, 1}, {0, 2}, {4.0, 9.0}}, 2, 3, range + "2"},
      {"negative row index", {{-1, 1}, {0, 1}, {4.0, 9.0}}, 2, 3, range + "2"},
      {"negative column index", {{0, 1}, {0, -1}, {4.0, 9.0}}, 2, 3, range + "2"},
      {"out of range below the diagonal", {{0, 5}, {0, 1}, {4.0, 9.0}}, 2, 3, range + "2"},
      {"n = -1 with an entry", {{0}, {0}, {1.0}}, -1, 3, range + "-1"},
      {"n = 0 with an entry", {{0}, {0}, {1.0}}, 0, 3, range + "0"},
      {"n = -3 without entries", {{}, {}, {}}, -3, 3, range + "-3"},
      {"n beyond 32-bit indices", {{}, {}, {}}, 3000000000LL, 3, "corvane: ", true},
      {"indefinite [[1,2],[2,1]]", {{0, 0, 1, 1}, {0, 1, 0, 1}, {1.0, 2.0, 2.0, 1.0}}, 2, 13,
       "corvane: matrix is not positive definite (failure at column 1)"},
      {"negative first pivot", {{0, 1}, {0, 1}, {-1.0, 4.0}}, 2, 13,
       "corvane: matrix is not positive definite (failure at column 0)"},
      {"NaN on the diagonal", {{0, 1}, {0, 1}, {nan, 4.0}}, 2, 13,
       "corvane: matrix is not positive definite"},
      {"infinite diagonal", {{0, 1}, {0, 1}, {inf, 4.0}}, 2, 13,
       "corvane: matrix is not positive definite"},
      {"result buffer without elements", {{0, 1}, {0, 1}, {4.0, 9.0}}, 2, 3,
       "corvane: result buffer out", true, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Frame f = logdet_frame(c.t, c.n, c.out_dims);
    CallResult r = f.call(entries::logdet_f64);
    EXPECT_EQ(r.code, c.code) << r.message;
    if (c.prefix_only) {
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test.
      EXPECT_EQ(r.message.rfind(c.message, 0), 0u) << r.message;
    } else {
      EXPECT_EQ(r.message, c.message);
    }
    // Holds for failures found during factorization as well as for refused arguments: no partial
    // value reaches the result buffer.
    EXPECT_TRUE(f.results_unwritten());
  }
}

}  // namespace
}  // namespace corvane
