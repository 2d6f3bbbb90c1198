#pragma once

// Pieces every handler implementation uses: the conversion of the solver
// core's Status, the error-value makers and the buffer checks shared by all
// back ends.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "base/backend.h"
#include "base/status.h"
#include "state/backend_state.h"
#include "state/pattern.h"
#include "xla/ffi/api/ffi.h"

namespace corvane {

namespace ffi = xla::ffi;

// Lets CORVANE_RETURN_IF_ERROR (base/status.h) return handler errors too.
inline bool is_ok(const ffi::Error& error) { return error.success(); }

inline ffi::Error invalid_argument(std::string text) {
  return ffi::Error::InvalidArgument(std::move(text));
}

inline ffi::Error internal_error(std::string text) { return ffi::Error::Internal(std::move(text)); }

// The one place where what the solver core answers becomes a handler error.
inline ffi::Error to_error(Status status) {
  switch (status.kind()) {
    case Status::Kind::kOk:
      return ffi::Error::Success();
    case Status::Kind::kInvalidArgument:
      return invalid_argument(status.message());
    case Status::Kind::kInternal:
    default:
      return internal_error(status.message());
  }
}

// Dimensions of one buffer as its caller declared them: none negative, and
// their product, zeros counted as ones, within 64 bits, so that no count,
// stride or offset formed from them can be negative or wrap. `what` and
// `index` name the buffer ("argument", 3). The handler entry applies this to
// every buffer before an implementation runs.
ffi::Error check_dimensions(Backend backend, const char* what, size_t index,
                            ffi::Span<const int64_t> dims);

// Element count of a buffer: the product of its dimensions, 1 at rank 0.
template <typename Buffer>
int64_t count(const Buffer& buffer) {
  return static_cast<int64_t>(buffer.element_count());
}

// Ai, Aj and Ax describe one set of triplets only when their counts agree.
template <typename Rows, typename Cols, typename Vals>
ffi::Error check_same_length(Backend backend, const Rows& Ai, const Cols& Aj, const Vals& Ax) {
  if (count(Aj) != count(Ai) || count(Ax) != count(Ai)) {
    return invalid_argument(message(backend, "Ai, Aj, Ax must have the same length"));
  }
  return ffi::Error::Success();
}

// A result buffer is sized by the caller's declared shape, which need not
// match what the handler writes: refuse to write past its end.
ffi::Error check_result_holds(Backend backend, const char* name, int64_t available, int64_t needed);

template <typename Result>
ffi::Error check_result_holds(Backend backend, const char* name, Result result,
                              int64_t needed) {
  return check_result_holds(backend, name, count(*result), needed);
}

// A result that mirrors b (a solve's x) must hold exactly b's elements: a
// larger buffer would keep a tail the handler never writes. Room is checked
// first, with check_result_holds's message.
ffi::Error check_result_matches_b(Backend backend, const char* name, int64_t available,
                                  int64_t b_elements);

template <typename Result>
ffi::Error check_result_matches_b(Backend backend, const char* name, Result result,
                                  int64_t b_elements) {
  return check_result_matches_b(backend, name, count(*result), b_elements);
}

// The row-major right-hand-side block of one item: n rows, nrhs columns.
struct RhsShape {
  int64_t batch = 1;
  int64_t n = 0;
  int64_t nrhs = 1;

  int64_t item_size() const { return n * nrhs; }
  int64_t total_size() const { return batch * n * nrhs; }
};

// b of shape (n) or (n, nrhs).
template <typename Buffer>
ffi::Error read_rhs_shape(Backend backend, const Buffer& b, RhsShape& shape) {
  const auto dims = b.dimensions();
  if (dims.size() != 1 && dims.size() != 2) {
    return invalid_argument(message(backend, "b must be 1D or 2D"));
  }
  shape = {1, dims[0], dims.size() == 2 ? dims[1] : 1};
  return ffi::Error::Success();
}

// b of shape (batch, n) or (batch, n, nrhs).
template <typename Buffer>
ffi::Error read_batched_rhs_shape(Backend backend, const Buffer& b, RhsShape& shape) {
  const auto dims = b.dimensions();
  if (dims.size() != 2 && dims.size() != 3) {
    return invalid_argument(message(backend, "batched b must be 2D or 3D"));
  }
  shape = {dims[0], dims[1], dims.size() == 3 ? dims[2] : 1};
  return ffi::Error::Success();
}

// Ax of shape (batch, nnz) for a batch of value sets on one pattern.
template <typename Buffer>
bool is_batched_values(const Buffer& Ax, int64_t batch, int64_t nnz) {
  const auto dims = Ax.dimensions();
  return dims.size() == 2 && dims[0] == batch && dims[1] == nnz;
}

// Ax of shape (batch, nnz) and Aj of Ai's length: a batch of value sets on
// one pattern, whose size goes to `batch`.
template <typename Rows, typename Cols, typename Vals>
ffi::Error read_batched_values(Backend backend, const Rows& Ai, const Cols& Aj, const Vals& Ax,
                               int64_t& batch) {
  const int64_t nnz = count(Ai);
  const auto dims = Ax.dimensions();
  if (dims.size() != 2 || dims[1] != nnz) {
    return invalid_argument(message(backend, "batched Ax must have shape (batch, nnz)"));
  }
  batch = dims[0];
  if (count(Aj) != nnz) {
    return invalid_argument(message(backend, "Ai, Aj must have the same length"));
  }
  return ffi::Error::Success();
}

// Items of a batch whose inputs and outputs are all empty are one and the
// same computation, so the first stands for them all: a batch dimension that
// no memory backs costs one item, not one per item.
inline int64_t items_to_run(int64_t batch, bool items_empty) {
  return items_empty ? std::min<int64_t>(batch, 1) : batch;
}

// Word 0 of a token, the id, read as unsigned. Word 1 is read only by the
// handlers that report failures (ffi/reporting.h), to tell the failed-factor
// token from the empty one, and to check its tag.
inline uint64_t token_id(const int64_t* token) { return static_cast<uint64_t>(token[0]); }

// The tag the Python layer writes in word 1 of the tokens its factor functions
// give: n * 8 + the code of the back end that made the factor (never 1, the
// failed-factor mark). Ids count per back end, so without it a token of one
// back end would name another's factor. The handlers write 0 (untagged).
inline constexpr int64_t kTokenTagCodeBits = 3;
// Complex factors (`complex_values`) have codes of their own: their ids
// count in stores of their own.
constexpr int64_t token_tag_code(Backend backend, bool complex_values = false) {
  const int64_t shift = complex_values ? 3 : 0;
  switch (backend) {
    case Backend::kChol:
      return 2 + shift;
    case Backend::kKlu:
      return 3 + shift;
    case Backend::kUmf:
      return 4 + shift;
    default:
      return 0;
  }
}

// Refuses a token tagged by another back end, or by the same one for the
// other kind of values.
inline ffi::Error check_token_tag(Backend backend, bool complex_values, const int64_t* token) {
  const int64_t tag = token[1];
  if (tag <= 0) return ffi::Error::Success();
  const int64_t code = tag & ((int64_t{1} << kTokenTagCodeBits) - 1);
  constexpr const char* kNames[] = {"CHOLMOD", "KLU", "UMFPACK"};
  for (bool complex_other : {false, true}) {
    for (Backend other : {Backend::kChol, Backend::kKlu, Backend::kUmf}) {
      if ((other == backend && complex_other == complex_values) ||
          code != token_tag_code(other, complex_other)) {
        continue;
      }
      if (other == backend) {
        return invalid_argument(message(
            backend, complex_other ? "the token is a factor of complex values, not of real ones"
                                   : "the token is a factor of real values, not of complex ones"));
      }
      return invalid_argument(message(backend, std::string("the token is a factor of ") +
                                                   kNames[static_cast<int>(other)] +
                                                   ", not of this back end"));
    }
  }
  return ffi::Error::Success();
}

// A single token: any shape holding exactly two words.
template <typename Buffer>
ffi::Error check_single_token(Backend backend, const Buffer& token) {
  if (count(token) != 2) return invalid_argument(message(backend, "factor token must be int64[2]"));
  return ffi::Error::Success();
}

// Tokens of a batched solve: one shared token of shape (2), or one per item
// of shape (batch, 2). Sets `shared` accordingly.
template <typename Buffer>
ffi::Error check_batched_solve_tokens(Backend backend, const Buffer& token, int64_t batch,
                                      bool& shared) {
  const auto dims = token.dimensions();
  if (dims.size() == 2 && dims[0] == batch && dims[1] == 2) {
    shared = false;
  } else if (dims.size() == 1 && dims[0] == 2) {
    shared = true;
  } else {
    return invalid_argument(message(backend, "token must be int64[2] or (batch, 2) matching b"));
  }
  return ffi::Error::Success();
}

// Whether a block of n rows may reach the kept factor, by B's rule (where B's
// library does not check it itself).
template <typename B>
ffi::Error check_kept_rows(const HeldFactor<B>& held, int64_t n) {
  if constexpr (B::kKeptRows == KeptRows::kLibraryChecks) {
    return ffi::Error::Success();
  } else {
    const int64_t dim = held.pattern->n();
    const bool fits = B::kKeptRows == KeptRows::kAtMost ? n <= dim : n == dim;
    if (fits) return ffi::Error::Success();
    return invalid_argument(message(B::kBackend, "b has " + std::to_string(n) +
                                                     " rows but the kept factor has dimension " +
                                                     std::to_string(dim)));
  }
}

// Tokens of a batched log-determinant: exactly (batch, 2).
template <typename Buffer>
ffi::Error read_batched_tokens(Backend backend, const Buffer& token, int64_t& batch) {
  const auto dims = token.dimensions();
  if (dims.size() != 2 || dims[1] != 2) {
    return invalid_argument(message(backend, "batched token must be (batch, 2)"));
  }
  batch = dims[0];
  return ffi::Error::Success();
}

}  // namespace corvane
