#pragma once

#include <cholmod.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cholmod/chol_context.h"
#include "sparse/csc.h"
#include "state/numeric_cache.h"
#include "state/pattern_cache.h"

namespace corvane {

struct CholNumeric;

// A CHOLMOD sparsity pattern: the upper triangle of (n, Ai, Aj) in CSC form,
// the slot map for scattering values, and CHOLMOD's symbolic factor. Depends
// on indices only and is immutable once built, apart from its numeric cache.
// The supernodal mode in force when it is analysed fixes its factor kind.
struct CholPattern {
  PatternKey key;       // n and the COO indices, in input order
  CscStructure csc;     // upper triangle; entries below the diagonal have slot -1
  CholFactorPtr symbolic;
  mutable NumericCache<CholNumeric> numeric_cache;

  int64_t n() const { return key.n; }
};

using CholPatternPtr = std::shared_ptr<const CholPattern>;

// Builds the pattern and runs cholmod_analyze on the calling thread's context.
// Returns empty with `error` set on failure; `error` is untouched on success.
CholPatternPtr build_chol_pattern(const int32_t* rows, const int32_t* cols, int64_t nnz,
                                  int64_t n, std::string& error);

// The CHOLMOD pattern cache (never destroyed, so no exit-order hazards).
PatternCache<CholPattern>& chol_pattern_cache();

// The pattern for (rows, cols, nnz, n): from the thread's last hit without any
// lock while the cache generation is unchanged, else from the cache, else
// built and cached. A failure leaves the last hit alone.
CholPatternPtr get_chol_pattern(const int32_t* rows, const int32_t* cols, int64_t nnz, int64_t n,
                                std::string& error);

// A cholmod_sparse header over the pattern's arrays (stype 1: upper triangle
// stored, the rest ignored) with `x` as its values. Nothing is copied.
cholmod_sparse chol_matrix_view(const CholPattern& pattern, const double* x);

}  // namespace corvane
