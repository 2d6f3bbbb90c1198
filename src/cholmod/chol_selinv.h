#pragma once

#include <cstdint>

#include "base/status.h"
#include "cholmod/chol_backend.h"

namespace corvane {

// out[e] = (A^-1)(Ai[e], Aj[e]) for every COO entry of the pattern, in input
// order: the Takahashi recurrence over the numeric's simplicial LDL' copy gives
// the inverse on L's pattern; the rare entry off that pattern (a lower entry
// whose mirror is not in A) is read from a solve with its column of the
// identity instead.
Status selected_inverse(const CholPattern& pattern, CholNumeric& numeric, int64_t nnz,
                        double* out);

}  // namespace corvane
