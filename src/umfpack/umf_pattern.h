#pragma once

#include <memory>

#include "sparse/csc.h"
#include "state/numeric_cache.h"
#include "state/pattern_cache.h"

namespace corvane {

struct UmfNumericHolder;

// An UMFPACK sparsity pattern: the full CSC structure of (n, Ai, Aj) with its
// slot map and the pattern's numeric cache.
struct UmfPattern {
  PatternKey key;
  CscStructure csc;
  mutable NumericCache<UmfNumericHolder> numeric_cache;
};

// The UMFPACK pattern cache (never destroyed, so no exit-order hazards).
PatternCache<UmfPattern>& umf_pattern_cache();

}  // namespace corvane
