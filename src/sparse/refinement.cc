#include "sparse/refinement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvane {

double backward_error(const CscStructure& csc, const double* values, bool trans,
                      const double* b, const double* x, int64_t n, int64_t nrhs,
                      double* residual, double* scale) {
  const int32_t* Ap = csc.col_ptr.data();
  const int32_t* Ai = csc.row_idx.data();
  const double* Ax = values;
  const int64_t size = n * nrhs;
  std::copy(b, b + size, residual);
  for (int64_t k = 0; k < size; ++k) scale[k] = std::fabs(b[k]);
  if (nrhs == 1) {
    for (int64_t j = 0; j < n; ++j) {
      if (trans) {
        double sum = 0.0, magnitude = 0.0;
        for (int32_t p = Ap[j]; p < Ap[j + 1]; ++p) {
          const double term = Ax[p] * x[Ai[p]];
          sum += term;
          magnitude += std::fabs(term);
        }
        residual[j] -= sum;
        scale[j] += magnitude;
      } else {
        const double xj = x[j];
        for (int32_t p = Ap[j]; p < Ap[j + 1]; ++p) {
          const double term = Ax[p] * xj;
          residual[Ai[p]] -= term;
          scale[Ai[p]] += std::fabs(term);
        }
      }
    }
  } else {
    for (int64_t j = 0; j < n; ++j) {
      for (int32_t p = Ap[j]; p < Ap[j + 1]; ++p) {
        const int64_t out = (trans ? j : Ai[p]) * nrhs;
        const int64_t in = (trans ? Ai[p] : j) * nrhs;
        const double v = Ax[p];
        for (int64_t c = 0; c < nrhs; ++c) {
          const double term = v * x[in + c];
          residual[out + c] -= term;
          scale[out + c] += std::fabs(term);
        }
      }
    }
  }
  // Per column: the largest |r| and the largest scale.
  std::vector<double> largest(static_cast<size_t>(2 * nrhs), 0.0);
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t c = 0; c < nrhs; ++c) {
      const int64_t k = i * nrhs + c;
      largest[2 * c] = std::max(largest[2 * c], std::fabs(residual[k]));
      largest[2 * c + 1] = std::max(largest[2 * c + 1], scale[k]);
    }
  }
  double worst = 0.0;
  for (int64_t c = 0; c < nrhs; ++c) {
    const double r = largest[2 * c], s = largest[2 * c + 1];
    // An overflowing or NaN solution has nothing refinement could mend.
    if (!std::isfinite(r) || !std::isfinite(s)) return std::numeric_limits<double>::quiet_NaN();
    if (r == 0.0) continue;
    worst = std::max(worst, s > 0.0 ? r / s : std::numeric_limits<double>::infinity());
  }
  return worst;
}

void probe_rhs(const CscStructure& csc, const double* values, bool trans, int64_t n,
               double* out) {
  const int32_t* Ap = csc.col_ptr.data();
  const int32_t* Ai = csc.row_idx.data();
  std::fill(out, out + n, 0.0);
  for (int64_t j = 0; j < n; ++j) {
    for (int32_t p = Ap[j]; p < Ap[j + 1]; ++p) out[trans ? j : Ai[p]] += values[p];
  }
}

RefinementScratch& refinement_scratch() {
  thread_local RefinementScratch scratch;
  return scratch;
}

}  // namespace corvane
