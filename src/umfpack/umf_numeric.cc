#include <umfpack.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "base/backend.h"
#include "sparse/permutation.h"
#include "umfpack/umf_backend.h"
#include "umfpack/umf_context.h"

namespace corvane {

UmfNumeric::~UmfNumeric() {
  if (factor != nullptr) umfpack_di_free_numeric(&factor);
}

Status Umf::factorize(const UmfPattern& pattern, const double* values, int64_t nnz,
                      double tolerance, std::nullptr_t, UmfNumericPtr& out) {
  double control[UMFPACK_CONTROL];
  std::copy_n(thread_umf_control(), UMFPACK_CONTROL, control);
  if (tolerance >= 0.0) {
    // KLU's one tolerance is a preference for the diagonal, which UMFPACK's
    // symmetric strategy governs by the second.
    control[UMFPACK_PIVOT_TOLERANCE] = tolerance;
    control[UMFPACK_SYM_PIVOT_TOLERANCE] = tolerance;
  }
  std::vector<double>& scratch = umf_workspace().value_scratch;
  const double* csc_values = scatter_finite_values(pattern.csc, values, nnz, scratch);
  if (csc_values == nullptr) {
    return Status::Internal(message(kBackend, "matrix has a NaN or infinite value"));
  }

  // The holder owns the factor from the start, so a failure that still
  // produced one (a warning) frees it too.
  auto numeric = std::make_shared<UmfNumeric>();
  double info[UMFPACK_INFO];
  const int status = umfpack_di_numeric(pattern.csc.col_ptr.data(), pattern.csc.row_idx.data(),
                                        csc_values, pattern.symbolic.get(), &numeric->factor,
                                        control, info);
  if (status != UMFPACK_OK || numeric->factor == nullptr) {
    return Status::Internal(message(kBackend, "umfpack_di_numeric failed (status " +
                                                  std::to_string(status) +
                                                  "; matrix may be singular)"));
  }
  numeric->rcond = info[UMFPACK_RCOND];
  numeric->values.assign(csc_values, csc_values + pattern.csc.nnz_stored);
  out = std::move(numeric);
  return Status::Ok();
}

namespace {

// UMFPACK carries the determinant as a mantissa in [1, 10) that it multiplies
// by each pivot and scale factor in turn and then rescales by tens; a factor
// that makes the mantissa infinite keeps that rescaling loop going forever.
// So the pivots and scale factors are read first: NaN when one is zero or not
// finite, the log-determinant summed from them when one lies beyond what the
// mantissa arithmetic survives, and nothing (UMFPACK's own determinant) else.
// With the sum, `sign` (when asked for) gets det A's sign from the same
// factors: UMFPACK factors P (R \ A) Q = L U with unit L and positive scale
// factors R, so it is the sign of U's diagonal times those of P and Q.
std::optional<double> log_abs_det_without_umfpack(void* numeric, double* sign) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  int lnz = 0, unz = 0, n_row = 0, n_col = 0, nz_udiag = 0;
  if (umfpack_di_get_lunz(&lnz, &unz, &n_row, &n_col, &nz_udiag, numeric) != UMFPACK_OK ||
      n_row != n_col) {
    return kNaN;
  }
  const size_t n = static_cast<size_t>(n_row);
  std::vector<double> pivots(n), scales(n);
  std::vector<int32_t> row_perm(sign ? n : 0), col_perm(sign ? n : 0);
  int do_recip = 0;
  if (umfpack_di_get_numeric(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             sign ? row_perm.data() : nullptr, sign ? col_perm.data() : nullptr,
                             pivots.data(), &do_recip, scales.data(), numeric) != UMFPACK_OK) {
    return kNaN;
  }
  bool extreme = false;
  double sum = 0.0;
  for (const std::vector<double>* factors : {&pivots, &scales}) {
    // Rows were divided by their scale factor, or multiplied when do_recip.
    const double direction = factors == &scales && do_recip ? -1.0 : 1.0;
    for (double v : *factors) {
      const double a = std::fabs(v);
      if (a == 0.0 || !std::isfinite(a)) return kNaN;
      extreme = extreme || a < 1e-300 || a > 1e300;
      sum += direction * std::log(a);
    }
  }
  if (!extreme) return std::nullopt;
  if (sign) {
    bool negative = false;
    for (double v : pivots) negative ^= v < 0.0;
    *sign = (negative ? -1.0 : 1.0) * permutation_sign(row_perm.data(), n_row) *
            permutation_sign(col_perm.data(), n_col);
  }
  return sum;
}

// log |det A|, and det A's sign into `sign` when it is not null (written only
// when the log is finite).
double log_abs_det(void* numeric, double* sign) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kLn10 = 2.302585092994046;
  if (const std::optional<double> direct = log_abs_det_without_umfpack(numeric, sign)) {
    return *direct;
  }
  double mantissa = 0.0;
  double exponent = 0.0;
  const int status = umfpack_di_get_determinant(&mantissa, &exponent, numeric, nullptr);
  // Under- and overflow warnings concern mantissa * 10^exponent as a double,
  // which is never formed here.
  if (status != UMFPACK_OK && status != UMFPACK_WARNING_determinant_underflow &&
      status != UMFPACK_WARNING_determinant_overflow) {
    return kNaN;
  }
  if (mantissa == 0.0 || !std::isfinite(mantissa) || !std::isfinite(exponent)) return kNaN;
  if (sign) *sign = mantissa < 0.0 ? -1.0 : 1.0;
  return std::log(std::fabs(mantissa)) + exponent * kLn10;
}

Status singular() { return Status::Internal(message(Backend::kUmf, "matrix is singular")); }

}  // namespace

double umf_log_abs_det(void* numeric) { return log_abs_det(numeric, nullptr); }

Status umf_logdet(const UmfNumeric& numeric, double& out) {
  const double d = umf_log_abs_det(numeric.factor);
  if (!std::isfinite(d)) return singular();
  out = d;
  return Status::Ok();
}

Status umf_slogdet(const UmfNumeric& numeric, double& sign, double& log_abs) {
  double s = 0.0;
  const double d = log_abs_det(numeric.factor, &s);
  if (!std::isfinite(d)) return singular();
  sign = s;
  log_abs = d;
  return Status::Ok();
}

}  // namespace corvane
