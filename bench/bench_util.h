#pragma once

// What the direct-library bench programs share: a median timer and the
// convection-diffusion test matrix (lu_bench.py builds the same one).

#include <algorithm>
#include <chrono>
#include <vector>

namespace bench {

// Median wall time in ms of `repeats` calls fn(r).
template <typename Fn>
double median_ms(int repeats, Fn&& fn) {
  std::vector<double> times;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    fn(r);
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// An upwinded convection-diffusion stencil on a k x k grid, in CSC form with
// rows ascending in each column.
struct Csc {
  int n = 0;
  std::vector<int> col_ptr, row_idx;
  std::vector<double> values;
};

inline Csc convection_diffusion(int k) {
  Csc a;
  a.n = k * k;
  a.col_ptr.assign(a.n + 1, 0);
  auto add = [&a](int row, double value) {
    a.row_idx.push_back(row);
    a.values.push_back(value);
  };
  for (int j = 0; j < a.n; ++j) {
    const int gx = j % k, gy = j / k;
    // Entry (i, j) holds the coefficient row i gives to its neighbour j.
    if (gy > 0) add(j - k, -0.8);      // j is north of j - k
    if (gx > 0) add(j - 1, -0.5);      // east of j - 1
    add(j, 4.0);
    if (gx < k - 1) add(j + 1, -1.5);  // west of j + 1
    if (gy < k - 1) add(j + k, -1.2);  // south of j + k
    a.col_ptr[j + 1] = static_cast<int>(a.row_idx.size());
  }
  return a;
}

}  // namespace bench
