#pragma once

// Implementations of the KLU handlers (bound through ffi/catalogue.def). The
// matrix is general and square, taken from the triplets unchanged; "trans"
// nonzero selects A' x = b.

#include "ffi/signatures.h"

namespace corvane {

xla::ffi::Error lu_solve_f64_impl(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64 b,
                                  sig::F64Out x, int64_t trans);
xla::ffi::Error lu_solve_batched_f64_impl(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64 b,
                                          sig::F64Out x, int64_t trans);
xla::ffi::Error lu_factor_f64_impl(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::S64Out token,
                                   int64_t n);
xla::ffi::Error lu_solve_factor_f64_impl(sig::S64 token, sig::F64 b, sig::F64Out x,
                                         int64_t trans);
xla::ffi::Error lu_solve_factor_batched_f64_impl(sig::S64 token, sig::F64 b, sig::F64Out x,
                                                 int64_t trans);
xla::ffi::Error lu_logdet_f64_impl(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64Out out,
                                   int64_t n);
xla::ffi::Error lu_logdet_batched_f64_impl(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax,
                                           sig::F64Out out, int64_t n);
xla::ffi::Error lu_logdet_factor_f64_impl(sig::S64 token, sig::F64Out out);
xla::ffi::Error lu_logdet_factor_batched_f64_impl(sig::S64 token, sig::F64Out out);

}  // namespace corvane
