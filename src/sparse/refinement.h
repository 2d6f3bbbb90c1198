#pragma once

// Iterative refinement of an LU solve, shared by the LU back ends: KLU and
// UMFPACK pivot with a threshold (not partial pivoting), so on some matrices
// (saddle-point systems among them) a plain solve answers with a backward
// error far above rounding, without any failure to report.

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/status.h"
#include "sparse/csc.h"

namespace corvane {

// A solve is refined when its backward error
// max_c max_i |b − op(A) x|_ic / max_i (|op(A)| |x| + |b|)_ic exceeds this:
// some units of rounding, above what a backward-stable solve leaves on
// ordinary matrices (the residual's own rounding grows with the entries in a
// row), so their results keep every bit. (Unlike the
// componentwise error it is not thrown by rows whose |A| |x| + |b| is tiny;
// unlike ‖A‖ ‖x‖ it is not diluted by one heavy row.)
inline constexpr double kRefineAbove = 16.0 * 2.220446049250313e-16;
// Refinement steps at most; each one must lower the backward error, or it is
// undone and refinement stops.
inline constexpr int kMaxRefinementSteps = 2;

// The backward error above of x, op(A) given by csc and its values, for the row-major n x nrhs blocks b and x,
// leaving b − op(A) x in `residual` and |op(A)| |x| + |b| in `scale` (n * nrhs
// each). NaN when x is not finite.
// op(A) is A (op 0), its transpose (1) or its conjugate transpose (2, complex
// values only).
template <typename T>
double backward_error(const CscStructure& csc, const T* values, int op, const T* b, const T* x,
                      int64_t n, int64_t nrhs, T* residual, double* scale);

// The calling thread's scratch for refinement, each n * nrhs: residual and
// scale, correction and the solution before a step.
template <typename T>
struct RefinementScratch {
  std::vector<T> residual, correction, saved;
  std::vector<double> scale;
};
template <typename T>
RefinementScratch<T>& refinement_scratch();

// What a factor is known to need, for each of its two systems (A, A'). The
// error an LU solve leaves comes from the factors (|L| |U| against |A|), much
// the same for every right-hand side, so each system's need is decided once,
// by a probe that depends on the factor alone: the solve of op(A) x = op(A) 1.
// A system whose probe stays within kRefineAbove is trusted and its solves
// skip the check (a warm solve of a sparse circuit costs little more than the
// check itself); any other has every solve checked and refined as needed. A
// decision made from the first caller's own right-hand side would make later
// results depend on which call came first.
enum FactorAccuracy : int { kAccuracyUnknown = 0, kAccuracyTrusted = 1, kAccuracyRefines = 2 };

// The probe's right-hand side, op(A) 1, into `out` (n).
template <typename T>
void probe_rhs(const CscStructure& csc, const T* values, int op, int64_t n, T* out);

// Refines x, which `solve(rhs, out, ncols)` (the plain solve of the same
// system, for ncols columns) produced from b, with the matrix's CSC values
// (those factored, which the LU back ends keep with each factor), while its
// backward error exceeds kRefineAbove, unless the system's record in
// `accuracy` (for A, and for both transposes, whose factors' errors are the
// same but for conjugation; probed on first use) trusts the factor; each step
// taken is added to `steps`. A failing solve's status is returned as is.
template <typename T, typename Solve>
Status refine_solution(const CscStructure& csc, const T* values, int op, const T* b, int64_t n,
                       int64_t nrhs, T* x, std::atomic<int> (&accuracy)[2],
                       std::atomic<uint64_t>& steps, Solve&& solve) {
  if (n == 0 || nrhs == 0) return Status::Ok();
  RefinementScratch<T>& s = refinement_scratch<T>();
  std::atomic<int>& record = accuracy[op != 0 ? 1 : 0];
  int known = record.load(std::memory_order_relaxed);
  if (known == kAccuracyUnknown) {
    // Threads probing at once find the same answer.
    s.saved.resize(static_cast<size_t>(n));
    s.correction.resize(static_cast<size_t>(n));
    s.residual.resize(static_cast<size_t>(n));
    s.scale.resize(static_cast<size_t>(n));
    probe_rhs(csc, values, op, n, s.saved.data());
    CORVANE_RETURN_IF_ERROR(solve(s.saved.data(), s.correction.data(), 1));
    const double probed = backward_error(csc, values, op, s.saved.data(),
                                         s.correction.data(), n, 1, s.residual.data(),
                                         s.scale.data());
    known = probed <= kRefineAbove ? kAccuracyTrusted : kAccuracyRefines;
    record.store(known, std::memory_order_relaxed);
  }
  if (known == kAccuracyTrusted) return Status::Ok();
  const size_t size = static_cast<size_t>(n * nrhs);
  s.residual.resize(size);
  s.scale.resize(size);
  double error =
      backward_error(csc, values, op, b, x, n, nrhs, s.residual.data(), s.scale.data());
  // (A NaN error, of a solution that overflowed, has nothing to mend.)
  for (int step = 0; step < kMaxRefinementSteps && error > kRefineAbove; ++step) {
    s.correction.resize(size);
    CORVANE_RETURN_IF_ERROR(solve(s.residual.data(), s.correction.data(), nrhs));
    s.saved.assign(x, x + size);
    for (size_t k = 0; k < size; ++k) x[k] += s.correction[k];
    steps.fetch_add(1);
    const double refined =
        backward_error(csc, values, op, b, x, n, nrhs, s.residual.data(), s.scale.data());
    if (!(refined < error)) {
      std::copy(s.saved.begin(), s.saved.end(), x);
      break;
    }
    error = refined;
  }
  return Status::Ok();
}

}  // namespace corvane
