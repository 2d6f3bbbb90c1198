#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>

#include "base/backend.h"
#include "base/status.h"
#include "state/settings.h"

namespace corvane {

// The owner of a kept factor: the process that made it and the device (the
// XLA device ordinal of the call) it was made on. A factor lives in one
// process's memory and belongs to one device's share of a sharded
// computation; a token used anywhere else must fail rather than name another
// factor.
//
// In a process that is one of several, ids carry their process: bit 62 marks
// a tagged id, bits 32-61 hold the store's tag (drawn at random, never 0) and
// bits 0-31 a counter (never 0), so that ids of different processes differ
// (but for odds of 2^-30 per pair of processes) and an id of another corvane
// process is told from one never issued. A lone process has nothing to tell
// apart and hands out the plain counter 1, 2, ...; a tagged id there is
// another process's too.
inline constexpr uint64_t kIssuedIdBit = uint64_t{1} << 62;
inline constexpr uint64_t kIdTagMask = (uint64_t{1} << 30) - 1;
inline constexpr uint64_t kIdCounterMask = (uint64_t{1} << 32) - 1;

inline uint64_t random_id_tag() {
  std::random_device source;
  uint64_t tag = 0;
  while (tag == 0) tag = ((uint64_t{source()} << 32) ^ source()) & kIdTagMask;
  return tag;
}

// A random tag when CORVANE_PROCESSES (which corvane's Python layer sets to
// jax.process_count() before its first call runs) says this process is one
// of several, else 0 (plain ids).
inline uint64_t process_id_tag() {
  const char* processes = std::getenv("CORVANE_PROCESSES");
  return processes != nullptr && std::strtol(processes, nullptr, 10) > 1 ? random_id_tag() : 0;
}

// One back end's bounded map from token id to kept factor and its device.
// Ids only grow (clear_cache does not reset them); tagged ones are not reused
// before their counter wraps (2^32 - 1 tokens later). Only the newest
// token_cache_size tokens stay live.
template <typename Held>
class TokenStore {
 public:
  // Plain ids count from `first_id`: a back end's stores for real and complex
  // factors count apart, so that neither answers for the other's ids.
  explicit TokenStore(Backend backend, uint64_t first_id = 1)
      : backend_(backend), counter_(first_id) {}

  // Keeps `held`, made on `device`, under a new id, evicting the oldest
  // tokens beyond the bound.
  uint64_t insert(Held held, int32_t device) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Decided at the first id, not when the store is made: the store may be
    // made (by a counter query) before the Python layer has said how many
    // processes there are.
    if (!tag_known_) {
      tag_ = process_id_tag() & kIdTagMask;
      tag_known_ = true;
      // Tagged ids tell stores apart by their tags; counters start at 1.
      if (tag_ != 0) counter_ = 1;
    }
    uint64_t id = counter_++;
    if (tag_ != 0) {
      id = kIssuedIdBit | (tag_ << 32) | (id & kIdCounterMask);
      if (counter_ > kIdCounterMask) counter_ = 1;
    }
    tokens_.erase(id);  // only after a wrap, and long stale by then
    tokens_.emplace(id, Entry{std::move(held), device});
    const uint64_t bound = std::max<uint64_t>(token_cache_size.load(), 1);
    while (tokens_.size() > bound) tokens_.erase(oldest());
    return id;
  }

  // Sets `out` to the factor behind `id` (word 0 of a token, read as
  // unsigned) for a call on `device`; a copy, so eviction while the caller
  // works with it changes nothing for the caller. An empty or stale id, or
  // one of another process or device, is the caller's error.
  Status lookup(uint64_t id, int32_t device, std::shared_ptr<const Held>& out) {
    if (id == 0) return Status::InvalidArgument(message(backend_, "invalid factor token (empty)"));
    std::lock_guard<std::mutex> lock(mutex_);
    if (issued_elsewhere(id)) {
      return Status::InvalidArgument(message(
          backend_,
          "factor token of another process -- a kept factor lives in the process that made it; "
          "make it in each process (inside the sharded computation that solves with it)"));
    }
    auto it = tokens_.find(id);
    if (it == tokens_.end()) {
      return Status::InvalidArgument(message(
          backend_,
          "stale factor token -- more than set_token_cache_size() newer tokens were created "
          "since this one (or clear_cache ran); refactor, or raise the token cache size"));
    }
    if (it->second.device != device) {
      return Status::InvalidArgument(message(
          backend_, "factor token made on device " + std::to_string(it->second.device) +
                        ", used on device " + std::to_string(device) +
                        " -- a kept factor lives on the device that made it; make it inside the "
                        "sharded computation that solves with it, so each shard keeps its own"));
    }
    out = std::make_shared<const Held>(it->second.held);
    return Status::Ok();
  }

  // Drops every token; ids keep counting. Taken after the same back end's
  // pattern-cache mutex, never before it.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    tokens_.clear();
  }

 private:
  struct Entry {
    Held held;
    int32_t device;
  };

  // Shaped as a tagged id, with another tag than this store's. Under mutex_.
  bool issued_elsewhere(uint64_t id) const {
    const uint64_t tag = (id >> 32) & kIdTagMask;
    return (id >> 62) == 1 && tag != 0 && (id & kIdCounterMask) != 0 && tag != tag_;
  }

  // The id issued longest ago: the smallest counter after the current one
  // when a tagged counter has wrapped, else the smallest.
  typename std::map<uint64_t, Entry>::iterator oldest() {
    if (tag_ == 0) return tokens_.begin();
    auto after = tokens_.lower_bound(kIssuedIdBit | (tag_ << 32) | counter_);
    return after != tokens_.end() ? after : tokens_.begin();
  }

  const Backend backend_;
  bool tag_known_ = false;  // tag_ and tag_known_: set at the first insert
  uint64_t tag_ = 0;
  std::mutex mutex_;
  std::map<uint64_t, Entry> tokens_;
  uint64_t counter_;
};

}  // namespace corvane
