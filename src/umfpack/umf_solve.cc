#include "umfpack/umf_solve.h"

#include <umfpack.h>

#include <utility>

#include "parallel/panel_executor.h"
#include "state/backend.h"
#include "state/thread_workspace.h"
#include "umfpack/umf_context.h"

namespace corvane {
namespace {

std::string solve_failure(int status) {
  return library_failure(Backend::kUmf, "umfpack_di_solve", status);
}

}  // namespace

std::string umf_solve_columns(void* factor, int sys, const double* b, int64_t n, int64_t nrhs,
                              int64_t c0, int64_t w, double* x) {
  const double* control = thread_umf_control();
  UmfWorkspace& ws = thread_workspace().umf;
  const size_t rows = static_cast<size_t>(n);
  // No matrix is passed, so UMFPACK does no refinement and W needs n entries.
  ws.int_work.resize(rows);
  ws.work.resize(rows);

  if (nrhs == 1) {
    const int status = umfpack_di_wsolve(sys, nullptr, nullptr, nullptr, x, b, factor, control,
                                         nullptr, ws.int_work.data(), ws.work.data());
    return status == UMFPACK_OK ? std::string() : solve_failure(status);
  }

  ws.rhs_column.resize(rows);
  ws.solution_column.resize(rows);
  double* rhs = ws.rhs_column.data();
  double* sol = ws.solution_column.data();
  for (int64_t j = c0; j < c0 + w; ++j) {
    for (int64_t i = 0; i < n; ++i) rhs[i] = b[i * nrhs + j];
    const int status = umfpack_di_wsolve(sys, nullptr, nullptr, nullptr, sol, rhs, factor,
                                         control, nullptr, ws.int_work.data(), ws.work.data());
    if (status != UMFPACK_OK) return solve_failure(status);
    for (int64_t i = 0; i < n; ++i) x[i * nrhs + j] = sol[i];
  }
  return std::string();
}

xla::ffi::Error umf_solve_one(const UmfNumericHolder& holder, bool trans, const double* b,
                              int64_t n, int64_t nrhs, double* x) {
  const int sys = trans ? UMFPACK_At : UMFPACK_A;
  const uint32_t workers = panel_workers(nrhs);
  std::string text;
  if (workers == 1) {
    text = umf_solve_columns(holder.factor, sys, b, n, nrhs, 0, nrhs, x);
  } else {
    text = for_each_panel(nrhs, workers, [&]() {
      return [&](int64_t c0, int64_t w) {
        return umf_solve_columns(holder.factor, sys, b, n, nrhs, c0, w, x);
      };
    });
  }
  if (text.empty()) return xla::ffi::Error::Success();
  return xla::ffi::Error::Internal(std::move(text));
}

}  // namespace corvane
