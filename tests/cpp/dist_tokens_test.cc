// Kept factors of the distributed back end on MPI_COMM_SELF: a token names
// the factor it was made for, and never another one made after
// clear_cache (whose ids would otherwise start again).

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ffi/dist_handlers.h"
#include "ffi/handlers.h"
#include "ffi_harness.h"

namespace corvane {
namespace {

using harness::CallResult;
using harness::Frame;

// diag(2, 3) times `scale`, factored and kept.
std::vector<int64_t> keep(int64_t comm, double scale) {
  Frame f;
  f.arg_f64({0.0}, {}).arg_s32({0, 1}).arg_s32({0, 1}).arg_f64({2.0 * scale, 3.0 * scale});
  f.ret_s64({2}).ret_f64({}).attr("comm", comm).attr("n", 2);
  const CallResult r = f.call(entries::dist_lu_factor_f64);
  EXPECT_TRUE(r.ok()) << r.message;
  return f.result_s64(0);
}

CallResult logdet_of(int64_t comm, const std::vector<int64_t>& token, double& logdet) {
  Frame f;
  f.arg_f64({0.0}, {}).arg_s64(token).ret_f64({2}).ret_f64({}).attr("comm", comm);
  const CallResult r = f.call(entries::dist_logdet_factor_f64);
  logdet = r.ok() ? f.result_f64(0)[1] : NAN;
  return r;
}

TEST(DistributedTokens, ClearCacheNeverLetsAnOldTokenNameANewFactor) {
  const int64_t comm = mumps_comm_self();
  if (comm < 0) GTEST_SKIP() << "the distributed back end is not built here";
  // The plugin is loaded with global symbols.
  const auto clear =
      reinterpret_cast<int (*)(int64_t, char*, int)>(dlsym(RTLD_DEFAULT, "corvane_mumps_clear"));
  ASSERT_NE(clear, nullptr);

  const std::vector<int64_t> before = keep(comm, 1.0);
  double logdet = 0;
  ASSERT_TRUE(logdet_of(comm, before, logdet).ok());
  EXPECT_NEAR(logdet, std::log(6.0), 1e-12);

  char text[512] = {0};
  ASSERT_EQ(clear(comm, text, sizeof text), 0) << text;
  const std::vector<int64_t> after = keep(comm, 2.0);
  EXPECT_NE(after[0], before[0]);
  EXPECT_EQ(after[1], 0);

  const CallResult stale = logdet_of(comm, before, logdet);
  EXPECT_EQ(stale.code, static_cast<int>(XLA_FFI_Error_Code_INVALID_ARGUMENT));
  EXPECT_EQ(stale.message, "corvane(mumps): factor token " + std::to_string(before[0]) +
                               " names no kept factor of this communicator (made on another "
                               "one, evicted or cleared)");
  ASSERT_TRUE(logdet_of(comm, after, logdet).ok());
  EXPECT_NEAR(logdet, std::log(24.0), 1e-12);

  // A second clear, and ids still run on.
  ASSERT_EQ(clear(comm, text, sizeof text), 0) << text;
  const std::vector<int64_t> third = keep(comm, 3.0);
  EXPECT_GT(third[0], after[0]);
  EXPECT_FALSE(logdet_of(comm, after, logdet).ok());
}

}  // namespace
}  // namespace corvane
