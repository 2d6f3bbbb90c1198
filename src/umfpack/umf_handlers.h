#pragma once

// Implementations of the UMFPACK handlers (bound through ffi/catalogue.def).
// Matrices arrive as COO triplets of a general square matrix, duplicates
// summed; any nonzero `trans` solves with the transpose.

#include "ffi/signatures.h"

namespace corvane {

// x = A^-1 b (trans 0) or A^-T b.
xla::ffi::Error umf_solve_f64_impl(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64 b,
                                   sig::F64Out x, int64_t trans);
// The same for a batch of value sets (Ax (batch, nnz)) and blocks b (batch, n[, nrhs]).
xla::ffi::Error umf_solve_batched_f64_impl(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64 b,
                                           sig::F64Out x, int64_t trans);
// Factor A and keep the factor under a new UMFPACK token (id, 0).
xla::ffi::Error umf_factor_f64_impl(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::S64Out token,
                                    int64_t n);
// Solve with the factor behind a token; b must have the factor's dimension.
xla::ffi::Error umf_solve_factor_f64_impl(sig::S64 token, sig::F64 b, sig::F64Out x,
                                          int64_t trans);
// The same for a batch of blocks, with one shared token or one per item.
xla::ffi::Error umf_solve_factor_batched_f64_impl(sig::S64 token, sig::F64 b, sig::F64Out x,
                                                  int64_t trans);
// log |det A|.
xla::ffi::Error umf_logdet_f64_impl(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64Out out,
                                    int64_t n);
// The same for a batch of value sets (Ax (batch, nnz)).
xla::ffi::Error umf_logdet_batched_f64_impl(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax,
                                            sig::F64Out out, int64_t n);
// log |det A| of the factor behind a token.
xla::ffi::Error umf_logdet_factor_f64_impl(sig::S64 token, sig::F64Out out);
// The same for (batch, 2) tokens.
xla::ffi::Error umf_logdet_factor_batched_f64_impl(sig::S64 token, sig::F64Out out);

}  // namespace corvane
