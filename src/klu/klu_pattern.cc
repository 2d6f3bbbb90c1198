#include "klu/klu_backend.h"

namespace corvane {

void KluSymbolicDeleter::operator()(klu_symbolic* symbolic) const {
  klu_common common;
  klu_defaults(&common);
  klu_free_symbolic(&symbolic, &common);
}

Status Klu::analyze(KluPattern& pattern) {
  klu_common common;
  klu_defaults(&common);
  pattern.symbolic.reset(klu_analyze(static_cast<int32_t>(pattern.n()), pattern.csc.col_ptr.data(),
                                     pattern.csc.row_idx.data(), &common));
  if (!pattern.symbolic || common.status != KLU_OK) {
    return Status::InvalidArgument(library_failure(kBackend, "klu_analyze", common.status));
  }
  return Status::Ok();
}

}  // namespace corvane
