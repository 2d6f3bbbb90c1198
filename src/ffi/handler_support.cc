#include "ffi/handler_support.h"

namespace corvane {

ffi::Error check_result_holds(Backend backend, const char* name, int64_t available,
                              int64_t needed) {
  if (available >= needed) return ffi::Error::Success();
  return invalid_argument(message(backend, std::string("result buffer ") + name + " holds " +
                                               std::to_string(available) + " elements, " +
                                               std::to_string(needed) + " needed"));
}

}  // namespace corvane
