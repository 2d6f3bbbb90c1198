#pragma once

#include <cholmod.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cholmod/chol_context.h"
#include "sparse/csc.h"

namespace corvane {

// A CHOLMOD sparsity pattern: the upper triangle of (n, Ai, Aj) in CSC form,
// the slot map for scattering values, and CHOLMOD's symbolic factor. Depends
// on indices only; immutable once built and shared by every user.
struct CholPattern {
  int64_t n = 0;
  std::vector<int32_t> coo_rows;  // the cache key, in input order
  std::vector<int32_t> coo_cols;
  CscStructure csc;               // upper triangle; lower entries have slot -1
  CholFactorPtr symbolic;
};

using CholPatternPtr = std::shared_ptr<const CholPattern>;

// Builds the pattern and runs cholmod_analyze on the calling thread's context.
// Returns empty with `error` set on failure; `error` is untouched on success.
CholPatternPtr build_chol_pattern(const int32_t* rows, const int32_t* cols, int64_t nnz,
                                  int64_t n, std::string& error);

// A cholmod_sparse header over the pattern's arrays (stype 1: upper triangle
// stored, the rest ignored) with `x` as its values. Nothing is copied.
cholmod_sparse chol_matrix_view(const CholPattern& pattern, double* x);

}  // namespace corvane
