// The UMFPACK handlers: the shared bodies of ffi/backend_handlers.h bound to
// UMFPACK's operations.

#include "umfpack/umf_handlers.h"

#include <string>

#include "ffi/backend_handlers.h"
#include "umfpack/umf_numeric.h"
#include "umfpack/umf_pattern.h"
#include "umfpack/umf_solve.h"
#include "umfpack/umf_tokens.h"

namespace corvane {
namespace {

// The operations the shared handler templates are instantiated with. It holds no state: pattern()
// yields the handle numeric() needs, and numeric() the one solve() and logdet() read, so they only
// work in that order.
struct UmfOps {
  static constexpr Backend kBackend = Backend::kUmf;
  using PatternPtr = UmfPatternPtr;
  using NumericPtr = UmfNumericPtr;
  using Held = UmfHeldFactor;

  // A null result signals failure, with the reason in `error`. It is reported as an invalid
  // argument, whereas a failure in numeric() below counts as an internal error.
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
  // Dereferences `numeric` unchecked, so numeric() must have succeeded first. `trans` collapses to
  // a bool: 1, 2 and -1 all solve with A', only 0 with A.
  static ffi::Error solve(const PatternPtr&, const NumericPtr& numeric, int64_t trans,
                          const double* b, int64_t n, int64_t nrhs, double* x) {
    return umf_solve_one(*numeric, trans != 0, b, n, nrhs, x);
  }
  static ffi::Error logdet(const PatternPtr&, const NumericPtr& numeric, double& out) {
    return umf_logdet(*numeric, out);
  }
  // By reference, since a TokenStore holds a mutex and cannot be copied, and a token resolves only
  // in the store that issued it.
  static TokenStore<Held>& store() { return umf_token_store(); }
  // UMFPACK takes the dimension from the factor and is never told b's, while
  // the workspace is sized from b: a mismatch would read and write past it.
  static ffi::Error check_kept_dimension(const Held& held, int64_t n) {
    // Too few rows are refused as well as too many: with a factor of dimension 4, b may have
    // neither 3 nor 5.
    const int64_t dim = held.pattern->n();
    if (n == dim) return ffi::Error::Success();
    return invalid_argument(message(kBackend, "b has " + std::to_string(n) +
                                                  " rows but the kept factor has dimension " +
                                                  std::to_string(dim)));
  }
};

}  // namespace

ffi::Error umf_solve_f64_impl(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64 b, sig::F64Out x,
                              int64_t trans) {
  return solve_handler<UmfOps>(Ai, Aj, Ax, b, x, trans);
}

ffi::Error umf_solve_batched_f64_impl(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64 b,
                                      sig::F64Out x, int64_t trans) {
  return solve_batched_handler<UmfOps>(Ai, Aj, Ax, b, x, trans);
}

// `n` is passed explicitly because there is no b to take it from, and the indices cannot settle
// it: a largest index of 3 fits n = 4 but also a larger matrix with empty trailing rows.
ffi::Error umf_factor_f64_impl(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::S64Out token,
                               int64_t n) {
  return factor_handler<UmfOps>(Ai, Aj, Ax, token, n);
}

// Takes no matrix, so the factor must still be in UmfOps::store(); once newer tokens have pushed
// it out, its id no longer resolves.
ffi::Error umf_solve_factor_f64_impl(sig::S64 token, sig::F64 b, sig::F64Out x, int64_t trans) {
  return solve_factor_handler<UmfOps>(token, b, x, trans);
}

ffi::Error umf_solve_factor_batched_f64_impl(sig::S64 token, sig::F64 b, sig::F64Out x,
                                             int64_t trans) {
  return solve_factor_batched_handler<UmfOps>(token, b, x, trans);
}

// There is no `trans` here because A and A' have the same determinant.
ffi::Error umf_logdet_f64_impl(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64Out out,
                               int64_t n) {
  return logdet_handler<UmfOps>(Ai, Aj, Ax, out, n);
}

ffi::Error umf_logdet_batched_f64_impl(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64Out out,
                                       int64_t n) {
  return logdet_batched_handler<UmfOps>(Ai, Aj, Ax, out, n);
}

// Needs neither `n` nor a right-hand side: the dimension comes with the kept factor.
ffi::Error umf_logdet_factor_f64_impl(sig::S64 token, sig::F64Out out) {
  return logdet_factor_handler<UmfOps>(token, out);
}

ffi::Error umf_logdet_factor_batched_f64_impl(sig::S64 token, sig::F64Out out) {
  return logdet_factor_batched_handler<UmfOps>(token, out);
}

}  // namespace corvane
