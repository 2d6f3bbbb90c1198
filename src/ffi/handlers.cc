#include "ffi/handlers.h"

#include "cholmod/chol_handlers.h"
#include "cholmod/chol_ops.h"
#include "ffi/backend_handlers.h"
#include "ffi/handler_entry.h"
#include "klu/klu_ops.h"
#include "umfpack/umf_ops.h"

namespace corvane {

XLA_FFI_Error* entry_failure(XLA_FFI_CallFrame* frame, Backend backend, const std::string& text) {
  XLA_FFI_Error_Create_Args args;
  args.struct_size = XLA_FFI_Error_Create_Args_STRUCT_SIZE;
  args.extension_start = nullptr;
  args.errc = XLA_FFI_Error_Code_INTERNAL;
  std::string full = message(backend, text);
  args.message = full.c_str();
  return frame->api->XLA_FFI_Error_Create(&args);
}

namespace entries {

#define CORVANE_HANDLER(name, signature, backend, implementation)            \
  XLA_FFI_Error* name(XLA_FFI_CallFrame* frame) {                              \
    return handler_entry<signature, &implementation, Backend::backend>(frame); \
  }
#include "ffi/catalogue.def"
#undef CORVANE_HANDLER

const CatalogueRow kCatalogue[] = {
#define CORVANE_HANDLER(name, signature, backend, implementation) {#name, &name},
#include "ffi/catalogue.def"
#undef CORVANE_HANDLER
};

const int kCatalogueSize = sizeof(kCatalogue) / sizeof(kCatalogue[0]);

}  // namespace entries
}  // namespace corvane
