#pragma once

#include <cholmod.h>

#include <memory>
#include <vector>

#include "base/values.h"
#include "state/pattern.h"

namespace corvane {

template <typename T>
struct CholOf;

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

// What a thread keeps for one value type (double or Complex): CHOLMOD's
// dense handles hold one xtype each, so real and complex solves on one
// thread do not reallocate each other's.
template <typename T>
struct CholScratch {
  std::vector<T> value_scratch;  // scattered CSC values for cholmod_factorize
  // cholmod_solve2's solution and workspace handles, reallocated by CHOLMOD
  // only when a solve no longer fits them.
  cholmod_dense* solve_x = nullptr;
  cholmod_dense* solve_y = nullptr;
  cholmod_dense* solve_e = nullptr;
  std::vector<T> panel_scratch;  // column-major copy of a right-hand-side panel
  LastHit<CholOf<T>> last_hit;   // the thread's last pattern-cache hit for T
};

// A thread's CHOLMOD state, never shared with another thread, so nothing here
// is locked; scratch vectors are resized to what each use needs and keep
// their capacity for the life of the thread.
struct CholWorkspace {
  cholmod_common common{};
  bool started = false;
  CholScratch<double> real;
  CholScratch<Complex> complex;
  std::vector<double> chain_scratch_a;  // chained-solve intermediates, even steps
  std::vector<double> chain_scratch_b;  // chained-solve intermediates, odd steps

  template <typename T>
  CholScratch<T>& scratch() {
    if constexpr (kIsComplex<T>) {
      return complex;
    } else {
      return real;
    }
  }

  CholWorkspace() = default;
  CholWorkspace(const CholWorkspace&) = delete;
  CholWorkspace& operator=(const CholWorkspace&) = delete;
  ~CholWorkspace();
};

// The calling thread's workspace, built on its first access.
CholWorkspace& chol_workspace();

}  // namespace corvane
