#pragma once

#include <cholmod.h>
#include <klu.h>
#include <umfpack.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace corvane {

struct CholPattern;

// Per-thread solver state. Solver contexts are never shared between threads,
// so nothing here is locked; scratch vectors are resized to what each use
// needs and keep their capacity for the life of the thread.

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
  // The thread's last CHOLMOD pattern-cache hit and the cache_generation read
  // at the start of that lookup; trusted only while the generation is current.
  std::shared_ptr<const CholPattern> last_pattern;
  uint64_t last_generation = 0;

  CholWorkspace() = default;
  CholWorkspace(const CholWorkspace&) = delete;
  CholWorkspace& operator=(const CholWorkspace&) = delete;
  ~CholWorkspace();
};

struct KluWorkspace {
  klu_common common{};
  bool started = false;
  std::vector<double> value_scratch;  // CSC values for klu_factor / klu_refactor
  std::vector<double> panel_scratch;  // column-major right-hand sides for klu_solve
};

struct UmfWorkspace {
  double control[UMFPACK_CONTROL] = {};
  bool started = false;
  std::vector<double> value_scratch;    // CSC values for umfpack_di_numeric
  std::vector<double> rhs_column;       // a group of gathered right-hand-side columns
  std::vector<double> solution_column;  // the group's solution columns
  std::vector<double> work;             // umfpack_di_wsolve's double workspace
  std::vector<int32_t> int_work;        // umfpack_di_wsolve's int workspace
};

// Built on a thread's first access, members in declaration order, so at
// thread exit the UMFPACK part goes first and the CHOLMOD part (whose context
// is finished) last.
struct ThreadWorkspace {
  CholWorkspace chol;
  KluWorkspace klu;
  UmfWorkspace umf;
};

ThreadWorkspace& thread_workspace();

}  // namespace corvane
