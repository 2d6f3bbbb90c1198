#pragma once

// Implementations of the CHOLMOD handlers (bound through ffi/catalogue.def).

#include "ffi/signatures.h"

namespace corvane {

// log det A of the SPD matrix whose upper triangle the triplets give.
xla::ffi::Error logdet_f64_impl(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64Out out, int64_t n);

}  // namespace corvane
