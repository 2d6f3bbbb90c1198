/*
 * Process-wide controls over the pattern caches, token stores and limits of CHOLMOD, KLU and
 * UMFPACK, locking one pattern cache at a time.
 */
#include "state/cache_control.h"

#include <algorithm>

#include "cholmod/chol_numeric.h"
#include "cholmod/chol_pattern.h"
#include "cholmod/chol_tokens.h"
#include "klu/klu_pattern.h"
#include "klu/klu_tokens.h"
#include "state/settings.h"
#include "umfpack/umf_pattern.h"
#include "umfpack/umf_tokens.h"

namespace corvane {

// Zero becomes 1. The store precedes the trim, so an insertion that reads the new value cannot
// regrow a trimmed cache; trimming drops entries by position, not age.
void set_num_cache_size(uint64_t capacity) {
  const uint64_t value = std::max<uint64_t>(capacity, 1);
  num_cache_size.store(value);
  PatternCache<CholPattern>& cache = chol_pattern_cache();
  auto lock = cache.lock();
  cache.for_each_locked([value](const CholPattern& pattern) { pattern.numeric_cache.trim(value); });
}

// Existing caches are not trimmed: one holding 32 factors when the size drops to 8 keeps 32 and
// replaces them in turn.
void set_lu_cache_size(uint64_t capacity) { lu_cache_size.store(std::max<uint64_t>(capacity, 1)); }

void set_umf_cache_size(uint64_t capacity) { umf_cache_size.store(std::max<uint64_t>(capacity, 1)); }

void set_token_cache_size(uint64_t bound) { token_cache_size.store(std::max<uint64_t>(bound, 1)); }

void set_supernodal(int32_t mode) { supernodal_mode.store(mode); }

uint64_t factorization_count() {
  return chol_factorization_count.load() + klu_factorization_count.load() +
         umf_factorization_count.load();
}

// Counts patterns, not their numeric factors; the total may mix moments, since the locks are taken
// in turn.
uint64_t cache_size() {
  uint64_t total = 0;
  auto count = [&total](auto& cache) {
    auto lock = cache.lock();
    total += cache.count_locked();
  };
  count(chol_pattern_cache());
  count(klu_pattern_cache());
  count(umf_pattern_cache());
  return total;
}

namespace {

// Empties one back end's pattern cache; `under_lock` (its token store, and for
// CHOLMOD the generation) runs before the cache mutex is released, keeping the
// lock order pattern cache, then token store.
template <typename Cache, typename Fn>
void clear_pattern_cache(Cache& cache, Fn&& under_lock) {
  auto lock = cache.lock();
  cache.clear_locked();
  under_lock();
}

}  // namespace

void clear_cache() {
  clear_pattern_cache(chol_pattern_cache(), [] {
    // Outdates every thread's last hit, which would otherwise still return a dropped pattern
    // without locking.
    cache_generation.fetch_add(1);
    chol_token_store().clear();
  });
  clear_pattern_cache(klu_pattern_cache(), [] { klu_token_store().clear(); });
  clear_pattern_cache(umf_pattern_cache(), [] { umf_token_store().clear(); });
}

}  // namespace corvane
