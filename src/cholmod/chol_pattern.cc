#include <vector>

#include "cholmod/chol_backend.h"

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

// cholmod_analyze on the calling thread's context.
Status Chol::analyze(CholPattern& pattern) {
  cholmod_common* common = thread_chol_common();
  // Analysis reads only the structure; the values are zeros.
  std::vector<double> zeros(pattern.csc.row_idx.size(), 0.0);
  cholmod_sparse view = chol_matrix_view(pattern, zeros.data());
  common->status = CHOLMOD_OK;
  pattern.symbolic.reset(cholmod_analyze(&view, common));
  if (!pattern.symbolic || common->status < 0) {
    return Status::InvalidArgument(library_failure(kBackend, "cholmod_analyze", common->status));
  }
  return Status::Ok();
}

}  // namespace corvane
