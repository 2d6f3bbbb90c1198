#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace corvane {

// What the solver core (back ends, state, sparse input) answers: success, or
// a failure of one of two kinds with the caller's message. The handler layer
// turns it into an XLA FFI error in one place (ffi/handler_support.h), so
// nothing below that layer needs XLA's headers.
class Status {
 public:
  enum class Kind {
    kOk,
    kInvalidArgument,  // the caller's input is refused
    kInternal,         // a library or numerical failure
  };

  Status() = default;
  static Status Ok() { return Status(); }
  static Status InvalidArgument(std::string text) {
    return Status(Kind::kInvalidArgument, std::move(text));
  }
  static Status Internal(std::string text) { return Status(Kind::kInternal, std::move(text)); }
  // A factorization that failed at `column` of the caller's matrix (in the
  // caller's numbering, whatever the message says), for callers that explain
  // failures in those terms.
  static Status FailedAtColumn(std::string text, int64_t column) {
    Status status(Kind::kInternal, std::move(text));
    status.column_ = column;
    return status;
  }

  bool ok() const { return kind_ == Kind::kOk; }
  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The failing column of FailedAtColumn, else -1.
  int64_t column() const { return column_; }

 private:
  Status(Kind kind, std::string text) : kind_(kind), message_(std::move(text)) {}

  Kind kind_ = Kind::kOk;
  std::string message_;
  int64_t column_ = -1;
};

inline bool is_ok(const Status& status) { return status.ok(); }

// Returns the value of `expr` from the enclosing function when it is a
// failure: a Status here, an XLA FFI error in the handler layer (which adds
// its own is_ok).
#define CORVANE_RETURN_IF_ERROR(expr)                         \
  do {                                                        \
    auto corvane_result_ = (expr);                            \
    if (!::corvane::is_ok(corvane_result_)) return corvane_result_; \
  } while (0)

}  // namespace corvane
