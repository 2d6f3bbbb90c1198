#pragma once

// A matrix as the handlers take it: COO triplets and, where a test needs it,
// the order.

#include <cstdint>
#include <vector>

namespace corvane {

struct Triplets {
  std::vector<int32_t> Ai;
  std::vector<int32_t> Aj;
  std::vector<double> Ax;
  int64_t n = 0;
};

}  // namespace corvane
