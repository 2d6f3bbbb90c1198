// The selected inverse against the Takahashi recurrence written out plainly
// (dense scatter column, one sum at a time): the production loop reorganises
// the lookups, and must still give the same bits at every entry on L's
// pattern.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cholmod/chol_backend.h"
#include "cholmod/chol_selinv.h"
#include "scoped_settings.h"
#include "state/backend_state.h"

namespace corvane {
namespace {

// Z on L's pattern, the recurrence exactly as first written: column c of Z is
// scattered into w, then every Z(r_t, c) is one array access.
std::vector<double> plain_takahashi(const cholmod_factor& L) {
  const int64_t n = static_cast<int64_t>(L.n);
  const int32_t* p = static_cast<const int32_t*>(L.p);
  const int32_t* i = static_cast<const int32_t*>(L.i);
  const double* x = static_cast<const double*>(L.x);
  std::vector<double> Z(static_cast<size_t>(p[n]), 0.0), w(static_cast<size_t>(n), 0.0), y;
  for (int64_t j = n - 1; j >= 0; --j) {
    const int64_t p0 = p[j], m = p[j + 1] - p0 - 1;
    const int32_t* rows = i + p0 + 1;
    const double* l = x + p0 + 1;
    y.assign(static_cast<size_t>(m), 0.0);
    for (int64_t k = 0; k < m; ++k) {
      const int32_t c = rows[k];
      w[c] = Z[p[c]];
      for (int64_t q = p[c] + 1; q < p[c + 1]; ++q) w[i[q]] = Z[q];
      y[k] += w[c] * l[k];
      for (int64_t t = k + 1; t < m; ++t) {
        const double v = w[rows[t]];
        y[t] += l[k] * v;
        y[k] += v * l[t];
      }
      w[c] = 0.0;
      for (int64_t q = p[c] + 1; q < p[c + 1]; ++q) w[i[q]] = 0.0;
    }
    double s = 1.0 / x[p0];
    for (int64_t k = 0; k < m; ++k) {
      const double z = -y[k];
      Z[p0 + 1 + k] = z;
      s -= z * l[k];
    }
    Z[p0] = s;
  }
  return Z;
}

// Upper triangle of a random sparse SPD matrix: a random symmetric pattern
// (so L has fill and its columns' structures differ) with a dominant diagonal.
void random_spd_upper(int n, double density, uint64_t seed, std::vector<int32_t>& rows,
                      std::vector<int32_t>& cols, std::vector<double>& values) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int c = 0; c < n; ++c) {
    for (int r = 0; r < c; ++r) {
      if (unit(rng) < density) {
        rows.push_back(r);
        cols.push_back(c);
        values.push_back(unit(rng) - 0.5);
      }
    }
    rows.push_back(c);
    cols.push_back(c);
    values.push_back(n * 0.5 + unit(rng));
  }
}

// Upper triangle of the 5-point Laplacian on a k x k grid: its nested
// dissection gives L long supernodes (runs of columns sharing a structure).
void grid_laplacian_upper(int k, std::vector<int32_t>& rows, std::vector<int32_t>& cols,
                          std::vector<double>& values) {
  for (int c = 0; c < k * k; ++c) {
    for (int r : {c - k, c - 1}) {
      if (r >= 0 && (r != c - 1 || c % k != 0)) {
        rows.push_back(r);
        cols.push_back(c);
        values.push_back(-1.0);
      }
    }
    rows.push_back(c);
    cols.push_back(c);
    values.push_back(4.0 + 1e-3 * (c % 7));
  }
}

TEST(SelectedInverse, SameBitsAsThePlainRecurrence) {
  for (int matrix : {0, 1}) {
  for (int supernodal : {0, 2}) {
    SCOPED_TRACE(std::string(matrix == 0 ? "random" : "grid") + ", supernodal " +
                 std::to_string(supernodal));
    std::vector<int32_t> rows, cols;
    std::vector<double> values;
    if (matrix == 0) {
      random_spd_upper(150, 0.15, 9 + supernodal, rows, cols, values);
    } else {
      grid_laplacian_upper(15, rows, cols, values);  // n = 225
    }
    const int64_t n = matrix == 0 ? 150 : 225;
    const int64_t nnz = static_cast<int64_t>(rows.size());
    CholPatternPtr pattern;
    CholNumericPtr numeric;
    {
      SupernodalMode setting(supernodal);
      Status status = find_pattern<Chol>(rows.data(), cols.data(), nnz, n, pattern);
      ASSERT_TRUE(status.ok()) << status.message();
      status = find_numeric<Chol>(pattern, values.data(), nnz, numeric);
      ASSERT_TRUE(status.ok()) << status.message();
    }

    std::vector<double> out(static_cast<size_t>(nnz));
    ASSERT_TRUE(selected_inverse(*pattern, *numeric, nnz, out.data()).ok());
    const cholmod_factor& L = *numeric->ldl_factor;
    const std::vector<double> Z = plain_takahashi(L);
    const int32_t* p = static_cast<const int32_t*>(L.p);
    const int32_t* i = static_cast<const int32_t*>(L.i);
    const int32_t* perm = static_cast<const int32_t*>(L.Perm);
    std::vector<int32_t> inv(static_cast<size_t>(n));
    for (int32_t k = 0; k < n; ++k) inv[perm[k]] = k;
    for (int64_t e = 0; e < nnz; ++e) {
      const int32_t a = std::min(inv[rows[e]], inv[cols[e]]);
      const int32_t b = std::max(inv[rows[e]], inv[cols[e]]);
      int64_t q = p[a];
      while (i[q] != b) ++q;  // upper entries always lie on L's pattern
      ASSERT_EQ(out[e], Z[q]) << "entry " << e;
    }
  }
  }
}

// The block recurrence over a supernodal factor large enough that its tree is
// shared among threads (on a machine with two cores or more) against the
// scalar one; under ThreadSanitizer this also checks that the threads touch
// disjoint blocks.
TEST(BlockedSelectedInverse, AgreesWithTheScalarRecurrence) {
  std::vector<int32_t> rows, cols;
  std::vector<double> values;
  grid_laplacian_upper(100, rows, cols, values);
  const int64_t n = 100 * 100;
  const int64_t nnz = static_cast<int64_t>(rows.size());
  CholPatternPtr pattern;
  CholNumericPtr numeric;
  {
    SupernodalMode setting(2);
    Status status = find_pattern<Chol>(rows.data(), cols.data(), nnz, n, pattern);
    ASSERT_TRUE(status.ok()) << status.message();
    status = find_numeric<Chol>(pattern, values.data(), nnz, numeric);
    ASSERT_TRUE(status.ok()) << status.message();
  }
  ASSERT_TRUE(numeric->factor->is_super);
  std::vector<double> blocked(static_cast<size_t>(nnz)), scalar(static_cast<size_t>(nnz));
  ASSERT_TRUE(blocked_selected_inverse(*pattern, *numeric, nnz, blocked.data()).ok());
  ASSERT_TRUE(selected_inverse(*pattern, *numeric, nnz, scalar.data()).ok());
  for (int64_t e = 0; e < nnz; ++e) {
    ASSERT_NEAR(blocked[e], scalar[e], 1e-12 * std::fabs(scalar[e]) + 1e-15) << "entry " << e;
  }
}

}  // namespace
}  // namespace corvane
