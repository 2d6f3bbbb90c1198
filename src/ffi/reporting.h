#pragma once

// Handlers that report a failed factorization in their results (the try_
// rows of the catalogue): the base handlers' bodies bound to Reporting<B>;
// and handlers whose failures explain themselves (the explained_ rows, which
// the Python package calls): the same bodies bound to Explaining<B>.
// Where the base handler fails the call because an item's factorization or
// log-determinant failed, these mark that item failed (NaN results, or the
// failed-factor token) and go on with the next, so that under jit or vmap one
// bad item costs that item alone. Every other failure (the caller's input)
// is the base handler's error, unchanged.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/values.h"
#include "ffi/handler_support.h"
#include "ffi/signatures.h"
#include "state/pattern.h"

namespace corvane {

// A handler body's back-end parameter `Ops` is a back end B, or Reporting<B>
// for the same body with failures reported.
template <typename B>
struct Reporting {};

// The same body with failures explained in the caller's terms: a batch item's
// failure names the item ("value set 3 of 8: ..."), a failed factorization of
// values holding a NaN or infinity says so, and a Cholesky failure names the
// caller's column rather than the fill-reducing permutation's.
template <typename B>
struct Explaining {};

template <typename Ops>
struct SolverOf {
  using type = Ops;
};
template <typename B>
struct SolverOf<Reporting<B>> {
  using type = B;
};
template <typename B>
struct SolverOf<Explaining<B>> {
  using type = B;
};

// The back end behind `Ops`.
template <typename Ops>
using solver_of = typename SolverOf<Ops>::type;

template <typename Ops>
inline constexpr bool reports_failures = false;
template <typename B>
inline constexpr bool reports_failures<Reporting<B>> = true;

template <typename Ops>
inline constexpr bool explains_failures = false;
template <typename B>
inline constexpr bool explains_failures<Explaining<B>> = true;

// What a reporting factor handler writes when the factorization failed: id 0,
// which no token store issues, and word 1 set. Only reporting handlers and
// the extended kept-factor rows read word 1; to the others this is an empty
// token.
inline constexpr int64_t kFailedToken[2] = {0, 1};

inline bool is_failed_token(const int64_t* token) {
  return token[0] == kFailedToken[0] && token[1] == kFailedToken[1];
}

// To be called with the outcome of one item's numeric or log-determinant
// step. True when Ops reports failures and the step failed with INTERNAL (the
// only code those steps fail with): `mark_failed()` has then marked the item,
// and the caller goes on with the next item. False otherwise; `step` is then
// the caller's to return if it failed.
template <typename Ops, typename MarkFailed>
bool reported(const ffi::Error& step, MarkFailed&& mark_failed) {
  if constexpr (reports_failures<Ops>) {
    if (step.errc() == ffi::ErrorCode::kInternal) {
      mark_failed();
      return true;
    }
  }
  return false;
}

// The same, marking the item's `size` result elements from `item` NaN (real
// and imaginary parts of complex ones).
template <typename Ops, typename T>
bool reported(const ffi::Error& step, T* item, int64_t size) {
  return reported<Ops>(step, [&] {
    std::fill_n(item, size, nan_value<T>());
  });
}

// A failed factorization of `values` (nnz of them, COO order) on `pattern`,
// in the caller's terms: a NaN or infinity among the entries read is named as
// such; else a failure at a known column names the caller's column. Looked at
// only once the factorization has failed, so success costs nothing.
template <typename B>
Status explain_failure(const Pattern<B>& pattern, const typename B::Value* values, int64_t nnz,
                       Status failed) {
  const int64_t* slot = pattern.csc.slot_of_entry.data();
  for (int64_t k = 0; k < nnz; ++k) {
    if (slot[k] >= 0 && !is_finite_value(values[k])) {
      return Status::Internal(message(B::kBackend, "matrix has a NaN or infinite value"));
    }
  }
  if (failed.column() >= 0) {
    return Status::Internal(not_positive_definite(B::kBackend, failed.column()));
  }
  return failed;
}

// Where a call's batch items stand in the whole batch, which the caller may
// have split over devices or processes: item k of the call is item
// first + k of total.
struct ItemNumbering {
  int64_t first = 0;
  int64_t total = 0;
};

// The numbering of a call's `batch` items: the call's own, {0, batch}, for a
// row without the operand (null); else the operand's (first, total), which
// must be exactly two values with 0 <= first and first + batch <= total.
inline ffi::Error number_items(Backend backend, const sig::S32* numbering, int64_t batch,
                               ItemNumbering& out) {
  if (numbering == nullptr) {
    out = {0, batch};
    return ffi::Error::Success();
  }
  if (count(*numbering) != 2) {
    return invalid_argument(message(backend, "item numbering must be int32[2] (first, total)"));
  }
  const int32_t* words = numbering->typed_data();
  out = {words[0], words[1]};
  // (total - first cannot wrap; first + batch could, for a batch of no memory.)
  if (out.first < 0 || batch > out.total - out.first) {
    return invalid_argument(message(
        backend, "item numbering (" + std::to_string(out.first) + ", " +
                     std::to_string(out.total) + ") must have 0 <= first and first + " +
                     std::to_string(batch) + " <= total"));
  }
  return ffi::Error::Success();
}

// `step`, the outcome of the call's item `item`: when Ops explains failures
// and the step failed, its message names the item by its place in the whole
// batch after the back end's prefix.
template <typename Ops>
ffi::Error explained(ffi::Error step, int64_t item, const ItemNumbering& numbering) {
  if constexpr (explains_failures<Ops>) {
    if (!step.success()) {
      const std::string_view prefix = message_prefix(solver_of<Ops>::kBackend);
      std::string text = step.message();
      const std::string rest = text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text;
      text = message(solver_of<Ops>::kBackend,
                     "value set " + std::to_string(numbering.first + item) + " of " +
                         std::to_string(numbering.total) + ": " + rest);
      return ffi::Error(*step.errc(), std::move(text));
    }
  }
  return step;
}

}  // namespace corvane
