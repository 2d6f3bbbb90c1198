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

// One column: umfpack_di_wsolve, or umfpack_zi_wsolve on packed complex
// values (no matrix passed, so no refinement).
int wsolve(int sys, double* x, const double* b, void* factor, const double* control,
           int32_t* int_work, double* work) {
  return umfpack_di_wsolve(sys, nullptr, nullptr, nullptr, x, b, factor, control, nullptr,
                           int_work, work);
}
int wsolve(int sys, Complex* x, const Complex* b, void* factor, const double* control,
           int32_t* int_work, double* work) {
  return umfpack_zi_wsolve(sys, nullptr, nullptr, nullptr, nullptr, reinterpret_cast<double*>(x),
                           nullptr, reinterpret_cast<const double*>(b), nullptr, factor, control,
                           nullptr, int_work, work);
}

}  // namespace

template <typename T>
std::string umf_solve_columns(void* factor, int sys, const T* b, int64_t n, int64_t nrhs,
                              int64_t c0, int64_t w, T* x) {
  const double* control = thread_umf_control();
  UmfWorkspace& ws = umf_workspace();
  const size_t rows = static_cast<size_t>(n);
  // No matrix is passed, so UMFPACK does no refinement and W needs n entries
  // (4 n for complex values).
  ws.int_work.resize(rows);
  ws.work.resize(rows * (kIsComplex<T> ? 4 : 1));

  if (nrhs == 1) {
    const int status = wsolve(sys, x, b, factor, control, ws.int_work.data(), ws.work.data());
    return status == UMFPACK_OK ? std::string() : solve_failure(status);
  }

  // UMFPACK solves one column per call; the columns are moved between the
  // row-major block and the two vectors a group at a time, so each pass over
  // the block serves several columns instead of one.
  const int64_t group = std::min<int64_t>(w, kUmfColumnGroup);
  UmfScratch<T>& scratch = ws.scratch<T>();
  scratch.rhs_column.resize(rows * static_cast<size_t>(group));
  scratch.solution_column.resize(rows * static_cast<size_t>(group));
  T* rhs = scratch.rhs_column.data();
  T* sol = scratch.solution_column.data();
  for (int64_t j0 = c0; j0 < c0 + w; j0 += group) {
    const int64_t g = std::min(group, c0 + w - j0);
    gather_panel(b, n, nrhs, j0, g, rhs);
    for (int64_t k = 0; k < g; ++k) {
      const int status = wsolve(sys, sol + k * n, rhs + k * n, factor, control,
                                ws.int_work.data(), ws.work.data());
      if (status != UMFPACK_OK) {
        scatter_panel(sol, n, nrhs, j0, k, x);  // the columns solved so far stay written
        return solve_failure(status);
      }
    }
    scatter_panel(sol, n, nrhs, j0, g, x);
  }
  return std::string();
}

template <typename T>
Status umf_solve_one(const UmfNumericOf<T>& numeric, int op, const T* b, int64_t n, int64_t nrhs,
                     T* x) {
  // UMFPACK_At conjugates complex values; the plain transpose is UMFPACK_Aat.
  const int sys = op == 0 ? UMFPACK_A : op == 2 || !kIsComplex<T> ? UMFPACK_At : UMFPACK_Aat;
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

template <typename T>
Status UmfOf<T>::solve(const Pattern<UmfOf>& pattern, const Numeric& numeric, int64_t trans,
                       const T* b, int64_t n, int64_t nrhs, T* x) {
  const int op = static_cast<int>(trans);
  CORVANE_RETURN_IF_ERROR(umf_solve_one(numeric, op, b, n, nrhs, x));
  return refine_solution(pattern.csc, numeric.values.data(), op, b, n, nrhs, x,
                         numeric.accuracy, state_of<UmfOf>().refinement_steps,
                         [&](const T* rhs, T* out, int64_t ncols) {
                           return umf_solve_one(numeric, op, rhs, n, ncols, out);
                         });
}

template std::string umf_solve_columns(void*, int, const double*, int64_t, int64_t, int64_t,
                                       int64_t, double*);
template std::string umf_solve_columns(void*, int, const Complex*, int64_t, int64_t, int64_t,
                                       int64_t, Complex*);
template Status umf_solve_one(const UmfNumericOf<double>&, int, const double*, int64_t, int64_t,
                              double*);
template Status umf_solve_one(const UmfNumericOf<Complex>&, int, const Complex*, int64_t, int64_t,
                              Complex*);
template Status UmfOf<double>::solve(const Pattern<UmfOf>&, const Numeric&, int64_t,
                                     const double*, int64_t, int64_t, double*);
template Status UmfOf<Complex>::solve(const Pattern<UmfOf>&, const Numeric&, int64_t,
                                      const Complex*, int64_t, int64_t, Complex*);

}  // namespace corvane
