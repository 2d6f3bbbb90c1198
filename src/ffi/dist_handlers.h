#pragma once

// The distributed handlers: the buffers' checks and layout here, the work in
// the MUMPS plugin (mumps/mumps_api.h), loaded on the first call. A failed
// check is handed to the plugin rather than returned, so that every process
// of the communicator still takes part and fails alike.

#include <cstdint>

#include "base/status.h"
#include "base/values.h"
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

// The bodies, for values of type T (double or Complex). `trans`: 0 A, 1 Aᵀ,
// 2 Aᴴ (the same as Aᵀ for real values).
template <typename T>
ffi::Error dist_solve(dist::Kind kind, sig::S32 Ai, sig::S32 Aj, sig::ValuesOf<T> Ax,
                      sig::ValuesOf<T> b, sig::ValuesOutOf<T> x, int64_t comm, int64_t trans);
template <typename T>
ffi::Error dist_logdet(dist::Kind kind, sig::S32 Ai, sig::S32 Aj, sig::ValuesOf<T> Ax,
                       sig::ValuesOutOf<T> out, sig::ValuesOutOf<T> inverse, int64_t comm,
                       int64_t inverse_wanted, int64_t n);
template <typename T>
ffi::Error dist_factor(dist::Kind kind, sig::S32 Ai, sig::S32 Aj, sig::ValuesOf<T> Ax,
                       sig::S64Out token, int64_t comm, int64_t n);
template <typename T>
ffi::Error dist_solve_factor(sig::S64 token, sig::ValuesOf<T> b, sig::ValuesOutOf<T> x,
                             int64_t comm, int64_t trans);
template <typename T>
ffi::Error dist_logdet_factor(sig::S64 token, sig::ValuesOutOf<T> out, int64_t comm);

// `done` of a call that has returned; written whether it failed or not.
ffi::Error mark_done(ffi::Error result, sig::F64Out& done);

// The catalogue's rows (the first three kinds once per kind of matrix), for
// values of type T.
template <dist::Kind kind, typename T = double>
ffi::Error dist_solve_handler(sig::F64, sig::S32 Ai, sig::S32 Aj, sig::ValuesOf<T> Ax,
                              sig::ValuesOf<T> b, sig::ValuesOutOf<T> x, sig::F64Out done,
                              int64_t comm, int64_t trans) {
  return mark_done(dist_solve<T>(kind, Ai, Aj, Ax, b, x, comm, trans), done);
}

template <dist::Kind kind, typename T = double>
ffi::Error dist_logdet_handler(sig::F64, sig::S32 Ai, sig::S32 Aj, sig::ValuesOf<T> Ax,
                               sig::ValuesOutOf<T> out, sig::ValuesOutOf<T> inverse,
                               sig::F64Out done, int64_t comm, int64_t inverse_wanted,
                               int64_t n) {
  return mark_done(dist_logdet<T>(kind, Ai, Aj, Ax, out, inverse, comm, inverse_wanted, n), done);
}

template <dist::Kind kind, typename T = double>
ffi::Error dist_factor_handler(sig::F64, sig::S32 Ai, sig::S32 Aj, sig::ValuesOf<T> Ax,
                               sig::S64Out token, sig::F64Out done, int64_t comm, int64_t n) {
  return mark_done(dist_factor<T>(kind, Ai, Aj, Ax, token, comm, n), done);
}

template <typename T = double>
ffi::Error dist_solve_factor_handler(sig::F64, sig::S64 token, sig::ValuesOf<T> b,
                                     sig::ValuesOutOf<T> x, sig::F64Out done, int64_t comm,
                                     int64_t trans) {
  return mark_done(dist_solve_factor<T>(token, b, x, comm, trans), done);
}

template <typename T = double>
ffi::Error dist_logdet_factor_handler(sig::F64, sig::S64 token, sig::ValuesOutOf<T> out,
                                      sig::F64Out done, int64_t comm) {
  return mark_done(dist_logdet_factor<T>(token, out, comm), done);
}

}  // namespace corvane
