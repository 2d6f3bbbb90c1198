#pragma once

#include "state/token_store.h"
#include "umfpack/umf_numeric.h"
#include "umfpack/umf_pattern.h"

namespace corvane {

using UmfHeldFactor = HeldFactor<UmfPattern, UmfNumericHolder>;

// The UMFPACK token store, with ids of its own (never destroyed, so no
// exit-order hazards).
TokenStore<UmfHeldFactor>& umf_token_store();

}  // namespace corvane
