#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/backend.h"
#include "base/status.h"
#include "state/settings.h"

namespace corvane {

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

  // Sets `out` to the factor behind `id` (word 0 of a token, read as
  // unsigned); a copy, so eviction while the caller works with it changes
  // nothing for the caller. An empty or stale id is the caller's error.
  Status lookup(uint64_t id, std::shared_ptr<const Held>& out) {
    if (id == 0) return Status::InvalidArgument(message(backend_, "invalid factor token (empty)"));
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = tokens_.find(id);
    if (it == tokens_.end()) {
      return Status::InvalidArgument(message(
          backend_,
          "stale factor token -- more than set_token_cache_size() newer tokens were created "
          "since this one (or clear_cache ran); refactor, or raise the token cache size"));
    }
    out = std::make_shared<const Held>(it->second);
    return Status::Ok();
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
