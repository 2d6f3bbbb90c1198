#pragma once

#include <cstdint>
#include <memory>

#include "sparse/csc.h"
#include "state/numeric_cache.h"
#include "state/pattern_cache.h"

namespace corvane {

// One sparsity pattern of back end B: the key (n and the COO indices, in
// input order), the CSC structure of the triangle B reads with its slot map,
// B's symbolic analysis, and the cache of B's numeric factors for it. Depends
// on the indices only and is immutable once built, apart from its numeric
// cache. B is one of the back-end descriptions of state/backend_state.h.
template <typename B>
struct Pattern {
  PatternKey key;
  CscStructure csc;
  typename B::Symbolic symbolic;
  // For a back end that reads the upper triangle: the first entry below the
  // diagonal without its mirror above (first_unmirrored_entry), else -1.
  int64_t unmirrored_entry = -1;
  mutable NumericCache<typename B::Numeric> numeric_cache;

  int64_t n() const { return key.n; }
};

template <typename B>
using PatternPtr = std::shared_ptr<const Pattern<B>>;

template <typename B>
using NumericPtr = std::shared_ptr<typename B::Numeric>;

// A kept factor: the pattern keeps alive everything the numeric factor
// depends on, even after clear_cache has dropped it from the pattern cache.
template <typename B>
struct HeldFactor {
  PatternPtr<B> pattern;
  NumericPtr<B> numeric;
};

// A thread's last pattern-cache hit, for back ends that keep one, and the
// cache_generation read at the start of that lookup; trusted only while the
// generation is current.
template <typename B>
struct LastHit {
  PatternPtr<B> pattern;
  uint64_t generation = 0;
};

}  // namespace corvane
