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
// (0 where L stores nothing), touching no more than column c itself.
//
// The operations run in a fixed order, so results are reproducible bit for
// bit: y[t] takes the terms of k = 0, 1, ... in turn, and y[k] sums its terms
// in increasing t. Two values of k are walked side by side, which keeps that
// order (each y[t] still takes k's term before k + 1's) while giving the
// processor two independent sums to work on instead of one.
std::vector<double> takahashi(const cholmod_factor& L) {
  const int64_t n = static_cast<int64_t>(L.n);
  const int32_t* p = static_cast<const int32_t*>(L.p);
  const int32_t* i = static_cast<const int32_t*>(L.i);
  const double* x = static_cast<const double*>(L.x);
  std::vector<double> Zstore(n > 0 ? static_cast<size_t>(p[n]) : 0, 0.0);
  double* Z = Zstore.data();
  std::vector<double> y;

  // Z(r, c) for rows r met in increasing order along column c.
  struct Walk {
    const int32_t* at;
    const int32_t* end;
    double next(int32_t r, const int32_t* i, const double* Z) {
      while (at != end && *at < r) ++at;
      return (at != end && *at == r) ? Z[at - i] : 0.0;
    }
  };
  auto walk = [&](int32_t c) { return Walk{i + p[c] + 1, i + p[c + 1]}; };

  for (int64_t j = n - 1; j >= 0; --j) {
    const int64_t p0 = p[j];
    const int64_t m = p[j + 1] - p0 - 1;
    const int32_t* rows = i + p0 + 1;
    const double* l = x + p0 + 1;
    y.assign(static_cast<size_t>(m), 0.0);
    double* yv = y.data();
    int64_t k = 0;
    for (; k + 1 < m; k += 2) {
      const int32_t c0 = rows[k], c1 = rows[k + 1];
      const double l0 = l[k], l1 = l[k + 1];
      Walk w0 = walk(c0), w1 = walk(c1);
      double y0 = yv[k] + Z[p[c0]] * l0;
      const double v = w0.next(c1, i, Z);
      yv[k + 1] += l0 * v;
      y0 += v * l1;
      double y1 = yv[k + 1] + Z[p[c1]] * l1;
      for (int64_t t = k + 2; t < m; ++t) {
        const int32_t r = rows[t];
        const double v0 = w0.next(r, i, Z);
        const double v1 = w1.next(r, i, Z);
        double yt = yv[t];
        yt += l0 * v0;
        yt += l1 * v1;
        yv[t] = yt;
        y0 += v0 * l[t];
        y1 += v1 * l[t];
      }
      yv[k] = y0;
      yv[k + 1] = y1;
    }
    if (k < m) {  // the last one alone; no rows follow it
      yv[k] += Z[p[rows[k]]] * l[k];
    }
    double s = 1.0 / x[p0];
    for (int64_t k = 0; k < m; ++k) {
      const double z = -y[k];
      Z[p0 + 1 + k] = z;
      s -= z * l[k];
    }
    Z[p0] = s;
  }
  return Zstore;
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
