#pragma once

// KLU as a back end of the generic layer (state/backend_state.h): a general
// square matrix, every entry read, factorized by klu_analyze and klu_factor.

#include <klu.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>
#include <mutex>

#include "base/backend.h"
#include "base/status.h"
#include "base/values.h"
#include "sparse/csc.h"
#include "sparse/refinement.h"
#include "state/backend_state.h"
#include "state/numeric_cache.h"
#include "state/pattern.h"

namespace corvane {

struct KluSymbolicDeleter {
  void operator()(klu_symbolic* symbolic) const;  // frees with a freshly defaulted context
};
using KluSymbolicPtr = std::unique_ptr<klu_symbolic, KluSymbolicDeleter>;

// KLU keeps real and complex factors in one record type; each is freed by its
// own kind's function.
template <typename T>
struct KluFactorDeleter {
  void operator()(klu_numeric* factor) const;  // frees with a freshly defaulted context
};
template <typename T>
using KluFactorPtr = std::unique_ptr<klu_numeric, KluFactorDeleter<T>>;

// One KLU numeric factorization, shared by the cache entry that made it, the
// calls using it and kept-factor tokens.
template <typename T>
struct KluNumericOf {
  KluFactorPtr<T> factor;
  // Held by single-panel solves, which work in the factor's own Xwork.
  std::mutex solve_mutex;
  // The CSC values factored, for refinement's residuals.
  std::vector<T> values;
  // What solves of A (0) and of its transposes (1) need (sparse/refinement.h).
  std::atomic<int> accuracy[2] = {kAccuracyUnknown, kAccuracyUnknown};
};

// KLU for values of type T: double (klu_*), or std::complex<double> (klu_z_*).
template <typename T>
struct KluOf : LuBackendRules<Backend::kKlu, T> {
  static constexpr Backend kBackend = Backend::kKlu;
  // KLU would solve only the leading rows of a taller block and pass the rest
  // through as if solved; a shorter one it refuses itself.
  static constexpr KeptRows kKeptRows = KeptRows::kAtMost;
  // Every factorization pivots afresh (klu_factor): klu_refactor into an
  // evicted factor would keep the pivot order of whichever value set made
  // it, so a result's bits would depend on what ran before.
  static constexpr bool kRecycles = false;
  using Symbolic = KluSymbolicPtr;
  using Numeric = KluNumericOf<T>;
  using Storage = std::nullptr_t;

  // klu_analyze with KLU's defaults.
  static Status analyze(Pattern<KluOf>& pattern);
  // `tolerance` is Common.tol (KLU's default when negative).
  static Status factorize(const Pattern<KluOf>& pattern, const T* values, int64_t nnz,
                          double tolerance, Storage, NumericPtr<KluOf>& out);
  // klu_solve / klu_tsolve (conjugated for trans 2), refined
  // (sparse/refinement.h) when the backward error calls for it.
  static Status solve(const Pattern<KluOf>& pattern, Numeric& numeric, int64_t trans,
                      const T* b, int64_t n, int64_t nrhs, T* x);
  // klu_rcond: the smallest over the largest pivot magnitude.
  static Status rcond(const Pattern<KluOf>& pattern, const Numeric& numeric, double& out);
  static Status logdet(const Pattern<KluOf>& pattern, const Numeric& numeric, double& out);
  // The sign of det A: +1 or -1, or for complex values a unit complex number.
  static Status slogdet(const Pattern<KluOf>& pattern, const Numeric& numeric, T& sign,
                        double& log_abs);
};

using Klu = KluOf<double>;
using KluComplex = KluOf<Complex>;
using KluNumeric = KluNumericOf<double>;
using KluPattern = Pattern<Klu>;
using KluPatternPtr = PatternPtr<Klu>;
using KluNumericPtr = NumericPtr<Klu>;

// log |det A| from U's diagonal and the row scale factors (Rs may be null);
// NaN when a pivot or scale factor is zero or not finite.
template <typename T>
double klu_log_abs_det(const T* Udiag, const double* Rs, int64_t n);

// The sign of det A, for a factor whose log-determinant is finite. KLU
// factors P (R \ A) Q = L U + F: L unit lower triangular, the row scale
// factors R positive, F outside the diagonal blocks of the block triangular
// form, so det A has the sign (the phase, for complex values) of U's diagonal
// times those of the row permutation P (Pnum) and the column permutation Q
// (the symbolic one).
template <typename T>
T klu_det_sign(const klu_symbolic& symbolic, const klu_numeric& numeric);

}  // namespace corvane
