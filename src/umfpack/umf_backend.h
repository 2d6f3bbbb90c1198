#pragma once

// UMFPACK as a back end of the generic layer (state/backend_state.h): a
// general square matrix, every entry read, analysed by umfpack_di_symbolic
// from the pattern alone and factorized by umfpack_di_numeric.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/backend.h"
#include "base/status.h"
#include "base/values.h"
#include "sparse/csc.h"
#include "sparse/refinement.h"
#include "state/backend_state.h"
#include "state/pattern.h"

namespace corvane {

// Owns an UMFPACK Symbolic object; frees it with umfpack_di_free_symbolic
// (umfpack_zi_free_symbolic for complex values).
template <typename T>
struct UmfSymbolicDeleter {
  void operator()(void* symbolic) const;
};
template <typename T>
using UmfSymbolicPtr = std::unique_ptr<void, UmfSymbolicDeleter<T>>;

// One UMFPACK numeric factorization, freed with umfpack_di_free_numeric
// (umfpack_zi_free_numeric). No mutex: solves take all their workspace from
// the calling thread and only read the factor, so any number of threads may
// solve with it at once.
template <typename T>
struct UmfNumericOf {
  void* factor = nullptr;
  // The CSC values factored, for refinement's residuals.
  std::vector<T> values;
  // What solves of A (0) and of its transposes (1) need (sparse/refinement.h).
  mutable std::atomic<int> accuracy[2] = {kAccuracyUnknown, kAccuracyUnknown};
  double rcond = 0.0;  // Info[UMFPACK_RCOND] of the factorization

  UmfNumericOf() = default;
  explicit UmfNumericOf(void* numeric) : factor(numeric) {}
  UmfNumericOf(const UmfNumericOf&) = delete;
  UmfNumericOf& operator=(const UmfNumericOf&) = delete;
  ~UmfNumericOf();
};
using UmfNumeric = UmfNumericOf<double>;

// Solves op(A) x = b (op 0: A, 1: A', 2: the conjugate transpose, complex
// values only) for the row-major n x nrhs block; 128 columns or more are
// split into 64-column panels over several threads, which share the factor
// without a lock. INTERNAL on a failing solve.
template <typename T>
Status umf_solve_one(const UmfNumericOf<T>& numeric, int op, const T* b, int64_t n, int64_t nrhs,
                     T* x);

// log |det A| from UMFPACK's mantissa and exponent, so a determinant beyond
// the range of a double still gives a finite log. NaN when UMFPACK reports
// no usable determinant, or a pivot or scale factor is zero or not finite.
// A pivot or scale factor beyond 1e±300, which UMFPACK's determinant cannot
// take without looping forever, makes it a plain sum of their logs instead.
template <typename T = double>
double umf_log_abs_det(void* numeric);

// umf_log_abs_det of the numeric's factor into `out`; INTERNAL "matrix is
// singular" when it is not finite, and `out` is left alone.
template <typename T>
Status umf_logdet(const UmfNumericOf<T>& numeric, double& out);

// The same with det A's sign (+1.0 or -1.0; for complex values its phase):
// UMFPACK's mantissa's, or, where its determinant is not asked (see
// umf_log_abs_det), the one the pivots and permutations give. Both are left
// alone on failure.
template <typename T>
Status umf_slogdet(const UmfNumericOf<T>& numeric, T& sign, double& log_abs);

// UMFPACK for values of type T: double (umfpack_di_*) or std::complex<double>
// (umfpack_zi_*, its values packed as UMFPACK allows when Az is null). Keeps
// no last hit: next to UMFPACK's own work the pattern cache's lock costs
// little.
template <typename T>
struct UmfOf : LuBackendRules<Backend::kUmf, T> {
  static constexpr Backend kBackend = Backend::kUmf;
  // UMFPACK takes the dimension from the factor and is never told b's, while
  // the workspace is sized from b: a mismatch would read and write past it.
  static constexpr KeptRows kKeptRows = KeptRows::kExactly;
  // UMFPACK has no refactorization into existing storage, so an evicted
  // factor is simply released and every miss runs umfpack_di_numeric afresh.
  static constexpr bool kRecycles = false;
  using Symbolic = UmfSymbolicPtr<T>;
  using Numeric = UmfNumericOf<T>;
  using Storage = std::nullptr_t;

  // Runs under the UMFPACK pattern-cache mutex.
  static Status analyze(Pattern<UmfOf>& pattern);
  // Any nonzero status fails, UMFPACK's singular-matrix warning included.
  // `tolerance` sets both of UMFPACK's pivot tolerances (its defaults when
  // negative).
  static Status factorize(const Pattern<UmfOf>& pattern, const T* values, int64_t nnz,
                          double tolerance, Storage, NumericPtr<UmfOf>& out);
  // umf_solve_one, refined (sparse/refinement.h) when the backward error
  // calls for it.
  static Status solve(const Pattern<UmfOf>& pattern, const Numeric& numeric, int64_t trans,
                      const T* b, int64_t n, int64_t nrhs, T* x);
  static Status logdet(const Pattern<UmfOf>&, const Numeric& numeric, double& out) {
    return umf_logdet(numeric, out);
  }
  static Status slogdet(const Pattern<UmfOf>&, const Numeric& numeric, T& sign,
                        double& log_abs) {
    return umf_slogdet(numeric, sign, log_abs);
  }
  // Info[UMFPACK_RCOND]: the smallest over the largest pivot magnitude.
  static Status rcond(const Pattern<UmfOf>&, const Numeric& numeric, double& out) {
    out = numeric.rcond;
    return Status::Ok();
  }
};

using Umf = UmfOf<double>;
using UmfComplex = UmfOf<Complex>;
using UmfPattern = Pattern<Umf>;
using UmfPatternPtr = PatternPtr<Umf>;
using UmfNumericPtr = NumericPtr<Umf>;

}  // namespace corvane
