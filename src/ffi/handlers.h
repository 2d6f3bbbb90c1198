#pragma once

// The handler entries of the catalogue, each a plain XLA FFI handler.

#include "ffi/complex_rows.h"
#include "xla/ffi/api/c_api.h"

namespace corvane::entries {

#define CORVANE_HANDLER(name, signature, backend, implementation) \
  XLA_FFI_Error* name(XLA_FFI_CallFrame* frame);
#include "ffi/catalogue.def"
#undef CORVANE_HANDLER

// The float32 twins (catalogue.def).
#define CORVANE_HANDLER(name, signature, backend, implementation) \
  XLA_FFI_Error* name##_narrow(XLA_FFI_CallFrame* frame);
#define CORVANE_WIDE_ONLY_HANDLER(name, signature, backend, implementation)
#include "ffi/catalogue.def"
#undef CORVANE_WIDE_ONLY_HANDLER
#undef CORVANE_HANDLER

// The complex twins (ffi/complex_rows.h): the row's name in the namespace
// complex_values, and its narrow twin.
namespace complex_values {
#define CORVANE_HANDLER(name, signature, backend, implementation) \
  CORVANE_COMPLEX_##backend(XLA_FFI_Error* name(XLA_FFI_CallFrame* frame);  \
                            XLA_FFI_Error* name##_narrow(XLA_FFI_CallFrame* frame);)
#define CORVANE_REAL_HANDLER(name, signature, backend, implementation)
#define CORVANE_REAL_EXTENDED_HANDLER(name, signature, backend, implementation)
#include "ffi/catalogue.def"
#undef CORVANE_REAL_EXTENDED_HANDLER
#undef CORVANE_REAL_HANDLER
#undef CORVANE_HANDLER
}  // namespace complex_values

struct CatalogueRow {
  const char* name;
  XLA_FFI_Handler* entry;
  bool extended;  // handed out by the module's submodule `extended`
};

// Every handler in catalogue order.
extern const CatalogueRow kCatalogue[];
extern const int kCatalogueSize;

}  // namespace corvane::entries
