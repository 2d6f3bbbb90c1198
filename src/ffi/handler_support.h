#pragma once

// Pieces every handler implementation uses: the early-return macro, the
// error-value makers and the buffer checks shared by all back ends.

#include <cstdint>
#include <string>

#include "state/backend.h"
#include "xla/ffi/api/ffi.h"

namespace corvane {

namespace ffi = xla::ffi;

#define CORVANE_RETURN_IF_ERROR(expr)          \
  do {                                         \
    ::xla::ffi::Error corvane_error_ = (expr); \
    if (corvane_error_.failure()) return corvane_error_; \
  } while (0)

inline ffi::Error invalid_argument(std::string text) {
  return ffi::Error::InvalidArgument(std::move(text));
}

inline ffi::Error internal_error(std::string text) { return ffi::Error::Internal(std::move(text)); }

// Element count of a buffer: the product of its dimensions, 1 at rank 0.
template <typename Buffer>
int64_t count(const Buffer& buffer) {
  return static_cast<int64_t>(buffer.element_count());
}

// Ai, Aj and Ax describe one set of triplets only when their counts agree.
template <typename Rows, typename Cols, typename Vals>
ffi::Error check_same_length(Backend backend, const Rows& Ai, const Cols& Aj, const Vals& Ax) {
  if (count(Aj) != count(Ai) || count(Ax) != count(Ai)) {
    return invalid_argument(message(backend, "Ai, Aj, Ax must have the same length"));
  }
  return ffi::Error::Success();
}

// A result buffer is sized by the caller's declared shape, which need not
// match what the handler writes: refuse to write past its end.
ffi::Error check_result_holds(Backend backend, const char* name, int64_t available, int64_t needed);

template <typename Result>
ffi::Error check_result_holds(Backend backend, const char* name, Result result,
                              int64_t needed) {
  return check_result_holds(backend, name, count(*result), needed);
}

}  // namespace corvane
