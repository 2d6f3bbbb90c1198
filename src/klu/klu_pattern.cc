#include "klu/klu_pattern.h"

namespace corvane {

PatternCache<KluPattern>& klu_pattern_cache() {
  static auto* cache = new PatternCache<KluPattern>();
  return *cache;
}

}  // namespace corvane
