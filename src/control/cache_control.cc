#include "control/cache_control.h"

#include <algorithm>

#include "cholmod/chol_backend.h"
#include "klu/klu_backend.h"
#include "state/backend_state.h"
#include "state/settings.h"
#include "umfpack/umf_backend.h"

namespace corvane {
namespace {

template <typename B>
struct BackendTag {
  using type = B;
};

// Calls fn(BackendTag<B>{}) for every back end, in this order (the real
// descriptions first, then the complex ones).
template <typename Fn>
void for_each_backend(Fn&& fn) {
  fn(BackendTag<Chol>{});
  fn(BackendTag<Klu>{});
  fn(BackendTag<Umf>{});
  fn(BackendTag<CholComplex>{});
  fn(BackendTag<KluComplex>{});
  fn(BackendTag<UmfComplex>{});
}

template <typename B>
void set_cache_capacity(uint64_t capacity) {
  const uint64_t value = std::max<uint64_t>(capacity, 1);
  BackendState<B>& state = state_of<B>();
  state.cache_capacity.store(value);
  if constexpr (B::kCapacityTrims) {
    auto lock = state.patterns.lock();
    state.patterns.for_each_locked(
        [value](const Pattern<B>& pattern) { pattern.numeric_cache.trim(value); });
  }
}

}  // namespace

// A capacity is the back end's, for real and complex values alike.
void set_num_cache_size(uint64_t capacity) {
  set_cache_capacity<Chol>(capacity);
  set_cache_capacity<CholComplex>(capacity);
}

void set_lu_cache_size(uint64_t capacity) {
  set_cache_capacity<Klu>(capacity);
  set_cache_capacity<KluComplex>(capacity);
}

void set_umf_cache_size(uint64_t capacity) {
  set_cache_capacity<Umf>(capacity);
  set_cache_capacity<UmfComplex>(capacity);
}

void set_token_cache_size(uint64_t bound) { token_cache_size.store(std::max<uint64_t>(bound, 1)); }

void set_supernodal(int32_t mode) { supernodal_mode.store(mode); }

void set_lu_pivot_tolerance(double tolerance) {
  lu_pivot_tolerance.store(tolerance < 0.0 ? -1.0 : tolerance);
}

double lu_pivot_tolerance_value() { return lu_pivot_tolerance.load(); }

uint64_t refinement_step_count() {
  return state_of<Klu>().refinement_steps.load() + state_of<Umf>().refinement_steps.load() +
         state_of<KluComplex>().refinement_steps.load() +
         state_of<UmfComplex>().refinement_steps.load();
}

uint64_t factorization_count() {
  uint64_t total = 0;
  for_each_backend([&total](auto tag) {
    total += state_of<typename decltype(tag)::type>().factorizations.load();
  });
  return total;
}

uint64_t cache_size() {
  uint64_t total = 0;
  for_each_backend([&total](auto tag) {
    auto& patterns = state_of<typename decltype(tag)::type>().patterns;
    auto lock = patterns.lock();
    total += patterns.count_locked();
  });
  return total;
}

// Each back end's tokens (and the generation that invalidates last hits) are
// cleared before its pattern-cache mutex is released, keeping the lock order
// pattern cache, then token store.
void clear_cache() {
  for_each_backend([](auto tag) {
    using B = typename decltype(tag)::type;
    BackendState<B>& state = state_of<B>();
    auto lock = state.patterns.lock();
    state.patterns.clear_locked();
    if constexpr (B::kKeepsLastHit) cache_generation.fetch_add(1);
    state.tokens.clear();
  });
}

}  // namespace corvane
