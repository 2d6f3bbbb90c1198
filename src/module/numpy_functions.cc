/*
 * Solves, log-determinants and selected inverses through CHOLMOD for NumPy callers. Each entry
 * point checks the triplet lengths, finds the pattern and then the factor that depends on it, and
 * turns a failed Status into an exception. Array results are written straight into a heap buffer
 * whose capsule travels with the returned array.
 */
#include "module/numpy_functions.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "cholmod/chol_backend.h"
#include "cholmod/chol_selinv.h"
#include "cholmod/chol_solve.h"
#include "state/backend_state.h"

namespace corvane {
namespace {

// The pattern and factor for the triplets, or a runtime error with the text
// the handlers would return.
std::pair<CholPatternPtr, CholNumericPtr> get_chol_pattern_and_numeric(
    const int32_t* rows, const int32_t* cols, const double* values, int64_t nnz, int64_t n) {
  CholPatternPtr pattern;
  Status status = find_pattern<Chol>(rows, cols, nnz, n, pattern);
  if (!status.ok()) throw std::runtime_error(status.message());
  CholNumericPtr numeric;
  status = find_numeric<Chol>(pattern, values, nnz, numeric);
  if (!status.ok()) throw std::runtime_error(status.message());
  return {std::move(pattern), std::move(numeric)};
}

int64_t common_check(const IndexArray& Ai, const IndexArray& Aj, const ValueArray& Ax) {
  const int64_t nnz = static_cast<int64_t>(Ai.shape(0));
  // Ai and Aj are one-dimensional by type, so only Ax needs its ndim tested, and that happens
  // before its shape is read.
  if (static_cast<int64_t>(Aj.shape(0)) != nnz || Ax.ndim() != 1 ||
      static_cast<int64_t>(Ax.shape(0)) != nnz) {
    throw std::runtime_error("corvane: Ai, Aj, Ax must be 1D with the same length");
  }
  return nnz;
}

// Heap storage that a NumPy array adopts through a capsule: written once by
// the solver, never copied on the way out.
struct OwnedResult {
  double* data;
  nb::capsule owner;

  // data is declared before owner and so is initialised first, which the capsule relies on. From
  // then on the capsule frees the buffer, also when a later step throws.
  explicit OwnedResult(size_t count)
      : data(new double[count]), owner(data, [](void* p) noexcept { delete[] static_cast<double*>(p); }) {}
};

}  // namespace

ResultArray solve_np(IndexArray Ai, IndexArray Aj, ValueArray Ax, ValueArray b, int64_t mode) {
  const int64_t nnz = common_check(Ai, Aj, Ax);
  if (b.ndim() != 1 && b.ndim() != 2) throw std::runtime_error("corvane: b must be 1D or 2D");
  // The unsigned cast covers both ends of the range: -1 becomes a huge value and fails like 9
  // does, leaving 0 to 8.
  if (static_cast<uint64_t>(mode) > 8) throw std::runtime_error("corvane: invalid solve mode");
  const int64_t n = static_cast<int64_t>(b.shape(0));
  const int64_t nrhs = b.ndim() == 2 ? static_cast<int64_t>(b.shape(1)) : 1;

  OwnedResult result(static_cast<size_t>(n * nrhs));
  auto [pattern, numeric] = get_chol_pattern_and_numeric(Ai.data(), Aj.data(), Ax.data(), nnz, n);
  if (!chol_solve_one(numeric->factor.get(), static_cast<int>(mode), b.data(), n, nrhs,
                      result.data)
           .ok()) {
    throw std::runtime_error("corvane: solve failed");
  }
  // For a 1D b the array is made with one dimension, so only shape[0] counts and x comes back 1D.
  const size_t shape[2] = {static_cast<size_t>(n), static_cast<size_t>(nrhs)};
  return ResultArray(result.data, b.ndim(), shape, result.owner);
}

double logdet_np(IndexArray Ai, IndexArray Aj, ValueArray Ax, int64_t n) {
  const int64_t nnz = common_check(Ai, Aj, Ax);
  // The log-determinant is kept with the factor, so a cached factor answers without further work.
  return get_chol_pattern_and_numeric(Ai.data(), Aj.data(), Ax.data(), nnz, n).second->logdet;
}

ResultArray selinv_np(IndexArray Ai, IndexArray Aj, ValueArray Ax, int64_t n) {
  const int64_t nnz = common_check(Ai, Aj, Ax);
  // At least one element is allocated, but the returned shape remains nnz, so empty input gives an
  // empty array.
  OwnedResult result(static_cast<size_t>(std::max<int64_t>(nnz, 1)));
  auto [pattern, numeric] = get_chol_pattern_and_numeric(Ai.data(), Aj.data(), Ax.data(), nnz, n);
  if (!selected_inverse(*pattern, *numeric, nnz, result.data).ok()) {
    throw std::runtime_error("corvane: selinv failed");
  }
  const size_t shape[1] = {static_cast<size_t>(nnz)};
  return ResultArray(result.data, 1, shape, result.owner);
}

}  // namespace corvane
