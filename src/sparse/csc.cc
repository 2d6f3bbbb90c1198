#include "sparse/csc.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvane {
namespace {

struct SortRecord {
  int32_t row;
  int32_t col;
  int64_t entry;
};

constexpr int64_t kMaxIndexable = std::numeric_limits<int32_t>::max();

std::string range_message(Backend backend, int64_t n) {
  return message(backend, "COO index out of range for matrix dimension " + std::to_string(n));
}

// Bytes per matrix row that the back end's analysis and factorization touch
// even for a one-entry pattern (measured peaks, rounded down): column
// pointers, permutations, workspaces and the factor's diagonal.
int64_t bytes_per_row(Backend backend) {
  switch (backend) {
    case Backend::kKlu:
      return 40;
    case Backend::kUmf:
      return 160;
    case Backend::kChol:
    default:
      return 80;
  }
}

int64_t physical_memory() {
  static const int64_t bytes = [] {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && page > 0 ? static_cast<int64_t>(pages) * page
                                 : std::numeric_limits<int64_t>::max();
  }();
  return bytes;
}

}  // namespace

bool assemble_csc(const int32_t* rows, const int32_t* cols, int64_t nnz, int64_t n,
                  Backend backend, Triangle triangle, CscStructure& out, std::string& error) {
  for (int64_t k = 0; k < nnz; ++k) {
    if (rows[k] < 0 || rows[k] >= n || cols[k] < 0 || cols[k] >= n) {
      error = range_message(backend, n);
      return false;
    }
  }
  // With no entries the loop above cannot catch a negative n.
  if (n < 0) {
    error = range_message(backend, n);
    return false;
  }
  if (n > kMaxIndexable) {
    error = message(backend, "matrix dimension " + std::to_string(n) +
                                 " exceeds the 32-bit index range of the solvers (at most " +
                                 std::to_string(kMaxIndexable) + ")");
    return false;
  }
  // Linux hands out such memory lazily and kills the process (or another one)
  // once it is touched, so a dimension the machine cannot hold is refused
  // before anything is sized from it. n is at most 2^31 - 1 here.
  if ((n + 1) * bytes_per_row(backend) > physical_memory()) {
    error = message(backend, "out of memory for matrix dimension " + std::to_string(n));
    return false;
  }

  std::vector<SortRecord> records;
  records.reserve(static_cast<size_t>(nnz));
  for (int64_t k = 0; k < nnz; ++k) {
    if (triangle == Triangle::kUpper && rows[k] > cols[k]) continue;
    records.push_back({rows[k], cols[k], k});
  }
  std::sort(records.begin(), records.end(), [](const SortRecord& a, const SortRecord& b) {
    return a.col != b.col ? a.col < b.col : a.row < b.row;
  });

  int64_t stored = records.empty() ? 0 : 1;
  for (size_t k = 1; k < records.size(); ++k) {
    if (records[k].row != records[k - 1].row || records[k].col != records[k - 1].col) ++stored;
  }
  if (stored > kMaxIndexable) {
    error = message(backend, "too many distinct entries (" + std::to_string(stored) +
                                 ") for 32-bit solver indices");
    return false;
  }

  CscStructure csc;
  csc.slot_of_entry.assign(static_cast<size_t>(nnz), -1);
  csc.col_ptr.assign(static_cast<size_t>(n) + 1, 0);
  csc.row_idx.assign(static_cast<size_t>(std::max<int64_t>(stored, 1)), 0);
  csc.nnz_stored = stored;
  int64_t slot = -1;
  for (size_t k = 0; k < records.size(); ++k) {
    const SortRecord& r = records[k];
    if (k == 0 || r.row != records[k - 1].row || r.col != records[k - 1].col) {
      ++slot;
      csc.row_idx[slot] = r.row;
      ++csc.col_ptr[r.col + 1];
    }
    csc.slot_of_entry[r.entry] = slot;
  }
  for (int64_t j = 1; j <= n; ++j) csc.col_ptr[j] += csc.col_ptr[j - 1];

  out = std::move(csc);
  return true;
}

void scatter_values(const CscStructure& csc, const double* values, int64_t nnz,
                    std::vector<double>& scratch) {
  scratch.assign(csc.row_idx.size(), 0.0);
  const int64_t* slot = csc.slot_of_entry.data();
  for (int64_t k = 0; k < nnz; ++k) {
    if (slot[k] >= 0) scratch[slot[k]] += values[k];
  }
}

bool all_finite(const std::vector<double>& scratch) {
  return std::all_of(scratch.begin(), scratch.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace corvane
