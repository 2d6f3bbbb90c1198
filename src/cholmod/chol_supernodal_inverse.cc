#include "cholmod/chol_supernodal_inverse.h"

#include <algorithm>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/backend.h"
#include "cholmod/dense_kernels.h"
#include "parallel/panel_executor.h"

namespace corvane {

std::vector<int32_t> supernode_of_columns(const cholmod_factor& L) {
  const int32_t* super = static_cast<const int32_t*>(L.super);
  std::vector<int32_t> super_of(L.n);
  for (size_t s = 0; s < L.nsuper; ++s) {
    std::fill(super_of.begin() + super[s], super_of.begin() + super[s + 1], static_cast<int32_t>(s));
  }
  return super_of;
}

namespace {

// Below this width LAPACK's dpotri costs more in its set-up than in its
// arithmetic, and most supernodes of a 2D problem are this narrow.
constexpr int kSmallBlock = 16;

// dpotri for a narrow block: the lower triangle of (L L')^-1 over L's, as
// W = L^-1 by forward substitution, then W' W.
void small_cholesky_inverse(int nc, double* a, int lda) {
  double w[kSmallBlock * kSmallBlock];
  for (int j = 0; j < nc; ++j) {
    w[j + j * kSmallBlock] = 1.0 / a[j + j * lda];
    for (int i = j + 1; i < nc; ++i) {
      double sum = 0.0;
      for (int k = j; k < i; ++k) sum += a[i + k * lda] * w[k + j * kSmallBlock];
      w[i + j * kSmallBlock] = -sum / a[i + i * lda];
    }
  }
  for (int j = 0; j < nc; ++j) {
    for (int i = j; i < nc; ++i) {
      double sum = 0.0;
      for (int k = i; k < nc; ++k) sum += w[k + i * kSmallBlock] * w[k + j * kSmallBlock];
      a[i + j * lda] = sum;
    }
  }
}

// Below this much work (multiply-adds) a second thread costs more to start
// than it saves.
constexpr double kThreadedWork = 4e6;

struct Scratch {
  std::vector<double> U;    // L_RJ L_JJ^-1
  std::vector<double> ZRR;  // Z_RR, lower triangle
  std::vector<int32_t> rel;  // positions of R's rows in a later supernode's row list
};

// The factor, its inverse's storage and the tree of supernodes.
class BlockRecurrence {
 public:
  BlockRecurrence(const cholmod_factor& L, double* Z)
      : nsuper_(static_cast<int64_t>(L.nsuper)),
        super_(static_cast<const int32_t*>(L.super)),
        pi_(static_cast<const int32_t*>(L.pi)),
        px_(static_cast<const int32_t*>(L.px)),
        ls_(static_cast<const int32_t*>(L.s)),
        lx_(static_cast<const double*>(L.x)),
        Z_(Z),
        super_of_(supernode_of_columns(L)) {}

  int64_t nsuper() const { return nsuper_; }
  int64_t cols(int64_t s) const { return super_[s + 1] - super_[s]; }
  int64_t below(int64_t s) const { return pi_[s + 1] - pi_[s] - cols(s); }
  // Supernode s's multiply-adds, and the entries it moves.
  double work(int64_t s) const {
    const double nc = static_cast<double>(cols(s)), nr = static_cast<double>(below(s));
    return nc * (nr * nr + nr * nc + nc * nc) + nc * (nc + nr);
  }
  // The supernode holding the first row below s: its parent in the tree.
  int64_t parent(int64_t s) const {
    return below(s) > 0 ? super_of_[ls_[pi_[s] + cols(s)]] : -1;
  }

  // Grows w to what the supernodes `first` to `last` need.
  void fit(Scratch& w, int64_t first, int64_t last) const {
    int64_t max_rows = 0, max_cells = 0;
    for (int64_t s = first; s <= last; ++s) {
      max_rows = std::max(max_rows, below(s));
      max_cells = std::max(max_cells, below(s) * cols(s));
    }
    w.U.resize(std::max(w.U.size(), static_cast<size_t>(max_cells)));
    w.ZRR.resize(std::max(w.ZRR.size(), static_cast<size_t>(max_rows * max_rows)));
    w.rel.resize(std::max(w.rel.size(), static_cast<size_t>(max_rows)));
  }

  // Supernode s's block of Z, from the blocks of the supernodes in R.
  Status invert(int64_t s, Scratch& w) const {
    const int ncols = static_cast<int>(cols(s));
    const int nrows = pi_[s + 1] - pi_[s];
    const int nr = nrows - ncols;
    const int32_t* R = ls_ + pi_[s] + ncols;
    const double* Ls = lx_ + px_[s];
    double* Zs = Z_ + px_[s];
    const double one = 1.0, minus_one = -1.0, zero = 0.0;

    // (L_JJ L_JJ')^-1 in the lower triangle of Zs's diagonal block.
    for (int c = 0; c < ncols; ++c) {
      const int64_t at = static_cast<int64_t>(c) * nrows;
      std::copy(Ls + at + c, Ls + at + ncols, Zs + at + c);
    }
    if (ncols <= kSmallBlock) {
      small_cholesky_inverse(ncols, Zs, nrows);
    } else {
      int info = 0;
      dpotri_("L", &ncols, Zs, &nrows, &info);
      if (info != 0) {
        return Status::Internal(message(Backend::kChol, "dpotri failed in the selected inversion"));
      }
    }
    if (nr == 0) return Status::Ok();

    // U = L_RJ L_JJ^-1.
    double* u = w.U.data();
    for (int c = 0; c < ncols; ++c) {
      const int64_t at = static_cast<int64_t>(c) * nrows;
      std::copy(Ls + at + ncols, Ls + at + nrows, u + static_cast<int64_t>(c) * nr);
    }
    dtrsm_("R", "L", "N", "N", &nr, &ncols, &one, Ls, &nrows, u, &nr);

    // The lower triangle of Z_RR, a run of R's columns at a time: the columns
    // of R in one supernode t hold the rows of R after them among t's rows.
    double* zrr = w.ZRR.data();
    int32_t* rel = w.rel.data();
    int64_t k2 = 0;
    while (k2 < nr) {
      const int32_t t = super_of_[R[k2]];
      const int64_t t0 = super_[t], t1 = super_[t + 1];
      const int64_t trows = pi_[t + 1] - pi_[t];
      const int32_t* tl = ls_ + pi_[t];
      const double* tz = Z_ + px_[t];
      int64_t kend = k2;
      while (kend < nr && R[kend] < t1) {
        rel[kend] = static_cast<int32_t>(R[kend] - t0);
        ++kend;
      }
      int64_t q = t1 - t0;
      for (int64_t k = kend; k < nr; ++k) {
        while (q < trows && tl[q] < R[k]) ++q;
        if (q == trows || tl[q] != R[k]) {
          return Status::Internal(
              message(Backend::kChol, "the factor's pattern is not closed under elimination"));
        }
        rel[k] = static_cast<int32_t>(q);
      }
      for (int64_t kk = k2; kk < kend; ++kk) {
        const double* column = tz + rel[kk] * trows;
        double* dst = zrr + kk * nr;
        for (int64_t k = kk; k < nr; ++k) dst[k] = column[rel[k]];
      }
      k2 = kend;
    }

    // Z_RJ = -Z_RR U, then Z_JJ -= U' Z_RJ (over the whole diagonal block;
    // its upper triangle is scratch).
    dsymm_("L", "L", &nr, &ncols, &minus_one, zrr, &nr, u, &nr, &zero, Zs + ncols, &nrows);
    dgemm_("T", "N", &ncols, &ncols, &nr, &minus_one, u, &nr, Zs + ncols, &nrows, &one, Zs, &nrows);
    return Status::Ok();
  }

 private:
  int64_t nsuper_;
  const int32_t* super_;
  const int32_t* pi_;
  const int32_t* px_;
  const int32_t* ls_;
  const double* lx_;
  double* Z_;
  std::vector<int32_t> super_of_;
};

// How the supernodes are shared among threads: a supernode needs only its
// ancestors' blocks, so disjoint subtrees are independent. `top` (ancestors
// of every subtree handed out) runs first on the calling thread; then each
// worker takes its subtrees.
struct Schedule {
  std::vector<int64_t> top;                  // in decreasing order
  std::vector<std::vector<int64_t>> roots;   // per worker: roots of its subtrees
  std::vector<int64_t> first;                // lowest supernode of each subtree
};

// Splits the tree for `workers` threads, or leaves `roots` empty when one
// thread should do it all. Subtrees must be ranges of supernodes (CHOLMOD
// numbers them in postorder); work is counted in multiply-adds.
Schedule split(const BlockRecurrence& r, uint32_t workers) {
  Schedule plan;
  const int64_t ns = r.nsuper();
  if (workers < 2 || ns < 2) return plan;
  std::vector<double> work(static_cast<size_t>(ns));
  std::vector<int64_t> size(static_cast<size_t>(ns), 1);
  std::vector<std::vector<int64_t>> children(static_cast<size_t>(ns));
  std::vector<int64_t> roots;
  plan.first.resize(static_cast<size_t>(ns));
  for (int64_t s = 0; s < ns; ++s) plan.first[s] = s;
  double total = 0.0;
  for (int64_t s = 0; s < ns; ++s) {
    work[s] += r.work(s);
    total += r.work(s);
    const int64_t p = r.parent(s);
    if (p < 0) {
      roots.push_back(s);
      continue;
    }
    if (p <= s) return plan;  // not a postorder
    work[p] += work[s];
    size[p] += size[s];
    plan.first[p] = std::min(plan.first[p], plan.first[s]);
    children[p].push_back(s);
  }
  for (int64_t s = 0; s < ns; ++s) {
    if (size[s] != s - plan.first[s] + 1) return plan;
  }
  if (total < kThreadedWork) return plan;

  // Opens the heaviest subtree into its root (to `top`) and its children
  // while it alone outweighs a worker's share; at most a few hundred times,
  // which reaches well below the top separators of a nested dissection.
  std::vector<int64_t> frontier = roots;
  auto heavier = [&](int64_t a, int64_t b) { return work[a] < work[b]; };
  for (int step = 0; step < 256 && !frontier.empty(); ++step) {
    auto heaviest = std::max_element(frontier.begin(), frontier.end(), heavier);
    double open = 0.0;
    for (int64_t s : frontier) open += work[s];
    if (work[*heaviest] <= open / workers) break;
    const int64_t s = *heaviest;
    frontier.erase(heaviest);
    plan.top.push_back(s);
    frontier.insert(frontier.end(), children[s].begin(), children[s].end());
  }
  // The heaviest subtree first to the least loaded worker.
  std::sort(frontier.begin(), frontier.end(), [&](int64_t a, int64_t b) { return work[a] > work[b]; });
  plan.roots.resize(workers);
  std::vector<double> load(workers, 0.0);
  for (int64_t s : frontier) {
    const size_t w = std::min_element(load.begin(), load.end()) - load.begin();
    plan.roots[w].push_back(s);
    load[w] += work[s];
  }
  std::sort(plan.top.begin(), plan.top.end(), std::greater<int64_t>());
  return plan;
}

}  // namespace

// The block form of the Takahashi recurrence. For supernode s with columns J
// and the rows R below them, L_RJ = U L_JJ, and
//   Z_RJ = -Z_RR U,   Z_JJ = (L_JJ L_JJ')^-1 - U' Z_RJ.
// R is a clique of L's pattern, so Z_RR lies on the pattern, in the blocks
// of supernodes after s: going from the last supernode to the first, each
// block needs only blocks already done. Z_RR is gathered into a dense
// symmetric block and the rest is BLAS-3 (dtrsm, dsymm, dgemm) and LAPACK's
// dpotri. Each supernode's arithmetic is the same whichever thread does it.
Status supernodal_inverse(const cholmod_factor& L, std::unique_ptr<double[]>& Zout) {
  const int64_t nsuper = static_cast<int64_t>(L.nsuper);
  const int32_t* px = static_cast<const int32_t*>(L.px);
  // Every entry the algorithm reads is written first.
  std::unique_ptr<double[]> Z(new double[nsuper > 0 ? static_cast<size_t>(px[nsuper]) : 1]);
  const BlockRecurrence recurrence(L, Z.get());
  const Schedule plan = split(recurrence, call_thread_budget());

  Scratch scratch;
  recurrence.fit(scratch, 0, nsuper - 1);
  if (plan.roots.empty()) {
    for (int64_t s = nsuper - 1; s >= 0; --s) CORVANE_RETURN_IF_ERROR(recurrence.invert(s, scratch));
    Zout = std::move(Z);
    return Status::Ok();
  }
  for (int64_t s : plan.top) CORVANE_RETURN_IF_ERROR(recurrence.invert(s, scratch));
  std::vector<Scratch> scratches(plan.roots.size());
  scratches[0] = std::move(scratch);
  // Each worker's scratch fits its own subtrees, which are smaller than the top.
  for (size_t w = 1; w < scratches.size(); ++w) {
    for (int64_t root : plan.roots[w]) recurrence.fit(scratches[w], plan.first[root], root);
  }
  std::vector<Status> status(plan.roots.size(), Status::Ok());
  auto run = [&](size_t w) {
    for (int64_t root : plan.roots[w]) {
      for (int64_t s = root; s >= plan.first[root] && status[w].ok(); --s) {
        status[w] = recurrence.invert(s, scratches[w]);
      }
    }
  };
  {
    std::vector<std::thread> threads;
    // A worker that cannot start leaves its share to the calling thread.
    // Nothing may throw once a thread runs: a joinable thread must not be destroyed.
    std::vector<size_t> unstarted;
    threads.reserve(plan.roots.size());
    unstarted.reserve(plan.roots.size());
    for (size_t w = 1; w < plan.roots.size(); ++w) {
      try {
        threads.emplace_back(run, w);
      } catch (const std::system_error&) {
        unstarted.push_back(w);
      }
    }
    run(0);
    for (size_t w : unstarted) run(w);
    for (std::thread& thread : threads) thread.join();
  }
  for (const Status& s : status) CORVANE_RETURN_IF_ERROR(s);
  Zout = std::move(Z);
  return Status::Ok();
}

}  // namespace corvane
