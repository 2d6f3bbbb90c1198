/*
 * Turns a KLU pattern and one set of values into a numeric factor, then answers determinant and
 * conditioning queries from it. factorize borrows the calling thread's workspace for the KLU
 * context and scratch, while the Numeric it publishes owns the factor and its own copy of the
 * values. slogdet builds on logdet, which must accept the pivots before the sign is taken.
 */
#include <cmath>
#include <limits>
#include <vector>

#include "klu/klu_backend.h"
#include "klu/klu_context.h"
#include "sparse/permutation.h"

namespace corvane {
namespace {

// klu_factor, or klu_z_factor on interleaved complex values (KLU reads the
// array only; its prototype lacks the const).
klu_numeric* factor_with(const KluPattern& pattern, const double* values, klu_common* common) {
  return klu_factor(const_cast<int32_t*>(pattern.csc.col_ptr.data()),
                    const_cast<int32_t*>(pattern.csc.row_idx.data()),
                    const_cast<double*>(values), pattern.symbolic.get(), common);
}
klu_numeric* factor_with(const Pattern<KluComplex>& pattern, const Complex* values,
                         klu_common* common) {
  return klu_z_factor(const_cast<int32_t*>(pattern.csc.col_ptr.data()),
                      const_cast<int32_t*>(pattern.csc.row_idx.data()),
                      reinterpret_cast<double*>(const_cast<Complex*>(values)),
                      pattern.symbolic.get(), common);
}

// The modulus for either value type, so that klu_log_abs_det needs no branch on T.
double magnitude(double v) { return std::fabs(v); }
double magnitude(const Complex& v) { return std::abs(v); }

}  // namespace

template <typename T>
void KluFactorDeleter<T>::operator()(klu_numeric* factor) const {
  // A local default context keeps the release independent of the thread that made the factor.
  klu_common common;
  klu_defaults(&common);
  if constexpr (kIsComplex<T>) {
    klu_z_free_numeric(&factor, &common);
  } else {
    klu_free_numeric(&factor, &common);
  }
}

template <typename T>
Status KluOf<T>::factorize(const Pattern<KluOf>& pattern, const T* values, int64_t nnz,
                           double tolerance, Storage, NumericPtr<KluOf>& out) {
  KluWorkspace& workspace = klu_workspace();
  klu_common* common = &workspace.common;
  // The context is reused between calls, so tol is set on every one. A negative tolerance picks
  // the workspace default; 0.0 and above pass through unchanged.
  common->tol = tolerance < 0.0 ? workspace.default_tol : tolerance;
  const T* csc_values =
      scatter_finite_values(pattern.csc, values, nnz, workspace.scratch<T>().values);
  if (csc_values == nullptr) {
    return Status::Internal(message(kBackend, "matrix has a NaN or infinite value"));
  }

  common->status = KLU_OK;
  KluFactorPtr<T> factor(factor_with(pattern, csc_values, common));
  // The status is tested as well as the pointer because KLU can return a factor together with its
  // KLU_SINGULAR warning.
  if (!factor || common->status != KLU_OK) {
    return Status::Internal(message(kBackend, "klu_factor failed (status " +
                                                  std::to_string(common->status) +
                                                  "; matrix may be singular)"));
  }
  auto numeric = std::make_shared<Numeric>();
  numeric->factor = std::move(factor);
  // solve refines its answers against the matrix itself, so the values have to stay with the
  // factor.
  numeric->values.assign(csc_values, csc_values + pattern.csc.nnz_stored);
  // Assigned last, so a failed call leaves out untouched.
  out = std::move(numeric);
  return Status::Ok();
}

template <typename T>
Status KluOf<T>::logdet(const Pattern<KluOf>& pattern, const Numeric& numeric, double& out) {
  const klu_numeric& factor = *numeric.factor;
  const double d = klu_log_abs_det(static_cast<const T*>(factor.Udiag), factor.Rs, pattern.n());
  // Written as a negated <= so that NaN, which compares false, is rejected along with both
  // infinities; a plain > test would let it through.
  if (!(std::fabs(d) <= std::numeric_limits<double>::max())) {
    return Status::Internal(message(kBackend, "matrix is singular"));
  }
  out = d;
  return Status::Ok();
}

template <typename T>
Status KluOf<T>::slogdet(const Pattern<KluOf>& pattern, const Numeric& numeric, T& sign,
                         double& log_abs) {
  // This must come first: klu_det_sign divides complex pivots by their modulus, and a zero pivot
  // would make the phase NaN.
  CORVANE_RETURN_IF_ERROR(logdet(pattern, numeric, log_abs));
  sign = klu_det_sign<T>(*pattern.symbolic, *numeric.factor);
  return Status::Ok();
}

template <typename T>
Status KluOf<T>::rcond(const Pattern<KluOf>& pattern, const Numeric& numeric, double& out) {
  klu_common* common = thread_klu_common();
  common->status = KLU_OK;
  // KLU's cheap estimate, the smallest pivot modulus over the largest: pivots 4, 2 and 8 give
  // 0.25. A zero pivot yields 0 with a true return, so only ok is tested.
  const int ok = kIsComplex<T> ? klu_z_rcond(pattern.symbolic.get(), numeric.factor.get(), common)
                               : klu_rcond(pattern.symbolic.get(), numeric.factor.get(), common);
  if (!ok) return Status::Internal(library_failure(kBackend, "klu_rcond", common->status));
  out = common->rcond;
  return Status::Ok();
}

template <typename T>
double klu_log_abs_det(const T* Udiag, const double* Rs, int64_t n) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Logs are summed because the plain product could overflow or underflow. Pivots 2 and -3 with
  // scales 4 and 0.5 give log 12, about 2.485. The scales are added because KLU factors the matrix
  // after dividing its rows by them.
  double sum = 0.0;
  if (Udiag != nullptr) {
    for (int64_t i = 0; i < n; ++i) {
      const double v = magnitude(Udiag[i]);
      if (v == 0.0 || !std::isfinite(v)) return nan;
      sum += std::log(v);
    }
  }
  if (Rs != nullptr) {
    for (int64_t i = 0; i < n; ++i) {
      const double v = Rs[i];
      if (v == 0.0 || !std::isfinite(v)) return nan;
      sum += std::log(std::fabs(v));
    }
  }
  return sum;
}

template <typename T>
T klu_det_sign(const klu_symbolic& symbolic, const klu_numeric& numeric) {
  const int64_t n = symbolic.n;
  const T* udiag = static_cast<const T*>(numeric.Udiag);
  // Each permutation contributes +1 or -1, so two odd ones cancel.
  const double parity = permutation_sign(numeric.Pnum, n) * permutation_sign(symbolic.Q, n);
  if constexpr (kIsComplex<T>) {
    // The product of the pivots' phases, each of modulus one, renormalised as
    // it goes so that rounding cannot drift its modulus.
    Complex phase(1.0, 0.0);
    for (int64_t i = 0; i < n; ++i) {
      phase *= udiag[i] / std::abs(udiag[i]);
      phase /= std::abs(phase);
    }
    return parity * phase;
  } else {
    bool negative = false;
    // Each negative pivot flips the flag: 2, -3, -1 leave it false, true, false, so the pivots'
    // product is positive.
    for (int64_t i = 0; i < n; ++i) negative ^= udiag[i] < 0.0;
    return (negative ? -1.0 : 1.0) * parity;
  }
}

// The template bodies live in this source file, so other sources can link only against the types
// instantiated here.
template struct KluFactorDeleter<double>;
template struct KluFactorDeleter<Complex>;
template struct KluOf<double>;
template struct KluOf<Complex>;
template double klu_log_abs_det(const double*, const double*, int64_t);
template double klu_log_abs_det(const Complex*, const double*, int64_t);
template double klu_det_sign(const klu_symbolic&, const klu_numeric&);
template Complex klu_det_sign(const klu_symbolic&, const klu_numeric&);

}  // namespace corvane
