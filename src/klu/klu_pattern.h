#pragma once

#include <klu.h>

#include <cstdint>
#include <memory>
#include <string>

#include "sparse/csc.h"
#include "state/numeric_cache.h"
#include "state/pattern_cache.h"

namespace corvane {

struct KluNumericHolder;

struct KluSymbolicDeleter {
  void operator()(klu_symbolic* symbolic) const;  // frees with a freshly defaulted context
};
using KluSymbolicPtr = std::unique_ptr<klu_symbolic, KluSymbolicDeleter>;

// A KLU sparsity pattern: the full CSC structure of (n, Ai, Aj) with its slot
// map, KLU's symbolic analysis, and the pattern's numeric cache. Immutable
// once built, apart from the cache.
struct KluPattern {
  PatternKey key;
  CscStructure csc;
  KluSymbolicPtr symbolic;
  mutable NumericCache<KluNumericHolder> numeric_cache;

  int64_t n() const { return key.n; }
};

using KluPatternPtr = std::shared_ptr<const KluPattern>;

// Assembles the CSC structure and runs klu_analyze with KLU's defaults.
// Returns empty with `error` set on failure.
KluPatternPtr build_klu_pattern(const int32_t* rows, const int32_t* cols, int64_t nnz, int64_t n,
                                std::string& error);

// The KLU pattern cache (never destroyed, so no exit-order hazards).
PatternCache<KluPattern>& klu_pattern_cache();

// The cached pattern for (rows, cols, nnz, n), built on a miss.
KluPatternPtr get_klu_pattern(const int32_t* rows, const int32_t* cols, int64_t nnz, int64_t n,
                              std::string& error);

}  // namespace corvane
