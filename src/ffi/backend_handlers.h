#pragma once

// The handler bodies the three back ends share: each is written once here and
// instantiated with a back end's description B (state/backend_state.h), or
// with Reporting<B> (ffi/reporting.h); `Ops` stands for either below. The
// back end answers with a Status, which to_error turns into the handler's
// error: a pattern failure is the caller's input (INVALID_ARGUMENT), a
// factorization or log-determinant failure the library's (INTERNAL).
//
// Check order inside each body is fixed (shapes, counts, op, result room,
// pattern, factor, work); a failing batch item leaves earlier items written.
// Bound to Explaining<B>, a failure is told in the caller's terms (the batch
// item, NaN values, the caller's column).
// Bound to Reporting<B>, a body marks an item whose factorization or
// log-determinant failed and goes on instead; it looks for INTERNAL only in
// what the numeric, logdet and slogdet steps and a token lookup return, so a
// failing solve stays an error.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "ffi/handler_support.h"
#include "ffi/reporting.h"
#include "ffi/signatures.h"
#include "state/backend_state.h"
#include "state/pattern.h"

namespace corvane {

template <typename Ops>
using HeldPtr = std::shared_ptr<const HeldFactor<solver_of<Ops>>>;

// The C++ type of Ops's values (double, or std::complex<double> for a complex
// back end) and the buffers that carry them.
template <typename Ops>
using ValueOf = typename solver_of<Ops>::Value;
template <typename Ops>
using ValuesIn = sig::ValuesOf<ValueOf<Ops>>;
template <typename Ops>
using ValuesOut = sig::ValuesOutOf<ValueOf<Ops>>;

// The kept factor behind one token. A reporting handler given the failed-
// factor token gets an INTERNAL failure, which `reported` turns into the
// item's NaN as if the factorization had failed in this call; every other
// token goes to the back end's token store, which answers only for the device
// that made it. The handlers that read word 1 (kReadsTag: the reporting ones
// and the extended kept-factor rows) first refuse a token tagged by another
// back end (id 0 names no factor, whatever its tag: it stays the empty
// token); the others ignore that word.
template <typename Ops, bool kReadsTag = reports_failures<Ops>>
ffi::Error kept_factor(const int64_t* token, int32_t device, HeldPtr<Ops>& held) {
  using B = solver_of<Ops>;
  if (reports_failures<Ops> && is_failed_token(token)) {
    return internal_error(message(B::kBackend, "the factorization behind this token failed"));
  }
  if constexpr (kReadsTag) {
    if (token_id(token) != 0) {
      CORVANE_RETURN_IF_ERROR(check_token_tag(B::kBackend, kIsComplex<typename B::Value>, token));
    }
  }
  return to_error(state_of<B>().tokens.lookup(token_id(token), device, held));
}

// The pattern of the triplets (its analysis depends on the pattern alone).
template <typename B>
ffi::Error pattern_of(sig::S32& Ai, sig::S32& Aj, int64_t n, PatternPtr<B>& pattern) {
  return to_error(find_pattern<B>(Ai.typed_data(), Aj.typed_data(), count(Ai), n, pattern));
}

// Bound to Explaining<B>, a failure is explained in the caller's terms.
template <typename Ops>
ffi::Error numeric_of(const PatternPtr<solver_of<Ops>>& pattern, const ValueOf<Ops>* values,
                      int64_t nnz, NumericPtr<solver_of<Ops>>& numeric) {
  Status status = find_numeric<solver_of<Ops>>(pattern, values, nnz, numeric);
  if constexpr (explains_failures<Ops>) {
    if (!status.ok()) status = explain_failure(*pattern, values, nnz, std::move(status));
  }
  return to_error(std::move(status));
}

// The pattern and the factor of one value set Ax: every handler that takes
// the matrix as triplets starts with these two steps. Only the second fails
// with INTERNAL.
template <typename Ops>
ffi::Error factorized(sig::S32& Ai, sig::S32& Aj, ValuesIn<Ops>& Ax, int64_t n,
                      HeldFactor<solver_of<Ops>>& factor) {
  using B = solver_of<Ops>;
  CORVANE_RETURN_IF_ERROR(pattern_of<B>(Ai, Aj, n, factor.pattern));
  return numeric_of<Ops>(factor.pattern, Ax.typed_data(), count(Ai), factor.numeric);
}

// One item's solve and log-determinants.
template <typename B>
ffi::Error solve_item(const PatternPtr<B>& pattern, const NumericPtr<B>& numeric, int64_t op,
                      const typename B::Value* b, const RhsShape& shape, typename B::Value* x) {
  return to_error(B::solve(*pattern, *numeric, op, b, shape.n, shape.nrhs, x));
}

// A scalar result goes into a result of the row's value type (for a complex
// row, the real part, the imaginary part 0).
template <typename B>
ffi::Error logdet_item(const PatternPtr<B>& pattern, const NumericPtr<B>& numeric,
                       typename B::Value& out) {
  double logdet = 0.0;
  CORVANE_RETURN_IF_ERROR(to_error(B::logdet(*pattern, *numeric, logdet)));
  out = logdet;
  return ffi::Error::Success();
}

template <typename B>
Status slogdet_item(const Pattern<B>& pattern, const typename B::Numeric& numeric,
                    typename B::Value* item) {
  double log_abs = 0.0;
  CORVANE_RETURN_IF_ERROR(B::slogdet(pattern, numeric, item[0], log_abs));
  item[1] = log_abs;
  return Status::Ok();
}

template <typename Ops>
ffi::Error solve_handler(sig::S32 Ai, sig::S32 Aj, ValuesIn<Ops> Ax, ValuesIn<Ops> b, ValuesOut<Ops> x,
                         int64_t op) {
  using B = solver_of<Ops>;
  constexpr Backend kB = B::kBackend;
  RhsShape shape;
  CORVANE_RETURN_IF_ERROR(read_rhs_shape(kB, b, shape));
  CORVANE_RETURN_IF_ERROR(check_same_length(kB, Ai, Aj, Ax));
  CORVANE_RETURN_IF_ERROR(to_error(B::check_op(op)));
  CORVANE_RETURN_IF_ERROR(check_result_matches_b(kB, "x", x, shape.item_size()));

  HeldFactor<B> factor;
  const ffi::Error step = factorized<Ops>(Ai, Aj, Ax, shape.n, factor);
  if (reported<Ops>(step, x->typed_data(), shape.item_size())) return ffi::Error::Success();
  CORVANE_RETURN_IF_ERROR(step);
  return solve_item<B>(factor.pattern, factor.numeric, op, b.typed_data(), shape, x->typed_data());
}

// Solves of a batch of value sets on one pattern; `numbering` (null: the
// call's own) places the items in the whole batch (number_items).
template <typename Ops>
ffi::Error batched_solves(sig::S32& Ai, sig::S32& Aj, ValuesIn<Ops>& Ax, ValuesIn<Ops>& b, ValuesOut<Ops>& x,
                          int64_t op, const sig::S32* numbering) {
  using B = solver_of<Ops>;
  constexpr Backend kB = B::kBackend;
  RhsShape shape;
  CORVANE_RETURN_IF_ERROR(read_batched_rhs_shape(kB, b, shape));
  const int64_t nnz = count(Ai);
  if (!is_batched_values(Ax, shape.batch, nnz)) {
    return invalid_argument(message(kB, "batched Ax must have shape (batch, nnz) matching b"));
  }
  if (count(Aj) != nnz) return invalid_argument(message(kB, "Ai, Aj must have the same length"));
  CORVANE_RETURN_IF_ERROR(to_error(B::check_op(op)));
  CORVANE_RETURN_IF_ERROR(check_result_matches_b(kB, "x", x, shape.total_size()));
  ItemNumbering items_in_whole;
  CORVANE_RETURN_IF_ERROR(number_items(kB, numbering, shape.batch, items_in_whole));

  PatternPtr<B> pattern;
  CORVANE_RETURN_IF_ERROR(
      pattern_of<B>(Ai, Aj, shape.n, pattern));
  const int64_t stride = shape.item_size();
  const int64_t items = items_to_run(shape.batch, nnz == 0 && stride == 0);
  for (int64_t k = 0; k < items; ++k) {
    ValueOf<Ops>* item = x->typed_data() + k * stride;
    NumericPtr<B> numeric;
    const ffi::Error step = numeric_of<Ops>(pattern, Ax.typed_data() + k * nnz, nnz, numeric);
    if (reported<Ops>(step, item, stride)) continue;
    CORVANE_RETURN_IF_ERROR(explained<Ops>(step, k, items_in_whole));
    CORVANE_RETURN_IF_ERROR(explained<Ops>(
        solve_item<B>(pattern, numeric, op, b.typed_data() + k * stride, shape, item), k,
        items_in_whole));
  }
  return ffi::Error::Success();
}

template <typename Ops>
ffi::Error solve_batched_handler(sig::S32 Ai, sig::S32 Aj, ValuesIn<Ops> Ax, ValuesIn<Ops> b,
                                 ValuesOut<Ops> x, int64_t op) {
  return batched_solves<Ops>(Ai, Aj, Ax, b, x, op, nullptr);
}

// The same, told where its items stand in the whole batch (sig::Numbered).
template <typename Ops>
ffi::Error numbered_solve_batched_handler(sig::S32 Ai, sig::S32 Aj, ValuesIn<Ops> Ax, ValuesIn<Ops> b,
                                          ValuesOut<Ops> x, int64_t op, sig::S32 numbering) {
  return batched_solves<Ops>(Ai, Aj, Ax, b, x, op, &numbering);
}

template <typename Ops>
ffi::Error logdet_handler(sig::S32 Ai, sig::S32 Aj, ValuesIn<Ops> Ax, ValuesOut<Ops> out, int64_t n) {
  using B = solver_of<Ops>;
  constexpr Backend kB = B::kBackend;
  CORVANE_RETURN_IF_ERROR(check_same_length(kB, Ai, Aj, Ax));
  CORVANE_RETURN_IF_ERROR(check_result_holds(kB, "out", out, 1));

  HeldFactor<B> factor;
  ffi::Error step = factorized<Ops>(Ai, Aj, Ax, n, factor);
  if (step.success()) step = logdet_item<B>(factor.pattern, factor.numeric, out->typed_data()[0]);
  if (reported<Ops>(step, out->typed_data(), 1)) return ffi::Error::Success();
  return step;
}

// Log-determinants of a batch of value sets on one pattern, kWidth results an
// item: log |det A| (1), or the sign of det A and log |det A| (2); `numbering`
// as for batched_solves.
template <typename Ops, int kWidth>
ffi::Error batched_logdets(sig::S32& Ai, sig::S32& Aj, ValuesIn<Ops>& Ax, ValuesOut<Ops>& out,
                           int64_t n, const sig::S32* numbering) {
  using B = solver_of<Ops>;
  constexpr Backend kB = B::kBackend;
  int64_t batch = 0;
  CORVANE_RETURN_IF_ERROR(read_batched_values(kB, Ai, Aj, Ax, batch));
  const int64_t nnz = count(Ai);
  // A batch beyond what kWidth * batch can count needs more room than any
  // buffer has.
  constexpr int64_t kMaxBatch = std::numeric_limits<int64_t>::max() / kWidth;
  CORVANE_RETURN_IF_ERROR(check_result_holds(
      kB, "out", out, batch > kMaxBatch ? std::numeric_limits<int64_t>::max() : kWidth * batch));
  ItemNumbering items_in_whole;
  CORVANE_RETURN_IF_ERROR(number_items(kB, numbering, batch, items_in_whole));
  ValueOf<Ops>* results = out->typed_data();
  if constexpr (kWidth == 2) {
    // The empty matrix, whose determinant is the empty product 1; KLU and
    // UMFPACK refuse to analyse it (the log-determinant rows keep that error).
    if (n == 0 && nnz == 0) {
      for (int64_t k = 0; k < batch; ++k) results[2 * k] = 1.0, results[2 * k + 1] = 0.0;
      return ffi::Error::Success();
    }
  }

  PatternPtr<B> pattern;
  CORVANE_RETURN_IF_ERROR(pattern_of<B>(Ai, Aj, n, pattern));
  for (int64_t k = 0; k < batch; ++k) {
    ValueOf<Ops>* item = results + kWidth * k;
    NumericPtr<B> numeric;
    ffi::Error step = numeric_of<Ops>(pattern, Ax.typed_data() + k * nnz, nnz, numeric);
    if (step.success()) {
      if constexpr (kWidth == 2) {
        step = to_error(slogdet_item<B>(*pattern, *numeric, item));
      } else {
        step = logdet_item<B>(pattern, numeric, item[0]);
      }
    }
    if (reported<Ops>(step, item, kWidth)) continue;
    CORVANE_RETURN_IF_ERROR(explained<Ops>(step, k, items_in_whole));
  }
  return ffi::Error::Success();
}

template <typename Ops>
ffi::Error logdet_batched_handler(sig::S32 Ai, sig::S32 Aj, ValuesIn<Ops> Ax, ValuesOut<Ops> out,
                                  int64_t n) {
  return batched_logdets<Ops, 1>(Ai, Aj, Ax, out, n, nullptr);
}

// Ax (batch, nnz); out[2k] = sign of det A_k (+1 or -1), out[2k + 1] = log |det A_k|.
template <typename Ops>
ffi::Error slogdet_handler(sig::S32 Ai, sig::S32 Aj, ValuesIn<Ops> Ax, ValuesOut<Ops> out, int64_t n) {
  return batched_logdets<Ops, 2>(Ai, Aj, Ax, out, n, nullptr);
}

// The same two, told where their items stand in the whole batch (sig::Numbered).
template <typename Ops>
ffi::Error numbered_logdet_batched_handler(sig::S32 Ai, sig::S32 Aj, ValuesIn<Ops> Ax,
                                           ValuesOut<Ops> out, int64_t n, sig::S32 numbering) {
  return batched_logdets<Ops, 1>(Ai, Aj, Ax, out, n, &numbering);
}

template <typename Ops>
ffi::Error numbered_slogdet_handler(sig::S32 Ai, sig::S32 Aj, ValuesIn<Ops> Ax, ValuesOut<Ops> out,
                                    int64_t n, sig::S32 numbering) {
  return batched_logdets<Ops, 2>(Ai, Aj, Ax, out, n, &numbering);
}

template <typename Ops>
ffi::Error factor_handler(int32_t device, sig::S32 Ai, sig::S32 Aj, ValuesIn<Ops> Ax, sig::S64Out token,
                          int64_t n) {
  using B = solver_of<Ops>;
  constexpr Backend kB = B::kBackend;
  CORVANE_RETURN_IF_ERROR(check_same_length(kB, Ai, Aj, Ax));
  CORVANE_RETURN_IF_ERROR(check_result_holds(kB, "token", token, 2));

  HeldFactor<B> factor;
  const ffi::Error step = factorized<Ops>(Ai, Aj, Ax, n, factor);
  if (reported<Ops>(step, [&] { std::copy_n(kFailedToken, 2, token->typed_data()); })) {
    return ffi::Error::Success();
  }
  CORVANE_RETURN_IF_ERROR(step);
  const uint64_t id = state_of<B>().tokens.insert(std::move(factor), device);
  token->typed_data()[0] = static_cast<int64_t>(id);
  token->typed_data()[1] = 0;
  return ffi::Error::Success();
}

template <typename Ops>
ffi::Error solve_factor_handler(int32_t device, sig::S64 token, ValuesIn<Ops> b, ValuesOut<Ops> x,
                                int64_t op) {
  using B = solver_of<Ops>;
  constexpr Backend kB = B::kBackend;
  RhsShape shape;
  CORVANE_RETURN_IF_ERROR(read_rhs_shape(kB, b, shape));
  CORVANE_RETURN_IF_ERROR(check_single_token(kB, token));
  CORVANE_RETURN_IF_ERROR(to_error(B::check_op(op)));
  CORVANE_RETURN_IF_ERROR(check_result_matches_b(kB, "x", x, shape.item_size()));

  HeldPtr<Ops> held;
  const ffi::Error step = kept_factor<Ops>(token.typed_data(), device, held);
  if (reported<Ops>(step, x->typed_data(), shape.item_size())) return ffi::Error::Success();
  CORVANE_RETURN_IF_ERROR(step);
  CORVANE_RETURN_IF_ERROR(check_kept_rows<B>(*held, shape.n));
  return solve_item<B>(held->pattern, held->numeric, op, b.typed_data(), shape, x->typed_data());
}

template <typename Ops>
ffi::Error solve_factor_batched_handler(int32_t device, sig::S64 token, ValuesIn<Ops> b, ValuesOut<Ops> x,
                                        int64_t op) {
  using B = solver_of<Ops>;
  constexpr Backend kB = B::kBackend;
  RhsShape shape;
  CORVANE_RETURN_IF_ERROR(read_batched_rhs_shape(kB, b, shape));
  bool shared = false;
  CORVANE_RETURN_IF_ERROR(check_batched_solve_tokens(kB, token, shape.batch, shared));
  CORVANE_RETURN_IF_ERROR(to_error(B::check_op(op)));
  CORVANE_RETURN_IF_ERROR(check_result_matches_b(kB, "x", x, shape.total_size()));

  const int64_t stride = shape.item_size();
  const int64_t items = items_to_run(shape.batch, shared && stride == 0);
  HeldPtr<Ops> held;
  for (int64_t k = 0; k < items; ++k) {
    ValueOf<Ops>* item = x->typed_data() + k * stride;
    if (k == 0 || !shared) {
      const ffi::Error step =
          kept_factor<Ops>(token.typed_data() + (shared ? 0 : 2 * k), device, held);
      // A shared token's failure is every item's.
      if (reported<Ops>(step, item, shared ? shape.total_size() : stride)) {
        if (shared) break;
        continue;
      }
      CORVANE_RETURN_IF_ERROR(step);
      CORVANE_RETURN_IF_ERROR(check_kept_rows<B>(*held, shape.n));
    }
    CORVANE_RETURN_IF_ERROR(solve_item<B>(held->pattern, held->numeric, op,
                                          b.typed_data() + k * stride, shape, item));
  }
  return ffi::Error::Success();
}

template <typename Ops>
ffi::Error logdet_factor_handler(int32_t device, sig::S64 token, ValuesOut<Ops> out) {
  using B = solver_of<Ops>;
  constexpr Backend kB = B::kBackend;
  CORVANE_RETURN_IF_ERROR(check_single_token(kB, token));
  CORVANE_RETURN_IF_ERROR(check_result_holds(kB, "out", out, 1));

  HeldPtr<Ops> held;
  ffi::Error step = kept_factor<Ops>(token.typed_data(), device, held);
  if (step.success()) step = logdet_item<B>(held->pattern, held->numeric, out->typed_data()[0]);
  if (reported<Ops>(step, out->typed_data(), 1)) return ffi::Error::Success();
  return step;
}

// kWidth results an item for the kept factors behind tokens (batch, 2), each
// item's from `compute(held, item)`; a failed item is NaN in a reporting
// handler. kReadsTag as for kept_factor.
template <typename Ops, int kWidth, bool kReadsTag, typename Compute>
ffi::Error kept_factor_results(int32_t device, sig::S64& token, ValuesOut<Ops>& out,
                               Compute&& compute) {
  using B = solver_of<Ops>;
  constexpr Backend kB = B::kBackend;
  int64_t batch = 0;
  CORVANE_RETURN_IF_ERROR(read_batched_tokens(kB, token, batch));
  // A batch beyond what kWidth * batch can count needs more room than any
  // buffer has.
  constexpr int64_t kMaxBatch = std::numeric_limits<int64_t>::max() / kWidth;
  CORVANE_RETURN_IF_ERROR(check_result_holds(
      kB, "out", out, batch > kMaxBatch ? std::numeric_limits<int64_t>::max() : kWidth * batch));

  for (int64_t k = 0; k < batch; ++k) {
    ValueOf<Ops>* item = out->typed_data() + kWidth * k;
    HeldPtr<Ops> held;
    ffi::Error step = kept_factor<Ops, kReadsTag>(token.typed_data() + 2 * k, device, held);
    if (step.success()) step = to_error(compute(*held, item));
    if (reported<Ops>(step, item, kWidth)) continue;
    CORVANE_RETURN_IF_ERROR(step);
  }
  return ffi::Error::Success();
}

template <typename Ops>
ffi::Error logdet_factor_batched_handler(int32_t device, sig::S64 token, ValuesOut<Ops> out) {
  using B = solver_of<Ops>;
  return kept_factor_results<Ops, 1, reports_failures<Ops>>(
      device, token, out, [](const HeldFactor<B>& held, ValueOf<Ops>* item) {
        double logdet = 0.0;
        CORVANE_RETURN_IF_ERROR(B::logdet(*held.pattern, *held.numeric, logdet));
        *item = logdet;
        return Status::Ok();
      });
}

// Tokens (batch, 2); out[2k] = sign of det A_k (+1 or -1), out[2k + 1] = log |det A_k|.
template <typename Ops>
ffi::Error slogdet_factor_handler(int32_t device, sig::S64 token, ValuesOut<Ops> out) {
  using B = solver_of<Ops>;
  return kept_factor_results<Ops, 2, true>(
      device, token, out, [](const HeldFactor<B>& held, ValueOf<Ops>* item) {
        return slogdet_item<B>(*held.pattern, *held.numeric, item);
      });
}

// Tokens (batch, 2); out[k] = the back end's reciprocal condition estimate.
template <typename Ops>
ffi::Error rcond_factor_handler(int32_t device, sig::S64 token, ValuesOut<Ops> out) {
  using B = solver_of<Ops>;
  return kept_factor_results<Ops, 1, true>(
      device, token, out, [](const HeldFactor<B>& held, ValueOf<Ops>* item) {
        double rcond = 0.0;
        CORVANE_RETURN_IF_ERROR(B::rcond(*held.pattern, *held.numeric, rcond));
        *item = rcond;
        return Status::Ok();
      });
}

}  // namespace corvane
