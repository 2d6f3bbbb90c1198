#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/status.h"
#include "state/fingerprint.h"

namespace corvane {

// One cached factor, the exact values it was made from and the back end's
// factor setting it was made under (B::factor_setting()).
template <typename Numeric>
struct NumericEntry {
  uint64_t values_hash = 0;  // 0 in an emptied entry
  std::vector<double> values;
  double setting = 0.0;
  std::shared_ptr<Numeric> numeric;  // empty in an emptied entry
};

// A pattern's small cyclic cache of numeric factors, keyed by the exact value
// array. Lives inside the pattern; its mutex is never held while factorizing.
template <typename Numeric>
struct NumericCache {
  std::mutex mutex;
  std::vector<NumericEntry<Numeric>> entries;
  uint64_t next_victim = 0;
  uint64_t recent = 0;  // index of the entry found or stored last

  // Whether `entry` was made from exactly these values under this setting
  // (the caller holds mutex).
  static bool entry_holds(const NumericEntry<Numeric>& entry, const double* values, int64_t nnz,
                          double setting) {
    return entry.numeric && entry.setting == setting &&
           static_cast<int64_t>(entry.values.size()) == nnz &&
           (nnz == 0 ||
            std::memcmp(entry.values.data(), values, static_cast<size_t>(nnz) * sizeof(double)) == 0);
  }

  // Drops entries beyond `capacity` and keeps next_victim in range.
  void trim(uint64_t capacity) {
    std::vector<NumericEntry<Numeric>> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (entries.size() > capacity) {
        dropped.assign(std::make_move_iterator(entries.begin() + capacity),
                       std::make_move_iterator(entries.end()));
        entries.resize(capacity);
      }
      if (next_victim >= entries.size()) next_victim = 0;
    }
    // `dropped` frees its factors here, outside the lock.
  }
};

// The part of a numeric holder that the cache may recycle: the library's
// factor, and where it goes when the cache takes this holder over. Set by the
// numeric cache when it recycles the holder, `hand_over_to` makes the
// destructor move `factor` there instead of freeing it.
template <typename FactorPtr>
struct RecyclableFactor {
  FactorPtr factor;
  std::atomic<FactorPtr*> hand_over_to{nullptr};

  RecyclableFactor() = default;
  RecyclableFactor(const RecyclableFactor&) = delete;
  RecyclableFactor& operator=(const RecyclableFactor&) = delete;
  ~RecyclableFactor() {
    if (FactorPtr* to = hand_over_to.load()) *to = std::move(factor);
  }
};

// Sets `out` to the cached numeric for `values` made under `setting`, or to
// the one factorize(storage, out) makes (under that setting), counting it in
// `counter` and storing it in the cycle; a failing factorization's status is
// returned and nothing is cached. From the back end B it takes
//   Numeric            the numeric holder type
//   Storage            what a taken-over factor hands to the factorization
//                      (a default-constructed Storage means "none")
//   kRecycles          whether an evicted, unshared factor's storage is reused;
//                      Numeric then derives from RecyclableFactor<Storage>
// `capacity` is read afresh at each use, since a setter may change it.
template <typename B, typename Factorize>
Status lookup_or_factorize(NumericCache<typename B::Numeric>& cache, const double* values,
                           int64_t nnz, double setting,
                           const std::atomic<uint64_t>& capacity_setting,
                           std::atomic<uint64_t>& counter, Factorize&& factorize,
                           std::shared_ptr<typename B::Numeric>& out) {
  using NumericPtr = std::shared_ptr<typename B::Numeric>;
  auto holds = [&](const NumericEntry<typename B::Numeric>& entry) {
    return cache.entry_holds(entry, values, nnz, setting);
  };
  auto capacity = [&] { return std::max<uint64_t>(capacity_setting.load(), 1); };

  // Repeated values usually repeat the last ones: that entry is tried by
  // exact comparison before the fingerprint, which costs several times more.
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.recent < cache.entries.size() && holds(cache.entries[cache.recent])) {
      out = cache.entries[cache.recent].numeric;
      return Status::Ok();
    }
  }
  const uint64_t h = values_fingerprint(values, nnz);

  typename B::Storage storage{};
  NumericPtr emptied;  // released after the lock
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    for (size_t e = 0; e < cache.entries.size(); ++e) {
      if (cache.entries[e].values_hash == h && holds(cache.entries[e])) {
        cache.recent = e;
        out = cache.entries[e].numeric;
        return Status::Ok();
      }
    }
    if constexpr (B::kRecycles) {
      const uint64_t m = cache.entries.size();
      if (m > 0 && m >= capacity()) {
        auto& victim = cache.entries[cache.next_victim % m];
        // With the cache as its only holder nobody can take a new reference,
        // so dropping ours below destroys it on this thread. The storage is
        // handed over by that destruction, which the reference count orders
        // after every other thread's last use of the factor.
        // A factor made under another setting is not reused: a refactorization
        // keeps its pivot order.
        if (victim.numeric && victim.numeric.use_count() == 1 && victim.setting == setting) {
          victim.numeric->hand_over_to.store(&storage);
          emptied = std::move(victim.numeric);
          victim.values_hash = 0;
          victim.values.clear();
        }
      }
    }
  }
  emptied.reset();  // fills `storage` when a victim was taken

  NumericPtr numeric;
  Status status = factorize(std::move(storage), numeric);
  if (!status.ok()) return status;
  counter.fetch_add(1);

  NumericPtr replaced;  // released after the lock
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    const uint64_t m = cache.entries.size();
    if (m < capacity()) {
      cache.entries.push_back({h, std::vector<double>(values, values + nnz), setting, numeric});
      cache.recent = m;
    } else {
      if (cache.next_victim >= m) cache.next_victim = 0;
      cache.recent = cache.next_victim;
      auto& slot = cache.entries[cache.next_victim];
      replaced = std::move(slot.numeric);
      slot.values_hash = h;
      slot.values.assign(values, values + nnz);
      slot.setting = setting;
      slot.numeric = numeric;
      cache.next_victim = (cache.next_victim + 1) % m;
    }
  }
  out = std::move(numeric);
  return status;
}

}  // namespace corvane
