#pragma once

// The pattern and numeric steps every CHOLMOD handler begins with, turned
// into handler errors: a pattern failure is the caller's input
// (INVALID_ARGUMENT), a factorization failure is the library's (INTERNAL).

#include <string>

#include "cholmod/chol_numeric.h"
#include "cholmod/chol_pattern.h"
#include "ffi/handler_support.h"
#include "ffi/signatures.h"

namespace corvane {

inline ffi::Error chol_pattern_for(sig::S32& Ai, sig::S32& Aj, int64_t n,
                                   CholPatternPtr& pattern) {
  std::string error;
  pattern = get_chol_pattern(Ai.typed_data(), Aj.typed_data(), count(Ai), n, error);
  return pattern ? ffi::Error::Success() : invalid_argument(error);
}

inline ffi::Error chol_numeric_for(const CholPatternPtr& pattern, const double* values,
                                   int64_t nnz, CholNumericPtr& numeric) {
  std::string error;
  numeric = get_chol_numeric(pattern, values, nnz, error);
  return numeric ? ffi::Error::Success() : internal_error(error);
}

}  // namespace corvane
