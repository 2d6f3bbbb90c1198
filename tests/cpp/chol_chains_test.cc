// Chained solves through call frames, where a failing call's partial results
// and a call with no results at all can be seen.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "control/cache_control.h"
#include "ffi/handlers.h"
#include "ffi_harness.h"

namespace corvane {
namespace {

using harness::CallResult;
using harness::Frame;
using harness::kUnwrittenF64;

// diag(2, 4) and its chains attributes.
Frame chain_frame(std::vector<int64_t> mode_chain, std::vector<int64_t> chain_lens,
                  int64_t want_logdet) {
  Frame f;
  f.arg_s32({0, 1}).arg_s32({0, 1}).arg_f64({2.0, 4.0});
  f.attr_array("mode_chain", std::move(mode_chain))
      .attr_array("chain_lens", std::move(chain_lens))
      .attr("want_logdet", want_logdet)
      .attr("n", 2);
  return f;
}

TEST(CholChains, NoRightHandSidesNoResultsStillFactorizes) {
  clear_cache();
  const uint64_t before = factorization_count();
  Frame f = chain_frame({}, {}, 0);
  CallResult r = f.call(entries::factor_solve_f64);
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(factorization_count(), before + 1);
}

TEST(CholChains, InvalidModeInSecondChainLeavesFirstResultWritten) {
  Frame f = chain_frame({0, 9}, {1, 1}, 1);
  f.arg_f64({2.0, 4.0}).arg_f64({1.0, 1.0}).ret_f64({2}).ret_f64({2}).ret_f64({});
  CallResult r = f.call(entries::factor_solve_f64);
  EXPECT_EQ(r.code, XLA_FFI_Error_Code_INVALID_ARGUMENT);
  EXPECT_EQ(r.message, "corvane: invalid solve mode");
  EXPECT_NEAR(f.result_f64(0)[0], 1.0, 1e-15);
  EXPECT_NEAR(f.result_f64(0)[1], 1.0, 1e-15);
  EXPECT_EQ(f.result_f64(1)[0], kUnwrittenF64);
  EXPECT_EQ(f.result_f64(2)[0], kUnwrittenF64);  // the log-determinant comes last
}

TEST(CholChains, BatchedFailureKeepsEarlierItems) {
  // Item 1 is not positive definite: item 0's solution and log-determinant stay.
  Frame f;
  f.arg_s32({0, 1}).arg_s32({0, 1}).arg_f64({2.0, 4.0, -1.0, 1.0}, {2, 2});
  f.arg_f64({2.0, 4.0, 1.0, 1.0}, {2, 2}).ret_f64({2, 2}).ret_f64({2});
  f.attr_array("mode_chain", {0}).attr_array("chain_lens", {1}).attr("want_logdet", 1).attr("n", 2);
  CallResult r = f.call(entries::factor_solve_batched_f64);
  EXPECT_EQ(r.code, XLA_FFI_Error_Code_INTERNAL);
  EXPECT_EQ(r.message.rfind("corvane: matrix is not positive definite", 0), 0u) << r.message;
  const std::vector<double> x = f.result_f64(0);
  EXPECT_NEAR(x[0], 1.0, 1e-15);
  EXPECT_NEAR(x[1], 1.0, 1e-15);
  EXPECT_EQ(x[2], kUnwrittenF64);
  const std::vector<double> ld = f.result_f64(1);
  EXPECT_NEAR(ld[0], std::log(8.0), 1e-14);
  EXPECT_EQ(ld[1], kUnwrittenF64);
}

// The empty system (n = 0) on a thread whose scratch never grew: every step
// of a chain, and a solve of several columns, hands CHOLMOD a block with no
// storage. The outcome must not depend on whether that storage ever existed.
TEST(CholChains, EmptySystemSucceedsOnAFreshThread) {
  struct Case {
    const char* what;
    XLA_FFI_Handler* entry;
    Frame frame;
  };
  Frame chains;
  chains.arg_s32({}).arg_s32({}).arg_f64({}).arg_f64({}, {0}).arg_f64({}, {0, 3});
  chains.ret_f64({0}).ret_f64({0, 3}).ret_f64({});
  chains.attr_array("mode_chain", {7, 1, 8, 0, 0}).attr_array("chain_lens", {3, 2});
  chains.attr("want_logdet", 1).attr("n", 0);
  Frame columns;
  columns.arg_s32({}).arg_s32({}).arg_f64({}).arg_f64({}, {0, 3}).ret_f64({0, 3}).attr("mode", 0);
  std::vector<Case> cases = {{"chains", entries::factor_solve_f64, chains},
                             {"three columns", entries::solve_f64, columns}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    CallResult r;
    std::thread([&] { r = c.frame.call(c.entry); }).join();
    EXPECT_TRUE(r.ok()) << r.message;
  }
}

TEST(CholChains, NonF64TailIsTheBindingsError) {
  Frame f = chain_frame({0}, {1}, 0);
  f.arg_s32({1, 1}).ret_f64({2});
  CallResult r = f.call(entries::factor_solve_f64);
  EXPECT_EQ(r.code, XLA_FFI_Error_Code_INTERNAL);
  EXPECT_NE(r.message.find("Wrong buffer dtype"), std::string::npos) << r.message;
}

TEST(CholChains, ResultTooSmallForItsRightHandSide) {
  Frame f = chain_frame({0}, {1}, 0);
  f.arg_f64({1.0, 1.0, 1.0, 1.0}, {2, 2}).ret_f64({3});
  CallResult r = f.call(entries::factor_solve_f64);
  EXPECT_EQ(r.code, XLA_FFI_Error_Code_INVALID_ARGUMENT);
  EXPECT_EQ(r.message, "corvane: result buffer x holds 3 elements, 4 needed");
  EXPECT_TRUE(f.results_unwritten());
}

}  // namespace
}  // namespace corvane
