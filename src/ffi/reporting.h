#pragma once

// Handlers that report a failed factorization in their results (the try_
// rows of the catalogue): the base handlers' bodies bound to Reporting<B>.
// Where the base handler fails the call because an item's factorization or
// log-determinant failed, these mark that item failed (NaN results, or the
// failed-factor token) and go on with the next, so that under jit or vmap one
// bad item costs that item alone. Every other failure (the caller's input)
// is the base handler's error, unchanged.

#include <algorithm>
#include <cstdint>
#include <limits>

#include "ffi/handler_support.h"

namespace corvane {

// A handler body's back-end parameter `Ops` is a back end B, or Reporting<B>
// for the same body with failures reported.
template <typename B>
struct Reporting {};

template <typename Ops>
struct SolverOf {
  using type = Ops;
};
template <typename B>
struct SolverOf<Reporting<B>> {
  using type = B;
};

// The back end behind `Ops`.
template <typename Ops>
using solver_of = typename SolverOf<Ops>::type;

template <typename Ops>
inline constexpr bool reports_failures = false;
template <typename B>
inline constexpr bool reports_failures<Reporting<B>> = true;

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

// The same, marking the item's `size` result elements from `item` NaN.
template <typename Ops>
bool reported(const ffi::Error& step, double* item, int64_t size) {
  return reported<Ops>(step, [&] {
    std::fill_n(item, size, std::numeric_limits<double>::quiet_NaN());
  });
}

}  // namespace corvane
