#pragma once

// The handler entries of the catalogue, each a plain XLA FFI handler.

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

struct CatalogueRow {
  const char* name;
  XLA_FFI_Handler* entry;
  bool extended;  // handed out by the module's submodule `extended`
};

// Every handler in catalogue order.
extern const CatalogueRow kCatalogue[];
extern const int kCatalogueSize;

}  // namespace corvane::entries
