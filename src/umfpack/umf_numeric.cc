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

namespace {

// umfpack_di_numeric, or umfpack_zi_numeric on packed complex values.
int numeric_with(const CscStructure& csc, const double* values, void* symbolic, void** numeric,
                 const double* control, double* info) {
  return umfpack_di_numeric(csc.col_ptr.data(), csc.row_idx.data(), values, symbolic, numeric,
                            control, info);
}
int numeric_with(const CscStructure& csc, const Complex* values, void* symbolic, void** numeric,
                 const double* control, double* info) {
  return umfpack_zi_numeric(csc.col_ptr.data(), csc.row_idx.data(),
                            reinterpret_cast<const double*>(values), nullptr, symbolic, numeric,
                            control, info);
}

}  // namespace

template <typename T>
UmfNumericOf<T>::~UmfNumericOf() {
  if (factor == nullptr) return;
  if constexpr (kIsComplex<T>) {
    umfpack_zi_free_numeric(&factor);
  } else {
    umfpack_di_free_numeric(&factor);
  }
}

template <typename T>
Status UmfOf<T>::factorize(const Pattern<UmfOf>& pattern, const T* values, int64_t nnz,
                           double tolerance, std::nullptr_t, NumericPtr<UmfOf>& out) {
  double control[UMFPACK_CONTROL];
  std::copy_n(thread_umf_control(), UMFPACK_CONTROL, control);
  if (tolerance >= 0.0) {
    // KLU's one tolerance is a preference for the diagonal, which UMFPACK's
    // symmetric strategy governs by the second.
    control[UMFPACK_PIVOT_TOLERANCE] = tolerance;
    control[UMFPACK_SYM_PIVOT_TOLERANCE] = tolerance;
  }
  std::vector<T>& scratch = umf_workspace().scratch<T>().values;
  const T* csc_values = scatter_finite_values(pattern.csc, values, nnz, scratch);
  if (csc_values == nullptr) {
    return Status::Internal(message(kBackend, "matrix has a NaN or infinite value"));
  }

  // The holder owns the factor from the start, so a failure that still
  // produced one (a warning) frees it too.
  auto numeric = std::make_shared<Numeric>();
  double info[UMFPACK_INFO];
  const int status = numeric_with(pattern.csc, csc_values, pattern.symbolic.get(),
                                  &numeric->factor, control, info);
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
int get_lunz(double, int* lnz, int* unz, int* n_row, int* n_col, int* nz_udiag, void* numeric) {
  return umfpack_di_get_lunz(lnz, unz, n_row, n_col, nz_udiag, numeric);
}
int get_lunz(Complex, int* lnz, int* unz, int* n_row, int* n_col, int* nz_udiag, void* numeric) {
  return umfpack_zi_get_lunz(lnz, unz, n_row, n_col, nz_udiag, numeric);
}
int get_pivots(int32_t* P, int32_t* Q, double* D, int* do_recip, double* Rs, void* numeric) {
  return umfpack_di_get_numeric(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, P, Q, D,
                                do_recip, Rs, numeric);
}
int get_pivots(int32_t* P, int32_t* Q, Complex* D, int* do_recip, double* Rs, void* numeric) {
  return umfpack_zi_get_numeric(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, P, Q, reinterpret_cast<double*>(D),
                                nullptr, do_recip, Rs, numeric);
}
int get_determinant(double* mantissa, double* exponent, void* numeric) {
  return umfpack_di_get_determinant(mantissa, exponent, numeric, nullptr);
}
int get_determinant(Complex* mantissa, double* exponent, void* numeric) {
  return umfpack_zi_get_determinant(reinterpret_cast<double*>(mantissa), nullptr, exponent,
                                    numeric, nullptr);
}

double magnitude(double v) { return std::fabs(v); }
double magnitude(const Complex& v) { return std::abs(v); }

// The sign of a nonzero value: -1 or +1, or its phase.
double sign_of(double v) { return v < 0.0 ? -1.0 : 1.0; }
Complex sign_of(const Complex& v) { return v / std::abs(v); }

// The product of the pivots' signs (phases, each renormalised so that
// rounding cannot drift the product's modulus).
double pivot_sign(const std::vector<double>& pivots) {
  bool negative = false;
  for (double v : pivots) negative ^= v < 0.0;
  return negative ? -1.0 : 1.0;
}
Complex pivot_sign(const std::vector<Complex>& pivots) {
  Complex phase(1.0, 0.0);
  for (const Complex& v : pivots) {
    phase *= v / std::abs(v);
    phase /= std::abs(phase);
  }
  return phase;
}

template <typename T>
std::optional<double> log_abs_det_without_umfpack(void* numeric, T* sign) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  int lnz = 0, unz = 0, n_row = 0, n_col = 0, nz_udiag = 0;
  if (get_lunz(T(), &lnz, &unz, &n_row, &n_col, &nz_udiag, numeric) != UMFPACK_OK ||
      n_row != n_col) {
    return kNaN;
  }
  const size_t n = static_cast<size_t>(n_row);
  std::vector<T> pivots(n);
  std::vector<double> scales(n);
  std::vector<int32_t> row_perm(sign ? n : 0), col_perm(sign ? n : 0);
  int do_recip = 0;
  if (get_pivots(sign ? row_perm.data() : nullptr, sign ? col_perm.data() : nullptr,
                 pivots.data(), &do_recip, scales.data(), numeric) != UMFPACK_OK) {
    return kNaN;
  }
  bool extreme = false;
  double sum = 0.0;
  auto add = [&](double a, double direction) {
    if (a == 0.0 || !std::isfinite(a)) return false;
    extreme = extreme || a < 1e-300 || a > 1e300;
    sum += direction * std::log(a);
    return true;
  };
  for (const T& v : pivots) {
    if (!add(magnitude(v), 1.0)) return kNaN;
  }
  // Rows were divided by their scale factor, or multiplied when do_recip.
  for (double v : scales) {
    if (!add(std::fabs(v), do_recip ? -1.0 : 1.0)) return kNaN;
  }
  if (!extreme) return std::nullopt;
  if (sign) {
    *sign = pivot_sign(pivots) * (permutation_sign(row_perm.data(), n_row) *
                                  permutation_sign(col_perm.data(), n_col));
  }
  return sum;
}

// log |det A|, and det A's sign into `sign` when it is not null (written only
// when the log is finite).
template <typename T>
double log_abs_det(void* numeric, T* sign) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kLn10 = 2.302585092994046;
  if (const std::optional<double> direct = log_abs_det_without_umfpack(numeric, sign)) {
    return *direct;
  }
  T mantissa = 0.0;
  double exponent = 0.0;
  const int status = get_determinant(&mantissa, &exponent, numeric);
  // Under- and overflow warnings concern mantissa * 10^exponent as a double,
  // which is never formed here.
  if (status != UMFPACK_OK && status != UMFPACK_WARNING_determinant_underflow &&
      status != UMFPACK_WARNING_determinant_overflow) {
    return kNaN;
  }
  const double size = magnitude(mantissa);
  if (size == 0.0 || !is_finite_value(mantissa) || !std::isfinite(exponent)) return kNaN;
  if (sign) *sign = sign_of(mantissa);
  return std::log(size) + exponent * kLn10;
}

Status singular() { return Status::Internal(message(Backend::kUmf, "matrix is singular")); }

}  // namespace

template <typename T>
double umf_log_abs_det(void* numeric) {
  return log_abs_det<T>(numeric, nullptr);
}

template <typename T>
Status umf_logdet(const UmfNumericOf<T>& numeric, double& out) {
  const double d = umf_log_abs_det<T>(numeric.factor);
  if (!std::isfinite(d)) return singular();
  out = d;
  return Status::Ok();
}

template <typename T>
Status umf_slogdet(const UmfNumericOf<T>& numeric, T& sign, double& log_abs) {
  T s = 0.0;
  const double d = log_abs_det(numeric.factor, &s);
  if (!std::isfinite(d)) return singular();
  sign = s;
  log_abs = d;
  return Status::Ok();
}

template struct UmfNumericOf<double>;
template struct UmfNumericOf<Complex>;
template struct UmfOf<double>;
template struct UmfOf<Complex>;
template double umf_log_abs_det<double>(void*);
template double umf_log_abs_det<Complex>(void*);
template Status umf_logdet(const UmfNumericOf<double>&, double&);
template Status umf_logdet(const UmfNumericOf<Complex>&, double&);
template Status umf_slogdet(const UmfNumericOf<double>&, double&, double&);
template Status umf_slogdet(const UmfNumericOf<Complex>&, Complex&, double&);

}  // namespace corvane
