#pragma once

#include <atomic>
#include <cstdint>

namespace corvane {

// Process-wide settings and counters: single atomic values, written by the
// module's setter functions (or by successful factorizations) and read by
// handler threads at each use. Nothing resets them.

// Capacity of each pattern's numeric cache, per back end, and the bound shared
// by the three token stores. Never 0: the setters store 1 for 0.
inline std::atomic<uint64_t> num_cache_size{8};
inline std::atomic<uint64_t> lu_cache_size{32};
inline std::atomic<uint64_t> umf_cache_size{32};
inline std::atomic<uint64_t> token_cache_size{64};

// CHOLMOD's supernodal strategy (0 simplicial, 1 automatic, 2 supernodal),
// stored verbatim: CHOLMOD itself decides what other values mean.
inline std::atomic<int32_t> supernodal_mode{1};

// Successful numeric factorizations (refactorizations included), per back end.
inline std::atomic<uint64_t> chol_factorization_count{0};
inline std::atomic<uint64_t> klu_factorization_count{0};
inline std::atomic<uint64_t> umf_factorization_count{0};

}  // namespace corvane
