#pragma once

#include "klu/klu_numeric.h"
#include "klu/klu_pattern.h"
#include "state/token_store.h"

namespace corvane {

using KluHeldFactor = HeldFactor<KluPattern, KluNumericHolder>;

// The KLU token store (never destroyed, so no exit-order hazards).
TokenStore<KluHeldFactor>& klu_token_store();

}  // namespace corvane
