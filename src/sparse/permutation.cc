/*
 * Walks each cycle of perm once, marking visited indices, so the cost is linear in n; {1, 2, 0} is
 * one cycle of three steps, giving +1.0.
 */
#include "sparse/permutation.h"

#include <cstddef>
#include <vector>

namespace corvane {

double permutation_sign(const int32_t* perm, int64_t n) {
  std::vector<bool> seen(static_cast<size_t>(n), false);
  int64_t transpositions = 0;
  for (int64_t start = 0; start < n; ++start) {
    if (seen[start]) continue;
    for (int64_t k = start; !seen[k]; k = perm[k]) {
      seen[k] = true;
      ++transpositions;
    }
    --transpositions;  // a cycle of length L: L - 1
  }
  return transpositions % 2 == 0 ? 1.0 : -1.0;
}

}  // namespace corvane
