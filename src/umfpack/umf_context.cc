#include "umfpack/umf_context.h"

namespace corvane {

UmfWorkspace& umf_workspace() {
  thread_local UmfWorkspace workspace;
  return workspace;
}

double* thread_umf_control() {
  UmfWorkspace& ws = umf_workspace();
  if (!ws.started) {
    umfpack_di_defaults(ws.control);
    ws.control[UMFPACK_PRL] = 0.0;
    ws.control[UMFPACK_IRSTEP] = 0.0;
    ws.started = true;
  }
  return ws.control;
}

}  // namespace corvane
