/*
 * Runs KLU's symbolic analysis on an assembled CSC structure and frees its result, each with a
 * local default context, so no thread's settings affect it.
 */
#include "klu/klu_backend.h"

namespace corvane {

void KluSymbolicDeleter::operator()(klu_symbolic* symbolic) const {
  klu_common common;
  klu_defaults(&common);
  klu_free_symbolic(&symbolic, &common);
}

// The analysis reads the pattern alone, the same for either kind of values.
template <typename T>
Status KluOf<T>::analyze(Pattern<KluOf>& pattern) {
  klu_common common;
  klu_defaults(&common);
  // The pattern takes ownership before the check, so anything KLU returned is still released after
  // a failure.
  pattern.symbolic.reset(klu_analyze(static_cast<int32_t>(pattern.n()), pattern.csc.col_ptr.data(),
                                     pattern.csc.row_idx.data(), &common));
  if (!pattern.symbolic || common.status != KLU_OK) {
    return Status::InvalidArgument(library_failure(kBackend, "klu_analyze", common.status));
  }
  return Status::Ok();
}

template Status KluOf<double>::analyze(Pattern<KluOf<double>>&);
template Status KluOf<Complex>::analyze(Pattern<KluOf<Complex>>&);

}  // namespace corvane
