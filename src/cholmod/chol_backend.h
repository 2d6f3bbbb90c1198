#pragma once

// CHOLMOD as a back end of the generic layer (state/backend_state.h): a
// symmetric positive definite matrix, of which only the upper triangle is
// read, factorized by cholmod_analyze and cholmod_factorize.

#include <cholmod.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/backend.h"
#include "base/status.h"
#include "cholmod/chol_context.h"
#include "cholmod/chol_solve.h"
#include "sparse/csc.h"
#include "state/backend_state.h"
#include "state/numeric_cache.h"
#include "state/pattern.h"

namespace corvane {

// One numeric Cholesky factor and its log-determinant. The factor is never
// modified after publication; forms other than the one CHOLMOD made are copies.
struct CholNumeric : RecyclableFactor<CholFactorPtr> {
  double logdet = 0.0;
  std::mutex ldl_mutex;      // guards ldl_factor
  CholFactorPtr ldl_factor;  // simplicial LDL' copy, made on first need
};

struct Chol {
  static constexpr Backend kBackend = Backend::kChol;
  using Value = double;
  static constexpr Triangle kTriangle = Triangle::kUpper;
  // CHOLMOD itself refuses a block whose rows differ from the factor's.
  static constexpr KeptRows kKeptRows = KeptRows::kLibraryChecks;
  static constexpr uint64_t kDefaultCacheCapacity = 8;
  // A new capacity applies at once: every cached pattern's factors are trimmed.
  static constexpr bool kCapacityTrims = true;
  // A repeated pattern is found without taking the cache's lock.
  static constexpr bool kKeepsLastHit = true;
  // An evicted, unshared factor is refactorized in place rather than freed
  // and copied from the symbolic one again.
  static constexpr bool kRecycles = true;
  // The symbolic analysis is a factor without values; the supernodal mode in
  // force when a pattern is analysed fixes its factor kind.
  using Symbolic = CholFactorPtr;
  using Numeric = CholNumeric;
  using Storage = CholFactorPtr;

  static Status analyze(Pattern<Chol>& pattern);
  // A factor depends on its values alone.
  static double factor_setting() { return 0.0; }
  // Fails when the matrix is not positive definite, CHOLMOD fails, or the
  // log-determinant is not finite.
  static Status factorize(const Pattern<Chol>& pattern, const double* values, int64_t nnz,
                          double setting, Storage recycled, NumericPtr<Chol>& out);
  // CHOLMOD's solve modes are 0..8; negative values fail as large unsigned ones.
  static Status check_op(int64_t mode) {
    if (static_cast<uint64_t>(mode) > 8) {
      return Status::InvalidArgument(message(kBackend, "invalid solve mode"));
    }
    return Status::Ok();
  }
  static Status solve(const Pattern<Chol>&, CholNumeric& numeric, int64_t mode, const double* b,
                      int64_t n, int64_t nrhs, double* x) {
    return chol_solve_one(numeric.factor.get(), static_cast<int>(mode), b, n, nrhs, x);
  }
  // Computed and checked when the factor was made.
  static Status logdet(const Pattern<Chol>&, const CholNumeric& numeric, double& out) {
    out = numeric.logdet;
    return Status::Ok();
  }
  static LastHit<Chol>& last_hit() { return chol_workspace().last_hit; }
};

using CholPattern = Pattern<Chol>;
using CholPatternPtr = PatternPtr<Chol>;
using CholNumericPtr = NumericPtr<Chol>;

// A cholmod_sparse header over the pattern's arrays (stype 1: upper triangle
// stored, the rest ignored) with `x` as its values. Nothing is copied.
cholmod_sparse chol_matrix_view(const CholPattern& pattern, const double* x);

// log det A from a factor of any kind (supernodal, simplicial LL' or LDL').
double chol_logdet(const cholmod_factor& factor);

// Makes numeric.ldl_factor (once, under its mutex) for the users that need
// a simplicial LDL' form.
Status ensure_ldl_factor(CholNumeric& numeric);

}  // namespace corvane
