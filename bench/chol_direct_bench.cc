// The floor for the corvane CHOLMOD path: the same 2D Laplacian analysed,
// factorized and solved with CHOLMOD called directly, with the context
// settings corvane uses. Prints one JSON object per measurement.
//
//   chol_direct_bench K [repeats]     (n = K * K)

#include <cholmod.h>

#include <cstdio>

#include "bench_util.h"
#include <cstdlib>
#include <random>
#include <vector>

int main(int argc, char** argv) {
  const int k = argc > 1 ? std::atoi(argv[1]) : 300;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 7;
  const int n = k * k;

  // Upper triangle of the 5-point Laplacian, column by column.
  std::vector<int> col_ptr(n + 1, 0), row_idx;
  std::vector<double> values;
  for (int j = 0; j < n; ++j) {
    const int gx = j % k, gy = j / k;
    if (gy > 0) { row_idx.push_back(j - k); values.push_back(-1.0); }
    if (gx > 0) { row_idx.push_back(j - 1); values.push_back(-1.0); }
    row_idx.push_back(j);
    values.push_back(4.0);
    col_ptr[j + 1] = static_cast<int>(row_idx.size());
  }

  cholmod_common common;
  cholmod_start(&common);
  common.print = 0;
  common.final_ll = 1;

  cholmod_sparse a{};
  a.nrow = a.ncol = n;
  a.nzmax = row_idx.size();
  a.p = col_ptr.data();
  a.i = row_idx.data();
  a.x = values.data();
  a.stype = 1;
  a.itype = CHOLMOD_INT;
  a.xtype = CHOLMOD_REAL;
  a.dtype = CHOLMOD_DOUBLE;
  a.sorted = a.packed = 1;

  cholmod_factor* symbolic = nullptr;
  const double analyze_ms = bench::median_ms(3, [&](int) {
    if (symbolic) cholmod_free_factor(&symbolic, &common);
    symbolic = cholmod_analyze(&a, &common);
  });
  cholmod_factor* factor = nullptr;
  const double factorize_ms = bench::median_ms(repeats, [&](int) {
    if (factor) cholmod_free_factor(&factor, &common);
    factor = cholmod_copy_factor(symbolic, &common);
    cholmod_factorize(&a, factor, &common);
  });
  std::printf("{\"op\": \"analyze\", \"n\": %d, \"ms\": %.3f}\n", n, analyze_ms);
  std::printf("{\"op\": \"factorize\", \"n\": %d, \"ms\": %.3f, \"is_super\": %d}\n", n, factorize_ms,
              factor->is_super);

  std::mt19937_64 rng(1);
  std::normal_distribution<double> normal;
  cholmod_dense *x = nullptr, *y = nullptr, *e = nullptr;
  for (int nrhs : {1, 64, 256}) {
    cholmod_dense* b = cholmod_zeros(n, nrhs, CHOLMOD_REAL, &common);
    double* bx = static_cast<double*>(b->x);
    for (long i = 0; i < static_cast<long>(n) * nrhs; ++i) bx[i] = normal(rng);
    const double solve_ms = bench::median_ms(repeats, [&](int) {
      cholmod_solve2(CHOLMOD_A, factor, b, nullptr, &x, nullptr, &y, &e, &common);
    });
    std::printf("{\"op\": \"solve\", \"n\": %d, \"nrhs\": %d, \"ms\": %.3f}\n", n, nrhs, solve_ms);
    cholmod_free_dense(&b, &common);
  }
  cholmod_free_dense(&x, &common);
  cholmod_free_dense(&y, &common);
  cholmod_free_dense(&e, &common);
  cholmod_free_factor(&factor, &common);
  cholmod_free_factor(&symbolic, &common);
  cholmod_finish(&common);
  return 0;
}
