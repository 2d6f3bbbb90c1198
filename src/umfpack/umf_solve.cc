#include "umfpack/umf_solve.h"

#include <umfpack.h>

#include <algorithm>
#include <utility>

#include "base/backend.h"
#include "parallel/panel_executor.h"
#include "parallel/panel_layout.h"
#include "umfpack/umf_backend.h"
#include "umfpack/umf_context.h"

namespace corvane {
namespace {

// Columns moved between b, x and the thread's vectors per pass.
constexpr int64_t kUmfColumnGroup = 8;

std::string solve_failure(int status) {
  return library_failure(Backend::kUmf, "umfpack_di_solve", status);
}

}  // namespace

std::string umf_solve_columns(void* factor, int sys, const double* b, int64_t n, int64_t nrhs,
                              int64_t c0, int64_t w, double* x) {
  const double* control = thread_umf_control();
  UmfWorkspace& ws = umf_workspace();
  const size_t rows = static_cast<size_t>(n);
  // No matrix is passed, so UMFPACK does no refinement and W needs n entries.
  ws.int_work.resize(rows);
  ws.work.resize(rows);

  if (nrhs == 1) {
    const int status = umfpack_di_wsolve(sys, nullptr, nullptr, nullptr, x, b, factor, control,
                                         nullptr, ws.int_work.data(), ws.work.data());
    return status == UMFPACK_OK ? std::string() : solve_failure(status);
  }

  // UMFPACK solves one column per call; the columns are moved between the
  // row-major block and the two vectors a group at a time, so each pass over
  // the block serves several columns instead of one.
  const int64_t group = std::min<int64_t>(w, kUmfColumnGroup);
  ws.rhs_column.resize(rows * static_cast<size_t>(group));
  ws.solution_column.resize(rows * static_cast<size_t>(group));
  double* rhs = ws.rhs_column.data();
  double* sol = ws.solution_column.data();
  for (int64_t j0 = c0; j0 < c0 + w; j0 += group) {
    const int64_t g = std::min(group, c0 + w - j0);
    gather_panel(b, n, nrhs, j0, g, rhs);
    for (int64_t k = 0; k < g; ++k) {
      const int status =
          umfpack_di_wsolve(sys, nullptr, nullptr, nullptr, sol + k * n, rhs + k * n, factor,
                            control, nullptr, ws.int_work.data(), ws.work.data());
      if (status != UMFPACK_OK) {
        scatter_panel(sol, n, nrhs, j0, k, x);  // the columns solved so far stay written
        return solve_failure(status);
      }
    }
    scatter_panel(sol, n, nrhs, j0, g, x);
  }
  return std::string();
}

Status umf_solve_one(const UmfNumeric& numeric, bool trans, const double* b, int64_t n,
                     int64_t nrhs, double* x) {
  const int sys = trans ? UMFPACK_At : UMFPACK_A;
  nrhs = columns_to_solve(n, nrhs);
  const uint32_t workers = panel_workers(nrhs);
  std::string text;
  if (workers == 1) {
    text = umf_solve_columns(numeric.factor, sys, b, n, nrhs, 0, nrhs, x);
  } else {
    text = for_each_panel(nrhs, workers, [&]() {
      return [&](int64_t c0, int64_t w) {
        return umf_solve_columns(numeric.factor, sys, b, n, nrhs, c0, w, x);
      };
    });
  }
  if (text.empty()) return Status::Ok();
  return Status::Internal(std::move(text));
}

Status Umf::solve(const UmfPattern& pattern, const UmfNumeric& numeric, int64_t op,
                  const double* b, int64_t n, int64_t nrhs, double* x) {
  const bool trans = op != 0;
  CORVANE_RETURN_IF_ERROR(umf_solve_one(numeric, trans, b, n, nrhs, x));
  return refine_solution(pattern.csc, numeric.values.data(), trans, b, n, nrhs, x,
                         numeric.accuracy, state_of<Umf>().refinement_steps,
                         [&](const double* rhs, double* out, int64_t ncols) {
                           return umf_solve_one(numeric, trans, rhs, n, ncols, out);
                         });
}

}  // namespace corvane
