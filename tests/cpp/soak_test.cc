// A timed soak of every handler: worker threads (CORVANE_SOAK_THREADS,
// default 8) call a random mix of all the catalogue's handlers on a few shared
// patterns for CORVANE_SOAK_SECONDS (default 4), while one more thread keeps
// clearing the caches and changing every capacity, the token bound and the
// supernodal mode (CHOLMOD's answers do not depend on the factor kind). Each
// answer is compared with a reference made on one thread before the soak
// (itself checked against dense linear algebra where that is easy), and the
// only failures allowed are the ones a case is built to give and stale tokens.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/cache_control.h"
#include "ffi/dist_handlers.h"
#include "ffi/handlers.h"
#include "ffi_harness.h"
#include "triplets.h"

namespace corvane {
namespace {

using harness::CallResult;
using harness::Frame;
using Rng = std::mt19937_64;

constexpr int kInvalidArgument = XLA_FFI_Error_Code_INVALID_ARGUMENT;

double env_number(const char* name, double fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  return end != text && value > 0 ? value : fallback;
}

// ---------------------------------------------------------------------------
// Matrices and dense references

// Row-major dense form. `upper_only`: CHOLMOD's reading (entries below the
// diagonal ignored, the upper triangle mirrored); otherwise every entry.
std::vector<double> dense(const Triplets& t, bool upper_only) {
  const size_t n = static_cast<size_t>(t.n);
  std::vector<double> a(n * n, 0.0);
  for (size_t k = 0; k < t.Ai.size(); ++k) {
    const size_t i = t.Ai[k], j = t.Aj[k];
    if (upper_only && i > j) continue;
    a[i * n + j] += t.Ax[k];
    if (upper_only && i != j) a[j * n + i] += t.Ax[k];
  }
  return a;
}

// Gaussian elimination with partial pivoting on a copy of `a` (row-major
// n x n): solves A X = B (or A' X = B) for the row-major n x m block B and
// returns log |det A|.
double dense_solve(std::vector<double> a, size_t n, bool trans, std::vector<double>* block,
                   size_t m) {
  if (trans) {
    for (size_t i = 0; i < n; ++i)
      for (size_t j = i + 1; j < n; ++j) std::swap(a[i * n + j], a[j * n + i]);
  }
  std::vector<double>& b = *block;
  double logabsdet = 0.0;
  for (size_t k = 0; k < n; ++k) {
    size_t p = k;
    for (size_t i = k + 1; i < n; ++i)
      if (std::fabs(a[i * n + k]) > std::fabs(a[p * n + k])) p = i;
    if (p != k) {
      for (size_t j = 0; j < n; ++j) std::swap(a[k * n + j], a[p * n + j]);
      for (size_t j = 0; j < m; ++j) std::swap(b[k * m + j], b[p * m + j]);
    }
    logabsdet += std::log(std::fabs(a[k * n + k]));
    for (size_t i = k + 1; i < n; ++i) {
      const double f = a[i * n + k] / a[k * n + k];
      for (size_t j = k; j < n; ++j) a[i * n + j] -= f * a[k * n + j];
      for (size_t j = 0; j < m; ++j) b[i * m + j] -= f * b[k * m + j];
    }
  }
  for (size_t k = n; k-- > 0;) {
    for (size_t j = 0; j < m; ++j) {
      double s = b[k * m + j];
      for (size_t i = k + 1; i < n; ++i) s -= a[k * n + i] * b[i * m + j];
      b[k * m + j] = s / a[k * n + k];
    }
  }
  return logabsdet;
}

std::vector<double> random_vector(Rng& rng, size_t count) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> v(count);
  for (double& x : v) x = u(rng);
  return v;
}

// The structure of a symmetric pattern: its upper-triangle entries, with
// extras that the assembly must handle (a split diagonal entry, mirrored
// lower entries that CHOLMOD ignores).
struct SpdPattern {
  int64_t n;
  std::vector<std::pair<int32_t, int32_t>> upper;  // i < j
};

SpdPattern spd_pattern(int64_t n, Rng& rng) {
  SpdPattern p{n, {}};
  std::bernoulli_distribution keep(std::min(1.0, 3.0 / static_cast<double>(n)));
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = i + 1; j < n; ++j)
      if (j == i + 1 || keep(rng)) p.upper.push_back({i, j});
  return p;
}

// Diagonally dominant values on the pattern; `diag_shift` added to one
// diagonal entry (a large negative shift makes the matrix indefinite).
Triplets spd_values(const SpdPattern& p, Rng& rng, double diag_shift = 0.0) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Triplets t;
  t.n = p.n;
  std::vector<double> row_sum(static_cast<size_t>(p.n), 0.0);
  std::vector<double> off;
  for (auto [i, j] : p.upper) {
    const double v = u(rng);
    off.push_back(v);
    row_sum[i] += std::fabs(v), row_sum[j] += std::fabs(v);
  }
  for (int32_t i = 0; i < p.n; ++i) {
    double d = row_sum[i] + 1.0 + 0.5 * (u(rng) + 1.0);
    if (i == p.n / 2) d += diag_shift;
    if (i == 0) {
      t.add(0, 0, 0.25 * d), t.add(0, 0, 0.75 * d);  // duplicates are summed
    } else {
      t.add(i, i, d);
    }
  }
  for (size_t k = 0; k < p.upper.size(); ++k) {
    auto [i, j] = p.upper[k];
    t.add(i, j, off[k]);
    if (k % 3 == 0) t.add(j, i, 100.0 + off[k]);  // below the diagonal: ignored
  }
  return t;
}

// An unsymmetric pattern for the LU back ends: the diagonal, a superdiagonal
// and random entries on both sides.
std::vector<std::pair<int32_t, int32_t>> lu_pattern(int64_t n, Rng& rng) {
  std::vector<std::pair<int32_t, int32_t>> entries;
  std::bernoulli_distribution keep(std::min(1.0, 3.0 / static_cast<double>(n)));
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < n; ++j)
      if (i == j || j == i + 1 || (i != j && keep(rng))) entries.push_back({i, j});
  std::shuffle(entries.begin(), entries.end(), rng);
  return entries;
}

// Values with a dominant diagonal; `zero_row` >= 0 zeroes that row, which
// leaves the pattern intact and makes the matrix singular.
Triplets lu_values(int64_t n, const std::vector<std::pair<int32_t, int32_t>>& entries, Rng& rng,
                   int zero_row = -1) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Triplets t;
  t.n = n;
  for (auto [i, j] : entries) t.add(i, j, i == j ? 0.0 : u(rng));
  std::vector<double> row_sum(static_cast<size_t>(n), 0.0);
  for (size_t k = 0; k < t.Ax.size(); ++k) row_sum[t.Ai[k]] += std::fabs(t.Ax[k]);
  for (size_t k = 0; k < t.Ax.size(); ++k) {
    if (t.Ai[k] == t.Aj[k]) t.Ax[k] = (u(rng) < 0 ? -1.0 : 1.0) * (row_sum[t.Ai[k]] + 1.5);
    if (t.Ai[k] == zero_row) t.Ax[k] = 0.0;
  }
  return t;
}

// ---------------------------------------------------------------------------
// Back ends, cases and the operations on them

enum Lib { kChol = 0, kKlu = 1, kUmf = 2 };
constexpr int kLibs = 3;
constexpr const char* kLibName[kLibs] = {"cholmod", "klu", "umfpack"};

std::string stale_text(Lib lib) {
  static const char* prefix[kLibs] = {"corvane: ", "corvane(klu): ", "corvane(umfpack): "};
  return std::string(prefix[lib]) +
         "stale factor token -- more than set_token_cache_size() newer tokens were created since "
         "this one (or clear_cache ran); refactor, or raise the token cache size";
}

struct TokenEntries {
  const char* factor;
  const char* solve;
  const char* solve_batched;
  const char* logdet;
  const char* logdet_batched;
  const char* solve_attr;  // "mode" or "trans"
  int64_t modes;           // the solve attribute takes 0 .. modes - 1
};

constexpr const char* kSolveName[kLibs] = {"solve_f64", "lu_solve_f64", "umf_solve_f64"};
constexpr const char* kLogdetName[kLibs] = {"logdet_f64", "lu_logdet_f64", "umf_logdet_f64"};

constexpr TokenEntries kTokenEntries[kLibs] = {
    {"factor_f64", "solve_factor_f64", "solve_factor_batched_f64", "logdet_factor_f64",
     "logdet_factor_batched_f64", "mode", 9},
    {"lu_factor_f64", "lu_solve_factor_f64", "lu_solve_factor_batched_f64", "lu_logdet_factor_f64",
     "lu_logdet_factor_batched_f64", "trans", 2},
    {"umf_factor_f64", "umf_solve_factor_f64", "umf_solve_factor_batched_f64",
     "umf_logdet_factor_f64", "umf_logdet_factor_batched_f64", "trans", 2},
};

// Their twins that report failed factorizations, which give the same answers
// for the good cases whose tokens the soak passes around.
constexpr TokenEntries kTryTokenEntries[kLibs] = {
    {"try_factor_f64", "try_solve_factor_f64", "try_solve_factor_batched_f64",
     "try_logdet_factor_f64", "try_logdet_factor_batched_f64", "mode", 9},
    {"try_lu_factor_f64", "try_lu_solve_factor_f64", "try_lu_solve_factor_batched_f64",
     "try_lu_logdet_factor_f64", "try_lu_logdet_factor_batched_f64", "trans", 2},
    {"try_umf_factor_f64", "try_umf_solve_factor_f64", "try_umf_solve_factor_batched_f64",
     "try_umf_logdet_factor_f64", "try_umf_logdet_factor_batched_f64", "trans", 2},
};

XLA_FFI_Handler* find_entry(const std::string& name) {
  for (int k = 0; k < entries::kCatalogueSize; ++k)
    if (name == entries::kCatalogue[k].name) return entries::kCatalogue[k].entry;
  return nullptr;
}

XLA_FFI_Handler* entry_named(const std::string& name) {
  XLA_FFI_Handler* entry = find_entry(name);
  if (entry == nullptr) ADD_FAILURE() << "no handler " << name;
  return entry;
}

// One matrix (a value set on a shared pattern) with its right-hand sides and
// the reference answers for them, per solve mode (CHOLMOD) or trans (LU).
struct Case {
  Lib lib;
  int pattern;
  Triplets t;
  std::vector<double> b1, b3;  // (n) and (n, 3)
  std::vector<std::vector<double>> x1, x3;
  double logdet = 0.0;
  bool fails = false;  // built to fail factorization; used only by plain ops

  Case(Lib l, int p, Triplets triplets, bool failing = false)
      : lib(l), pattern(p), t(std::move(triplets)), fails(failing) {}
};

// What a call must give: its code and message, and on success its results.
struct Expect {
  int code = 0;
  std::string message;
  std::vector<std::vector<double>> results;
  double seconds = 0.0;  // how long the call took (never compared)
};

// A call with fixed inputs; its expectation comes from a call on one thread
// before the soak.
struct Op {
  std::string handler;
  Frame frame;
  Expect expect;
};

Frame coo_frame(const Triplets& t) {
  Frame f;
  f.arg_s32(t.Ai).arg_s32(t.Aj).arg_f64(t.Ax);
  return f;
}

bool close(const std::vector<double>& got, const std::vector<double>& want, std::string& why) {
  if (got.size() != want.size()) {
    why = "size " + std::to_string(got.size()) + " instead of " + std::to_string(want.size());
    return false;
  }
  double scale = 1.0;
  for (double w : want) scale = std::max(scale, std::fabs(w));
  for (size_t k = 0; k < got.size(); ++k) {
    // A failed item is NaN, and only NaN matches it.
    if (std::isnan(want[k]) && std::isnan(got[k])) continue;
    // KLU's refactorization keeps an older pivot order, so the rounding
    // differs a little from a fresh factorization.
    if (!(std::fabs(got[k] - want[k]) <= 1e-8 * scale)) {
      why = "element " + std::to_string(k) + ": " + std::to_string(got[k]) + " instead of " +
            std::to_string(want[k]);
      return false;
    }
  }
  return true;
}

Expect observe(Frame& f, XLA_FFI_Handler* entry) {
  const auto start = std::chrono::steady_clock::now();
  CallResult r = f.call(entry);
  Expect e{r.code, r.message, {},
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
  if (r.ok())
    for (size_t i = 0; i < f.num_rets(); ++i) e.results.push_back(f.result_numbers(i));
  return e;
}

// Empty when `got` is what `want` says.
std::string compare(const Expect& got, const Expect& want) {
  if (got.code != want.code || got.message != want.message)
    return "code " + std::to_string(got.code) + " \"" + got.message + "\" instead of code " +
           std::to_string(want.code) + " \"" + want.message + "\"";
  for (size_t i = 0; i < want.results.size(); ++i) {
    std::string why;
    if (!close(got.results[i], want.results[i], why)) return "result " + std::to_string(i) + " " + why;
  }
  return std::string();
}

// ---------------------------------------------------------------------------
// The distributed rows, on MPI_COMM_SELF (one process: every collective is
// local, so they soak like the others). They need the MUMPS plugin, which
// CTest names in CORVANE_MUMPS_PLUGIN; the sanitizer builds leave it out
// (MPI's and MUMPS's own allocations and threads are not instrumented), and
// there, and only there, the distributed rows are exempt.

bool is_distributed(const std::string& handler) { return handler.rfind("dist_", 0) == 0; }

// The float32 and complex twins run their rows' bodies (behind the widening
// of ffi/widening.h, tests/cpp/widening_test.cc, or bound to a complex back
// end, tested from Python); the soak drives the rows.
bool is_twin(const std::string& handler) {
  for (const std::string suffix : {"_f32", "_c128", "_c64"}) {
    if (handler.size() > suffix.size() &&
        handler.compare(handler.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

int64_t self_comm() {
  static const int64_t handle = [] {
    const int64_t h = mumps_comm_self();
    if (h < 0 && std::getenv("CORVANE_MUMPS_PLUGIN") != nullptr) {
      ADD_FAILURE() << "CORVANE_MUMPS_PLUGIN is set but the distributed back end does not load";
    }
    return h;
  }();
  return handle;
}

const char* dist_kind(Lib lib) { return lib == kChol ? "chol" : "lu"; }

Frame dist_frame(const Triplets& t) {
  Frame f;
  f.arg_f64({0.0}, {}).arg_s32(t.Ai).arg_s32(t.Aj).arg_f64(t.Ax);
  return f;
}

std::string dist_evicted_prefix() { return "corvane(mumps): factor token "; }

// ---------------------------------------------------------------------------
// The fixture: cases, plain operations and their references

struct Fixture {
  std::vector<Case> cases;
  std::vector<int> good[kLibs];  // indices of cases that factorize
  std::map<std::string, std::vector<Op>> ops;  // plain ops by handler

  void add(const std::string& handler, Frame frame) { ops[handler].push_back({handler, std::move(frame), {}}); }
};

void build_fixture(Fixture& fx) {
  Rng rng(20240611);
  const int64_t spd_sizes[] = {5, 24, 60};
  const int64_t lu_sizes[] = {6, 31, 59};
  constexpr int kValueSets = 4;

  for (int p = 0; p < 3; ++p) {
    SpdPattern pattern = spd_pattern(spd_sizes[p], rng);
    for (int v = 0; v < kValueSets; ++v) fx.cases.push_back({kChol, p, spd_values(pattern, rng)});
    if (p == 0) {
      fx.cases.push_back({kChol, p, spd_values(pattern, rng, -1000.0), true});
    }
  }
  for (int p = 0; p < 3; ++p) {
    const int64_t n = lu_sizes[p];
    auto entries = lu_pattern(n, rng);
    for (Lib lib : {kKlu, kUmf}) {
      for (int v = 0; v < kValueSets; ++v) fx.cases.push_back({lib, p, lu_values(n, entries, rng)});
      if (p == 0) {
        fx.cases.push_back({lib, p, lu_values(n, entries, rng, 1), true});
      }
    }
  }
  for (size_t c = 0; c < fx.cases.size(); ++c) {
    Case& k = fx.cases[c];
    k.b1 = random_vector(rng, k.t.n);
    k.b3 = random_vector(rng, k.t.n * 3);
    if (!k.fails) fx.good[k.lib].push_back(static_cast<int>(c));
  }
}

// The plain (non-token) operations. Cases of one pattern are consecutive;
// `same_pattern` picks the good cases of case c's pattern.
void build_ops(Fixture& fx) {
  auto same_pattern = [&](const Case& c) {
    std::vector<const Case*> out;
    for (int k : fx.good[c.lib])
      if (fx.cases[k].pattern == c.pattern) out.push_back(&fx.cases[k]);
    return out;
  };
  static const char* batched_name[kLibs] = {"solve_batched_f64", "lu_solve_batched_f64",
                                            "umf_solve_batched_f64"};
  Rng rng(7);

  for (const Case& c : fx.cases) {
    const int64_t n = c.t.n;
    const char* attr = kTokenEntries[c.lib].solve_attr;
    const int64_t modes = kTokenEntries[c.lib].modes;
    for (int64_t m = 0; m < modes; ++m) {
      fx.add(kSolveName[c.lib], coo_frame(c.t).arg_f64(c.b1).ret_f64({n}).attr(attr, m));
      fx.add(kSolveName[c.lib], coo_frame(c.t).arg_f64(c.b3, {n, 3}).ret_f64({n, 3}).attr(attr, m));
    }
    fx.add(kLogdetName[c.lib], coo_frame(c.t).ret_f64({}).attr("n", n));
    fx.add("triangle_sides_s32",
           Frame().arg_s32(c.t.Ai).arg_s32(c.t.Aj).ret_zeros(XLA_FFI_DataType_S32, {}));
    fx.add("triangle_check_f64", coo_frame(c.t).ret_f64({}).attr("n", n));

    // Batched: this case with the others of its pattern, in a shuffled order;
    // a failing case as the middle item, amid good ones.
    std::vector<const Case*> items = same_pattern(c);
    std::shuffle(items.begin(), items.end(), rng);
    items.resize(3);
    if (c.fails) items[1] = &c;
    const int64_t batch = static_cast<int64_t>(items.size());
    const int64_t nnz = static_cast<int64_t>(c.t.Ax.size());
    std::vector<double> ax, bs;
    for (const Case* item : items) {
      ax.insert(ax.end(), item->t.Ax.begin(), item->t.Ax.end());
      bs.insert(bs.end(), item->b1.begin(), item->b1.end());
    }
    const int64_t mode = static_cast<int64_t>(rng() % modes);
    fx.add(batched_name[c.lib], Frame()
                                    .arg_s32(c.t.Ai)
                                    .arg_s32(c.t.Aj)
                                    .arg_f64(ax, {batch, nnz})
                                    .arg_f64(bs, {batch, n})
                                    .ret_f64({batch, n})
                                    .attr(attr, mode));
    const auto batched_values = [&] {
      return Frame().arg_s32(c.t.Ai).arg_s32(c.t.Aj).arg_f64(ax, {batch, nnz});
    };
    if (c.lib != kChol) {
      fx.add(c.lib == kKlu ? "lu_logdet_batched_f64" : "umf_logdet_batched_f64",
             batched_values().ret_f64({batch}).attr("n", n));
      fx.add(c.lib == kKlu ? "lu_slogdet_f64" : "umf_slogdet_f64",
             batched_values().ret_f64({batch, 2}).attr("n", n));
      continue;
    }
    fx.add("try_logdet_batched_f64", batched_values().ret_f64({batch}).attr("n", n));
    if (c.fails) continue;

    for (const char* name : {"selinv_f64", "selinv_blocked_f64"}) {
      fx.add(name, coo_frame(c.t).ret_f64({nnz}).attr("n", n));
    }
    for (int64_t downdate : {0, 1}) {
      std::vector<double> C = random_vector(rng, n * 2);
      for (double& v : C) v *= downdate ? 0.2 : 1.0;
      fx.add("updown_solve_f64", coo_frame(c.t)
                                     .arg_f64(C, {n, 2})
                                     .arg_f64(c.b3, {n, 3})
                                     .ret_f64({n, 3})
                                     .ret_f64({})
                                     .attr("mode", downdate ? static_cast<int64_t>(rng() % 9) : 0)
                                     .attr("downdate", downdate));
    }
    // Chains: A^-1 by P' (LDL')^-1 P on a vector, L^-1 then D^-1 on a block,
    // and a copy; then the log-determinant.
    fx.add("factor_solve_f64", coo_frame(c.t)
                                   .arg_f64(c.b1)
                                   .arg_f64(c.b3, {n, 3})
                                   .arg_f64(c.b1)
                                   .ret_f64({n})
                                   .ret_f64({n, 3})
                                   .ret_f64({n})
                                   .ret_f64({})
                                   .attr_array("mode_chain", {7, 1, 8, 4, 6})
                                   .attr_array("chain_lens", {3, 2, 0})
                                   .attr("want_logdet", 1)
                                   .attr("n", n));
    std::vector<double> b3s;
    for (const Case* item : items) b3s.insert(b3s.end(), item->b3.begin(), item->b3.end());
    fx.add("factor_solve_batched_f64", Frame()
                                           .arg_s32(c.t.Ai)
                                           .arg_s32(c.t.Aj)
                                           .arg_f64(ax, {batch, nnz})
                                           .arg_f64(b3s, {batch, n, 3})
                                           .ret_f64({batch, n, 3})
                                           .ret_f64({batch})
                                           .attr_array("mode_chain", {0})
                                           .attr_array("chain_lens", {1})
                                           .attr("want_logdet", 1)
                                           .attr("n", n));
  }

  // The distributed solves and log-determinants of a few good cases (their
  // answers are checked against CHOLMOD's and KLU's in make_references).
  if (self_comm() >= 0) {
    for (Lib lib : {kChol, kKlu}) {
      for (size_t g = 0; g < fx.good[lib].size(); g += 3) {
        const Case& c = fx.cases[fx.good[lib][g]];
        const int64_t n = c.t.n, nnz = static_cast<int64_t>(c.t.Ax.size());
        const std::string kind = dist_kind(lib);
        for (int64_t trans : {0, 1}) {
          fx.add("dist_" + kind + "_solve_f64", dist_frame(c.t).arg_f64(c.b3, {n, 3})
                                                    .ret_f64({n, 3}).ret_f64({})
                                                    .attr("comm", self_comm()).attr("trans", trans));
        }
        for (int64_t inverse : {0, 1}) {
          fx.add("dist_" + kind + "_logdet_f64", dist_frame(c.t).ret_f64({3}).ret_f64({nnz})
                                                     .ret_f64({}).attr("comm", self_comm())
                                                     .attr("inverse", inverse).attr("n", n));
        }
      }
    }
  }

  // The explained twins take their base rows' frames (what they answer,
  // failures told in the caller's terms, is recorded by make_references);
  // the batched ones also the numbering of their items, here items 2 to
  // 2 + batch - 1 of a larger batch.
  const std::string explained = "explained_";
  for (int k = 0; k < entries::kCatalogueSize; ++k) {
    const std::string name = entries::kCatalogue[k].name;
    if (name.rfind(explained, 0) != 0) continue;
    // (CHOLMOD's batched log-determinant has only its reporting twin here;
    // explained_factor_f64 makes tokens, in the factor action.)
    auto base = fx.ops.find(name.substr(explained.size()));
    if (base == fx.ops.end()) base = fx.ops.find("try_" + name.substr(explained.size()));
    if (base == fx.ops.end()) continue;
    const bool numbered = name.find("batched") != std::string::npos ||
                          name.find("slogdet") != std::string::npos;
    const std::vector<Op> frames = base->second;
    for (const Op& op : frames) {
      Frame frame = op.frame;
      if (numbered) {
        const int32_t batch = static_cast<int32_t>(frame.arg_dims(2).at(0));  // Ax (batch, nnz)
        frame.arg_s32({2, 2 + batch + 1});
      }
      fx.add(name, std::move(frame));
    }
  }

  // One wide block per back end, so that solves also run in panels on
  // threads of their own.
  for (Lib lib : {kChol, kKlu, kUmf}) {
    const Case& c = fx.cases[fx.good[lib].back()];
    const int64_t n = c.t.n;
    std::vector<double> wide = random_vector(rng, n * 130);
    fx.add(kSolveName[lib], coo_frame(c.t).arg_f64(wide, {n, 130}).ret_f64({n, 130}).attr(
                                kTokenEntries[lib].solve_attr, lib == kChol ? 0 : 1));
  }

  // The reporting twin of each plain op's handler, on the same frames.
  std::vector<std::pair<std::string, std::vector<Op>>> twins;
  for (const auto& [name, list] : fx.ops) {
    if (find_entry("try_" + name) == nullptr) continue;
    std::vector<Op> copies = list;
    for (Op& op : copies) op.handler = "try_" + name;
    twins.emplace_back("try_" + name, std::move(copies));
  }
  for (auto& [name, list] : twins) {
    std::vector<Op>& into = fx.ops[name];
    into.insert(into.end(), list.begin(), list.end());
  }
}

// Fills every op's expectation with a call on this thread, and the cases'
// reference answers (a solve in every mode, the log-determinant) with calls
// of their own, checking what dense algebra can check.
void make_references(Fixture& fx) {
  clear_cache();
  for (auto& [name, list] : fx.ops)
    for (Op& op : list) op.expect = observe(op.frame, entry_named(name));

  for (Case& c : fx.cases) {
    const size_t n = static_cast<size_t>(c.t.n);
    const int64_t modes = kTokenEntries[c.lib].modes;
    const char* attr = kTokenEntries[c.lib].solve_attr;
      c.x1.assign(modes, {});
    c.x3.assign(modes, {});
    for (int64_t m = 0; m < modes; ++m) {
      Frame f1 = coo_frame(c.t).arg_f64(c.b1).ret_f64({c.t.n}).attr(attr, m);
      Frame f3 = coo_frame(c.t).arg_f64(c.b3, {c.t.n, 3}).ret_f64({c.t.n, 3}).attr(attr, m);
      Expect e1 = observe(f1, entry_named(kSolveName[c.lib]));
      Expect e3 = observe(f3, entry_named(kSolveName[c.lib]));
      ASSERT_EQ(e1.code == 0, !c.fails) << e1.message;
      ASSERT_EQ(e3.code == 0, !c.fails) << e3.message;
      if (!c.fails) c.x1[m] = e1.results[0], c.x3[m] = e3.results[0];
    }
    Frame fl = coo_frame(c.t).ret_f64({}).attr("n", c.t.n);
    Expect el = observe(fl, entry_named(kLogdetName[c.lib]));
    ASSERT_EQ(el.code == 0, !c.fails) << el.message;
    if (c.fails) {
      ASSERT_NE(el.message.find(c.lib == kChol ? "not positive definite" : "singular"),
                std::string::npos)
          << el.message;
      continue;
    }
    c.logdet = el.results[0][0];

    // Dense checks of the references: A x = b (CHOLMOD mode 0; LU A and A').
    const std::vector<double> a = dense(c.t, c.lib == kChol);
    for (int64_t m = 0; m < (c.lib == kChol ? 1 : 2); ++m) {
      std::vector<double> x = c.b3;
      const double ld = dense_solve(a, n, m == 1, &x, 3);
      std::string why;
      ASSERT_TRUE(close(c.x3[m], x, why)) << kLibName[c.lib] << " solve: " << why;
      ASSERT_NEAR(c.logdet, ld, 1e-9 * std::max(1.0, std::fabs(ld)));
    }
  }

  for (const char* name : {"selinv_f64", "selinv_blocked_f64", "updown_solve_f64",
                           "factor_solve_f64"})
    for (const Op& op : fx.ops[name]) ASSERT_EQ(op.expect.code, 0) << name << ": " << op.expect.message;
  clear_cache();
}

// Dense checks of selected inversion, a chain that computes A^-1 b and the
// low-rank update, through calls of their own on each good CHOLMOD case.
void check_chol_references(const Fixture& fx) {
  for (const Case& c : fx.cases) {
    if (c.lib != kChol || c.fails) continue;
    const size_t n = static_cast<size_t>(c.t.n);
    std::vector<double> inverse(n * n, 0.0);
    for (size_t i = 0; i < n; ++i) inverse[i * n + i] = 1.0;
    dense_solve(dense(c.t, true), n, false, &inverse, n);
    Frame f = coo_frame(c.t).ret_f64({static_cast<int64_t>(c.t.Ax.size())}).attr("n", c.t.n);
    for (const char* name : {"selinv_f64", "selinv_blocked_f64"}) {
      Expect e = observe(f, entry_named(name));
      ASSERT_EQ(e.code, 0) << e.message;
      for (size_t k = 0; k < c.t.Ax.size(); ++k) {
        const size_t i = c.t.Ai[k], j = c.t.Aj[k];
        if (i > j) continue;
        ASSERT_NEAR(e.results[0][k], inverse[i * n + j], 1e-10) << name << " entry " << k;
      }
    }

    // Chain (7, 1, 8) is A^-1.
    Frame fc = coo_frame(c.t)
                   .arg_f64(c.b1)
                   .ret_f64({c.t.n})
                   .ret_f64({})
                   .attr_array("mode_chain", {7, 1, 8})
                   .attr_array("chain_lens", {3})
                   .attr("want_logdet", 1)
                   .attr("n", c.t.n);
    Expect ec = observe(fc, entry_named("factor_solve_f64"));
    ASSERT_EQ(ec.code, 0) << ec.message;
    std::string why;
    ASSERT_TRUE(close(ec.results[0], c.x1[0], why)) << "chain: " << why;
    ASSERT_NEAR(ec.results[1][0], c.logdet, 1e-10 * std::max(1.0, std::fabs(c.logdet)));

    // A + C C' against its dense form.
    Rng rng(n);
    std::vector<double> C = random_vector(rng, n * 2);
    Frame fu = coo_frame(c.t)
                   .arg_f64(C, {c.t.n, 2})
                   .arg_f64(c.b1)
                   .ret_f64({c.t.n})
                   .ret_f64({})
                   .attr("mode", 0)
                   .attr("downdate", 0);
    Expect eu = observe(fu, entry_named("updown_solve_f64"));
    ASSERT_EQ(eu.code, 0) << eu.message;
    std::vector<double> a = dense(c.t, true);
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j) a[i * n + j] += C[i * 2] * C[j * 2] + C[i * 2 + 1] * C[j * 2 + 1];
    std::vector<double> x = c.b1;
    const double ld = dense_solve(a, n, false, &x, 1);
    ASSERT_TRUE(close(eu.results[0], x, why)) << "updown: " << why;
    ASSERT_NEAR(eu.results[1][0], ld, 1e-9 * std::max(1.0, std::fabs(ld)));
  }
}

// ---------------------------------------------------------------------------
// The soak

// Tokens recently made by any worker, per back end, with the case each was
// made from; workers use each other's tokens.
class TokenPool {
 public:
  struct Token {
    int64_t id;
    int c;
  };

  void put(Token token) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (slots_.size() < kSlots) {
      slots_.push_back(token);
    } else {
      slots_[next_++ % kSlots] = token;
    }
  }

  // Up to `count` tokens; with `same_n`, only tokens of cases with the first
  // one's dimension (the first may be repeated).
  std::vector<Token> pick(Rng& rng, size_t count, const std::vector<Case>& cases, bool same_n) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Token> out;
    if (slots_.empty()) return out;
    out.push_back(slots_[rng() % slots_.size()]);
    while (out.size() < count) {
      Token t = slots_[rng() % slots_.size()];
      if (same_n && cases[t.c].t.n != cases[out[0].c].t.n) t = out[0];
      out.push_back(t);
    }
    return out;
  }

 private:
  static constexpr size_t kSlots = 24;
  std::mutex mutex_;
  std::vector<Token> slots_;
  size_t next_ = 0;
};

struct Tally {
  uint64_t calls = 0, ok = 0, expected_failures = 0, wrong = 0;
  double slowest = 0.0;  // seconds
  std::string first_wrong;

  void add(const Tally& o) {
    calls += o.calls, ok += o.ok, expected_failures += o.expected_failures, wrong += o.wrong;
    slowest = std::max(slowest, o.slowest);
    if (first_wrong.empty()) first_wrong = o.first_wrong;
  }
};

struct Shared {
  const Fixture& fx;
  TokenPool pools[kLibs];
};

class Worker {
 public:
  Worker(Shared& shared, uint64_t seed) : shared_(shared), fx_(shared.fx), ops_(shared.fx.ops), rng_(seed) {
    for (auto& [name, list] : ops_) {
      actions_.push_back([this, name = name] { plain(name); });
    }
    if (self_comm() >= 0) {
      for (Lib lib : {kChol, kKlu}) actions_.push_back([this, lib] { dist_factor(lib); });
    }
    for (Lib lib : {kChol, kKlu, kUmf}) {
      actions_.push_back([this, lib] { factor(lib); });
      actions_.push_back([this, lib] { solve_factor(lib); });
      actions_.push_back([this, lib] { solve_factor_batched(lib); });
      actions_.push_back([this, lib] { logdet_factor(lib); });
      actions_.push_back([this, lib] { logdet_factor_batched(lib); });
      if (lib != kChol) actions_.push_back([this, lib] { kept_lu_results(lib); });
      actions_.push_back([this, lib] { fresh_pattern(lib); });
    }
  }

  void step() { actions_[rng_() % actions_.size()](); }

  std::map<std::string, Tally> tally;

 private:
  // A stale token is the one failure a call with tokens of `token_lib` may
  // give besides what `want` says.
  void record(const std::string& handler, const Expect& got, const Expect& want, int token_lib = -1) {
    Tally& t = tally[handler];
    ++t.calls;
    t.slowest = std::max(t.slowest, got.seconds);
    if (token_lib >= 0 && got.code == kInvalidArgument &&
        got.message == stale_text(static_cast<Lib>(token_lib))) {
      ++t.expected_failures;
      return;
    }
    const std::string wrong = compare(got, want);
    if (!wrong.empty()) {
      if (t.wrong++ == 0) t.first_wrong = handler + ": " + wrong;
    } else if (want.code != 0) {
      ++t.expected_failures;
    } else {
      ++t.ok;
    }
  }

  void plain(const std::string& name) {
    std::vector<Op>& list = ops_[name];
    Op& op = list[rng_() % list.size()];
    record(name, observe(op.frame, entry_named(name)), op.expect);
  }

  const Case& any_good(Lib lib) {
    const std::vector<int>& good = fx_.good[lib];
    return fx_.cases[good[rng_() % good.size()]];
  }

  // A token's word 1 is read only for a back end's tag, in its low three bits
  // (the Python layer's; ffi/handler_support.h); with those clear, fill it
  // with anything.
  std::vector<int64_t> token_words(const std::vector<TokenPool::Token>& tokens) {
    std::vector<int64_t> words;
    for (const auto& t : tokens) {
      words.push_back(t.id), words.push_back(static_cast<int64_t>(rng_()) & ~int64_t{7});
    }
    return words;
  }

  // The base token handlers or their reporting twins, at random.
  const TokenEntries& token_entries(Lib lib) {
    return rng_() % 2 ? kTryTokenEntries[lib] : kTokenEntries[lib];
  }

  // Calls the factor handler `name` on f and tallies it; true with `token`
  // set when the call gave a well-formed token.
  bool made_token(const std::string& name, Frame& f, std::vector<int64_t>& token) {
    const auto start = std::chrono::steady_clock::now();
    const CallResult r = f.call(entry_named(name));
    Tally& t = tally[name];
    ++t.calls;
    t.slowest = std::max(
        t.slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    token = r.ok() ? f.result_s64(0) : std::vector<int64_t>{};
    if (!r.ok() || token[0] <= 0 || token[1] != 0) {
      if (t.wrong++ == 0) t.first_wrong = name + ": " + r.message;
      return false;
    }
    ++t.ok;
    return true;
  }

  void factor(Lib lib) {
    const int c = fx_.good[lib][rng_() % fx_.good[lib].size()];
    const Case& k = fx_.cases[c];
    const char* name =
        lib == kChol && rng_() % 2 ? "explained_factor_f64" : token_entries(lib).factor;
    Frame f = coo_frame(k.t).ret_s64({2}).attr("n", k.t.n);
    std::vector<int64_t> token;
    if (!made_token(name, f, token)) return;
    shared_.pools[lib].put({token[0], c});
    // Use some tokens at once, before the control thread is likely to
    // have cleared them.
    if (rng_() % 2) solve_factor(lib, TokenPool::Token{token[0], c});
  }

  // A distributed kept factor, then its solve (trans 0, against the case's
  // single-process answer) and its log-determinant. Other threads' factors
  // may push it out of the 64 kept, the one failure allowed.
  void dist_factor(Lib lib) {
    const Case& c = fx_.cases[fx_.good[lib][rng_() % fx_.good[lib].size()]];
    const std::string kind = dist_kind(lib);
    const std::string name = "dist_" + kind + "_factor_f64";
    Frame f = dist_frame(c.t).ret_s64({2}).ret_f64({}).attr("comm", self_comm()).attr("n", c.t.n);
    std::vector<int64_t> token;
    if (!made_token(name, f, token)) return;

    Frame s = Frame().arg_f64({0.0}, {}).arg_s64(token).arg_f64(c.b1).ret_f64({c.t.n}).ret_f64({});
    s.attr("comm", self_comm()).attr("trans", 0);
    dist_record("dist_solve_factor_f64", observe(s, entry_named("dist_solve_factor_f64")),
                {0, "", {c.x1[0], {0.0}}});
    Frame l = Frame().arg_f64({0.0}, {}).arg_s64(token).ret_f64({2}).ret_f64({});
    l.attr("comm", self_comm());
    const Expect got = observe(l, entry_named("dist_logdet_factor_f64"));
    // The case's reference is log |det A|; the sign must be one of ±1.
    const double sign = got.code == 0 && std::fabs(got.results[0][0]) == 1.0 ? got.results[0][0] : 1.0;
    dist_record("dist_logdet_factor_f64", got, {0, "", {{sign, c.logdet}, {0.0}}});
  }

  void dist_record(const std::string& handler, const Expect& got, const Expect& want) {
    if (got.code == kInvalidArgument && got.message.rfind(dist_evicted_prefix(), 0) == 0) {
      Tally& t = tally[handler];
      ++t.calls, ++t.expected_failures;
      return;
    }
    record(handler, got, want);
  }

  void solve_factor(Lib lib) {
    auto picked = shared_.pools[lib].pick(rng_, 1, fx_.cases, false);
    if (picked.empty()) return factor(lib);
    solve_factor(lib, picked[0]);
  }

  void solve_factor(Lib lib, TokenPool::Token token) {
    const TokenEntries& e = token_entries(lib);
    const Case& c = fx_.cases[token.c];
    const int64_t m = static_cast<int64_t>(rng_() % e.modes);
    const bool block = rng_() % 2;
    Frame f;
    // Two elements of any shape are a token.
    f.arg_s64(token_words({token}), block ? Frame::Dims{1, 2} : Frame::Dims{2});
    if (block) {
      f.arg_f64(c.b3, {c.t.n, 3}).ret_f64({c.t.n, 3});
    } else {
      f.arg_f64(c.b1).ret_f64({c.t.n});
    }
    f.attr(e.solve_attr, m);
    record(e.solve, observe(f, entry_named(e.solve)), {0, "", {block ? c.x3[m] : c.x1[m]}}, lib);
  }

  void solve_factor_batched(Lib lib) {
    const TokenEntries& e = token_entries(lib);
    const bool per_item = rng_() % 2;
    auto picked = shared_.pools[lib].pick(rng_, per_item ? 2 : 1, fx_.cases, true);
    if (picked.empty()) return factor(lib);
    const int64_t m = static_cast<int64_t>(rng_() % e.modes);
    const bool block = rng_() % 2;
    const int64_t n = fx_.cases[picked[0].c].t.n;
    std::vector<const Case*> items;
    for (int k = 0; k < 2; ++k) items.push_back(&fx_.cases[picked[per_item ? k : 0].c]);
    std::vector<double> b, x;
    for (const Case* c : items) {
      const std::vector<double>& bi = block ? c->b3 : c->b1;
      const std::vector<double>& xi = block ? c->x3[m] : c->x1[m];
      b.insert(b.end(), bi.begin(), bi.end());
      x.insert(x.end(), xi.begin(), xi.end());
    }
    const Frame::Dims dims = block ? Frame::Dims{2, n, 3} : Frame::Dims{2, n};
    Frame f;
    if (per_item) {
      f.arg_s64(token_words(picked), {2, 2});
    } else {
      f.arg_s64(token_words(picked), {2});
    }
    f.arg_f64(b, dims).ret_f64(dims).attr(e.solve_attr, m);
    record(e.solve_batched, observe(f, entry_named(e.solve_batched)), {0, "", {x}}, lib);
  }

  void logdet_factor(Lib lib) {
    const TokenEntries& e = token_entries(lib);
    auto picked = shared_.pools[lib].pick(rng_, 1, fx_.cases, false);
    if (picked.empty()) return factor(lib);
    Frame f;
    f.arg_s64(token_words(picked)).ret_f64({});
    record(e.logdet, observe(f, entry_named(e.logdet)), {0, "", {{fx_.cases[picked[0].c].logdet}}}, lib);
  }

  void logdet_factor_batched(Lib lib) {
    const TokenEntries& e = token_entries(lib);
    const size_t count = 1 + rng_() % 3;
    auto picked = shared_.pools[lib].pick(rng_, count, fx_.cases, false);
    if (picked.empty()) return factor(lib);
    std::vector<double> logdets;
    for (const auto& t : picked) logdets.push_back(fx_.cases[t.c].logdet);
    const int64_t batch = static_cast<int64_t>(picked.size());
    Frame f;
    f.arg_s64(token_words(picked), {batch, 2}).ret_f64({batch});
    record(e.logdet_batched, observe(f, entry_named(e.logdet_batched)), {0, "", {logdets}}, lib);
  }

  // A kept LU factor's slogdet (two results an item) or rcond (one), plain
  // or reporting; only the outcome is compared (the numbers are Python's
  // tests').
  void kept_lu_results(Lib lib) {
    const bool slogdet = rng_() % 2;
    const std::string name = std::string(rng_() % 2 ? "try_" : "") +
                             (lib == kKlu ? "lu_" : "umf_") + (slogdet ? "slogdet" : "rcond") +
                             "_factor_f64";
    auto picked = shared_.pools[lib].pick(rng_, 1 + rng_() % 3, fx_.cases, false);
    if (picked.empty()) return factor(lib);
    const int64_t batch = static_cast<int64_t>(picked.size());
    Frame f;
    f.arg_s64(token_words(picked), {batch, 2}).ret_f64({batch, slogdet ? 2 : 1});
    record(name, observe(f, entry_named(name)), {0, "", {}}, lib);
  }

  // A pattern nobody has used: analysed while other threads use and clear
  // the same cache; answers checked against dense algebra.
  void fresh_pattern(Lib lib) {
      const int64_t n = 5 + static_cast<int64_t>(rng_() % 8);
    Triplets t = lib == kChol ? spd_values(spd_pattern(n, rng_), rng_) : lu_values(n, lu_pattern(n, rng_), rng_);
    const bool trans = lib != kChol && rng_() % 2;
    std::vector<double> b = random_vector(rng_, n);
    std::vector<double> x = b;
    const double ld = dense_solve(dense(t, lib == kChol), static_cast<size_t>(n), trans, &x, 1);

    Frame fs = coo_frame(t).arg_f64(b).ret_f64({n}).attr(kTokenEntries[lib].solve_attr, trans ? 1 : 0);
    record(kSolveName[lib], observe(fs, entry_named(kSolveName[lib])), {0, "", {x}});
    Frame fl = coo_frame(t).ret_f64({}).attr("n", n);
    record(kLogdetName[lib], observe(fl, entry_named(kLogdetName[lib])), {0, "", {{ld}}});
  }

  Shared& shared_;
  const Fixture& fx_;
  std::map<std::string, std::vector<Op>> ops_;  // this worker's copies of the frames
  Rng rng_;
  std::vector<std::function<void()>> actions_;
};

// Clears and resizes the shared state at random moments until `stop`.
struct ControlCounts {
  uint64_t clears = 0, setters = 0, queries = 0;
};

void control(const std::atomic<bool>& stop, ControlCounts& counts) {
  Rng rng(99);
  while (!stop.load()) {
    switch (rng() % 8) {
      case 0: clear_cache(), ++counts.clears; break;
      case 1: set_num_cache_size(rng() % 11), ++counts.setters; break;
      case 2: set_lu_cache_size(rng() % 11), ++counts.setters; break;
      case 3: set_umf_cache_size(rng() % 11), ++counts.setters; break;
      case 4: set_token_cache_size(rng() % 2 ? rng() % 9 : 64), ++counts.setters; break;
      case 5: cache_size(), ++counts.queries; break;
      case 6: factorization_count(), ++counts.queries; break;
      default: set_supernodal(static_cast<int32_t>(rng() % 3)), ++counts.setters; break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1000));
  }
}

void restore_defaults() {
  set_supernodal(1);
  set_num_cache_size(8);
  set_lu_cache_size(32);
  set_umf_cache_size(32);
  set_token_cache_size(64);
  clear_cache();
}

TEST(Soak, EveryHandlerStaysRightWhileCachesAreClearedAndResized) {
  const int threads = static_cast<int>(env_number("CORVANE_SOAK_THREADS", 8));
  const double seconds = env_number("CORVANE_SOAK_SECONDS", 4);

  Fixture fx;
  build_fixture(fx);
  build_ops(fx);
  ASSERT_NO_FATAL_FAILURE(make_references(fx));
  ASSERT_NO_FATAL_FAILURE(check_chol_references(fx));

  Shared shared{fx, {}};
  std::vector<Worker> workers;
  workers.reserve(threads);
  for (int w = 0; w < threads; ++w) workers.emplace_back(shared, 1000 + w);

  std::atomic<bool> stop{false};
  ControlCounts counts;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> running;
  for (Worker& w : workers) {
    running.emplace_back([&w, deadline] {
      while (std::chrono::steady_clock::now() < deadline) w.step();
    });
  }
  std::thread controller(control, std::cref(stop), std::ref(counts));
  for (std::thread& t : running) t.join();
  stop.store(true);
  controller.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  restore_defaults();

  // The storm's clears can leave a kept-factor row without a single success
  // by chance (most of its tokens go stale first); a quiet pass, with no
  // control thread, gives each such row its calls, within a bound.
  Worker quiet(shared, 999);
  const auto some_row_never_succeeded = [&] {
    std::map<std::string, uint64_t> ok;
    for (Worker& w : workers)
      for (auto& [name, t] : w.tally) ok[name] += t.ok;
    for (auto& [name, t] : quiet.tally) ok[name] += t.ok;
    for (int k = 0; k < entries::kCatalogueSize; ++k) {
      const char* name = entries::kCatalogue[k].name;
      if (is_twin(name)) continue;
      if ((!is_distributed(name) || self_comm() >= 0) && ok[name] == 0) return true;
    }
    return false;
  };
  int quiet_steps = 0;
  for (; quiet_steps < 20000 && some_row_never_succeeded(); quiet_steps += 100)
    for (int k = 0; k < 100; ++k) quiet.step();
  restore_defaults();

  std::map<std::string, Tally> total;
  for (Worker& w : workers)
    for (auto& [name, t] : w.tally) total[name].add(t);
  for (auto& [name, t] : quiet.tally) total[name].add(t);
  std::printf("soak: a quiet pass of %d calls after the storm\n", quiet_steps);
  Tally all;
  std::printf("soak: %d threads, %.1f s, %llu clear_cache, %llu setter calls\n", threads, elapsed,
              static_cast<unsigned long long>(counts.clears),
              static_cast<unsigned long long>(counts.setters));
  std::printf("  %-32s %9s %9s %9s %6s %10s\n", "handler", "calls", "ok", "expected", "wrong",
              "slowest ms");
  for (int k = 0; k < entries::kCatalogueSize; ++k) {
    const char* name = entries::kCatalogue[k].name;
    if (is_twin(name)) continue;
    const Tally& t = total[name];
    std::printf("  %-32s %9llu %9llu %9llu %6llu %10.1f\n", name,
                static_cast<unsigned long long>(t.calls), static_cast<unsigned long long>(t.ok),
                static_cast<unsigned long long>(t.expected_failures),
                static_cast<unsigned long long>(t.wrong), 1e3 * t.slowest);
    all.add(t);
    // Every handler took part and succeeded at least once (the distributed
    // ones where their plugin is built: see self_comm).
    if (!is_distributed(name) || self_comm() >= 0) {
      EXPECT_GT(t.ok, 0u) << name;
    }
  }
  std::printf("  %-32s %9llu %9llu %9llu %6llu %10.1f\n", "all",
              static_cast<unsigned long long>(all.calls), static_cast<unsigned long long>(all.ok),
              static_cast<unsigned long long>(all.expected_failures),
              static_cast<unsigned long long>(all.wrong), 1e3 * all.slowest);
  std::fflush(stdout);
  EXPECT_EQ(all.wrong, 0u) << all.first_wrong;
  EXPECT_GT(counts.clears, 0u);

  // Whatever the soak left behind, the state still gives the references.
  EXPECT_EQ(cache_size(), 0u);
  for (auto& [name, list] : fx.ops) {
    for (Op& op : list) {
      const std::string wrong = compare(observe(op.frame, entry_named(name)), op.expect);
      EXPECT_TRUE(wrong.empty()) << name << " after the soak: " << wrong;
    }
  }
  clear_cache();
}

}  // namespace
}  // namespace corvane
