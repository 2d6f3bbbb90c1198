// Shapes that would need more memory than the machine has end in a clean
// error, and shapes that merely claim huge extents around an empty buffer
// cost nothing; neither may abort or run for ages.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ffi/handler_entry.h"
#include "ffi/handlers.h"
#include "ffi/signatures.h"
#include "ffi_harness.h"

namespace corvane {
namespace {

using harness::CallResult;
using harness::Frame;

constexpr int64_t kMaxDim = 2147483647;  // the largest dimension 32-bit indices hold

struct Case {
  const char* what;
  XLA_FFI_Handler* entry;
  std::function<Frame()> build;
  int code;             // 0 for success
  std::string message;  // the whole message
};

Frame one_entry(int64_t n, std::function<void(Frame&)> result) {
  Frame f;
  f.arg_s32({0}).arg_s32({0}).arg_f64({2.0});
  result(f);
  f.attr("n", n);
  return f;
}

const auto scalar = [](Frame& f) { f.ret_f64({}); };
const auto token = [](Frame& f) { f.ret_s64({2}); };

void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Frame f = c.build();
    const CallResult r = f.call(c.entry);
    EXPECT_EQ(r.code, c.code) << r.message;
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(MemoryLimit, DimensionBeyondTheMachineIsRefusedBeforeAnyAllocation) {
  const std::string dim = std::to_string(kMaxDim);
  const int kInvalid = XLA_FFI_Error_Code_INVALID_ARGUMENT;
  run({
      {"CHOLMOD log-determinant", entries::logdet_f64, [] { return one_entry(kMaxDim, scalar); },
       kInvalid, "corvane: out of memory for matrix dimension " + dim},
      {"KLU log-determinant", entries::lu_logdet_f64, [] { return one_entry(kMaxDim, scalar); },
       kInvalid, "corvane(klu): out of memory for matrix dimension " + dim},
      {"UMFPACK log-determinant", entries::umf_logdet_f64,
       [] { return one_entry(kMaxDim, scalar); }, kInvalid,
       "corvane(umfpack): out of memory for matrix dimension " + dim},
      {"CHOLMOD factor, n = 2^30", entries::factor_f64,
       [] { return one_entry(int64_t{1} << 30, token); }, kInvalid,
       "corvane: out of memory for matrix dimension 1073741824"},
      {"UMFPACK factor, n = 2^30", entries::umf_factor_f64,
       [] { return one_entry(int64_t{1} << 30, token); }, kInvalid,
       "corvane(umfpack): out of memory for matrix dimension 1073741824"},
      {"KLU solve whose n comes from an empty b of 2^31 - 1 rows", entries::lu_solve_f64,
       [] {
         Frame f;
         f.arg_s32({0}).arg_s32({0}).arg_f64({2.0}).arg_f64({}, {kMaxDim, 0});
         f.ret_f64({kMaxDim, 0}).attr("trans", 0);
         return f;
       },
       kInvalid, "corvane(klu): out of memory for matrix dimension " + dim},
      {"chained solves whose n comes from the attribute", entries::factor_solve_f64,
       [] {
         Frame f;
         f.arg_s32({0}).arg_s32({0}).arg_f64({2.0}).arg_f64({}, {kMaxDim, 0});
         f.ret_f64({kMaxDim, 0});
         f.attr_array("mode_chain", {0}).attr_array("chain_lens", {1});
         f.attr("want_logdet", 0).attr("n", kMaxDim);
         return f;
       },
       kInvalid, "corvane: out of memory for matrix dimension " + dim},
  });
}

// An empty buffer may claim any extent; the work must follow the elements,
// not the claim (a loop per claimed column or item would not end).
TEST(MemoryLimit, HugeExtentsOfEmptyBuffersCostNothing) {
  const int64_t huge = int64_t{1} << 62;
  const int64_t many = int64_t{1} << 40;
  Frame factor;  // diag(4), kept
  factor.arg_s32({0}).arg_s32({0}).arg_f64({4.0}).ret_s64({2}).attr("n", 1);
  ASSERT_TRUE(factor.call(entries::factor_f64).ok());
  const int64_t id = factor.result_s64(0)[0];

  run({
      {"2^62 columns of no rows", entries::solve_f64,
       [&] {
         Frame f;
         f.arg_s32({}).arg_s32({}).arg_f64({}).arg_f64({}, {0, huge});
         f.ret_f64({0, huge}).attr("mode", 0);
         return f;
       },
       0, ""},
      {"2^40 items of an empty system", entries::solve_batched_f64,
       [&] {
         Frame f;
         f.arg_s32({}).arg_s32({}).arg_f64({}, {many, 0}).arg_f64({}, {many, 0, 3});
         f.ret_f64({many, 0, 3}).attr("mode", 0);
         return f;
       },
       0, ""},
      {"2^40 items without columns on one kept factor", entries::solve_factor_batched_f64,
       [&] {
         Frame f;
         f.arg_s64({id, 0}).arg_f64({}, {many, 1, 0}).ret_f64({many, 1, 0}).attr("mode", 0);
         return f;
       },
       0, ""},
      {"2^40 items of empty chains", entries::factor_solve_batched_f64,
       [&] {
         Frame f;
         f.arg_s32({}).arg_s32({}).arg_f64({}, {many, 0}).arg_f64({}, {many, 0, huge / many});
         f.ret_f64({many, 0, huge / many});
         f.attr_array("mode_chain", {0, 0}).attr_array("chain_lens", {2});
         f.attr("want_logdet", 0).attr("n", 0);
         return f;
       },
       0, ""},
      {"extents that multiply past 64 bits", entries::solve_batched_f64,
       [&] {
         Frame f;
         f.arg_s32({}).arg_s32({}).arg_f64({}, {many, 0}).arg_f64({}, {many, many, 0});
         f.ret_f64({0}).attr("mode", 0);
         return f;
       },
       XLA_FFI_Error_Code_INVALID_ARGUMENT,
       "corvane: argument 3 has dimensions whose product exceeds 64 bits"},
  });
}

// An implementation that asks for more than any machine has: the entry turns
// the failed allocation into an error. Only without a sanitizer: ASan's and
// TSan's operator new report a failed request and end the process whatever
// allocator_may_return_null says (that option covers malloc, which the
// solver libraries use and check).
xla::ffi::Error greedy(sig::S32, sig::S32, sig::F64, sig::F64Out out, int64_t n) {
  std::vector<double> block(static_cast<size_t>(n));
  out->typed_data()[0] = static_cast<double>(block.size());
  return xla::ffi::Error::Success();
}

XLA_FFI_Error* greedy_entry(XLA_FFI_CallFrame* frame) {
  return handler_entry<sig::TripletScalar, &greedy, Backend::kKlu>(frame);
}

TEST(MemoryLimit, FailedAllocationBecomesInternalError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's operator new never throws std::bad_alloc";
#endif
  Frame f = one_entry(int64_t{1} << 55, scalar);
  const CallResult r = f.call(greedy_entry);
  EXPECT_EQ(r.code, XLA_FFI_Error_Code_INTERNAL);
  EXPECT_EQ(r.message, "corvane(klu): out of memory");
  EXPECT_TRUE(f.results_unwritten());
}

}  // namespace
}  // namespace corvane
