#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/backend.h"
#include "klu/klu_backend.h"
#include "klu/klu_context.h"
#include "parallel/panel_executor.h"
#include "parallel/panel_layout.h"

namespace corvane {
namespace {

// One klu_solve / klu_tsolve call (klu_z_* for complex values, trans 2 the
// conjugate transpose) on a column-major block; an error text, empty on
// success.
template <typename T>
std::string solve_block(const Pattern<KluOf<T>>& pattern, klu_numeric* factor, int op, int64_t n,
                        int64_t ncols, T* block, klu_common* common) {
  common->status = KLU_OK;
  klu_symbolic* symbolic = pattern.symbolic.get();
  const auto d = static_cast<int32_t>(n), k = static_cast<int32_t>(ncols);
  int ok = 0;
  if constexpr (kIsComplex<T>) {
    double* parts = reinterpret_cast<double*>(block);
    ok = op != 0 ? klu_z_tsolve(symbolic, factor, d, k, parts, op == 2, common)
                 : klu_z_solve(symbolic, factor, d, k, parts, common);
  } else {
    ok = op != 0 ? klu_tsolve(symbolic, factor, d, k, block, common)
                 : klu_solve(symbolic, factor, d, k, block, common);
  }
  if (!ok || common->status != KLU_OK) {
    return library_failure(Backend::kKlu, "klu_solve", common->status);
  }
  return std::string();
}

// What one panel worker owns: a copy of the factor's record whose Xwork is
// private (everything else in it is only read), a context and a block.
template <typename T>
struct KluPanelWorker {
  klu_numeric numeric;
  std::vector<T> xwork;
  klu_common common;
  std::vector<T> block;

  KluPanelWorker(const klu_numeric& shared, int64_t n)
      : numeric(shared), xwork(static_cast<size_t>(4 * n), T(0.0)) {
    numeric.Xwork = xwork.data();
    klu_defaults(&common);
  }
};

// Narrow blocks run on the calling thread in the factor's own workspace,
// under its solve_mutex; wide blocks run in 64-column panels, each worker on a
// private copy of the factor's record with its own Xwork, so they never
// contend.
template <typename T>
Status solve_unrefined(const Pattern<KluOf<T>>& pattern, KluNumericOf<T>& numeric, int op,
                       const T* b, int64_t n, int64_t nrhs, T* x) {
  nrhs = columns_to_solve(n, nrhs);
  // No columns: nothing to solve, and KLU refuses the (possibly null) block.
  if (nrhs == 0) return Status::Ok();
  const uint32_t workers = panel_workers(nrhs);
  if (workers == 1) {
    klu_common* common = thread_klu_common();
    // One column is solved in place in x; a block is solved column-major in
    // the thread's scratch and laid out row-major after.
    T* block = x;
    if (nrhs == 1) {
      std::copy(b, b + n, x);  // not memcpy: both may be null when n is 0
    } else {
      std::vector<T>& scratch = klu_workspace().scratch<T>().panel;
      scratch.resize(static_cast<size_t>(n * nrhs));
      block = scratch.data();
      gather_panel(b, n, nrhs, 0, nrhs, block);
    }
    std::string text;
    {
      std::lock_guard<std::mutex> lock(numeric.solve_mutex);
      text = solve_block(pattern, numeric.factor.get(), op, n, nrhs, block, common);
    }
    if (!text.empty()) return Status::Internal(std::move(text));
    if (nrhs > 1) scatter_panel(block, n, nrhs, 0, nrhs, x);
    return Status::Ok();
  }

  const klu_numeric& shared = *numeric.factor;
  std::string text = for_each_panel(nrhs, workers, [&]() {
    auto worker = std::make_shared<KluPanelWorker<T>>(shared, n);
    return [&, worker](int64_t c0, int64_t w) {
      worker->block.resize(static_cast<size_t>(n * w));
      gather_panel(b, n, nrhs, c0, w, worker->block.data());
      std::string failed = solve_block(pattern, &worker->numeric, op, n, w,
                                       worker->block.data(), &worker->common);
      if (failed.empty()) scatter_panel(worker->block.data(), n, nrhs, c0, w, x);
      return failed;
    };
  });
  if (!text.empty()) return Status::Internal(std::move(text));
  return Status::Ok();
}

}  // namespace

template <typename T>
Status KluOf<T>::solve(const Pattern<KluOf>& pattern, Numeric& numeric, int64_t trans,
                       const T* b, int64_t n, int64_t nrhs, T* x) {
  const int op = static_cast<int>(trans);
  CORVANE_RETURN_IF_ERROR(solve_unrefined(pattern, numeric, op, b, n, nrhs, x));
  // A block of fewer rows than the factor has failed in KLU already.
  if (n != pattern.n()) return Status::Ok();
  return refine_solution(pattern.csc, numeric.values.data(), op, b, n, nrhs, x,
                         numeric.accuracy, state_of<KluOf>().refinement_steps,
                         [&](const T* rhs, T* out, int64_t ncols) {
                           return solve_unrefined(pattern, numeric, op, rhs, n, ncols, out);
                         });
}

template Status KluOf<double>::solve(const Pattern<KluOf>&, Numeric&, int64_t, const double*,
                                     int64_t, int64_t, double*);
template Status KluOf<Complex>::solve(const Pattern<KluOf>&, Numeric&, int64_t, const Complex*,
                                      int64_t, int64_t, Complex*);

}  // namespace corvane
