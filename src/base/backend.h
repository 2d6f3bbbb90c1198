#pragma once

#include <string>
#include <string_view>

namespace corvane {

// The solver back ends. Everything that is kept once per back end (pattern
// cache, token store, factorization counter, message prefix) is selected by
// this value. kMumps, the distributed one, keeps its state in its own plugin
// (mumps/mumps_api.h) and has no part in the single-process caches.
enum class Backend { kChol, kKlu, kUmf, kMumps };

// Every message the system hands to a caller starts with its back end's prefix.
constexpr std::string_view message_prefix(Backend backend) {
  switch (backend) {
    case Backend::kKlu:
      return "corvane(klu): ";
    case Backend::kUmf:
      return "corvane(umfpack): ";
    case Backend::kMumps:
      return "corvane(mumps): ";
    case Backend::kChol:
    default:
      return "corvane: ";
  }
}

// prefix + text, the one way messages are assembled.
inline std::string message(Backend backend, std::string_view text) {
  std::string out(message_prefix(backend));
  out.append(text);
  return out;
}

// "<fn> failed (status <status>)": how a failing library call is reported.
inline std::string library_failure(Backend backend, std::string_view fn, long status) {
  std::string out = message(backend, fn);
  out += " failed (status ";
  out += std::to_string(status);
  out += ')';
  return out;
}

// A Cholesky factorization's failure at `column`.
inline std::string not_positive_definite(Backend backend, long long column) {
  return message(backend, "matrix is not positive definite (failure at column " +
                              std::to_string(column) + ")");
}

}  // namespace corvane
