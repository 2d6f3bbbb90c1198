#pragma once

#include <exception>
#include <new>
#include <string>
#include <utility>

#include "base/backend.h"
#include "ffi/handler_support.h"
#include "ffi/signatures.h"
#include "ffi/widening.h"
#include "parallel/panel_executor.h"
#include "xla/ffi/api/c_api.h"
#include "xla/ffi/api/ffi.h"

namespace corvane {

// An INTERNAL error created through the call frame's API, for failures that
// happen outside any implementation's own error handling.
XLA_FFI_Error* entry_failure(XLA_FFI_CallFrame* frame, Backend backend, const std::string& text);

// INVALID_ARGUMENT for a frame whose stage is none of the four XLA defines,
// else null. The binding would print such a stage through a switch over the
// four and run off its end; XLA never sends one, but the entry must not fall
// over when it gets one. Frames the binding answers before it looks at the
// stage (another frame size, a metadata query) are left to it.
XLA_FFI_Error* refuse_unknown_stage(XLA_FFI_CallFrame* frame, Backend backend);

namespace entry_detail {

// Checks the dimensions of each decoded buffer, arguments and results
// numbered apart in binding order; attributes pass.
template <Backend backend>
struct DimensionCheck {
  size_t args = 0;
  size_t rets = 0;

  template <ffi::DataType dtype, size_t rank>
  ffi::Error operator()(ffi::Buffer<dtype, rank>& buffer) {
    return check_dimensions(backend, "argument", args++, buffer.dimensions());
  }
  template <typename T>
  ffi::Error operator()(ffi::Result<T>& result) {
    return check_dimensions(backend, "result", rets++, result->dimensions());
  }
  template <typename T>
  ffi::Error operator()(T&) {
    return ffi::Error::Success();
  }
};

// The bound function: fixes OpenBLAS's thread count (once per process,
// share_cores_among_devices), and checks every buffer's dimensions before `impl` sees any
// of them, so no implementation sizes or offsets anything from a
// negative dimension or from a shape whose extents multiply past 64 bits.
// (A variadic tail is checked where it is decoded, by its implementation.)
// A row bound Narrow has its arguments widened for `impl` (ffi/widening.h).
template <typename Sig, typename Sig::Impl impl, Backend backend>
constexpr auto checked_impl() {
  return [](auto... args) -> ffi::Error {
    // Here, not in the entry: XLA queries each handler's metadata when its
    // CPU client starts, before corvane's Python layer has told how many
    // devices share the cores.
    share_cores_among_devices();
    DimensionCheck<backend> check;
    ffi::Error error = ffi::Error::Success();
    if (!(... && (error = check(args)).success())) return error;
    return widening::call_widened<typename Sig::Impl, impl, backend>(args...);
  };
}

}  // namespace entry_detail

// The one handler entry: binds `Sig` to `impl` behind the dimension check on
// first call (thread-safe static, never destroyed), lets the binding check
// and decode the frame, and keeps every C++ exception from crossing into XLA.
template <typename Sig, typename Sig::Impl impl, Backend backend>
XLA_FFI_Error* handler_entry(XLA_FFI_CallFrame* frame) noexcept {
  try {
    if (XLA_FFI_Error* refused = refuse_unknown_stage(frame, backend)) return refused;
    static const xla::ffi::Ffi* const bound =
        Sig::bind().To(entry_detail::checked_impl<Sig, impl, backend>()).release();
    return bound->Call(frame);
  } catch (const std::bad_alloc&) {
    return entry_failure(frame, backend, "out of memory");
  } catch (const std::exception& e) {
    return entry_failure(frame, backend, std::string("unexpected failure: ") + e.what());
  } catch (...) {
    return entry_failure(frame, backend, "unexpected failure");
  }
}

}  // namespace corvane
