// Kept-factor handlers driven through call frames, where a failing call's
// partial results can be seen.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "ffi/handlers.h"
#include "ffi_harness.h"
#include "state/cache_control.h"

namespace corvane {
namespace {

using harness::CallResult;
using harness::Frame;
using harness::kUnwrittenF64;

// factor_f64 on diag(d0, d1); returns the token's two words.
std::vector<int64_t> factor_diag(double d0, double d1) {
  Frame f;
  f.arg_s32({0, 1}).arg_s32({0, 1}).arg_f64({d0, d1}).ret_s64({2}).attr("n", 2);
  CallResult r = f.call(entries::factor_f64);
  // A non-fatal check, because gtest's ASSERT macros need a void function. After a failed call the
  // caller still gets whatever the result buffer holds.
  EXPECT_EQ(r.code, 0) << r.message;
  return f.result_s64(0);
}

// Pins down that a batch runs in order and stops at the first bad row: the last row repeats the
// valid first token, yet its result stays unwritten, so rows after the failure are not tried.
TEST(CholTokenHandlers, StaleRowStopsTheBatchAfterWritingEarlierItems) {
  const std::vector<int64_t> a = factor_diag(4.0, 9.0);
  const std::vector<int64_t> b = factor_diag(1.0, 1.0);
  EXPECT_EQ(a[1], 0);
  // Tokens are numbered consecutively, so b[0] + 1000 below is a number not yet handed out.
  EXPECT_EQ(b[0], a[0] + 1);

  Frame f;
  // Row 1 carries 7 in its second word and is still accepted: its result is log(1 * 1) = 0, b's
  // log-determinant.
  f.arg_s64({a[0], a[1], b[0], 7, b[0] + 1000, 0, a[0], 0}, {4, 2}).ret_f64({4});
  CallResult r = f.call(entries::logdet_factor_batched_f64);
  EXPECT_EQ(r.code, XLA_FFI_Error_Code_INVALID_ARGUMENT);
  EXPECT_EQ(r.message.rfind("corvane: stale factor token -- ", 0), 0u) << r.message;
  const std::vector<double> out = f.result_f64(0);
  EXPECT_NEAR(out[0], std::log(36.0), 1e-12);
  EXPECT_EQ(out[1], 0.0);
  EXPECT_EQ(out[2], kUnwrittenF64);
  EXPECT_EQ(out[3], kUnwrittenF64);
}

TEST(CholTokenHandlers, SolveBatchStopsAtTheFirstStaleToken) {
  const std::vector<int64_t> a = factor_diag(2.0, 4.0);
  Frame f;
  // The second token is all zeros, which is reported as empty rather than stale. Item 0 solves
  // diag(2, 4) x = (2, 8), giving (1, 2) before the failure.
  f.arg_s64({a[0], 0, 0, 0}, {2, 2}).arg_f64({2.0, 8.0, 1.0, 1.0}, {2, 2}).ret_f64({2, 2})
      .attr("mode", 0);
  CallResult r = f.call(entries::solve_factor_batched_f64);
  EXPECT_EQ(r.code, XLA_FFI_Error_Code_INVALID_ARGUMENT);
  EXPECT_EQ(r.message, "corvane: invalid factor token (empty)");
  const std::vector<double> x = f.result_f64(0);
  EXPECT_DOUBLE_EQ(x[0], 1.0);
  EXPECT_DOUBLE_EQ(x[1], 2.0);
  EXPECT_EQ(x[2], kUnwrittenF64);
}

TEST(CholTokenHandlers, ResultBuffersTooSmallAreRefusedBeforeAnyWork) {
  // A live token, so the two frames that use it can be refused only for their result size.
  const std::vector<int64_t> a = factor_diag(4.0, 9.0);
  struct Case {
    const char* what;
    Frame frame;
    XLA_FFI_Handler* entry;
    const char* message;
  };
  Frame token_short;
  token_short.arg_s32({0, 1}).arg_s32({0, 1}).arg_f64({4.0, 9.0}).ret_s64({1}).attr("n", 2);
  Frame x_short;
  x_short.arg_s64({a[0], 0}).arg_f64({1.0, 1.0}).ret_f64({1}).attr("mode", 0);
  Frame batch_short;
  batch_short.arg_s64({a[0], 0, a[0], 0}, {2, 2}).ret_f64({1});
  Frame solve_short;
  // Two right-hand sides of length 2 need 4 result elements; 3 are given.
  solve_short.arg_s32({0, 1}).arg_s32({0, 1}).arg_f64({4.0, 9.0}).arg_f64({1.0, 1.0, 1.0, 1.0}, {2, 2})
      .ret_f64({3}).attr("mode", 0);
  Case cases[] = {
      {"factor token", token_short, entries::factor_f64,
       "corvane: result buffer token holds 1 elements, 2 needed"},
      {"solve_factor x", x_short, entries::solve_factor_f64,
       "corvane: result buffer x holds 1 elements, 2 needed"},
      {"batched logdets", batch_short, entries::logdet_factor_batched_f64,
       "corvane: result buffer out holds 1 elements, 2 needed"},
      {"solve x", solve_short, entries::solve_f64,
       "corvane: result buffer x holds 3 elements, 4 needed"},
  };
  // Read after factor_diag, whose own factorization must not count against the refused calls.
  const uint64_t before = factorization_count();
  for (Case& c : cases) {
    CallResult r = c.frame.call(c.entry);
    EXPECT_EQ(r.code, XLA_FFI_Error_Code_INVALID_ARGUMENT) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
    EXPECT_TRUE(c.frame.results_unwritten()) << c.what;
  }
  EXPECT_EQ(factorization_count(), before);
}

}  // namespace
}  // namespace corvane
