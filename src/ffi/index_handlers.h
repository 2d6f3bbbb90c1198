#pragma once

// Handlers that read a matrix's indices alone, for the Python layer to decide
// how to present the matrix to the solvers inside a jitted program, where it
// cannot look at traced indices itself (and where reductions over them cost
// XLA several thunks a call).

#include <string>

#include "cholmod/chol_backend.h"
#include "ffi/handler_support.h"
#include "ffi/signatures.h"
#include "sparse/csc.h"
#include "state/backend_state.h"

namespace corvane {

// out = triangle_sides(Ai, Aj): which sides of the diagonal hold entries.
inline ffi::Error triangle_sides_handler(sig::S32 Ai, sig::S32 Aj, sig::S32Out out) {
  constexpr Backend kB = Backend::kChol;
  if (count(Aj) != count(Ai)) return invalid_argument(message(kB, "Ai, Aj must have the same length"));
  CORVANE_RETURN_IF_ERROR(check_result_holds(kB, "out", out, 1));
  out->typed_data()[0] = triangle_sides(Ai.typed_data(), Aj.typed_data(), count(Ai));
  return ffi::Error::Success();
}

// What to do with triplets that are not a symmetric matrix's, for every
// message that refuses them (the Python package's too).
inline constexpr const char* kSymmetryAdvice =
    "Give a symmetric matrix as its upper triangle, its lower triangle, or both triangles with "
    "entries below the diagonal that mirror those above; or pass lower=True or lower=False to "
    "read one triangle alone";

// out = triangle_sides(Ai, Aj) as a double, after refusing triplets with
// entries on both sides of the diagonal whose pattern is not a symmetric
// matrix's (an entry below the diagonal without its mirror above), which a
// reader of the upper triangle would silently drop. The mirrors are looked
// at once per pattern, when CHOLMOD's pattern of these indices is built and
// cached (out-of-range indices are refused there first); the call that
// follows with the same indices finds it in the cache. Ax is not read.
inline ffi::Error triangle_check_handler(sig::S32 Ai, sig::S32 Aj, sig::F64 /*Ax*/,
                                         sig::F64Out out, int64_t n) {
  constexpr Backend kB = Backend::kChol;
  if (count(Aj) != count(Ai)) return invalid_argument(message(kB, "Ai, Aj must have the same length"));
  CORVANE_RETURN_IF_ERROR(check_result_holds(kB, "out", out, 1));
  const int32_t* rows = Ai.typed_data();
  const int32_t* cols = Aj.typed_data();
  const int32_t sides = triangle_sides(rows, cols, count(Ai));
  if (sides == (kBelowDiagonal | kAboveDiagonal)) {
    PatternPtr<Chol> pattern;
    CORVANE_RETURN_IF_ERROR(to_error(find_pattern<Chol>(rows, cols, count(Ai), n, pattern)));
    if (const int64_t k = pattern->unmirrored_entry; k >= 0) {
      const std::string i = std::to_string(rows[k]), j = std::to_string(cols[k]);
      return invalid_argument(message(kB, "the matrix is not symmetric: A[" + i + ", " + j +
                                              "] is an entry but A[" + j + ", " + i +
                                              "] is not. " + kSymmetryAdvice));
    }
  }
  out->typed_data()[0] = sides;
  return ffi::Error::Success();
}

}  // namespace corvane
