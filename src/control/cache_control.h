#pragma once

#include <cstdint>

namespace corvane {

// Tuning, counting and clearing of every back end's solver state, for the
// module's Python functions. Capacities of 0 are stored as 1.

void set_num_cache_size(uint64_t capacity);  // CHOLMOD; also trims every cached pattern
void set_lu_cache_size(uint64_t capacity);   // KLU; existing caches stop growing, none shrinks
void set_umf_cache_size(uint64_t capacity);  // UMFPACK; the same
void set_token_cache_size(uint64_t bound);   // applied at the next token insertion
void set_supernodal(int32_t mode);           // stored verbatim

// The LU back ends' pivot tolerance (state/settings.h); negative restores
// each library's default. Factors made under another tolerance are not
// served to later calls.
void set_lu_pivot_tolerance(double tolerance);
double lu_pivot_tolerance_value();

// Iterative-refinement steps the LU back ends have taken since the process
// started.
uint64_t refinement_step_count();

// Successful numeric factorizations of all back ends since the process started.
uint64_t factorization_count();

// Cached patterns, summed over the back ends (one lock at a time).
uint64_t cache_size();

// Drops every cached pattern (and so every cached factor) and every token of
// every back end, and invalidates every thread's last hit.
void clear_cache();

}  // namespace corvane
