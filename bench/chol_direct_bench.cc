// The floor for the corvane CHOLMOD path: a suite matrix's upper triangle
// analysed, factorized and solved with CHOLMOD called directly, with the
// context settings corvane uses. Prints one JSON object per op.
//
// Like corvane, it runs CHOLMOD's OpenMP regions on the calling thread (Debian's
// CHOLMOD asks for a team of 4 threads in each, whatever the machine has);
// CORVANE_CHOLMOD_OPENMP=1 keeps the teams, as it does for corvane.
//
//   chol_direct_bench MATRIX_FILE [--ops ...] [--budget-ms X] [--min-reps N] [--max-reps N]
//
// ops: cold (analyze + factorize + 1-column solve), refactor (factorize new
// values into the kept factor + 1-column solve), factorize (new values, no
// solve), solve1 / solve64 / solve256 (kept factor), batch8 (eight value sets,
// each refactor + 1-column solve).

#include <cholmod.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_util.h"

namespace {

struct Chol {
  cholmod_common common;
  cholmod_dense *x = nullptr, *y = nullptr, *e = nullptr;

  Chol() {
    cholmod_start(&common);
    common.print = 0;
    common.final_ll = 1;
  }
  ~Chol() {
    cholmod_free_dense(&x, &common);
    cholmod_free_dense(&y, &common);
    cholmod_free_dense(&e, &common);
    cholmod_finish(&common);
  }
  // X, Y and E are kept between calls, as corvane's per-thread handles are.
  void solve(cholmod_factor* factor, cholmod_dense* b) {
    if (!cholmod_solve2(CHOLMOD_A, factor, b, nullptr, &x, nullptr, &y, &e, &common)) {
      std::fprintf(stderr, "cholmod_solve2 failed\n");
      std::exit(1);
    }
  }
  void factorize(cholmod_sparse* a, cholmod_factor* factor) {
    if (!cholmod_factorize(a, factor, &common) || common.status != CHOLMOD_OK) {
      std::fprintf(stderr, "cholmod_factorize failed (status %d)\n", common.status);
      std::exit(1);
    }
  }
};

// What corvane's SerialOpenMpRegions does around each factorization, here for
// the whole program. The runtime is CHOLMOD's own libgomp, looked up as
// corvane looks it up.
void serial_openmp_regions() {
  const char* keep = std::getenv("CORVANE_CHOLMOD_OPENMP");
  if (keep && std::strtol(keep, nullptr, 10) > 0) return;
  using Set = void (*)(int);
  if (auto set = reinterpret_cast<Set>(dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"))) set(0);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Options opt = bench::parse_args(argc, argv);
  serial_openmp_regions();
  bench::Csc u = bench::upper_triangle(bench::read_matrix(opt.matrix));
  const int n = u.n;
  const std::vector<double> base = u.values;
  std::vector<double> values = base;

  Chol chol;
  cholmod_common* cm = &chol.common;
  cholmod_sparse a{};
  a.nrow = a.ncol = n;
  a.nzmax = u.row_idx.size();
  a.p = u.col_ptr.data();
  a.i = u.row_idx.data();
  a.x = values.data();
  a.stype = 1;
  a.itype = CHOLMOD_INT;
  a.xtype = CHOLMOD_REAL;
  a.dtype = CHOLMOD_DOUBLE;
  a.sorted = a.packed = 1;

  auto dense_rhs = [&](int nrhs) {
    cholmod_dense* b = cholmod_allocate_dense(n, nrhs, n, CHOLMOD_REAL, cm);
    const std::vector<double> v = bench::random_rhs(n, nrhs);
    std::copy(v.begin(), v.end(), static_cast<double*>(b->x));
    return b;
  };
  cholmod_dense* b1 = dense_rhs(1);

  cholmod_factor* factor = nullptr;
  auto drop = [&](cholmod_factor*& f) {
    if (f) cholmod_free_factor(&f, cm);
  };
  const auto use_values = [&](int index) { bench::scale_values(base, index, values); };

  if (opt.wants("cold")) {
    auto t = bench::measure(opt, [&](int) { drop(factor); }, [&](int) {
      factor = cholmod_analyze(&a, cm);
      chol.factorize(&a, factor);
      chol.solve(factor, b1);
    });
    bench::report("cold", n, t);
  }

  drop(factor);
  factor = cholmod_analyze(&a, cm);
  chol.factorize(&a, factor);
  int next_values = 1;  // every timed factorization sees values it has not seen

  if (opt.wants("refactor")) {
    auto t = bench::measure(opt, [&](int) { use_values(next_values++); }, [&](int) {
      chol.factorize(&a, factor);
      chol.solve(factor, b1);
    });
    bench::report("refactor", n, t);
  }
  if (opt.wants("factorize")) {
    auto t = bench::measure(opt, [&](int) { use_values(next_values++); },
                            [&](int) { chol.factorize(&a, factor); });
    bench::report("factorize", n, t);
  }
  if (opt.wants("batch8")) {
    std::vector<std::vector<double>> sets(8);
    auto t = bench::measure(
        opt,
        [&](int) {
          for (auto& s : sets) bench::scale_values(base, next_values++, s);
        },
        [&](int) {
          for (auto& s : sets) {
            a.x = s.data();
            chol.factorize(&a, factor);
            chol.solve(factor, b1);
          }
        });
    a.x = values.data();
    bench::report("batch8", n, t);
  }

  for (int nrhs : {1, 64, 256}) {
    const std::string op = "solve" + std::to_string(nrhs);
    if (!opt.wants(op.c_str())) continue;
    cholmod_dense* b = nrhs == 1 ? b1 : dense_rhs(nrhs);
    auto t = bench::measure(opt, [](int) {}, [&](int) { chol.solve(factor, b); });
    bench::report(op.c_str(), n, t);
    if (b != b1) cholmod_free_dense(&b, cm);
  }

  cholmod_free_dense(&b1, cm);
  drop(factor);
  return 0;
}
