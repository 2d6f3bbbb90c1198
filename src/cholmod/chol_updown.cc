// Solve with the factor of A + C C' (update) or A - C C' (downdate) without
// refactorizing: a private copy of A's simplicial LDL' factor is modified by
// cholmod_updown and solved with; A's cached factors are never touched.

#include <cmath>
#include <limits>
#include <vector>

#include "cholmod/chol_handlers.h"
#include "cholmod/chol_lookup.h"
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

ffi::Error updown_solve_f64_impl(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64 C, sig::F64 b,
                                 sig::F64Out x, sig::F64Out logdet, int64_t mode,
                                 int64_t downdate) {
  RhsShape shape;
  CORVANE_RETURN_IF_ERROR(read_rhs_shape(kChol, b, shape));
  CORVANE_RETURN_IF_ERROR(check_same_length(kChol, Ai, Aj, Ax));
  const auto cdims = C.dimensions();
  if (cdims.size() != 2 || cdims[0] != shape.n) {
    return invalid_argument(message(kChol, "C must have shape (n, k) matching b's dimension n"));
  }
  const int64_t n = shape.n;
  const int64_t k = cdims[1];
  CORVANE_RETURN_IF_ERROR(check_solve_mode(mode));
  CORVANE_RETURN_IF_ERROR(check_result_holds(kChol, "x", x, shape.item_size()));
  CORVANE_RETURN_IF_ERROR(check_result_holds(kChol, "logdet", logdet, 1));

  CholPatternPtr pattern;
  CORVANE_RETURN_IF_ERROR(chol_pattern_for(Ai, Aj, n, pattern));
  CholNumericPtr numeric;
  CORVANE_RETURN_IF_ERROR(chol_numeric_for(pattern, Ax.typed_data(), count(Ai), numeric));
  CORVANE_RETURN_IF_ERROR(ensure_ldl_factor(*numeric));

  cholmod_common* common = thread_chol_common();
  CholFactorPtr copy(cholmod_copy_factor(numeric->ldl_factor.get(), common));
  if (!copy) return internal_error(message(kChol, "cholmod_copy_factor failed"));

  // Without rows or columns C C' is zero and A's factor stands; CHOLMOD
  // would refuse the empty update matrix.
  if (n > 0 && k > 0) {
    // The factor is of P A P', so the update needs P C: row i is row Perm[i] of C.
    std::vector<double> permuted(static_cast<size_t>(n * k), 0.0);
    const int32_t* perm = static_cast<const int32_t*>(copy->Perm);
    const double* c = C.typed_data();
    for (int64_t i = 0; i < n; ++i) {
      const double* row = c + static_cast<int64_t>(perm[i]) * k;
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
      return internal_error(message(kChol, "cholmod_dense_to_sparse failed"));
    }
    common->status = CHOLMOD_OK;
    const int ok = cholmod_updown(downdate == 0 ? 1 : 0, update.matrix, copy.get(), common);
    if (!ok || common->status < 0) {
      return internal_error(library_failure(kChol, "cholmod_updown", common->status));
    }
  }

  const double ld = chol_logdet(*copy);
  if (!(std::fabs(ld) <= std::numeric_limits<double>::max())) {
    return internal_error(message(kChol, "updated matrix A ± C C' is not positive definite"));
  }
  logdet->typed_data()[0] = ld;
  return chol_solve_one(copy.get(), static_cast<int>(mode), b.typed_data(), n, shape.nrhs,
                        x->typed_data());
}

}  // namespace corvane
