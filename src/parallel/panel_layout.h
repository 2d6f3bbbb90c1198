#pragma once

#include <algorithm>
#include <cstdint>

namespace corvane {

// Right-hand sides arrive row-major (row stride ld) while the solvers want
// column-major panels (leading dimension n). Rows are copied in tiles so a tile
// of the row-major side stays in cache while each column is written or read
// contiguously on the other side.
inline constexpr int64_t kTileRows = 32;

// Columns a solve runs for an n-row block of nrhs columns. With no rows every
// column is the same empty solve, so one stands for them all: a block that
// claims more columns than any memory could back costs one solver call, not
// one per column (or panel).
inline int64_t columns_to_solve(int64_t n, int64_t nrhs) {
  return n == 0 ? std::min<int64_t>(nrhs, 1) : nrhs;
}

// dst (column-major, n x w) = columns c0 .. c0 + w - 1 of the row-major src.
inline void gather_panel(const double* src, int64_t n, int64_t ld, int64_t c0, int64_t w,
                         double* dst) {
  for (int64_t i0 = 0; i0 < n; i0 += kTileRows) {
    const int64_t i1 = std::min(n, i0 + kTileRows);
    for (int64_t j = 0; j < w; ++j) {
      const double* col = src + c0 + j;
      double* out = dst + j * n;
      for (int64_t i = i0; i < i1; ++i) out[i] = col[i * ld];
    }
  }
}

// The inverse: the column-major n x w src into columns c0 .. c0 + w - 1 of dst.
inline void scatter_panel(const double* src, int64_t n, int64_t ld, int64_t c0, int64_t w,
                          double* dst) {
  for (int64_t i0 = 0; i0 < n; i0 += kTileRows) {
    const int64_t i1 = std::min(n, i0 + kTileRows);
    for (int64_t j = 0; j < w; ++j) {
      const double* in = src + j * n;
      double* col = dst + c0 + j;
      for (int64_t i = i0; i < i1; ++i) col[i * ld] = in[i];
    }
  }
}

}  // namespace corvane
