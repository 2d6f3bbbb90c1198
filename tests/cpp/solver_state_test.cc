// The shared solver state: fingerprints, the pattern cache (generic and the
// CHOLMOD one with its per-thread last hit), the numeric factor cache inside a
// CHOLMOD pattern, and what happens to a pattern whose last holder is a thread
// that ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cholmod/chol_backend.h"
#include "cholmod/chol_context.h"
#include "control/cache_control.h"
#include "scoped_settings.h"
#include "state/backend_state.h"
#include "state/fingerprint.h"
#include "state/pattern_cache.h"

namespace corvane {
namespace {

struct Coo {
  std::vector<int32_t> rows;
  std::vector<int32_t> cols;
  int64_t n = 0;

  int64_t nnz() const { return static_cast<int64_t>(rows.size()); }
  // XLA hands even an empty buffer a real address; so do we.
  const int32_t* r() const { return rows.empty() ? &kNowhere : rows.data(); }
  const int32_t* c() const { return cols.empty() ? &kNowhere : cols.data(); }

  static constexpr int32_t kNowhere = 0;
};

PatternCache<CholPattern>& chol_pattern_cache() { return state_of<Chol>().patterns; }

uint64_t cached_chol_patterns() {
  auto lock = chol_pattern_cache().lock();
  return chol_pattern_cache().count_locked();
}

uint64_t chol_factorizations() { return state_of<Chol>().factorizations.load(); }

CholPatternPtr chol_lookup(const Coo& coo, std::string& error) {
  CholPatternPtr pattern;
  error = find_pattern<Chol>(coo.r(), coo.c(), coo.nnz(), coo.n, pattern).message();
  return pattern;
}

CholPatternPtr chol_lookup(const Coo& coo) {
  std::string error;
  CholPatternPtr pattern = chol_lookup(coo, error);
  EXPECT_TRUE(pattern) << error;
  return pattern;
}

// Every test here leaves the process-wide state as a fresh process has it.
class SolverState : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    set_num_cache_size(8);
    clear_cache();
  }
};

// ---------------------------------------------------------------------------
// Fingerprints

TEST(Fingerprint, KnownValues) {
  const int32_t zero_one[] = {0, 1};
  const double one_two[] = {1.0, 2.0};
  const int32_t nowhere = 0;
  const double nothing = 0.0;
  struct Case {
    const char* what;
    uint64_t got;
    uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"pattern n=2, (0,0) (1,1)", pattern_fingerprint(zero_one, zero_one, 2, 2),
       0xeaa2ecf475df2d0dull},
      {"pattern n=0, no entries", pattern_fingerprint(&nowhere, &nowhere, 0, 0),
       0xaf63bd4c8601b7dfull},
      {"values (1.0, 2.0)", values_fingerprint(one_two, 2), 0xe2c28807b4eb6fedull},
      {"no values", values_fingerprint(&nothing, 0), 0xcbf29ce484222325ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.expected);
  }
}

// With an odd count the last index goes in one byte at a time, lowest first,
// after the whole words; folding it as a zero-padded word would differ.
TEST(Fingerprint, OddCountFoldsLastIndexBytewise) {
  const int32_t rows[] = {0, 1, 2};
  const int32_t cols[] = {1, 2, 0x0a0b0c0d};
  uint64_t h = kFnvOffset;
  auto fold = [&h](uint64_t v) { h = (h ^ v) * kFnvPrime; };
  fold(3);                    // n
  fold(0x0000000100000000);   // rows 0, 1
  fold(0x02), fold(0x00), fold(0x00), fold(0x00);  // row 2
  fold(0x0000000200000001);   // cols 1, 2
  fold(0x0d), fold(0x0c), fold(0x0b), fold(0x0a);  // col 0x0a0b0c0d
  EXPECT_EQ(pattern_fingerprint(rows, cols, 3, 3), h);
}

// Equal numbers with different bits are different keys.
TEST(Fingerprint, ValuesHashBitsNotNumbers) {
  const double plus = 0.0;
  const double minus = -0.0;
  EXPECT_NE(values_fingerprint(&plus, 1), values_fingerprint(&minus, 1));
}

// ---------------------------------------------------------------------------
// Pattern cache, generic

struct Probe {
  PatternKey key;
  int serial = 0;
};

class ProbeCache {
 public:
  // Looks `coo` up under the forced fingerprint `h`; a miss builds a Probe
  // (or fails with "refused" when `fail` is set).
  PatternCache<Probe>::Ptr get(uint64_t h, const Coo& coo, std::string& error, bool fail = false) {
    PatternCache<Probe>::Ptr out;
    error = cache_
                .get_with_fingerprint(h, coo.r(), coo.c(), coo.nnz(), coo.n,
                                      [&](PatternCache<Probe>::Ptr& built) {
                                        return build(coo, fail, built);
                                      },
                                      out)
                .message();
    return out;
  }

  // The same through the real fingerprint (and the recent-pattern shortcut).
  PatternCache<Probe>::Ptr get(const Coo& coo, std::string& error) {
    PatternCache<Probe>::Ptr out;
    error = cache_
                .get(coo.r(), coo.c(), coo.nnz(), coo.n,
                     [&](PatternCache<Probe>::Ptr& built) { return build(coo, false, built); },
                     out)
                .message();
    return out;
  }

  void clear() {
    auto lock = cache_.lock();
    cache_.clear_locked();
  }

  int builds() const { return builds_; }
  uint64_t size() {
    auto lock = cache_.lock();
    return cache_.count_locked();
  }

 private:
  // Builds a Probe for `coo`, or fails with "refused" when `fail` is set.
  Status build(const Coo& coo, bool fail, PatternCache<Probe>::Ptr& built) {
    ++builds_;
    if (fail) return Status::InvalidArgument("refused");
    auto probe = std::make_shared<Probe>();
    probe->key.assign(coo.r(), coo.c(), coo.nnz(), coo.n);
    probe->serial = builds_;
    built = probe;
    return Status::Ok();
  }

  PatternCache<Probe> cache_;
  int builds_ = 0;
};

// Under one fingerprint, every key that differs in n, length, any row or any
// column is its own pattern, and each is found again by exact comparison.
TEST(PatternCache, CollidingFingerprintsKeepEveryPattern) {
  const std::vector<Coo> keys = {
      {{0, 1}, {0, 1}, 2},
      {{0, 1}, {0, 1}, 3},  // another n
      {{0}, {0}, 2},        // a prefix
      {{1, 1}, {0, 1}, 2},  // another row
      {{0, 1}, {1, 1}, 2},  // another column
      {{1, 0}, {1, 0}, 2},  // the same entries in another order
      {{}, {}, 2},
  };
  constexpr uint64_t kSame = 42;
  ProbeCache cache;
  std::vector<PatternCache<Probe>::Ptr> built;
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string error;
    built.push_back(cache.get(kSame, keys[i], error));
    ASSERT_TRUE(built.back()) << error;
    EXPECT_EQ(cache.builds(), static_cast<int>(i) + 1) << "key " << i << " was taken for another";
  }
  EXPECT_EQ(cache.size(), keys.size());

  for (size_t round = 0; round < 2; ++round) {
    for (size_t i = keys.size(); i-- > 0;) {
      std::string error;
      EXPECT_EQ(cache.get(kSame, keys[i], error), built[i]) << "key " << i;
    }
  }
  EXPECT_EQ(cache.builds(), static_cast<int>(keys.size()));
  EXPECT_EQ(cache.size(), keys.size());
}

TEST(PatternCache, FailedBuildAddsNothingAndFailsAgain) {
  ProbeCache cache;
  const Coo key{{0, 1}, {0, 1}, 2};
  for (int attempt = 1; attempt <= 2; ++attempt) {
    std::string error;
    EXPECT_FALSE(cache.get(7, key, error, /*fail=*/true));
    EXPECT_EQ(error, "refused");
    EXPECT_EQ(cache.builds(), attempt);
    EXPECT_EQ(cache.size(), 0u);
  }
  std::string error;
  ASSERT_TRUE(cache.get(7, key, error));
  EXPECT_EQ(cache.size(), 1u);
}

// The pattern found last is tried first: it must still be an exact match
// (another n or one changed index is a different pattern), and a cleared cache
// must not hand it out again.
TEST(PatternCache, RecentPatternIsReusedOnlyOnAnExactMatch) {
  ProbeCache cache;
  const Coo a{{0, 1}, {0, 1}, 2};
  const Coo a_wider{{0, 1}, {0, 1}, 3};
  const Coo a_moved{{0, 1}, {0, 0}, 2};
  std::string error;
  const auto first = cache.get(a, error);
  EXPECT_EQ(cache.get(a, error), first);
  EXPECT_EQ(cache.builds(), 1);
  EXPECT_NE(cache.get(a_wider, error), first);
  EXPECT_NE(cache.get(a_moved, error), first);
  EXPECT_EQ(cache.builds(), 3);
  EXPECT_EQ(cache.get(a, error), first);  // from its bucket, then recent again
  EXPECT_EQ(cache.get(a, error), first);
  EXPECT_EQ(cache.builds(), 3);

  cache.clear();
  EXPECT_NE(cache.get(a, error), first);
  EXPECT_EQ(cache.builds(), 4);
  EXPECT_EQ(cache.size(), 1u);
}

// ---------------------------------------------------------------------------
// CHOLMOD pattern cache and the thread's last hit

// Keys that look alike are distinct CHOLMOD patterns, empty ones included, and
// each is found again in the cache rather than built twice.
TEST_F(SolverState, CholPatternsAreKeyedExactly) {
  const std::vector<Coo> keys = {
      {{0, 1}, {0, 1}, 2},
      {{0, 1}, {0, 1}, 3},
      {{1, 0}, {1, 0}, 2},
      {{}, {}, 0},
      {{}, {}, 3},
  };
  EXPECT_NE(pattern_fingerprint(keys[0].r(), keys[0].c(), 2, 2),
            pattern_fingerprint(keys[1].r(), keys[1].c(), 2, 3));

  std::vector<CholPatternPtr> built;
  for (const Coo& key : keys) built.push_back(chol_lookup(key));
  EXPECT_EQ(cached_chol_patterns(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    for (size_t j = 0; j < i; ++j) EXPECT_NE(built[i], built[j]) << i << " vs " << j;
  }
  // Backwards, so consecutive lookups differ and each one goes to the cache.
  for (size_t i = keys.size(); i-- > 0;) {
    EXPECT_EQ(chol_lookup(keys[i]), built[i]) << "key " << i;
  }
  EXPECT_EQ(cached_chol_patterns(), keys.size());
}

TEST_F(SolverState, LastHitFollowsLookupsAndClearCache) {
  LastHit<Chol>& last = chol_workspace().scratch<double>().last_hit;
  const Coo key{{0, 1}, {0, 1}, 2};

  CholPatternPtr first = chol_lookup(key);
  ASSERT_TRUE(first);
  EXPECT_EQ(last.pattern, first);
  EXPECT_EQ(last.generation, cache_generation.load());

  // A failing lookup leaves the slot and the cache alone.
  std::string error;
  EXPECT_FALSE(chol_lookup({{0, 2}, {0, 1}, 2}, error));
  EXPECT_EQ(error, "corvane: COO index out of range for matrix dimension 2");
  EXPECT_EQ(last.pattern, first);
  EXPECT_EQ(last.generation, cache_generation.load());
  EXPECT_EQ(cached_chol_patterns(), 1u);

  // Emptying the cache without advancing the generation shows the slot is
  // answered from without consulting the cache.
  {
    auto lock = chol_pattern_cache().lock();
    chol_pattern_cache().clear_locked();
  }
  EXPECT_EQ(chol_lookup(key), first);
  EXPECT_EQ(cached_chol_patterns(), 0u);

  // clear_cache does advance it: the slot keeps the old pattern alive but is
  // not trusted, and the next lookup builds a new one.
  std::weak_ptr<const CholPattern> stale = first;
  first.reset();
  clear_cache();
  EXPECT_FALSE(stale.expired()) << "the last-hit slot should still hold it";
  CholPatternPtr rebuilt = chol_lookup(key);
  ASSERT_TRUE(rebuilt);
  EXPECT_TRUE(stale.expired()) << "replacing the slot should release the old pattern";
  EXPECT_EQ(last.pattern, rebuilt);
  EXPECT_EQ(last.generation, cache_generation.load());
  EXPECT_EQ(cached_chol_patterns(), 1u);
}

// Real and complex values of one pattern are two back-end descriptions: each
// keeps its own patterns, its own last hit on the thread and the same
// capacity, and clear_cache and the cache size reach both.
TEST_F(SolverState, RealAndComplexCholeskyKeepTheirOwnState) {
  const Coo key{{0, 0, 1}, {0, 1, 1}, 2};
  LastHit<Chol>& real_last = chol_workspace().scratch<double>().last_hit;
  LastHit<CholComplex>& complex_last = chol_workspace().scratch<Complex>().last_hit;
  auto complex_lookup = [&] {
    PatternPtr<CholComplex> pattern;
    EXPECT_TRUE(find_pattern<CholComplex>(key.r(), key.c(), key.nnz(), key.n, pattern).ok());
    return pattern;
  };

  CholPatternPtr real = chol_lookup(key);
  PatternPtr<CholComplex> hermitian = complex_lookup();
  ASSERT_TRUE(real && hermitian);
  // Alternating lookups each answer from their own slot.
  EXPECT_EQ(chol_lookup(key), real);
  EXPECT_EQ(complex_lookup(), hermitian);
  EXPECT_EQ(real_last.pattern, real);
  EXPECT_EQ(complex_last.pattern, hermitian);

  // [[4, 1 + 2i], [1 - 2i, 3]]: det 12 - 5 = 7, its factor complex.
  const Complex values[] = {{4.0, 0.0}, {1.0, 2.0}, {3.0, 0.0}};
  const uint64_t real_made = chol_factorizations();
  const uint64_t complex_made = state_of<CholComplex>().factorizations.load();
  NumericPtr<CholComplex> numeric;
  ASSERT_TRUE(find_numeric<CholComplex>(hermitian, values, 3, numeric).ok());
  EXPECT_EQ(numeric->factor->xtype, CHOLMOD_COMPLEX);
  EXPECT_NEAR(numeric->logdet, std::log(7.0), 1e-14);
  EXPECT_NEAR(chol_logdet(*numeric->factor), std::log(7.0), 1e-14);
  EXPECT_EQ(state_of<CholComplex>().factorizations.load(), complex_made + 1);
  EXPECT_EQ(chol_factorizations(), real_made);

  set_num_cache_size(3);
  EXPECT_EQ(state_of<Chol>().cache_capacity.load(), 3u);
  EXPECT_EQ(state_of<CholComplex>().cache_capacity.load(), 3u);
  clear_cache();
  auto lock = state_of<CholComplex>().patterns.lock();
  EXPECT_EQ(state_of<CholComplex>().patterns.count_locked(), 0u);
}

// ---------------------------------------------------------------------------
// Numeric factor cache of a CHOLMOD pattern

// The upper triangle of [[d,1,0],[1,d,1],[0,1,d]] plus one lower entry (1,0)
// that CHOLMOD ignores but that is part of the value key.
const Coo kTridiagonal{{0, 0, 1, 1, 2, 1}, {0, 1, 1, 2, 2, 0}, 3};

std::vector<double> tridiagonal_values(double d, double lower = 0.0) {
  return {d, 1.0, d, 1.0, d, lower};
}

// Positive definite for d > sqrt(2).
double tridiagonal_logdet(double d) { return std::log(d * d * d - 2.0 * d); }

CholNumericPtr numeric_for(const CholPatternPtr& pattern, const std::vector<double>& values,
                           std::string& error) {
  CholNumericPtr numeric;
  error = find_numeric<Chol>(pattern, values.data(), static_cast<int64_t>(values.size()), numeric)
              .message();
  return numeric;
}

// Values for d, padded with zeros for patterns that repeat an entry.
CholNumericPtr numeric_for(const CholPatternPtr& pattern, double d) {
  std::vector<double> values = tridiagonal_values(d);
  values.resize(pattern->key.coo_rows.size(), 0.0);
  std::string error;
  CholNumericPtr numeric = numeric_for(pattern, values, error);
  EXPECT_TRUE(numeric) << "d = " << d << ": " << error;
  if (numeric) {
    EXPECT_NEAR(numeric->logdet, tridiagonal_logdet(d), 1e-12) << "d = " << d;
  }
  return numeric;
}

// Copies of the cache's bookkeeping, taken under its mutex.
struct CacheView {
  std::vector<std::vector<double>> values;
  std::vector<CholNumericPtr> numerics;
  std::vector<uint64_t> hashes;
  uint64_t next_victim = 0;
  size_t size() const { return values.size(); }
};

CacheView view(const CholPattern& pattern) {
  NumericCache<CholNumeric>& cache = pattern.numeric_cache;
  std::lock_guard<std::mutex> lock(cache.mutex);
  CacheView v;
  for (const auto& entry : cache.entries) {
    v.values.push_back(entry.values);
    v.numerics.push_back(entry.numeric);
    v.hashes.push_back(entry.values_hash);
  }
  v.next_victim = cache.next_victim;
  return v;
}

// A repeat of the exact values is a hit; values that differ in bits only (a
// lower-triangle entry CHOLMOD never reads, 0.0 against -0.0) are new keys.
TEST_F(SolverState, NumericCacheKeysOnExactValues) {
  CholPatternPtr pattern = chol_lookup(kTridiagonal);
  ASSERT_TRUE(pattern);
  const uint64_t count = chol_factorizations();

  CholNumericPtr first = numeric_for(pattern, 3.0);
  EXPECT_EQ(chol_factorizations(), count + 1);
  EXPECT_EQ(numeric_for(pattern, 3.0), first);
  EXPECT_EQ(chol_factorizations(), count + 1);

  struct Case {
    const char* what;
    double lower;
  };
  const std::vector<Case> cases = {{"another lower-triangle value", 5.0}, {"-0.0 for 0.0", -0.0}};
  uint64_t expected_count = count + 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    CholNumericPtr other = numeric_for(pattern, tridiagonal_values(3.0, c.lower), error);
    ASSERT_TRUE(other) << error;
    EXPECT_NE(other, first);
    EXPECT_EQ(chol_factorizations(), ++expected_count);
    EXPECT_NEAR(other->logdet, first->logdet, 1e-12);
  }
  EXPECT_EQ(view(*pattern).size(), 3u);
}

// Once full, new factors go to slots 0, 1, ... in turn, whatever was hit.
TEST_F(SolverState, FullNumericCacheReplacesInSlotOrder) {
  CholPatternPtr pattern = chol_lookup(kTridiagonal);
  ASSERT_TRUE(pattern);
  for (int k = 0; k < 8; ++k) {
    numeric_for(pattern, 2.0 + k);
    EXPECT_EQ(view(*pattern).size(), static_cast<size_t>(k) + 1);
    EXPECT_EQ(view(*pattern).next_victim, 0u);
  }
  // Hits on the later slots do not protect them or move the cycle.
  for (int k = 0; k < 3; ++k) numeric_for(pattern, 8.0);
  const uint64_t count = chol_factorizations();

  // The ninth value set goes to slot 0, the tenth to slot 1, and so on round
  // the cycle; the first value set, pushed out, is a miss again.
  const std::vector<double> newcomers = {20, 21, 2, 23, 24, 25, 26, 27, 28, 29};
  for (size_t i = 0; i < newcomers.size(); ++i) {
    SCOPED_TRACE("newcomer " + std::to_string(i));
    CacheView before = view(*pattern);
    CholNumericPtr numeric = numeric_for(pattern, newcomers[i]);
    EXPECT_EQ(chol_factorizations(), count + i + 1);
    CacheView after = view(*pattern);
    const size_t slot = i % 8;
    ASSERT_EQ(after.size(), 8u);
    EXPECT_EQ(after.values[slot], tridiagonal_values(newcomers[i]));
    EXPECT_EQ(after.numerics[slot], numeric);
    EXPECT_EQ(after.next_victim, (slot + 1) % 8);
    for (size_t s = 0; s < 8; ++s) {
      if (s != slot) {
        EXPECT_EQ(after.values[s], before.values[s]) << "slot " << s;
      }
    }
  }
}

// With room for one factor, alternating value sets factorizes every time; the
// evicted factor's storage is refactorized in place unless someone else holds
// the old numeric, whose factor must then stay intact. Both factor kinds.
TEST_F(SolverState, CapacityOneRecyclesOnlyUnheldFactors) {
  struct Case {
    int32_t mode;
    bool supernodal;
  };
  for (const Case& c : {Case{0, false}, Case{2, true}}) {
    SCOPED_TRACE("supernodal mode " + std::to_string(c.mode));
    SupernodalMode setting(c.mode);
    clear_cache();
    set_num_cache_size(1);
    CholPatternPtr pattern = chol_lookup(kTridiagonal);
    ASSERT_TRUE(pattern);
    const uint64_t count = chol_factorizations();

    CholNumericPtr numeric = numeric_for(pattern, 3.0);
    ASSERT_TRUE(numeric);
    ASSERT_EQ(static_cast<bool>(numeric->factor->is_super), c.supernodal);
    const cholmod_factor* storage = numeric->factor.get();
    numeric.reset();

    // Nobody else holds the old numeric: its storage is reused.
    for (double d : {4.0, 3.0, 5.0}) {
      SCOPED_TRACE("d = " + std::to_string(d));
      numeric = numeric_for(pattern, d);
      ASSERT_TRUE(numeric);
      EXPECT_EQ(numeric->factor.get(), storage);
      EXPECT_NEAR(chol_logdet(*numeric->factor), tridiagonal_logdet(d), 1e-12);
      EXPECT_EQ(view(*pattern).size(), 1u);
      numeric.reset();
    }
    EXPECT_EQ(chol_factorizations(), count + 4);

    // Held, as a factor token would hold it: new storage, the entry still
    // overwritten, the held factor untouched.
    CholNumericPtr held = numeric_for(pattern, 5.0);
    ASSERT_TRUE(held);
    for (double d : {6.0, 5.0}) {
      SCOPED_TRACE("d = " + std::to_string(d));
      CholNumericPtr fresh = numeric_for(pattern, d);
      ASSERT_TRUE(fresh);
      EXPECT_NE(fresh, held);
      EXPECT_NE(fresh->factor.get(), held->factor.get());
      CacheView v = view(*pattern);
      ASSERT_EQ(v.size(), 1u);
      EXPECT_EQ(v.numerics[0], fresh);
      EXPECT_EQ(v.values[0], tridiagonal_values(d));
    }
    EXPECT_EQ(chol_factorizations(), count + 6);
    ASSERT_TRUE(held->factor);
    EXPECT_EQ(held->factor.get(), storage);
    EXPECT_NEAR(held->logdet, tridiagonal_logdet(5.0), 1e-12);
    EXPECT_NEAR(chol_logdet(*held->factor), tridiagonal_logdet(5.0), 1e-12);
  }
}

// A holder on another thread reads its factor and lets go; nothing else links
// the two threads (as with two unrelated XLA threads), so the recycling thread
// must itself order the holder's last reads before refactorizing into the
// storage. The relaxed flag only sequences the steps without adding that order.
TEST_F(SolverState, RecyclingIsOrderedAfterAnotherThreadsLastUse) {
  set_num_cache_size(1);
  CholPatternPtr pattern = chol_lookup(kTridiagonal);
  ASSERT_TRUE(pattern);
  std::atomic<bool> released{false};
  const cholmod_factor* storage = nullptr;
  double seen = 0.0;
  std::thread holder([&] {
    CholNumericPtr numeric = numeric_for(pattern, 3.0);
    if (numeric) {
      storage = numeric->factor.get();
      seen = chol_logdet(*numeric->factor);
    }
    numeric.reset();
    released.store(true, std::memory_order_relaxed);
    while (released.load(std::memory_order_relaxed)) std::this_thread::yield();
  });
  while (!released.load(std::memory_order_relaxed)) std::this_thread::yield();
  CholNumericPtr next = numeric_for(pattern, 4.0);
  released.store(false, std::memory_order_relaxed);
  holder.join();
  EXPECT_NEAR(seen, tridiagonal_logdet(3.0), 1e-12);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->factor.get(), storage);
}

// Lowering the capacity trims every cached pattern at once, keeps the first
// entries and leaves next_victim in range; raising it lets caches grow again.
TEST_F(SolverState, SetNumCacheSizeTrimsEveryCachedPattern) {
  struct Case {
    int fills;             // distinct value sets before the change
    uint64_t capacity;     // requested
    size_t size;           // entries afterwards
    uint64_t next_victim;  // afterwards
  };
  const std::vector<Case> cases = {
      {13, 2, 2, 0},  // next_victim 5 is out of range
      {9, 2, 2, 1},   // next_victim 1 stays
      {13, 0, 1, 0},  // 0 is taken as 1
      {8, 20, 8, 0},  // nothing erased
  };
  Coo other = kTridiagonal;  // the same matrix under another key
  other.rows.push_back(0);
  other.cols.push_back(0);

  for (const Case& c : cases) {
    SCOPED_TRACE("fills " + std::to_string(c.fills) + ", capacity " + std::to_string(c.capacity));
    set_num_cache_size(8);
    clear_cache();
    std::vector<CholPatternPtr> patterns = {chol_lookup(kTridiagonal), chol_lookup(other)};
    for (int k = 0; k < c.fills; ++k) {
      for (const CholPatternPtr& pattern : patterns) ASSERT_TRUE(numeric_for(pattern, 2.0 + k));
    }
    std::vector<CacheView> before;
    for (const CholPatternPtr& pattern : patterns) before.push_back(view(*pattern));

    set_num_cache_size(c.capacity);
    EXPECT_EQ(state_of<Chol>().cache_capacity.load(), std::max<uint64_t>(c.capacity, 1));
    for (size_t p = 0; p < patterns.size(); ++p) {
      SCOPED_TRACE("pattern " + std::to_string(p));
      CacheView after = view(*patterns[p]);
      ASSERT_EQ(after.size(), c.size);
      EXPECT_EQ(after.next_victim, c.next_victim);
      for (size_t s = 0; s < c.size; ++s) EXPECT_EQ(after.numerics[s], before[p].numerics[s]);

      // The next miss appends while there is room, else takes next_victim.
      CholNumericPtr numeric = numeric_for(patterns[p], 100.0);
      CacheView next = view(*patterns[p]);
      if (c.size < state_of<Chol>().cache_capacity.load()) {
        ASSERT_EQ(next.size(), c.size + 1);
        EXPECT_EQ(next.numerics.back(), numeric);
      } else {
        ASSERT_EQ(next.size(), c.size);
        EXPECT_EQ(next.numerics[c.next_victim], numeric);
      }
    }
  }
}

// A matrix that is not positive definite adds nothing and counts nothing; on a
// full cache whose victim could be recycled, the victim's entry is left empty.
TEST_F(SolverState, FailedFactorizationLeavesCacheAndCounter) {
  // The failing column is CHOLMOD's, in its fill-reducing order.
  const std::string message = "corvane: matrix is not positive definite (failure at column ";
  CholPatternPtr pattern = chol_lookup(kTridiagonal);
  ASSERT_TRUE(pattern);
  for (double d : {3.0, 4.0, 5.0}) numeric_for(pattern, d);

  {
    SCOPED_TRACE("room left");
    const CacheView before = view(*pattern);
    const uint64_t count = chol_factorizations();
    std::string error;
    EXPECT_FALSE(numeric_for(pattern, tridiagonal_values(0.5), error));
    EXPECT_EQ(error.rfind(message, 0), 0u) << error;
    const CacheView after = view(*pattern);
    EXPECT_EQ(after.values, before.values);
    EXPECT_EQ(after.numerics, before.numerics);
    EXPECT_EQ(after.next_victim, before.next_victim);
    EXPECT_EQ(chol_factorizations(), count);
  }
  {
    SCOPED_TRACE("full, victim unheld");
    set_num_cache_size(1);
    ASSERT_EQ(view(*pattern).size(), 1u);
    const uint64_t count = chol_factorizations();
    std::string error;
    EXPECT_FALSE(numeric_for(pattern, tridiagonal_values(0.5), error));
    EXPECT_EQ(error.rfind(message, 0), 0u) << error;
    CacheView after = view(*pattern);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_FALSE(after.numerics[0]);
    EXPECT_EQ(after.hashes[0], 0u);
    EXPECT_TRUE(after.values[0].empty());
    EXPECT_EQ(after.next_victim, 0u);
    EXPECT_EQ(chol_factorizations(), count);

    // The emptied entry is never a hit; the cycle fills it again.
    CholNumericPtr again = numeric_for(pattern, 3.0);
    EXPECT_EQ(chol_factorizations(), count + 1);
    after = view(*pattern);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after.numerics[0], again);
  }
}

// ---------------------------------------------------------------------------
// Thread exit

// After clear_cache the thread's last-hit slot is the pattern's only holder,
// so the thread's exit must destroy the pattern and its cached factor.
TEST_F(SolverState, ExitingThreadDestroysPatternItAloneHolds) {
  std::mutex mutex;
  std::condition_variable changed;
  bool looked_up = false;
  bool may_exit = false;
  std::weak_ptr<const CholPattern> pattern_ref;
  std::weak_ptr<CholNumeric> numeric_ref;
  std::string error;

  std::thread worker([&] {
    const Coo key{{0, 1, 2, 3}, {0, 1, 2, 3}, 4};
    const std::vector<double> values = {1.0, 2.0, 3.0, 4.0};
    {
      CholPatternPtr pattern = chol_lookup(key, error);
      CholNumericPtr numeric;
      if (pattern) error = find_numeric<Chol>(pattern, values.data(), 4, numeric).message();
      pattern_ref = pattern;
      numeric_ref = numeric;
    }
    std::unique_lock<std::mutex> lock(mutex);
    looked_up = true;
    changed.notify_all();
    changed.wait(lock, [&] { return may_exit; });
  });

  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return looked_up; });
  }
  EXPECT_FALSE(pattern_ref.expired()) << error;
  EXPECT_FALSE(numeric_ref.expired()) << error;
  clear_cache();
  EXPECT_FALSE(pattern_ref.expired()) << "the worker's last-hit slot should hold it";
  {
    std::lock_guard<std::mutex> lock(mutex);
    may_exit = true;
  }
  changed.notify_all();
  worker.join();
  EXPECT_TRUE(pattern_ref.expired());
  EXPECT_TRUE(numeric_ref.expired());
}

}  // namespace
}  // namespace corvane
