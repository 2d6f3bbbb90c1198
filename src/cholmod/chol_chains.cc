/*
 * Carries each block through its chain by moving a source pointer from the caller's input to the
 * latest result; the last step writes straight into the caller's output.
 */
#include "cholmod/chol_chains.h"

#include <algorithm>
#include <vector>

#include "cholmod/chol_backend.h"
#include "cholmod/chol_solve.h"

namespace corvane {

Status run_solve_chains(const cholmod_factor* factor, int64_t n, const double* const* rhs,
                        const int64_t* nrhs, const int64_t* modes, const int64_t* lens, int64_t R,
                        double* const* out) {
  CholWorkspace& ws = chol_workspace();
  int64_t offset = 0;
  for (int64_t r = 0; r < R; ++r) {
    const int64_t len = lens[r];
    const int64_t size = n * nrhs[r];
    const double* src = rhs[r];
    if (len == 0) {
      std::copy(src, src + size, out[r]);
      continue;
    }
    for (int64_t s = 0; s < len; ++s) {
      const int64_t mode = modes[offset + s];
      // Checked at 64 bits, before the cast to int: 4294967296 would narrow to mode 0.
      CORVANE_RETURN_IF_ERROR(Chol::check_op(mode));
      double* dst;
      if (s == len - 1) {
        dst = out[r];
      } else {
        // src still points into the vector the previous step filled, so this step resizes and
        // writes the other one. With len 3: rhs to a, a to b, b to out[r].
        std::vector<double>& scratch = (s % 2 == 0) ? ws.chain_scratch_a : ws.chain_scratch_b;
        scratch.resize(static_cast<size_t>(size));
        dst = scratch.data();
      }
      CORVANE_RETURN_IF_ERROR(chol_solve_one(factor, static_cast<int>(mode), src, n, nrhs[r], dst));
      src = dst;
    }
    offset += len;
  }
  return Status::Ok();
}

}  // namespace corvane
