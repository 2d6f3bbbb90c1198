#include <cmath>
#include <limits>
#include <vector>

#include "cholmod/chol_backend.h"
#include "parallel/openmp_regions.h"

namespace corvane {

namespace {

// Adds scale·log(d) for each diagonal entry d in the order given. The
// entries are collected a block at a time and their logarithms taken after:
// read one by one between log calls, each scattered load of a factor too
// large for the cache waits for the one before it. The terms and the order
// of the sum are unchanged, so the result is the same to the bit.
class OrderedLogSum {
 public:
  explicit OrderedLogSum(double scale) : scale_(scale) {}
  void add(double diagonal) {
    block_[used_++] = diagonal;
    if (used_ == kBlock) flush();
  }
  double total() {
    flush();
    return sum_;
  }

 private:
  static constexpr int kBlock = 256;
  void flush() {
    for (int k = 0; k < used_; ++k) block_[k] = std::log(block_[k]);
    for (int k = 0; k < used_; ++k) sum_ += scale_ * block_[k];
    used_ = 0;
  }
  double block_[kBlock];
  int used_ = 0;
  double scale_;
  double sum_ = 0.0;
};

}  // namespace

double chol_logdet(const cholmod_factor& L) {
  // A complex factor's diagonal entries are the real parts at even offsets.
  const int64_t stride = L.xtype == CHOLMOD_COMPLEX ? 2 : 1;
  const double* x = static_cast<const double*>(L.x);
  if (L.is_super) {
    const int32_t* super = static_cast<const int32_t*>(L.super);
    const int32_t* pi = static_cast<const int32_t*>(L.pi);
    const int32_t* px = static_cast<const int32_t*>(L.px);
    OrderedLogSum sum(2.0);
    for (size_t s = 0; s < L.nsuper; ++s) {
      const int64_t ncols = super[s + 1] - super[s];
      const int64_t nrows = pi[s + 1] - pi[s];
      const int64_t base = px[s];
      for (int64_t c = 0; c < ncols; ++c) sum.add(x[stride * (base + c + c * nrows)]);
    }
    return sum.total();
  }
  const int32_t* p = static_cast<const int32_t*>(L.p);
  // LL' holds L's diagonal, LDL' holds D there.
  OrderedLogSum sum(L.is_ll ? 2.0 : 1.0);
  for (size_t j = 0; j < L.n; ++j) sum.add(x[stride * p[j]]);
  return sum.total();
}

// One factorization of the scattered values, into `recycled` when the cache
// handed over an evicted factor's storage.
template <typename T>
Status CholOf<T>::factorize(const Pattern<CholOf>& pattern, const T* values, int64_t nnz, double,
                            CholFactorPtr recycled, NumericPtr<CholOf>& out) {
  cholmod_common* common = thread_chol_common();
  std::vector<T>& scratch = chol_workspace().scratch<T>().value_scratch;
  const T* csc_values = scatter_values(pattern.csc, values, nnz, scratch);

  auto numeric = std::make_shared<CholNumeric>();
  if (recycled) {
    numeric->factor = std::move(recycled);
  } else {
    numeric->factor.reset(cholmod_copy_factor(pattern.symbolic.get(), common));
    if (!numeric->factor) {
      return Status::Internal(library_failure(kBackend, "cholmod_copy_factor", common->status));
    }
  }

  cholmod_sparse view = chol_matrix_view(pattern, csc_values);
  common->status = CHOLMOD_OK;
  {
    SerialOpenMpRegions serial;
    cholmod_factorize(&view, numeric->factor.get(), common);
  }
  if (common->status == CHOLMOD_NOT_POSDEF) {
    // CHOLMOD counts columns of P A P'; the caller's column is Perm[minor].
    const cholmod_factor& L = *numeric->factor;
    const auto* perm = static_cast<const int32_t*>(L.Perm);
    const int64_t column =
        perm != nullptr && L.minor < L.n ? perm[L.minor] : static_cast<int64_t>(L.minor);
    return Status::FailedAtColumn(
        not_positive_definite(kBackend, static_cast<long long>(L.minor)), column);
  }
  if (common->status < 0) {
    return Status::Internal(library_failure(kBackend, "cholmod_factorize", common->status));
  }
  numeric->logdet = chol_logdet(*numeric->factor);
  // NaN fails this test too.
  if (!(std::fabs(numeric->logdet) <= std::numeric_limits<double>::max())) {
    return Status::Internal(message(kBackend, "matrix is not positive definite"));
  }
  out = std::move(numeric);
  return Status::Ok();
}

Status ensure_ldl_factor(CholNumeric& numeric) {
  std::lock_guard<std::mutex> lock(numeric.ldl_mutex);
  if (numeric.ldl_factor) return Status::Ok();
  cholmod_common* common = thread_chol_common();
  CholFactorPtr copy(cholmod_copy_factor(numeric.factor.get(), common));
  if (!copy) return Status::Internal(message(Backend::kChol, "cholmod_copy_factor failed"));
  if (!cholmod_change_factor(copy->xtype, /*to_ll=*/0, /*to_super=*/0, /*to_packed=*/1,
                             /*to_monotonic=*/1, copy.get(), common)) {
    return Status::Internal(message(Backend::kChol, "cholmod_change_factor failed"));
  }
  numeric.ldl_factor = std::move(copy);
  return Status::Ok();
}

template Status CholOf<double>::factorize(const Pattern<CholOf<double>>&, const double*, int64_t,
                                          double, CholFactorPtr, NumericPtr<CholOf<double>>&);
template Status CholOf<Complex>::factorize(const Pattern<CholOf<Complex>>&, const Complex*,
                                           int64_t, double, CholFactorPtr,
                                           NumericPtr<CholOf<Complex>>&);

}  // namespace corvane
