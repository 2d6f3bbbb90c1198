#include "klu/klu_pattern.h"

namespace corvane {

void KluSymbolicDeleter::operator()(klu_symbolic* symbolic) const {
  klu_common common;
  klu_defaults(&common);
  klu_free_symbolic(&symbolic, &common);
}

KluPatternPtr build_klu_pattern(const int32_t* rows, const int32_t* cols, int64_t nnz, int64_t n,
                                std::string& error) {
  auto pattern = std::make_shared<KluPattern>();
  if (!assemble_csc(rows, cols, nnz, n, Backend::kKlu, Triangle::kFull, pattern->csc, error)) {
    return nullptr;
  }
  pattern->key.assign(rows, cols, nnz, n);
  klu_common common;
  klu_defaults(&common);
  pattern->symbolic.reset(klu_analyze(static_cast<int32_t>(n), pattern->csc.col_ptr.data(),
                                      pattern->csc.row_idx.data(), &common));
  if (!pattern->symbolic || common.status != KLU_OK) {
    error = library_failure(Backend::kKlu, "klu_analyze", common.status);
    return nullptr;
  }
  return pattern;
}

PatternCache<KluPattern>& klu_pattern_cache() {
  static auto* cache = new PatternCache<KluPattern>();
  return *cache;
}

KluPatternPtr get_klu_pattern(const int32_t* rows, const int32_t* cols, int64_t nnz, int64_t n,
                              std::string& error) {
  return klu_pattern_cache().get(
      rows, cols, nnz, n,
      [&](std::string& err) { return build_klu_pattern(rows, cols, nnz, n, err); }, error);
}

}  // namespace corvane
