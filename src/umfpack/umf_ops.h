#pragma once

// UMFPACK's operations for the shared handler bodies (ffi/backend_handlers.h);
// the catalogue binds each UMFPACK handler to one of those bodies with these.

#include <string>

#include "ffi/handler_support.h"
#include "umfpack/umf_numeric.h"
#include "umfpack/umf_pattern.h"
#include "umfpack/umf_solve.h"
#include "umfpack/umf_tokens.h"

namespace corvane {

struct UmfOps {
  static constexpr Backend kBackend = Backend::kUmf;
  using PatternPtr = UmfPatternPtr;
  using NumericPtr = UmfNumericPtr;
  using Held = UmfHeldFactor;

  static ffi::Error pattern(const int32_t* rows, const int32_t* cols, const double* values,
                            int64_t nnz, int64_t n, PatternPtr& pattern) {
    std::string error;
    pattern = get_umf_pattern(rows, cols, values, nnz, n, error);
    return pattern ? ffi::Error::Success() : invalid_argument(error);
  }
  static ffi::Error numeric(const PatternPtr& pattern, const double* values, int64_t nnz,
                            NumericPtr& numeric) {
    std::string error;
    numeric = get_umf_numeric(pattern, values, nnz, error);
    return numeric ? ffi::Error::Success() : internal_error(error);
  }
  // Every value of `trans` is meaningful: nonzero selects A'.
  static ffi::Error check_op(int64_t) { return ffi::Error::Success(); }
  static ffi::Error solve(const PatternPtr&, const NumericPtr& numeric, int64_t trans,
                          const double* b, int64_t n, int64_t nrhs, double* x) {
    return umf_solve_one(*numeric, trans != 0, b, n, nrhs, x);
  }
  static ffi::Error logdet(const PatternPtr&, const NumericPtr& numeric, double& out) {
    return umf_logdet(*numeric, out);
  }
  static ffi::Error slogdet(const PatternPtr&, const NumericPtr& numeric, double& sign,
                            double& log_abs) {
    return umf_slogdet(*numeric, sign, log_abs);
  }
  static TokenStore<Held>& store() { return umf_token_store(); }
  // UMFPACK takes the dimension from the factor and is never told b's, while
  // the workspace is sized from b: a mismatch would read and write past it.
  static ffi::Error check_kept_dimension(const Held& held, int64_t n) {
    const int64_t dim = held.pattern->n();
    return n == dim ? ffi::Error::Success() : kept_dimension_mismatch(kBackend, n, dim);
  }
};

}  // namespace corvane
