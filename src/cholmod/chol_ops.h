#pragma once

// CHOLMOD's operations for the shared handler bodies (ffi/backend_handlers.h);
// the catalogue binds the CHOLMOD solve, log-determinant and token handlers to
// those bodies with these.

#include <string>

#include "cholmod/chol_lookup.h"
#include "cholmod/chol_solve.h"
#include "cholmod/chol_tokens.h"
#include "ffi/handler_support.h"

namespace corvane {

struct CholOps {
  static constexpr Backend kBackend = Backend::kChol;
  using PatternPtr = CholPatternPtr;
  using NumericPtr = CholNumericPtr;
  using Held = CholHeldFactor;

  static ffi::Error pattern(const int32_t* rows, const int32_t* cols, const double*, int64_t nnz,
                            int64_t n, PatternPtr& pattern) {
    std::string error;
    pattern = get_chol_pattern(rows, cols, nnz, n, error);
    return pattern ? ffi::Error::Success() : invalid_argument(error);
  }
  static ffi::Error numeric(const PatternPtr& pattern, const double* values, int64_t nnz,
                            NumericPtr& numeric) {
    return chol_numeric_for(pattern, values, nnz, numeric);
  }
  static ffi::Error check_op(int64_t mode) { return check_solve_mode(mode); }
  static ffi::Error solve(const PatternPtr&, const NumericPtr& numeric, int64_t mode,
                          const double* b, int64_t n, int64_t nrhs, double* x) {
    return chol_solve_one(numeric->factor.get(), static_cast<int>(mode), b, n, nrhs, x);
  }
  // Computed and checked when the factor was made.
  static ffi::Error logdet(const PatternPtr&, const NumericPtr& numeric, double& out) {
    out = numeric->logdet;
    return ffi::Error::Success();
  }
  static TokenStore<Held>& store() { return chol_token_store(); }
  // CHOLMOD itself refuses a block whose rows differ from the factor's.
  static ffi::Error check_kept_dimension(const Held&, int64_t) { return ffi::Error::Success(); }
};

}  // namespace corvane
