#include "sparse/csc.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvane {
namespace {

struct RowEntry {
  int32_t row;
  int64_t entry;
};

// Sorts one column's entries by row; the order among equal rows does not
// matter, since duplicates share a slot.
void sort_by_row(RowEntry* first, RowEntry* last) {
  if (last - first < 2) return;
  if (last - first > 16) {
    std::sort(first, last, [](const RowEntry& a, const RowEntry& b) { return a.row < b.row; });
    return;
  }
  for (RowEntry* i = first + 1; i < last; ++i) {
    const RowEntry key = *i;
    RowEntry* j = i;
    for (; j != first && j[-1].row > key.row; --j) *j = j[-1];
    *j = key;
  }
}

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
  auto stored_entry = [&](int64_t k) {
    return triangle == Triangle::kFull || rows[k] <= cols[k];
  };
  // Whether the stored entries already come column by column with rows
  // ascending (a CSC matrix's COO form does), and how many distinct ones they
  // are if so.
  bool in_order = true;
  int64_t in_order_distinct = 0;
  int32_t last_row = -1, last_col = -1;
  for (int64_t k = 0; k < nnz; ++k) {
    const int32_t r = rows[k], c = cols[k];
    if (r < 0 || r >= n || c < 0 || c >= n) {
      error = range_message(backend, n);
      return false;
    }
    if (!in_order || !stored_entry(k)) continue;
    if (c < last_col || (c == last_col && r < last_row)) {
      in_order = false;
    } else {
      in_order_distinct += (c != last_col || r != last_row);
      last_row = r;
      last_col = c;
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

  auto too_many = [&](int64_t stored) {
    if (stored <= kMaxIndexable) return false;
    error = message(backend, "too many distinct entries (" + std::to_string(stored) +
                                 ") for 32-bit solver indices");
    return true;
  };
  auto sized = [&](int64_t stored) {
    CscStructure csc;
    csc.slot_of_entry.assign(static_cast<size_t>(nnz), -1);
    csc.col_ptr.assign(static_cast<size_t>(n) + 1, 0);
    csc.row_idx.assign(static_cast<size_t>(std::max<int64_t>(stored, 1)), 0);
    csc.nnz_stored = stored;
    return csc;
  };

  if (in_order) {
    if (too_many(in_order_distinct)) return false;
    CscStructure csc = sized(in_order_distinct);
    int64_t slot = -1;
    int64_t kept = 0;
    last_row = last_col = -1;
    for (int64_t k = 0; k < nnz; ++k) {
      if (!stored_entry(k)) continue;
      ++kept;
      const int32_t r = rows[k], c = cols[k];
      if (r != last_row || c != last_col) {
        csc.row_idx[++slot] = r;
        ++csc.col_ptr[c + 1];
        last_row = r;
        last_col = c;
      }
      csc.slot_of_entry[k] = slot;
    }
    for (int64_t j = 1; j <= n; ++j) csc.col_ptr[j] += csc.col_ptr[j - 1];
    csc.identity_slots = nnz > 0 && kept == nnz && in_order_distinct == nnz;
    out = std::move(csc);
    return true;
  }

  // Otherwise the stored entries are bucketed by column in one counting pass,
  // then each column's entries sorted by row. Columns hold few entries, so
  // this is O(nnz + n) in practice and several times faster than sorting all
  // entries as one array, which dominated a new pattern's cost for the LU
  // back ends.
  std::vector<int64_t> column_end(static_cast<size_t>(n) + 1, 0);
  int64_t kept = 0;
  for (int64_t k = 0; k < nnz; ++k) {
    if (!stored_entry(k)) continue;
    ++column_end[cols[k] + 1];
    ++kept;
  }
  for (int64_t j = 1; j <= n; ++j) column_end[j] += column_end[j - 1];
  // column_end[j] starts column j now; the fill below advances it to its end.
  std::vector<RowEntry> bucketed(static_cast<size_t>(kept));
  for (int64_t k = 0; k < nnz; ++k) {
    if (stored_entry(k)) bucketed[column_end[cols[k]]++] = {rows[k], k};
  }
  int64_t stored = 0;
  for (int64_t j = 0, begin = 0; j < n; begin = column_end[j], ++j) {
    RowEntry* first = bucketed.data() + begin;
    RowEntry* last = bucketed.data() + column_end[j];
    sort_by_row(first, last);
    for (RowEntry* e = first; e != last; ++e) {
      if (e == first || e->row != e[-1].row) ++stored;
    }
  }
  if (too_many(stored)) return false;

  CscStructure csc = sized(stored);
  int64_t slot = -1;
  for (int64_t j = 0, begin = 0; j < n; begin = column_end[j], ++j) {
    const RowEntry* first = bucketed.data() + begin;
    const RowEntry* last = bucketed.data() + column_end[j];
    for (const RowEntry* e = first; e != last; ++e) {
      if (e == first || e->row != e[-1].row) {
        csc.row_idx[++slot] = e->row;
      }
      csc.slot_of_entry[e->entry] = slot;
    }
    csc.col_ptr[j + 1] = static_cast<int32_t>(slot + 1);
  }

  out = std::move(csc);
  return true;
}

namespace {

// Whether 0.0 + v gives v back bit for bit: not for -0.0 (it gives +0.0) or a
// NaN (whose payload may change).
bool adds_to_itself(double v) { return std::isfinite(v) && !(v == 0.0 && std::signbit(v)); }
bool adds_to_itself(const Complex& v) {
  return adds_to_itself(v.real()) && adds_to_itself(v.imag());
}

}  // namespace

template <typename T>
const T* scatter_values(const CscStructure& csc, const T* values, int64_t nnz,
                        std::vector<T>& scratch) {
  if (csc.identity_slots && nnz == csc.nnz_stored) {
    const bool plain =
        std::all_of(values, values + nnz, [](const T& v) { return adds_to_itself(v); });
    if (plain) return values;
  }
  scratch.assign(csc.row_idx.size(), T(0.0));
  const int64_t* slot = csc.slot_of_entry.data();
  for (int64_t k = 0; k < nnz; ++k) {
    if (slot[k] >= 0) scratch[slot[k]] += values[k];
  }
  return scratch.data();
}

template <typename T>
const T* scatter_finite_values(const CscStructure& csc, const T* values, int64_t nnz,
                               std::vector<T>& scratch) {
  const T* out = scatter_values(csc, values, nnz, scratch);
  // Values used in place were found finite by the scatter itself.
  if (out == values) return out;
  const bool finite = std::all_of(out, out + csc.nnz_stored,
                                  [](const T& v) { return is_finite_value(v); });
  return finite ? out : nullptr;
}

template const double* scatter_values(const CscStructure&, const double*, int64_t,
                                      std::vector<double>&);
template const Complex* scatter_values(const CscStructure&, const Complex*, int64_t,
                                       std::vector<Complex>&);
template const double* scatter_finite_values(const CscStructure&, const double*, int64_t,
                                             std::vector<double>&);
template const Complex* scatter_finite_values(const CscStructure&, const Complex*, int64_t,
                                              std::vector<Complex>&);

int32_t triangle_sides(const int32_t* rows, const int32_t* cols, int64_t nnz) {
  // Branch-free, so the loop vectorizes; it stops early only once both sides
  // are seen, checked a block at a time.
  constexpr int64_t kBlock = 4096;
  int32_t sides = 0;
  for (int64_t start = 0; start < nnz && sides != (kBelowDiagonal | kAboveDiagonal);
       start += kBlock) {
    const int64_t end = std::min(nnz, start + kBlock);
    int32_t below = 0, above = 0;
    for (int64_t k = start; k < end; ++k) {
      below |= rows[k] > cols[k];
      above |= rows[k] < cols[k];
    }
    sides |= (below ? kBelowDiagonal : 0) | (above ? kAboveDiagonal : 0);
  }
  return sides;
}

int64_t first_unmirrored_entry(const int32_t* rows, const int32_t* cols, int64_t nnz,
                               const CscStructure& upper) {
  for (int64_t k = 0; k < nnz; ++k) {
    if (rows[k] <= cols[k]) continue;
    // The mirror of (i, j), i > j, is row j of column i, whose rows are sorted.
    const int32_t* first = upper.row_idx.data() + upper.col_ptr[rows[k]];
    const int32_t* last = upper.row_idx.data() + upper.col_ptr[rows[k] + 1];
    if (!std::binary_search(first, last, cols[k])) return k;
  }
  return -1;
}

}  // namespace corvane
