#include "umfpack/umf_pattern.h"

#include <umfpack.h>

#include <vector>

#include "state/backend.h"

namespace corvane {

void UmfSymbolicFree::operator()(void* symbolic) const { umfpack_di_free_symbolic(&symbolic); }

UmfPatternPtr build_umf_pattern(const int32_t* rows, const int32_t* cols, const double* values,
                                int64_t nnz, int64_t n, std::string& error) {
  auto pattern = std::make_shared<UmfPattern>();
  if (!assemble_csc(rows, cols, nnz, n, Backend::kUmf, Triangle::kFull, pattern->csc, error)) {
    return nullptr;
  }
  pattern->key.assign(rows, cols, nnz, n);

  // A local control array: this runs under the cache mutex on whichever
  // thread missed, and the analysis needs nothing from that thread.
  double control[UMFPACK_CONTROL];
  umfpack_di_defaults(control);
  control[UMFPACK_PRL] = 0.0;
  control[UMFPACK_IRSTEP] = 0.0;

  std::vector<double> scratch;
  const double* csc_values =
      values != nullptr ? scatter_values(pattern->csc, values, nnz, scratch) : nullptr;

  void* symbolic = nullptr;
  const int dim = static_cast<int>(n);  // assemble_csc bounded n to 32 bits
  const int status = umfpack_di_symbolic(dim, dim, pattern->csc.col_ptr.data(),
                                         pattern->csc.row_idx.data(),
                                         csc_values,
                                         &symbolic, control, nullptr);
  pattern->symbolic.reset(symbolic);
  if (status != UMFPACK_OK || !pattern->symbolic) {
    error = library_failure(Backend::kUmf, "umfpack_di_symbolic", status);
    return nullptr;
  }
  return pattern;
}

PatternCache<UmfPattern>& umf_pattern_cache() {
  static auto* cache = new PatternCache<UmfPattern>();
  return *cache;
}

UmfPatternPtr get_umf_pattern(const int32_t* rows, const int32_t* cols, const double* values,
                              int64_t nnz, int64_t n, std::string& error) {
  return umf_pattern_cache().get(
      rows, cols, nnz, n,
      [&](std::string& err) { return build_umf_pattern(rows, cols, values, nnz, n, err); },
      error);
}

}  // namespace corvane
