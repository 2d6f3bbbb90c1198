#pragma once

// A matrix as the handlers take it: COO triplets and, where a test needs it,
// the order; and the matrices more than one test file uses.

#include <cstdint>
#include <vector>

namespace corvane {

struct Triplets {
  std::vector<int32_t> Ai;
  std::vector<int32_t> Aj;
  std::vector<double> Ax;
  int64_t n = 0;

  void add(int32_t i, int32_t j, double v) {
    Ai.push_back(i);
    Aj.push_back(j);
    Ax.push_back(v);
  }
  int64_t nnz() const { return static_cast<int64_t>(Ax.size()); }
};

// Convection-diffusion on an m x m grid: 5-point stencil with the
// off-diagonal pair in each direction skewed by `wind`, so A != A'.
inline Triplets convection_diffusion(int m, double wind) {
  Triplets a;
  a.n = m * m;
  for (int k = 0; k < m * m; ++k) {
    a.add(k, k, 4.5);
    if (k % m > 0) a.add(k, k - 1, -1.0 - wind);
    if (k % m + 1 < m) a.add(k, k + 1, -1.0 + wind);
    if (k >= m) a.add(k, k - m, -1.0 - wind);
    if (k + m < m * m) a.add(k, k + m, -1.0 + wind);
  }
  return a;
}

}  // namespace corvane
