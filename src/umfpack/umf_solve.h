#pragma once

#include <cstdint>
#include <string>

namespace corvane {

// Solves columns c0 .. c0 + w - 1 of the row-major n x nrhs block b into x
// with UMFPACK system `sys` (UMFPACK_A, UMFPACK_At or, for complex values,
// UMFPACK_Aat, the transpose without conjugation), on the calling thread
// and in its workspace. A single column (nrhs = 1) goes straight between b
// and x; wider blocks pass one column at a time through two n-vectors. n must
// be the factor's dimension: UMFPACK takes its size from the factor, the
// workspace is sized from n. Returns an error text, empty on success;
// columns solved before a failure stay written.
template <typename T>
std::string umf_solve_columns(void* factor, int sys, const T* b, int64_t n, int64_t nrhs,
                              int64_t c0, int64_t w, T* x);

}  // namespace corvane
