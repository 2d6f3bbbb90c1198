#pragma once

// The entries of one shard of the catalogue: its rows and their float32
// twins (ffi/handlers.h declares them all). Each ffi/entries_*.cc defines, for
// every back end, CORVANE_SHARD_<backend>(...) as its arguments (a row of
// that back end is defined there) or as nothing, then includes this once.
// Every back end belongs to exactly one shard. The entries are split only
// because compiling them all is the longest step of a build by far; apart,
// they compile in parallel.

#include "cholmod/chol_backend.h"
#include "ffi/backend_handlers.h"
#include "ffi/chol_handlers.h"
#include "ffi/dist_handlers.h"
#include "ffi/handler_entry.h"
#include "ffi/handlers.h"
#include "ffi/index_handlers.h"
#include "klu/klu_backend.h"
#include "umfpack/umf_backend.h"

namespace corvane::entries {

#define CORVANE_HANDLER(name, signature, backend, implementation)                \
  CORVANE_SHARD_##backend(XLA_FFI_Error* name(XLA_FFI_CallFrame* frame) {        \
    return handler_entry<signature, &implementation, Backend::backend>(frame); \
  })
#include "ffi/catalogue.def"
#undef CORVANE_HANDLER

#define CORVANE_HANDLER(name, signature, backend, implementation)                            \
  CORVANE_SHARD_##backend(XLA_FFI_Error* name##_narrow(XLA_FFI_CallFrame* frame) {           \
    return handler_entry<sig::Narrowed<signature>, &implementation, Backend::backend>(frame); \
  })
#define CORVANE_WIDE_ONLY_HANDLER(name, signature, backend, implementation)
#include "ffi/catalogue.def"
#undef CORVANE_WIDE_ONLY_HANDLER
#undef CORVANE_HANDLER

// The complex twins (ffi/complex_rows.h).
namespace complex_values {

using Chol = CholComplex;
using Klu = KluComplex;
using Umf = UmfComplex;

#define CORVANE_HANDLER(name, signature, backend, implementation)                               \
  CORVANE_SHARD_##backend(CORVANE_COMPLEX_##backend(                                            \
      XLA_FFI_Error* name(XLA_FFI_CallFrame* frame) {                                           \
        return handler_entry<sig::Complexified<signature>, &implementation, Backend::backend>(  \
            frame);                                                                             \
      } XLA_FFI_Error* name##_narrow(XLA_FFI_CallFrame* frame) {                                \
        return handler_entry<sig::Narrowed<sig::Complexified<signature>>, &implementation,      \
                             Backend::backend>(frame);                                          \
      }))
#define CORVANE_REAL_HANDLER(name, signature, backend, implementation)
#define CORVANE_REAL_EXTENDED_HANDLER(name, signature, backend, implementation)
#include "ffi/catalogue.def"
#undef CORVANE_REAL_EXTENDED_HANDLER
#undef CORVANE_REAL_HANDLER
#undef CORVANE_HANDLER

}  // namespace complex_values

}  // namespace corvane::entries
