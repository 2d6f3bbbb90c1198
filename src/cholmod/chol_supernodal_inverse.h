#pragma once

#include <cholmod.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/status.h"

namespace corvane {

// Z = (P A P')^-1 on the pattern of a supernodal LL' factor, laid out as the
// factor's values: supernode s's block starts at px[s], column-major with
// one row per entry of its row list. Only the lower triangle of each
// diagonal block is defined.
Status supernodal_inverse(const cholmod_factor& L, std::unique_ptr<double[]>& Z);

// The supernode of each column of a supernodal factor.
std::vector<int32_t> supernode_of_columns(const cholmod_factor& L);

}  // namespace corvane
