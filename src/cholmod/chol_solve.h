#pragma once

#include <cholmod.h>

#include <cstdint>
#include <string>

#include "base/status.h"

namespace corvane {

// Solves the row-major n x nrhs block b into x with the factor in CHOLMOD
// solve mode `mode` (0..8, CHOLMOD's `sys`): on the calling thread, or in
// 64-column panels on worker threads for wide blocks. T is double, or
// Complex for a complex factor.
template <typename T>
Status chol_solve_one(const cholmod_factor* factor, int mode, const T* b, int64_t n,
                      int64_t nrhs, T* x);

// Columns c0 .. c0 + w - 1 of the row-major block (row stride ld) on the
// calling thread's context and buffers. Returns an error text, empty on success.
template <typename T>
std::string solve_chol_panel(const cholmod_factor* factor, int mode, const T* b, int64_t n,
                             int64_t ld, int64_t c0, int64_t w, T* x);

}  // namespace corvane
