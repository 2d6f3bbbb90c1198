#pragma once

#include "cholmod/chol_numeric.h"
#include "cholmod/chol_pattern.h"
#include "state/token_store.h"

namespace corvane {

using CholHeldFactor = HeldFactor<CholPattern, CholNumeric>;

// The CHOLMOD token store (never destroyed, so no exit-order hazards).
TokenStore<CholHeldFactor>& chol_token_store();

}  // namespace corvane
