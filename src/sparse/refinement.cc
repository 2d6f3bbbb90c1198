/*
 * Measures how well x solves op(A) x = b for a CSC matrix, and builds a right-hand side whose
 * solution is known. op 0 uses A as stored, 2 its conjugate transpose and other values its
 * transpose. Blocks of nrhs columns are row-major, and the caller supplies the output arrays; a
 * per-thread scratch object is available here too.
 */
#include "sparse/refinement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvane {

namespace {

double magnitude(double v) { return std::fabs(v); }
double magnitude(const Complex& v) { return std::abs(v); }

}  // namespace

// Leaves b - op(A) x in residual and |b| + |op(A)| |x| in scale, both n * nrhs long, and returns
// the worst column's ratio of their largest entries. residual must not overlap x, which is still
// read while residual is being updated.
template <typename T>
double backward_error(const CscStructure& csc, const T* values, int op, const T* b, const T* x,
                      int64_t n, int64_t nrhs, T* residual, double* scale) {
  const int32_t* Ap = csc.col_ptr.data();
  const int32_t* Ai = csc.row_idx.data();
  const bool trans = op != 0;
  // A's values, conjugated for op 2.
  auto A = [values, conj = op == 2](int32_t p) { return conj ? conjugate(values[p]) : values[p]; };
  const int64_t size = n * nrhs;
  std::copy(b, b + size, residual);
  for (int64_t k = 0; k < size; ++k) scale[k] = magnitude(b[k]);
  if (nrhs == 1) {
    for (int64_t j = 0; j < n; ++j) {
      // A stored column of A is a row of op(A) here, so its dot product gathers in locals and is
      // subtracted once.
      if (trans) {
        T sum = 0.0;
        double size_sum = 0.0;
        for (int32_t p = Ap[j]; p < Ap[j + 1]; ++p) {
          const T term = A(p) * x[Ai[p]];
          sum += term;
          size_sum += magnitude(term);
        }
        residual[j] -= sum;
        scale[j] += size_sum;
      } else {
        const T xj = x[j];
        for (int32_t p = Ap[j]; p < Ap[j + 1]; ++p) {
          const T term = A(p) * xj;
          residual[Ai[p]] -= term;
          scale[Ai[p]] += magnitude(term);
        }
      }
    }
  } else {
    for (int64_t j = 0; j < n; ++j) {
      for (int32_t p = Ap[j]; p < Ap[j + 1]; ++p) {
        // With nrhs = 3, an entry at row 2, column 0 updates residual[6..8] from x[0..2];
        // transposed, it updates residual[0..2] from x[6..8].
        const int64_t out = (trans ? j : Ai[p]) * nrhs;
        const int64_t in = (trans ? Ai[p] : j) * nrhs;
        const T v = A(p);
        for (int64_t c = 0; c < nrhs; ++c) {
          const T term = v * x[in + c];
          residual[out + c] -= term;
          scale[out + c] += magnitude(term);
        }
      }
    }
  }
  // Per column: the largest |r| and the largest scale.
  std::vector<double> largest(static_cast<size_t>(2 * nrhs), 0.0);
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t c = 0; c < nrhs; ++c) {
      const int64_t k = i * nrhs + c;
      largest[2 * c] = std::max(largest[2 * c], magnitude(residual[k]));
      largest[2 * c + 1] = std::max(largest[2 * c + 1], scale[k]);
    }
  }
  double worst = 0.0;
  for (int64_t c = 0; c < nrhs; ++c) {
    const double r = largest[2 * c], s = largest[2 * c + 1];
    // An overflowing or NaN solution has nothing refinement could mend.
    if (!std::isfinite(r) || !std::isfinite(s)) return std::numeric_limits<double>::quiet_NaN();
    // An all-zero column has r = s = 0 and would otherwise count as infinity below.
    if (r == 0.0) continue;
    worst = std::max(worst, s > 0.0 ? r / s : std::numeric_limits<double>::infinity());
  }
  return worst;
}

// Sums each row of op(A), which is op(A) times a vector of ones, so an exact solve returns all
// ones. [[2, 1], [0, 3]] gives {3, 3}, transposed {2, 4}.
template <typename T>
void probe_rhs(const CscStructure& csc, const T* values, int op, int64_t n, T* out) {
  const int32_t* Ap = csc.col_ptr.data();
  const int32_t* Ai = csc.row_idx.data();
  std::fill(out, out + n, T(0.0));
  for (int64_t j = 0; j < n; ++j) {
    for (int32_t p = Ap[j]; p < Ap[j + 1]; ++p) {
      out[op != 0 ? j : Ai[p]] += op == 2 ? conjugate(values[p]) : values[p];
    }
  }
}

// One object per thread and value type, kept between calls: contents persist, and nested users on
// one thread share it.
template <typename T>
RefinementScratch<T>& refinement_scratch() {
  thread_local RefinementScratch<T> scratch;
  return scratch;
}

template double backward_error(const CscStructure&, const double*, int, const double*,
                               const double*, int64_t, int64_t, double*, double*);
template double backward_error(const CscStructure&, const Complex*, int, const Complex*,
                               const Complex*, int64_t, int64_t, Complex*, double*);
template void probe_rhs(const CscStructure&, const double*, int, int64_t, double*);
template void probe_rhs(const CscStructure&, const Complex*, int, int64_t, Complex*);
template RefinementScratch<double>& refinement_scratch();
template RefinementScratch<Complex>& refinement_scratch();

}  // namespace corvane
