#include "cholmod/chol_selinv.h"

#include <algorithm>
#include <map>
#include <vector>

#include "cholmod/chol_handlers.h"
#include "cholmod/chol_lookup.h"
#include "cholmod/chol_solve.h"

namespace corvane {
namespace {

// Z(q) = (P A P')^-1 at every stored position q of L (diagonal first in each
// column). Each column j needs Z(I, I) for its strictly-lower rows I, which
// lives in the columns already done. Both column c = I[k] and the rows of I
// after k are sorted, so one forward walk along column c finds every Z(r_t, c)
// (0 where L stores nothing), touching no more than column c itself. The
// operations run in a fixed order, so results are reproducible bit for bit.
std::vector<double> takahashi(const cholmod_factor& L) {
  const int64_t n = static_cast<int64_t>(L.n);
  const int32_t* p = static_cast<const int32_t*>(L.p);
  const int32_t* i = static_cast<const int32_t*>(L.i);
  const double* x = static_cast<const double*>(L.x);
  std::vector<double> Z(n > 0 ? static_cast<size_t>(p[n]) : 0, 0.0);
  std::vector<double> y;

  for (int64_t j = n - 1; j >= 0; --j) {
    const int64_t p0 = p[j];
    const int64_t m = p[j + 1] - p0 - 1;
    const int32_t* rows = i + p0 + 1;
    const double* l = x + p0 + 1;
    y.assign(static_cast<size_t>(m), 0.0);
    for (int64_t k = 0; k < m; ++k) {
      const int32_t c = rows[k];
      const double lk = l[k];
      y[k] += Z[p[c]] * lk;
      const int32_t* at = i + p[c] + 1;
      const int32_t* end = i + p[c + 1];
      double yk = y[k];
      for (int64_t t = k + 1; t < m; ++t) {
        const int32_t r = rows[t];
        while (at != end && *at < r) ++at;
        const double v = (at != end && *at == r) ? Z[at - i] : 0.0;
        y[t] += lk * v;
        yk += v * l[t];
      }
      y[k] = yk;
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

}  // namespace

ffi::Error selected_inverse(const CholPattern& pattern, CholNumeric& numeric, int64_t nnz,
                            double* out) {
  CORVANE_RETURN_IF_ERROR(ensure_ldl_factor(numeric));
  const cholmod_factor& L = *numeric.ldl_factor;
  const int64_t n = static_cast<int64_t>(L.n);
  const int32_t* p = static_cast<const int32_t*>(L.p);
  const int32_t* i = static_cast<const int32_t*>(L.i);
  const int32_t* perm = static_cast<const int32_t*>(L.Perm);
  const std::vector<double> Z = takahashi(L);

  std::vector<int32_t> inv(static_cast<size_t>(n));
  for (int64_t k = 0; k < n; ++k) inv[perm[k]] = static_cast<int32_t>(k);

  const int32_t* coo_rows = pattern.key.coo_rows.data();
  const int32_t* coo_cols = pattern.key.coo_cols.data();
  // Entries off L's pattern, by original column: their values come from solves.
  std::map<int32_t, std::vector<int64_t>> off_pattern;
  for (int64_t e = 0; e < nnz; ++e) {
    const int32_t a = inv[coo_rows[e]];
    const int32_t b = inv[coo_cols[e]];
    if (a == b) {
      out[e] = Z[p[a]];
      continue;
    }
    const int32_t lo = std::min(a, b), hi = std::max(a, b);
    const int32_t* begin = i + p[lo] + 1;
    const int32_t* end = i + p[lo + 1];
    const int32_t* found = std::lower_bound(begin, end, hi);
    if (found != end && *found == hi) {
      out[e] = Z[found - i];
    } else {
      off_pattern[coo_cols[e]].push_back(e);
    }
  }

  std::vector<double> unit, column;
  for (const auto& [c, entries] : off_pattern) {
    unit.assign(static_cast<size_t>(n), 0.0);
    unit[c] = 1.0;
    column.resize(static_cast<size_t>(n));
    CORVANE_RETURN_IF_ERROR(chol_solve_one(numeric.factor.get(), CHOLMOD_A, unit.data(), n, 1,
                                           column.data()));
    for (int64_t e : entries) out[e] = column[coo_rows[e]];
  }
  return ffi::Error::Success();
}

ffi::Error selinv_f64_impl(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64Out out, int64_t n) {
  CORVANE_RETURN_IF_ERROR(check_same_length(Backend::kChol, Ai, Aj, Ax));
  const int64_t nnz = count(Ai);
  CORVANE_RETURN_IF_ERROR(check_result_holds(Backend::kChol, "out", out, nnz));

  CholPatternPtr pattern;
  CORVANE_RETURN_IF_ERROR(chol_pattern_for(Ai, Aj, n, pattern));
  CholNumericPtr numeric;
  CORVANE_RETURN_IF_ERROR(chol_numeric_for(pattern, Ax.typed_data(), nnz, numeric));
  return selected_inverse(*pattern, *numeric, nnz, out->typed_data());
}

}  // namespace corvane
