#pragma once

#include <klu.h>

#include <vector>

#include "base/values.h"

namespace corvane {

// A thread's KLU state, never shared with another thread, so nothing here is
// locked; scratch vectors keep their capacity for the life of the thread.
template <typename T>
struct KluScratch {
  std::vector<T> values;  // CSC values for klu_factor
  std::vector<T> panel;   // column-major right-hand sides for klu_solve
};

struct KluWorkspace {
  klu_common common;         // KLU's defaults, but for tol
  double default_tol = 0.0;  // KLU's own Common.tol
  KluScratch<double> real;
  KluScratch<Complex> complex;

  template <typename T>
  KluScratch<T>& scratch() {
    if constexpr (kIsComplex<T>) {
      return complex;
    } else {
      return real;
    }
  }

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
