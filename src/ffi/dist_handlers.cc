/*
 * Runs sparse solves, log-determinants and factorizations through a table of functions that a
 * dynamically loaded library supplies. Each body fetches the table first, checks its buffers into
 * one Status, and makes the plugin call with that Status even when a check failed, giving it an
 * empty share of entries in that case. Right-hand sides are turned from row-major to column-major
 * in a scratch block, solved in place there and turned back. Caller-visible results are written
 * after the plugin reports success, so a failed call leaves them untouched. The loaded library is
 * process-wide state that is set up once and kept.
 */
#include "ffi/dist_handlers.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace corvane {

namespace {

constexpr Backend kB = Backend::kMumps;

// Either api is set, or it is null and error says why. The library handle is kept for symbols
// looked up by name outside the table.
struct Loaded {
  const dist::Api* api = nullptr;
  void* library = nullptr;
  std::string error;
};

// dladdr on a function of this module yields the path of the module itself. For example,
// /a/b/ext.so gives /a/b/corvane/libcorvane_mumps.so, and a path without a slash gives
// ./corvane/libcorvane_mumps.so. If dladdr cannot tell, the bare name leaves the search to the
// dynamic loader.
std::string plugin_path() {
  if (const char* path = std::getenv("CORVANE_MUMPS_PLUGIN")) return path;
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&mumps_api), &info) == 0 || info.dli_fname == nullptr) {
    return "libcorvane_mumps.so";
  }
  std::string self = info.dli_fname;
  const auto slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) +
         "/corvane/libcorvane_mumps.so";
}

// Loaded with global symbols: OpenMPI's components, which it opens itself,
// resolve against the libmpi the plugin brings.
const Loaded& loaded() {
  // The static's initializer runs once even under concurrent first calls, and its outcome is kept,
  // failures included: changing the environment variable after the first call has no effect.
  static const Loaded* const once = [] {
    auto* out = new Loaded;
    const std::string path = plugin_path();
    // RTLD_NOW makes an unresolved function symbol fail here, where it can be reported, rather
    // than in the middle of a solve.
    out->library = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (out->library == nullptr) {
      // dlerror may return null, from which a std::string must not be built, so the path stands in
      // for the reason.
      const char* why = dlerror();
      out->error = message(kB, "the distributed back end is not available (" +
                                   std::string(why ? why : path) + ")");
      return out;
    }
    // A library without the entry symbol and one whose entry returns null for this API version
    // both end in the same error below.
    auto entry = reinterpret_cast<CorvaneMumpsApiFn>(dlsym(out->library, "corvane_mumps_api"));
    out->api = entry ? entry(dist::kApiVersion) : nullptr;
    if (out->api == nullptr) {
      out->error = message(kB, "the distributed back end at " + path +
                                   " was built for another version of corvane");
    }
    return out;
  }();
  return *once;
}

// Keeps only the distinction between an invalid argument and everything else, which becomes
// Internal; the message is carried over unchanged.
Status status_of(const ffi::Error& error) {
  if (error.success()) return Status::Ok();
  if (error.errc() == ffi::ErrorCode::kInvalidArgument) {
    return Status::InvalidArgument(error.message());
  }
  return Status::Internal(error.message());
}

// Row-major (n, k) to column-major, and back. (No loop over the rows of a
// block without columns, whose n a caller may declare as anything.)
template <typename T>
void to_columns(const T* rows, int64_t n, int64_t k, T* cols) {
  if (k == 0) return;
  // With n = 2 and k = 3, entry (0, 1) moves from rows[1] to cols[2], and entry (1, 0) from
  // rows[3] to cols[1].
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j < k; ++j) cols[j * n + i] = rows[i * k + j];
}
template <typename T>
void to_rows(const T* cols, int64_t n, int64_t k, T* rows) {
  if (k == 0) return;
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j < k; ++j) rows[i * k + j] = cols[j * n + i];
}

// The checks of b, x and trans every solve makes; `shape` is left empty on
// failure. A real row takes any nonzero trans as the transpose, as it always
// has; a complex one tells Aᵀ from Aᴴ.
template <typename T>
Status check_solve_buffers(const sig::ValuesOf<T>& b, const sig::ValuesOutOf<T>& x,
                           int64_t trans, RhsShape& shape) {
  Status checked = status_of(read_rhs_shape(kB, b, shape));
  if (checked.ok()) checked = status_of(check_result_matches_b(kB, "x", x, shape.item_size()));
  if (checked.ok() && kIsComplex<T> && (trans < 0 || trans > 2)) {
    checked = Status::InvalidArgument(
        message(kB, "trans must be 0 (A), 1 (A^T) or 2 (A^H), got " + std::to_string(trans)));
  }
  // Callers size their scratch block from the shape before they look at the status, so a rejected
  // shape must not reach them.
  if (!checked.ok()) shape = {};
  return checked;
}

// What the plugin takes as `trans`.
template <typename T>
int plugin_trans(int64_t trans) {
  // For real values any nonzero trans, 2 included, becomes 1; for complex ones the number passes
  // through, its range having been tested by check_solve_buffers.
  return kIsComplex<T> ? static_cast<int>(trans) : trans != 0;
}

// Takes the block by reference because the plugin has overwritten it with the solution by the time
// this body runs. On failure it returns before x is touched.
template <typename T>
ffi::Error finish_solve(Status status, const std::vector<T>& block, const RhsShape& shape,
                        sig::ValuesOutOf<T>& x) {
  CORVANE_RETURN_IF_ERROR(to_error(std::move(status)));
  to_rows(block.data(), shape.n, shape.nrhs, x->typed_data());
  return ffi::Error::Success();
}

}  // namespace

// On failure api is left null and the stored loading error is returned, the same one on each call.
Status mumps_api(const dist::Api*& api) {
  const Loaded& plugin = loaded();
  api = plugin.api;
  return api ? Status::Ok() : Status::Internal(plugin.error);
}

int64_t mumps_comm_self() {
  const dist::Api* api = nullptr;
  if (!mumps_api(api).ok()) return -1;
  auto self = reinterpret_cast<int64_t (*)()>(dlsym(loaded().library, "corvane_mumps_comm_self"));
  return self ? self() : -1;
}

// The handler's work is finished before this runs, since its result is the argument. An empty done
// buffer is skipped, and the error passes through unchanged.
ffi::Error mark_done(ffi::Error result, sig::F64Out& done) {
  if (count(*done) > 0) done->typed_data()[0] = 0.0;
  return result;
}

template <typename T>
ffi::Error dist_solve(dist::Kind kind, sig::S32 Ai, sig::S32 Aj, sig::ValuesOf<T> Ax,
                      sig::ValuesOf<T> b, sig::ValuesOutOf<T> x, int64_t comm, int64_t trans) {
  const dist::Api* api = nullptr;
  CORVANE_RETURN_IF_ERROR(to_error(mumps_api(api)));
  RhsShape shape;
  Status checked = status_of(check_same_length(kB, Ai, Aj, Ax));
  // Run even when the index check has failed, so that shape is filled in whenever b and x are
  // valid; the earlier error still takes precedence.
  const Status buffers = check_solve_buffers<T>(b, x, trans, shape);
  if (checked.ok()) checked = buffers;
  std::vector<T> block(shape.item_size());
  if (checked.ok()) to_columns(b.typed_data(), shape.n, shape.nrhs, block.data());
  const dist::ShareOf<T> share{Ai.typed_data(), Aj.typed_data(), Ax.typed_data(),
                               checked.ok() ? count(Ai) : 0, shape.n};
  const dist::BlockOf<T> rhs{block.data(), shape.n, shape.nrhs};
  // The same block is passed as right-hand side and as solution, so the solve happens in place.
  return finish_solve(dist::functions<T>(*api).solve(comm, checked, kind, share, rhs,
                                                     plugin_trans<T>(trans), rhs),
                      block, shape, x);
}

template <typename T>
ffi::Error dist_logdet(dist::Kind kind, sig::S32 Ai, sig::S32 Aj, sig::ValuesOf<T> Ax,
                       sig::ValuesOutOf<T> out, sig::ValuesOutOf<T> inverse, int64_t comm,
                       int64_t inverse_wanted, int64_t n) {
  const dist::Api* api = nullptr;
  CORVANE_RETURN_IF_ERROR(to_error(mumps_api(api)));
  Status checked = status_of(check_same_length(kB, Ai, Aj, Ax));
  if (checked.ok()) checked = status_of(check_result_holds(kB, "out", out, 3));
  // The inverse buffer must hold one value per entry of this share even when the inverse is not
  // wanted; it is then filled with the zeros that entries starts with.
  if (checked.ok()) checked = status_of(check_result_holds(kB, "inverse", inverse, count(Ai)));
  const dist::ShareOf<T> share{Ai.typed_data(), Aj.typed_data(), Ax.typed_data(),
                               checked.ok() ? count(Ai) : 0, n};
  T det[3];
  // A non-null pointer asks for the entries, even where this share has none.
  std::vector<T> entries(checked.ok() ? count(Ai) : 0);
  // An empty vector's data() may be null, which would read as a request for no inverse, so a share
  // without entries points at this dummy instead.
  T none;
  T* into = inverse_wanted == 0 ? nullptr : entries.empty() ? &none : entries.data();
  CORVANE_RETURN_IF_ERROR(
      to_error(dist::functions<T>(*api).logdet(comm, checked, kind, share, det, into)));
  std::copy(det, det + 3, out->typed_data());
  std::copy(entries.begin(), entries.end(), inverse->typed_data());
  return ffi::Error::Success();
}

template <typename T>
ffi::Error dist_factor(dist::Kind kind, sig::S32 Ai, sig::S32 Aj, sig::ValuesOf<T> Ax,
                       sig::S64Out token, int64_t comm, int64_t n) {
  const dist::Api* api = nullptr;
  CORVANE_RETURN_IF_ERROR(to_error(mumps_api(api)));
  Status checked = status_of(check_same_length(kB, Ai, Aj, Ax));
  if (checked.ok()) checked = status_of(check_result_holds(kB, "token", token, 2));
  const dist::ShareOf<T> share{Ai.typed_data(), Aj.typed_data(), Ax.typed_data(),
                               checked.ok() ? count(Ai) : 0, n};
  // The plugin writes the two token words here, and they reach the caller's buffer only if the
  // factorization succeeded.
  int64_t made[2] = {0, 0};
  CORVANE_RETURN_IF_ERROR(
      to_error(dist::functions<T>(*api).factor(comm, checked, kind, share, made)));
  token->typed_data()[0] = made[0];
  token->typed_data()[1] = made[1];
  return ffi::Error::Success();
}

template <typename T>
ffi::Error dist_solve_factor(sig::S64 token, sig::ValuesOf<T> b, sig::ValuesOutOf<T> x,
                             int64_t comm, int64_t trans) {
  const dist::Api* api = nullptr;
  CORVANE_RETURN_IF_ERROR(to_error(mumps_api(api)));
  RhsShape shape;
  Status checked = status_of(check_single_token(kB, token));
  const Status buffers = check_solve_buffers<T>(b, x, trans, shape);
  if (checked.ok()) checked = buffers;
  std::vector<T> block(shape.item_size());
  if (checked.ok()) to_columns(b.typed_data(), shape.n, shape.nrhs, block.data());
  // Replaces a token that failed its check, so the plugin gets a pointer to two readable words
  // whatever the size of the caller's buffer.
  const int64_t none[2] = {0, 0};
  const dist::BlockOf<T> rhs{block.data(), shape.n, shape.nrhs};
  return finish_solve(
      dist::functions<T>(*api).solve_factor(comm, checked, checked.ok() ? token.typed_data() : none,
                                            rhs, plugin_trans<T>(trans), rhs),
      block, shape, x);
}

template <typename T>
ffi::Error dist_logdet_factor(sig::S64 token, sig::ValuesOutOf<T> out, int64_t comm) {
  const dist::Api* api = nullptr;
  CORVANE_RETURN_IF_ERROR(to_error(mumps_api(api)));
  Status checked = status_of(check_single_token(kB, token));
  // Two values here, against the three that dist_logdet needs.
  if (checked.ok()) checked = status_of(check_result_holds(kB, "out", out, 2));
  const int64_t none[2] = {0, 0};
  T det[2];
  CORVANE_RETURN_IF_ERROR(to_error(dist::functions<T>(*api).logdet_factor(
      comm, checked, checked.ok() ? token.typed_data() : none, det)));
  out->typed_data()[0] = det[0];
  out->typed_data()[1] = det[1];
  return ffi::Error::Success();
}

// The bodies are templates defined here and only declared in the header, so each value type the
// handlers use has to be instantiated below or linking fails.
#define CORVANE_DIST_BODIES(T)                                                                  \
  template ffi::Error dist_solve<T>(dist::Kind, sig::S32, sig::S32, sig::ValuesOf<T>,           \
                                    sig::ValuesOf<T>, sig::ValuesOutOf<T>, int64_t, int64_t);   \
  template ffi::Error dist_logdet<T>(dist::Kind, sig::S32, sig::S32, sig::ValuesOf<T>,          \
                                     sig::ValuesOutOf<T>, sig::ValuesOutOf<T>, int64_t, int64_t, \
                                     int64_t);                                                  \
  template ffi::Error dist_factor<T>(dist::Kind, sig::S32, sig::S32, sig::ValuesOf<T>,          \
                                     sig::S64Out, int64_t, int64_t);                            \
  template ffi::Error dist_solve_factor<T>(sig::S64, sig::ValuesOf<T>, sig::ValuesOutOf<T>,     \
                                           int64_t, int64_t);                                   \
  template ffi::Error dist_logdet_factor<T>(sig::S64, sig::ValuesOutOf<T>, int64_t);
CORVANE_DIST_BODIES(double)
CORVANE_DIST_BODIES(Complex)
#undef CORVANE_DIST_BODIES

}  // namespace corvane
