#pragma once

#include <atomic>
#include <cstdint>

namespace corvane {

// Process-wide solver settings: single atomic values, written by the module's
// setter functions and read by handler threads at each use.

// CHOLMOD's supernodal strategy (0 simplicial, 1 automatic, 2 supernodal),
// stored verbatim: CHOLMOD itself decides what other values mean.
inline std::atomic<int32_t> supernodal_mode{1};

inline void set_supernodal(int32_t mode) { supernodal_mode.store(mode); }

}  // namespace corvane
