/*
 * Builds the process's one CHOLMOD token store on first use.
 */
#include "cholmod/chol_tokens.h"

namespace corvane {

TokenStore<CholHeldFactor>& chol_token_store() {
  static auto* store = new TokenStore<CholHeldFactor>(Backend::kChol);
  return *store;
}

}  // namespace corvane
