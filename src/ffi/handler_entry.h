#pragma once

#include <exception>
#include <new>
#include <string>

#include "ffi/signatures.h"
#include "state/backend.h"
#include "xla/ffi/api/c_api.h"
#include "xla/ffi/api/ffi.h"

namespace corvane {

// An INTERNAL error created through the call frame's API, for failures that
// happen outside any implementation's own error handling.
XLA_FFI_Error* entry_failure(XLA_FFI_CallFrame* frame, Backend backend, const std::string& text);

// The one handler entry: binds `Sig` to `impl` on first call (thread-safe
// static, never destroyed), lets the binding check and decode the frame, and
// keeps every C++ exception from crossing into XLA.
template <typename Sig, typename Sig::Impl impl, Backend backend>
XLA_FFI_Error* handler_entry(XLA_FFI_CallFrame* frame) noexcept {
  try {
    static const xla::ffi::Ffi* const bound = Sig::bind().To(impl).release();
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
