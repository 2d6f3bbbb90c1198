#include <umfpack.h>

#include <vector>

#include "umfpack/umf_backend.h"
#include "umfpack/umf_context.h"

namespace corvane {

template <>
void UmfSymbolicDeleter<double>::operator()(void* symbolic) const {
  umfpack_di_free_symbolic(&symbolic);
}
template <>
void UmfSymbolicDeleter<Complex>::operator()(void* symbolic) const {
  umfpack_zi_free_symbolic(&symbolic);
}

template <typename T>
Status UmfOf<T>::analyze(Pattern<UmfOf>& pattern) {
  // A local control array: this runs under the cache mutex on whichever
  // thread missed, and the analysis needs nothing from that thread.
  double control[UMFPACK_CONTROL];
  set_umf_control(control);

  // Ones for the values: UMFPACK picks its strategy from them (the symmetric
  // one needs a diagonal it sees as nonzero; without values it always takes
  // the unsymmetric one, with more fill), and values of a call would make
  // the analysis every later value set of the pattern reuses depend on which
  // value set happened to arrive first. Ones stand for the pattern alone.
  const std::vector<T> ones(pattern.csc.row_idx.size(), T(1.0));

  void* symbolic = nullptr;
  const int dim = static_cast<int>(pattern.n());  // assemble_csc bounded n to 32 bits
  const int32_t* Ap = pattern.csc.col_ptr.data();
  const int32_t* Ai = pattern.csc.row_idx.data();
  int status = 0;
  if constexpr (kIsComplex<T>) {
    status = umfpack_zi_symbolic(dim, dim, Ap, Ai, reinterpret_cast<const double*>(ones.data()),
                                 nullptr, &symbolic, control, nullptr);
  } else {
    status = umfpack_di_symbolic(dim, dim, Ap, Ai, ones.data(), &symbolic, control, nullptr);
  }
  pattern.symbolic.reset(symbolic);
  if (status != UMFPACK_OK || !pattern.symbolic) {
    return Status::InvalidArgument(library_failure(kBackend, "umfpack_di_symbolic", status));
  }
  return Status::Ok();
}

template Status UmfOf<double>::analyze(Pattern<UmfOf<double>>&);
template Status UmfOf<Complex>::analyze(Pattern<UmfOf<Complex>>&);

}  // namespace corvane
