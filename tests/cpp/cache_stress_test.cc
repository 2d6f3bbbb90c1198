// Many threads calling logdet_f64 on shared and private patterns and values
// while another thread keeps clearing the caches and changing the numeric
// cache's capacity. Every answer must still be right, and factors that a
// thread keeps (as a factor token would) must never be refactorized under it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cholmod/chol_backend.h"
#include "control/cache_control.h"
#include "ffi/handlers.h"
#include "ffi_harness.h"
#include "state/backend_state.h"
#include "triplets.h"

namespace corvane {
namespace {

using harness::CallResult;
using harness::Frame;

// Upper triangle of the m x m grid Laplacian plus `shift` on the diagonal.
Triplets grid(int m, double shift) {
  Triplets t;
  t.n = m * m;
  for (int k = 0; k < m * m; ++k) {
    t.Ai.push_back(k), t.Aj.push_back(k), t.Ax.push_back(4.0 + shift);
    if (k % m + 1 < m) t.Ai.push_back(k), t.Aj.push_back(k + 1), t.Ax.push_back(-1.0);
    if (k + m < m * m) t.Ai.push_back(k), t.Aj.push_back(k + m), t.Ax.push_back(-1.0);
  }
  return t;
}

// [[d,1,0],[1,d,1],[0,1,d]] with a duplicated diagonal entry and an ignored
// lower entry: indefinite for d < sqrt(2).
Triplets tridiagonal(double d) {
  return {{0, 0, 1, 1, 2, 1, 0}, {0, 1, 1, 2, 2, 0, 0}, {d / 2, 1.0, d, 1.0, d, 9.0, d / 2}, 3};
}

// The same matrix under a key nobody else uses: `copies` zero-valued repeats
// of the first entry.
Triplets with_zero_copies(Triplets t, int copies) {
  for (int k = 0; k < copies; ++k) {
    t.Ai.push_back(t.Ai[0]), t.Aj.push_back(t.Aj[0]), t.Ax.push_back(0.0);
  }
  return t;
}

// log det by dense Cholesky of the matrix the upper-triangle triplets give
// (duplicates summed); NaN when it is not positive definite.
double dense_logdet(const Triplets& t) {
  const size_t n = static_cast<size_t>(t.n);
  std::vector<double> a(n * n, 0.0);
  for (size_t k = 0; k < t.Ai.size(); ++k) {
    if (t.Ai[k] > t.Aj[k]) continue;
    a[t.Ai[k] * n + t.Aj[k]] += t.Ax[k];
    if (t.Ai[k] != t.Aj[k]) a[t.Aj[k] * n + t.Ai[k]] += t.Ax[k];
  }
  double sum = 0.0;
  for (size_t j = 0; j < n; ++j) {
    for (size_t k = 0; k < j; ++k) a[j * n + j] -= a[j * n + k] * a[j * n + k];
    if (!(a[j * n + j] > 0.0)) return std::numeric_limits<double>::quiet_NaN();
    a[j * n + j] = std::sqrt(a[j * n + j]);
    sum += 2.0 * std::log(a[j * n + j]);
    for (size_t i = j + 1; i < n; ++i) {
      for (size_t k = 0; k < j; ++k) a[i * n + j] -= a[i * n + k] * a[j * n + k];
      a[i * n + j] /= a[j * n + j];
    }
  }
  return sum;
}

struct Case {
  Triplets t;
  double expected;  // NaN: the call must fail as not positive definite
};

Frame frame_for(const Triplets& t) {
  Frame f;
  f.arg_s32(t.Ai).arg_s32(t.Aj).arg_f64(t.Ax).ret_f64({}).attr("n", t.n);
  return f;
}

// What one worker checks; the first problem is kept for the report.
struct Findings {
  int calls = 0;
  int wrong = 0;
  std::string first;

  void note(const std::string& what) {
    if (wrong++ == 0) first = what;
  }
};

bool close(double got, double expected) {
  return std::fabs(got - expected) <= 1e-10 * std::max(1.0, std::fabs(expected));
}

// A factor this thread keeps between iterations: its recorded log-determinant
// and the one its factor storage gives now must both still be right.
void check_held(const CholNumericPtr& held, double expected, Findings& findings) {
  if (!held) return;
  if (!held->factor) return findings.note("a held numeric lost its factor");
  const double from_factor = chol_logdet(*held->factor);
  if (!close(held->logdet, expected) || !close(from_factor, expected)) {
    findings.note("held factor changed: logdet " + std::to_string(held->logdet) + ", factor " +
                  std::to_string(from_factor) + ", expected " + std::to_string(expected));
  }
}

TEST(CacheStress, ConcurrentCallsStayCorrectWhileCachesAreClearedAndResized) {
  constexpr int kWorkers = 6;
  constexpr int kIterations = 3000;

  // Shared by every worker: three patterns with four value sets each, and one
  // value set that fails.
  std::vector<Case> shared;
  for (int v = 0; v < 4; ++v) {
    shared.push_back({grid(4, 0.25 * v), 0.0});
    shared.push_back({grid(3, 0.5 * v), 0.0});
    shared.push_back({tridiagonal(2.0 + v), 0.0});
  }
  shared.push_back({tridiagonal(0.5), 0.0});
  for (Case& c : shared) c.expected = dense_logdet(c.t);

  // Each worker's own: more value sets than any capacity on a shared pattern,
  // and a pattern of its own.
  std::vector<std::vector<Case>> mine(kWorkers);
  for (int w = 0; w < kWorkers; ++w) {
    for (int v = 0; v < 10; ++v) {
      mine[w].push_back({grid(4, 1.0 + w + 0.1 * v), 0.0});
      mine[w].push_back({with_zero_copies(tridiagonal(3.0 + 0.1 * v), w + 1), 0.0});
    }
    for (Case& c : mine[w]) c.expected = dense_logdet(c.t);
  }

  // The references first, on one thread, so that a wrong reference is not
  // mistaken for a race.
  for (const Case& c : shared) {
    Frame f = frame_for(c.t);
    CallResult r = f.call(entries::logdet_f64);
    if (std::isnan(c.expected)) {
      ASSERT_EQ(r.code, 13) << r.message;
    } else {
      ASSERT_EQ(r.code, 0) << r.message;
      ASSERT_TRUE(close(f.result_f64(0)[0], c.expected)) << f.result_f64(0)[0];
    }
  }

  std::atomic<int> running{kWorkers};
  std::atomic<bool> go{false};
  std::vector<Findings> findings(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      std::vector<const Case*> cases;
      for (const Case& c : shared) cases.push_back(&c);
      for (const Case& c : mine[w]) cases.push_back(&c);
      std::vector<Frame> frames;
      for (const Case* c : cases) frames.push_back(frame_for(c->t));
      std::mt19937 rng(1000 + w);
      std::uniform_int_distribution<size_t> pick(0, cases.size() - 1);
      Findings& found = findings[w];
      CholNumericPtr held;
      double held_expected = 0.0;

      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kIterations; ++i) {
        const size_t k = pick(rng);
        const Case& c = *cases[k];
        if (i % 5 == 4) {
          // Keep a factor the way a token does, checking the previous one
          // just before letting it go.
          check_held(held, held_expected, found);
          held.reset();
          if (std::isnan(c.expected)) continue;
          const int64_t nnz = static_cast<int64_t>(c.t.Ai.size());
          CholPatternPtr pattern;
          Status status =
              find_pattern<Chol>(c.t.Ai.data(), c.t.Aj.data(), nnz, c.t.n, pattern);
          if (status.ok()) status = find_numeric<Chol>(pattern, c.t.Ax.data(), nnz, held);
          held_expected = c.expected;
          if (!held) found.note("direct lookup failed: " + status.message());
          check_held(held, held_expected, found);
          continue;
        }
        Frame& f = frames[k];
        CallResult r = f.call(entries::logdet_f64);
        ++found.calls;
        if (std::isnan(c.expected)) {
          if (r.code != 13 || r.message.rfind("corvane: matrix is not positive definite", 0) != 0) {
            found.note("expected a failure, got code " + std::to_string(r.code) + ": " + r.message);
          }
        } else if (r.code != 0) {
          found.note("case " + std::to_string(k) + " failed: " + r.message);
        } else if (!close(f.result_f64(0)[0], c.expected)) {
          found.note("case " + std::to_string(k) + ": " + std::to_string(f.result_f64(0)[0]) +
                     " instead of " + std::to_string(c.expected));
        }
      }
      check_held(held, held_expected, found);
      running.fetch_sub(1);
    });
  }

  int rounds = 0;
  std::thread control([&] {
    while (!go.load()) std::this_thread::yield();
    do {
      clear_cache();
      set_num_cache_size(1 + rounds % 8);
      cache_size();
      ++rounds;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    } while (running.load() > 0);
  });

  go.store(true);
  for (std::thread& t : workers) t.join();
  control.join();

  for (int w = 0; w < kWorkers; ++w) {
    EXPECT_EQ(findings[w].wrong, 0) << "worker " << w << ": " << findings[w].first;
  }
  EXPECT_GT(rounds, 0);

  // Whatever interleaving happened, every cached pattern respects the last
  // capacity and has its next victim in range.
  const uint64_t capacity = state_of<Chol>().cache_capacity.load();
  {
    PatternCache<CholPattern>& cache = state_of<Chol>().patterns;
    auto lock = cache.lock();
    cache.for_each_locked([capacity](const CholPattern& pattern) {
      std::lock_guard<std::mutex> numeric_lock(pattern.numeric_cache.mutex);
      const uint64_t size = pattern.numeric_cache.entries.size();
      EXPECT_LE(size, capacity);
      EXPECT_TRUE(pattern.numeric_cache.next_victim == 0 || pattern.numeric_cache.next_victim < size)
          << "next_victim " << pattern.numeric_cache.next_victim << " of " << size;
    });
  }

  set_num_cache_size(8);
  clear_cache();
}

}  // namespace
}  // namespace corvane
