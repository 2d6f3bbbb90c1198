#pragma once

#include <umfpack.h>

#include <cstdint>
#include <vector>

namespace corvane {

// A thread's UMFPACK state, never shared with another thread, so nothing here
// is locked; scratch vectors keep their capacity for the life of the thread.
// Sets `control` (UMFPACK_CONTROL entries) to UMFPACK's defaults with printing
// off and no iterative refinement (which also keeps the umfpack_di_wsolve
// double workspace at n entries).
void set_umf_control(double* control);

struct UmfWorkspace {
  double control[UMFPACK_CONTROL];  // set_umf_control's
  std::vector<double> value_scratch;    // CSC values for umfpack_di_numeric
  std::vector<double> rhs_column;       // a group of gathered right-hand-side columns
  std::vector<double> solution_column;  // the group's solution columns
  std::vector<double> work;             // umfpack_di_wsolve's double workspace
  std::vector<int32_t> int_work;        // umfpack_di_wsolve's int workspace

  UmfWorkspace() { set_umf_control(control); }
};

// The calling thread's workspace, built on its first access.
UmfWorkspace& umf_workspace();

// The calling thread's UMFPACK control array.
inline double* thread_umf_control() { return umf_workspace().control; }

}  // namespace corvane
