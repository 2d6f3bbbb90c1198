#include "cholmod/chol_context.h"

#include "state/settings.h"
#include "state/thread_workspace.h"

namespace corvane {

void silent_error_handler(int, const char*, int, const char*) {}

cholmod_common* thread_chol_common() {
  CholWorkspace& ws = thread_workspace().chol;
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
