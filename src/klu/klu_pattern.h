#pragma once

#include <memory>

#include "sparse/csc.h"
#include "state/numeric_cache.h"
#include "state/pattern_cache.h"

namespace corvane {

struct KluNumericHolder;

// A KLU sparsity pattern: the full CSC structure of (n, Ai, Aj) with its slot
// map and the pattern's numeric cache.
struct KluPattern {
  PatternKey key;
  CscStructure csc;
  mutable NumericCache<KluNumericHolder> numeric_cache;
};

// The KLU pattern cache (never destroyed, so no exit-order hazards).
PatternCache<KluPattern>& klu_pattern_cache();

}  // namespace corvane
