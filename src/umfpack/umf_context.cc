/*
 * Fills UMFPACK control arrays and gives each thread its own workspace, whose constructor calls
 * set_umf_control.
 */
#include "umfpack/umf_context.h"

namespace corvane {

void set_umf_control(double* control) {
  umfpack_di_defaults(control);
  control[UMFPACK_PRL] = 0.0;
  control[UMFPACK_IRSTEP] = 0.0;
}

UmfWorkspace& umf_workspace() {
  thread_local UmfWorkspace workspace;
  return workspace;
}

}  // namespace corvane
