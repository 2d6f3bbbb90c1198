// The handler bodies every back end shares, driven through call frames for
// each back end where JAX cannot reach them: partial results of failing
// batches, calls that XLA skips because every result is empty (a batch of 0,
// a block of no columns), result buffers too small, determinants at the edge
// of the floating-point range, and many threads solving with one kept factor.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "control/cache_control.h"
#include "ffi/handlers.h"
#include "ffi_harness.h"
#include "klu/klu_backend.h"
#include "state/backend_state.h"
#include "triplets.h"
#include "umfpack/umf_backend.h"

namespace corvane {
namespace {

using harness::CallResult;
using harness::Frame;
using harness::kUnwrittenF64;

// One back end's handlers, as the catalogue names them.
struct HandlerSet {
  const char* name;
  const char* prefix;  // of every message
  const char* op;      // the solve attribute
  XLA_FFI_Handler* solve;
  XLA_FFI_Handler* solve_batched;
  XLA_FFI_Handler* factor;
  XLA_FFI_Handler* solve_factor;
  XLA_FFI_Handler* solve_factor_batched;
  XLA_FFI_Handler* logdet;
  XLA_FFI_Handler* logdet_factor;
  XLA_FFI_Handler* logdet_factor_batched;
  // The LU back ends' alone.
  XLA_FFI_Handler* logdet_batched;
  XLA_FFI_Handler* slogdet;
  const char* singular;  // how a factorization of diag(1, 0) fails
  // The cached pattern of a matrix, to see which analysis later calls use.
  std::shared_ptr<const void> (*cached_pattern)(const Triplets&);
};

template <typename B>
std::shared_ptr<const void> cached_pattern(const Triplets& a) {
  PatternPtr<B> pattern;
  const Status status = find_pattern<B>(a.Ai.data(), a.Aj.data(), a.nnz(), a.n, pattern);
  EXPECT_TRUE(status.ok()) << status.message();
  return pattern;
}

const HandlerSet kCholmod = {
    "cholmod", "corvane: ", "mode", entries::solve_f64, entries::solve_batched_f64,
    entries::factor_f64, entries::solve_factor_f64, entries::solve_factor_batched_f64,
    entries::logdet_f64, entries::logdet_factor_f64, entries::logdet_factor_batched_f64,
    nullptr, nullptr, nullptr, nullptr};
const HandlerSet kKlu = {
    "klu", "corvane(klu): ", "trans", entries::lu_solve_f64, entries::lu_solve_batched_f64,
    entries::lu_factor_f64, entries::lu_solve_factor_f64, entries::lu_solve_factor_batched_f64,
    entries::lu_logdet_f64, entries::lu_logdet_factor_f64,
    entries::lu_logdet_factor_batched_f64, entries::lu_logdet_batched_f64,
    entries::lu_slogdet_f64, "corvane(klu): klu_factor failed (status 1; matrix may be singular)",
    cached_pattern<Klu>};
const HandlerSet kUmfpack = {
    "umfpack", "corvane(umfpack): ", "trans", entries::umf_solve_f64,
    entries::umf_solve_batched_f64, entries::umf_factor_f64, entries::umf_solve_factor_f64,
    entries::umf_solve_factor_batched_f64, entries::umf_logdet_f64,
    entries::umf_logdet_factor_f64, entries::umf_logdet_factor_batched_f64,
    entries::umf_logdet_batched_f64, entries::umf_slogdet_f64,
    "corvane(umfpack): umfpack_di_numeric failed (status 1; matrix may be singular)",
    cached_pattern<Umf>};

std::string backend_name(const ::testing::TestParamInfo<HandlerSet>& info) {
  return info.param.name;
}

// How GoogleTest shows a parameter (else as its bytes).
void PrintTo(const HandlerSet& handlers, std::ostream* os) { *os << handlers.name; }

// b = A x (trans false) or A' x, for a row-major n x ncols block x.
std::vector<double> multiply(const Triplets& a, bool trans, const std::vector<double>& x,
                             int64_t ncols) {
  std::vector<double> b(x.size(), 0.0);
  for (size_t e = 0; e < a.Ax.size(); ++e) {
    const int64_t i = trans ? a.Aj[e] : a.Ai[e];
    const int64_t j = trans ? a.Ai[e] : a.Aj[e];
    for (int64_t c = 0; c < ncols; ++c) b[i * ncols + c] += a.Ax[e] * x[j * ncols + c];
  }
  return b;
}

double max_difference(const std::vector<double>& a, const std::vector<double>& b) {
  double worst = 0.0;
  for (size_t k = 0; k < a.size(); ++k) worst = std::max(worst, std::fabs(a[k] - b[k]));
  return worst;
}

// Every test starts and ends with empty caches and the default capacities.
class Handlers : public ::testing::TestWithParam<HandlerSet> {
 protected:
  void SetUp() override { clear_cache(); }
  void TearDown() override {
    set_lu_cache_size(32);
    set_umf_cache_size(32);
    clear_cache();
  }

  // The back end's factor handler on diag(d0, d1); returns the token's two words.
  std::vector<int64_t> factor_diag(double d0, double d1) {
    Frame f;
    f.arg_s32({0, 1}).arg_s32({0, 1}).arg_f64({d0, d1}).ret_s64({2}).attr("n", 2);
    CallResult r = f.call(GetParam().factor);
    EXPECT_EQ(r.code, 0) << r.message;
    return f.result_s64(0);
  }
};

// ---------------------------------------------------------------------------
// Kept factors, every back end

using KeptFactorHandlers = Handlers;

TEST_P(KeptFactorHandlers, StaleRowStopsTheBatchAfterWritingEarlierItems) {
  const HandlerSet& be = GetParam();
  const std::vector<int64_t> a = factor_diag(4.0, 9.0);
  const std::vector<int64_t> b = factor_diag(1.0, 1.0);
  EXPECT_EQ(a[1], 0);
  EXPECT_EQ(b[0], a[0] + 1);

  Frame f;
  f.arg_s64({a[0], a[1], b[0], 7, b[0] + 1000, 0, a[0], 0}, {4, 2}).ret_f64({4});
  CallResult r = f.call(be.logdet_factor_batched);
  EXPECT_EQ(r.code, XLA_FFI_Error_Code_INVALID_ARGUMENT);
  const std::string stale = std::string(be.prefix) + "stale factor token -- ";
  EXPECT_EQ(r.message.rfind(stale, 0), 0u) << r.message;
  const std::vector<double> out = f.result_f64(0);
  EXPECT_NEAR(out[0], std::log(36.0), 1e-12);
  EXPECT_EQ(out[1], 0.0);
  EXPECT_EQ(out[2], kUnwrittenF64);
  EXPECT_EQ(out[3], kUnwrittenF64);
}

TEST_P(KeptFactorHandlers, SolveBatchStopsAtTheFirstStaleToken) {
  const HandlerSet& be = GetParam();
  const std::vector<int64_t> a = factor_diag(2.0, 4.0);
  Frame f;
  f.arg_s64({a[0], 0, 0, 0}, {2, 2}).arg_f64({2.0, 8.0, 1.0, 1.0}, {2, 2}).ret_f64({2, 2})
      .attr(be.op, 0);
  CallResult r = f.call(be.solve_factor_batched);
  EXPECT_EQ(r.code, XLA_FFI_Error_Code_INVALID_ARGUMENT);
  EXPECT_EQ(r.message, std::string(be.prefix) + "invalid factor token (empty)");
  const std::vector<double> x = f.result_f64(0);
  EXPECT_DOUBLE_EQ(x[0], 1.0);
  EXPECT_DOUBLE_EQ(x[1], 2.0);
  EXPECT_EQ(x[2], kUnwrittenF64);
}

TEST_P(KeptFactorHandlers, ResultBuffersTooSmallAreRefusedBeforeAnyWork) {
  const HandlerSet& be = GetParam();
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
  x_short.arg_s64({a[0], 0}).arg_f64({1.0, 1.0}).ret_f64({1}).attr(be.op, 0);
  Frame batch_short;
  batch_short.arg_s64({a[0], 0, a[0], 0}, {2, 2}).ret_f64({1});
  Frame solve_short;
  solve_short.arg_s32({0, 1}).arg_s32({0, 1}).arg_f64({4.0, 9.0})
      .arg_f64({1.0, 1.0, 1.0, 1.0}, {2, 2}).ret_f64({3}).attr(be.op, 0);
  Case cases[] = {
      {"factor token", token_short, be.factor, "result buffer token holds 1 elements, 2 needed"},
      {"solve_factor x", x_short, be.solve_factor, "result buffer x holds 1 elements, 2 needed"},
      {"batched logdets", batch_short, be.logdet_factor_batched,
       "result buffer out holds 1 elements, 2 needed"},
      {"solve x", solve_short, be.solve, "result buffer x holds 3 elements, 4 needed"},
  };
  const uint64_t before = factorization_count();
  for (Case& c : cases) {
    CallResult r = c.frame.call(c.entry);
    EXPECT_EQ(r.code, XLA_FFI_Error_Code_INVALID_ARGUMENT) << c.what;
    EXPECT_EQ(r.message, std::string(be.prefix) + c.message) << c.what;
    EXPECT_TRUE(c.frame.results_unwritten()) << c.what;
  }
  EXPECT_EQ(factorization_count(), before);
}

// A token names its factor only on the device and in the process that made
// it: anywhere else it is refused, never read as another factor.
TEST_P(KeptFactorHandlers, TokenAnswersOnlyOnItsDeviceInItsProcess) {
  const HandlerSet& be = GetParam();
  const std::vector<int64_t> on0 = factor_diag(4.0, 9.0);
  Frame made_on_1;
  made_on_1.device(1).arg_s32({0, 1}).arg_s32({0, 1}).arg_f64({1.0, 4.0}).ret_s64({2})
      .attr("n", 2);
  ASSERT_EQ(made_on_1.call(be.factor).code, 0);
  const int64_t on1 = made_on_1.result_s64(0)[0];
  // The same counter as a tagged id of another process (bit 62, a tag in
  // bits 32-61 other than this process's, which is 0 in a lone process).
  const uint64_t tag = (static_cast<uint64_t>(on0[0]) >> 32) & ((uint64_t{1} << 30) - 1);
  const uint64_t other_tag = tag == 1 ? 2 : 1;
  const int64_t foreign = static_cast<int64_t>(
      (uint64_t{1} << 62) | (other_tag << 32) | (static_cast<uint64_t>(on0[0]) & 0xffffffffu));

  const std::string elsewhere =
      "factor token of another process -- a kept factor lives in the process that made it; "
      "make it in each process (inside the sharded computation that solves with it)";
  const auto moved = [](int made, int used) {
    return "factor token made on device " + std::to_string(made) + ", used on device " +
           std::to_string(used) + " -- a kept factor lives on the device that made it; make it "
           "inside the sharded computation that solves with it, so each shard keeps its own";
  };
  struct Case {
    int64_t id;
    int32_t device;
    std::string message;  // empty: answers with its own factor's log-determinant
    double logdet;
  };
  const Case cases[] = {
      {on0[0], 0, "", std::log(36.0)},
      {on1, 1, "", std::log(4.0)},
      {on0[0], 1, moved(0, 1), 0},
      {on1, 0, moved(1, 0), 0},
      {foreign, 0, elsewhere, 0},
  };
  for (const Case& c : cases) {
    Frame single;
    single.device(c.device).arg_s64({c.id, 0}).ret_f64({});
    Frame solve;
    solve.device(c.device).arg_s64({c.id, 0}).arg_f64({1.0, 1.0}, {1, 2}).ret_f64({1, 2})
        .attr(be.op, 0);
    for (auto [frame, entry] : {std::pair{&single, be.logdet_factor},
                                std::pair{&solve, be.solve_factor_batched}}) {
      const CallResult r = frame->call(entry);
      if (c.message.empty()) {
        EXPECT_EQ(r.code, 0) << r.message;
      } else {
        EXPECT_EQ(r.code, XLA_FFI_Error_Code_INVALID_ARGUMENT);
        EXPECT_EQ(r.message, std::string(be.prefix) + c.message);
        EXPECT_TRUE(frame->results_unwritten());
      }
    }
    if (c.message.empty()) {
      EXPECT_NEAR(single.result_f64(0)[0], c.logdet, 1e-12);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, KeptFactorHandlers, ::testing::Values(kCholmod, kKlu, kUmfpack),
                         backend_name);

// ---------------------------------------------------------------------------
// The LU back ends

using LuHandlers = Handlers;

TEST_P(LuHandlers, EmptyBatchAnalysesWithoutValuesAndLaterCallsReuseIt) {
  const HandlerSet& be = GetParam();
  const Triplets a = convection_diffusion(3, 0.4);
  const double expected_logdet = [&] {
    Frame f;
    f.arg_s32(a.Ai).arg_s32(a.Aj).arg_f64(a.Ax).ret_f64({}).attr("n", a.n);
    EXPECT_TRUE(f.call(be.logdet).ok());
    return f.result_f64(0)[0];
  }();

  Frame logdets;
  logdets.arg_s32(a.Ai).arg_s32(a.Aj).arg_f64({}, {0, a.nnz()}).ret_f64({0}).attr("n", a.n);
  Frame solves;
  solves.arg_s32(a.Ai).arg_s32(a.Aj).arg_f64({}, {0, a.nnz()}).arg_f64({}, {0, a.n})
      .ret_f64({0, a.n}).attr("trans", 0);
  struct Case {
    const char* what;
    Frame* frame;
    XLA_FFI_Handler* entry;
  } cases[] = {{"logdet", &logdets, be.logdet_batched}, {"solve", &solves, be.solve_batched}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_cache();
    const uint64_t before = factorization_count();
    CallResult r = c.frame->call(c.entry);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(factorization_count(), before);
    ASSERT_EQ(cache_size(), 1u);
    const std::shared_ptr<const void> analysed = be.cached_pattern(a);

    // Later calls with values use that analysis and get the right answers.
    Frame logdet;
    logdet.arg_s32(a.Ai).arg_s32(a.Aj).arg_f64(a.Ax).ret_f64({}).attr("n", a.n);
    ASSERT_TRUE(logdet.call(be.logdet).ok());
    EXPECT_NEAR(logdet.result_f64(0)[0], expected_logdet, 1e-12);
    std::vector<double> x0(static_cast<size_t>(a.n));
    for (size_t i = 0; i < x0.size(); ++i) x0[i] = 1.0 + 0.5 * i;
    Frame solve;
    solve.arg_s32(a.Ai).arg_s32(a.Aj).arg_f64(a.Ax).arg_f64(multiply(a, false, x0, 1))
        .ret_f64({a.n}).attr("trans", 0);
    ASSERT_TRUE(solve.call(be.solve).ok());
    EXPECT_LT(max_difference(solve.result_f64(0), x0), 1e-12);
    EXPECT_EQ(cache_size(), 1u);
    EXPECT_EQ(be.cached_pattern(a), analysed);
  }
}

// Item 1 of three is singular: item 0 is written, the rest are not.
TEST_P(LuHandlers, FailingBatchItemKeepsEarlierItems) {
  const HandlerSet& be = GetParam();
  const std::vector<double> values = {2.0, 4.0, 1.0, 0.0, 3.0, 5.0};

  Frame logdets;
  logdets.arg_s32({0, 1}).arg_s32({0, 1}).arg_f64(values, {3, 2}).ret_f64({3}).attr("n", 2);
  CallResult r = logdets.call(be.logdet_batched);
  EXPECT_EQ(r.code, XLA_FFI_Error_Code_INTERNAL);
  EXPECT_EQ(r.message, be.singular);
  std::vector<double> out = logdets.result_f64(0);
  EXPECT_NEAR(out[0], std::log(8.0), 1e-15);
  EXPECT_EQ(out[1], kUnwrittenF64);
  EXPECT_EQ(out[2], kUnwrittenF64);

  Frame solves;
  solves.arg_s32({0, 1}).arg_s32({0, 1}).arg_f64(values, {3, 2})
      .arg_f64({2.0, 8.0, 1.0, 1.0, 1.0, 1.0}, {3, 2}).ret_f64({3, 2}).attr("trans", 0);
  r = solves.call(be.solve_batched);
  EXPECT_EQ(r.code, XLA_FFI_Error_Code_INTERNAL);
  EXPECT_EQ(r.message, be.singular);
  out = solves.result_f64(0);
  EXPECT_NEAR(out[0], 1.0, 1e-15);
  EXPECT_NEAR(out[1], 2.0, 1e-15);
  for (size_t k = 2; k < out.size(); ++k) EXPECT_EQ(out[k], kUnwrittenF64) << k;
}

// Determinants whose pivots or scale factors lie at the edge of the range of
// a double (UMFPACK's own determinant cannot take them: its mantissa
// overflows and its rescaling never ends): the log comes out all the same,
// for a plain matrix and a kept factor alike, and slogdet's sign comes from
// the pivots and permutations.
TEST_P(LuHandlers, ExtremeDeterminantLogStaysFiniteAndExact) {
  const HandlerSet& be = GetParam();
  struct Case {
    const char* what;
    std::vector<int32_t> rows, cols;
    std::vector<double> values;
    double expected;
    double sign;
  };
  const std::vector<Case> cases = {
      {"-1e308 as a sum of duplicates", {0, 0}, {0, 0}, {-1e308, -0.915}, std::log(1e308), -1.0},
      {"1e301 twice on the diagonal", {0, 1}, {0, 1}, {1e301, 1e301}, 2 * std::log(1e301), 1.0},
      {"subnormal beside 3", {0, 1}, {0, 1}, {1e-310, 3.0}, std::log(1e-310) + std::log(3.0), 1.0},
      {"1e301 and 2, swapped rows", {0, 1}, {1, 0}, {1e301, 2.0}, std::log(2e301), -1.0},
      {"ordinary, through UMFPACK's determinant", {0, 1}, {0, 1}, {2.0, -5.0}, std::log(10.0),
       -1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t n = *std::max_element(c.rows.begin(), c.rows.end()) + 1;
    Frame logdet;
    logdet.arg_s32(c.rows).arg_s32(c.cols).arg_f64(c.values).ret_f64({}).attr("n", n);
    CallResult r = logdet.call(be.logdet);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_NEAR(logdet.result_f64(0)[0], c.expected, 1e-12 * std::fabs(c.expected));

    Frame slogdet;
    const int64_t nnz = static_cast<int64_t>(c.values.size());
    slogdet.arg_s32(c.rows).arg_s32(c.cols).arg_f64(c.values, {1, nnz}).ret_f64({1, 2});
    slogdet.attr("n", n);
    r = slogdet.call(be.slogdet);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(slogdet.result_f64(0), (std::vector<double>{c.sign, logdet.result_f64(0)[0]}));

    Frame factor;
    factor.arg_s32(c.rows).arg_s32(c.cols).arg_f64(c.values).ret_s64({2}).attr("n", n);
    ASSERT_TRUE(factor.call(be.factor).ok());
    Frame kept;
    kept.arg_s64(factor.result_s64(0)).ret_f64({});
    r = kept.call(be.logdet_factor);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(kept.result_f64(0)[0], logdet.result_f64(0)[0]);
  }
}

// Threads solve with one kept factor at once, single columns and
// multi-panel blocks, plain and transposed, while others factorize new values
// on the same analysis with a one-entry cache, overwriting the entry the
// token's factor came from. KLU's narrow blocks share the factor's workspace
// under its lock and its wide ones use private copies; UMFPACK shares the
// factor without a lock.
TEST_P(LuHandlers, ManyThreadsSolveWithOneKeptFactor) {
  const HandlerSet& be = GetParam();
  set_lu_cache_size(1);
  set_umf_cache_size(1);
  const Triplets a = convection_diffusion(8, 0.3);
  Frame factor;
  factor.arg_s32(a.Ai).arg_s32(a.Aj).arg_f64(a.Ax).ret_s64({2}).attr("n", a.n);
  ASSERT_TRUE(factor.call(be.factor).ok());
  const std::vector<int64_t> token = factor.result_s64(0);

  constexpr int kSolvers = 6;
  constexpr int kChurners = 2;
  std::atomic<int> failures{0};
  std::atomic<bool> solving{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kSolvers; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      const int64_t widths[] = {1, 3, 130};
      for (int iteration = 0; iteration < 40; ++iteration) {
        const int64_t ncols = widths[(t + iteration) % 3];
        const bool trans = (rng() & 1) != 0;
        std::vector<double> x0(static_cast<size_t>(a.n * ncols));
        for (double& v : x0) v = std::uniform_real_distribution<double>(-1.0, 1.0)(rng);
        const std::vector<double> b = multiply(a, trans, x0, ncols);
        Frame solve;
        solve.arg_s64(token).arg_f64(b, {a.n, ncols}).ret_f64({a.n, ncols})
            .attr("trans", trans ? 1 : 0);
        CallResult r = solve.call(be.solve_factor);
        const double worst = max_difference(solve.result_f64(0), x0);
        if (!r.ok() || !(worst < 1e-10)) {
          ++failures;
          ADD_FAILURE() << "thread " << t << ": " << r.message << " error " << worst;
          return;
        }
      }
    });
  }
  for (int t = 0; t < kChurners; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 1; solving.load(); ++k) {
        std::vector<double> values = a.Ax;
        for (double& v : values) v *= 1.0 + 0.01 * (k * kChurners + t);
        Frame logdet;
        logdet.arg_s32(a.Ai).arg_s32(a.Aj).arg_f64(values).ret_f64({}).attr("n", a.n);
        CallResult r = logdet.call(be.logdet);
        if (!r.ok()) {
          ++failures;
          ADD_FAILURE() << r.message;
          return;
        }
      }
    });
  }
  for (int t = 0; t < kSolvers; ++t) threads[t].join();
  solving.store(false);
  for (size_t t = kSolvers; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(cache_size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, LuHandlers, ::testing::Values(kKlu, kUmfpack), backend_name);

// A block of no columns, which XLA never sends (its result is empty). KLU is
// left out: klu_solve refuses a null block, and whether the thread's scratch
// for an empty block has storage yet depends on what the thread solved before.
using UmfpackHandlers = Handlers;

TEST_P(UmfpackHandlers, BlockWithoutColumnsStillObtainsTheFactor) {
  const HandlerSet& be = GetParam();
  const Triplets a = convection_diffusion(2, 0.2);
  const uint64_t before = factorization_count();
  Frame plain;
  plain.arg_s32(a.Ai).arg_s32(a.Aj).arg_f64(a.Ax).arg_f64({}, {a.n, 0}).ret_f64({a.n, 0})
      .attr("trans", 1);
  CallResult r = plain.call(be.solve);
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(factorization_count(), before + 1);

  Frame factor;
  factor.arg_s32(a.Ai).arg_s32(a.Aj).arg_f64(a.Ax).ret_s64({2}).attr("n", a.n);
  ASSERT_TRUE(factor.call(be.factor).ok());
  EXPECT_EQ(factorization_count(), before + 1);
  Frame kept;
  kept.arg_s64(factor.result_s64(0)).arg_f64({}, {a.n, 0}).ret_f64({a.n, 0}).attr("trans", 0);
  r = kept.call(be.solve_factor);
  EXPECT_TRUE(r.ok()) << r.message;
}

INSTANTIATE_TEST_SUITE_P(Backends, UmfpackHandlers, ::testing::Values(kUmfpack), backend_name);

}  // namespace
}  // namespace corvane
