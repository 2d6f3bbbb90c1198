#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "state/backend.h"
#include "state/settings.h"

namespace corvane {

// A kept factor: the pattern keeps alive everything the numeric factor
// depends on, even after clear_cache has dropped it from the pattern cache.
template <typename Pattern, typename Numeric>
struct HeldFactor {
  std::shared_ptr<const Pattern> pattern;
  std::shared_ptr<Numeric> numeric;
};

// One back end's bounded map from token id to kept factor. Ids start at 1,
// only grow (clear_cache does not reset them) and are never reused; only the
// newest token_cache_size tokens stay live.
template <typename Held>
class TokenStore {
 public:
  explicit TokenStore(Backend backend) : backend_(backend) {}

  // Keeps `held` under a new id, evicting the oldest tokens beyond the bound.
  uint64_t insert(Held held) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t id = next_id_++;
    tokens_.emplace(id, std::move(held));
    const uint64_t bound = std::max<uint64_t>(token_cache_size.load(), 1);
    while (tokens_.size() > bound) tokens_.erase(tokens_.begin());
    return id;
  }

  // The factor behind `id` (word 0 of a token, read as unsigned); a copy, so
  // eviction while the caller works with it changes nothing for the caller.
  std::shared_ptr<const Held> lookup(uint64_t id, std::string& error) {
    if (id == 0) {
      error = message(backend_, "invalid factor token (empty)");
      return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = tokens_.find(id);
    if (it == tokens_.end()) {
      error = message(backend_,
                      "stale factor token -- more than set_token_cache_size() newer tokens were "
                      "created since this one (or clear_cache ran); refactor, or raise the token "
                      "cache size");
      return nullptr;
    }
    return std::make_shared<const Held>(it->second);
  }

  // Drops every token; ids keep counting. Taken after the same back end's
  // pattern-cache mutex, never before it.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    tokens_.clear();
  }

 private:
  const Backend backend_;
  std::mutex mutex_;
  std::map<uint64_t, Held> tokens_;
  uint64_t next_id_ = 1;
};

}  // namespace corvane
