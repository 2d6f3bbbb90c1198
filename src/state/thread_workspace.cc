#include "state/thread_workspace.h"

namespace corvane {

CholWorkspace::~CholWorkspace() {
  // Dropping the last hit may destroy a pattern; its factors are freed through
  // a context of their own, so the order against cholmod_finish is free.
  last_pattern.reset();
  if (!started) return;
  for (cholmod_dense** handle : {&solve_x, &solve_y, &solve_e}) {
    if (*handle != nullptr) cholmod_free_dense(handle, &common);
  }
  cholmod_finish(&common);
}

ThreadWorkspace& thread_workspace() {
  thread_local ThreadWorkspace workspace;
  return workspace;
}

}  // namespace corvane
