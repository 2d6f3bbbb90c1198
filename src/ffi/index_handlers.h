#pragma once

// Handlers that read a matrix's indices alone, for the Python layer to decide
// how to present the matrix to the solvers inside a jitted program, where it
// cannot look at traced indices itself (and where reductions over them cost
// XLA several thunks a call).

#include "ffi/handler_support.h"
#include "ffi/signatures.h"
#include "sparse/csc.h"

namespace corvane {

// out = triangle_sides(Ai, Aj): which sides of the diagonal hold entries.
inline ffi::Error triangle_sides_handler(sig::S32 Ai, sig::S32 Aj, sig::S32Out out) {
  constexpr Backend kB = Backend::kChol;
  if (count(Aj) != count(Ai)) return invalid_argument(message(kB, "Ai, Aj must have the same length"));
  CORVANE_RETURN_IF_ERROR(check_result_holds(kB, "out", out, 1));
  out->typed_data()[0] = triangle_sides(Ai.typed_data(), Aj.typed_data(), count(Ai));
  return ffi::Error::Success();
}

}  // namespace corvane
