#pragma once

#include <cstdint>

#include "base/status.h"
#include "cholmod/chol_backend.h"

namespace corvane {

// Solves with the factor of A + C C' (`downdate` false) or A - C C' without
// refactorizing: a private copy of the numeric's simplicial LDL' form is
// modified by cholmod_updown and solved with in CHOLMOD mode `mode`; A's
// cached factors are never touched. C is row-major n x k. `logdet` gets the
// modified matrix's log-determinant before the solve runs.
Status chol_updown_solve(CholNumeric& numeric, const double* C, int64_t k, bool downdate,
                         int mode, const double* b, int64_t n, int64_t nrhs, double* x,
                         double& logdet);

}  // namespace corvane
