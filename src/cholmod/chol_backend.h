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
#include "base/values.h"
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

// CHOLMOD for values of type T: double, or std::complex<double> for a
// Hermitian positive definite matrix (xtype CHOLMOD_COMPLEX, its upper
// triangle read; the factor is L Lᴴ and "L'" in a solve mode means Lᴴ).
template <typename T>
struct CholOf {
  static constexpr Backend kBackend = Backend::kChol;
  using Value = T;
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

  static Status analyze(Pattern<CholOf>& pattern);
  // A factor depends on its values alone.
  static double factor_setting() { return 0.0; }
  // Fails when the matrix is not positive definite, CHOLMOD fails, or the
  // log-determinant is not finite.
  static Status factorize(const Pattern<CholOf>& pattern, const T* values, int64_t nnz,
                          double setting, Storage recycled, NumericPtr<CholOf>& out);
  // CHOLMOD's solve modes are 0..8; negative values fail as large unsigned ones.
  static Status check_op(int64_t mode) {
    if (static_cast<uint64_t>(mode) > 8) {
      return Status::InvalidArgument(message(kBackend, "invalid solve mode"));
    }
    return Status::Ok();
  }
  static Status solve(const Pattern<CholOf>&, CholNumeric& numeric, int64_t mode, const T* b,
                      int64_t n, int64_t nrhs, T* x) {
    return chol_solve_one(numeric.factor.get(), static_cast<int>(mode), b, n, nrhs, x);
  }
  // Computed and checked when the factor was made.
  static Status logdet(const Pattern<CholOf>&, const CholNumeric& numeric, double& out) {
    out = numeric.logdet;
    return Status::Ok();
  }
  static LastHit<CholOf>& last_hit() { return chol_workspace().scratch<T>().last_hit; }
};

using Chol = CholOf<double>;
using CholComplex = CholOf<Complex>;
using CholPattern = Pattern<Chol>;
using CholPatternPtr = PatternPtr<Chol>;
using CholNumericPtr = NumericPtr<Chol>;

// A cholmod_sparse header over the pattern's arrays (stype 1: upper triangle
// stored, the rest ignored) with `x` as its values (interleaved for complex
// ones). Nothing is copied.
template <typename B, typename T>
cholmod_sparse chol_matrix_view(const Pattern<B>& pattern, const T* x) {
  cholmod_sparse view{};
  view.nrow = static_cast<size_t>(pattern.n());
  view.ncol = static_cast<size_t>(pattern.n());
  view.nzmax = static_cast<size_t>(pattern.csc.nnz_stored);
  view.p = const_cast<int32_t*>(pattern.csc.col_ptr.data());
  view.i = const_cast<int32_t*>(pattern.csc.row_idx.data());
  view.nz = nullptr;
  view.x = const_cast<T*>(x);  // CHOLMOD only reads a matrix it factorizes
  view.z = nullptr;
  view.stype = 1;
  view.itype = CHOLMOD_INT;
  view.xtype = kIsComplex<T> ? CHOLMOD_COMPLEX : CHOLMOD_REAL;
  view.dtype = CHOLMOD_DOUBLE;
  view.sorted = 1;
  view.packed = 1;
  return view;
}

// log det A from a factor of any kind (supernodal, simplicial LL' or LDL'),
// real or complex: the diagonal of a Hermitian factor is real.
double chol_logdet(const cholmod_factor& factor);

// Makes numeric.ldl_factor (once, under its mutex) for the users that need
// a simplicial LDL' form (of the factor's own xtype).
Status ensure_ldl_factor(CholNumeric& numeric);

}  // namespace corvane
