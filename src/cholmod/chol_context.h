#pragma once

#include <cholmod.h>

#include <memory>
#include <vector>

#include "state/pattern.h"

namespace corvane {

struct Chol;

// The calling thread's CHOLMOD context: started on first use (silent, final
// factor kept as LL'), with `supernodal` refreshed from the global setting on
// every call. Take it right before each analysis, factorization or copy.
cholmod_common* thread_chol_common();

// CHOLMOD's error-handler hook; does nothing so that CHOLMOD never prints.
void silent_error_handler(int status, const char* file, int line, const char* message);

// Frees a factor and nulls the pointer. Uses a temporary context of its own so a
// factor can be released on any thread, also one whose own context is finished.
void free_chol_factor(cholmod_factor*& factor);

struct CholFactorDeleter {
  void operator()(cholmod_factor* factor) const { free_chol_factor(factor); }
};

// Sole owner of a CHOLMOD factor.
using CholFactorPtr = std::unique_ptr<cholmod_factor, CholFactorDeleter>;

// A thread's CHOLMOD state, never shared with another thread, so nothing here
// is locked; scratch vectors are resized to what each use needs and keep
// their capacity for the life of the thread.
struct CholWorkspace {
  cholmod_common common{};
  bool started = false;
  std::vector<double> value_scratch;  // scattered CSC values for cholmod_factorize
  // cholmod_solve2's solution and workspace handles, reallocated by CHOLMOD
  // only when a solve no longer fits them.
  cholmod_dense* solve_x = nullptr;
  cholmod_dense* solve_y = nullptr;
  cholmod_dense* solve_e = nullptr;
  std::vector<double> panel_scratch;    // column-major copy of a right-hand-side panel
  std::vector<double> chain_scratch_a;  // chained-solve intermediates, even steps
  std::vector<double> chain_scratch_b;  // chained-solve intermediates, odd steps
  LastHit<Chol> last_hit;               // the thread's last CHOLMOD pattern-cache hit

  CholWorkspace() = default;
  CholWorkspace(const CholWorkspace&) = delete;
  CholWorkspace& operator=(const CholWorkspace&) = delete;
  ~CholWorkspace();
};

// The calling thread's workspace, built on its first access.
CholWorkspace& chol_workspace();

}  // namespace corvane
