#include "cholmod/chol_handlers.h"

#include "cholmod/chol_numeric.h"
#include "cholmod/chol_pattern.h"
#include "ffi/handler_support.h"

namespace corvane {

ffi::Error logdet_f64_impl(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64Out out, int64_t n) {
  CORVANE_RETURN_IF_ERROR(check_same_length(Backend::kChol, Ai, Aj, Ax));
  CORVANE_RETURN_IF_ERROR(check_result_holds(Backend::kChol, "out", out, 1));
  const int64_t nnz = count(Ai);

  std::string error;
  CholPatternPtr pattern = get_chol_pattern(Ai.typed_data(), Aj.typed_data(), nnz, n, error);
  if (!pattern) return invalid_argument(error);
  CholNumericPtr numeric = get_chol_numeric(pattern, Ax.typed_data(), nnz, error);
  if (!numeric) return internal_error(error);

  out->typed_data()[0] = numeric->logdet;
  return ffi::Error::Success();
}

}  // namespace corvane
