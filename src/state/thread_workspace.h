#pragma once

#include <cholmod.h>

#include <vector>

namespace corvane {

// CHOLMOD state owned by one thread: its context and the scratch that keeps
// its capacity from call to call. Never shared, so never locked.
struct CholWorkspace {
  cholmod_common common{};
  bool started = false;
  std::vector<double> value_scratch;  // scattered CSC values for cholmod_factorize

  CholWorkspace() = default;
  CholWorkspace(const CholWorkspace&) = delete;
  CholWorkspace& operator=(const CholWorkspace&) = delete;
  ~CholWorkspace();
};

// One per thread, built on the thread's first access; no solver context is
// started until a back end is first used on the thread.
struct ThreadWorkspace {
  CholWorkspace chol;
};

ThreadWorkspace& thread_workspace();

}  // namespace corvane
