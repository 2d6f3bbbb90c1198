#pragma once

#include <algorithm>
#include <cstdint>

namespace corvane {

// Right-hand sides arrive row-major (row stride ld) while the solvers want
// column-major panels (leading dimension n). The copies move kGroupRows rows at
// a time: each row of the row-major side is read as one contiguous run, and
// each column of the other side is written kGroupRows elements at a time, so
// both sides stream through the cache. An optional row map folds a
// permutation into the same pass at no extra cost.
inline constexpr int64_t kGroupRows = 4;

// Columns a solve runs for an n-row block of nrhs columns. With no rows every
// column is the same empty solve, so one stands for them all: a block that
// claims more columns than any memory could back costs one solver call, not
// one per column (or panel).
inline int64_t columns_to_solve(int64_t n, int64_t nrhs) {
  return n == 0 ? std::min<int64_t>(nrhs, 1) : nrhs;
}

// dst (column-major, n x w; of real or complex values) row i = columns c0 .. c0 + w - 1 of the row-major
// src's row map[i] (row i when map is null).
template <typename T>
void gather_panel(const T* src, int64_t n, int64_t ld, int64_t c0, int64_t w,
                  T* dst, const int32_t* map = nullptr) {
  auto row = [&](int64_t i) { return src + (map ? map[i] : i) * ld + c0; };
  int64_t i = 0;
  for (; i + kGroupRows <= n; i += kGroupRows) {
    const T* s0 = row(i);
    const T* s1 = row(i + 1);
    const T* s2 = row(i + 2);
    const T* s3 = row(i + 3);
    T* d = dst + i;
    for (int64_t j = 0; j < w; ++j, d += n) {
      d[0] = s0[j];
      d[1] = s1[j];
      d[2] = s2[j];
      d[3] = s3[j];
    }
  }
  for (; i < n; ++i) {
    const T* s = row(i);
    for (int64_t j = 0; j < w; ++j) dst[j * n + i] = s[j];
  }
}

// The inverse: row i of the column-major n x w src into columns
// c0 .. c0 + w - 1 of dst's row map[i] (row i when map is null).
template <typename T>
void scatter_panel(const T* src, int64_t n, int64_t ld, int64_t c0, int64_t w,
                   T* dst, const int32_t* map = nullptr) {
  auto row = [&](int64_t i) { return dst + (map ? map[i] : i) * ld + c0; };
  int64_t i = 0;
  for (; i + kGroupRows <= n; i += kGroupRows) {
    T* d0 = row(i);
    T* d1 = row(i + 1);
    T* d2 = row(i + 2);
    T* d3 = row(i + 3);
    const T* s = src + i;
    for (int64_t j = 0; j < w; ++j, s += n) {
      d0[j] = s[0];
      d1[j] = s[1];
      d2[j] = s[2];
      d3[j] = s[3];
    }
  }
  for (; i < n; ++i) {
    T* d = row(i);
    for (int64_t j = 0; j < w; ++j) d[j] = src[j * n + i];
  }
}

}  // namespace corvane
