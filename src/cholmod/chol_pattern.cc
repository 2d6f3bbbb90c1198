#include <vector>

#include "cholmod/chol_backend.h"

namespace corvane {

// cholmod_analyze on the calling thread's context.
template <typename T>
Status CholOf<T>::analyze(Pattern<CholOf>& pattern) {
  cholmod_common* common = thread_chol_common();
  // Analysis reads only the structure; the values are zeros, real ones for
  // either value type (cholmod_factorize gives the factor A's xtype).
  std::vector<double> zeros(pattern.csc.row_idx.size(), 0.0);
  cholmod_sparse view = chol_matrix_view(pattern, zeros.data());
  common->status = CHOLMOD_OK;
  pattern.symbolic.reset(cholmod_analyze(&view, common));
  if (!pattern.symbolic || common->status < 0) {
    return Status::InvalidArgument(library_failure(kBackend, "cholmod_analyze", common->status));
  }
  return Status::Ok();
}

template Status CholOf<double>::analyze(Pattern<CholOf<double>>&);
template Status CholOf<Complex>::analyze(Pattern<CholOf<Complex>>&);

}  // namespace corvane
