#pragma once

#include <cstdint>

#include "base/status.h"
#include "cholmod/chol_backend.h"

namespace corvane {

// out[e] = (A^-1)(Ai[e], Aj[e]) for every COO entry of the pattern, in input
// order: the Takahashi recurrence over the numeric's simplicial LDL' copy gives
// the inverse on L's pattern; the rare entry off that pattern (a lower entry
// whose mirror is not in A) is read from a solve with its column of the
// identity instead. T is double, or Complex for a Hermitian matrix (an entry
// below the diagonal gets the conjugate of its mirror's value).
template <typename T>
Status selected_inverse(const Pattern<CholOf<T>>& pattern, CholNumeric& numeric, int64_t nnz,
                        T* out);

// The same entries from the block recurrence over the supernodes of a
// supernodal factor, with dense BLAS-3 kernels and no copy of the factor
// (cholmod/chol_supernodal_inverse.h); a simplicial factor takes the scalar
// recurrence above. Agrees with selected_inverse to rounding.
Status blocked_selected_inverse(const CholPattern& pattern, CholNumeric& numeric, int64_t nnz,
                                double* out);

}  // namespace corvane
