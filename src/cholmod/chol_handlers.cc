/*
 * Solves and log-determinants for real matrices, reached either from COO triplets or from a token
 * for a factor kept earlier. The triplet handlers check shapes first, then get a pattern, then a
 * numeric factor for that pattern, and solve with it or read its stored log-determinant.
 * factor_f64_impl puts such a pair in the token store, and the token handlers take it from there
 * without seeing the matrix again. Batched forms repeat the last steps for each item and stop at
 * the first error, so results of earlier items are already written by then.
 */
#include "cholmod/chol_handlers.h"

#include "cholmod/chol_lookup.h"
#include "cholmod/chol_solve.h"
#include "cholmod/chol_tokens.h"
#include "ffi/handler_support.h"

namespace corvane {
namespace {

constexpr Backend kChol = Backend::kChol;

// An id the store does not resolve leaves `held` empty and becomes INVALID_ARGUMENT with the
// store's message. The caller's shared pointer keeps the entry alive through its solve, whatever
// happens to the store meanwhile.
ffi::Error lookup(uint64_t id, std::shared_ptr<const CholHeldFactor>& held) {
  std::string error;
  held = chol_token_store().lookup(id, error);
  return held ? ffi::Error::Success() : invalid_argument(error);
}

}  // namespace

// The matrix dimension is taken from b, as the triplets do not carry one. Mode and shapes are
// checked before the pattern lookup, so a bad argument never costs an analysis or a factorization.
ffi::Error solve_f64_impl(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64 b, sig::F64Out x,
                          int64_t mode) {
  RhsShape shape;
  CORVANE_RETURN_IF_ERROR(read_rhs_shape(kChol, b, shape));
  CORVANE_RETURN_IF_ERROR(check_same_length(kChol, Ai, Aj, Ax));
  CORVANE_RETURN_IF_ERROR(check_solve_mode(mode));
  CORVANE_RETURN_IF_ERROR(check_result_holds(kChol, "x", x, shape.item_size()));

  CholPatternPtr pattern;
  CORVANE_RETURN_IF_ERROR(chol_pattern_for(Ai, Aj, shape.n, pattern));
  // This reference keeps the factor alive, and shared, until the solve returns, even if the cache
  // evicts it in between.
  CholNumericPtr numeric;
  CORVANE_RETURN_IF_ERROR(chol_numeric_for(pattern, Ax.typed_data(), count(Ai), numeric));
  return chol_solve_one(numeric->factor.get(), static_cast<int>(mode), b.typed_data(), shape.n,
                        shape.nrhs, x->typed_data());
}

ffi::Error solve_batched_f64_impl(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64 b,
                                  sig::F64Out x, int64_t mode) {
  RhsShape shape;
  CORVANE_RETURN_IF_ERROR(read_batched_rhs_shape(kChol, b, shape));
  const int64_t nnz = count(Ai);
  if (!is_batched_values(Ax, shape.batch, nnz)) {
    return invalid_argument(message(kChol, "batched Ax must have shape (batch, nnz) matching b"));
  }
  // Ax holds a set of values for each item, so only the two index arrays are compared with each
  // other here.
  if (count(Aj) != nnz) return invalid_argument(message(kChol, "Ai, Aj must have the same length"));
  CORVANE_RETURN_IF_ERROR(check_solve_mode(mode));
  CORVANE_RETURN_IF_ERROR(check_result_holds(kChol, "x", x, shape.total_size()));

  // Ai and Aj serve the whole batch, so one pattern is enough. It is fetched even for an empty
  // batch, so bad indices fail there too.
  CholPatternPtr pattern;
  CORVANE_RETURN_IF_ERROR(chol_pattern_for(Ai, Aj, shape.n, pattern));
  for (int64_t k = 0; k < shape.batch; ++k) {
    CholNumericPtr numeric;
    // Item k's values start at k * nnz: with nnz 5, item 2 reads Ax[10] to Ax[14].
    CORVANE_RETURN_IF_ERROR(chol_numeric_for(pattern, Ax.typed_data() + k * nnz, nnz, numeric));
    CORVANE_RETURN_IF_ERROR(chol_solve_one(numeric->factor.get(), static_cast<int>(mode),
                                           b.typed_data() + k * shape.item_size(), shape.n,
                                           shape.nrhs, x->typed_data() + k * shape.item_size()));
  }
  return ffi::Error::Success();
}

// With no right-hand side to give the dimension, n comes in as an argument. The value was computed
// and found finite when the factor was made, so a cached factor costs no further numeric work.
ffi::Error logdet_f64_impl(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64Out out, int64_t n) {
  CORVANE_RETURN_IF_ERROR(check_same_length(kChol, Ai, Aj, Ax));
  CORVANE_RETURN_IF_ERROR(check_result_holds(kChol, "out", out, 1));

  CholPatternPtr pattern;
  CORVANE_RETURN_IF_ERROR(chol_pattern_for(Ai, Aj, n, pattern));
  CholNumericPtr numeric;
  CORVANE_RETURN_IF_ERROR(chol_numeric_for(pattern, Ax.typed_data(), count(Ai), numeric));
  out->typed_data()[0] = numeric->logdet;
  return ffi::Error::Success();
}

ffi::Error factor_f64_impl(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::S64Out token, int64_t n) {
  CORVANE_RETURN_IF_ERROR(check_same_length(kChol, Ai, Aj, Ax));
  CORVANE_RETURN_IF_ERROR(check_result_holds(kChol, "token", token, 2));

  CholPatternPtr pattern;
  CORVANE_RETURN_IF_ERROR(chol_pattern_for(Ai, Aj, n, pattern));
  CholNumericPtr numeric;
  CORVANE_RETURN_IF_ERROR(chol_numeric_for(pattern, Ax.typed_data(), count(Ai), numeric));
  // Reached only once the factorization has succeeded, so a failure leaves no entry behind. The
  // entry shares ownership of pattern and factor, which therefore outlive their eviction from the
  // caches.
  const uint64_t id = chol_token_store().insert({pattern, numeric});
  // A token is two 64-bit words, the id first and then zero; batched readers step through tokens
  // by two.
  token->typed_data()[0] = static_cast<int64_t>(id);
  token->typed_data()[1] = 0;
  return ffi::Error::Success();
}

ffi::Error solve_factor_f64_impl(sig::S64 token, sig::F64 b, sig::F64Out x, int64_t mode) {
  RhsShape shape;
  CORVANE_RETURN_IF_ERROR(read_rhs_shape(kChol, b, shape));
  CORVANE_RETURN_IF_ERROR(check_single_token(kChol, token));
  CORVANE_RETURN_IF_ERROR(check_solve_mode(mode));
  CORVANE_RETURN_IF_ERROR(check_result_holds(kChol, "x", x, shape.item_size()));

  std::shared_ptr<const CholHeldFactor> held;
  CORVANE_RETURN_IF_ERROR(lookup(token_id(token.typed_data()), held));
  // n comes from b; CHOLMOD refuses a block whose rows differ from the factor's.
  return chol_solve_one(held->numeric->factor.get(), static_cast<int>(mode), b.typed_data(),
                        shape.n, shape.nrhs, x->typed_data());
}

ffi::Error solve_factor_batched_f64_impl(sig::S64 token, sig::F64 b, sig::F64Out x,
                                         int64_t mode) {
  RhsShape shape;
  CORVANE_RETURN_IF_ERROR(read_batched_rhs_shape(kChol, b, shape));
  // Set when one token stands for the whole batch; otherwise item k has its own.
  bool shared = false;
  CORVANE_RETURN_IF_ERROR(check_batched_solve_tokens(kChol, token, shape.batch, shared));
  CORVANE_RETURN_IF_ERROR(check_solve_mode(mode));
  CORVANE_RETURN_IF_ERROR(check_result_holds(kChol, "x", x, shape.total_size()));
  // Leaves before any lookup, so with an empty batch even a shared token is not resolved.
  if (shape.batch == 0) return ffi::Error::Success();

  std::shared_ptr<const CholHeldFactor> held;
  if (shared) CORVANE_RETURN_IF_ERROR(lookup(token_id(token.typed_data()), held));
  for (int64_t k = 0; k < shape.batch; ++k) {
    // Item k's token starts at word 2 * k, so item 3 uses words 6 and 7. Assigning `held` drops
    // the previous item's reference.
    if (!shared) CORVANE_RETURN_IF_ERROR(lookup(token_id(token.typed_data() + 2 * k), held));
    CORVANE_RETURN_IF_ERROR(chol_solve_one(held->numeric->factor.get(), static_cast<int>(mode),
                                           b.typed_data() + k * shape.item_size(), shape.n,
                                           shape.nrhs, x->typed_data() + k * shape.item_size()));
  }
  return ffi::Error::Success();
}

ffi::Error logdet_factor_f64_impl(sig::S64 token, sig::F64Out out) {
  CORVANE_RETURN_IF_ERROR(check_single_token(kChol, token));
  CORVANE_RETURN_IF_ERROR(check_result_holds(kChol, "out", out, 1));

  std::shared_ptr<const CholHeldFactor> held;
  CORVANE_RETURN_IF_ERROR(lookup(token_id(token.typed_data()), held));
  out->typed_data()[0] = held->numeric->logdet;
  return ffi::Error::Success();
}

// Each item needs a token of its own here, and the batch size comes from the token array. An empty
// batch succeeds without a lookup.
ffi::Error logdet_factor_batched_f64_impl(sig::S64 token, sig::F64Out out) {
  int64_t batch = 0;
  CORVANE_RETURN_IF_ERROR(read_batched_tokens(kChol, token, batch));
  CORVANE_RETURN_IF_ERROR(check_result_holds(kChol, "out", out, batch));

  for (int64_t k = 0; k < batch; ++k) {
    std::shared_ptr<const CholHeldFactor> held;
    CORVANE_RETURN_IF_ERROR(lookup(token_id(token.typed_data() + 2 * k), held));
    out->typed_data()[k] = held->numeric->logdet;
  }
  return ffi::Error::Success();
}

}  // namespace corvane
