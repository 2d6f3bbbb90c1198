#pragma once

#include <cholmod.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "cholmod/chol_context.h"
#include "cholmod/chol_pattern.h"
#include "state/settings.h"
#include "xla/ffi/api/ffi.h"

namespace corvane {

// One numeric Cholesky factor and its log-determinant. The factor is never
// modified after publication; forms other than the one CHOLMOD made are copies.
struct CholNumeric {
  CholFactorPtr factor;
  double logdet = 0.0;
  std::mutex ldl_mutex;       // guards ldl_factor
  CholFactorPtr ldl_factor;   // simplicial LDL' copy, made on first need
  // Set by the numeric cache when it recycles this object: on destruction
  // `factor` moves there instead of being freed.
  std::atomic<CholFactorPtr*> hand_over_to{nullptr};

  CholNumeric() = default;
  CholNumeric(const CholNumeric&) = delete;
  CholNumeric& operator=(const CholNumeric&) = delete;
  ~CholNumeric() {
    if (CholFactorPtr* to = hand_over_to.load()) *to = std::move(factor);
  }
};

using CholNumericPtr = std::shared_ptr<CholNumeric>;

// How the shared numeric cache treats CHOLMOD factors: an evicted, unshared
// factor is refactorized in place rather than freed and copied again.
struct CholNumericPolicy {
  using Numeric = CholNumeric;
  using Storage = CholFactorPtr;
  static constexpr bool kRecycles = true;
  static void hand_over(Numeric& numeric, Storage* to) { numeric.hand_over_to.store(to); }
  static uint64_t capacity() { return std::max<uint64_t>(num_cache_size.load(), 1); }
  static std::atomic<uint64_t>& counter() { return chol_factorization_count; }
};

// The factor of the pattern's matrix with these values: from the pattern's
// numeric cache on an exact match, else factorized on the calling thread's
// context and cached. Returns empty with `error` set on failure (the matrix is
// not positive definite, CHOLMOD failed, or the log-determinant is not finite).
CholNumericPtr get_chol_numeric(const CholPatternPtr& pattern, const double* values, int64_t nnz,
                                std::string& error);

// log det A from a factor of any kind (supernodal, simplicial LL' or LDL').
double chol_logdet(const cholmod_factor& factor);

// Makes numeric.ldl_factor (once, under its mutex) for the users that need
// a simplicial LDL' form.
xla::ffi::Error ensure_ldl_factor(CholNumeric& numeric);

}  // namespace corvane
