#pragma once

#include <cstdint>
#include <cstring>

namespace corvane {

// FNV-1a over 8-byte words. These only pick candidates in the caches; a hit is
// always confirmed by exact comparison.
inline constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ull;

namespace detail {

// Folds an int32 array: whole 8-byte words (little-endian, element 2i in the
// low half), then the 4 bytes of an odd last element one at a time.
inline uint64_t fold_int32(uint64_t h, const int32_t* data, int64_t count) {
  const int64_t words = count / 2;
  for (int64_t i = 0; i < words; ++i) {
    const uint64_t lo = static_cast<uint32_t>(data[2 * i]);
    const uint64_t hi = static_cast<uint32_t>(data[2 * i + 1]);
    h = (h ^ (lo | (hi << 32))) * kFnvPrime;
  }
  if (count % 2 != 0) {
    const uint32_t last = static_cast<uint32_t>(data[count - 1]);
    for (int byte = 0; byte < 4; ++byte) h = (h ^ ((last >> (8 * byte)) & 0xffu)) * kFnvPrime;
  }
  return h;
}

}  // namespace detail

inline uint64_t pattern_fingerprint(const int32_t* rows, const int32_t* cols, int64_t nnz,
                                    int64_t n) {
  uint64_t h = (kFnvOffset ^ static_cast<uint64_t>(n)) * kFnvPrime;
  h = detail::fold_int32(h, rows, nnz);
  return detail::fold_int32(h, cols, nnz);
}

inline uint64_t values_fingerprint(const double* values, int64_t nnz) {
  uint64_t h = kFnvOffset;
  for (int64_t k = 0; k < nnz; ++k) {
    uint64_t bits;
    std::memcpy(&bits, &values[k], sizeof bits);
    h = (h ^ bits) * kFnvPrime;
  }
  return h;
}

}  // namespace corvane
