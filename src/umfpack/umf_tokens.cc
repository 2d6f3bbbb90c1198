/*
 * Creates the shared UMFPACK token store on first use.
 */
#include "umfpack/umf_tokens.h"

namespace corvane {

TokenStore<UmfHeldFactor>& umf_token_store() {
  // Concurrent first calls still construct only one.
  static auto* store = new TokenStore<UmfHeldFactor>(Backend::kUmf);
  return *store;
}

}  // namespace corvane
