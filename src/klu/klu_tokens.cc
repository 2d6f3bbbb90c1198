/*
 * Hands out the process-wide store of kept KLU factors.
 */
#include "klu/klu_tokens.h"

namespace corvane {

TokenStore<KluHeldFactor>& klu_token_store() {
  static auto* store = new TokenStore<KluHeldFactor>(Backend::kKlu);
  return *store;
}

}  // namespace corvane
