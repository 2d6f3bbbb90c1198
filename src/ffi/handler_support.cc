/*
 * Checks buffer shapes and result sizes before a handler relies on them, turning a violation into
 * an invalid-argument error that names the buffer and the numbers involved. The exact-size check
 * builds on the minimum-size one.
 */
#include "ffi/handler_support.h"

#include <algorithm>
#include <limits>

namespace corvane {

ffi::Error check_dimensions(Backend backend, const char* what, size_t index,
                            ffi::Span<const int64_t> dims) {
  int64_t extent = 1;
  for (int64_t d : dims) {
    if (d < 0) {
      return invalid_argument(message(backend, std::string(what) + " " + std::to_string(index) +
                                                   " has a negative dimension (" +
                                                   std::to_string(d) + ")"));
    }
    // A zero extent counts as 1, so (0, 2^40, 2^40) is still refused: a product of the other
    // extents could overflow although the buffer is empty.
    const int64_t factor = std::max<int64_t>(d, 1);
    // Dividing first keeps the test itself from overflowing. For (2^32, 2^31) the limit is 2^32 -
    // 1, so the shape is refused, while (2^32, 2^30) passes.
    if (extent > std::numeric_limits<int64_t>::max() / factor) {
      return invalid_argument(message(backend, std::string(what) + " " + std::to_string(index) +
                                                   " has dimensions whose product exceeds 64 bits"));
    }
    extent *= factor;
  }
  return ffi::Error::Success();
}

// A larger buffer is accepted.
ffi::Error check_result_holds(Backend backend, const char* name, int64_t available,
                              int64_t needed) {
  if (available >= needed) return ffi::Error::Success();
  return invalid_argument(message(backend, std::string("result buffer ") + name + " holds " +
                                               std::to_string(available) + " elements, " +
                                               std::to_string(needed) + " needed"));
}

ffi::Error check_result_matches_b(Backend backend, const char* name, int64_t available,
                                  int64_t b_elements) {
  CORVANE_RETURN_IF_ERROR(check_result_holds(backend, name, available, b_elements));
  // Only an oversized buffer can still differ here: with 6 elements in b, 4 failed above and 8
  // fails below.
  if (available == b_elements) return ffi::Error::Success();
  return invalid_argument(message(backend, std::string("result buffer ") + name + " holds " +
                                               std::to_string(available) +
                                               " elements, more than the " +
                                               std::to_string(b_elements) + " of b"));
}

}  // namespace corvane
