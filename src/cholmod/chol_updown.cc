#include "cholmod/chol_updown.h"

#include <cmath>
#include <limits>
#include <vector>

#include "cholmod/chol_solve.h"

namespace corvane {
namespace {

constexpr Backend kChol = Backend::kChol;

// Sole owner of a sparse matrix made on the thread's context.
struct SparseOnContext {
  cholmod_sparse* matrix;
  cholmod_common* common;
  ~SparseOnContext() {
    if (matrix != nullptr) cholmod_free_sparse(&matrix, common);
  }
};

}  // namespace

Status chol_updown_solve(CholNumeric& numeric, const double* C, int64_t k, bool downdate,
                         int mode, const double* b, int64_t n, int64_t nrhs, double* x,
                         double& logdet) {
  CORVANE_RETURN_IF_ERROR(ensure_ldl_factor(numeric));

  cholmod_common* common = thread_chol_common();
  CholFactorPtr copy(cholmod_copy_factor(numeric.ldl_factor.get(), common));
  if (!copy) return Status::Internal(message(kChol, "cholmod_copy_factor failed"));

  // Without rows or columns C C' is zero and A's factor stands; CHOLMOD
  // would refuse the empty update matrix.
  if (n > 0 && k > 0) {
    // The factor is of P A P', so the update needs P C: row i is row Perm[i] of C.
    std::vector<double> permuted(static_cast<size_t>(n * k), 0.0);
    const int32_t* perm = static_cast<const int32_t*>(copy->Perm);
    for (int64_t i = 0; i < n; ++i) {
      const double* row = C + static_cast<int64_t>(perm[i]) * k;
      for (int64_t j = 0; j < k; ++j) permuted[i + j * n] = row[j];
    }
    cholmod_dense dense{};
    dense.nrow = static_cast<size_t>(n);
    dense.ncol = static_cast<size_t>(k);
    dense.nzmax = static_cast<size_t>(n * k);
    dense.d = static_cast<size_t>(n);
    dense.x = permuted.data();
    dense.xtype = CHOLMOD_REAL;
    dense.dtype = CHOLMOD_DOUBLE;
    SparseOnContext update{cholmod_dense_to_sparse(&dense, /*values=*/1, common), common};
    if (update.matrix == nullptr) {
      return Status::Internal(message(kChol, "cholmod_dense_to_sparse failed"));
    }
    common->status = CHOLMOD_OK;
    const int ok = cholmod_updown(downdate ? 0 : 1, update.matrix, copy.get(), common);
    if (!ok || common->status < 0) {
      return Status::Internal(library_failure(kChol, "cholmod_updown", common->status));
    }
  }

  const double ld = chol_logdet(*copy);
  if (!(std::fabs(ld) <= std::numeric_limits<double>::max())) {
    return Status::Internal(message(kChol, "updated matrix A ± C C' is not positive definite"));
  }
  logdet = ld;
  return chol_solve_one(copy.get(), mode, b, n, nrhs, x);
}

}  // namespace corvane
