// The float32 twins through call frames: each answers what its float64 row
// answers, narrowed (inputs exact in float32, so narrowing the result is the
// only difference); tokens travel as int32 word pairs into the one token
// store; failures read as the float64 row's.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "control/cache_control.h"
#include "ffi/handlers.h"
#include "ffi_harness.h"
#include "triplets.h"

namespace corvane {
namespace {

using harness::CallResult;
using harness::Frame;

// Tridiagonal, n = 5, every value exact in float32. Upper triangle and SPD
// for CHOLMOD; with a lower band too, nonsymmetric for the LU back ends.
Triplets spd() {
  // Each diagonal 4.0 exceeds the 3.0 its neighbours can add up to in the full symmetric matrix,
  // which makes it positive definite. Only 5 + 4 = 9 entries are stored.
  Triplets a;
  a.n = 5;
  for (int k = 0; k < 5; ++k) {
    a.add(k, k, 4.0);
    if (k + 1 < 5) a.add(k, k + 1, -1.5);
  }
  return a;
}
Triplets nonsymmetric() {
  Triplets a = spd();
  // The lower band is appended after the upper triangle, so the 13 entries are not sorted by row.
  // Each row still has 4.0 against at most 2.0 off the diagonal, so the matrix is regular.
  for (int k = 1; k < 5; ++k) a.add(k, k - 1, -0.5);
  return a;
}

// Converts element by element. Values such as 0.25 pass unchanged; others are rounded to float32.
std::vector<float> narrow(const std::vector<double>& v) { return {v.begin(), v.end()}; }

// A frame of one width: arguments and results are added as float64 or
// float32 from the same double values.
struct Builder {
  // Chosen when the Builder is made and then read by each method below, so one build function can
  // fill frames of both widths.
  bool narrow_width;
  Frame f;

  // Adds three arguments in the order Ai, Aj, Ax. The indices are int32 at either width; only the
  // values follow narrow_width.
  Builder& coo(const Triplets& a) {
    f.arg_s32(a.Ai).arg_s32(a.Aj);
    return reals(a.Ax, {a.nnz()});
  }
  // Arguments reach the handler in the order of the calls, so a chain must follow the handler's
  // own signature. Returning the Builder allows such chains.
  Builder& reals(const std::vector<double>& v, Frame::Dims dims) {
    if (narrow_width) {
      f.arg_f32(narrow(v), std::move(dims));
    } else {
      f.arg_f64(v, std::move(dims));
    }
    return *this;
  }
  // Adds a result buffer of the frame's width; dims {} makes a scalar.
  Builder& out(Frame::Dims dims) {
    if (narrow_width) {
      f.ret_zeros(XLA_FFI_DataType_F32, std::move(dims));
    } else {
      f.ret_f64(std::move(dims));
    }
    return *this;
  }
  // Both widths are read as float32. A float64 result is narrowed only here, after the handler has
  // finished, which gives the value its twin is expected to return.
  std::vector<float> result(size_t i) const {
    return narrow_width ? f.result_f32(i) : narrow(f.result_f64(i));
  }
};

// Ten values, used as a 5 x 2 block or as a batch of two right-hand sides of length 5.
const std::vector<double> kRhs = {1.0, -2.0, 0.5, 3.0, -1.0, 2.0, 0.25, -0.75, 1.5, 4.0};

struct TwinCase {
  const char* name;
  XLA_FFI_Handler* wide;
  XLA_FFI_Handler* narrow;
  // Runs once for each width. Whatever depends on the width has to go through reals() and out();
  // indices and attributes are added to the frame directly.
  std::function<void(Builder&)> build;
  // How many results are compared, starting from the first. It must match the number of out()
  // calls in build.
  size_t results;
};

TEST(FloatTwins, AnswerTheFloat64RowNarrowed) {
  // The build functions hold these by reference, so they have to live as long as the cases are
  // used.
  const Triplets s = spd(), g = nonsymmetric();
  const std::vector<TwinCase> cases = {
      {"solve", entries::solve_f64, entries::solve_f64_narrow,
       [&](Builder& b) { b.coo(s).reals(kRhs, {5, 2}).out({5, 2}).f.attr("mode", 0); }, 1},
      {"lu_solve (transposed)", entries::lu_solve_f64, entries::lu_solve_f64_narrow,
       [&](Builder& b) { b.coo(g).reals(kRhs, {5, 2}).out({5, 2}).f.attr("trans", 1); }, 1},
      {"umf_solve_batched", entries::umf_solve_batched_f64, entries::umf_solve_batched_f64_narrow,
       [&](Builder& b) {
         // The same matrix twice: 26 values passed as (2, 13), each item with its own right-hand
         // side of five from kRhs.
         std::vector<double> two = g.Ax;
         two.insert(two.end(), g.Ax.begin(), g.Ax.end());
         b.f.arg_s32(g.Ai).arg_s32(g.Aj);
         b.reals(two, {2, g.nnz()}).reals(kRhs, {2, 5}).out({2, 5}).f.attr("trans", 0);
       },
       1},
      {"logdet", entries::logdet_f64, entries::logdet_f64_narrow,
       [&](Builder& b) { b.coo(s).out({}).f.attr("n", 5); }, 1},
      {"lu_slogdet", entries::lu_slogdet_f64, entries::lu_slogdet_f64_narrow,
       [&](Builder& b) {
         // coo() would pass the values with one axis; this entry takes a batch, so they are added
         // here as (1, nnz).
         b.f.arg_s32(g.Ai).arg_s32(g.Aj);
         b.reals(g.Ax, {1, g.nnz()}).out({1, 2}).f.attr("n", 5);
       },
       1},
      {"selinv_blocked", entries::selinv_blocked_f64, entries::selinv_blocked_f64_narrow,
       [&](Builder& b) { b.coo(s).out({s.nnz()}).f.attr("n", 5); }, 1},
      {"updown_solve", entries::updown_solve_f64, entries::updown_solve_f64_narrow,
       [&](Builder& b) {
         b.coo(s).reals({1.0, 0.5, 0.0, 0.0, 2.0}, {5, 1}).reals({1, 2, 3, 4, 5}, {5});
         b.out({5}).out({}).f.attr("mode", 0).attr("downdate", 0);
       },
       2},
      {"factor_solve (chains)", entries::factor_solve_f64, entries::factor_solve_f64_narrow,
       [&](Builder& b) {
         b.coo(s).reals({1, 2, 3, 4, 5}, {5}).reals(kRhs, {5, 2}).out({5}).out({5, 2}).out({});
         // The chain lengths 1 and 2 add up to the three modes listed, and there are two of them
         // for the two right-hand sides.
         b.f.attr_array("mode_chain", {0, 1, 2}).attr_array("chain_lens", {1, 2});
         b.f.attr("want_logdet", 1).attr("n", 5);
       },
       3},
  };
  for (const TwinCase& c : cases) {
    SCOPED_TRACE(c.name);
    Builder wide{false, {}}, narrow_frame{true, {}};
    c.build(wide);
    c.build(narrow_frame);
    const CallResult w = wide.f.call(c.wide);
    const CallResult n = narrow_frame.f.call(c.narrow);
    // Both calls must succeed before any result is compared.
    ASSERT_TRUE(w.ok()) << w.message;
    ASSERT_TRUE(n.ok()) << n.message;
    for (size_t i = 0; i < c.results; ++i) {
      const std::vector<float> expected = wide.result(i);
      const std::vector<float> got = narrow_frame.result(i);
      ASSERT_EQ(got.size(), expected.size());
      for (size_t k = 0; k < got.size(); ++k) {
        // Equality is exact because the twin is expected to differ from the float64 row only by
        // the final rounding; arithmetic done in float32 could differ in the last bits.
        EXPECT_EQ(got[k], expected[k]) << "result " << i << " element " << k;
        // Two equal infinities would pass the comparison above, so finiteness is checked
        // separately.
        EXPECT_TRUE(std::isfinite(got[k]));
      }
    }
  }
}

// Turns pairs of int32 words into int64 words, low half first. A last word without a partner is
// dropped.
std::vector<int64_t> joined(const std::vector<int32_t>& words) {
  std::vector<int64_t> out;
  for (size_t k = 0; k + 1 < words.size(); k += 2) {
    // The detour through uint32_t stops a negative low word from spreading its sign into the high
    // half: the words {-1, 0} give 4294967295, not -1.
    out.push_back(static_cast<int64_t>(static_cast<uint32_t>(words[k])) |
                  (static_cast<int64_t>(static_cast<uint32_t>(words[k + 1])) << 32));
  }
  return out;
}

TEST(FloatTwins, TokensAreInt32WordPairsOfTheOneStore) {
  clear_cache();
  const Triplets g = nonsymmetric();
  Frame factor;
  factor.arg_s32(g.Ai).arg_s32(g.Aj).arg_f32(narrow(g.Ax), {g.nnz()});
  // A token is two int64 words, hence four int32 words here.
  factor.ret_zeros(XLA_FFI_DataType_S32, {4}).attr("n", 5);
  ASSERT_TRUE(factor.call(entries::umf_factor_f64_narrow).ok());
  const std::vector<int32_t> words = factor.result_s32(0);
  const std::vector<int64_t> token = joined(words);
  // An id of 0 is what a failed factor carries, as the last test shows, so a usable token must
  // have another.
  ASSERT_NE(token[0], 0);

  // The same factor answers a float64 solve given the joined words, and a
  // float32 one given the words themselves.
  Frame wide;
  wide.arg_s64(token, {2}).arg_f64({1, 2, 3, 4, 5}, {5}).ret_f64({5}).attr("trans", 0);
  ASSERT_TRUE(wide.call(entries::umf_solve_factor_f64).ok());
  Frame narrow_frame;
  narrow_frame.arg_s32(words, {4}).arg_f32({1, 2, 3, 4, 5}, {5});
  narrow_frame.ret_zeros(XLA_FFI_DataType_F32, {5}).attr("trans", 0);
  const CallResult r = narrow_frame.call(entries::umf_solve_factor_f64_narrow);
  ASSERT_TRUE(r.ok()) << r.message;
  // Both solves use one factor and the same right-hand side, so the float32 answer has to equal
  // the narrowed float64 one exactly.
  EXPECT_EQ(narrow_frame.result_f32(0), narrow(wide.result_f64(0)));

  // A batch of tokens (2, 4): one log-determinant each.
  std::vector<int32_t> two = words;
  // The token is repeated, so both rows of the batch name one factor and the two answers must be
  // identical.
  two.insert(two.end(), words.begin(), words.end());
  Frame logdets;
  logdets.arg_s32(two, {2, 4}).ret_zeros(XLA_FFI_DataType_F32, {2});
  ASSERT_TRUE(logdets.call(entries::umf_logdet_factor_batched_f64_narrow).ok());
  const std::vector<float> ld = logdets.result_f32(0);
  EXPECT_EQ(ld[0], ld[1]);
  EXPECT_TRUE(std::isfinite(ld[0]));
}

TEST(FloatTwins, FailuresReadAsTheFloat64Rows) {
  Triplets bad = spd();
  // Entry 0 is the diagonal at (0, 0), because spd() adds the diagonal of each row first.
  bad.Ax[0] = -4.0;  // not positive definite
  // Returns the call's outcome together with the output, so that raising entries and the one
  // reporting NaN can be checked through the same path.
  auto logdet = [&](XLA_FFI_Handler* entry, bool narrow_width) {
    Builder b{narrow_width, {}};
    b.coo(bad).out({}).f.attr("n", 5);
    CallResult r = b.f.call(entry);
    return std::make_pair(r, b.result(0));
  };
  // Raised with the float64 row's text; reported as NaN by the try_ twin.
  const auto [wide, wide_out] = logdet(entries::explained_logdet_f64, false);
  const auto [narrow_r, narrow_out] = logdet(entries::explained_logdet_f64_narrow, true);
  EXPECT_EQ(wide.code, XLA_FFI_Error_Code_INTERNAL);
  EXPECT_EQ(narrow_r.code, wide.code);
  EXPECT_EQ(narrow_r.message, wide.message);
  const auto [tried, tried_out] = logdet(entries::try_logdet_f64_narrow, true);
  // This entry succeeds on the same matrix: the failure shows only in the value.
  ASSERT_TRUE(tried.ok()) << tried.message;
  EXPECT_TRUE(std::isnan(tried_out[0]));

  // The failed-factor token, in words: id 0, word 1 set.
  Frame factor;
  factor.arg_s32(bad.Ai).arg_s32(bad.Aj).arg_f32(narrow(bad.Ax), {bad.nnz()});
  factor.ret_zeros(XLA_FFI_DataType_S32, {4}).attr("n", 5);
  ASSERT_TRUE(factor.call(entries::try_factor_f64_narrow).ok());
  // Joined in pairs, low half first, these words are the int64 token (0, 1).
  EXPECT_EQ(factor.result_s32(0), (std::vector<int32_t>{0, 0, 1, 0}));

  // Words that do not pair, and a float64 buffer where float32 is bound.
  Frame odd;
  // Three words leave the last without a partner, so the token is refused as an invalid argument.
  odd.arg_s32({1, 0, 0}, {3}).arg_f32({1, 2, 3, 4, 5}, {5});
  odd.ret_zeros(XLA_FFI_DataType_F32, {5}).attr("mode", 0);
  const CallResult unpaired = odd.call(entries::solve_factor_f64_narrow);
  EXPECT_EQ(unpaired.code, XLA_FFI_Error_Code_INVALID_ARGUMENT);
  EXPECT_EQ(unpaired.message,
            "corvane: a token of int32 words must pair them along its last axis (..., 4)");
  // The values are float64 while the result buffer is float32, so the argument's type is the only
  // thing that does not fit.
  Builder wide_values{false, {}};
  wide_values.coo(spd()).f.ret_zeros(XLA_FFI_DataType_F32, {}).attr("n", 5);
  EXPECT_EQ(wide_values.f.call(entries::logdet_f64_narrow).code, XLA_FFI_Error_Code_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace corvane
