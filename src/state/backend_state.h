#pragma once

// The generic back-end layer: every back end's patterns, numeric factors,
// caches and tokens go through the pieces here, parameterised by a back-end
// description B. B supplies only what differs between the solver libraries:
//
//   kBackend               identity and message prefix (base/backend.h)
//   kTriangle              which triangle of the triplets it reads
//   kKeptRows              which right-hand-side rows a kept factor accepts
//   kDefaultCacheCapacity  numeric factors a pattern keeps, until set
//   kCapacityTrims         whether setting the capacity trims existing caches
//   kKeepsLastHit          whether each thread remembers its last pattern
//                          (then last_hit() is that thread's slot)
//   Symbolic, Numeric      its symbolic analysis and numeric holder types
//   Storage, kRecycles     lookup_or_factorize's recycling (state/numeric_cache.h)
//   analyze(pattern)       the symbolic analysis of a pattern whose key and
//                          CSC structure are set, from the pattern alone (so
//                          that no value set's result depends on which came
//                          first). Fails INVALID_ARGUMENT.
//   factor_setting()       what besides the values its factors depend on (the
//                          LU pivot tolerance), read once per lookup
//   factorize(pattern, values, nnz, setting, recycled, out)   one numeric
//                          factorization under that setting; fails INTERNAL
//   check_op(op)           its solve "mode" or "trans" attribute
//   solve(pattern, numeric, op, b, n, nrhs, x)   the row-major n x nrhs block
//   logdet(pattern, numeric, out)   log |det A|; slogdet(..., sign, log_abs)
//                          for the back ends that have signed determinants

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "base/backend.h"
#include "base/status.h"
#include "base/values.h"
#include "sparse/csc.h"
#include "state/pattern.h"
#include "state/settings.h"
#include "state/token_store.h"

namespace corvane {

// Which rows of a right-hand side a kept factor may be given, where its
// library does not check them itself.
enum class KeptRows {
  kLibraryChecks,  // the library refuses a block of another dimension itself
  kAtMost,         // no more rows than the factor's dimension
  kExactly,        // exactly the factor's dimension
};

// What the LU back ends (kB, values of type T) have in common: every entry of
// the triplets read; a "trans" attribute of 0 (A) or 1 (A'), and for complex
// values 2 (the conjugate transpose), any other value refused rather than
// guessed at; a capacity that stops existing caches growing rather than
// trimming them; no thread keeps a last hit; factors made under the process's
// pivot tolerance.
template <Backend kB, typename T = double>
struct LuBackendRules {
  using Value = T;
  static double factor_setting() { return lu_pivot_tolerance.load(); }
  static constexpr Triangle kTriangle = Triangle::kFull;
  static constexpr uint64_t kDefaultCacheCapacity = 32;
  static constexpr bool kCapacityTrims = false;
  static constexpr bool kKeepsLastHit = false;
  static Status check_op(int64_t trans) {
    if constexpr (kIsComplex<T>) {
      if (trans < 0 || trans > 2) {
        return Status::InvalidArgument(message(kB, "trans must be 0, 1 or 2"));
      }
    } else if (trans != 0 && trans != 1) {
      return Status::InvalidArgument(message(kB, "trans must be 0 or 1"));
    }
    return Status::Ok();
  }
};

// Where the plain ids of complex factors start, far from the real ones'.
inline constexpr uint64_t kFirstComplexId = uint64_t{1} << 40;

// What back end B keeps for the whole process: its pattern cache, token
// store, numeric-cache capacity, count of successful factorizations
// (refactorizations included) and count of iterative-refinement steps.
template <typename B>
struct BackendState {
  PatternCache<Pattern<B>> patterns;
  TokenStore<HeldFactor<B>> tokens{B::kBackend, kIsComplex<typename B::Value> ? kFirstComplexId : 1};
  std::atomic<uint64_t> cache_capacity{B::kDefaultCacheCapacity};
  std::atomic<uint64_t> factorizations{0};
  std::atomic<uint64_t> refinement_steps{0};
};

// B's state, made on first use and never destroyed, so nothing depends on
// exit order.
template <typename B>
BackendState<B>& state_of() {
  static auto* state = new BackendState<B>();
  return *state;
}

// Assembles the pattern of (rows, cols, nnz, n) and has B analyse it.
template <typename B>
Status build_pattern(const int32_t* rows, const int32_t* cols, int64_t nnz,
                     int64_t n, PatternPtr<B>& out) {
  auto pattern = std::make_shared<Pattern<B>>();
  std::string error;
  if (!assemble_csc(rows, cols, nnz, n, B::kBackend, B::kTriangle, pattern->csc, error)) {
    return Status::InvalidArgument(std::move(error));
  }
  if (B::kTriangle == Triangle::kUpper) {
    pattern->unmirrored_entry = first_unmirrored_entry(rows, cols, nnz, pattern->csc);
  }
  pattern->key.assign(rows, cols, nnz, n);
  CORVANE_RETURN_IF_ERROR(B::analyze(*pattern));
  out = std::move(pattern);
  return Status::Ok();
}

// Sets `out` to the pattern for (rows, cols, nnz, n): from the thread's last
// hit without any lock while the cache generation is unchanged (back ends
// that keep one), else from B's pattern cache, else built under the cache's
// mutex and cached. Any failure is the
// caller's input (INVALID_ARGUMENT) and leaves the last hit alone.
template <typename B>
Status find_pattern(const int32_t* rows, const int32_t* cols, int64_t nnz,
                    int64_t n, PatternPtr<B>& out) {
  auto build = [&](PatternPtr<B>& built) {
    return build_pattern<B>(rows, cols, nnz, n, built);
  };
  if constexpr (B::kKeepsLastHit) {
    LastHit<B>& last = B::last_hit();
    const uint64_t generation = cache_generation.load();
    if (last.pattern && last.generation == generation &&
        last.pattern->key.matches(rows, cols, nnz, n)) {
      out = last.pattern;
      return Status::Ok();
    }
    CORVANE_RETURN_IF_ERROR(state_of<B>().patterns.get(rows, cols, nnz, n, build, out));
    last.pattern = out;
    last.generation = generation;
    return Status::Ok();
  } else {
    return state_of<B>().patterns.get(rows, cols, nnz, n, build, out);
  }
}

// Sets `out` to the factor of the pattern's matrix with these values (nnz of
// them, COO order): from the pattern's numeric cache on an exact match, else
// factorized on the calling thread and cached. A failure (INTERNAL) caches
// nothing. The cache keys complex values by their parts.
template <typename B>
Status find_numeric(const PatternPtr<B>& pattern, const typename B::Value* values, int64_t nnz,
                    NumericPtr<B>& out) {
  BackendState<B>& state = state_of<B>();
  const double setting = B::factor_setting();
  constexpr int kParts = kDoublesPer<typename B::Value>;
  return lookup_or_factorize<B>(
      pattern->numeric_cache, reinterpret_cast<const double*>(values), kParts * nnz, setting,
      state.cache_capacity, state.factorizations,
      [&](typename B::Storage recycled, NumericPtr<B>& made) {
        return B::factorize(*pattern, values, nnz, setting, std::move(recycled), made);
      },
      out);
}

}  // namespace corvane
