#pragma once

#include <cholmod.h>

#include <cstdint>

#include "base/status.h"

namespace corvane {

// Pushes each of R right-hand sides through its own chain of CHOLMOD solve
// modes with one factor: chain r is modes[o_r .. o_r + lens[r] - 1], where o_r
// is the sum of the earlier lengths, and each step's output is the next step's
// input. rhs[r] and out[r] are n x nrhs[r] row-major blocks; an empty chain
// copies. Intermediates alternate between the thread's two chain scratch
// vectors. A mode is checked when its step is reached, so earlier chains are
// complete when a later one fails.
Status run_solve_chains(const cholmod_factor* factor, int64_t n, const double* const* rhs,
                        const int64_t* nrhs, const int64_t* modes, const int64_t* lens, int64_t R,
                        double* const* out);

}  // namespace corvane
