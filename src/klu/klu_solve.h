#pragma once

#include <cstdint>

#include "klu/klu_numeric.h"
#include "klu/klu_pattern.h"
#include "xla/ffi/api/ffi.h"

namespace corvane {

// Solves A x = b (or A' x = b) for the row-major n x nrhs block b with a KLU
// factor. Narrow blocks run on the calling thread in the factor's own
// workspace, under its solve_mutex; wide blocks run in 64-column panels, each
// worker on a private copy of the factor's record with its own Xwork, so they
// never contend.
xla::ffi::Error klu_solve_one(const KluPattern& pattern, KluNumericHolder& holder, bool trans,
                              const double* b, int64_t n, int64_t nrhs, double* x);

}  // namespace corvane
