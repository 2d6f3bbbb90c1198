#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/backend.h"
#include "base/values.h"

namespace corvane {

// CSC structure of a COO pattern plus the slot map that places any later value
// array in one pass. col_ptr/row_idx are 32-bit because that is what the
// solvers take; row_idx always has at least one element.
struct CscStructure {
  std::vector<int32_t> col_ptr;        // n + 1
  std::vector<int32_t> row_idx;        // max(1, nnz_stored)
  std::vector<int64_t> slot_of_entry;  // nnz; -1 for an entry that is not stored
  int64_t nnz_stored = 0;
  // Every entry stored, in its own slot, in entry order (slot_of_entry[k] = k):
  // a value array is then already in CSC order.
  bool identity_slots = false;
};

// Which COO entries are stored: all of them (LU back ends), or only those with
// row <= column (CHOLMOD reads the upper triangle and ignores the rest).
enum class Triangle { kFull, kUpper };

// Which sides of the diagonal the entries lie on: bit 0 set when some entry
// has row > column, bit 1 when some entry has row < column. A symmetric matrix
// given by its lower triangle alone (1) is read through its transpose.
enum TriangleSides : int32_t { kBelowDiagonal = 1, kAboveDiagonal = 2 };
int32_t triangle_sides(const int32_t* rows, const int32_t* cols, int64_t nnz);

// The first entry (in entry order) below the diagonal whose mirror is not an
// entry of `upper`, the structure of the same indices' upper triangle; -1 when
// every entry below the diagonal has its mirror. Entries below the diagonal
// are what a reader of the upper triangle ignores: without their mirror the
// triplets are not a symmetric matrix's.
int64_t first_unmirrored_entry(const int32_t* rows, const int32_t* cols, int64_t nnz,
                               const CscStructure& upper);

// Checks every index against n (in entry order, row before column), then sorts
// the stored entries column-major, merges duplicates and records each entry's
// slot. On failure `error` gets the back end's message, `out` is untouched and
// nothing has been allocated. A negative n, one 32-bit indices cannot hold, or
// one whose analysis would need more memory than the machine has, is refused
// before anything is sized from it.
bool assemble_csc(const int32_t* rows, const int32_t* cols, int64_t nnz, int64_t n,
                  Backend backend, Triangle triangle, CscStructure& out, std::string& error);

// The one value scatter: scratch = max(1, nnz_stored) zeros, then values[k] is
// added at slot_of_entry[k] in entry order, so duplicates sum in input order.
// Returns the CSC-ordered values: scratch's, or `values` itself when the slot
// map is the identity and adding each value to a zero would give it back
// bit for bit (all finite, no -0.0), which skips the copy.
// Complex values likewise, each part as a double.
template <typename T>
const T* scatter_values(const CscStructure& csc, const T* values, int64_t nnz,
                        std::vector<T>& scratch);

// scatter_values for the LU back ends, which refuse a NaN or infinity: KLU
// and UMFPACK pivot around one and can answer a matrix that holds it with
// finite numbers. Returns the CSC-ordered values, or null when one of them is
// not finite.
template <typename T>
const T* scatter_finite_values(const CscStructure& csc, const T* values, int64_t nnz,
                               std::vector<T>& scratch);

}  // namespace corvane
