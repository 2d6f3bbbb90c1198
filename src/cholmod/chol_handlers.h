#pragma once

// The CHOLMOD handlers that no other back end shares (the rest are the shared
// bodies of ffi/backend_handlers.h with CholOps). Matrices arrive as COO
// triplets of which only the upper triangle is read.

#include "ffi/signatures.h"

namespace corvane {

// Entries of A^-1 at every COO position, in input order. Instantiated for
// CholOps and Reporting<CholOps> (all NaN when the factorization fails).
template <typename Ops>
xla::ffi::Error selinv_handler(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64Out out, int64_t n);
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

}  // namespace corvane
