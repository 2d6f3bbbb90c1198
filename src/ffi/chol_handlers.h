#pragma once

// The CHOLMOD handlers that no other back end shares (the rest are the shared
// bodies of ffi/backend_handlers.h bound to Chol). Matrices arrive as COO
// triplets of which only the upper triangle is read; the numerical work is
// the back end's (cholmod/chol_selinv.h, chol_chains.h, chol_updown.h).

#include <cstdint>

#include "cholmod/chol_backend.h"
#include "cholmod/chol_selinv.h"
#include "ffi/backend_handlers.h"
#include "ffi/handler_support.h"
#include "ffi/reporting.h"
#include "ffi/signatures.h"

namespace corvane {

// Entries of A^-1 at every COO position, in input order, by `inverse` (a
// function of Ops's value type). Bound to Chol or CholComplex, Reporting<B>
// (all NaN when the factorization fails) or Explaining<B>.
template <typename Ops, auto inverse>
ffi::Error selinv_body(sig::S32 Ai, sig::S32 Aj, ValuesIn<Ops> Ax, ValuesOut<Ops> out,
                       int64_t n) {
  CORVANE_RETURN_IF_ERROR(check_same_length(Backend::kChol, Ai, Aj, Ax));
  const int64_t nnz = count(Ai);
  CORVANE_RETURN_IF_ERROR(check_result_holds(Backend::kChol, "out", out, nnz));

  HeldFactor<solver_of<Ops>> factor;
  const ffi::Error step = factorized<Ops>(Ai, Aj, Ax, n, factor);
  if (reported<Ops>(step, out->typed_data(), nnz)) return ffi::Error::Success();
  CORVANE_RETURN_IF_ERROR(step);
  return to_error(inverse(*factor.pattern, *factor.numeric, nnz, out->typed_data()));
}

// The scalar recurrence over a simplicial LDL' copy of the factor.
template <typename Ops>
ffi::Error selinv_handler(sig::S32 Ai, sig::S32 Aj, ValuesIn<Ops> Ax, ValuesOut<Ops> out,
                          int64_t n) {
  return selinv_body<Ops, &selected_inverse<ValueOf<Ops>>>(Ai, Aj, Ax, out, n);
}

// The block recurrence over the supernodes of the factor itself (real values).
template <typename Ops>
ffi::Error blocked_selinv_handler(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64Out out,
                                  int64_t n) {
  return selinv_body<Ops, &blocked_selected_inverse>(Ai, Aj, Ax, out, n);
}

// Solve with A + C C' (downdate 0) or A - C C' (otherwise); also its log-determinant.
ffi::Error updown_solve_handler(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64 C, sig::F64 b,
                                sig::F64Out x, sig::F64Out logdet, int64_t mode,
                                int64_t downdate);

// Factor once, then push each right-hand side through its own chain of modes.
ffi::Error chained_solve_handler(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, ffi::RemainingArgs rhs,
                                 ffi::RemainingRets outs, sig::Int64Span mode_chain,
                                 sig::Int64Span chain_lens, int64_t want_logdet, int64_t n);

// The same over a batch of value sets (Ax (batch, nnz)).
ffi::Error chained_solve_batched_handler(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax,
                                         ffi::RemainingArgs rhs, ffi::RemainingRets outs,
                                         sig::Int64Span mode_chain, sig::Int64Span chain_lens,
                                         int64_t want_logdet, int64_t n);

}  // namespace corvane
