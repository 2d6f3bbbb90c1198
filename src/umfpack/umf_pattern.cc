#include "umfpack/umf_pattern.h"

namespace corvane {

PatternCache<UmfPattern>& umf_pattern_cache() {
  static auto* cache = new PatternCache<UmfPattern>();
  return *cache;
}

}  // namespace corvane
