#pragma once

#include <umfpack.h>

#include <cstdint>
#include <vector>

#include "base/values.h"

namespace corvane {

// A thread's UMFPACK state, never shared with another thread, so nothing here
// is locked; scratch vectors keep their capacity for the life of the thread.
// Sets `control` (UMFPACK_CONTROL entries) to UMFPACK's defaults with printing
// off and no iterative refinement (which also keeps the umfpack_di_wsolve
// double workspace at n entries).
void set_umf_control(double* control);

template <typename T>
struct UmfScratch {
  std::vector<T> values;           // CSC values for umfpack_*_numeric
  std::vector<T> rhs_column;       // a group of gathered right-hand-side columns
  std::vector<T> solution_column;  // the group's solution columns
};

struct UmfWorkspace {
  double control[UMFPACK_CONTROL];  // set_umf_control's
  UmfScratch<double> real;
  UmfScratch<Complex> complex;
  std::vector<double> work;       // umfpack_*_wsolve's double workspace
  std::vector<int32_t> int_work;  // umfpack_*_wsolve's int workspace

  UmfWorkspace() { set_umf_control(control); }

  template <typename T>
  UmfScratch<T>& scratch() {
    if constexpr (kIsComplex<T>) {
      return complex;
    } else {
      return real;
    }
  }
};

// The calling thread's workspace, built on its first access.
UmfWorkspace& umf_workspace();

// The calling thread's UMFPACK control array.
inline double* thread_umf_control() { return umf_workspace().control; }

}  // namespace corvane
