/*
 * Solves a system whose matrix is the one given by the triplets, updated or downdated by the k
 * columns of C. Shapes and mode are checked before any factorization; the factor of the unmodified
 * matrix then goes to chol_updown_solve with C and b.
 */
#include "ffi/chol_handlers.h"

#include "cholmod/chol_updown.h"

namespace corvane {

ffi::Error updown_solve_handler(sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64 C, sig::F64 b,
                                sig::F64Out x, sig::F64Out logdet, int64_t mode,
                                int64_t downdate) {
  constexpr Backend kChol = Backend::kChol;
  RhsShape shape;
  CORVANE_RETURN_IF_ERROR(read_rhs_shape(kChol, b, shape));
  CORVANE_RETURN_IF_ERROR(check_same_length(kChol, Ai, Aj, Ax));
  const auto cdims = C.dimensions();
  if (cdims.size() != 2 || cdims[0] != shape.n) {
    return invalid_argument(message(kChol, "C must have shape (n, k) matching b's dimension n"));
  }
  const int64_t n = shape.n;
  const int64_t k = cdims[1];
  CORVANE_RETURN_IF_ERROR(to_error(Chol::check_op(mode)));
  CORVANE_RETURN_IF_ERROR(check_result_matches_b(kChol, "x", x, shape.item_size()));
  CORVANE_RETURN_IF_ERROR(check_result_holds(kChol, "logdet", logdet, 1));

  HeldFactor<Chol> factor;
  CORVANE_RETURN_IF_ERROR(factorized<Chol>(Ai, Aj, Ax, n, factor));
  // The solve takes logdet's first element itself, which is why the buffer had to be checked for
  // one element above. Any nonzero downdate selects downdating.
  return to_error(chol_updown_solve(*factor.numeric, C.typed_data(), k, downdate != 0,
                                    static_cast<int>(mode), b.typed_data(), n, shape.nrhs,
                                    x->typed_data(), logdet->typed_data()[0]));
}

}  // namespace corvane
