// The floor for the corvane KLU path: a suite matrix analysed, factorized,
// refactorized and solved with KLU called directly, with KLU's default
// settings. Prints one JSON object per op.
//
//   klu_direct_bench MATRIX_FILE [--ops ...] [--budget-ms X] [--min-reps N] [--max-reps N]
//                    [--complex SIGMA]
//
// ops: cold (analyze + factor + 1-column solve), refactor (klu_refactor of new
// values and the growth check corvane makes + 1-column solve), factor
// (klu_factor of new values + 1-column solve), solve1 /
// solve64 / solve256 (kept factor), batch8 (eight value sets, each refactor +
// 1-column solve).
//
// With --complex SIGMA the matrix is A - i SIGMA I, timed with klu_z_* on
// interleaved values: cold, factor and solve1 / solve64 / solve256 as above.

#include <klu.h>

#include <cstdio>
#include <vector>

#include "bench_util.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
}

// The complex rows' floor: klu_z_factor (corvane factors every new value set
// afresh) and klu_z_solve.
void run_complex(const bench::Options& opt, bench::Csc& a) {
  const int n = a.n;
  int* ap = a.col_ptr.data();
  int* ai = a.row_idx.data();
  const std::vector<bench::Complex> base = bench::complex_shifted(a, opt.sigma);
  std::vector<bench::Complex> values = base;
  auto parts = [](std::vector<bench::Complex>& v) { return reinterpret_cast<double*>(v.data()); };

  klu_common common;
  klu_defaults(&common);
  klu_symbolic* symbolic = nullptr;
  klu_numeric* numeric = nullptr;
  auto drop_numeric = [&] {
    if (numeric) klu_z_free_numeric(&numeric, &common);
  };
  // The new factor replaces the last one, which is freed after it is made,
  // as corvane's one-entry cache does (complex_values.py sets it so).
  auto factor = [&] {
    klu_numeric* fresh = klu_z_factor(ap, ai, parts(values), symbolic, &common);
    check(fresh != nullptr, "klu_z_factor");
    drop_numeric();
    numeric = fresh;
  };
  const std::vector<bench::Complex> b1 = bench::random_complex_rhs(n, 1);
  std::vector<bench::Complex> work;
  auto solve = [&](int nrhs) {
    check(klu_z_solve(symbolic, numeric, n, nrhs, parts(work), &common), "klu_z_solve");
  };

  if (opt.wants("cold")) {
    auto t = bench::measure(
        opt,
        [&](int) {
          drop_numeric();
          if (symbolic) klu_free_symbolic(&symbolic, &common);
          work = b1;
        },
        [&](int) {
          symbolic = klu_analyze(n, ap, ai, &common);
          check(symbolic != nullptr, "klu_analyze");
          factor();
          solve(1);
        });
    bench::report("cold", n, t);
  }
  if (!symbolic) symbolic = klu_analyze(n, ap, ai, &common);
  check(symbolic != nullptr, "klu_analyze");
  if (opt.wants("factor")) {
    int next_values = 1;
    auto t = bench::measure(
        opt,
        [&](int) {
          bench::scale_values(base, next_values++, values);
          work = b1;
        },
        [&](int) {
          factor();
          solve(1);
        });
    bench::report("factor", n, t);
  }
  if (opt.wants("solve1") || opt.wants("solve64") || opt.wants("solve256")) {
    values = base;
    factor();
    for (int nrhs : {1, 64, 256}) {
      const std::string op = "solve" + std::to_string(nrhs);
      if (!opt.wants(op.c_str())) continue;
      const std::vector<bench::Complex> b = bench::random_complex_rhs(n, nrhs);
      auto t = bench::measure(opt, [&](int) { work = b; }, [&](int) { solve(nrhs); });
      bench::report(op.c_str(), n, t);
    }
  }
  drop_numeric();
  klu_free_symbolic(&symbolic, &common);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Options opt = bench::parse_args(argc, argv);
  bench::Csc a = bench::read_matrix(opt.matrix);
  if (opt.complex_values) {
    run_complex(opt, a);
    return 0;
  }
  const int n = a.n;
  int* ap = a.col_ptr.data();
  int* ai = a.row_idx.data();
  const std::vector<double> base = a.values;
  std::vector<double> values = base;

  klu_common common;
  klu_defaults(&common);
  klu_symbolic* symbolic = nullptr;
  klu_numeric* numeric = nullptr;
  auto drop = [&] {
    if (numeric) klu_free_numeric(&numeric, &common);
    if (symbolic) klu_free_symbolic(&symbolic, &common);
  };

  const std::vector<double> b1 = bench::random_rhs(n, 1);
  std::vector<double> work;
  auto solve1 = [&] {
    check(klu_solve(symbolic, numeric, n, 1, work.data(), &common), "klu_solve");
  };
  auto refactor = [&](double* x) {
    check(klu_refactor(ap, ai, x, symbolic, numeric, &common), "klu_refactor");
    check(klu_rgrowth(ap, ai, x, symbolic, numeric, &common), "klu_rgrowth");
  };

  if (opt.wants("cold")) {
    auto t = bench::measure(opt, [&](int) { drop(); work = b1; }, [&](int) {
      symbolic = klu_analyze(n, ap, ai, &common);
      check(symbolic != nullptr, "klu_analyze");
      numeric = klu_factor(ap, ai, values.data(), symbolic, &common);
      check(numeric != nullptr, "klu_factor");
      solve1();
    });
    bench::report("cold", n, t);
  }

  drop();
  symbolic = klu_analyze(n, ap, ai, &common);
  numeric = klu_factor(ap, ai, values.data(), symbolic, &common);
  check(symbolic && numeric, "first factorization");
  int next_values = 1;

  if (opt.wants("refactor")) {
    auto t = bench::measure(
        opt, [&](int) { bench::scale_values(base, next_values++, values); work = b1; },
        [&](int) {
          refactor(values.data());
          solve1();
        });
    bench::report("refactor", n, t);
  }
  if (opt.wants("factor")) {
    // What corvane does while its cache has room: a fresh klu_factor.
    klu_numeric* fresh = nullptr;
    auto t = bench::measure(
        opt,
        [&](int) {
          if (fresh) klu_free_numeric(&fresh, &common);
          bench::scale_values(base, next_values++, values);
          work = b1;
        },
        [&](int) {
          fresh = klu_factor(ap, ai, values.data(), symbolic, &common);
          check(fresh != nullptr, "klu_factor");
          check(klu_solve(symbolic, fresh, n, 1, work.data(), &common), "klu_solve");
        });
    if (fresh) klu_free_numeric(&fresh, &common);
    bench::report("factor", n, t);
  }
  if (opt.wants("batch8")) {
    std::vector<std::vector<double>> sets(8), rhs(8);
    auto t = bench::measure(
        opt,
        [&](int) {
          for (int s = 0; s < 8; ++s) {
            bench::scale_values(base, next_values++, sets[s]);
            rhs[s] = b1;
          }
        },
        [&](int) {
          for (int s = 0; s < 8; ++s) {
            refactor(sets[s].data());
            check(klu_solve(symbolic, numeric, n, 1, rhs[s].data(), &common), "klu_solve");
          }
        });
    bench::report("batch8", n, t);
  }

  for (int nrhs : {1, 64, 256}) {
    const std::string op = "solve" + std::to_string(nrhs);
    if (!opt.wants(op.c_str())) continue;
    const std::vector<double> b = bench::random_rhs(n, nrhs);
    auto t = bench::measure(opt, [&](int) { work = b; }, [&](int) {
      check(klu_solve(symbolic, numeric, n, nrhs, work.data(), &common), "klu_solve");
    });
    bench::report(op.c_str(), n, t);
  }

  drop();
  return 0;
}
