/*
 * Builds the table that pairs every handler name with its entry function, and makes the errors
 * that are raised through XLA's C interface instead of ffi::Error. The table comes from including
 * ffi/catalogue.def repeatedly, with the row macros redefined each time. The first passes create
 * the twins' names as constant arrays, and the later ones emit rows that point into those arrays,
 * so the names must be defined before the table.
 */
#include "ffi/handlers.h"

#include <cstring>
#include <type_traits>

#include "ffi/handler_entry.h"

namespace corvane {

namespace {

XLA_FFI_Error* entry_error(XLA_FFI_CallFrame* frame, XLA_FFI_Error_Code code, Backend backend,
                           const std::string& text) {
  XLA_FFI_Error_Create_Args args;
  args.struct_size = XLA_FFI_Error_Create_Args_STRUCT_SIZE;
  args.extension_start = nullptr;
  args.errc = code;
  // A named local, because args.message borrows its characters until the create call returns.
  std::string full = message(backend, text);
  args.message = full.c_str();
  return frame->api->XLA_FFI_Error_Create(&args);
}

}  // namespace

XLA_FFI_Error* entry_failure(XLA_FFI_CallFrame* frame, Backend backend, const std::string& text) {
  return entry_error(frame, XLA_FFI_Error_Code_INTERNAL, backend, text);
}

// Null means there is nothing to refuse here, not that the frame is valid: a frame of another size
// and a metadata query also return null.
XLA_FFI_Error* refuse_unknown_stage(XLA_FFI_CallFrame* frame, Backend backend) {
  // Comes first, since the other fields can be relied on only when the frame has the layout
  // compiled here.
  if (frame->struct_size != XLA_FFI_CallFrame_STRUCT_SIZE) return nullptr;
  if (frame->extension_start != nullptr &&
      frame->extension_start->type == XLA_FFI_Extension_Metadata) {
    return nullptr;
  }
  // Read as plain bits: loading a value outside the enumeration as the enum
  // type is itself undefined.
  using Bits = std::underlying_type_t<XLA_FFI_ExecutionStage>;
  Bits bits;
  std::memcpy(&bits, &frame->stage, sizeof bits);
  // Made signed before widening, so that 32 bits all set read as -1, below the range, and not as
  // 4294967295 in the message.
  const int64_t stage = static_cast<std::make_signed_t<Bits>>(bits);
  if (stage >= XLA_FFI_ExecutionStage_INSTANTIATE && stage <= XLA_FFI_ExecutionStage_EXECUTE) {
    return nullptr;
  }
  return entry_error(frame, XLA_FFI_Error_Code_INVALID_ARGUMENT, backend,
                     "unknown execution stage " + std::to_string(stage));
}

namespace entries {

namespace {

// A twin's name: its row's, with `suffix` for the row's _f64 (both arrays
// end in their terminating zero).
template <size_t N, size_t K>
struct TwinName {
  // N and K both count the terminating zero. For "ab_f64" (N = 7) and "_c128" (K = 6) this is 8
  // chars: "ab" from the row, then the suffix with its zero from index 2.
  char text[N - 5 + K] = {};
  constexpr TwinName(const char (&wide)[N], const char (&suffix)[K]) {
    for (size_t k = 0; k + 5 < N; ++k) text[k] = wide[k];
    for (size_t k = 0; k < K; ++k) text[N - 5 + k] = suffix[k];
  }
  static_assert(N > 4, "a twin's row name ends _f64");
};

}  // namespace

// The entries themselves are defined in ffi/entries_*.cc, one translation
// unit per back end (ffi/entry_shard.h), so that a build compiles them in
// parallel; here are only the twins' names and the catalogue.
#define CORVANE_HANDLER(name, signature, backend, implementation) \
  constexpr TwinName name##_narrow_name(#name, "_f32");
// Empty, so these rows get no narrow name; the table's narrow pass skips them the same way.
#define CORVANE_WIDE_ONLY_HANDLER(name, signature, backend, implementation)
#include "ffi/catalogue.def"
#undef CORVANE_WIDE_ONLY_HANDLER
#undef CORVANE_HANDLER
#define CORVANE_HANDLER(name, signature, backend, implementation)                    \
  CORVANE_COMPLEX_##backend(constexpr TwinName name##_complex_name(#name, "_c128"); \
                            constexpr TwinName name##_complex_narrow_name(#name, "_c64");)
#define CORVANE_REAL_HANDLER(name, signature, backend, implementation)
#define CORVANE_REAL_EXTENDED_HANDLER(name, signature, backend, implementation)
#include "ffi/catalogue.def"
#undef CORVANE_REAL_EXTENDED_HANDLER
#undef CORVANE_REAL_HANDLER
#undef CORVANE_HANDLER

// Wide rows come first, then the narrow, complex and complex narrow twins. Every twin is marked
// extended, whatever its row is. In the complex passes the comma sits inside the macro argument,
// so a back end whose macro drops the argument leaves no stray comma.
const CatalogueRow kCatalogue[] = {
#define CORVANE_HANDLER(name, signature, backend, implementation) {#name, &name, false},
#define CORVANE_EXTENDED_HANDLER(name, signature, backend, implementation) {#name, &name, true},
#include "ffi/catalogue.def"
#undef CORVANE_EXTENDED_HANDLER
#undef CORVANE_HANDLER
#define CORVANE_HANDLER(name, signature, backend, implementation) \
  {name##_narrow_name.text, &name##_narrow, true},
#define CORVANE_WIDE_ONLY_HANDLER(name, signature, backend, implementation)
#include "ffi/catalogue.def"
#undef CORVANE_WIDE_ONLY_HANDLER
#undef CORVANE_HANDLER
#define CORVANE_HANDLER(name, signature, backend, implementation) \
  CORVANE_COMPLEX_##backend({name##_complex_name.text, &complex_values::name, true},)
#define CORVANE_REAL_HANDLER(name, signature, backend, implementation)
#define CORVANE_REAL_EXTENDED_HANDLER(name, signature, backend, implementation)
#include "ffi/catalogue.def"
#undef CORVANE_HANDLER
#define CORVANE_HANDLER(name, signature, backend, implementation) \
  CORVANE_COMPLEX_##backend({name##_complex_narrow_name.text, &complex_values::name##_narrow, true},)
#include "ffi/catalogue.def"
#undef CORVANE_REAL_EXTENDED_HANDLER
#undef CORVANE_REAL_HANDLER
#undef CORVANE_HANDLER
};

const int kCatalogueSize = sizeof(kCatalogue) / sizeof(kCatalogue[0]);

}  // namespace entries
}  // namespace corvane
