// The floor for the corvane KLU path: a 2D convection-diffusion matrix
// analysed, factorized, refactorized and solved with KLU called directly, with
// KLU's default settings. Prints one JSON object per measurement.
//
//   klu_direct_bench K [repeats]     (n = K * K)

#include <klu.h>

#include <cstdio>

#include "bench_util.h"
#include <cstdlib>
#include <random>
#include <vector>

int main(int argc, char** argv) {
  const int k = argc > 1 ? std::atoi(argv[1]) : 100;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 7;
  const int n = k * k;

  bench::Csc a = bench::convection_diffusion(k);
  std::vector<int>& col_ptr = a.col_ptr;
  std::vector<int>& row_idx = a.row_idx;
  std::vector<double>& values = a.values;

  klu_common common;
  klu_defaults(&common);
  klu_symbolic* symbolic = nullptr;
  const double analyze_ms = bench::median_ms(3, [&](int) {
    if (symbolic) klu_free_symbolic(&symbolic, &common);
    symbolic = klu_analyze(n, col_ptr.data(), row_idx.data(), &common);
  });
  klu_numeric* numeric = nullptr;
  const double factor_ms = bench::median_ms(repeats, [&](int) {
    if (numeric) klu_free_numeric(&numeric, &common);
    numeric = klu_factor(col_ptr.data(), row_idx.data(), values.data(), symbolic, &common);
  });
  std::vector<double> scaled = values;
  const double refactor_ms = bench::median_ms(repeats, [&](int r) {
    for (size_t e = 0; e < values.size(); ++e) scaled[e] = values[e] * (1.0 + 1e-3 * (r + 1));
    klu_refactor(col_ptr.data(), row_idx.data(), scaled.data(), symbolic, numeric, &common);
    klu_rgrowth(col_ptr.data(), row_idx.data(), scaled.data(), symbolic, numeric, &common);
  });
  std::printf("{\"op\": \"analyze\", \"n\": %d, \"ms\": %.3f}\n", n, analyze_ms);
  std::printf("{\"op\": \"factor\", \"n\": %d, \"ms\": %.3f}\n", n, factor_ms);
  std::printf("{\"op\": \"refactor\", \"n\": %d, \"ms\": %.3f}\n", n, refactor_ms);

  std::mt19937_64 rng(1);
  std::normal_distribution<double> normal;
  for (int nrhs : {1, 64}) {
    std::vector<double> b(static_cast<size_t>(n) * nrhs), work(b.size());
    for (double& v : b) v = normal(rng);
    const double solve_ms = bench::median_ms(repeats, [&](int) {
      work = b;
      klu_solve(symbolic, numeric, n, nrhs, work.data(), &common);
    });
    std::printf("{\"op\": \"solve\", \"n\": %d, \"nrhs\": %d, \"ms\": %.3f}\n", n, nrhs, solve_ms);
  }
  klu_free_numeric(&numeric, &common);
  klu_free_symbolic(&symbolic, &common);
  return 0;
}
