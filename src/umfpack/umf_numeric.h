#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "state/settings.h"
#include "umfpack/umf_pattern.h"
#include "xla/ffi/api/ffi.h"

namespace corvane {

// One UMFPACK numeric factorization, freed with umfpack_di_free_numeric. No
// mutex: solves take all their workspace from the calling thread and only
// read the factor, so any number of threads may solve with it at once.
struct UmfNumericHolder {
  void* factor = nullptr;

  UmfNumericHolder() = default;
  explicit UmfNumericHolder(void* numeric) : factor(numeric) {}
  UmfNumericHolder(const UmfNumericHolder&) = delete;
  UmfNumericHolder& operator=(const UmfNumericHolder&) = delete;
  ~UmfNumericHolder();
};

using UmfNumericPtr = std::shared_ptr<UmfNumericHolder>;

// UMFPACK has no refactorization into existing storage, so an evicted factor
// is simply released and every miss runs umfpack_di_numeric afresh.
struct UmfNumericPolicy {
  using Numeric = UmfNumericHolder;
  using Storage = std::nullptr_t;
  static constexpr bool kRecycles = false;
  static uint64_t capacity() { return std::max<uint64_t>(umf_cache_size.load(), 1); }
  static std::atomic<uint64_t>& counter() { return umf_factorization_count; }
};

// The factor of the pattern's matrix with these values (nnz of them, COO
// order): from the pattern's numeric cache on an exact match, else made on
// the calling thread and cached. Any nonzero status fails, UMFPACK's
// singular-matrix warning included; nothing is cached then.
UmfNumericPtr get_umf_numeric(const UmfPatternPtr& pattern, const double* values, int64_t nnz,
                              std::string& error);

// log |det A| from UMFPACK's mantissa and exponent, so a determinant beyond
// the range of a double still gives a finite log. NaN when UMFPACK reports
// no usable determinant, or a pivot or scale factor is zero or not finite.
// A pivot or scale factor beyond 1e±300, which UMFPACK's determinant cannot
// take without looping forever, makes it a plain sum of their logs instead.
double umf_log_abs_det(void* numeric);

// umf_log_abs_det of the holder's factor into `out`; INTERNAL "matrix is
// singular" when it is not finite, and `out` is left alone.
xla::ffi::Error umf_logdet(const UmfNumericHolder& holder, double& out);

// The same with det A's sign (+1.0 or -1.0): the sign of UMFPACK's mantissa,
// or, where its determinant is not asked (see umf_log_abs_det), the sign the
// pivots and permutations give. Both are left alone on failure.
xla::ffi::Error umf_slogdet(const UmfNumericHolder& holder, double& sign, double& log_abs);

}  // namespace corvane
