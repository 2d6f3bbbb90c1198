#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sparse/csc.h"
#include "state/numeric_cache.h"
#include "state/pattern_cache.h"

namespace corvane {

struct UmfNumericHolder;

// Owns an UMFPACK Symbolic object; frees it with umfpack_di_free_symbolic.
struct UmfSymbolicFree {
  void operator()(void* symbolic) const;
};
using UmfSymbolicPtr = std::unique_ptr<void, UmfSymbolicFree>;

// An UMFPACK sparsity pattern: the full CSC structure of (n, Ai, Aj) with its
// slot map, UMFPACK's symbolic analysis and the pattern's numeric cache.
// Immutable once built, apart from its numeric cache. The analysis saw the
// values of the call that built the pattern (or none); later value arrays
// reuse it unchanged.
struct UmfPattern {
  PatternKey key;  // n and the COO indices, in input order
  CscStructure csc;
  UmfSymbolicPtr symbolic;
  mutable NumericCache<UmfNumericHolder> numeric_cache;

  int64_t n() const { return key.n; }
};

using UmfPatternPtr = std::shared_ptr<const UmfPattern>;

// Assembles the pattern and runs umfpack_di_symbolic, seeded with `values`
// (nnz of them in COO order, duplicates summed) when not null. Runs under the
// UMFPACK pattern-cache mutex. Returns empty with `error` set on failure.
UmfPatternPtr build_umf_pattern(const int32_t* rows, const int32_t* cols, const double* values,
                                int64_t nnz, int64_t n, std::string& error);

// The UMFPACK pattern cache (never destroyed, so no exit-order hazards).
PatternCache<UmfPattern>& umf_pattern_cache();

// The pattern for (rows, cols, nnz, n) from the cache, else built (with
// `values`, which only seed the analysis) and cached. No thread-local fast
// path: next to UMFPACK's own work the cache's lock costs little.
UmfPatternPtr get_umf_pattern(const int32_t* rows, const int32_t* cols, const double* values,
                              int64_t nnz, int64_t n, std::string& error);

}  // namespace corvane
