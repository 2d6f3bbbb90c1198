// The KLU handlers: the shared handler bodies (ffi/backend_handlers.h) bound
// to KLU's operations.

#include "klu/klu_handlers.h"

#include <limits>

#include "ffi/backend_handlers.h"
#include "klu/klu_numeric.h"
#include "klu/klu_solve.h"
#include "klu/klu_tokens.h"

namespace corvane {

// Allocated once and never deleted, so no static destructor can tear the store down while a
// handler or another static object still uses it at process exit.
TokenStore<KluHeldFactor>& klu_token_store() {
  static auto* store = new TokenStore<KluHeldFactor>(Backend::kKlu);
  return *store;
}

namespace {

// The compile-time policy the shared handler templates are instantiated with. It has no state:
// patterns, factors and tokens travel through its arguments and the store.
struct KluOps {
  static constexpr Backend kBackend = Backend::kKlu;
  using PatternPtr = KluPatternPtr;
  using NumericPtr = KluNumericHolderPtr;
  using Held = KluHeldFactor;

  // The values parameter is unnamed because a pattern depends on the indices alone. A null pattern
  // means failure, reported as the caller's invalid argument with the text left in error.
  static ffi::Error pattern(const int32_t* rows, const int32_t* cols, const double*, int64_t nnz,
                            int64_t n, PatternPtr& pattern) {
    std::string error;
    pattern = get_klu_pattern(rows, cols, nnz, n, error);
    return pattern ? ffi::Error::Success() : invalid_argument(error);
  }
  // Unlike a failed pattern, a failed factorization is reported as an internal error.
  static ffi::Error numeric(const PatternPtr& pattern, const double* values, int64_t nnz,
                            NumericPtr& numeric) {
    std::string error;
    numeric = get_klu_numeric(pattern, values, nnz, error);
    return numeric ? ffi::Error::Success() : internal_error(error);
  }
  // Accepts every value, since solve reduces trans to zero or nonzero: 2 solves the same
  // transposed system as 1.
  static ffi::Error check_op(int64_t) { return ffi::Error::Success(); }
  static ffi::Error solve(const PatternPtr& pattern, const NumericPtr& numeric, int64_t trans,
                          const double* b, int64_t n, int64_t nrhs, double* x) {
    return klu_solve_one(*pattern, *numeric, trans != 0, b, n, nrhs, x);
  }
  static ffi::Error logdet(const PatternPtr& pattern, const NumericPtr& numeric, double& out) {
    const klu_numeric& factor = *numeric->factor;
    const double d = klu_log_abs_det(static_cast<const double*>(factor.Udiag), factor.Rs,
                                     pattern->n());
    // Written as a negated comparison so that NaN is caught too: NaN <= max is false, just as
    // infinity <= max is. klu_log_abs_det gives NaN for a zero pivot, so that case ends here and
    // out is left unwritten.
    if (!(std::fabs(d) <= std::numeric_limits<double>::max())) {
      return internal_error(message(kBackend, "matrix is singular"));
    }
    out = d;
    return ffi::Error::Success();
  }
  static TokenStore<Held>& store() { return klu_token_store(); }
  // KLU would solve only the leading rows of a taller block and pass the rest
  // through as if solved; a shorter one it refuses itself.
  static ffi::Error check_kept_dimension(const Held& held, int64_t n) {
    // With a kept dimension of 5, a b of 7 rows is refused here, while one of 3 rows passes and is
    // left to KLU.
    if (n <= held.pattern->n()) return ffi::Error::Success();
    return invalid_argument(message(kBackend, "b has " + std::to_string(n) +
                                                  " rows but the kept factor has dimension " +
                                                  std::to_string(held.pattern->n())));
  }
};

}  // namespace

ffi::Error lu_solve_f64_impl(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64 b, sig::F64Out x,
                             int64_t trans) {
  return solve_handler<KluOps>(Ai, Aj, Ax, b, x, trans);
}

ffi::Error lu_solve_batched_f64_impl(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64 b,
                                     sig::F64Out x, int64_t trans) {
  return solve_batched_handler<KluOps>(Ai, Aj, Ax, b, x, trans);
}

// There is no b to take the dimension from, so n is passed explicitly.
ffi::Error lu_factor_f64_impl(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::S64Out token,
                              int64_t n) {
  return factor_handler<KluOps>(Ai, Aj, Ax, token, n);
}

ffi::Error lu_solve_factor_f64_impl(sig::S64 token, sig::F64 b, sig::F64Out x, int64_t trans) {
  return solve_factor_handler<KluOps>(token, b, x, trans);
}

ffi::Error lu_solve_factor_batched_f64_impl(sig::S64 token, sig::F64 b, sig::F64Out x,
                                            int64_t trans) {
  return solve_factor_batched_handler<KluOps>(token, b, x, trans);
}

ffi::Error lu_logdet_f64_impl(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64Out out,
                              int64_t n) {
  return logdet_handler<KluOps>(Ai, Aj, Ax, out, n);
}

ffi::Error lu_logdet_batched_f64_impl(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64Out out,
                                      int64_t n) {
  return logdet_batched_handler<KluOps>(Ai, Aj, Ax, out, n);
}

// Needs neither triplets nor n: KluOps::logdet reads the dimension from the pattern it is given.
ffi::Error lu_logdet_factor_f64_impl(sig::S64 token, sig::F64Out out) {
  return logdet_factor_handler<KluOps>(token, out);
}

ffi::Error lu_logdet_factor_batched_f64_impl(sig::S64 token, sig::F64Out out) {
  return logdet_factor_batched_handler<KluOps>(token, out);
}

}  // namespace corvane
