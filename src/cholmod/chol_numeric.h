#pragma once

#include <cholmod.h>

#include <memory>
#include <mutex>
#include <string>

#include "cholmod/chol_context.h"
#include "cholmod/chol_pattern.h"
#include "xla/ffi/api/ffi.h"

namespace corvane {

// One numeric Cholesky factor and its log-determinant. The factor is never
// modified after publication; forms other than the one CHOLMOD made are copies.
struct CholNumeric {
  CholFactorPtr factor;
  double logdet = 0.0;
  std::mutex ldl_mutex;       // guards ldl_factor
  CholFactorPtr ldl_factor;   // simplicial LDL' copy, made on first need
};

using CholNumericPtr = std::shared_ptr<CholNumeric>;

// Scatters `values` through the pattern's slot map and factorizes on the
// calling thread's context. Returns empty with `error` set on failure (the
// matrix is not positive definite, CHOLMOD failed, or the log-determinant is
// not finite).
CholNumericPtr get_chol_numeric(const CholPatternPtr& pattern, const double* values, int64_t nnz,
                                std::string& error);

// log det A from a factor of any kind (supernodal, simplicial LL' or LDL').
double chol_logdet(const cholmod_factor& factor);

// Makes numeric.ldl_factor (once, under its mutex) for the users that need
// a simplicial LDL' form.
xla::ffi::Error ensure_ldl_factor(CholNumeric& numeric);

}  // namespace corvane
