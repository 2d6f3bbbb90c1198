#include <cmath>
#include <limits>
#include <vector>

#include "klu/klu_backend.h"
#include "klu/klu_context.h"
#include "sparse/permutation.h"

namespace corvane {

void KluFactorDeleter::operator()(klu_numeric* factor) const {
  klu_common common;
  klu_defaults(&common);
  klu_free_numeric(&factor, &common);
}

Status Klu::factorize(const KluPattern& pattern, const double* values, int64_t nnz,
                      double tolerance, Storage, KluNumericPtr& out) {
  KluWorkspace& workspace = klu_workspace();
  klu_common* common = &workspace.common;
  common->tol = tolerance < 0.0 ? workspace.default_tol : tolerance;
  std::vector<double>& scratch = workspace.value_scratch;
  // klu_factor only reads its value array (its prototype lacks the const).
  double* csc_values =
      const_cast<double*>(scatter_finite_values(pattern.csc, values, nnz, scratch));
  if (csc_values == nullptr) {
    return Status::Internal(message(kBackend, "matrix has a NaN or infinite value"));
  }

  common->status = KLU_OK;
  KluFactorPtr factor(klu_factor(const_cast<int32_t*>(pattern.csc.col_ptr.data()),
                                 const_cast<int32_t*>(pattern.csc.row_idx.data()), csc_values,
                                 pattern.symbolic.get(), common));
  if (!factor || common->status != KLU_OK) {
    return Status::Internal(message(kBackend, "klu_factor failed (status " +
                                                  std::to_string(common->status) +
                                                  "; matrix may be singular)"));
  }
  auto numeric = std::make_shared<KluNumeric>();
  numeric->factor = std::move(factor);
  numeric->values.assign(csc_values, csc_values + pattern.csc.nnz_stored);
  out = std::move(numeric);
  return Status::Ok();
}

Status Klu::logdet(const KluPattern& pattern, const KluNumeric& numeric, double& out) {
  const klu_numeric& factor = *numeric.factor;
  const double d =
      klu_log_abs_det(static_cast<const double*>(factor.Udiag), factor.Rs, pattern.n());
  if (!(std::fabs(d) <= std::numeric_limits<double>::max())) {
    return Status::Internal(message(kBackend, "matrix is singular"));
  }
  out = d;
  return Status::Ok();
}

Status Klu::slogdet(const KluPattern& pattern, const KluNumeric& numeric, double& sign,
                    double& log_abs) {
  CORVANE_RETURN_IF_ERROR(logdet(pattern, numeric, log_abs));
  sign = klu_det_sign(*pattern.symbolic, *numeric.factor);
  return Status::Ok();
}

Status Klu::rcond(const KluPattern& pattern, const KluNumeric& numeric, double& out) {
  klu_common* common = thread_klu_common();
  common->status = KLU_OK;
  if (!klu_rcond(pattern.symbolic.get(), numeric.factor.get(), common)) {
    return Status::Internal(library_failure(kBackend, "klu_rcond", common->status));
  }
  out = common->rcond;
  return Status::Ok();
}

double klu_log_abs_det(const double* Udiag, const double* Rs, int64_t n) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  double sum = 0.0;
  for (const double* values : {Udiag, Rs}) {
    if (values == nullptr) continue;
    for (int64_t i = 0; i < n; ++i) {
      const double v = values[i];
      if (v == 0.0 || !std::isfinite(v)) return nan;
      sum += std::log(std::fabs(v));
    }
  }
  return sum;
}

double klu_det_sign(const klu_symbolic& symbolic, const klu_numeric& numeric) {
  const int64_t n = symbolic.n;
  const double* udiag = static_cast<const double*>(numeric.Udiag);
  bool negative = false;
  for (int64_t i = 0; i < n; ++i) negative ^= udiag[i] < 0.0;
  return (negative ? -1.0 : 1.0) * permutation_sign(numeric.Pnum, n) *
         permutation_sign(symbolic.Q, n);
}

}  // namespace corvane
