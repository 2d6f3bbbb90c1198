#pragma once

#include <atomic>
#include <cstdint>

namespace corvane {

// Process-wide settings shared by the back ends: single atomic values, written
// by the module's setter functions and read by handler threads at each use.
// Nothing resets them. Each back end's own cache capacity and factorization
// counter sit in its BackendState (state/backend_state.h).

// The bound shared by the back ends' token stores. Never 0: the setter stores
// 1 for 0.
inline std::atomic<uint64_t> token_cache_size{64};

// The pivot tolerance of KLU (Common.tol) and UMFPACK
// (Control[UMFPACK_PIVOT_TOLERANCE]) factorizations; negative for each
// library's own default. Part of every LU factor's cache key.
inline std::atomic<double> lu_pivot_tolerance{-1.0};

// CHOLMOD's supernodal strategy (0 simplicial, 1 automatic, 2 supernodal),
// stored verbatim: CHOLMOD itself decides what other values mean.
inline std::atomic<int32_t> supernodal_mode{1};

}  // namespace corvane
