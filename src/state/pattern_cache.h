#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/status.h"
#include "state/fingerprint.h"

namespace corvane {

// The key every pattern object starts with: the dimension and copies of the
// COO index arrays, compared exactly on every cache hit.
struct PatternKey {
  int64_t n = 0;
  std::vector<int32_t> coo_rows;
  std::vector<int32_t> coo_cols;

  void assign(const int32_t* rows, const int32_t* cols, int64_t nnz, int64_t dim) {
    n = dim;
    coo_rows.assign(rows, rows + nnz);
    coo_cols.assign(cols, cols + nnz);
  }

  bool matches(const int32_t* rows, const int32_t* cols, int64_t nnz, int64_t dim) const {
    const size_t bytes = static_cast<size_t>(nnz) * sizeof(int32_t);
    return n == dim && static_cast<int64_t>(coo_rows.size()) == nnz &&
           (nnz == 0 || (std::memcmp(coo_rows.data(), rows, bytes) == 0 &&
                         std::memcmp(coo_cols.data(), cols, bytes) == 0));
  }
};

// Advanced by clear_cache under the CHOLMOD cache's mutex; a thread's last-hit
// slot is trusted only while it carries the current value.
inline std::atomic<uint64_t> cache_generation{1};

// One back end's symbolic analyses, keyed by pattern_fingerprint and confirmed
// by exact comparison. Never evicts; emptied only by clear_cache. A miss builds
// under the mutex, so one back end's builds are serialised.
template <typename Pattern>
class PatternCache {
 public:
  using Ptr = std::shared_ptr<const Pattern>;

  // Sets `out` to the cached pattern for (rows, cols, nnz, n), or to the one
  // `build(out)` makes (then cached); a failing build's status is returned
  // and nothing is cached. The pattern this cache found or built last is
  // tried first, by exact comparison alone: a caller repeating its pattern
  // skips the fingerprint, which costs several times the comparison.
  template <typename Build>
  Status get(const int32_t* rows, const int32_t* cols, int64_t nnz, int64_t n, Build&& build,
             Ptr& out) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (recent_ && recent_->key.matches(rows, cols, nnz, n)) {
        out = recent_;
        return Status::Ok();
      }
    }
    return get_with_fingerprint(pattern_fingerprint(rows, cols, nnz, n), rows, cols, nnz, n,
                                build, out);
  }

  // The same with the fingerprint given (lets tests force collisions).
  template <typename Build>
  Status get_with_fingerprint(uint64_t h, const int32_t* rows, const int32_t* cols, int64_t nnz,
                              int64_t n, Build&& build, Ptr& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = buckets_.find(h);
    if (it != buckets_.end()) {
      for (const Ptr& pattern : it->second) {
        if (pattern->key.matches(rows, cols, nnz, n)) {
          recent_ = pattern;
          out = pattern;
          return Status::Ok();
        }
      }
    }
    Ptr built;
    Status status = build(built);
    if (!status.ok()) return status;
    buckets_[h].push_back(built);
    recent_ = built;
    out = std::move(built);
    return status;
  }

  // Structural access for cache control; the caller holds lock().
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }

  void clear_locked() {
    recent_.reset();
    for (auto& bucket : buckets_) bucket.second.clear();
    buckets_.clear();  // keeps the bucket array
  }

  uint64_t count_locked() const {
    uint64_t total = 0;
    for (const auto& bucket : buckets_) total += bucket.second.size();
    return total;
  }

  template <typename Fn>
  void for_each_locked(Fn&& fn) const {
    for (const auto& bucket : buckets_) {
      for (const Ptr& pattern : bucket.second) fn(*pattern);
    }
  }

 private:
  std::mutex mutex_;
  std::unordered_map<uint64_t, std::vector<Ptr>> buckets_;
  Ptr recent_;  // one of the cached patterns, or empty
};

}  // namespace corvane
