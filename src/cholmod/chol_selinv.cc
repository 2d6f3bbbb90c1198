#include "cholmod/chol_selinv.h"

#include <algorithm>
#include <type_traits>
#include <map>
#include <memory>
#include <vector>

#include "cholmod/chol_solve.h"
#include "cholmod/chol_supernodal_inverse.h"

namespace corvane {
namespace {

// Column c + 1 continues column c's chain when column c holds exactly the
// rows c, c + 1 and then column c + 1's rows below its diagonal: the columns of
// one supernode. Row r then sits at offset (offset in the chain's first column
// h) - (c - h) in column c, so one walk of column h serves every column of the
// chain. head[c] = h.
std::vector<int32_t> chain_heads(int64_t n, const int32_t* p, const int32_t* i) {
  std::vector<int32_t> head(static_cast<size_t>(n));
  for (int64_t c = 0; c < n; ++c) {
    bool continues = false;
    if (c > 0) {
      const int64_t prev = c - 1;
      const int64_t len = p[c + 1] - p[c];
      continues = p[c] - p[prev] == len + 1 && i[p[prev] + 1] == c &&
                  std::equal(i + p[c], i + p[c + 1], i + p[prev] + 1);
    }
    head[c] = continues ? head[c - 1] : static_cast<int32_t>(c);
  }
  return head;
}

// Z(q) = (P A P')^-1 at every stored position q of L (diagonal first in each
// column). Each column j needs Z(I, I) for its strictly-lower rows I, which
// lives in the columns already done. Column c = I[k] holds the rows of I after
// k (0 is taken where it does not), and since both are sorted one forward walk
// along column c finds them. Columns of I in one chain (they are consecutive
// in I, as heads grow with the column) share that walk: it records each row's
// offset in the chain's first column once.
//
// The operations run in a fixed order, so results are reproducible bit for
// bit: y[t] takes the terms of k = 0, 1, ... in turn, and y[k] sums its terms
// in increasing t. Two values of k are worked side by side, which keeps that
// order (each y[t] still takes k's term before k + 1's) while giving the
// processor two independent sums to work on instead of one.
//
// For a complex factor (A = L D Lᴴ, D real) Z is Hermitian and only its lower
// part is stored: Z(rows[k], c') for c' = rows[t] after it is the conjugate
// of the stored Z(rows[t], rows[k]), and the diagonal is real.
template <typename T>
std::vector<T> takahashi(const cholmod_factor& L) {
  const int64_t n = static_cast<int64_t>(L.n);
  const int32_t* p = static_cast<const int32_t*>(L.p);
  const int32_t* i = static_cast<const int32_t*>(L.i);
  const T* x = static_cast<const T*>(L.x);
  // One trailing zero: what a row absent from a column reads.
  const int64_t stored = n > 0 ? p[n] : 0;
  std::vector<T> Zstore(static_cast<size_t>(stored) + 1, T(0.0));
  T* Z = Zstore.data();
  const std::vector<int32_t> head = chain_heads(n, p, i);
  std::vector<T> y;

  // Offsets of the rows I[t] in a chain's first column, for t after the first
  // k the chain served in this column; kAbsent for a row the column lacks.
  constexpr int32_t kAbsent = -1;
  struct ChainRows {
    int32_t head = -1;
    bool complete = true;  // no row absent: the lookups need no test
    std::vector<int32_t> offset;  // by t
  };
  ChainRows chains[2];
  int victim = 0;

  for (int64_t j = n - 1; j >= 0; --j) {
    const int64_t p0 = p[j];
    const int64_t m = p[j + 1] - p0 - 1;
    const int32_t* rows = i + p0 + 1;
    const T* l = x + p0 + 1;
    y.assign(static_cast<size_t>(m), T(0.0));
    T* yv = y.data();
    chains[0].head = chains[1].head = -1;

    // The offsets serving column c = rows[k] (valid for t > k).
    auto chain_for = [&](int64_t k) -> const ChainRows& {
      const int32_t c = rows[k];
      const int32_t h = head[c];
      // The chain used last is never the one replaced: a pair's first column
      // keeps its offsets while the second one's are made.
      for (int s = 0; s < 2; ++s) {
        if (chains[s].head == h) {
          victim = 1 - s;
          return chains[s];
        }
      }
      ChainRows& ch = chains[victim];
      victim = 1 - victim;
      ch.head = h;
      ch.complete = true;
      ch.offset.resize(static_cast<size_t>(m));
      // Column c's rows below its diagonal, as offsets in column h.
      const int32_t* at = i + p[c] + 1;
      const int32_t* end = i + p[c + 1];
      for (int64_t t = k + 1; t < m; ++t) {
        const int32_t r = rows[t];
        while (at != end && *at < r) ++at;
        const bool found = at != end && *at == r;
        ch.offset[t] = found ? static_cast<int32_t>((at - i) - p[c] + (c - h)) : kAbsent;
        ch.complete = ch.complete && found;
      }
      return ch;
    };

    int64_t k = 0;
    for (; k + 1 < m; k += 2) {
      const int32_t c0 = rows[k], c1 = rows[k + 1];
      const T l0 = l[k], l1 = l[k + 1];
      const ChainRows& ch0 = chain_for(k);
      const ChainRows& ch1 = chain_for(k + 1);
      const int32_t* o0 = ch0.offset.data();
      const int32_t* o1 = ch1.offset.data();
      // Z(rows[t], c) = Z[base + offset[t]] for c in the chain.
      const T* base0 = Z + p[c0] - (c0 - head[c0]);
      const T* base1 = Z + p[c1] - (c1 - head[c1]);
      const T* zero = Z + stored;
      T y0 = yv[k] + Z[p[c0]] * l0;
      const T v = o0[k + 1] == kAbsent ? *zero : base0[o0[k + 1]];
      yv[k + 1] += l0 * v;
      y0 += conjugate(v) * l1;
      T y1 = yv[k + 1] + Z[p[c1]] * l1;
      auto rest = [&](auto checked) {
        for (int64_t t = k + 2; t < m; ++t) {
          T v0, v1;
          if constexpr (decltype(checked)::value) {
            v0 = o0[t] == kAbsent ? *zero : base0[o0[t]];
            v1 = o1[t] == kAbsent ? *zero : base1[o1[t]];
          } else {
            v0 = base0[o0[t]];
            v1 = base1[o1[t]];
          }
          T yt = yv[t];
          yt += l0 * v0;
          yt += l1 * v1;
          yv[t] = yt;
          y0 += conjugate(v0) * l[t];
          y1 += conjugate(v1) * l[t];
        }
      };
      if (ch0.complete && ch1.complete) {
        rest(std::false_type{});
      } else {
        rest(std::true_type{});
      }
      yv[k] = y0;
      yv[k + 1] = y1;
    }
    if (k < m) {  // the last one alone; no rows follow it
      yv[k] += Z[p[rows[k]]] * l[k];
    }
    // D's entry is real (the real part of a complex factor's).
    T s = 1.0 / real_part(x[p0]);
    for (int64_t k = 0; k < m; ++k) {
      const T z = -y[k];
      Z[p0 + 1 + k] = z;
      s -= z * conjugate(l[k]);
    }
    Z[p0] = real_part(s);
  }
  Zstore.pop_back();
  return Zstore;
}

// Writes out[e] = (A^-1)(Ai[e], Aj[e]) for every COO entry. locate(lo, hi)
// gives the inverse's value at permuted position (hi, lo), lo <= hi, where it
// lies on L's pattern, else null; those entries come from solves with their
// columns of the identity instead. An entry at a permuted position above the
// diagonal reads the conjugate (A^-1 is Hermitian).
template <typename T, typename Locate>
Status read_out(const Pattern<CholOf<T>>& pattern, CholNumeric& numeric, const int32_t* perm,
                int64_t n, int64_t nnz, Locate locate, T* out) {
  std::vector<int32_t> inv(static_cast<size_t>(n));
  for (int64_t k = 0; k < n; ++k) inv[perm[k]] = static_cast<int32_t>(k);

  const int32_t* coo_rows = pattern.key.coo_rows.data();
  const int32_t* coo_cols = pattern.key.coo_cols.data();
  // Entries off L's pattern, by original column.
  std::map<int32_t, std::vector<int64_t>> off_pattern;
  for (int64_t e = 0; e < nnz; ++e) {
    const int32_t a = inv[coo_rows[e]];
    const int32_t b = inv[coo_cols[e]];
    const T* z = locate(std::min(a, b), std::max(a, b));
    if (z != nullptr) {
      out[e] = a >= b ? *z : conjugate(*z);
    } else {
      off_pattern[coo_cols[e]].push_back(e);
    }
  }

  std::vector<T> unit, column;
  for (const auto& [c, entries] : off_pattern) {
    unit.assign(static_cast<size_t>(n), T(0.0));
    unit[c] = 1.0;
    column.resize(static_cast<size_t>(n));
    CORVANE_RETURN_IF_ERROR(chol_solve_one(numeric.factor.get(), CHOLMOD_A, unit.data(), n, 1,
                                           column.data()));
    for (int64_t e : entries) out[e] = column[coo_rows[e]];
  }
  return Status::Ok();
}

}  // namespace

template <typename T>
Status selected_inverse(const Pattern<CholOf<T>>& pattern, CholNumeric& numeric, int64_t nnz,
                        T* out) {
  CORVANE_RETURN_IF_ERROR(ensure_ldl_factor(numeric));
  const cholmod_factor& L = *numeric.ldl_factor;
  const int32_t* p = static_cast<const int32_t*>(L.p);
  const int32_t* i = static_cast<const int32_t*>(L.i);
  const std::vector<T> Z = takahashi<T>(L);
  auto locate = [&](int32_t lo, int32_t hi) -> const T* {
    if (lo == hi) return &Z[p[lo]];
    const int32_t* begin = i + p[lo] + 1;
    const int32_t* end = i + p[lo + 1];
    const int32_t* found = std::lower_bound(begin, end, hi);
    return found != end && *found == hi ? &Z[found - i] : nullptr;
  };
  return read_out(pattern, numeric, static_cast<const int32_t*>(L.Perm),
                  static_cast<int64_t>(L.n), nnz, locate, out);
}

Status blocked_selected_inverse(const CholPattern& pattern, CholNumeric& numeric, int64_t nnz,
                                double* out) {
  const cholmod_factor& L = *numeric.factor;
  if (!L.is_super) return selected_inverse(pattern, numeric, nnz, out);
  std::unique_ptr<double[]> Z;
  CORVANE_RETURN_IF_ERROR(supernodal_inverse(L, Z));
  const int32_t* super = static_cast<const int32_t*>(L.super);
  const int32_t* pi = static_cast<const int32_t*>(L.pi);
  const int32_t* px = static_cast<const int32_t*>(L.px);
  const int32_t* ls = static_cast<const int32_t*>(L.s);
  const int64_t n = static_cast<int64_t>(L.n);
  const std::vector<int32_t> super_of = supernode_of_columns(L);
  // Column lo of supernode t holds t's rows from position lo - super[t] on;
  // the first ones are t's own columns, in order.
  auto locate = [&](int32_t lo, int32_t hi) -> const double* {
    const int32_t t = super_of[lo];
    const int64_t first = super[t], ncols = super[t + 1] - first, nrows = pi[t + 1] - pi[t];
    const double* column = Z.get() + px[t] + (lo - first) * nrows;
    if (hi < first + ncols) return column + (hi - first);
    const int32_t* begin = ls + pi[t] + ncols;
    const int32_t* end = ls + pi[t + 1];
    const int32_t* found = std::lower_bound(begin, end, hi);
    return found != end && *found == hi ? column + (found - (ls + pi[t])) : nullptr;
  };
  return read_out(pattern, numeric, static_cast<const int32_t*>(L.Perm), n, nnz, locate, out);
}

template Status selected_inverse(const Pattern<CholOf<double>>&, CholNumeric&, int64_t, double*);
template Status selected_inverse(const Pattern<CholOf<Complex>>&, CholNumeric&, int64_t,
                                 Complex*);

}  // namespace corvane
