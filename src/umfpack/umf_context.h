#pragma once

namespace corvane {

// The calling thread's UMFPACK control array: UMFPACK's defaults on first use,
// with printing off and no iterative refinement (which also keeps the
// umfpack_di_wsolve double workspace at n entries).
double* thread_umf_control();

}  // namespace corvane
