#include "umfpack/umf_context.h"

#include "state/thread_workspace.h"

namespace corvane {

double* thread_umf_control() {
  UmfWorkspace& ws = thread_workspace().umf;
  if (!ws.started) {
    umfpack_di_defaults(ws.control);
    ws.control[UMFPACK_PRL] = 0.0;
    ws.control[UMFPACK_IRSTEP] = 0.0;
    ws.started = true;
  }
  return ws.control;
}

}  // namespace corvane
