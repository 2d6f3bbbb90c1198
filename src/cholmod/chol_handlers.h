#pragma once

// Implementations of the CHOLMOD handlers (bound through ffi/catalogue.def).
// Matrices arrive as COO triplets of which only the upper triangle is read.

#include "ffi/signatures.h"

namespace corvane {

// x = the solve of b in CHOLMOD mode `mode` (0 means A x = b).
xla::ffi::Error solve_f64_impl(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64 b, sig::F64Out x,
                               int64_t mode);
// The same for a batch of value sets (Ax (batch, nnz)) and blocks b (batch, n[, nrhs]).
xla::ffi::Error solve_batched_f64_impl(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64 b,
                                       sig::F64Out x, int64_t mode);
// log det A.
xla::ffi::Error logdet_f64_impl(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64Out out, int64_t n);
// Entries of A^-1 at every COO position, in input order.
xla::ffi::Error selinv_f64_impl(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64Out out, int64_t n);
// Solve with A + C C' (downdate 0) or A - C C' (otherwise); also its log-determinant.
xla::ffi::Error updown_solve_f64_impl(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64 C,
                                      sig::F64 b, sig::F64Out x, sig::F64Out logdet, int64_t mode,
                                      int64_t downdate);
// Factor once, then push each right-hand side through its own chain of modes.
xla::ffi::Error factor_solve_f64_impl(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax,
                                      xla::ffi::RemainingArgs rhs, xla::ffi::RemainingRets outs,
                                      sig::Int64Span mode_chain, sig::Int64Span chain_lens,
                                      int64_t want_logdet, int64_t n);
// The same over a batch of value sets (Ax (batch, nnz)).
xla::ffi::Error factor_solve_batched_f64_impl(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax,
                                              xla::ffi::RemainingArgs rhs,
                                              xla::ffi::RemainingRets outs,
                                              sig::Int64Span mode_chain, sig::Int64Span chain_lens,
                                              int64_t want_logdet, int64_t n);
// Factor A and keep the factor under a new token (id, 0).
xla::ffi::Error factor_f64_impl(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::S64Out token,
                                int64_t n);
// Solve with the factor behind a token.
xla::ffi::Error solve_factor_f64_impl(sig::S64 token, sig::F64 b, sig::F64Out x, int64_t mode);
// The same for a batch of blocks, with one shared token or one per item.
xla::ffi::Error solve_factor_batched_f64_impl(sig::S64 token, sig::F64 b, sig::F64Out x,
                                              int64_t mode);
// log det of the factor behind a token, as computed when it was factored.
xla::ffi::Error logdet_factor_f64_impl(sig::S64 token, sig::F64Out out);
// The same for (batch, 2) tokens.
xla::ffi::Error logdet_factor_batched_f64_impl(sig::S64 token, sig::F64Out out);

}  // namespace corvane
