#include "cholmod/chol_context.h"

#include "cholmod/chol_backend.h"
#include "state/settings.h"

namespace corvane {

void silent_error_handler(int, const char*, int, const char*) {}

CholWorkspace::~CholWorkspace() {
  // Dropping the last hit may destroy a pattern; its factors are freed through
  // a context of their own, so the order against cholmod_finish is free.
  real.last_hit.pattern.reset();
  complex.last_hit.pattern.reset();
  if (!started) return;
  for (cholmod_dense** handle : {&real.solve_x, &real.solve_y, &real.solve_e, &complex.solve_x,
                                 &complex.solve_y, &complex.solve_e}) {
    if (*handle != nullptr) cholmod_free_dense(handle, &common);
  }
  cholmod_finish(&common);
}

CholWorkspace& chol_workspace() {
  thread_local CholWorkspace workspace;
  return workspace;
}

cholmod_common* thread_chol_common() {
  CholWorkspace& ws = chol_workspace();
  if (!ws.started) {
    cholmod_start(&ws.common);
    ws.common.print = 0;
    ws.common.error_handler = silent_error_handler;
    ws.common.final_ll = 1;
    ws.started = true;
  }
  ws.common.supernodal = supernodal_mode.load();
  return &ws.common;
}

void free_chol_factor(cholmod_factor*& factor) {
  if (factor == nullptr) return;
  cholmod_common scratch;
  cholmod_start(&scratch);
  scratch.print = 0;
  scratch.error_handler = silent_error_handler;
  cholmod_free_factor(&factor, &scratch);
  cholmod_finish(&scratch);
  factor = nullptr;
}

}  // namespace corvane
