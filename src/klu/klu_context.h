#pragma once

#include <klu.h>

#include <vector>

namespace corvane {

// A thread's KLU state, never shared with another thread, so nothing here is
// locked; scratch vectors keep their capacity for the life of the thread.
struct KluWorkspace {
  klu_common common;                  // KLU's defaults, but for tol
  double default_tol = 0.0;           // KLU's own Common.tol
  std::vector<double> value_scratch;  // CSC values for klu_factor
  std::vector<double> panel_scratch;  // column-major right-hand sides for klu_solve

  KluWorkspace() {
    klu_defaults(&common);
    default_tol = common.tol;
  }
};

// The calling thread's workspace, built on its first access.
KluWorkspace& klu_workspace();

// The calling thread's KLU context.
inline klu_common* thread_klu_common() { return &klu_workspace().common; }

}  // namespace corvane
