#include "cholmod/chol_solve.h"

#include <algorithm>

#include "base/backend.h"
#include "base/values.h"
#include "cholmod/chol_context.h"
#include "parallel/panel_executor.h"
#include "parallel/panel_layout.h"

namespace corvane {

namespace {

// For a supernodal factor CHOLMOD's own solve copies the panel in (Y = P·B),
// runs its supernodal triangular solves on Y and copies it out (X = Pᵀ·Y).
// The change between the row-major block and a column-major panel has to be
// made anyway, so it carries the permutation and the triangular solves run on
// the panel itself: the same operations on the same numbers, one pass over
// the block fewer each way. Modes 7 and 8 (no triangular solve) and
// simplicial factors keep CHOLMOD's own path.
bool solves_in_panel(const cholmod_factor* factor, int mode, int64_t n, int64_t w) {
  return factor->is_super && mode >= CHOLMOD_A && mode <= CHOLMOD_D && n > 0 && w > 0;
}

// CHOLMOD's xtype for values of type T (interleaved complex).
template <typename T>
constexpr int kXtype = kIsComplex<T> ? CHOLMOD_COMPLEX : CHOLMOD_REAL;

template <typename T>
std::string solve_supernodal_panel(const cholmod_factor* factor, int mode, const T* b,
                                   int64_t n, int64_t ld, int64_t c0, int64_t w, T* x) {
  cholmod_common* common = thread_chol_common();
  CholScratch<T>& ws = chol_workspace().scratch<T>();
  cholmod_factor* f = const_cast<cholmod_factor*>(factor);
  // CHOLMOD permutes only for the full solve, and not for a natural ordering.
  const int32_t* perm = mode == CHOLMOD_A && f->ordering != CHOLMOD_NATURAL
                            ? static_cast<const int32_t*>(f->Perm)
                            : nullptr;

  ws.panel_scratch.resize(static_cast<size_t>(n * w));
  gather_panel(b, n, ld, c0, w, ws.panel_scratch.data(), perm);
  cholmod_dense y{};
  y.nrow = static_cast<size_t>(n);
  y.ncol = static_cast<size_t>(w);
  y.nzmax = static_cast<size_t>(n * w);
  y.d = static_cast<size_t>(n);
  y.x = ws.panel_scratch.data();
  y.xtype = kXtype<T>;
  y.dtype = CHOLMOD_DOUBLE;

  common->status = CHOLMOD_OK;
  cholmod_dense* e = cholmod_ensure_dense(&ws.solve_e, static_cast<size_t>(w), f->maxesize,
                                          static_cast<size_t>(w), kXtype<T>, common);
  if (e == nullptr || common->status < 0) {
    return library_failure(Backend::kChol, "cholmod_solve", common->status);
  }
  const bool forward = mode == CHOLMOD_A || mode == CHOLMOD_LDLt || mode == CHOLMOD_LD ||
                       mode == CHOLMOD_L;
  const bool backward = mode == CHOLMOD_A || mode == CHOLMOD_LDLt || mode == CHOLMOD_DLt ||
                        mode == CHOLMOD_Lt;
  if ((forward && !cholmod_super_lsolve(f, &y, e, common)) ||
      (backward && !cholmod_super_ltsolve(f, &y, e, common)) || common->status < 0) {
    return library_failure(Backend::kChol, "cholmod_solve", common->status);
  }
  scatter_panel(ws.panel_scratch.data(), n, ld, c0, w, x, perm);
  return std::string();
}

}  // namespace

template <typename T>
std::string solve_chol_panel(const cholmod_factor* factor, int mode, const T* b, int64_t n,
                             int64_t ld, int64_t c0, int64_t w, T* x) {
  if (solves_in_panel(factor, mode, n, w)) {
    return solve_supernodal_panel(factor, mode, b, n, ld, c0, w, x);
  }
  cholmod_common* common = thread_chol_common();
  CholScratch<T>& ws = chol_workspace().scratch<T>();

  cholmod_dense rhs{};
  rhs.nrow = static_cast<size_t>(n);
  rhs.ncol = static_cast<size_t>(w);
  rhs.nzmax = static_cast<size_t>(n * w);
  rhs.d = static_cast<size_t>(n);
  rhs.z = nullptr;
  rhs.xtype = kXtype<T>;
  rhs.dtype = CHOLMOD_DOUBLE;
  if (ld > 1) {
    ws.panel_scratch.resize(static_cast<size_t>(n * w));
    gather_panel(b, n, ld, c0, w, ws.panel_scratch.data());
    rhs.x = ws.panel_scratch.data();
  } else {
    // A single column is already contiguous; CHOLMOD only reads it.
    rhs.x = const_cast<T*>(b);
  }

  // CHOLMOD refuses a dense block without storage even when it has no
  // entries, and an empty block's pointer (a never-grown scratch vector, an
  // empty buffer) may be null: the outcome must not depend on that.
  T no_entries = 0.0;
  if (rhs.x == nullptr) rhs.x = &no_entries;

  common->status = CHOLMOD_OK;
  const int ok = cholmod_solve2(mode, const_cast<cholmod_factor*>(factor), &rhs, nullptr,
                                &ws.solve_x, nullptr, &ws.solve_y, &ws.solve_e, common);
  if (!ok || ws.solve_x == nullptr || common->status < 0) {
    return library_failure(Backend::kChol, "cholmod_solve", common->status);
  }
  const T* s = static_cast<const T*>(ws.solve_x->x);
  if (ld == 1) {
    // std::copy, not memcpy: an empty block's x may be null.
    std::copy(s, s + n, x);
  } else {
    scatter_panel(s, n, ld, c0, w, x);
  }
  return std::string();
}

template <typename T>
Status chol_solve_one(const cholmod_factor* factor, int mode, const T* b, int64_t n,
                      int64_t nrhs, T* x) {
  // An empty block has nothing to solve, and CHOLMOD refuses its null data.
  if (n == 0 || nrhs == 0) return Status::Ok();
  const uint32_t workers = panel_workers(nrhs);
  std::string text;
  if (workers == 1) {
    text = solve_chol_panel(factor, mode, b, n, nrhs, 0, nrhs, x);
  } else {
    text = for_each_panel(nrhs, workers, [&]() {
      return [&](int64_t c0, int64_t w) {
        return solve_chol_panel(factor, mode, b, n, nrhs, c0, w, x);
      };
    });
  }
  if (text.empty()) return Status::Ok();
  return Status::Internal(std::move(text));
}

template std::string solve_chol_panel(const cholmod_factor*, int, const double*, int64_t, int64_t,
                                      int64_t, int64_t, double*);
template std::string solve_chol_panel(const cholmod_factor*, int, const Complex*, int64_t,
                                      int64_t, int64_t, int64_t, Complex*);
template Status chol_solve_one(const cholmod_factor*, int, const double*, int64_t, int64_t,
                               double*);
template Status chol_solve_one(const cholmod_factor*, int, const Complex*, int64_t, int64_t,
                               Complex*);

}  // namespace corvane
