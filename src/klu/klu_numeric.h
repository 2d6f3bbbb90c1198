#pragma once

#include <klu.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "klu/klu_pattern.h"
#include "state/settings.h"

namespace corvane {

struct KluNumericDeleter {
  void operator()(klu_numeric* numeric) const;  // frees with a freshly defaulted context
};
using KluNumericPtr = std::unique_ptr<klu_numeric, KluNumericDeleter>;

// One KLU numeric factorization, shared by the cache entry that made it, the
// calls using it and kept-factor tokens.
struct KluNumericHolder {
  KluNumericPtr factor;
  // Held by single-panel solves, which work in the factor's own Xwork.
  std::mutex solve_mutex;
  // Set by the numeric cache when it recycles this holder: on destruction
  // `factor` moves there instead of being freed.
  std::atomic<KluNumericPtr*> hand_over_to{nullptr};

  KluNumericHolder() = default;
  KluNumericHolder(const KluNumericHolder&) = delete;
  KluNumericHolder& operator=(const KluNumericHolder&) = delete;
  ~KluNumericHolder() {
    if (KluNumericPtr* to = hand_over_to.load()) *to = std::move(factor);
  }
};

using KluNumericHolderPtr = std::shared_ptr<KluNumericHolder>;

// How the shared numeric cache treats KLU factors: an evicted, unshared factor
// is refactorized (klu_refactor) rather than factored afresh.
struct KluNumericPolicy {
  using Numeric = KluNumericHolder;
  using Storage = KluNumericPtr;
  static constexpr bool kRecycles = true;
  static void hand_over(Numeric& holder, Storage* to) { holder.hand_over_to.store(to); }
  static uint64_t capacity() { return std::max<uint64_t>(lu_cache_size.load(), 1); }
  static std::atomic<uint64_t>& counter() { return klu_factorization_count; }
};

// The factor of the pattern's matrix with these values, from the pattern's
// numeric cache or factorized on the calling thread's context. Returns empty
// with `error` set on failure.
KluNumericHolderPtr get_klu_numeric(const KluPatternPtr& pattern, const double* values,
                                    int64_t nnz, std::string& error);

// log |det A| from U's diagonal and the row scale factors (Rs may be null);
// NaN when a pivot or scale factor is zero or not finite.
double klu_log_abs_det(const double* Udiag, const double* Rs, int64_t n);

// The sign of det A (+1.0 or -1.0), for a factor whose log-determinant is
// finite. KLU factors P (R \ A) Q = L U + F: L unit lower triangular, the row
// scale factors R positive, F outside the diagonal blocks of the block
// triangular form, so det A has the sign of U's diagonal times those of the
// row permutation P (Pnum) and the column permutation Q (the symbolic one).
double klu_det_sign(const klu_symbolic& symbolic, const klu_numeric& numeric);

}  // namespace corvane
