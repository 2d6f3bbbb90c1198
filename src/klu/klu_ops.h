#pragma once

// KLU's operations for the shared handler bodies (ffi/backend_handlers.h); the
// catalogue binds each KLU handler to one of those bodies with these.

#include <cmath>
#include <limits>
#include <string>

#include "ffi/handler_support.h"
#include "klu/klu_numeric.h"
#include "klu/klu_pattern.h"
#include "klu/klu_solve.h"
#include "klu/klu_tokens.h"

namespace corvane {

struct KluOps {
  static constexpr Backend kBackend = Backend::kKlu;
  using PatternPtr = KluPatternPtr;
  using NumericPtr = KluNumericHolderPtr;
  using Held = KluHeldFactor;

  static ffi::Error pattern(const int32_t* rows, const int32_t* cols, const double*, int64_t nnz,
                            int64_t n, PatternPtr& pattern) {
    std::string error;
    pattern = get_klu_pattern(rows, cols, nnz, n, error);
    return pattern ? ffi::Error::Success() : invalid_argument(error);
  }
  static ffi::Error numeric(const PatternPtr& pattern, const double* values, int64_t nnz,
                            NumericPtr& numeric) {
    std::string error;
    numeric = get_klu_numeric(pattern, values, nnz, error);
    return numeric ? ffi::Error::Success() : internal_error(error);
  }
  static ffi::Error check_op(int64_t) { return ffi::Error::Success(); }
  static ffi::Error solve(const PatternPtr& pattern, const NumericPtr& numeric, int64_t trans,
                          const double* b, int64_t n, int64_t nrhs, double* x) {
    return klu_solve_one(*pattern, *numeric, trans != 0, b, n, nrhs, x);
  }
  static ffi::Error logdet(const PatternPtr& pattern, const NumericPtr& numeric, double& out) {
    const klu_numeric& factor = *numeric->factor;
    const double d = klu_log_abs_det(static_cast<const double*>(factor.Udiag), factor.Rs,
                                     pattern->n());
    if (!(std::fabs(d) <= std::numeric_limits<double>::max())) {
      return internal_error(message(kBackend, "matrix is singular"));
    }
    out = d;
    return ffi::Error::Success();
  }
  static ffi::Error slogdet(const PatternPtr& pattern, const NumericPtr& numeric, double& sign,
                            double& log_abs) {
    CORVANE_RETURN_IF_ERROR(logdet(pattern, numeric, log_abs));
    sign = klu_det_sign(*pattern->symbolic, *numeric->factor);
    return ffi::Error::Success();
  }
  static TokenStore<Held>& store() { return klu_token_store(); }
  // KLU would solve only the leading rows of a taller block and pass the rest
  // through as if solved; a shorter one it refuses itself.
  static ffi::Error check_kept_dimension(const Held& held, int64_t n) {
    const int64_t dim = held.pattern->n();
    return n <= dim ? ffi::Error::Success() : kept_dimension_mismatch(kBackend, n, dim);
  }
};

}  // namespace corvane
