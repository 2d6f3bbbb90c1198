#pragma once

// Process-wide settings a test changes for its own cases and puts back for
// the tests after.

#include <cstdint>

#include "state/settings.h"

namespace corvane {

class SupernodalMode {
 public:
  explicit SupernodalMode(int32_t mode) : saved_(supernodal_mode.exchange(mode)) {}
  ~SupernodalMode() { supernodal_mode.store(saved_); }
  SupernodalMode(const SupernodalMode&) = delete;
  SupernodalMode& operator=(const SupernodalMode&) = delete;

 private:
  int32_t saved_;
};

}  // namespace corvane
