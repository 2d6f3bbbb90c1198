// COO-to-CSC assembly and the value scatter that uses its slot map.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sparse/csc.h"

namespace corvane {
namespace {

// Entry k is the pair (rows[k], cols[k]). The entry count passed on by assemble() comes from rows,
// so cols has to be just as long.
struct Coo {
  std::vector<int32_t> rows;
  std::vector<int32_t> cols;
};

// In the refusal table below, the backend decides the prefix of the error message: corvane(klu),
// corvane(umfpack), or plain corvane for kChol.
bool assemble(const Coo& coo, int64_t n, Triangle triangle, CscStructure& out, std::string& error,
              Backend backend = Backend::kKlu) {
  return assemble_csc(coo.rows.data(), coo.cols.data(), static_cast<int64_t>(coo.rows.size()), n,
                      backend, triangle, out, error);
}

const char* name(Triangle t) { return t == Triangle::kFull ? "full" : "upper"; }

// The entries are (2,0), (0,0), (2,0) and (1,2). Sorted by column and then row, with the repeat
// merged, they leave rows 0 and 2 in column 0, nothing in column 1 and row 1 in column 2. An empty
// column repeats its start pointer, hence 0, 2, 2, 3. Both copies of (2,0) map to slot 1. Success
// must leave the error string alone.
TEST(AssembleCsc, WorkedExample) {
  CscStructure csc;
  std::string error = "untouched";
  ASSERT_TRUE(assemble({{2, 0, 2, 1}, {0, 0, 0, 2}}, 3, Triangle::kFull, csc, error)) << error;
  EXPECT_EQ(csc.nnz_stored, 3);
  EXPECT_EQ(csc.row_idx, (std::vector<int32_t>{0, 2, 1}));
  EXPECT_EQ(csc.col_ptr, (std::vector<int32_t>{0, 2, 2, 3}));
  EXPECT_EQ(csc.slot_of_entry, (std::vector<int64_t>{1, 0, 1, 2}));
  EXPECT_EQ(error, "untouched");
}

// Which entries are stored: all of them, or only those on or above the
// diagonal with the others mapped to slot -1. Duplicates share a slot.
TEST(AssembleCsc, TriangleSelectsStoredEntries) {
  // (0,0) (1,0) (0,2) (2,1) (1,1) (0,2) (2,2)
  const Coo coo{{0, 1, 0, 2, 1, 0, 2}, {0, 0, 2, 1, 1, 2, 2}};
  struct Case {
    Triangle triangle;
    int64_t nnz_stored;
    std::vector<int32_t> col_ptr;
    std::vector<int32_t> row_idx;
    std::vector<int64_t> slots;
  };
  // In the full case column 2 starts at slot 4, so both copies of (0,2) get slot 4 and (2,2) gets
  // slot 5. In the upper case (1,0) and (2,1) drop out, column 2 starts at slot 2, and the same
  // three entries get slots 2, 2 and 3. Slot numbers therefore count stored entries, not input
  // positions.
  const std::vector<Case> cases = {
      {Triangle::kFull, 6, {0, 2, 4, 6}, {0, 1, 1, 2, 0, 2}, {0, 1, 4, 3, 2, 4, 5}},
      {Triangle::kUpper, 4, {0, 1, 2, 4}, {0, 1, 0, 2}, {0, -1, 2, -1, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(name(c.triangle));
    CscStructure csc;
    std::string error;
    ASSERT_TRUE(assemble(coo, 3, c.triangle, csc, error)) << error;
    EXPECT_EQ(csc.nnz_stored, c.nnz_stored);
    EXPECT_EQ(csc.col_ptr, c.col_ptr);
    EXPECT_EQ(csc.row_idx, c.row_idx);
    EXPECT_EQ(csc.slot_of_entry, c.slots);
  }
}

// Nothing stored still leaves n + 1 column pointers and one row index.
TEST(AssembleCsc, NothingStored) {
  struct Case {
    const char* what;
    Coo coo;
    int64_t n;
    Triangle triangle;
    std::vector<int64_t> slots;
  };
  // The last case differs from the others in having input: the slot map still has one element per
  // COO entry, here two times -1, although no value is stored.
  const std::vector<Case> cases = {
      {"no entries, n = 3", {}, 3, Triangle::kFull, {}},
      {"no entries, n = 0", {}, 0, Triangle::kFull, {}},
      {"no entries, n = 0, upper", {}, 0, Triangle::kUpper, {}},
      {"only entries below the diagonal", {{1, 2}, {0, 0}}, 3, Triangle::kUpper, {-1, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CscStructure csc;
    std::string error;
    ASSERT_TRUE(assemble(c.coo, c.n, c.triangle, csc, error)) << error;
    EXPECT_EQ(csc.nnz_stored, 0);
    EXPECT_EQ(csc.col_ptr, std::vector<int32_t>(static_cast<size_t>(c.n) + 1, 0));
    // The single row index is a placeholder, so the size of row_idx is not the number of stored
    // entries; nnz_stored is.
    EXPECT_EQ(csc.row_idx, std::vector<int32_t>{0});
    EXPECT_EQ(csc.slot_of_entry, c.slots);
  }
}

// A refused call must return false, set the message and leave the caller's structure as it was, so
// that an earlier result survives a bad input.
TEST(AssembleCsc, RefusalLeavesOutputUntouched) {
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  const std::string range = "COO index out of range for matrix dimension ";
  struct Case {
    const char* what;
    Coo coo;
    int64_t n;
    Backend backend;
    std::string message;
    // Set where the test fixes just the start of the message and leaves the rest of its wording
    // open.
    bool prefix_only = false;
  };
  // The range check covers entries that the upper triangle would ignore: (9,0) lies below the
  // diagonal, yet must be refused for n = 3 under both triangles. A negative n is refused even
  // without entries, whereas n = 0 without entries is valid, as NothingStored shows. The last n is
  // 2147483648, one more than the largest int32_t.
  const std::vector<Case> cases = {
      {"row equal to n", {{3}, {0}}, 3, Backend::kKlu, "corvane(klu): " + range + "3"},
      {"column equal to n", {{0}, {3}}, 3, Backend::kKlu, "corvane(klu): " + range + "3"},
      {"negative row", {{-1}, {0}}, 3, Backend::kUmf, "corvane(umfpack): " + range + "3"},
      {"most negative column", {{0}, {kMin}}, 3, Backend::kChol, "corvane: " + range + "3"},
      {"bad column before a bad row", {{0, 7}, {5, 0}}, 3, Backend::kKlu,
       "corvane(klu): " + range + "3"},
      {"bad entry after good ones", {{0, 1, 2, 1}, {0, 1, 2, 3}}, 3, Backend::kKlu,
       "corvane(klu): " + range + "3"},
      {"below the diagonal and out of range", {{9}, {0}}, 3, Backend::kKlu,
       "corvane(klu): " + range + "3"},
      {"n = 0 with an entry", {{0}, {0}}, 0, Backend::kKlu, "corvane(klu): " + range + "0"},
      {"negative n with an entry", {{0}, {0}}, -2, Backend::kUmf,
       "corvane(umfpack): " + range + "-2"},
      {"negative n without entries", {}, -1, Backend::kKlu, "corvane(klu): " + range + "-1"},
      {"n beyond 32-bit indices", {{0}, {0}}, int64_t{1} << 31, Backend::kKlu, "corvane(klu): ",
       true},
  };
  // Filler that no successful assembly would give, since column pointers start at 0; a partial
  // write before the refusal would show up in the comparisons below.
  const CscStructure before{{9, 9}, {8}, {7, 7, 7}, 42};
  for (Triangle triangle : {Triangle::kFull, Triangle::kUpper}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + name(triangle));
      CscStructure csc = before;
      std::string error;
      EXPECT_FALSE(assemble(c.coo, c.n, triangle, csc, error, c.backend));
      if (c.prefix_only) {
        // Searching backwards from position 0 can match at position 0 alone, so this is a test for
        // a prefix.
        EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
      } else {
        EXPECT_EQ(error, c.message);
      }
      EXPECT_EQ(csc.col_ptr, before.col_ptr);
      EXPECT_EQ(csc.row_idx, before.row_idx);
      EXPECT_EQ(csc.slot_of_entry, before.slot_of_entry);
      EXPECT_EQ(csc.nnz_stored, before.nnz_stored);
    }
  }
}

// Checks a result against the COO input without relying on how it was built:
// ascending distinct rows per column, every stored entry one distinct pair,
// and every COO entry's slot naming its own (row, column).
void expect_describes(const CscStructure& csc, const Coo& coo, int64_t n, Triangle triangle) {
  // Putting the column first makes the set iterate in CSC storage order, and inserting a duplicate
  // changes nothing. The set is thus the expected list of stored pairs.
  std::set<std::pair<int32_t, int32_t>> pairs;  // (column, row)
  for (size_t k = 0; k < coo.rows.size(); ++k) {
    if (triangle == Triangle::kFull || coo.rows[k] <= coo.cols[k]) {
      pairs.insert({coo.cols[k], coo.rows[k]});
    }
  }
  ASSERT_EQ(csc.nnz_stored, static_cast<int64_t>(pairs.size()));
  // The size checks are fatal because the loops below index col_ptr up to n. A fatal failure
  // leaves this helper but not the test that called it.
  ASSERT_EQ(csc.col_ptr.size(), static_cast<size_t>(n) + 1);
  EXPECT_EQ(csc.col_ptr.front(), 0);
  EXPECT_EQ(csc.col_ptr.back(), csc.nnz_stored);
  // Flattens the columns so that stored[s] is the (column, row) pair of slot s; the slot checks at
  // the end look pairs up here.
  std::vector<std::pair<int32_t, int32_t>> stored;
  for (int32_t c = 0; c < n; ++c) {
    ASSERT_LE(csc.col_ptr[c], csc.col_ptr[c + 1]);
    for (int32_t s = csc.col_ptr[c]; s < csc.col_ptr[c + 1]; ++s) stored.push_back({c, csc.row_idx[s]});
  }
  // The set iterates in strictly ascending order, so equality with it proves both the order and
  // the absence of duplicates. The form with two end iterators compares the lengths too.
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), pairs.begin(), pairs.end()));

  for (size_t k = 0; k < coo.rows.size(); ++k) {
    const int64_t slot = csc.slot_of_entry[k];
    if (triangle == Triangle::kUpper && coo.rows[k] > coo.cols[k]) {
      EXPECT_EQ(slot, -1) << "entry " << k;
      continue;
    }
    // Fatal, as is the upper bound, because slot is used as an index into stored right after.
    ASSERT_GE(slot, 0) << "entry " << k;
    ASSERT_LT(slot, csc.nnz_stored) << "entry " << k;
    EXPECT_EQ(stored[slot], std::make_pair(coo.cols[k], coo.rows[k])) << "entry " << k;
  }
}

// Input order must not change the structure, only the slot map that follows
// the entries; enough entries, with duplicates, to leave the small-range sort.
TEST(AssembleCsc, InputOrderChangesOnlyTheSlotMap) {
  // There are 144 cells and 150 entries, so the full triangle is certain to hold at least one
  // duplicate, whatever the generator draws.
  constexpr int64_t n = 12;
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int32_t> index(0, n - 1);
  Coo base;
  for (int k = 0; k < 150; ++k) {
    base.rows.push_back(index(rng));
    base.cols.push_back(index(rng));
  }

  for (Triangle triangle : {Triangle::kFull, Triangle::kUpper}) {
    SCOPED_TRACE(name(triangle));
    CscStructure reference;
    std::string error;
    ASSERT_TRUE(assemble(base, n, triangle, reference, error)) << error;
    // The reference is checked against the input first; the permuted runs are then compared with
    // it instead of being checked from scratch.
    expect_describes(reference, base, n, triangle);

    // Column-major order (duplicates adjacent) takes the path for input
    // already in order; row-major order and shuffles take the bucketing one.
    std::vector<size_t> order(base.rows.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::vector<std::pair<std::string, std::vector<size_t>>> orders;
    // Returns entry indices, not entries, sorted by (major, minor). It starts from a copy of
    // order, which is still 0, 1, 2, ... at both calls because the shuffles come later.
    auto by = [&](const std::vector<int32_t>& major, const std::vector<int32_t>& minor) {
      std::vector<size_t> sorted = order;
      std::stable_sort(sorted.begin(), sorted.end(), [&](size_t a, size_t b) {
        return std::make_pair(major[a], minor[a]) < std::make_pair(major[b], minor[b]);
      });
      return sorted;
    };
    orders.push_back({"column-major", by(base.cols, base.rows)});
    orders.push_back({"row-major", by(base.rows, base.cols)});
    for (int round = 0; round < 5; ++round) {
      // Shuffles the previous round's order in place; the copy stored on the next line keeps this
      // round's state.
      std::shuffle(order.begin(), order.end(), rng);
      orders.push_back({"shuffle " + std::to_string(round), order});
    }
    for (const auto& [what, order] : orders) {
      SCOPED_TRACE(what);
      Coo permuted;
      for (size_t k : order) {
        permuted.rows.push_back(base.rows[k]);
        permuted.cols.push_back(base.cols[k]);
      }
      CscStructure csc;
      ASSERT_TRUE(assemble(permuted, n, triangle, csc, error)) << error;
      EXPECT_EQ(csc.col_ptr, reference.col_ptr);
      EXPECT_EQ(csc.row_idx, reference.row_idx);
      EXPECT_EQ(csc.nnz_stored, reference.nnz_stored);
      for (size_t k = 0; k < order.size(); ++k) {
        // Entry k of the permuted input is entry order[k] of the base, so the two must share a
        // slot, or share -1 when the upper triangle ignores them.
        EXPECT_EQ(csc.slot_of_entry[k], reference.slot_of_entry[order[k]]) << "entry " << k;
      }
    }
  }
}

TEST(ScatterValues, SumsDuplicatesInInputOrderAndSkipsIgnoredEntries) {
  // (0,0) four times, (1,0) below the diagonal, (0,1), (1,1).
  const Coo coo{{0, 0, 0, 0, 1, 0, 1}, {0, 0, 0, 0, 0, 1, 1}};
  CscStructure csc;
  std::string error;
  ASSERT_TRUE(assemble(coo, 2, Triangle::kUpper, csc, error, Backend::kChol)) << error;

  // Summed in input order the 1 is lost against 1e16 and (0,0) is exactly 3;
  // most other orders differ (in reverse it is 5).
  const std::vector<double> values{1.0, 1e16, -1e16, 3.0, 5.0, 2.0, 7.0};
  // Longer than the three stored values and filled with 99, so the call has to shrink the scratch
  // and clear it before summing.
  std::vector<double> scratch(9, 99.0);
  scatter_values(csc, values.data(), static_cast<int64_t>(values.size()), scratch);
  EXPECT_EQ(scratch, (std::vector<double>{3.0, 2.0, 7.0}));

  // Nothing stored: one zero, whatever the scratch held.
  CscStructure empty;
  ASSERT_TRUE(assemble({{1}, {0}}, 2, Triangle::kUpper, empty, error)) << error;
  const double ignored = 5.0;
  scatter_values(empty, &ignored, 1, scratch);
  EXPECT_EQ(scratch, std::vector<double>{0.0});
}

// Values of a pattern whose entries already sit one per slot in CSC order are
// used where they are; anything else goes through the sums.
TEST(ScatterValues, UsesValuesInPlaceOnlyWhereSummingChangesNothing) {
  struct Case {
    const char* what;
    Coo coo;
    Triangle triangle;
    // True when entry k maps to slot k throughout, with no duplicate, no ignored entry and no
    // reordering.
    bool identity;
  };
  // The slot maps of the four false cases are {0, -1, 1}, {0, 0, 1}, {1, 0, 2} and {1, 0}. One
  // entry off its own position is enough to rule out use in place.
  const std::vector<Case> cases = {
      {"column-major, distinct", {{0, 1, 1, 0}, {0, 0, 1, 2}}, Triangle::kFull, true},
      {"upper, all on or above the diagonal", {{0, 0, 1}, {0, 1, 1}}, Triangle::kUpper, true},
      {"upper, one entry below", {{0, 1, 1}, {0, 0, 1}}, Triangle::kUpper, false},
      {"duplicate", {{0, 0, 1}, {0, 0, 1}}, Triangle::kFull, false},
      {"rows out of order", {{1, 0, 1}, {0, 0, 1}}, Triangle::kFull, false},
      {"columns out of order", {{0, 0}, {1, 0}}, Triangle::kFull, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CscStructure csc;
    std::string error;
    ASSERT_TRUE(assemble(c.coo, 3, c.triangle, csc, error)) << error;
    EXPECT_EQ(csc.identity_slots, c.identity);
    const int64_t nnz = static_cast<int64_t>(c.coo.rows.size());
    std::vector<double> values(static_cast<size_t>(nnz));
    // The values 1, 2, 3, ... are distinct and nonzero, so a misplaced or dropped value changes
    // the result.
    std::iota(values.begin(), values.end(), 1.0);
    std::vector<double> scratch;
    const double* got = scatter_values(csc, values.data(), nnz, scratch);
    // Compares addresses, not contents: for an identity pattern the result is the caller's own
    // array, so it lives no longer than values does.
    EXPECT_EQ(got == values.data(), c.identity);
    std::vector<double> expected(csc.row_idx.size(), 0.0);
    for (int64_t k = 0; k < nnz; ++k) {
      if (csc.slot_of_entry[k] >= 0) expected[csc.slot_of_entry[k]] += values[k];
    }
    EXPECT_EQ(std::vector<double>(got, got + csc.nnz_stored),
              std::vector<double>(expected.begin(), expected.begin() + csc.nnz_stored));
  }

  // -0.0 and NaN do not come back unchanged from a sum with 0.0 (the first
  // turns positive), so such arrays are summed into the scratch.
  CscStructure csc;
  std::string error;
  ASSERT_TRUE(assemble({{0, 1}, {0, 1}}, 2, Triangle::kFull, csc, error)) << error;
  // The pattern is diagonal with slots {0, 1}, so it would allow use in place; the second value
  // alone forces the sum. Minus infinity would survive adding 0.0, yet it is expected to take the
  // scratch path as well.
  for (double odd : {-0.0, std::numeric_limits<double>::quiet_NaN(),
                     -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(odd);
    const std::vector<double> values{2.0, odd};
    std::vector<double> scratch;
    const double* got = scatter_values(csc, values.data(), 2, scratch);
    // scratch starts empty, so its address is read after the call that sizes it.
    EXPECT_EQ(got, scratch.data());
    EXPECT_EQ(got[0], 2.0);
    // True for -0.0, which compares equal to 0.0, and false for NaN and infinity. For the same
    // reason an equality check could not see the sign, and signbit is needed.
    if (odd == 0.0) {
      EXPECT_FALSE(std::signbit(got[1]));  // -0.0 summed onto the zero fill
    }
  }
}

}  // namespace
}  // namespace corvane
