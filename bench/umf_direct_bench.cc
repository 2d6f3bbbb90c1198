// The floor for the corvane UMFPACK path: a suite matrix analysed, factorized
// and solved with UMFPACK called directly, with the settings corvane uses
// (defaults, no printing, no iterative refinement, analysis seeded with the
// values). Prints one JSON object per op.
//
//   umf_direct_bench MATRIX_FILE [--ops ...] [--budget-ms X] [--min-reps N] [--max-reps N]
//                    [--complex SIGMA]
//
// ops: cold (symbolic + numeric + 1-column solve), refactor (numeric of new
// values + 1-column solve: UMFPACK cannot refactorize in place), solve1 /
// solve64 / solve256 (kept factor, one umfpack_di_wsolve per column, as
// corvane solves), batch8 (eight value sets, each numeric + 1-column solve).
//
// With --complex SIGMA the matrix is A - i SIGMA I, timed with umfpack_zi_*
// on packed values (Az null), analysed as corvane analyses (ones for the
// values): cold, factor (numeric of new values + 1-column solve) and
// solve1 / solve64 / solve256.

#include <umfpack.h>

#include <cstdio>
#include <vector>

#include "bench_util.h"

namespace {

void check(int status, const char* what) {
  if (status != UMFPACK_OK) {
    std::fprintf(stderr, "%s failed (status %d)\n", what, status);
    std::exit(1);
  }
}

// The complex rows' floor: umfpack_zi_numeric and one umfpack_zi_wsolve per
// column.
void run_complex(const bench::Options& opt, const bench::Csc& a, const double* control) {
  using bench::Complex;
  const int n = a.n;
  const int* ap = a.col_ptr.data();
  const int* ai = a.row_idx.data();
  const std::vector<Complex> base = bench::complex_shifted(a, opt.sigma);
  std::vector<Complex> values = base;
  auto parts = [](const std::vector<Complex>& v) {
    return reinterpret_cast<const double*>(v.data());
  };

  const std::vector<Complex> ones(a.values.size(), Complex(1.0));
  void* symbolic = nullptr;
  void* numeric = nullptr;
  auto drop_numeric = [&] {
    if (numeric) umfpack_zi_free_numeric(&numeric);
  };
  auto analyze = [&] {
    check(umfpack_zi_symbolic(n, n, ap, ai, parts(ones), nullptr, &symbolic, control, nullptr),
          "umfpack_zi_symbolic");
  };
  // The new factor replaces the last one, which is freed after it is made,
  // as corvane's one-entry cache does (complex_values.py sets it so).
  auto factor = [&] {
    void* fresh = nullptr;
    check(umfpack_zi_numeric(ap, ai, parts(values), nullptr, symbolic, &fresh, control, nullptr),
          "umfpack_zi_numeric");
    drop_numeric();
    numeric = fresh;
  };
  // Without refinement (and with no matrix passed) W needs 4 n entries.
  std::vector<int> wi(n);
  std::vector<double> w(4 * static_cast<size_t>(n));
  auto solve_columns = [&](const Complex* b, Complex* x, int nrhs) {
    for (int j = 0; j < nrhs; ++j) {
      const size_t off = static_cast<size_t>(j) * n;
      check(umfpack_zi_wsolve(UMFPACK_A, nullptr, nullptr, nullptr, nullptr,
                              reinterpret_cast<double*>(x + off), nullptr,
                              reinterpret_cast<const double*>(b + off), nullptr, numeric,
                              control, nullptr, wi.data(), w.data()),
            "umfpack_zi_wsolve");
    }
  };
  const std::vector<Complex> b1 = bench::random_complex_rhs(n, 1);
  std::vector<Complex> x1(n);

  if (opt.wants("cold")) {
    auto t = bench::measure(
        opt,
        [&](int) {
          drop_numeric();
          if (symbolic) umfpack_zi_free_symbolic(&symbolic);
        },
        [&](int) {
          analyze();
          factor();
          solve_columns(b1.data(), x1.data(), 1);
        });
    bench::report("cold", n, t);
  }
  if (!symbolic) analyze();
  if (opt.wants("factor")) {
    int next_values = 1;
    auto t = bench::measure(
        opt, [&](int) { bench::scale_values(base, next_values++, values); },
        [&](int) {
          factor();
          solve_columns(b1.data(), x1.data(), 1);
        });
    bench::report("factor", n, t);
  }
  if (opt.wants("solve1") || opt.wants("solve64") || opt.wants("solve256")) {
    values = base;
    factor();
    for (int nrhs : {1, 64, 256}) {
      const std::string op = "solve" + std::to_string(nrhs);
      if (!opt.wants(op.c_str())) continue;
      const std::vector<Complex> b = bench::random_complex_rhs(n, nrhs);
      std::vector<Complex> x(b.size());
      auto t = bench::measure(opt, [](int) {},
                              [&](int) { solve_columns(b.data(), x.data(), nrhs); });
      bench::report(op.c_str(), n, t);
    }
  }
  drop_numeric();
  umfpack_zi_free_symbolic(&symbolic);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Options opt = bench::parse_args(argc, argv);
  bench::Csc a = bench::read_matrix(opt.matrix);
  const int n = a.n;
  const int* ap = a.col_ptr.data();
  const int* ai = a.row_idx.data();
  const std::vector<double> base = a.values;
  std::vector<double> values = base;

  double control[UMFPACK_CONTROL];
  umfpack_di_defaults(control);
  control[UMFPACK_PRL] = 0.0;
  control[UMFPACK_IRSTEP] = 0.0;
  if (opt.complex_values) {
    run_complex(opt, a, control);
    return 0;
  }

  void* symbolic = nullptr;
  void* numeric = nullptr;
  auto drop_numeric = [&] {
    if (numeric) umfpack_di_free_numeric(&numeric);
  };
  auto drop = [&] {
    drop_numeric();
    if (symbolic) umfpack_di_free_symbolic(&symbolic);
  };
  // Without refinement (and with no matrix passed) W needs only n entries.
  std::vector<int> wi(n);
  std::vector<double> w(n);
  auto solve_columns = [&](void* num, const double* b, double* x, int nrhs) {
    for (int j = 0; j < nrhs; ++j) {
      const size_t off = static_cast<size_t>(j) * n;
      check(umfpack_di_wsolve(UMFPACK_A, nullptr, nullptr, nullptr, x + off, b + off, num,
                              control, nullptr, wi.data(), w.data()),
            "umfpack_di_wsolve");
    }
  };
  auto factor = [&](const double* x, void** num) {
    check(umfpack_di_numeric(ap, ai, x, symbolic, num, control, nullptr), "umfpack_di_numeric");
  };

  const std::vector<double> b1 = bench::random_rhs(n, 1);
  std::vector<double> x1(n);

  if (opt.wants("cold")) {
    auto t = bench::measure(opt, [&](int) { drop(); }, [&](int) {
      check(umfpack_di_symbolic(n, n, ap, ai, values.data(), &symbolic, control, nullptr),
            "umfpack_di_symbolic");
      factor(values.data(), &numeric);
      solve_columns(numeric, b1.data(), x1.data(), 1);
    });
    bench::report("cold", n, t);
  }

  drop();
  check(umfpack_di_symbolic(n, n, ap, ai, values.data(), &symbolic, control, nullptr),
        "umfpack_di_symbolic");
  factor(values.data(), &numeric);
  int next_values = 1;

  if (opt.wants("refactor")) {
    auto t = bench::measure(
        opt, [&](int) { drop_numeric(); bench::scale_values(base, next_values++, values); },
        [&](int) {
          factor(values.data(), &numeric);
          solve_columns(numeric, b1.data(), x1.data(), 1);
        });
    bench::report("refactor", n, t);
  }
  if (opt.wants("batch8")) {
    std::vector<std::vector<double>> sets(8);
    std::vector<void*> nums(8, nullptr);
    auto free_all = [&] {
      for (void*& p : nums)
        if (p) umfpack_di_free_numeric(&p);
    };
    auto t = bench::measure(
        opt,
        [&](int) {
          free_all();
          for (auto& s : sets) bench::scale_values(base, next_values++, s);
        },
        [&](int) {
          for (int s = 0; s < 8; ++s) {
            factor(sets[s].data(), &nums[s]);
            solve_columns(nums[s], b1.data(), x1.data(), 1);
          }
        });
    free_all();
    bench::report("batch8", n, t);
  }

  for (int nrhs : {1, 64, 256}) {
    const std::string op = "solve" + std::to_string(nrhs);
    if (!opt.wants(op.c_str())) continue;
    const std::vector<double> b = bench::random_rhs(n, nrhs);
    std::vector<double> x(b.size());
    auto t = bench::measure(opt, [](int) {},
                            [&](int) { solve_columns(numeric, b.data(), x.data(), nrhs); });
    bench::report(op.c_str(), n, t);
  }

  drop();
  return 0;
}
