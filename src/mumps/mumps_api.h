#pragma once

// The distributed back end as the handler layer sees it: a table of
// functions that the plugin libcorvane_mumps.so hands out. The plugin alone
// links MUMPS and MPI, and the handlers load it on first use, so a process
// that never calls a distributed handler never loads an MPI library.
//
// Every function here is collective over `comm` (a Fortran communicator
// handle, as mpi4py's Comm.py2f() gives it): every process of the
// communicator calls the same functions in the same order. Each answers the
// same Status on every process: a failure on any one of them (its input, a
// singular matrix, MUMPS out of memory) becomes every process's failure,
// with the message of the lowest failing rank.

#include <cstddef>
#include <cstdint>

#include "base/status.h"
#include "base/values.h"

namespace corvane::dist {

inline constexpr int kApiVersion = 2;

// Kept factors per communicator; making one more drops the oldest.
inline constexpr size_t kKeptFactors = 64;

// A general square matrix (LU), or a positive definite one given by one
// triangle (Cholesky): symmetric for real values, Hermitian for complex ones.
enum class Kind : int32_t { kLu = 0, kCholesky = 1 };

// This process's share of the matrix: COO entries in global 0-based indices;
// duplicates, here or on other processes, are summed. T is double or Complex.
template <typename T>
struct ShareOf {
  const int32_t* rows = nullptr;
  const int32_t* cols = nullptr;
  const T* values = nullptr;
  int64_t nnz = 0;
  int64_t n = 0;
};
using Share = ShareOf<double>;

// A dense column-major block of right-hand sides or solutions, n rows.
template <typename T>
struct BlockOf {
  T* data = nullptr;
  int64_t n = 0;
  int64_t nrhs = 1;
};
using Block = BlockOf<double>;

// Each function takes `checked`: what the caller found of this process's
// buffers before the call (their shapes and lengths). A failure there is
// agreed like any other, so the caller must call even when it failed.
// `trans` picks the operator solved with: 0 A, 1 Aᵀ, 2 Aᴴ (the same as Aᵀ
// for real values).
template <typename T>
struct FunctionsOf {
  // x = op(A)⁻¹ b. b must be the same on every process; x is written on
  // every process. b and x may be the same block.
  Status (*solve)(int64_t comm, const Status& checked, Kind kind, const ShareOf<T>& a,
                  const BlockOf<T>& b, int trans, const BlockOf<T>& x);
  // out[0] = sign of det A (its phase for complex values), out[1] = log
  // |det A|, out[2] = 1 when entries below the diagonal are not read
  // (Cholesky with entries above it on some process), else 0. With
  // `inverse` non-null, also the entries of A⁻ᵀ at this process's entries
  // (the gradient of log det A with respect to each entry as it is read; 0
  // for an entry that is not read).
  Status (*logdet)(int64_t comm, const Status& checked, Kind kind, const ShareOf<T>& a, T* out,
                   T* inverse);
  // A kept factor: token[0] its id on this communicator, token[1] = 0.
  Status (*factor)(int64_t comm, const Status& checked, Kind kind, const ShareOf<T>& a,
                   int64_t* token);
  Status (*solve_factor)(int64_t comm, const Status& checked, const int64_t* token,
                         const BlockOf<T>& b, int trans, const BlockOf<T>& x);
  Status (*logdet_factor)(int64_t comm, const Status& checked, const int64_t* token, T* out);
};

// Real and complex factors live apart: a token of one names no factor of the other.
struct Api {
  int version;
  FunctionsOf<double> real;
  FunctionsOf<Complex> complex;
};

template <typename T>
const FunctionsOf<T>& functions(const Api& api) {
  if constexpr (kIsComplex<T>) {
    return api.complex;
  } else {
    return api.real;
  }
}

}  // namespace corvane::dist

// The plugin's one entry point: its table, or null when it was built for
// another version of this interface.
extern "C" const corvane::dist::Api* corvane_mumps_api(int version);
using CorvaneMumpsApiFn = const corvane::dist::Api* (*)(int);
