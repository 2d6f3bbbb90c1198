#include "cholmod/chol_pattern.h"

#include "state/thread_workspace.h"

namespace corvane {

cholmod_sparse chol_matrix_view(const CholPattern& pattern, const double* x) {
  cholmod_sparse view{};
  view.nrow = static_cast<size_t>(pattern.n());
  view.ncol = static_cast<size_t>(pattern.n());
  view.nzmax = static_cast<size_t>(pattern.csc.nnz_stored);
  view.p = const_cast<int32_t*>(pattern.csc.col_ptr.data());
  view.i = const_cast<int32_t*>(pattern.csc.row_idx.data());
  view.nz = nullptr;
  view.x = const_cast<double*>(x);  // CHOLMOD only reads a matrix it factorizes
  view.z = nullptr;
  view.stype = 1;
  view.itype = CHOLMOD_INT;
  view.xtype = CHOLMOD_REAL;
  view.dtype = CHOLMOD_DOUBLE;
  view.sorted = 1;
  view.packed = 1;
  return view;
}

CholPatternPtr build_chol_pattern(const int32_t* rows, const int32_t* cols, int64_t nnz,
                                  int64_t n, std::string& error) {
  auto pattern = std::make_shared<CholPattern>();
  if (!assemble_csc(rows, cols, nnz, n, Backend::kChol, Triangle::kUpper, pattern->csc, error)) {
    return nullptr;
  }
  pattern->key.assign(rows, cols, nnz, n);

  cholmod_common* common = thread_chol_common();
  // Analysis reads only the structure; the values are zeros.
  std::vector<double> zeros(pattern->csc.row_idx.size(), 0.0);
  cholmod_sparse view = chol_matrix_view(*pattern, zeros.data());
  common->status = CHOLMOD_OK;
  pattern->symbolic.reset(cholmod_analyze(&view, common));
  if (!pattern->symbolic || common->status < 0) {
    error = library_failure(Backend::kChol, "cholmod_analyze", common->status);
    return nullptr;
  }
  return pattern;
}

PatternCache<CholPattern>& chol_pattern_cache() {
  static auto* cache = new PatternCache<CholPattern>();
  return *cache;
}

CholPatternPtr get_chol_pattern(const int32_t* rows, const int32_t* cols, int64_t nnz, int64_t n,
                                std::string& error) {
  CholWorkspace& ws = thread_workspace().chol;
  const uint64_t generation = cache_generation.load();
  if (ws.last_pattern && ws.last_generation == generation &&
      ws.last_pattern->key.matches(rows, cols, nnz, n)) {
    return ws.last_pattern;
  }
  CholPatternPtr pattern = chol_pattern_cache().get(
      rows, cols, nnz, n,
      [&](std::string& err) { return build_chol_pattern(rows, cols, nnz, n, err); }, error);
  if (pattern) {
    ws.last_pattern = pattern;
    ws.last_generation = generation;
  }
  return pattern;
}

}  // namespace corvane
