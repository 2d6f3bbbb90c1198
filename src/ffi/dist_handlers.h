#pragma once

// The distributed handlers: the buffers' checks and layout here, the work in
// the MUMPS plugin (mumps/mumps_api.h), loaded on the first call. A failed
// check is handed to the plugin rather than returned, so that every process
// of the communicator still takes part and fails alike.

#include <cstdint>

#include "base/status.h"
#include "ffi/handler_support.h"
#include "ffi/signatures.h"
#include "mumps/mumps_api.h"

namespace corvane {

// The plugin's table, loaded once: from $CORVANE_MUMPS_PLUGIN when set, else
// corvane/libcorvane_mumps.so beside the module that holds these handlers.
Status mumps_api(const dist::Api*& api);

// The Fortran handle of MPI_COMM_SELF, through the plugin (-1 when it cannot
// be loaded or MPI cannot start): single-process frames for tests.
int64_t mumps_comm_self();

ffi::Error dist_solve(dist::Kind kind, sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64 b,
                      sig::F64Out x, int64_t comm, int64_t trans);
ffi::Error dist_logdet(dist::Kind kind, sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64Out out,
                       sig::F64Out inverse, int64_t comm, int64_t inverse_wanted, int64_t n);
ffi::Error dist_factor(dist::Kind kind, sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::S64Out token,
                       int64_t comm, int64_t n);
ffi::Error dist_solve_factor(sig::S64 token, sig::F64 b, sig::F64Out x, int64_t comm,
                             int64_t trans);
ffi::Error dist_logdet_factor(sig::S64 token, sig::F64Out out, int64_t comm);

// `done` of a call that has returned; written whether it failed or not.
ffi::Error mark_done(ffi::Error result, sig::F64Out& done);

// The catalogue's rows (the first three kinds once per kind of matrix).
template <dist::Kind kind>
ffi::Error dist_solve_handler(sig::F64, sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64 b,
                              sig::F64Out x, sig::F64Out done, int64_t comm, int64_t trans) {
  return mark_done(dist_solve(kind, Ai, Aj, Ax, b, x, comm, trans), done);
}

template <dist::Kind kind>
ffi::Error dist_logdet_handler(sig::F64, sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::F64Out out,
                               sig::F64Out inverse, sig::F64Out done, int64_t comm,
                               int64_t inverse_wanted, int64_t n) {
  return mark_done(dist_logdet(kind, Ai, Aj, Ax, out, inverse, comm, inverse_wanted, n), done);
}

template <dist::Kind kind>
ffi::Error dist_factor_handler(sig::F64, sig::S32 Ai, sig::S32 Aj, sig::F64 Ax, sig::S64Out token,
                               sig::F64Out done, int64_t comm, int64_t n) {
  return mark_done(dist_factor(kind, Ai, Aj, Ax, token, comm, n), done);
}

inline ffi::Error dist_solve_factor_handler(sig::F64, sig::S64 token, sig::F64 b, sig::F64Out x,
                                            sig::F64Out done, int64_t comm, int64_t trans) {
  return mark_done(dist_solve_factor(token, b, x, comm, trans), done);
}

inline ffi::Error dist_logdet_factor_handler(sig::F64, sig::S64 token, sig::F64Out out,
                                             sig::F64Out done, int64_t comm) {
  return mark_done(dist_logdet_factor(token, out, comm), done);
}

}  // namespace corvane
