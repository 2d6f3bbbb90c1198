// Solves of a repeated large matrix started on the last factor while the
// cache keys are compared beside them (solved_on_guess): confirmed repeats,
// refuted near misses, the hold-off after a miss, and x left alone by a call
// that fails after a refuted guess.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ffi/backend_handlers.h"
#include "ffi/handlers.h"
#include "ffi_harness.h"
#include "klu/klu_ops.h"
#include "triplets.h"
#include "state/cache_control.h"

namespace corvane {
namespace {

using harness::CallResult;
using harness::Frame;

// Orders whose tridiagonal matrices have 3 m - 2 entries: over 2^18, worth
// waking the helper for; over 2^15, handed to the helper while calls come often.
constexpr int kWakingOrder = 90000;
constexpr int kOrder = 12000;

// A tridiagonal matrix of order m whose entry 1 is (0, 1): a sample of the
// keys (sampled_equal) looks at neither entry 1 nor entry 2.
Triplets long_tridiagonal(int m) {
  Triplets t;
  t.n = m;
  t.Ai = {0, 0}, t.Aj = {0, 1}, t.Ax = {4.0, -1.0};
  for (int i = 1; i < m; ++i) t.Ai.push_back(i), t.Aj.push_back(i), t.Ax.push_back(4.0);
  for (int i = 1; i + 1 < m; ++i) t.Ai.push_back(i), t.Aj.push_back(i + 1), t.Ax.push_back(-1.0);
  for (int i = 1; i < m; ++i) t.Ai.push_back(i), t.Aj.push_back(i - 1), t.Ax.push_back(-1.0);
  return t;
}

Triplets with_value(Triplets t, size_t k, double value) {
  t.Ax[k] = value;
  return t;
}

std::vector<double> rhs(int64_t n) {
  std::vector<double> b(static_cast<size_t>(n));
  for (size_t i = 0; i < b.size(); ++i) b[i] = std::sin(0.37 * static_cast<double>(i));
  return b;
}

// max |A x - b| for the triplets (duplicates summed); `upper` mirrors the
// upper triangle and ignores the lower one, as CHOLMOD reads it.
double residual(const Triplets& t, const std::vector<double>& x, const std::vector<double>& b,
                bool upper) {
  std::vector<double> r(b.size());
  for (size_t i = 0; i < b.size(); ++i) r[i] = -b[i];
  for (size_t k = 0; k < t.Ai.size(); ++k) {
    const int32_t i = t.Ai[k], j = t.Aj[k];
    if (upper && i > j) continue;
    r[i] += t.Ax[k] * x[j];
    if (upper && i != j) r[j] += t.Ax[k] * x[i];
  }
  double worst = 0.0;
  for (double v : r) worst = std::max(worst, std::fabs(v));
  return worst;
}

Frame lu_solve_frame(const Triplets& t, const std::vector<double>& b) {
  Frame f;
  f.arg_s32(t.Ai).arg_s32(t.Aj).arg_f64(t.Ax).arg_f64(b).ret_f64({t.n}).attr("trans", 0);
  return f;
}

// One guessed KLU solve of t; x keeps its contents unless the guess holds.
bool guessed(const Triplets& t, const std::vector<double>& b, std::vector<double>& x) {
  RhsShape shape;
  shape.n = t.n;
  ffi::Error result = ffi::Error::Success();
  const bool done = solved_on_guess<KluOps>(t.Ai.data(), t.Aj.data(), t.Ax.data(),
                                            static_cast<int64_t>(t.Ai.size()), 0, b.data(), shape,
                                            x.data(), result);
  EXPECT_FALSE(done && result.failure());
  return done;
}

class GuessedSolve : public ::testing::Test {
 protected:
  void SetUp() override { clear_cache(); }
  void TearDown() override { clear_cache(); }
};

TEST_F(GuessedSolve, ARepeatIsConfirmedANearMissRefutedThenHeldOff) {
  if (panel_thread_budget() < 2) GTEST_SKIP() << "one thread: no helper";
  const Triplets a = long_tridiagonal(kWakingOrder);
  const Triplets near_miss = with_value(a, 1, -0.5);
  const std::vector<double> b = rhs(a.n);
  Frame first = lu_solve_frame(a, b);
  ASSERT_TRUE(first.call(entries::lu_solve_f64).ok());  // caches a's pattern and factor

  std::vector<double> x(b.size(), harness::kUnwrittenF64);
  ASSERT_TRUE(guessed(a, b, x));
  EXPECT_LT(residual(a, x, b, false), 1e-12);

  std::vector<double> untouched(b.size(), harness::kUnwrittenF64);
  EXPECT_FALSE(guessed(near_miss, b, untouched));
  EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(),
                          [](double v) { return v == harness::kUnwrittenF64; }));

  // The next kHoldOffAfterMiss repeats of a go the ordinary way, then
  // guessing resumes.
  for (uint32_t k = 0; k < kHoldOffAfterMiss; ++k) EXPECT_FALSE(guessed(a, b, x)) << k;
  EXPECT_TRUE(guessed(a, b, x));
}

TEST_F(GuessedSolve, ACallThatFailsAfterARefutedGuessLeavesXUnwritten) {
  if (panel_thread_budget() < 2) GTEST_SKIP() << "one thread: no helper";
  const Triplets a = long_tridiagonal(kWakingOrder);
  const std::vector<double> b = rhs(a.n);

  struct Case {
    const char* what;
    Triplets t;
    int code;
    std::string message;
  };
  Triplets out_of_range = a;
  out_of_range.Aj[2] = kWakingOrder;  // entry 2, the (1, 1) entry, is not sampled either
  const Case cases[] = {
      {"NaN where the sample does not look",
       with_value(a, 1, std::numeric_limits<double>::quiet_NaN()), 13,
       "corvane(klu): matrix has a NaN or infinite value"},
      {"an index out of range where the sample does not look", out_of_range, 3,
       "corvane(klu): COO index out of range for matrix dimension 90000"},
  };
  for (const Case& c : cases) {
    // A fresh cache for each, so that each is guessed to be a (whose guesses
    // the previous case's refutation would hold off).
    clear_cache();
    Frame first = lu_solve_frame(a, b);
    ASSERT_TRUE(first.call(entries::lu_solve_f64).ok());
    std::vector<double> x(b.size(), harness::kUnwrittenF64);
    ASSERT_TRUE(guessed(a, b, x)) << c.what;

    Frame f = lu_solve_frame(c.t, b);
    const CallResult r = f.call(entries::lu_solve_f64);
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
    EXPECT_TRUE(f.results_unwritten()) << c.what;
  }
}

TEST(GuessedSolveStress, RepeatsAndNearMissesFromManyThreadsStayCorrect) {
  constexpr int kWorkers = 3;
  constexpr int kIterations = 60;
  // Near misses of one another: equal at every sampled entry.
  const Triplets base = long_tridiagonal(kOrder);
  const std::vector<Triplets> matrices = {base, with_value(base, 1, -0.5),
                                          with_value(base, 2, 5.0)};
  const std::vector<double> b = rhs(kOrder);
  struct Handler {
    XLA_FFI_Handler* entry;
    const char* attr;
    bool upper;
  };
  const Handler handlers[] = {{entries::solve_f64, "mode", true},
                              {entries::lu_solve_f64, "trans", false},
                              {entries::umf_solve_f64, "trans", false}};

  std::atomic<int> running{kWorkers};
  std::vector<std::string> problems(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      std::mt19937 rng(7 + w);
      for (int i = 0; i < kIterations && problems[w].empty(); ++i) {
        // Mostly repeats of the last matrix, with a near miss now and then.
        const size_t m = rng() % 4 == 0 ? rng() % matrices.size() : 0;
        const Handler& h = handlers[(i / 10 + w) % 3];
        const Triplets& t = matrices[m];
        Frame f;
        f.arg_s32(t.Ai).arg_s32(t.Aj).arg_f64(t.Ax).arg_f64(b).ret_f64({kOrder}).attr(h.attr, 0);
        const CallResult r = f.call(h.entry);
        if (!r.ok()) {
          problems[w] = "matrix " + std::to_string(m) + " failed: " + r.message;
        } else if (residual(t, f.result_f64(0), b, h.upper) > 1e-9) {
          problems[w] = "matrix " + std::to_string(m) + " solved as another";
        }
      }
      running.fetch_sub(1);
    });
  }
  std::thread control([&] {
    while (running.load() > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      clear_cache();
    }
  });
  for (std::thread& t : workers) t.join();
  control.join();
  for (int w = 0; w < kWorkers; ++w) EXPECT_EQ(problems[w], "") << "worker " << w;
  clear_cache();
}

}  // namespace
}  // namespace corvane
