#pragma once

#include <cstdint>

namespace corvane {

// The sign of a permutation of 0 .. n-1 given as perm[k] (either direction:
// a permutation and its inverse have the same sign): +1.0 when it is a
// product of an even number of transpositions, -1.0 when odd. A cycle of
// length L is L - 1 transpositions.
double permutation_sign(const int32_t* perm, int64_t n);

}  // namespace corvane
