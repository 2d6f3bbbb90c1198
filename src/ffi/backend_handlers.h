#pragma once

// The handler bodies the three back ends share: each is written once here and
// instantiated with a back end's operations. `Ops` provides
//
//   kBackend                              message prefix and identity
//   PatternPtr, NumericPtr, Held          the back end's shared objects
//   pattern(rows, cols, values, nnz, n, pattern)    INVALID_ARGUMENT on failure;
//                                         `values` (or null) only seeds an analysis
//   numeric(pattern, values, nnz, numeric)          INTERNAL on failure
//   check_op(op)                          the "mode" check (CHOLMOD) or nothing
//   solve(pattern, numeric, op, b, n, nrhs, x)
//   logdet(pattern, numeric, out)         log |det A|, or the back end's error
//   store()                               the back end's TokenStore<Held>
//   check_kept_dimension(held, n)         whether b's n may reach a kept factor
//
// Check order inside each body is fixed (shapes, counts, op, result room,
// pattern, factor, work); a failing batch item leaves earlier items written.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "ffi/handler_support.h"
#include "ffi/signatures.h"

namespace corvane {

// The values that may seed a symbolic analysis: the first value set, when
// there is one.
inline const double* seed_values(const sig::F64& Ax, int64_t nnz, int64_t batch = 1) {
  return nnz >= 1 && batch >= 1 ? Ax.typed_data() : nullptr;
}

template <typename Ops>
ffi::Error kept_factor(uint64_t id, std::shared_ptr<const typename Ops::Held>& held) {
  std::string error;
  held = Ops::store().lookup(id, error);
  return held ? ffi::Error::Success() : invalid_argument(error);
}

// The pattern and the factor of one value set: every handler that takes the
// matrix as triplets starts with these two steps.
template <typename Ops>
ffi::Error factorized(sig::S32& Ai, sig::S32& Aj, const double* seed, const double* values,
                      int64_t n, typename Ops::PatternPtr& pattern,
                      typename Ops::NumericPtr& numeric) {
  const int64_t nnz = count(Ai);
  CORVANE_RETURN_IF_ERROR(Ops::pattern(Ai.typed_data(), Aj.typed_data(), seed, nnz, n, pattern));
  return Ops::numeric(pattern, values, nnz, numeric);
}

template <typename Ops>
ffi::Error solve_handler(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64 b, sig::F64Out x,
                         int64_t op) {
  constexpr Backend kB = Ops::kBackend;
  RhsShape shape;
  CORVANE_RETURN_IF_ERROR(read_rhs_shape(kB, b, shape));
  CORVANE_RETURN_IF_ERROR(check_same_length(kB, Ai, Aj, Ax));
  CORVANE_RETURN_IF_ERROR(Ops::check_op(op));
  CORVANE_RETURN_IF_ERROR(check_result_holds(kB, "x", x, shape.item_size()));

  typename Ops::PatternPtr pattern;
  typename Ops::NumericPtr numeric;
  CORVANE_RETURN_IF_ERROR(factorized<Ops>(Ai, Aj, seed_values(Ax, count(Ai)), Ax.typed_data(),
                                          shape.n, pattern, numeric));
  return Ops::solve(pattern, numeric, op, b.typed_data(), shape.n, shape.nrhs, x->typed_data());
}

template <typename Ops>
ffi::Error solve_batched_handler(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64 b,
                                 sig::F64Out x, int64_t op) {
  constexpr Backend kB = Ops::kBackend;
  RhsShape shape;
  CORVANE_RETURN_IF_ERROR(read_batched_rhs_shape(kB, b, shape));
  const int64_t nnz = count(Ai);
  if (!is_batched_values(Ax, shape.batch, nnz)) {
    return invalid_argument(message(kB, "batched Ax must have shape (batch, nnz) matching b"));
  }
  if (count(Aj) != nnz) return invalid_argument(message(kB, "Ai, Aj must have the same length"));
  CORVANE_RETURN_IF_ERROR(Ops::check_op(op));
  CORVANE_RETURN_IF_ERROR(check_result_holds(kB, "x", x, shape.total_size()));

  typename Ops::PatternPtr pattern;
  CORVANE_RETURN_IF_ERROR(Ops::pattern(Ai.typed_data(), Aj.typed_data(),
                                       seed_values(Ax, nnz, shape.batch), nnz, shape.n, pattern));
  const int64_t stride = shape.item_size();
  const int64_t items = items_to_run(shape.batch, nnz == 0 && stride == 0);
  for (int64_t k = 0; k < items; ++k) {
    typename Ops::NumericPtr numeric;
    CORVANE_RETURN_IF_ERROR(Ops::numeric(pattern, Ax.typed_data() + k * nnz, nnz, numeric));
    CORVANE_RETURN_IF_ERROR(Ops::solve(pattern, numeric, op, b.typed_data() + k * stride, shape.n,
                                       shape.nrhs, x->typed_data() + k * stride));
  }
  return ffi::Error::Success();
}

template <typename Ops>
ffi::Error logdet_handler(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64Out out, int64_t n) {
  constexpr Backend kB = Ops::kBackend;
  CORVANE_RETURN_IF_ERROR(check_same_length(kB, Ai, Aj, Ax));
  CORVANE_RETURN_IF_ERROR(check_result_holds(kB, "out", out, 1));

  typename Ops::PatternPtr pattern;
  typename Ops::NumericPtr numeric;
  CORVANE_RETURN_IF_ERROR(factorized<Ops>(Ai, Aj, seed_values(Ax, count(Ai)), Ax.typed_data(), n,
                                          pattern, numeric));
  return Ops::logdet(pattern, numeric, out->typed_data()[0]);
}

template <typename Ops>
ffi::Error logdet_batched_handler(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64Out out,
                                  int64_t n) {
  constexpr Backend kB = Ops::kBackend;
  const int64_t nnz = count(Ai);
  const auto dims = Ax.dimensions();
  if (dims.size() != 2 || dims[1] != nnz) {
    return invalid_argument(message(kB, "batched Ax must have shape (batch, nnz)"));
  }
  const int64_t batch = dims[0];
  if (count(Aj) != nnz) return invalid_argument(message(kB, "Ai, Aj must have the same length"));
  CORVANE_RETURN_IF_ERROR(check_result_holds(kB, "out", out, batch));

  typename Ops::PatternPtr pattern;
  CORVANE_RETURN_IF_ERROR(Ops::pattern(Ai.typed_data(), Aj.typed_data(),
                                       seed_values(Ax, nnz, batch), nnz, n, pattern));
  for (int64_t k = 0; k < batch; ++k) {
    typename Ops::NumericPtr numeric;
    CORVANE_RETURN_IF_ERROR(Ops::numeric(pattern, Ax.typed_data() + k * nnz, nnz, numeric));
    CORVANE_RETURN_IF_ERROR(Ops::logdet(pattern, numeric, out->typed_data()[k]));
  }
  return ffi::Error::Success();
}

template <typename Ops>
ffi::Error factor_handler(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::S64Out token, int64_t n) {
  constexpr Backend kB = Ops::kBackend;
  CORVANE_RETURN_IF_ERROR(check_same_length(kB, Ai, Aj, Ax));
  CORVANE_RETURN_IF_ERROR(check_result_holds(kB, "token", token, 2));

  typename Ops::PatternPtr pattern;
  typename Ops::NumericPtr numeric;
  CORVANE_RETURN_IF_ERROR(factorized<Ops>(Ai, Aj, seed_values(Ax, count(Ai)), Ax.typed_data(), n,
                                          pattern, numeric));
  const uint64_t id = Ops::store().insert({pattern, numeric});
  token->typed_data()[0] = static_cast<int64_t>(id);
  token->typed_data()[1] = 0;
  return ffi::Error::Success();
}

template <typename Ops>
ffi::Error solve_factor_handler(sig::S64 token, sig::F64 b, sig::F64Out x, int64_t op) {
  constexpr Backend kB = Ops::kBackend;
  RhsShape shape;
  CORVANE_RETURN_IF_ERROR(read_rhs_shape(kB, b, shape));
  CORVANE_RETURN_IF_ERROR(check_single_token(kB, token));
  CORVANE_RETURN_IF_ERROR(Ops::check_op(op));
  CORVANE_RETURN_IF_ERROR(check_result_holds(kB, "x", x, shape.item_size()));

  std::shared_ptr<const typename Ops::Held> held;
  CORVANE_RETURN_IF_ERROR(kept_factor<Ops>(token_id(token.typed_data()), held));
  CORVANE_RETURN_IF_ERROR(Ops::check_kept_dimension(*held, shape.n));
  return Ops::solve(held->pattern, held->numeric, op, b.typed_data(), shape.n, shape.nrhs,
                    x->typed_data());
}

template <typename Ops>
ffi::Error solve_factor_batched_handler(sig::S64 token, sig::F64 b, sig::F64Out x, int64_t op) {
  constexpr Backend kB = Ops::kBackend;
  RhsShape shape;
  CORVANE_RETURN_IF_ERROR(read_batched_rhs_shape(kB, b, shape));
  bool shared = false;
  CORVANE_RETURN_IF_ERROR(check_batched_solve_tokens(kB, token, shape.batch, shared));
  CORVANE_RETURN_IF_ERROR(Ops::check_op(op));
  CORVANE_RETURN_IF_ERROR(check_result_holds(kB, "x", x, shape.total_size()));

  const int64_t stride = shape.item_size();
  const int64_t items = items_to_run(shape.batch, shared && stride == 0);
  std::shared_ptr<const typename Ops::Held> held;
  for (int64_t k = 0; k < items; ++k) {
    if (k == 0 || !shared) {
      CORVANE_RETURN_IF_ERROR(
          kept_factor<Ops>(token_id(token.typed_data() + (shared ? 0 : 2 * k)), held));
      CORVANE_RETURN_IF_ERROR(Ops::check_kept_dimension(*held, shape.n));
    }
    CORVANE_RETURN_IF_ERROR(Ops::solve(held->pattern, held->numeric, op,
                                       b.typed_data() + k * stride, shape.n, shape.nrhs,
                                       x->typed_data() + k * stride));
  }
  return ffi::Error::Success();
}

template <typename Ops>
ffi::Error logdet_factor_handler(sig::S64 token, sig::F64Out out) {
  constexpr Backend kB = Ops::kBackend;
  CORVANE_RETURN_IF_ERROR(check_single_token(kB, token));
  CORVANE_RETURN_IF_ERROR(check_result_holds(kB, "out", out, 1));

  std::shared_ptr<const typename Ops::Held> held;
  CORVANE_RETURN_IF_ERROR(kept_factor<Ops>(token_id(token.typed_data()), held));
  return Ops::logdet(held->pattern, held->numeric, out->typed_data()[0]);
}

template <typename Ops>
ffi::Error logdet_factor_batched_handler(sig::S64 token, sig::F64Out out) {
  constexpr Backend kB = Ops::kBackend;
  int64_t batch = 0;
  CORVANE_RETURN_IF_ERROR(read_batched_tokens(kB, token, batch));
  CORVANE_RETURN_IF_ERROR(check_result_holds(kB, "out", out, batch));

  for (int64_t k = 0; k < batch; ++k) {
    std::shared_ptr<const typename Ops::Held> held;
    CORVANE_RETURN_IF_ERROR(kept_factor<Ops>(token_id(token.typed_data() + 2 * k), held));
    CORVANE_RETURN_IF_ERROR(Ops::logdet(held->pattern, held->numeric, out->typed_data()[k]));
  }
  return ffi::Error::Success();
}

}  // namespace corvane
