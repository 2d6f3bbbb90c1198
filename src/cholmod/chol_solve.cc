#include "cholmod/chol_solve.h"

#include <algorithm>

#include "cholmod/chol_context.h"
#include "parallel/panel_executor.h"
#include "parallel/panel_layout.h"
#include "state/backend.h"
#include "state/thread_workspace.h"

namespace corvane {

std::string solve_chol_panel(const cholmod_factor* factor, int mode, const double* b, int64_t n,
                             int64_t ld, int64_t c0, int64_t w, double* x) {
  cholmod_common* common = thread_chol_common();
  CholWorkspace& ws = thread_workspace().chol;

  cholmod_dense rhs{};
  rhs.nrow = static_cast<size_t>(n);
  rhs.ncol = static_cast<size_t>(w);
  rhs.nzmax = static_cast<size_t>(n * w);
  rhs.d = static_cast<size_t>(n);
  rhs.z = nullptr;
  rhs.xtype = CHOLMOD_REAL;
  rhs.dtype = CHOLMOD_DOUBLE;
  if (ld > 1) {
    ws.panel_scratch.resize(static_cast<size_t>(n * w));
    gather_panel(b, n, ld, c0, w, ws.panel_scratch.data());
    rhs.x = ws.panel_scratch.data();
  } else {
    // A single column is already contiguous; CHOLMOD only reads it.
    rhs.x = const_cast<double*>(b);
  }

  // CHOLMOD refuses a dense block without storage even when it has no
  // entries, and an empty block's pointer (a never-grown scratch vector, an
  // empty buffer) may be null: the outcome must not depend on that.
  double no_entries = 0.0;
  if (rhs.x == nullptr) rhs.x = &no_entries;

  common->status = CHOLMOD_OK;
  const int ok = cholmod_solve2(mode, const_cast<cholmod_factor*>(factor), &rhs, nullptr,
                                &ws.solve_x, nullptr, &ws.solve_y, &ws.solve_e, common);
  if (!ok || ws.solve_x == nullptr || common->status < 0) {
    return library_failure(Backend::kChol, "cholmod_solve", common->status);
  }
  const double* s = static_cast<const double*>(ws.solve_x->x);
  if (ld == 1) {
    // std::copy, not memcpy: an empty block's x may be null.
    std::copy(s, s + n, x);
  } else {
    scatter_panel(s, n, ld, c0, w, x);
  }
  return std::string();
}

xla::ffi::Error chol_solve_one(const cholmod_factor* factor, int mode, const double* b, int64_t n,
                               int64_t nrhs, double* x) {
  nrhs = columns_to_solve(n, nrhs);
  const uint32_t workers = panel_workers(nrhs);
  std::string text;
  if (workers == 1) {
    text = solve_chol_panel(factor, mode, b, n, nrhs, 0, nrhs, x);
  } else {
    text = for_each_panel(nrhs, workers, [&]() {
      return [&](int64_t c0, int64_t w) {
        return solve_chol_panel(factor, mode, b, n, nrhs, c0, w, x);
      };
    });
  }
  if (text.empty()) return xla::ffi::Error::Success();
  return xla::ffi::Error::Internal(std::move(text));
}

}  // namespace corvane
